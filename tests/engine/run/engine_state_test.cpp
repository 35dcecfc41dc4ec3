/*
 * Checks the lifecycle state of a TCustomFFmpeg task through its public calls. A new task and one
 * after Reset must both hold one fixed set of defaults. Prepare allocates option holders that
 * ReleaseTaskResources frees again, and an output file appears on disk only once Transcode has
 * written it. The fixture loads the media libraries before each of its tests. The codec thread
 * counts are checked on their free functions with a plain TEST, which needs no fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "binding/module_loader.h"
#include "engine/codec_threads.h"
#include "platform/processors.h"
#include "engine/engine.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

class EngineState : public ::testing::Test {
 protected:
  // A failed library load ends the test at once and prints MediaLibrariesError's text.
  void SetUp() override { ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError(); }
};

// The defaults a new task starts with and every reset returns to.
void ExpectDefaults(const TCustomFFmpeg &task) {
  EXPECT_EQ(task.TotalDuration, -1);
  // RecordingTime at INT64_MAX leaves every output without a time limit until "t" lowers it.
  EXPECT_EQ(task.Settings.RecordingTime, INT64_MAX);
  EXPECT_EQ(task.Settings.StartTime, 0);
  EXPECT_EQ(task.Settings.FramePixFmt, -1);
  EXPECT_EQ(task.Settings.AudioSampleFmt, -1);
  EXPECT_EQ(task.Settings.PadColor, (std::array<int32_t, 3>{16, 128, 128}));
  EXPECT_EQ(task.Settings.MaxFrames, (std::array<int32_t, 4>{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}));
  EXPECT_EQ(task.Settings.TopFieldFirst, -1);
  EXPECT_EQ(task.Settings.IntraDcPrecision, 8);
  EXPECT_EQ(task.Settings.LoopOutput, -1);
  EXPECT_EQ(task.Settings.AudioSampleRate, 44100);
  EXPECT_EQ(task.Settings.AudioChannels, 2);
  // The float settings use EXPECT_FLOAT_EQ, which allows a few units of rounding in the last
  // place.
  EXPECT_FLOAT_EQ(task.Settings.AudioQScale, -99999.0f);
  EXPECT_EQ(task.Settings.AudioVolume, 256);
  EXPECT_FLOAT_EQ(task.Settings.MuxPreload, 0.5f);
  EXPECT_FLOAT_EQ(task.Settings.MuxMaxDelay, 0.7f);
  EXPECT_EQ(task.Settings.VideoSyncMethod, -1);
  EXPECT_FLOAT_EQ(task.Settings.AudioDriftThreshold, 0.1f);
  EXPECT_FLOAT_EQ(task.Settings.DtsDeltaThreshold, 10.0f);
  EXPECT_EQ(task.Settings.Verbose, 1);
  EXPECT_EQ(task.Settings.ThreadCount, 0);
  EXPECT_EQ(task.Settings.SwsFlags, 4);
  EXPECT_EQ(task.Settings.BitBufferSize, 262144);
  // Zero file counts show that Reset also drops opened inputs and outputs, not only option values.
  EXPECT_EQ(task.Files.InputFileCount, 0);
  EXPECT_EQ(task.Files.OutputFileCount, 0);
  EXPECT_TRUE(task.Settings.OptionNames.empty());
  EXPECT_TRUE(task.SetupErrorText.empty());
  EXPECT_FALSE(task.Failed);
}

TEST_F(EngineState, ANewTaskAndAResetOneHoldEveryDefault) {
  TCustomFFmpeg task;
  ExpectDefaults(task);
  EXPECT_EQ(task.ProgressInterval, 500000);

  // Prepare comes first, then option text, so the Reset below has non-default values to undo.
  task.Prepare();
  task.ApplyOptionText("t=10\nar=22050\nac=1\npadcolor=255\nvol=512\nb=128000");
  task.Failed = true;
  task.ProgressInterval = 100000;
  // Reset must restore every checked field while leaving ProgressInterval at the 100000 set just
  // above.
  task.Reset();
  ExpectDefaults(task);
  EXPECT_EQ(task.ProgressInterval, 100000) << "the interval belongs to the component, not to the settings";
}

TEST_F(EngineState, PrepareCreatesOneOptionHolderPerMediaType) {
  TCustomFFmpeg task;
  task.Prepare();
  // Each of the five holders must carry its own index as codec_type, so CodecOptions can be
  // indexed by media type.
  for (int type = 0; type < 5; ++type) {
    ASSERT_NE(task.Settings.CodecOptions[type], nullptr);
    EXPECT_EQ(task.Settings.CodecOptions[type]->codec_type, type);
  }
  EXPECT_NE(task.Settings.FormatOptions, nullptr);
  EXPECT_NE(task.Settings.ScalerOptions, nullptr);
  // ReleaseTaskResources nulls the pointers, checked here on type 0 and on the format options.
  task.ReleaseTaskResources();
  EXPECT_EQ(task.Settings.CodecOptions[0], nullptr);
  EXPECT_EQ(task.Settings.FormatOptions, nullptr);
}

TEST_F(EngineState, AnOutputExistsOnlyOnceItsRunHasWrittenIt) {
  testmedia::TempDir dir;
  const std::string input = testmedia::WriteTone(dir.Path() / "in.wav", testmedia::WavTone());
  const std::string output = (dir.Path() / "out.flac").string();
  {
    TCustomFFmpeg task;
    task.Prepare();
    ASSERT_TRUE(task.OpenInputFile(input)) << task.SetupErrorText;
    // The codec option is set before OpenOutputFile so that it applies to this output.
    task.SetOption("acodec", "flac");
    ASSERT_TRUE(task.OpenOutputFile(output)) << task.SetupErrorText;
    EXPECT_FALSE(std::filesystem::exists(output)) << "set-up creates no file";
    task.ReleaseTaskResources();
    EXPECT_FALSE(std::filesystem::exists(output)) << "an empty output is not left behind";
    EXPECT_EQ(task.Files.InputFileCount, 0);
    EXPECT_EQ(task.Files.OutputFileCount, 0);
  }
  {
    TCustomFFmpeg task;
    task.Prepare();
    ASSERT_TRUE(task.OpenInputFile(input));
    task.SetOption("acodec", "flac");
    ASSERT_TRUE(task.OpenOutputFile(output));
    // This second block runs the conversion, so the release afterwards must keep the written file.
    task.Transcode();
    task.ReleaseTaskResources();
    EXPECT_GT(std::filesystem::file_size(output), 0u) << "a converted output stays";
  }
}

// Codec threads: only video codecs get more than one; an encoder with its
// own pool gets half as many again; one thread stays one.
TEST(CodecThreads, VideoCodecsGetTheirShareAndAudioOne) {
  // setting is the ThreadCount value; decoder and encoder are the expected counts. Example:
  // setting 4, video, own pool gives 4 for the decoder and 4 + 4/2 = 6 for the encoder.
  struct Case {
    int setting;
    bool video, ownPool;
    int decoder, encoder;
  } const cases[] = {
      {2, true, false, 2, 2},  {2, true, true, 2, 3}, {4, true, true, 4, 6},
      {1, true, true, 1, 1},   {4, false, true, 1, 1}, {0, false, false, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.setting << (c.video ? " video" : " audio") << (c.ownPool ? ", own pool" : ""));
    EXPECT_EQ(CodecThreadsFor(c.setting, c.video), c.decoder);
    EXPECT_EQ(EncoderThreadsFor(c.setting, c.video, c.ownPool), c.encoder);
  }
  // Setting 0 is checked apart from the table because its result depends on the machine's
  // processor count.
  EXPECT_EQ(CodecThreadsFor(0, true), ProcessorCount()) << "0 is one per processor";
  EXPECT_GE(ProcessorCount(), 1);
}

}  // namespace
}  // namespace kelvaro
