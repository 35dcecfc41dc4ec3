// Broken and tiny video as users bring it: a damaged timestamp never turns
// into a runaway file, the fewest pictures a source can have all reach the
// output, oversized pictures are refused before the run, and a source that
// ends early says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "planning/profiles.h"
#include "planning/run_planning.h"
#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::hostile_video {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

struct Converted {
  RunResult run;
  fs::path file;
};

Converted Convert(const tm::TempDir &dir, const std::string &source, const std::string &folder,
                  std::vector<std::string> arguments) {
  const fs::path out = dir / folder;
  fs::create_directories(out);
  arguments.insert(arguments.end(), {"--output", out.string(), source});
  Converted result{RunConverter(arguments), {}};
  for (const auto &entry : fs::directory_iterator(out))
    if (entry.path().filename().string()[0] != '.') result.file = entry.path();
  return result;
}

// A short video with sound (0.8 s: 20 pictures at 25 fps) whose timestamp
// of one packet is damaged as `damage` says.
struct Damage {
  const char *container;  // "flv": FLV 1 + MP3 in FLV; "mpeg": MPEG-1 video + MP2 in a program stream
  AVMediaType stream;
  int packet;
  double jumpSeconds;
};

constexpr double kSourceSeconds = 0.8;

std::string DamagedVideo(const tm::TempDir &dir, const std::string &name, const Damage &damage) {
  tm::VideoSpec spec = tm::VideoOnly();
  spec.seconds = kSourceSeconds;
  const std::string container = damage.container;
  if (container == "flv") {
    spec.codec = "flv";
    spec.audio = true;
    spec.audioTrack.codec = "libmp3lame";
  } else {
    // Video only: the MP2 encoder's priming starts the sound before zero,
    // which a program stream cannot hold.
    spec.codec = "mpeg1video";
  }
  spec.format = container;
  const std::string file = tm::WriteVideo(dir / (name + "." + (container == "flv" ? "flv" : "mpg")), spec);
  if (container == "flv")
    tm::PatchFlvTime(file, damage.stream, damage.packet, damage.jumpSeconds);
  else
    tm::PatchProgramStreamVideoTime(file, damage.packet, damage.jumpSeconds);
  return file;
}

// One timestamp far in the future used to fill the hole with copies of a
// picture (or of silence) until the file ran to hours, reported as a
// success; the run now ends in time with the source's length.
TEST(TimestampJumps, OneDamagedTimestampNeverMakesARunawayOutput) {
  struct Case {
    const char *name;
    Damage damage;
    const char *profile;
    std::vector<std::string> options;
    double expectedSeconds;
  };
  const Case cases[] = {
      {"first picture at 1000 s, MP4", {"flv", AVMEDIA_TYPE_VIDEO, 0, 1000}, "ipod-320x240", {}, kSourceSeconds},
      {"first picture at 1000 s, AVI", {"flv", AVMEDIA_TYPE_VIDEO, 0, 1000}, "avi", {}, kSourceSeconds},
      {"first sound at 11930 s", {"flv", AVMEDIA_TYPE_AUDIO, 0, 11930}, "ipod-320x240", {}, kSourceSeconds},
      {"a picture in the middle at 1000 s", {"flv", AVMEDIA_TYPE_VIDEO, 10, 1000}, "wmv", {}, kSourceSeconds},
      {"last picture at 5000 s", {"flv", AVMEDIA_TYPE_VIDEO, 19, 5000}, "ipod-320x240", {}, kSourceSeconds},
      {"second picture of a program stream at 1000 s", {"mpeg", AVMEDIA_TYPE_VIDEO, 1, 1000}, "ipod-320x240", {},
       kSourceSeconds},
      {"the recording time still caps it", {"flv", AVMEDIA_TYPE_VIDEO, 0, 1000}, "ipod-320x240",
       {"--option", "t=0.4"}, 0.4},
  };
  tm::TempDir dir;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "clip" + std::to_string(n++);
    const std::string source = DamagedVideo(dir, name, c.damage);
    std::vector<std::string> arguments = {"--format", c.profile};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Converted converted = Convert(dir, source, name, arguments);
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    ASSERT_FALSE(converted.file.empty()) << converted.run.output;
    EXPECT_LT(fs::file_size(converted.file), 400000u) << "runaway output";
    const tm::MediaFacts facts = tm::DecodeFile(converted.file);
    const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
    const double frame = 1.0 / av_q2d(video.frameRate);
    EXPECT_NEAR(video.DecodedSeconds(), c.expectedSeconds, frame + 1e-6) << converted.run.output;
    EXPECT_LT(facts.durationSeconds, c.expectedSeconds + 0.2);
    if (facts.Count(AVMEDIA_TYPE_AUDIO) > 0) {
      const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
      EXPECT_NEAR(audio.DecodedSeconds(), c.expectedSeconds, 0.1);
      EXPECT_NEAR(audio.firstSeconds, video.firstSeconds, 0.1) << "sound and picture apart";
    }
  }
}

