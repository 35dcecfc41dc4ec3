// Video encoder limits: every fitted choice must really open the encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/video/video_encoder_limits.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

// Every case ends by opening the real encoder, so the suite loads the media libraries once before
// any test runs.
class VideoEncoderLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testmedia::EnsureLibraries(); }

  // Opens the encoder with the fitted width, height, pixel format and rate and returns
  // avcodec_open2's result, which is 0 when it opened; the time base is the inverse of the rate
  // (24000/1001 gives 1001/24000) and the bit rate is a fixed 400000.
  static int Open(const AVCodec *encoder, const TVideoEncoderSettings &settings) {
    CodecContextPtr enc(LibAVCodec.avcodec_alloc_context3(encoder));
    enc->width = settings.Width;
    enc->height = settings.Height;
    enc->pix_fmt = settings.PixFmt;
    enc->time_base = InvQ(settings.FrameRate);
    enc->framerate = settings.FrameRate;
    enc->bit_rate = 400000;
    return LibAVCodec.avcodec_open2(enc.get(), encoder, nullptr);
  }
};

TEST_F(VideoEncoderLimits, MovesRatesSizesAndFormatsToWhatTheEncoderOpensWith) {
  // wanted is the request (AV_PIX_FMT_NONE means no format was asked for), source is the decoded
  // pixel format the fit falls back on, expected is what it must pick, and notes is how many
  // changes it must report.
  struct Case {
    const char *encoder;
    TVideoEncoderSettings wanted;
    AVPixelFormat source;
    TVideoEncoderSettings expected;
    size_t notes;
  };
  const AVPixelFormat yuv420 = AV_PIX_FMT_YUV420P, none = AV_PIX_FMT_NONE;
  // A request the encoder already takes, such as mpeg1video at 30000/1001, is kept with no note;
  // one it cannot take, such as h263 at 320x240, moves to an allowed value (352x288) with one
  // note. A source format used without being asked for is not reported, even when it is replaced
  // (rgb24 becomes yuv444p for libx264).
  const std::vector<Case> cases = {
      // MPEG-1 carries only its standard rates.
      {"mpeg1video", {320, 240, {22, 1}, none}, yuv420, {320, 240, {24000, 1001}, yuv420}, 1},
      {"mpeg1video", {352, 288, {30000, 1001}, none}, yuv420, {352, 288, {30000, 1001}, yuv420}, 0},
      {"mpeg2video", {352, 288, {22, 1}, none}, yuv420, {352, 288, {24000, 1001}, yuv420}, 1},
      {"mpeg1video", {4096, 2304, {25, 1}, none}, yuv420, {4094, 2304, {25, 1}, yuv420}, 1},
      // Fixed size lists: the nearest listed size.
      {"h263", {320, 240, {25, 1}, none}, yuv420, {352, 288, {25, 1}, yuv420}, 1},
      {"h263", {128, 96, {15, 1}, none}, yuv420, {128, 96, {15, 1}, yuv420}, 0},
      {"h261", {160, 120, {25, 1}, none}, yuv420, {176, 144, {25, 1}, yuv420}, 1},
      {"h261", {640, 480, {25, 1}, none}, yuv420, {352, 288, {25, 1}, yuv420}, 1},
      // Alignment: 4:2:0 needs even sizes, some encoders more.
      {"libx264", {321, 241, {25, 1}, none}, yuv420, {320, 240, {25, 1}, yuv420}, 1},
      {"wmv2", {321, 241, {25, 1}, none}, yuv420, {320, 240, {25, 1}, yuv420}, 1},
      {"h263p", {322, 242, {25, 1}, none}, yuv420, {320, 240, {25, 1}, yuv420}, 1},
      {"rv10", {324, 244, {25, 1}, none}, yuv420, {320, 240, {25, 1}, yuv420}, 1},
      // MPEG-4 part 2 codes whole macroblocks and keeps an odd source size.
      {"mpeg4", {321, 241, {25, 1}, none}, yuv420, {321, 241, {25, 1}, yuv420}, 0},
      // MPEG-4 part 2 codes the time base in 16 bits.
      {"mpeg4", {320, 240, {100000, 1}, none}, yuv420, {320, 240, {65535, 1}, yuv420}, 1},
      // Pixel formats: kept when listed, else the best of the list.
      {"mpeg4", {320, 240, {25, 1}, AV_PIX_FMT_YUV422P}, yuv420, {320, 240, {25, 1}, yuv420}, 1},
      {"libx264", {320, 240, {25, 1}, none}, AV_PIX_FMT_YUV422P, {320, 240, {25, 1}, AV_PIX_FMT_YUV422P}, 0},
      {"libx264", {320, 240, {25, 1}, none}, AV_PIX_FMT_RGB24, {320, 240, {25, 1}, AV_PIX_FMT_YUV444P}, 0},
      {"svq1", {321, 241, {25, 1}, none}, yuv420, {320, 240, {25, 1}, AV_PIX_FMT_YUV410P}, 1},
  };
  for (const Case &c : cases) {
    const AVCodec *encoder = LibAVCodec.avcodec_find_encoder_by_name(c.encoder);
    // An encoder missing from the build fails its own case, but the loop goes on with the rest.
    if (!encoder) {
      ADD_FAILURE() << c.encoder << " is not in this build";
      continue;
    }
    const TVideoEncoderFit fit = FitVideoEncoderLimits(encoder, c.wanted, c.source);
    const TVideoEncoderSettings &got = fit.Settings;
    // Labels each failure with the encoder and the requested size and rate.
    const std::string what = std::string(c.encoder) + " " + std::to_string(c.wanted.Width) + "x" +
                             std::to_string(c.wanted.Height) + " @" + std::to_string(c.wanted.FrameRate.num) + "/" +
                             std::to_string(c.wanted.FrameRate.den);
    EXPECT_EQ(got.Width, c.expected.Width) << what;
    EXPECT_EQ(got.Height, c.expected.Height) << what;
    EXPECT_EQ(got.FrameRate.num, c.expected.FrameRate.num) << what;
    EXPECT_EQ(got.FrameRate.den, c.expected.FrameRate.den) << what;
    EXPECT_EQ(got.PixFmt, c.expected.PixFmt) << what;
    EXPECT_EQ(fit.Notes.size(), c.notes) << what;
    // Matching the expected values is not enough: the encoder itself must also accept the chosen
    // settings.
    EXPECT_EQ(Open(encoder, got), 0) << what << ": the fitted settings must open the encoder";
  }
}

// Each note names the encoder, what was asked and what is used, in the order pixel format, size,
// rate.
TEST_F(VideoEncoderLimits, TheNotesSayWhatWasAskedAndWhatIsUsed) {
  const AVCodec *mpeg1 = LibAVCodec.avcodec_find_encoder_by_name("mpeg1video");
  // The request is 321x240 at 22 fps in yuv422p; each of the three is outside what mpeg1video
  // takes, so each gives one note.
  const TVideoEncoderFit fit = FitVideoEncoderLimits(mpeg1, {321, 240, {22, 1}, AV_PIX_FMT_YUV422P}, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(fit.Notes, (std::vector<std::string>{
                           "Encoder mpeg1video does not support pixel format yuv422p, using yuv420p",
                           "Encoder mpeg1video does not support the picture size 321x240, using 320x240",
                           "Encoder mpeg1video does not support 22/1 fps, using 24000/1001 fps",
                       }));
  // What was not chosen is not reported as changed.
  EXPECT_TRUE(FitVideoEncoderLimits(mpeg1, {320, 240, {0, 1}, AV_PIX_FMT_NONE}, AV_PIX_FMT_RGB24).Notes.empty());
}

}  // namespace
}  // namespace kelvaro
