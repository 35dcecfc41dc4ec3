/*
 * Checks OpenInputFile, which opens a media file into the next slot of Files.InputFiles and copies
 * the file's properties into the shared Settings. Each test writes its media into the fixture's
 * temporary folder with the testmedia writers, sets some Settings, opens the file, then inspects
 * Settings, TotalDuration, SetupErrorText and the input slot. The tests expect per-input settings
 * such as codec names to be cleared by the open, on failure as well as on success, so a test that
 * opens again sets them anew. The open also keeps TotalDuration at the longest input and refuses
 * more than MaxFiles inputs.
 */
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "tests/engine/files/files_test_support.h"

namespace kelvaro::files_test {
namespace {

using testmedia::ToneSpec;
using testmedia::VideoSpec;

// One generated input and the properties the open should copy out of it; write creates the file at
// the given path and returns the path string to open.
struct InputCase {
  const char *name;
  const char *file;
  std::function<std::string(const std::filesystem::path &)> write;
  int sampleRate;
  int channels;
  // Compared by name through av_get_sample_fmt_name. The video-only AnamorphicAvi case has no
  // audio, so its audio expectations are the 8000 Hz and 7 channels the test sets before the open,
  // and a null name.
  const char *sampleFormat;  // the decoder's own format
  int width, height;         // 0: no video
  AVRational frameRate;
  float aspect;
  int durationMs;
};

// Joins the EngineFiles fixture with the case parameter, so each case gets its own engine, log and
// folder.
class InputProperties : public EngineFiles, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputProperties, AreCopiedIntoTheSettings) {
  const InputCase &c = GetParam();
  const std::string path = c.write(dir / c.file);
  // Settings given for the input only steer the open; the input's own
  // properties replace them.
  engine.Settings.FrameRate = {12, 1};
  engine.Settings.AudioSampleRate = 8000;
  engine.Settings.AudioChannels = 7;
  // On failure SetupErrorText holds the reason, and the assertion prints it.
  ASSERT_TRUE(engine.OpenInputFile(path)) << engine.SetupErrorText;

  EXPECT_EQ(engine.Files.InputFileCount, 1);
  EXPECT_EQ(engine.Settings.AudioSampleRate, c.sampleRate);
  EXPECT_EQ(engine.Settings.AudioChannels, c.channels);
  EXPECT_STREQ(LibAVUtil.av_get_sample_fmt_name(static_cast<AVSampleFormat>(engine.Settings.AudioSampleFmt)), c.sampleFormat);
  // TotalDuration is in milliseconds; the 100 ms slack accepts 1900 to 2100 for the two-second
  // files.
  EXPECT_NEAR(engine.TotalDuration, c.durationMs, 100);
  if (c.width) {
    EXPECT_EQ(engine.Settings.FrameWidth, c.width);
    EXPECT_EQ(engine.Settings.FrameHeight, c.height);
    EXPECT_EQ(engine.Settings.FrameRate.num, c.frameRate.num);
    EXPECT_EQ(engine.Settings.FrameRate.den, c.frameRate.den);
    // FrameAspectRatio is the display aspect, width times sample aspect over height: 352 × 16 / 11
    // / 288 = 512 / 288 = 16/9 for the anamorphic file, and 320/240 for square pixels.
    EXPECT_FLOAT_EQ(engine.Settings.FrameAspectRatio, c.aspect);
    // Both video inputs are expected to report planar 4:2:0.
    EXPECT_EQ(engine.Settings.FramePixFmt, AV_PIX_FMT_YUV420P);
  }

