// The sample aspect ratio that keeps the source's display aspect.
#include <gtest/gtest.h>

#include <vector>

#include "binding/media_libraries.h"
#include "engine/video/video_display_ratio.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

class DisplayAspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testmedia::EnsureLibraries(); }
};

// Each expected sample aspect is the source's display aspect times height / width of the new
// frame. For the first case that is 16/9 * 240/320 = 4/3.
TEST_F(DisplayAspect, KeepsTheSourceShapeInAnotherFrameSize) {
  struct Case {
    const char *what;
    int sourceWidth, sourceHeight;
    AVRational sourceSar;
    int width, height;
    AVRational expected;
  };
  // For PAL, 720 * 64 / (576 * 45) = 16/9, the same display aspect as 1920x1080 square, hence the
  // same 4/3. For 1280x720 into 352x288: 16/9 * 288/352 = 16/11.
  const std::vector<Case> cases = {
      {"16:9 square pixels into 320x240", 1920, 1080, {1, 1}, 320, 240, {4, 3}},
      {"16:9 PAL anamorphic into 320x240", 720, 576, {64, 45}, 320, 240, {4, 3}},
      {"4:3 into 4:3", 640, 480, {1, 1}, 320, 240, {1, 1}},
      {"unknown source aspect counts as square", 1280, 720, {0, 1}, 352, 288, {16, 11}},
      {"no size: unknown", 0, 720, {1, 1}, 352, 288, {0, 1}},
      {"absurd source aspect stays defined", 720, 576, {INT32_MAX, 1}, 720, 576, {255, 1}},
  };
  for (const Case &c : cases) {
    // The last argument is the largest numerator or denominator allowed. The absurd INT32_MAX
    // source aspect comes back clamped to 255/1 under it.
    const AVRational got = KeepDisplayAspect(c.sourceWidth, c.sourceHeight, c.sourceSar, c.width, c.height, 255);
    EXPECT_EQ(got.num, c.expected.num) << c.what;
    EXPECT_EQ(got.den, c.expected.den) << c.what;
  }
}

TEST_F(DisplayAspect, ApproximatesWithinTheEncodersLimit) {
  // 1919x1080 into 320x240: exactly 1919/1440, which an 8-bit field cannot hold.
  const AVRational exact = KeepDisplayAspect(1919, 1080, {1, 1}, 320, 240, 65535);
  EXPECT_EQ(exact.num, 1919);
  EXPECT_EQ(exact.den, 1440);
  const AVRational small = KeepDisplayAspect(1919, 1080, {1, 1}, 320, 240, 255);
  EXPECT_LE(small.num, 255);
  EXPECT_LE(small.den, 255);
  // Under a limit of 255 the result need only be within 0.1% of the exact ratio.
  EXPECT_NEAR(small.num / double(small.den), 1919.0 / 1440, 1919.0 / 1440 * 0.001);

  // The limit is chosen per encoder: 255 for mpeg4 and 65535 for libx264.
  EXPECT_EQ(SampleAspectLimit(LibAVCodec.avcodec_find_encoder_by_name("mpeg4")), 255);
  EXPECT_EQ(SampleAspectLimit(LibAVCodec.avcodec_find_encoder_by_name("libx264")), 65535);
}

}  // namespace
}  // namespace kelvaro