// What the check must leave alone: a picture held longer than the
// threshold while the sound plays on (a slide show) is a real still, shown
// for its whole time.
TEST(TimestampJumps, APictureHeldWhileTheSoundPlaysOnStaysOnScreen) {
  tm::TempDir dir;
  tm::VideoSpec spec = tm::AviVideo();
  spec.frameRate = AVRational{1, 12};  // a picture every 12 s: at 0, 12 and 24 s
  spec.seconds = 36;
  const std::string source = tm::WriteVideo(dir / "slides.mkv", spec);
  const Converted converted = Convert(dir, source, "out", {"--format", "ipod-320x240"});
  ASSERT_EQ(converted.run.status, 0) << converted.run.output;
  const tm::MediaFacts facts = tm::DecodeFile(converted.file);
  // The first picture fills its 12 s up to the next.
  EXPECT_GE(facts.First(AVMEDIA_TYPE_VIDEO).DecodedSeconds(), 12);
  EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 36, 0.1);
}

bool IsVideoProfile(const TOutputProfile &profile) {
  const std::string text = profile.DisplayText;
  const auto open = text.rfind("(*");
  return open != std::string::npos && !IsAudioExtension(text.substr(open + 2, text.size() - open - 3));
}

std::vector<const TOutputProfile *> VideoProfiles() {
  std::vector<const TOutputProfile *> rows;
  for (const TOutputProfile &profile : OutputProfiles())
    if (IsVideoProfile(profile)) rows.push_back(&profile);
  return rows;
}

class FewPictures : public ::testing::TestWithParam<const TOutputProfile *> {};

