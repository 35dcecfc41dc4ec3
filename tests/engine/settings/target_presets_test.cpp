// Disc and camcorder target presets: each type and norm, norm detection
// from the frame rate and the inputs, the fallback and the messages.
#include <string>

#include "tests/engine/settings/option_fixture.h"
#include "tests/media/test_media.h"

namespace kelvaro::testing {
namespace {

// Fixture for the target presets. It adds hand-built inputs for norm detection, captures the
// exception text of a failing target, and reads back the codec options a preset stored, using the
// engine, Logged and OptionInt that OptionTest provides.
class TargetPresets : public OptionTest {
 protected:
  // An input holding one video stream whose real frame rate is `rate`.
  void AddVideoInput(AVRational rate) {
    // The context goes into the engine's next input slot at the end, so the engine owns it for the
    // rest of the test.
    InputFormatContextPtr context(LibAVFormat.avformat_alloc_context());
    ASSERT_TRUE(context);
    // The audio stream comes first and carries a PAL rate. The input_stream_2997 case still
    // expects NTSC, which shows that detection skips it and reads only the video stream.
    AVStream *audio = LibAVFormat.avformat_new_stream(context.get(), nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->r_frame_rate = AVRational{25, 1};  // only video streams count
    AVStream *video = LibAVFormat.avformat_new_stream(context.get(), nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->r_frame_rate = rate;
    // InputFileCount is used as the slot index and then bumped, so repeated calls fill slots 0, 1,
    // 2 in turn.
    engine.Files.InputFiles[engine.Files.InputFileCount++].Context = std::move(context);
  }

  // Returns the what() text of the FFMpegException that SetTarget throws, or "<no failure>" when
  // it returns, so one EXPECT_EQ can compare either outcome.
  std::string FailureOfTarget(const std::string &value) {
    try {
      engine.SetTarget(value);
    } catch (const FFMpegException &error) {
      return error.what();
    }
    return "<no failure>";
  }

  // Reads an integer from the option set a preset filled for video codecs, such as "b" for the bit
  // rate or "g" for the GOP size.
  int64_t VideoOption(const char *name) { return OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get(), name); }
  int64_t AudioOption(const char *name) { return OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get(), name); }
};

// One row of the preset table: the target text and every setting it must leave behind.
struct PresetCase {
  const char *value;
  int width, height;
  AVRational rate;
  int gop;  // -1: left alone
  const char *format;
  const char *videoCodec, *audioCodec;
  // -1 is AV_PIX_FMT_NONE, which the disc rows expect; DV rows name the pixel format of their
  // norm.
  int pixFmt;
  int sampleRate;
  // DV rows expect the aspect ratio left at 0, while disc rows expect 4:3 or 16:9.
  float aspect;
};

class PresetRows : public TargetPresets, public ::testing::WithParamInterface<PresetCase> {};

// Sets an invalid frame rate first: an unprefixed target would then fail with "frame_rate is
// invalid.", so each row passing shows that a given norm skips detection altogether.
TEST_P(PresetRows, SetEverythingOfTheRow) {
  const PresetCase &c = GetParam();
  engine.Settings.FrameRate = AVRational{0, 0};  // a given norm needs no rate
  // Goes through the generic option path under the name "target" rather than through SetTarget, so
  // the routing of the option is covered too.
  engine.SetOption("target", c.value);
  EXPECT_EQ(engine.Settings.FrameWidth, c.width);
  EXPECT_EQ(engine.Settings.FrameHeight, c.height);
  EXPECT_EQ(engine.Settings.FrameRate.num, c.rate.num);
  EXPECT_EQ(engine.Settings.FrameRate.den, c.rate.den);
  // DV rows carry gop -1 because DV sets no GOP, so "g" is not checked for them.
  if (c.gop >= 0) {
    EXPECT_EQ(VideoOption("g"), c.gop);
  }
  ASSERT_NE(engine.Settings.ForcedOutputFormat, nullptr);
  EXPECT_STREQ(engine.Settings.ForcedOutputFormat->name, c.format);
  EXPECT_EQ(engine.Settings.VideoCodecName, c.videoCodec);
  EXPECT_EQ(engine.Settings.AudioCodecName, c.audioCodec);
  EXPECT_EQ(engine.Settings.FramePixFmt, c.pixFmt);
  EXPECT_EQ(engine.Settings.AudioSampleRate, c.sampleRate);
  EXPECT_FLOAT_EQ(engine.Settings.FrameAspectRatio, c.aspect);
  // An explicit pal-, ntsc- or film- prefix must never log a detection message.
  EXPECT_FALSE(Logged(1, "Assuming PAL for target."));
  EXPECT_FALSE(Logged(1, "Assuming NTSC for target."));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PresetRows,
    ::testing::Values(
        PresetCase{"pal-vcd", 352, 288, {25, 1}, 15, "vcd", "mpeg1video", "mp2", -1, 44100, 4.0f / 3},
        PresetCase{"ntsc-vcd", 352, 240, {30000, 1001}, 18, "vcd", "mpeg1video", "mp2", -1, 44100, 4.0f / 3},
        PresetCase{"pal-svcd", 480, 576, {25, 1}, 15, "svcd", "mpeg2video", "mp2", -1, 44100, 4.0f / 3},
        PresetCase{"film-svcd", 480, 480, {24000, 1001}, 18, "svcd", "mpeg2video", "mp2", -1, 44100, 4.0f / 3},
        PresetCase{"pal-dvd", 720, 576, {25, 1}, 15, "dvd", "mpeg2video", "ac3", -1, 48000, 16.0f / 9},
        PresetCase{"ntsc-dvd", 720, 480, {30000, 1001}, 18, "dvd", "mpeg2video", "ac3", -1, 48000, 16.0f / 9},
        PresetCase{"pal-dv", 720, 576, {25, 1}, -1, "dv", "", "", AV_PIX_FMT_YUV420P, 48000, 0.0f},
        PresetCase{"film-dv", 720, 480, {24000, 1001}, -1, "dv", "", "", AV_PIX_FMT_YUV411P, 48000, 0.0f},
        PresetCase{"ntsc-dv50", 720, 480, {30000, 1001}, -1, "dv", "", "", AV_PIX_FMT_YUV422P, 48000, 0.0f},
        PresetCase{"pal-dv50", 720, 576, {25, 1}, -1, "dv", "", "", AV_PIX_FMT_YUV422P, 48000, 0.0f}),
    [](const ::testing::TestParamInfo<PresetCase> &caseInfo) {
      // Test names must be identifiers, so "pal-vcd" becomes "pal_vcd".
      std::string name = caseInfo.param.value;
      for (char &c : name)
        if (c == '-') c = '_';
      return name;
    });

TEST_F(TargetPresets, VcdRatesPacketsAndMuxing) {
  // VCD forces stereo even from six channels, unlike SVCD below.
  engine.Settings.AudioChannels = 6;
  engine.SetTarget("pal-vcd");
  EXPECT_EQ(VideoOption("b"), 1150000);
  EXPECT_EQ(VideoOption("maxrate"), 1150000);
  EXPECT_EQ(VideoOption("minrate"), 1150000);
  EXPECT_EQ(VideoOption("bufsize"), 327680);
  EXPECT_EQ(AudioOption("b"), 224000);
  EXPECT_EQ(OptionInt(engine.Settings.FormatOptions.get(), "packetsize"), 2324);
  // muxrate is queued as text among the pending muxer options, while packetsize lives in
  // FormatOptions.
  EXPECT_EQ(engine.Settings.PendingMuxerOptions.at("muxrate"), "1411200");
  EXPECT_FLOAT_EQ(engine.Settings.MuxPreload, 0.44f);
  EXPECT_EQ(engine.Settings.AudioChannels, 2);
  // Only SVCD asks the video encoder for scan_offset.
  EXPECT_EQ(engine.Settings.PendingVideoEncoderOptions.count("scan_offset"), 0u);
  // No aspect was given, so the preset picks 4:3 and logs it.
  EXPECT_TRUE(Logged(1, "Assuming 4:3 for aspect ratio"));
}

TEST_F(TargetPresets, SvcdScanOffsetAndChannels) {
  // One channel is raised to two here.
  engine.Settings.AudioChannels = 1;
  engine.SetTarget("pal-svcd");
  EXPECT_EQ(VideoOption("b"), 2040000);
  EXPECT_EQ(VideoOption("maxrate"), 2516000);
  // SVCD sets no rate floor, whereas VCD pins b, maxrate and minrate to one value.
  EXPECT_EQ(VideoOption("minrate"), 0);
  EXPECT_EQ(VideoOption("bufsize"), 1835008);
  EXPECT_EQ(engine.Settings.PendingVideoEncoderOptions.at("scan_offset"), "1");
  EXPECT_EQ(OptionInt(engine.Settings.FormatOptions.get(), "packetsize"), 2324);
  // SVCD leaves muxrate unset.
  EXPECT_EQ(engine.Settings.PendingMuxerOptions.count("muxrate"), 0u);
  EXPECT_FLOAT_EQ(engine.Settings.MuxPreload, 0.5f);
  EXPECT_EQ(engine.Settings.AudioChannels, 2);

  // Running again with six channels shows that SVCD keeps counts above two and only raises mono.
  engine.Settings.AudioChannels = 6;
  engine.SetTarget("pal-svcd");
  EXPECT_EQ(engine.Settings.AudioChannels, 6);
}

TEST_F(TargetPresets, DvdRatesAndMuxing) {
  engine.Settings.AudioChannels = 1;
  engine.SetTarget("pal-dvd");
  EXPECT_EQ(VideoOption("b"), 6000000);
  EXPECT_EQ(VideoOption("maxrate"), 9000000);
  EXPECT_EQ(VideoOption("bufsize"), 1835008);
  EXPECT_EQ(AudioOption("b"), 448000);
  EXPECT_EQ(OptionInt(engine.Settings.FormatOptions.get(), "packetsize"), 2048);
  EXPECT_EQ(engine.Settings.PendingMuxerOptions.at("muxrate"), "10080000");
  // DVD also raises mono to stereo.
  EXPECT_EQ(engine.Settings.AudioChannels, 2);
  EXPECT_TRUE(Logged(1, "Assuming 16:9 for aspect ratio"));
}

TEST_F(TargetPresets, DvSetsAudioAndLeavesCodecsAndRates) {
  engine.Settings.AudioChannels = 6;
  // A video codec chosen before the target survives, since DV rows name no codec.
  engine.SetOption("vcodec", "mpeg4");
  engine.SetTarget("pal-dv");
  EXPECT_EQ(engine.Settings.VideoCodecName, "mpeg4");
  EXPECT_EQ(engine.Settings.AudioChannels, 2);
  // DV records no codec option names and queues no muxer options, so no bit rate or packet size is
  // forced.
  EXPECT_TRUE(engine.Settings.OptionNames.empty());
  EXPECT_TRUE(engine.Settings.PendingMuxerOptions.empty());
}

TEST_F(TargetPresets, GivenAspectIsKeptSilently) {
  // An aspect that is already set is kept, and the "Assuming 16:9" message is not logged.
  engine.Settings.FrameAspectRatio = 1.5f;
  engine.SetTarget("pal-dvd");
  EXPECT_FLOAT_EQ(engine.Settings.FrameAspectRatio, 1.5f);
  EXPECT_FALSE(Logged(1, "Assuming 16:9 for aspect ratio"));
}

// One detection case. The label names the test; frameRate is set before the call; inputRate is the
// video rate of an added input; type and fallback go to ApplyTargetPreset; height, rate and logged
// are what must follow.
struct DetectCase {
  const char *label;
  AVRational frameRate;
  AVRational inputRate;  // {0, 0}: no input
  const char *type, *fallback;
  int height;
  AVRational rate;
  const char *logged;
};

class NormDetection : public TargetPresets, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(NormDetection, FromTheFrameRateThenTheInputsThenTheFallback) {
  const DetectCase &c = GetParam();
  engine.Settings.FrameRate = c.frameRate;
  // A zero denominator means no input is added, so detection goes straight from the frame rate to
  // the fallback.
  if (c.inputRate.den) AddVideoInput(c.inputRate);
  // "auto" asks for the norm to be detected. The rows show that 12/1 matches no norm and falls
  // through to the inputs, and that an input at 15/1 also matches none and falls through to the
  // fallback.
  engine.ApplyTargetPreset(c.type, "auto", c.fallback);
  EXPECT_EQ(engine.Settings.FrameHeight, c.height);
  EXPECT_EQ(engine.Settings.FrameRate.num, c.rate.num);
  EXPECT_EQ(engine.Settings.FrameRate.den, c.rate.den);
  EXPECT_TRUE(Logged(1, c.logged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormDetection,
    ::testing::Values(
        DetectCase{"rate_25", {25, 1}, {0, 0}, "vcd", "ntsc", 288, {25, 1}, "Assuming PAL for target."},
        DetectCase{"rate_2997", {30000, 1001}, {0, 0}, "dvd", "pal", 480, {30000, 1001}, "Assuming NTSC for target."},
        DetectCase{"rate_23976_is_ntsc", {24000, 1001}, {0, 0}, "dvd", "pal", 480, {30000, 1001},
                   "Assuming NTSC for target."},
        DetectCase{"input_stream_25", {12, 1}, {25, 1}, "vcd", "ntsc", 288, {25, 1}, "Assuming PAL for target."},
        DetectCase{"input_stream_2997", {12, 1}, {30000, 1001}, "vcd", "pal", 240, {30000, 1001},
                   "Assuming NTSC for target."},
        DetectCase{"fallback_ntsc", {12, 1}, {15, 1}, "vcd", "ntsc", 240, {30000, 1001}, "Assuming NTSC for target."},
        DetectCase{"fallback_pal", {12, 1}, {0, 0}, "svcd", "pal", 576, {25, 1}, "Assuming PAL for target."},
        DetectCase{"fallback_other_is_pal", {12, 1}, {0, 0}, "svcd", "secam", 576, {25, 1},
                   "Assuming PAL for target."},
        // Film is reported as NTSC, but keeps its own rate.
        DetectCase{"fallback_film", {12, 1}, {0, 0}, "dv", "film", 480, {24000, 1001}, "Assuming NTSC for target."}),
    [](const ::testing::TestParamInfo<DetectCase> &caseInfo) { return std::string(caseInfo.param.label); });

// The same detection, but with a file the libraries wrote and parsed instead of hand-built
// streams.
TEST_F(TargetPresets, DetectionFromARealInputFile) {
  testmedia::TempDir folder;
  testmedia::VideoSpec video = testmedia::VideoOnly();
  video.fps = 25;
  video.seconds = 0.5;
  const std::string path = testmedia::WriteVideo(folder / "pal.avi", video);
  AVFormatContext *opened = nullptr;
  // avformat_open_input allocates the context into opened; InputFormatContextPtr takes ownership
  // on the next line.
  ASSERT_GE(LibAVFormat.avformat_open_input(&opened, path.c_str(), nullptr, nullptr), 0);
  InputFormatContextPtr context(opened);
  // find_stream_info fills in the stream's real frame rate, which detection reads.
  ASSERT_GE(LibAVFormat.avformat_find_stream_info(context.get(), nullptr), 0);
  engine.Files.InputFiles[engine.Files.InputFileCount++].Context = std::move(context);
  // 12 fps matches no norm, so PAL has to come from the 25 fps file; 288 lines is the PAL VCD
  // height.
  engine.Settings.FrameRate = AVRational{12, 1};
  engine.SetTarget("vcd");
  EXPECT_EQ(engine.Settings.FrameHeight, 288);
  EXPECT_TRUE(Logged(1, "Assuming PAL for target."));
}

TEST_F(TargetPresets, DetectionIsSilentWhenNotVerbose) {
  // With verbosity 0 the detection message is dropped, but detection itself still picks PAL.
  engine.Settings.Verbose = 0;
  engine.Settings.FrameRate = AVRational{25, 1};
  engine.SetTarget("vcd");
  EXPECT_EQ(engine.Settings.FrameHeight, 288);
  EXPECT_FALSE(Logged(1, "Assuming PAL for target."));
  EXPECT_TRUE(Logged(1, "Assuming 4:3 for aspect ratio"));  // logged whatever the verbosity
}

// Each row sets a frame rate, runs SetTarget and compares the exception text; the target value is
// streamed into the failure message to tell rows apart.
TEST_F(TargetPresets, Failures) {
  struct FailureCase {
    const char *value;
    AVRational frameRate;
    const char *message;
  };
  // "cd" fails on the rate with {0, 0} but on the type with {25, 1}, so the norm is settled before
  // the type is looked up. "DVD" shows that type names are case-sensitive. "pal-" has a norm and
  // so needs no rate, and its empty type is unknown.
  const FailureCase cases[] = {
      {"dvd", {0, 0}, "frame_rate is invalid."},
      {"cd", {0, 0}, "frame_rate is invalid."},  // the norm is settled first
      {"cd", {25, 1}, "Unknown target type"},
      {"pal-cd", {0, 0}, "Unknown target type"},
      {"DVD", {25, 1}, "Unknown target type"},
      {"", {25, 1}, "Unknown target type"},
      {"pal-", {0, 0}, "Unknown target type"},
  };
  for (const FailureCase &c : cases) {
    engine.Settings.FrameRate = c.frameRate;
    EXPECT_EQ(FailureOfTarget(c.value), c.message) << c.value;
  }
}

TEST_F(TargetPresets, TargetValueIsTrimmed) {
  // The spaces and tab around the value are stripped before lookup; 240 lines confirms that
  // ntsc-vcd was applied.
  engine.ApplyOptionText("target= ntsc-vcd \t");
  EXPECT_EQ(engine.Settings.FrameHeight, 240);
}

}  // namespace
}  // namespace kelvaro::testing
