// A video file with sound through every video profile: the result decodes
// to its end with the profile's codecs, size, rates and channels, as long as
// the source, with sound and picture starting together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "planning/profiles.h"
#include "planning/run_planning.h"
#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::video_profiles {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

constexpr double kSourceSeconds = 1.5;
// Where the source's tone and bright picture start (a picture boundary at
// 25 fps), after silence and black.
constexpr double kCueSeconds = 0.48;

// When the first picture brighter than black shows.
double PictureStart(const tm::StreamFacts &video) {
  for (const tm::PictureFacts &picture : video.pictures)
    if (picture.meanLuma > 40) return picture.seconds;
  return -1;
}

// The decoder's name for what an encoder of the table writes in this build
// (the old AAC and AMR encoders have successors; AMR-NB has no encoder here,
// so 3GPP carries AAC).
std::string DecodedVideoCodec(const std::string &encoder) {
  static const std::map<std::string, std::string> names = {
      {"libx264", "h264"}, {"libxvid", "mpeg4"}, {"flv", "flv1"},
      {"libx265", "hevc"}, {"libsvtav1", "av1"}, {"libvpx-vp9", "vp9"}};
  const auto found = names.find(encoder);
  return found == names.end() ? encoder : found->second;
}

std::string DecodedAudioCodec(const std::string &encoder) {
  static const std::map<std::string, std::string> names = {
      {"libfaac", "aac"}, {"libamr_nb", "aac"}, {"libmp3lame", "mp3"}, {"libopus", "opus"}};
  const auto found = names.find(encoder);
  return found == names.end() ? encoder : found->second;
}

