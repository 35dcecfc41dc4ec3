// The sources people have today through the profiles that meet them: the
// result plays on the target (pixel format, H.264 profile and level), stands
// upright, and keeps its tracks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::video_sources {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

struct Converted {
  RunResult run;
  fs::path file;
};

Converted Convert(const tm::TempDir &dir, const std::string &source, const std::string &alias,
                  const std::string &folder, const std::vector<std::string> &extra = {}) {
  const fs::path out = dir / folder;
  fs::create_directories(out);
  std::vector<std::string> arguments = {"--format", alias, "--output", out.string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(source);
  Converted result{RunConverter(arguments), {}};
  for (const auto &entry : fs::directory_iterator(out))
    if (entry.path().filename().string()[0] != '.') result.file = entry.path();
  return result;
}

tm::VideoSpec H264Source(const char *pixelFormat) {
  tm::VideoSpec spec = tm::Mp4Video();
  spec.codec = "libx264";
  spec.pixelFormat = pixelFormat;
  spec.seconds = 0.6;
  return spec;
}

// The profile number without the constraint flags the parser adds
// (constrained baseline is baseline to a player).
int BaseProfile(int profile) { return profile & 0xff; }

// High-bit-depth and 4:2:2 / 4:4:4 H.264, as cameras and downloads bring
// it, comes out 8-bit 4:2:0 with the H.264 profile and level of the device.
TEST(ConsumerTargets, EncodePicturesTheDevicePlays) {
  struct Target {
    const char *alias;
    int profile;  // 0: not checked (the codec is not H.264)
    int level;    // 0: the encoder's choice
  };
  const Target targets[] = {
      {"psp-480x272", 77, 30},         {"appletv-h264-320x240", 66, 30}, {"xbox360-h264-640x480", 100, 41},
      {"mp4", 100, 0},                 {"mkv", 100, 0},                  {"ipod-320x240", 0, 0},
  };
  const char *sources[] = {"yuv420p10le", "yuv422p", "yuv422p10le", "yuv444p10le"};
  tm::TempDir dir;
  for (const char *format : sources) {
    const std::string source = tm::WriteVideo(dir / (std::string(format) + ".mp4"), H264Source(format));
    ASSERT_EQ(tm::DecodeFile(source).First(AVMEDIA_TYPE_VIDEO).pixelFormat, format);
    for (const Target &target : targets) {
      SCOPED_TRACE(std::string(format) + " -> " + target.alias);
      const Converted converted = Convert(dir, source, target.alias, std::string(format) + "-" + target.alias);
      ASSERT_EQ(converted.run.status, 0) << converted.run.output;
      const tm::MediaFacts facts = tm::DecodeFile(converted.file);
      const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
      EXPECT_EQ(video.pixelFormat, "yuv420p");
      EXPECT_EQ(video.decodeErrors, 0);
      if (target.profile) {
        EXPECT_EQ(BaseProfile(video.profile), target.profile);
      }
      if (target.level) {
        EXPECT_EQ(video.level, target.level);
      }
    }
  }
}

// What the user asks for through the engine's options still wins on a
// generic container.
TEST(ConsumerTargets, TheUsersPixelFormatWinsOnGenericContainers) {
  tm::TempDir dir;
  const std::string source = tm::WriteVideo(dir / "ten.mp4", H264Source("yuv420p10le"));
  const Converted converted = Convert(dir, source, "mkv", "out", {"--option", "pix_fmt=yuv420p10le"});
  ASSERT_EQ(converted.run.status, 0) << converted.run.output;
  const tm::StreamFacts video = tm::DecodeFile(converted.file).First(AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video.pixelFormat, "yuv420p10le");
  EXPECT_EQ(video.profile, 110) << "High 10";
}

}  // namespace
}  // namespace kelvaro::video_sources
