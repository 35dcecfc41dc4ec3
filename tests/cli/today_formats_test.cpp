// Today's video formats on generated clips: the quality levels are ordered
// in fidelity and size, pictures keep their shape between black bands or
// with square pixels, and MP4/MOV results carry their index in front.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::today_formats {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

TEST(TodaysFormats, ListFormatsShowsThemAsTheirOwnGroupLast) {
  const RunResult result = RunConverter({"--list-formats"});
  ASSERT_EQ(result.status, 0);
  const size_t heading = result.output.find("Today's video formats, by quality (--quality):");
  ASSERT_NE(heading, std::string::npos) << result.output;
  EXPECT_LT(result.output.find("mp3-vbr"), heading);
  for (const std::string row : {"mp4-h265               H.265 HEVC Video (*.mp4)", "mkv-av1                AV1 Video (*.mkv)",
                                "mp4-av1                AV1 Video (*.mp4)", "webm-vp9               WebM VP9 Video (*.webm)",
                                "mp4-web                MP4 for Web H.264 (*.mp4)",
                                "mkv-ffv1               FFV1 Lossless Archive (*.mkv)"})
    EXPECT_GT(result.output.find(row), heading) << row;
}

// The one result a conversion into an empty folder leaves there.
fs::path ConvertInto(const fs::path &folder, const std::string &source, std::vector<std::string> arguments,
                     RunResult &run) {
  fs::create_directories(folder);
  arguments.insert(arguments.end(), {"--output", folder.string(), source});
  run = RunConverter(arguments);
  fs::path result;
  for (const auto &entry : fs::directory_iterator(folder))
    if (entry.path().filename().string()[0] != '.') result = entry.path();
  return result;
}

// The mean luma PSNR of a result's pictures against the source's, picture
// by picture (both keep every picture, at the same size).
double MeanPsnr(const tm::StreamFacts &result, const tm::StreamFacts &source) {
  // A result may repeat the last picture to fill the source's duration.
  EXPECT_NEAR(static_cast<double>(result.pictures.size()), static_cast<double>(source.pictures.size()), 1);
  const size_t count = std::min(result.pictures.size(), source.pictures.size());
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += tm::LumaPsnr(result.pictures[i], source.pictures[i]);
  return count ? sum / static_cast<double>(count) : 0;
}

tm::DecodeOptions WithLuma() {
  tm::DecodeOptions options;
  options.keepPictures = true;
  options.keepLuma = true;
  return options;
}

