// Crop, pad and deinterlace on small pictures whose result is worked out by
// hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/video/video_picture.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

class PictureOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testmedia::EnsureLibraries(); }
};

// A picture that owns its planes; line sizes are wider than the rows so
// that an operation that ignores them shows.
struct OwnedPicture {
  // Storage for up to four planes; picture points into these vectors, so the struct must not be
  // copied once planes are added.
  std::vector<uint8_t> planes[4];
  TPicture picture{};

  // Each line is 5 bytes wider than the row, and the slack is filled like the samples, so writes
  // past a row show as changed slack.
  void AddPlane(int p, int width, int height, uint8_t fill = 0) {
    picture.linesize[p] = width + 5;
    planes[p].assign(static_cast<size_t>(picture.linesize[p]) * height, fill);
    picture.data[p] = planes[p].data();
  }
  // x counts bytes, not samples; for 16-bit samples the caller passes 2x.
  uint8_t &At(int p, int x, int y) { return picture.data[p][y * picture.linesize[p] + x]; }
  // The first width bytes of row y, as ints so that gtest prints and compares them as numbers.
  std::vector<int> Row(int p, int y, int width) {
    return std::vector<int>(picture.data[p] + y * picture.linesize[p], picture.data[p] + y * picture.linesize[p] + width);
  }
  // Samples of more than 8 bits, little-endian 16-bit words.
  void SetWords(int p, int width, int height, uint16_t value) {
    // x counts samples here; each value is written at byte 2x through memcpy, so no aligned 16-bit
    // access is needed.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) std::memcpy(&At(p, 2 * x, y), &value, 2);
  }
  // Reads the words of row y back one sample at a time, as SetWords laid them down.
  std::vector<int> WordRow(int p, int y, int width) {
    std::vector<int> row;
    for (int x = 0; x < width; ++x) {
      uint16_t value;
      std::memcpy(&value, &At(p, 2 * x, y), 2);
      row.push_back(value);
    }
    return row;
  }
};

// Grey, 4 wide, every row one value: the filter works on columns.
OwnedPicture GreyColumns(const std::vector<uint8_t> &rowValues) {
  // Only plane 0 is set up, which is all AV_PIX_FMT_GRAY8 uses.
  OwnedPicture picture;
  picture.AddPlane(0, 4, static_cast<int>(rowValues.size()));
  for (int y = 0; y < static_cast<int>(rowValues.size()); ++y)
    for (int x = 0; x < 4; ++x) picture.At(0, x, y) = rowValues[y];
  return picture;
}

TEST_F(PictureOps, DeinterlaceRebuildsOddLinesWithTheFiveTapFilter) {
  struct Case {
    const char *what;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> expected;
  };
  // Odd line y: (-L[y-2] + 4 L[y-1] + 2 L[y] + 4 L[y+1] - L[y+2] + 4) >> 3,
  // lines beyond the picture repeat the first or the last one.
  const std::vector<Case> cases = {
      {"ramp", {0, 100, 20, 200, 40, 60, 80, 255}, {0, 10, 20, 60, 40, 18, 80, 192}},
      {"clips below 0", {0, 255, 0, 0, 0, 255, 0, 0}, {0, 64, 0, 0, 0, 64, 0, 0}},
      {"clips above 255", {255, 0, 255, 255, 255, 0, 255, 0}, {255, 191, 255, 255, 255, 223, 255, 128}},
  };
  for (const Case &c : cases) {
    OwnedPicture source = GreyColumns(c.rows);
    OwnedPicture target;
    // The target starts as 7 everywhere, so any line the filter fails to write shows up as 7.
    target.AddPlane(0, 4, 8, 7);
    ASSERT_EQ(DeinterlacePicture(target.picture, source.picture, AV_PIX_FMT_GRAY8, 4, 8), 0) << c.what;
    for (int y = 0; y < 8; ++y) EXPECT_EQ(target.Row(0, y, 4), std::vector<int>(4, c.expected[y])) << c.what << " line " << y;
    // In place the odd lines must still be built from the original lines.
    ASSERT_EQ(DeinterlacePicture(source.picture, source.picture, AV_PIX_FMT_GRAY8, 4, 8), 0);
    // The in-place result must equal the separate-target result, which holds only if each odd line
    // is computed from unfiltered neighbours.
    for (int y = 0; y < 8; ++y) EXPECT_EQ(source.Row(0, y, 4), target.Row(0, y, 4)) << c.what << " in place, line " << y;
  }
}

