// What the list says about a file before it converts: read from generated
// files through the probe, and the size estimate held against what a run
// really writes.
#include "planning/media_facts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "binding/module_loader.h"
#include "probe/av_probe.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

// The fixture loads the converter component and the probe from the default library folder before
// each test, and dir_ holds every generated and converted file. dir_ is declared first, so it is
// destroyed last, after component_ and probe_.
class MediaFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tm::EnsureLibraries();
    // The second argument is true in both LoadLibraries calls, and each failure prints its own
    // last error text.
    ASSERT_TRUE(component_.LoadLibraries(DefaultLibraryFolder(), true)) << component_.LastErrorText();
    probe_.Enable();
    ASSERT_TRUE(probe_.LoadLibraries(DefaultLibraryFolder(), true)) << probe_.LastError();
    component_.SetLogLevel(llQuiet);
  }

  // Opens, reads and closes the file on each call, so the probe holds no file between calls. If
  // the load fails, the EXPECT records it but ReadMediaFacts still runs.
  TMediaFacts Facts(const std::string &path) {
    EXPECT_TRUE(probe_.LoadFile(path)) << probe_.LastError();
    TMediaFacts facts = ReadMediaFacts(probe_, path);
    probe_.CloseFile();
    return facts;
  }

  // Converts `source` with `settings`; the name written.
  std::string Convert(const std::string &source, const TRunSettings &settings) {
    // The source is the only input, so SetUpRunOutputs must report exactly one prepared output;
    // otherwise the first file's ErrorText is shown.
    std::vector<TRunFile> files = AddRunInputs(component_, {source});
    EXPECT_EQ(SetUpRunOutputs(component_, files, settings), 1) << files[0].ErrorText;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // Only index -1 sets done, so the wait below ends when the whole run ends, not when a single
    // task ends. done is written and read under the mutex that the condition variable waits on.
    component_.OnTerminate = [&](int index, bool, bool, const std::string &) {
      std::lock_guard lock(mutex);
      if (index == -1) done = true;
      ended.notify_all();
    };
    component_.Start(1);
    std::unique_lock lock(mutex);
    // Waits at most 120 s. The predicate also covers a notification sent before the wait starts.
    // On a timeout the expectation fails, but the output name is still read.
    EXPECT_TRUE(ended.wait_for(lock, std::chrono::seconds(120), [&] { return done; }));
    const std::string output = component_.OutputFile(0);
    // OutputFile(0) is read before ClearTasks, since index 0 refers to this run's task.
    component_.ClearTasks();
    return output;
  }

  tm::TempDir dir_;
  VARUDAradivaze component_;
  TAVProbe probe_;
};