// Each lossy one of today's formats at High, Standard and Small on one
// clip: High is closest to the source and largest, Small the smallest, and
// the size and rate are the source's. The figures go to the test's output
// (the closing figures of the quality table come from here).
TEST(TodaysFormats, QualityLevelsAreOrderedInFidelityAndSize) {
  tm::TempDir dir;
  tm::VideoSpec spec = tm::Mp4Video();
  spec.width = 640;
  spec.height = 360;
  spec.seconds = 1.2;
  spec.texture = true;
  // A lossless source, so that fidelity is measured against what was drawn.
  spec.codec = "ffv1";
  const std::string source = tm::WriteVideo(dir / "clip.mkv", spec);
  const tm::MediaFacts sourceFacts = tm::DecodeFile(source, WithLuma());
  const tm::StreamFacts &sourceVideo = sourceFacts.First(AVMEDIA_TYPE_VIDEO);

  const struct {
    const char *alias;
    const char *codec;
  } formats[] = {{"mp4-web", "h264"}, {"mp4-h265", "hevc"}, {"mkv-av1", "av1"}, {"webm-vp9", "vp9"}};
  const std::array<const char *, 3> levels = {"high", "standard", "small"};
  std::array<std::vector<double>, 3> byLevel;
  for (const auto &format : formats) {
    SCOPED_TRACE(format.alias);
    std::array<double, 3> psnr{};
    std::array<uintmax_t, 3> bytes{};
    for (size_t level = 0; level < levels.size(); ++level) {
      RunResult run;
      const fs::path result = ConvertInto(dir / (std::string(format.alias) + "-" + levels[level]), source,
                                          {"--format", format.alias, "--quality", levels[level]}, run);
      ASSERT_EQ(run.status, 0) << run.output;
      ASSERT_FALSE(result.empty()) << run.output;
      const tm::MediaFacts facts = tm::DecodeFile(result, WithLuma());
      const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
      EXPECT_EQ(video.codecName, format.codec);
      EXPECT_EQ(video.width, spec.width);
      EXPECT_EQ(video.height, spec.height);
      EXPECT_NEAR(av_q2d(video.frameRate), spec.fps, 0.01);
      EXPECT_EQ(video.decodeErrors, 0);
      psnr[level] = MeanPsnr(video, sourceVideo);
      bytes[level] = fs::file_size(result);
      std::printf("quality %-9s %-8s %8ju bytes  %.2f dB\n", format.alias, levels[level], bytes[level], psnr[level]);
    }
    for (size_t level = 0; level < levels.size(); ++level) byLevel[level].push_back(psnr[level]);
    EXPECT_GT(psnr[0], psnr[1]);
    EXPECT_GT(psnr[1], psnr[2]);
    EXPECT_GT(bytes[0], bytes[1]);
    EXPECT_GT(bytes[1], bytes[2]);
  }
  // A level looks alike whichever codec carries it: one band of fidelity
  // per level across the four encoders, the bands apart.
  for (size_t level = 0; level < levels.size(); ++level) {
    SCOPED_TRACE(levels[level]);
    const auto [low, high] = std::minmax_element(byLevel[level].begin(), byLevel[level].end());
    EXPECT_LE(*high - *low, 1.5);
    if (level > 0) {
      EXPECT_LT(*high, *std::min_element(byLevel[level - 1].begin(), byLevel[level - 1].end()));
    }
  }
}

// A bit rate given switches to bit-rate mode; x264 and libvpx-vp9 encode
// twice and land near it, and the first pass leaves nothing behind.
TEST(TodaysFormats, ABitRateGivesTwoPassesThatMeetIt) {
  tm::TempDir dir;
  tm::VideoSpec spec = tm::Mp4Video();
  spec.width = 640;
  spec.height = 360;
  spec.seconds = 3;
  spec.texture = true;
  spec.audio = false;
  spec.codec = "ffv1";
  const std::string source = tm::WriteVideo(dir / "clip.mkv", spec);
  // The statistics go to the temporary folder, here the test's own.
  const fs::path temporary = dir / "tmp";
  fs::create_directories(temporary);
  setenv("TMPDIR", temporary.c_str(), 1);
  for (const char *alias : {"webm-vp9", "mp4-web"}) {
    SCOPED_TRACE(alias);
    RunResult run;
    const fs::path result = ConvertInto(dir / alias, source,
                                        {"--format", alias, "--video-bitrate", "400", "--log-level", "info"}, run);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("First of two passes"), std::string::npos);
    const double kbits = static_cast<double>(fs::file_size(result)) * 8 / 1000 / spec.seconds;
    std::printf("two passes %s: %.0f kbit/s for 400\n", alias, kbits);
    EXPECT_NEAR(kbits, 400, 60);
    EXPECT_TRUE(fs::is_empty(temporary)) << "statistics left behind";
  }
  unsetenv("TMPDIR");
}