TEST_F(PictureOps, DeinterlaceFiltersTheSubsampledChromaPlanes) {
  // 4:2:0, 8x8: chroma planes are 4x4 and filtered like luma.
  OwnedPicture picture;
  picture.AddPlane(0, 8, 8, 50);
  picture.AddPlane(1, 4, 4);
  picture.AddPlane(2, 4, 4);
  const uint8_t chroma[4] = {0, 80, 160, 240};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) picture.At(1, x, y) = picture.At(2, x, y) = chroma[y];
  ASSERT_EQ(DeinterlacePicture(picture.picture, picture.picture, AV_PIX_FMT_YUV420P, 8, 8), 0);
  // line 1: (-0 + 0 + 160 + 640 - 240 + 4) >> 3 = 70; line 3: (-80 + 640 + 480 + 960 - 240 + 4) >> 3 = 220
  for (int p : {1, 2}) {
    EXPECT_EQ(picture.Row(p, 1, 4), std::vector<int>(4, 70)) << p;
    EXPECT_EQ(picture.Row(p, 3, 4), std::vector<int>(4, 220)) << p;
    EXPECT_EQ(picture.Row(p, 2, 4), std::vector<int>(4, 160)) << p;
  }
  // The taps sum to 8, so a flat luma plane of 50 gives (400 + 4) >> 3 = 50 and stays unchanged.
  EXPECT_EQ(picture.Row(0, 7, 8), std::vector<int>(8, 50));
}

// The filter library's "pp=fd" runs the same filter, rounding by averages
// in its fast path; on a noisy picture every line, the edges included,
// must agree to within that rounding.
TEST_F(PictureOps, DeinterlaceAgreesWithTheFilterLibrarysPostprocessingFilter) {
  const int width = 64, height = 32;
  FilterGraphPtr graph(LibAVFilter.avfilter_graph_alloc());
  AVFilterContext *source = nullptr, *filter = nullptr, *sink = nullptr;
  const std::string arguments = "video_size=64x32:pix_fmt=gray:time_base=1/25:pixel_aspect=1/1";
  ASSERT_GE(LibAVFilter.avfilter_graph_create_filter(&source, LibAVFilter.avfilter_get_by_name("buffer"), "in",
                                                     arguments.c_str(), nullptr, graph.get()), 0);
  const AVFilter *pp = LibAVFilter.avfilter_get_by_name("pp");
  // Builds without the pp filter skip the test rather than fail it.
  if (!pp) GTEST_SKIP() << "this build of the filter library has no pp filter";
  ASSERT_GE(LibAVFilter.avfilter_graph_create_filter(&filter, pp, "pp", "fd", nullptr, graph.get()), 0);
  ASSERT_GE(LibAVFilter.avfilter_graph_create_filter(&sink, LibAVFilter.avfilter_get_by_name("buffersink"), "out",
                                                     nullptr, nullptr, graph.get()), 0);
  ASSERT_GE(LibAVFilter.avfilter_link(source, 0, filter, 0), 0);
  ASSERT_GE(LibAVFilter.avfilter_link(filter, 0, sink, 0), 0);
  ASSERT_GE(LibAVFilter.avfilter_graph_config(graph.get(), nullptr), 0);

  FramePtr noisy(LibAVUtil.av_frame_alloc());
  noisy->format = AV_PIX_FMT_GRAY8;
  noisy->width = width;
  noisy->height = height;
  ASSERT_GE(LibAVUtil.av_frame_get_buffer(noisy.get(), 0), 0);
  // The fixed seed gives the same noise on every run, so a failure repeats.
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) noisy->data[0][y * noisy->linesize[0] + x] = static_cast<uint8_t>(random() & 0xFF);
  OwnedPicture ours;
  ours.AddPlane(0, width, height);
  // given points at the frame's own plane, so both filters read exactly the same samples.
  TPicture given{};
  given.data[0] = noisy->data[0];
  given.linesize[0] = noisy->linesize[0];
  ASSERT_EQ(DeinterlacePicture(ours.picture, given, AV_PIX_FMT_GRAY8, width, height), 0);

  // KEEP_REF makes the source take its own reference, and noisy stays valid after the call.
  ASSERT_GE(LibAVFilter.av_buffersrc_add_frame_flags(source, noisy.get(), AV_BUFFERSRC_FLAG_KEEP_REF), 0);
  FramePtr theirs(LibAVUtil.av_frame_alloc());
  ASSERT_GE(LibAVFilter.av_buffersink_get_frame(sink, theirs.get()), 0);
  // Every sample, first and last lines included, may differ by at most 1.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_LE(std::abs(ours.At(0, x, y) - theirs->data[0][y * theirs->linesize[0] + x]), 1) << "line " << y << ", column " << x;
}