// The last picture of a stream used to reach MP4 and MOV without a length,
// so that a one-picture video gave nothing to see and every file lost its
// last picture. At the source's rate every picture is there; at another
// rate the pictures cover the source's time.
TEST_P(FewPictures, EveryPictureOfAShortVideoReachesTheOutput) {
  const TOutputProfile &profile = *GetParam();
  tm::TempDir dir;
  for (const int pictures : {1, 2, 7}) {
    SCOPED_TRACE(std::to_string(pictures) + " pictures");
    tm::VideoSpec spec = tm::VideoOnly();
    spec.seconds = pictures / 25.0;
    const std::string name = "pictures" + std::to_string(pictures);
    const std::string source = tm::WriteVideo(dir / (name + ".avi"), spec);
    const Converted converted = Convert(dir, source, name, {"--format", profile.Alias});
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    ASSERT_FALSE(converted.file.empty()) << converted.run.output;
    const tm::StreamFacts video = tm::DecodeFile(converted.file).First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.decodeErrors, 0);
    // (The rate a decoder reports for one or two pictures is a guess.)
    const double rate = *profile.FrameRate ? std::strtod(profile.FrameRate, nullptr) : 25;
    if (rate == 25)
      EXPECT_EQ(video.decodedFrames, pictures);
    else
      EXPECT_NEAR(static_cast<double>(video.decodedFrames), pictures * rate / 25, 1.0);
    EXPECT_GE(video.decodedFrames, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FewPictures, ::testing::ValuesIn(VideoProfiles()),
                         [](const ::testing::TestParamInfo<const TOutputProfile *> &row) {
                           std::string name = row.param->Alias;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// Padding grew the picture without a ceiling: a run converted for minutes
// into a picture hundreds of megabytes large. Sizes beyond what the
// encoder and memory allow are refused before anything is written.
TEST(PictureLimits, OversizedPicturesAreRefusedBeforeTheRun) {
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    int status;
    const char *says;
  };
  const Case cases[] = {
      {"padding far beyond a side",
       {"--option", "padtop=65536", "--option", "padbottom=65536"},
       1,
       "The output picture 320x131312 (padding 0x131072 included) is too large"},
      {"padding that overflows", {"--option", "padleft=2147483646", "--option", "padright=2147483646"}, 1,
       "is too large"},
      {"a size too large to allocate", {"--size", "16384x16384"}, 2, "--size 16384x16384 is too large"},
      {"padding within the limits", {"--option", "padtop=16", "--option", "padbottom=16"}, 0, "1 converted"},
  };
  tm::TempDir dir;
  tm::VideoSpec spec = tm::VideoOnly();
  spec.seconds = 0.2;
  const std::string source = tm::WriteVideo(dir / "clip.avi", spec);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--format", "divx"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const std::string folder = "out" + std::to_string(n++);
    const Converted converted = Convert(dir, source, folder, arguments);
    EXPECT_EQ(converted.run.status, c.status) << converted.run.output;
    EXPECT_TRUE(Says(converted.run, c.says)) << converted.run.output;
    if (c.status != 0) {
      EXPECT_TRUE(converted.file.empty());
    } else {
      EXPECT_EQ(tm::DecodeFile(converted.file).First(AVMEDIA_TYPE_VIDEO).height, spec.height + 32);
    }
  }
}

// A source cut while it was being converted (or a damaged download) used to
// end "converted" at a fraction of its length, with no word of it. The
// result is kept and the run says where the input ended; only a result the
// user asked to be shorter passes.
TEST(EarlyEnd, AnInputThatEndsBeforeItsDurationIsSaid) {
  tm::TempDir dir;
  tm::VideoSpec spec = tm::AviVideo();
  spec.seconds = 4;
  const std::string whole = tm::WriteVideo(dir / "whole.mkv", spec);
  const std::string cut = tm::WriteTruncated(dir / "cut.mkv", whole);
  struct Case {
    const char *name;
    std::string source;
    std::vector<std::string> options;
    int status;
    double seconds;  // of the result
  };
  const Case cases[] = {
      {"whole", whole, {}, 0, 4.0},
      {"cut in half", cut, {}, 1, 2.0},
      {"cut, but only its first second asked for", cut, {"--option", "t=1"}, 0, 1.0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--format", "divx"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Converted converted = Convert(dir, c.source, "out" + std::to_string(n++), arguments);
    EXPECT_EQ(converted.run.status, c.status) << converted.run.output;
    EXPECT_EQ(Says(converted.run, "input ended at 0:0"), c.status != 0) << converted.run.output;
    if (c.status != 0) {
      EXPECT_TRUE(Says(converted.run, " of 0:04")) << converted.run.output;
      // Converted, with a warning, rather than failed.
      EXPECT_TRUE(Says(converted.run, "1 converted, 0 failed, 0 stopped")) << converted.run.output;
      EXPECT_TRUE(Says(converted.run, "  warning: ")) << converted.run.output;
    }
    ASSERT_FALSE(converted.file.empty()) << "the result is kept";
    EXPECT_NEAR(tm::DecodeFile(converted.file).First(AVMEDIA_TYPE_VIDEO).DecodedSeconds(), c.seconds, 0.3);
  }
}

}  // namespace
}  // namespace kelvaro::hostile_video