// A fixed size holds the picture in its shape, centred between black bands,
// with square pixels; a free size turns a stretched source's pixels square.
TEST(TodaysFormats, PicturesKeepTheirShapeMeasuredOnThePixels) {
  const struct Case {
    const char *name;
    int width, height;
    AVRational sampleAspect;
    const char *alias;
    int resultWidth, resultHeight;
    tm::PictureArea area;
  } cases[] = {
      {"16:9 into 320x240: bands above and below", 640, 360, {1, 1}, "ipod-320x240", 320, 240, {0, 30, 320, 210}},
      {"portrait into 320x240: bands left and right", 360, 640, {1, 1}, "ipod-320x240", 320, 240, {92, 0, 228, 240}},
      {"a stretched 4:3 frame shown 16:9 in H.265", 480, 360, {4, 3}, "mp4-h265", 640, 360, {0, 0, 640, 360}},
      {"the same into VP9", 480, 360, {4, 3}, "webm-vp9", 640, 360, {0, 0, 640, 360}},
  };
  tm::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tm::VideoSpec spec = tm::Mp4Video();
    spec.width = c.width;
    spec.height = c.height;
    spec.sampleAspect = c.sampleAspect;
    spec.seconds = 0.4;
    spec.audio = false;
    spec.cornerMarker = true;
    spec.codec = "libx264";
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "-" + c.alias;
    const std::string source = tm::WriteVideo(dir / (name + ".mp4"), spec);
    RunResult run;
    const fs::path result = ConvertInto(dir / name, source, {"--format", c.alias}, run);
    ASSERT_EQ(run.status, 0) << run.output;
    const tm::StreamFacts video = tm::DecodeFile(result, WithLuma()).First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.width, c.resultWidth);
    EXPECT_EQ(video.height, c.resultHeight);
    const AVRational sar = video.sampleAspect.num > 0 ? video.sampleAspect : AVRational{1, 1};
    EXPECT_EQ(av_cmp_q(sar, AVRational{1, 1}), 0) << sar.num << ":" << sar.den;
    ASSERT_FALSE(video.pictures.empty());
    const tm::PictureArea area =
        tm::BrightArea(video.pictures[video.pictures.size() / 2], video.width, video.height);
    // The scaler softens the picture's edge by a line or so.
    EXPECT_NEAR(area.left, c.area.left, 2);
    EXPECT_NEAR(area.top, c.area.top, 2);
    EXPECT_NEAR(area.right, c.area.right, 2);
    EXPECT_NEAR(area.bottom, c.area.bottom, 2);
  }
}

// The top-level boxes of an MP4/MOV file, in order.
std::vector<std::string> TopLevelBoxes(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> boxes;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    uint64_t size = (uint64_t{bytes[at]} << 24) | (uint64_t{bytes[at + 1]} << 16) | (uint64_t{bytes[at + 2]} << 8) |
                    bytes[at + 3];
    boxes.emplace_back(reinterpret_cast<const char *>(&bytes[at + 4]), 4);
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | bytes[at + i];
    }
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

bool Contains(const fs::path &file, const std::string &text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

// Every profile that writes MP4 or MOV puts the index (moov) before the
// media data, through the temporary name the result is written under;
// H.265 in MP4 carries the tag Apple's players look for.
TEST(TodaysFormats, Mp4AndMovResultsCarryTheirIndexInFront) {
  tm::TempDir dir;
  tm::VideoSpec spec = tm::Mp4Video();
  spec.seconds = 0.8;
  const std::string source = tm::WriteVideo(dir / "clip.mp4", spec);
  for (const char *alias : {"mp4-h265", "mp4-web", "mp4-av1", "mp4", "mov", "ipod-320x240", "m4a"}) {
    SCOPED_TRACE(alias);
    RunResult run;
    const fs::path folder = dir / alias;
    const fs::path result = ConvertInto(folder, source, {"--format", alias}, run);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> boxes = TopLevelBoxes(result);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin()) << "index after the media data";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "left behind";
  }
  RunResult run;
  const fs::path hevc = ConvertInto(dir / "hvc1", source, {"--format", "mp4-h265"}, run);
  EXPECT_TRUE(Contains(hevc, "hvc1"));
  EXPECT_FALSE(Contains(hevc, "hev1"));
}

}  // namespace
}  // namespace kelvaro::today_formats