TEST_F(PictureOps, DeinterlaceRefusesOtherFormatsAndSizesAndLeavesThePicture) {
  struct Case {
    AVPixelFormat format;
    int width, height;
    int expected;
  };
  // Accepted are 8-bit planar YUV at 4:2:0, 4:2:2, 4:1:1 and 4:4:4. Refused are semi-planar,
  // packed RGB, 4:1:0, 10-bit, and the sizes 6x8 and 8x10.
  const std::vector<Case> cases = {
      {AV_PIX_FMT_YUV420P, 8, 8, 0},   {AV_PIX_FMT_YUVJ422P, 8, 8, 0}, {AV_PIX_FMT_YUV411P, 8, 8, 0},
      {AV_PIX_FMT_YUV444P, 8, 8, 0},   {AV_PIX_FMT_NV12, 8, 8, -1},    {AV_PIX_FMT_RGB24, 8, 8, -1},
      {AV_PIX_FMT_YUV410P, 8, 8, -1},  {AV_PIX_FMT_YUV420P10LE, 8, 8, -1},
      {AV_PIX_FMT_YUV420P, 6, 8, -1},  {AV_PIX_FMT_YUV420P, 8, 10, -1},
  };
  for (const Case &c : cases) {
    OwnedPicture picture;
    for (int p = 0; p < 3; ++p) picture.AddPlane(p, 32, 16, static_cast<uint8_t>(p ? 0 : 200));
    for (int x = 0; x < 32; ++x) picture.At(0, x, 2) = 0;  // makes line 1 change when filtered
    EXPECT_EQ(DeinterlacePicture(picture.picture, picture.picture, c.format, c.width, c.height), c.expected)
        << c.format << " " << c.width << "x" << c.height;
    if (c.expected < 0) {
      EXPECT_EQ(picture.Row(0, 1, 4), std::vector<int>(4, 200)) << "changed although refused";
    }
  }
}

TEST_F(PictureOps, CropOffsetsEveryPlaneByItsSubsampling) {
  // yuv420p 8x4 gradient: Y = 10y + x, U = 100 + 10y + x, V = 200 + 10y + x.
  OwnedPicture source;
  source.AddPlane(0, 8, 4);
  source.AddPlane(1, 4, 2);
  source.AddPlane(2, 4, 2);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 2 : 4); ++y)
      for (int x = 0; x < (p ? 4 : 8); ++x) source.At(p, x, y) = static_cast<uint8_t>(100 * p + 10 * y + x);
  TPicture cropped{};
  // The offsets are row 2 and column 4. Luma moves 2 lines and 4 bytes; 4:2:0 chroma moves 1 line
  // and 2 bytes.
  ASSERT_EQ(CropPicture(cropped, source.picture, AV_PIX_FMT_YUV420P, 2, 4), 0);
  EXPECT_EQ(cropped.data[0][0], 24);  // row 2, column 4
  // One line down and 3 across from the new origin is row 3, column 7: 30 + 7 = 37.
  EXPECT_EQ(cropped.data[0][cropped.linesize[0] + 3], 37);
  EXPECT_EQ(cropped.data[1][0], 112);  // chroma row 1, column 2
  EXPECT_EQ(cropped.data[2][1], 213);
  // Cropping only moves the plane pointers; the line sizes stay those of the source.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(cropped.linesize[p], source.picture.linesize[p]);

  // Packed formats move by whole pixels.
  OwnedPicture packed;
  packed.AddPlane(0, 3 * 4, 2);
  TPicture packedCrop{};
  ASSERT_EQ(CropPicture(packedCrop, packed.picture, AV_PIX_FMT_BGR24, 1, 2), 0);
  // One line down and 2 pixels of 3 bytes gives linesize + 6.
  EXPECT_EQ(packedCrop.data[0] - packed.picture.data[0], packed.picture.linesize[0] + 6);
}