  // One decoder context per stream, set up from the stream but not opened.
  const TInputFile &input = engine.Files.InputFiles[0];
  ASSERT_TRUE(input.Context);
  // Decoders is indexed like the container's streams, so Decoders[i] belongs to streams[i].
  ASSERT_EQ(input.Decoders.size(), input.Context->nb_streams);
  for (unsigned i = 0; i < input.Context->nb_streams; ++i) {
    const AVCodecContext *decoder = input.Decoders[i].get();
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->codec_id, input.Context->streams[i]->codecpar->codec_id);
    EXPECT_EQ(decoder->pkt_timebase.den, input.Context->streams[i]->time_base.den);
    EXPECT_EQ(decoder->internal, nullptr);  // never opened
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, InputProperties,
    ::testing::Values(
        InputCase{"Ogg", "tone.ogg", [](auto p) { return testmedia::WriteTone(p, testmedia::OggTone()); }, 44100, 2,
                  "fltp", 0, 0, {}, 0, 2000},
        InputCase{"MonoOgg", "mono.ogg", [](auto p) { return testmedia::WriteTone(p, testmedia::MonoOggTone()); },
                  22050, 1, "fltp", 0, 0, {}, 0, 2000},
        InputCase{"Wav", "tone.wav", [](auto p) { return testmedia::WriteTone(p, testmedia::WavTone()); }, 44100, 2,
                  "s16", 0, 0, {}, 0, 2000},
        InputCase{"Wav24", "tone24.wav", [](auto p) { return testmedia::WriteTone(p, testmedia::Wav24Tone()); }, 44100,
                  2, "s32", 0, 0, {}, 0, 2000},
        InputCase{"Mp4", "clip.mp4", [](auto p) { return testmedia::WriteVideo(p, testmedia::Mp4Video()); }, 44100, 2,
                  "fltp", 320, 240, {25, 1}, 320.0f / 240.0f, 2000},
        InputCase{"AnamorphicAvi", "wide.avi",
                  [](auto p) {
                    // A video-only file whose 16:11 sample aspect makes its 352×288 picture
                    // display wider than its pixel grid.
                    VideoSpec spec = testmedia::VideoOnly();
                    spec.width = 352;
                    spec.height = 288;
                    spec.sampleAspect = {16, 11};
                    return testmedia::WriteVideo(p, spec);
                  },
                  8000, 7, nullptr, 352, 288, {25, 1}, 352.0f * 16.0f / 11.0f / 288.0f, 2000}),
    [](const auto &param) { return std::string(param.param.name); });

// Starts 1 s in with a 0.25 s input offset. Without CopyTs the offset must also cancel the seek
// target: for a start_time of 0 it becomes 250000 − 1000000 = −750000. With CopyTs the 250000 is
// kept.
TEST_F(EngineFiles, StartOffsetSeeksAndShiftsTimestamps) {
  const std::string path = testmedia::WriteTone(dir / "tone.wav", testmedia::WavTone());
  // Both passes open the same file into successive slots; the settings are set again in each pass
  // because the open resets StartTime to 0.
  for (const bool copyTs : {false, true}) {
    engine.Settings.StartTime = 1000000;
    engine.Settings.InputTsOffsetOption = 250000;
    engine.Settings.CopyTs = copyTs;
    ASSERT_TRUE(engine.OpenInputFile(path)) << engine.SetupErrorText;
    // The slot just filled, so each pass checks its own offset entry.
    const int index = engine.Files.InputFileCount - 1;
    const int64_t start = engine.Files.InputFiles[index].Context->start_time;
    // An unknown container start_time counts as 0; a known one is added to the 1 s seek target.
    const int64_t target = 1000000 + (start == AV_NOPTS_VALUE ? 0 : start);
    EXPECT_EQ(engine.Settings.InputTsOffset[index], copyTs ? 250000 : 250000 - target);
    EXPECT_EQ(engine.Settings.StartTime, 0);
  }
}

// Codec name, rate emulation and channel choice apply to this input only and must be cleared after
// the open.
TEST_F(EngineFiles, PerInputSettingsAreClearedAfterTheOpen) {
  const std::string path = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  engine.Settings.AudioCodecName = "libvorbis";
  engine.Settings.RateEmu = 1;
  engine.Settings.VideoChannel = 3;
  engine.Settings.AudioDisable = 1;
  ASSERT_TRUE(engine.OpenInputFile(path)) << engine.SetupErrorText;
  EXPECT_TRUE(engine.Settings.AudioCodecName.empty());
  EXPECT_EQ(engine.Settings.RateEmu, 0);
  EXPECT_EQ(engine.Settings.VideoChannel, 0);
  // Rate emulation is moved onto the input's own record.
  EXPECT_EQ(engine.Files.InputFiles[0].RateEmu, 1);
  // The forced decoder is the one the decoder context was made for.
  ASSERT_NE(engine.Files.InputFiles[0].Decoders[0]->codec, nullptr);
  EXPECT_STREQ(engine.Files.InputFiles[0].Decoders[0]->codec->name, "libvorbis");
  // Disable flags stay for the output and discard the input stream.
  EXPECT_EQ(engine.Settings.AudioDisable, 1);
  EXPECT_EQ(engine.Files.InputFiles[0].Context->streams[0]->discard, AVDISCARD_ALL);
}

// TotalDuration is −1 before any input and is raised to the longest input, with 50 ms slack:
// opening 3 s and then 1 s leaves about 3000.
TEST_F(EngineFiles, TotalDurationIsRaisedToTheLongestInput) {
  ToneSpec longer = testmedia::WavTone();
  longer.seconds = 3.0;
  ToneSpec shorter = testmedia::WavTone();
  shorter.seconds = 1.0;
  EXPECT_EQ(engine.TotalDuration, -1);
  ASSERT_TRUE(engine.OpenInputFile(testmedia::WriteTone(dir / "long.wav", longer)));
  EXPECT_NEAR(engine.TotalDuration, 3000, 50);
  ASSERT_TRUE(engine.OpenInputFile(testmedia::WriteTone(dir / "short.wav", shorter)));
  EXPECT_NEAR(engine.TotalDuration, 3000, 50);
  // A duration limit longer than every input is kept.
  engine.TotalDuration = 10000;
  // Opening another 3 s input does not lower the 10000 set by hand.
  ASSERT_TRUE(engine.OpenInputFile(testmedia::WriteTone(dir / "again.wav", longer)));
  EXPECT_EQ(engine.TotalDuration, 10000);
}

// A path that cannot be opened as media; the expected SetupErrorText is the path followed by
// messageAfterName.
struct BadInput {
  const char *name;
  std::function<std::string(const testmedia::TempDir &)> make;
  const char *messageAfterName;
};

class BadInputs : public EngineFiles, public ::testing::WithParamInterface<BadInput> {};

// A video codec name is set first to show that a failed open still clears it.
TEST_P(BadInputs, FailWithTheOpenMessage) {
  const BadInput &c = GetParam();
  const std::string path = c.make(dir);
  engine.Settings.VideoCodecName = "mpeg4";
  EXPECT_FALSE(engine.OpenInputFile(path));
  EXPECT_EQ(engine.SetupErrorText, path + c.messageAfterName);
  EXPECT_EQ(engine.Files.InputFileCount, 0);
  // Slot 0 is read although the count is 0: the failed open must leave it without a context.
  EXPECT_FALSE(engine.Files.InputFiles[0].Context);
  EXPECT_TRUE(engine.Settings.VideoCodecName.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInputs,
    ::testing::Values(
        BadInput{"Missing", [](const auto &d) { return (d / "missing.ogg").string(); },
                 ": no such file or directory"},
        BadInput{"MissingWithOddName",
                 [](const auto &d) { return (d / "Don't \"stop\" – ünïcode 歌.ogg").string(); },
                 ": no such file or directory"},
        BadInput{"Directory",
                 [](const auto &d) {
                   // A folder with a media-like name, so the open reaches an existing path that is
                   // not a file.
                   std::filesystem::create_directory(d / "folder.ogg");
                   return (d / "folder.ogg").string();
                 },
                 ": Error while opening file: Is a directory"},
        BadInput{"ZeroBytes", [](const auto &d) { return testmedia::WriteEmpty(d / "empty.mp3"); },
                 ": Unknown format"},
        BadInput{"PlainText",
                 [](const auto &d) { return testmedia::WriteText(d / "notes.ogg", "just some words, no media\n"); },
                 ": Unknown format"},
        BadInput{"TruncatedMp4",
                 [](const auto &d) {
                   // A valid MP4 is written first, then a cut copy of it, so the failure comes
                   // from the header parse.
                   const std::string whole = testmedia::WriteVideo(d / "whole.mp4", testmedia::Mp4Video());
                   return testmedia::WriteTruncated(d / "half.mp4", whole);
                 },
                 ": Error while parsing header: Invalid data found when processing input"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(EngineFiles, OddFileNamesOpen) {
  // Spaces, quotes, non-ASCII letters and a colon must all reach the open unchanged.
  for (const char *name : {"with space.wav", "quote's \"here\".wav", "ünïcode 歌曲.wav", "take1:intro.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = testmedia::WriteTone(dir / name, testmedia::WavTone());
    EXPECT_TRUE(engine.OpenInputFile(path)) << engine.SetupErrorText;
  }
  // A relative name with a colon is a local file, not a URL scheme.
  const auto previous = std::filesystem::current_path();
  // The working folder is switched so the bare relative name resolves to the file written above,
  // and it is switched back before the check so a failure does not leave it changed for later
  // tests.
  std::filesystem::current_path(dir.Path());
  const bool opened = engine.OpenInputFile("take1:intro.wav");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(opened) << engine.SetupErrorText;
}

// field points at the Settings member that receives the bad codec name, so one test covers audio,
// video and subtitle decoders.
struct ForcedDecoder {
  const char *name;
  std::string TEngineSettings::*field;
  const char *codec;
  const char *message;
};

class ForcedDecoders : public EngineFiles, public ::testing::WithParamInterface<ForcedDecoder> {};

TEST_P(ForcedDecoders, FailTheOpenAndLeaveNoNames) {
  const ForcedDecoder &c = GetParam();
  const std::string path = testmedia::WriteTone(dir / "tone.wav", testmedia::WavTone());
  engine.Settings.VideoCodecName = "mpeg4";
  engine.Settings.AudioCodecName = "pcm_s16le";
  // Overwrites one of the two valid names set just above; the other must still be cleared on
  // failure.
  engine.Settings.*c.field = c.codec;
  EXPECT_FALSE(engine.OpenInputFile(path));
  // Unlike unreadable files, decoder errors carry no path prefix.
  EXPECT_EQ(engine.SetupErrorText, c.message);
  EXPECT_EQ(engine.Files.InputFileCount, 0);
  EXPECT_TRUE(engine.Settings.VideoCodecName.empty());
  EXPECT_TRUE(engine.Settings.AudioCodecName.empty());
  EXPECT_TRUE(engine.Settings.SubtitleCodecName.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ForcedDecoders,
    ::testing::Values(ForcedDecoder{"UnknownAudio", &TEngineSettings::AudioCodecName, "nosuchcodec",
                                    "Unknown decoder 'nosuchcodec'"},
                      ForcedDecoder{"AudioNameForVideo", &TEngineSettings::VideoCodecName, "mp3",
                                    "Invalid decoder type 'mp3'"},
                      ForcedDecoder{"VideoNameForSubtitle", &TEngineSettings::SubtitleCodecName, "h264",
                                    "Invalid decoder type 'h264'"},
                      // Encoder successors are for encoders only.
                      ForcedDecoder{"OldEncoderName", &TEngineSettings::AudioCodecName, "libfaac",
                                    "Unknown decoder 'libfaac'"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(EngineFiles, TwentyFirstInputIsRefused) {
  ToneSpec tiny = testmedia::WavTone();
  tiny.seconds = 0.1;
  const std::string path = testmedia::WriteTone(dir / "tiny.wav", tiny);
  // MaxFiles opens of the same file are accepted; the message below puts the limit at 20.
  for (int i = 0; i < MaxFiles; ++i) ASSERT_TRUE(engine.OpenInputFile(path)) << i << ": " << engine.SetupErrorText;
  EXPECT_FALSE(engine.OpenInputFile(path));
  EXPECT_EQ(engine.SetupErrorText, path + ": too many input files (at most 20)");
  EXPECT_EQ(engine.Files.InputFileCount, MaxFiles);
}

}  // namespace
}  // namespace kelvaro::files_test