// Each generated file must read back with its stream summary, its duration within 100 ms and its
// exact size on disk.
TEST_F(MediaFactsTest, GeneratedFilesReadAsTheyWereMade) {
  tm::VideoSpec mp4 = tm::Mp4Video();
  mp4.seconds = 3.0;
  mp4.width = 352;
  mp4.height = 288;
  tm::ToneSpec mono = tm::OggTone();
  mono.seconds = 4.0;
  mono.channels = 1;
  struct Case {
    std::string path;
    double seconds;
    std::string summary;
  };
  const Case cases[] = {
      {tm::WriteVideo(dir_ / "clip.mp4", mp4), 3.0, "352\u00d7288 MPEG-4 \u00b7 AAC 2ch"},
      {tm::WriteVideo(dir_ / "silent.avi", tm::VideoOnly()), tm::VideoOnly().seconds, "320\u00d7240 MPEG-4"},
      {tm::WriteTone(dir_ / "mono.ogg", mono), 4.0, "Vorbis 1ch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const TMediaFacts facts = Facts(c.path);
    // The summary is the size, then the video codec, then the audio codec with its channel count,
    // as in "352×288 MPEG-4 · AAC 2ch"; a file without a stream of one kind simply leaves that
    // part out.
    EXPECT_EQ(StreamSummary(facts), c.summary);
    EXPECT_NEAR(facts.DurationMs, c.seconds * 1000, 100);
    EXPECT_EQ(facts.SizeBytes, static_cast<int64_t>(fs::file_size(c.path)));
  }
}

// A 20 s Ogg tone is converted at three bit rates, and each estimate must land within 4% of the
// bytes the run writes. For a 320000-byte output, for example, the estimate may be off by 12800
// bytes.
TEST_F(MediaFactsTest, TheEstimateIsWhatTheRunWrites) {
  tm::ToneSpec spec = tm::OggTone();
  spec.seconds = 20.0;
  const std::string source = tm::WriteTone(dir_ / "tone.ogg", spec);
  const TMediaFacts facts = Facts(source);
  for (const int kbits : {96, 128, 192}) {
    SCOPED_TRACE(kbits);
    TRunSettings settings;
    settings.Choices.AudioBitrateBps = kbits * 1000;
    const int64_t estimate = EstimateRunOutputBytes(facts, source, settings);
    const std::string output = Convert(source, settings);
    const auto written = static_cast<double>(fs::file_size(output));
    EXPECT_NEAR(static_cast<double>(estimate), written, written * 0.04) << output;
    fs::remove(output);
  }
}

TEST(MediaFactsRules, EstimatesOnlyWhatCanBeTold) {
  TMediaFacts video;
  video.DurationMs = 10000;
  video.VideoCodec = "h264";
  video.AudioCodec = "aac";
  video.AudioChannels = 2;
  video.AudioSampleRate = 48000;
  TOutputOptions both;
  both.AudioBitrate = 128000;
  both.VideoBitrate = 1000000;
  // Each variant copies the full setup and changes a single field, so a -1 result points at that
  // one field.
  TOutputOptions soundOnly = both;
  soundOnly.DisableVideo = true;
  TOutputOptions noBitrate = both;
  noBitrate.VideoBitrate = -1;
  TMediaFacts unknownLength = video;
  unknownLength.DurationMs = -1;
  struct Case {
    const char *name;
    TMediaFacts facts;
    TOutputOptions options;
    const char *extension;
    int64_t bytes;
  };
  const Case cases[] = {
      {"picture and sound", video, both, ".mp4", static_cast<int64_t>(1128000 / 8 * 10 * 1.02)},
      {"sound only", video, soundOnly, ".mp3", static_cast<int64_t>(128000 / 8 * 10 * 1.02)},
      {"wav is counted from its samples", video, soundOnly, ".wav", static_cast<int64_t>(16 * 2 * 48000 / 8 * 10 * 1.02)},
      {"lossless follows the sound", video, soundOnly, ".flac", -1},
      {"no bit rate", video, noBitrate, ".mp4", -1},
      {"unknown length", unknownLength, both, ".mp4", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(EstimateOutputBytes(c.facts, c.options, c.extension), c.bytes) << c.name;
}

// Sizes below 1024 are shown in bytes, and from 1024 up in binary units with three significant
// figures: 12688 bytes gives "12.4 KB", while 300 MB shows no decimals. -1 gives an empty text.
TEST(MediaFactsRules, SizesAndCodecNamesReadAsPeopleWriteThem) {
  const std::pair<int64_t, const char *> sizes[] = {
      {-1, ""}, {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {12 * 1024 + 400, "12.4 KB"},
      {5 * 1024 * 1024 / 2, "2.50 MB"}, {int64_t(300) * 1024 * 1024, "300 MB"}, {int64_t(3) << 40, "3.00 TB"}};
  for (const auto &[bytes, text] : sizes) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
  const std::pair<const char *, const char *> names[] = {
      {"h264", "H.264"}, {"aac", "AAC"}, {"vorbis", "Vorbis"}, {"prores", "PRORES"}};
  // Known codec names get their display form; prores, which has none here, comes back in upper
  // case.
  for (const auto &[name, shown] : names) EXPECT_EQ(CodecDisplayName(name), shown);
}

}  // namespace
}  // namespace kelvaro