TEST_F(PictureOps, CropRefusesWhatCannotBeAddressed) {
  OwnedPicture source;
  source.AddPlane(0, 8, 4);
  source.AddPlane(1, 4, 2);
  source.AddPlane(2, 4, 2);
  TPicture cropped{};
  // The sentinel pointer shows whether a refused call wrote into the target.
  cropped.data[0] = reinterpret_cast<uint8_t *>(&cropped);
  EXPECT_EQ(CropPicture(cropped, source.picture, AV_PIX_FMT_YUV420P, -2, 0), -1);
  EXPECT_EQ(CropPicture(cropped, source.picture, AV_PIX_FMT_PAL8, 2, 2), -1);
  EXPECT_EQ(CropPicture(cropped, source.picture, AV_PIX_FMT_MONOWHITE, 2, 2), -1);
  EXPECT_EQ(CropPicture(cropped, source.picture, AV_PIX_FMT_NONE, 2, 2), -1);
  // Four pixels share one 6-byte group: two columns in is inside a group.
  EXPECT_EQ(CropPicture(cropped, source.picture, AV_PIX_FMT_UYYVYY411, 0, 2), -1);
  EXPECT_EQ(cropped.data[0], reinterpret_cast<uint8_t *>(&cropped)) << "a refused crop must leave the target";
  EXPECT_EQ(CropPicture(cropped, source.picture, AV_PIX_FMT_UYYVYY411, 1, 4), 0) << "a whole group in is fine";
}

TEST_F(PictureOps, PadFillsEachPlaneWithItsColourAroundTheSource) {
  // 8x8 yuv420p, 2 pixels on each side around a 4x4 source.
  OwnedPicture inner;
  inner.AddPlane(0, 4, 4, 77);
  inner.AddPlane(1, 2, 2, 55);
  inner.AddPlane(2, 2, 2, 66);
  OwnedPicture framed;
  framed.AddPlane(0, 8, 8, 9);
  framed.AddPlane(1, 4, 4, 9);
  framed.AddPlane(2, 4, 4, 9);
  // The arguments are height 8 and width 8, then top, bottom, left and right bands, then one
  // colour per plane. At 4:2:0 each 2-pixel band becomes 1 chroma sample, and the 4x4 source lands
  // at 2,2.
  ASSERT_EQ(PadPicture(framed.picture, &inner.picture, 8, 8, AV_PIX_FMT_YUV420P, 2, 2, 2, 2, {1, 2, 3}), 0);
  const std::vector<int> lumaBand(8, 1), lumaInner = {1, 1, 77, 77, 77, 77, 1, 1};
  for (int y = 0; y < 8; ++y) EXPECT_EQ(framed.Row(0, y, 8), (y < 2 || y >= 6) ? lumaBand : lumaInner) << "Y line " << y;
  for (int p : {1, 2}) {
    const int band = p + 1, source = p == 1 ? 55 : 66;
    const std::vector<int> chromaBand(4, band), chromaInner = {band, source, source, band};
    for (int y = 0; y < 4; ++y)
      EXPECT_EQ(framed.Row(p, y, 4), (y == 0 || y == 3) ? chromaBand : chromaInner) << "plane " << p << " line " << y;
  }
  // The bytes past the row (line-size slack) are not the picture's.
  EXPECT_EQ(framed.At(0, 8, 0), 9);

  // Without a source the inner area keeps what was scaled into it.
  OwnedPicture scaled;
  scaled.AddPlane(0, 8, 4, 42);
  // Without a source only the bands are filled. Width 8 less 2 on the left and 4 on the right
  // leaves 2 columns of 42.
  ASSERT_EQ(PadPicture(scaled.picture, nullptr, 4, 8, AV_PIX_FMT_GRAY8, 0, 0, 2, 4, {16, 128, 128}), 0);
  EXPECT_EQ(scaled.Row(0, 3, 8), (std::vector<int>{16, 16, 42, 42, 16, 16, 16, 16}));
}