double RateValue(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

// Frame rates some encoders cannot carry become the nearest they can.
double ExpectedFrameRate(const TOutputProfile &profile, double sourceRate) {
  if (std::string(profile.VideoCodec) == "mpeg1video" && RateValue(profile.FrameRate) == 22) return 24000.0 / 1001;
  return *profile.FrameRate ? RateValue(profile.FrameRate) : sourceRate;
}

struct Converted {
  RunResult run;
  fs::path file;
};

Converted Convert(const tm::TempDir &dir, const std::string &source, const std::string &alias,
                  const std::string &folder) {
  const fs::path out = dir / folder;
  fs::create_directories(out);
  std::vector<std::string> arguments = {"--format", alias, "--output", out.string()};
  arguments.push_back(source);
  Converted result{RunConverter(arguments), {}};
  for (const auto &entry : fs::directory_iterator(out))
    if (entry.path().filename().string()[0] != '.') result.file = entry.path();
  return result;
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

class EveryVideoProfile : public ::testing::TestWithParam<const TOutputProfile *> {};

TEST_P(EveryVideoProfile, ConvertsAVideoWithSoundToWhatTheProfileSays) {
  const TOutputProfile &profile = *GetParam();
  tm::TempDir dir;
  tm::VideoSpec spec = tm::Mp4Video();
  spec.seconds = kSourceSeconds;
  spec.cueSeconds = kCueSeconds;
  const std::string source = tm::WriteVideo(dir / "clip.mp4", spec);

  const Converted converted = Convert(dir, source, profile.Alias, "out");
  ASSERT_EQ(converted.run.status, 0) << converted.run.output;
  ASSERT_FALSE(converted.file.empty()) << converted.run.output;
  tm::DecodeOptions withPictures;
  withPictures.keepPictures = true;
  const tm::MediaFacts facts = tm::DecodeFile(converted.file, withPictures);

  const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
  if (*profile.VideoCodec) {
    EXPECT_EQ(video.codecName, DecodedVideoCodec(profile.VideoCodec));
  }
  int width = spec.width, height = spec.height;
  if (*profile.FrameSize) {
    ASSERT_EQ(std::sscanf(profile.FrameSize, "%dx%d", &width, &height), 2);
  }
  EXPECT_EQ(video.width, width);
  EXPECT_EQ(video.height, height);
  const double rate = ExpectedFrameRate(profile, spec.fps);
  ASSERT_GT(video.frameRate.num, 0);
  EXPECT_NEAR(av_q2d(video.frameRate), rate, 0.01);
  EXPECT_EQ(video.decodeErrors, 0);
  const double frame = 1.0 / rate;
  // Within one output frame of the source's pictures (whole frames: 1.52 s
  // at 25 fps), however the rate changes.
  const double sourceSeconds = tm::DecodeFile(source).First(AVMEDIA_TYPE_VIDEO).DecodedSeconds();
  EXPECT_NEAR(video.DecodedSeconds(), sourceSeconds, frame + 1e-6);

  ASSERT_EQ(facts.Count(AVMEDIA_TYPE_AUDIO), 1) << converted.run.output;
  const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
  if (*profile.AudioCodec) {
    EXPECT_EQ(audio.codecName, DecodedAudioCodec(profile.AudioCodec));
  }
  EXPECT_EQ(audio.sampleRate, profile.AudioSampleRate > 0 ? profile.AudioSampleRate : spec.audioTrack.sampleRate);
  EXPECT_EQ(audio.channels, profile.AudioChannels > 0 ? profile.AudioChannels : spec.audioTrack.channels);
  // ASF and RealMedia cannot record the audio encoder's start-up delay
  // (WMA, AC-3): the muxer moves both streams later by it, so the first
  // audio packet (the encoder's priming) comes that much before the first
  // picture, while the content stays aligned (checked below).
  const std::string text = profile.DisplayText;
  const bool keepsEncoderDelay = text.ends_with("(*.wmv)") || text.ends_with("(*.asf)") || text.ends_with("(*.rm)");
  const double delay = keepsEncoderDelay ? 0.05 : 0.0;
  EXPECT_NEAR(audio.DecodedSeconds(), kSourceSeconds, std::max(frame, 0.05) + delay);
  EXPECT_NEAR(audio.firstSeconds, video.firstSeconds, frame + delay);
  // What a viewer sees and hears: the tone and the picture that start at the
  // same moment of the source still start together, whatever each
  // container does with the encoders' start-up delays. Where the rate
  // changes, a picture is only dropped or repeated once the clocks are more
  // than 1.1 frames apart, so a picture may lead by up to 1.5 frames then
  // (47 ms at 29.97 fps, inside what viewers accept of sound behind picture).
  const double pictureStart = PictureStart(video);
  ASSERT_GE(pictureStart, 0) << "the picture never lights up";
  ASSERT_GE(audio.loudFromSeconds, 0) << "the tone never sounds";
  const bool rateChanges = std::abs(rate - spec.fps) > 0.01;
  EXPECT_NEAR(audio.loudFromSeconds, pictureStart, rateChanges ? 1.5 * frame : frame)
      << "sound starts at " << audio.loudFromSeconds << " s, picture at " << pictureStart << " s";
}

INSTANTIATE_TEST_SUITE_P(Table, EveryVideoProfile, ::testing::ValuesIn(VideoProfiles()),
                         [](const ::testing::TestParamInfo<const TOutputProfile *> &row) {
                           std::string name = row.param->Alias;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// The sources users bring, through a profile that fixes the size and one
// that keeps it. With no aspect chosen the picture keeps its shape: a 16:9
// source in a 4:3 frame sits between black bands with square pixels (the
// bands are measured in TodaysFormats.PicturesKeepTheirShape...).
TEST(VideoSources, OtherCodecsRatesShapesAndNoSoundConvert) {
  struct Case {
    const char *file;
    const char *codec;
    int width, height;
    AVRational rate;
    bool audio;
  };
  const Case sources[] = {
      {"wide.mkv", "libx264", 640, 360, {30000, 1001}, true},
      {"slow.mp4", "libx264", 320, 240, {15, 1}, true},
      {"odd.avi", "mpeg4", 321, 241, {25, 1}, true},
      {"silent.avi", "mpeg4", 320, 240, {25, 1}, false},
  };
  const TOutputProfile *profiles[] = {FindProfileByAlias("ipod-320x240"), FindProfileByAlias("divx")};
  tm::TempDir dir;
  for (const Case &c : sources) {
    tm::VideoSpec spec = tm::Mp4Video();
    spec.codec = c.codec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameRate = c.rate;
    spec.audio = c.audio;
    spec.seconds = kSourceSeconds;
    spec.cueSeconds = kCueSeconds;
    const std::string source = tm::WriteVideo(dir / c.file, spec);
    const double sourceRate = av_q2d(c.rate);
    tm::DecodeOptions withPictures;
    withPictures.keepPictures = true;
    const tm::MediaFacts sourceFacts = tm::DecodeFile(source, withPictures);
    const double sourceSeconds = sourceFacts.First(AVMEDIA_TYPE_VIDEO).DecodedSeconds();
    // The reference: the first bright picture the source was made with (the
    // cue falls between pictures at some rates; AVI's frame-count clock
    // reads it back a picture late) and where its sound decodes (MP3 in AVI
    // keeps the encoder's start-up delay).
    const double firstBright = std::ceil(kCueSeconds * c.rate.num / c.rate.den - 1e-9) * c.rate.den / c.rate.num;
    const double sourceLead = c.audio ? sourceFacts.First(AVMEDIA_TYPE_AUDIO).loudFromSeconds - firstBright : 0;
    for (const TOutputProfile *profile : profiles) {
      ASSERT_NE(profile, nullptr);
      SCOPED_TRACE(std::string(c.file) + " -> " + profile->Alias);
      const Converted converted = Convert(dir, source, profile->Alias, std::string(profile->Alias) + "-" + c.file);
      ASSERT_EQ(converted.run.status, 0) << converted.run.output;
      const tm::MediaFacts facts = tm::DecodeFile(converted.file, withPictures);
      const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
      int width = c.width, height = c.height;
      if (*profile->FrameSize) std::sscanf(profile->FrameSize, "%dx%d", &width, &height);
      EXPECT_EQ(video.width, width);
      EXPECT_EQ(video.height, height);
      EXPECT_NEAR(av_q2d(video.frameRate), sourceRate, 0.01);
      const double frame = 1.0 / sourceRate;
      EXPECT_NEAR(video.DecodedSeconds(), sourceSeconds, frame + 1e-6);
      const AVRational sar = video.sampleAspect.num > 0 ? video.sampleAspect : AVRational{1, 1};
      EXPECT_NEAR(av_q2d(sar), 1.0, 0.01) << "square pixels";
      ASSERT_EQ(facts.Count(AVMEDIA_TYPE_AUDIO), c.audio ? 1 : 0);
      if (c.audio) {
        EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).firstSeconds, video.firstSeconds, frame);
        const double lead = facts.First(AVMEDIA_TYPE_AUDIO).loudFromSeconds - PictureStart(video);
        EXPECT_NEAR(lead, sourceLead, frame) << "the picture's lead over the sound changed";
      }
    }
  }
}

}  // namespace
}  // namespace kelvaro::video_profiles