TEST_F(PictureOps, PadWritesDeepSamplesWholeAndScalesTheColour) {
  // yuv422p10le 8x4: 2 columns either side of a 4x4 source.
  OwnedPicture inner;
  inner.AddPlane(0, 2 * 4, 4);
  inner.AddPlane(1, 2 * 2, 4);
  inner.AddPlane(2, 2 * 2, 4);
  inner.SetWords(0, 4, 4, 700);
  inner.SetWords(1, 2, 4, 300);
  inner.SetWords(2, 2, 4, 900);
  OwnedPicture framed;
  framed.AddPlane(0, 2 * 8, 4, 9);
  framed.AddPlane(1, 2 * 4, 4, 9);
  framed.AddPlane(2, 2 * 4, 4, 9);
  // For 10-bit samples each 8-bit colour is scaled by 4: 16 becomes 64, 128 becomes 512, 200
  // becomes 800. At 4:2:2 only the width halves, so each chroma band is 1 sample on every one of
  // the 4 lines.
  ASSERT_EQ(PadPicture(framed.picture, &inner.picture, 4, 8, AV_PIX_FMT_YUV422P10LE, 0, 0, 2, 2, {16, 128, 200}), 0);
  for (int y = 0; y < 4; ++y) {
    SCOPED_TRACE("line " + std::to_string(y));
    EXPECT_EQ(framed.WordRow(0, y, 8), (std::vector<int>{64, 64, 700, 700, 700, 700, 64, 64}));
    EXPECT_EQ(framed.WordRow(1, y, 4), (std::vector<int>{512, 300, 300, 512}));
    EXPECT_EQ(framed.WordRow(2, y, 4), (std::vector<int>{800, 900, 900, 800}));
  }
  // Byte 16 is the first byte past the 8 words of the row.
  EXPECT_EQ(framed.At(0, 16, 0), 9) << "the line-size slack is not the picture's";
}

TEST_F(PictureOps, PadRefusesPackedFormatsAndBandsWithoutInnerArea) {
  OwnedPicture picture;
  picture.AddPlane(0, 24, 8, 9);
  picture.AddPlane(1, 4, 4, 9);
  picture.AddPlane(2, 4, 4, 9);
  // Refused are packed BGR24, semi-planar NV12 and big-endian 10-bit, as well as bands of 4 + 4
  // rows that leave nothing of the 8 and a negative left band.
  EXPECT_EQ(PadPicture(picture.picture, nullptr, 8, 8, AV_PIX_FMT_BGR24, 2, 2, 2, 2, {16, 128, 128}), -1);
  EXPECT_EQ(PadPicture(picture.picture, nullptr, 8, 8, AV_PIX_FMT_NV12, 2, 2, 2, 2, {16, 128, 128}), -1);
  EXPECT_EQ(PadPicture(picture.picture, nullptr, 8, 8, AV_PIX_FMT_YUV420P10BE, 2, 2, 2, 2, {16, 128, 128}), -1);
  EXPECT_EQ(PadPicture(picture.picture, nullptr, 8, 8, AV_PIX_FMT_YUV420P, 4, 4, 0, 0, {16, 128, 128}), -1);
  EXPECT_EQ(PadPicture(picture.picture, nullptr, 8, 8, AV_PIX_FMT_YUV420P, 0, 0, -2, 0, {16, 128, 128}), -1);
  EXPECT_EQ(picture.At(0, 0, 0), 9) << "a refused pad must not write";
}

}  // namespace
}  // namespace kelvaro
