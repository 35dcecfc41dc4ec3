// The sources people have today through the profiles that meet them: the
// result plays on the target (pixel format, H.264 profile and level), stands
// upright, and keeps its tracks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

int Occurrences(const std::string &text, const std::string &part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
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


// A picture stored with its top-left corner white, shown turned by the
// display matrix: what a phone records in portrait.
tm::VideoSpec TurnedSource(double clockwiseDegrees, bool mirrored) {
  tm::VideoSpec spec = tm::Mp4Video();
  spec.codec = "libx264";
  spec.seconds = 0.4;
  spec.audio = false;
  spec.cornerMarker = true;
  spec.displayRotationDegrees = clockwiseDegrees;
  spec.displayFlip = mirrored;
  return spec;
}

// Where the white corner is in the middle picture of a decoded result
// (top-left, top-right, bottom-left, bottom-right), looking inside the
// picture's area only; -1 unless exactly one corner is white.
int WhiteCorner(const tm::StreamFacts &video) {
  if (video.pictures.empty()) return -1;
  const tm::PictureFacts &picture = video.pictures[video.pictures.size() / 2];
  const tm::PictureArea area = tm::BrightArea(picture, video.width, video.height);
  if (area.Width() < 8 || area.Height() < 8) return -1;
  int found = -1;
  for (int corner = 0; corner < 4; ++corner) {
    const int x0 = corner % 2 ? area.right - area.Width() / 8 : area.left;
    const int y0 = corner / 2 ? area.bottom - area.Height() / 8 : area.top;
    double total = 0;
    for (int y = y0; y < y0 + area.Height() / 8; ++y)
      for (int x = x0; x < x0 + area.Width() / 8; ++x) total += picture.luma[static_cast<size_t>(y) * video.width + x];
    const double mean = total / ((area.Width() / 8) * (area.Height() / 8));
    if (mean > 200) {
      if (found >= 0) return -1;
      found = corner;
    } else if (mean > 140) {
      return -1;
    }
  }
  return found;
}

// Every profile shows a turned source upright: the pictures themselves are
// turned (the white corner lands where a player shows it) before scaling,
// and the result carries no turn of its own. A fixed device size holds the
// upright picture in its shape between black bands, with square pixels.
TEST(TurnedSources, ComeOutUprightInEveryProfile) {
  enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };
  struct Turn {
    double clockwiseDegrees;
    bool mirrored;
    int corner;  // where the stored top-left corner is shown
  };
  const Turn turns[] = {
      {90, false, kTopRight}, {270, false, kBottomLeft}, {180, false, kBottomRight},
      {90, true, kTopLeft},   {0, true, kTopRight},
  };
  struct Target {
    const char *alias;
    int width, height;  // 0: the upright source's
  };
  const Target targets[] = {{"mp4", 0, 0}, {"mkv", 0, 0}, {"avi", 0, 0}, {"ipod-320x240", 320, 240}};
  tm::TempDir dir;
  tm::DecodeOptions withPictures;
  withPictures.keepPictures = true;
  withPictures.keepLuma = true;
  for (const Turn &turn : turns) {
    const tm::VideoSpec spec = TurnedSource(turn.clockwiseDegrees, turn.mirrored);
    const std::string name = std::to_string(static_cast<int>(turn.clockwiseDegrees)) + (turn.mirrored ? "m" : "");
    const std::string source = tm::WriteVideo(dir / (name + ".mp4"), spec);
    ASSERT_TRUE(tm::DecodeFile(source).First(AVMEDIA_TYPE_VIDEO).hasDisplayMatrix);
    const bool sideways = static_cast<int>(turn.clockwiseDegrees) % 180 != 0;
    const int shownWidth = sideways ? spec.height : spec.width, shownHeight = sideways ? spec.width : spec.height;
    for (const Target &target : targets) {
      SCOPED_TRACE(name + " -> " + target.alias);
      const Converted converted = Convert(dir, source, target.alias, name + "-" + target.alias);
      ASSERT_EQ(converted.run.status, 0) << converted.run.output;
      const tm::StreamFacts video = tm::DecodeFile(converted.file, withPictures).First(AVMEDIA_TYPE_VIDEO);
      EXPECT_FALSE(video.hasDisplayMatrix && video.displayRotationDegrees != 0) << "turned twice on playback";
      EXPECT_EQ(WhiteCorner(video), turn.corner);
      EXPECT_EQ(video.width, target.width ? target.width : shownWidth);
      EXPECT_EQ(video.height, target.height ? target.height : shownHeight);
      const AVRational sar = video.sampleAspect.num > 0 ? video.sampleAspect : AVRational{1, 1};
      EXPECT_EQ(av_cmp_q(sar, AVRational{1, 1}), 0);
      ASSERT_FALSE(video.pictures.empty());
      const tm::PictureArea area =
          tm::BrightArea(video.pictures[video.pictures.size() / 2], video.width, video.height);
      EXPECT_NEAR(double(area.Width()) / area.Height(), double(shownWidth) / shownHeight, 0.05);
    }
  }
}

// A copied stream keeps its turn where the container stores one; where it
// stores none the run says, once, that the result plays as stored (a copied
// picture cannot be turned).
TEST(TurnedSources, CopiedVideoKeepsItsTurnOrSaysItCannot) {
  tm::TempDir dir;
  const std::string source = tm::WriteVideo(dir / "portrait.mp4", TurnedSource(90, false));
  const double turn = tm::DecodeFile(source).First(AVMEDIA_TYPE_VIDEO).displayRotationDegrees;
  struct Target {
    const char *alias;
    bool keepsTurn;
  };
  for (const Target target : {Target{"mp4", true}, Target{"mov", true}, Target{"mkv", false}, Target{"avi", false}}) {
    SCOPED_TRACE(target.alias);
    const Converted converted = Convert(dir, source, target.alias, target.alias, {"--option", "vcodec=copy"});
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    const tm::StreamFacts video = tm::DecodeFile(converted.file).First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.codecName, "h264");
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.hasDisplayMatrix, target.keepsTurn);
    if (target.keepsTurn) {
      EXPECT_NEAR(video.displayRotationDegrees, turn, 0.01);
    }
    EXPECT_EQ(Occurrences(converted.run.output, "cannot be kept"), target.keepsTurn ? 0 : 1)
        << converted.run.output;
  }
}

// A film as downloads bring it: two audio tracks and two subtitle tracks,
// named and with languages, and chapter marks.
TEST(Tracks, SubtitlesAudioTracksAndChaptersGoWhereTheContainerTakesThem) {
  tm::VideoSpec spec = tm::Mp4Video();
  spec.codec = "libx264";
  spec.seconds = 1.2;
  spec.audioTrack.codec = "libvorbis";
  spec.audioTrack.language = "eng";
  spec.audioTrack.title = "Main";
  tm::ToneSpec commentary;
  commentary.language = "ger";
  commentary.title = "Commentary";
  commentary.frequencyHz = 550;
  spec.moreAudio = {commentary};
  spec.subtitles = {{"subrip", "eng", "Full"}, {"subrip", "fre", "Forced"}};
  spec.chapters = {{0, 0.6, "Opening"}, {0.6, 1.2, "Ending"}};
  tm::TempDir dir;
  const std::string source = tm::WriteVideo(dir / "film.mkv", spec);

  struct Target {
    const char *alias;
    int audioTracks;
    int subtitleTracks;
    const char *subtitleCodec;
    bool chapters;
  };
  const Target targets[] = {
      {"mkv", 2, 2, "subrip", true},
      {"mp4", 1, 1, "mov_text", true},
      {"ipod-320x240", 1, 1, "mov_text", true},
      {"avi", 1, 0, "", false},
  };
  for (const Target &target : targets) {
    SCOPED_TRACE(target.alias);
    const Converted converted = Convert(dir, source, target.alias, target.alias);
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    const tm::MediaFacts facts = tm::DecodeFile(converted.file);
    ASSERT_EQ(facts.Count(AVMEDIA_TYPE_AUDIO), target.audioTracks);
    ASSERT_EQ(facts.Count(AVMEDIA_TYPE_SUBTITLE), target.subtitleTracks) << converted.run.output;
    std::vector<const tm::StreamFacts *> audio, subtitles;
    for (const tm::StreamFacts &stream : facts.streams) {
      if (stream.type == AVMEDIA_TYPE_AUDIO) audio.push_back(&stream);
      if (stream.type == AVMEDIA_TYPE_SUBTITLE) subtitles.push_back(&stream);
    }
    // AVI stores no track languages.
    if (target.chapters) {
      EXPECT_EQ(audio[0]->language, "eng");
    }
    EXPECT_GT(audio[0]->decodedSamples, 0);
    if (target.audioTracks == 2) {
      EXPECT_EQ(audio[0]->tags.count("title") ? audio[0]->tags.at("title") : "", "Main");
      EXPECT_EQ(audio[1]->language, "ger");
      EXPECT_EQ(audio[1]->tags.count("title") ? audio[1]->tags.at("title") : "", "Commentary");
      EXPECT_GT(audio[1]->decodedSamples, 0);
    }
    const char *languages[] = {"eng", "fre"};
    for (size_t n = 0; n < subtitles.size(); ++n) {
      EXPECT_EQ(subtitles[n]->codecName, target.subtitleCodec);
      EXPECT_EQ(subtitles[n]->language, languages[n]);
      EXPECT_EQ(subtitles[n]->firstCueText, "Line 0");
      EXPECT_EQ(subtitles[n]->decodedFrames, 3) << "every cue of the source";
      EXPECT_NEAR(subtitles[n]->firstSeconds, 0.1, 0.01);
    }
    if (target.subtitleTracks == 0) {
      EXPECT_TRUE(Says(converted.run, "left out")) << converted.run.output;
    }
    if (target.chapters) {
      ASSERT_EQ(facts.chapters.size(), 2u);
      EXPECT_EQ(facts.chapters[1].title, "Ending");
      EXPECT_NEAR(facts.chapters[1].startSeconds, 0.6, 0.01);
    }
  }
}

std::vector<const tm::StreamFacts *> StreamsOf(const tm::MediaFacts &facts, AVMediaType type) {
  std::vector<const tm::StreamFacts *> streams;
  for (const tm::StreamFacts &stream : facts.streams)
    if (stream.type == type) streams.push_back(&stream);
  return streams;
}
// The pointers point into the facts: a temporary would leave them dangling.
std::vector<const tm::StreamFacts *> StreamsOf(tm::MediaFacts &&facts, AVMediaType type) = delete;

std::string Title(const tm::StreamFacts &stream) { return stream.tags.count("title") ? stream.tags.at("title") : ""; }

// A track the container cannot take, between tracks it can: only that one
// is left out, with one log line, and each track after it keeps its own
// sound, language and name.
TEST(Tracks, OneTrackLeftOutLeavesTheOthersInPlace) {
  tm::TempDir dir;
  {
    SCOPED_TRACE("DVD pictures between text subtitles, into WebM");
    tm::VideoSpec spec = tm::Mp4Video();
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1.2;
    spec.audioTrack.codec = "libvorbis";
    spec.subtitles = {{"subrip", "eng", "Full"}, {"dvd_subtitle", "ita", "Signs"}, {"subrip", "fre", "Forced"}};
    const std::string source = tm::WriteVideo(dir / "film.mkv", spec);
    const Converted converted = Convert(dir, source, "webm-vp9", "webm");
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    EXPECT_EQ(Occurrences(converted.run.output, "left out"), 1) << converted.run.output;
    EXPECT_TRUE(Says(converted.run, "dvd_subtitle")) << converted.run.output;
    const tm::MediaFacts subtitlesFacts = tm::DecodeFile(converted.file);
    const std::vector<const tm::StreamFacts *> subtitles = StreamsOf(subtitlesFacts, AVMEDIA_TYPE_SUBTITLE);
    ASSERT_EQ(subtitles.size(), 2u) << converted.run.output;
    const char *languages[] = {"eng", "fre"}, *titles[] = {"Full", "Forced"};
    for (size_t n = 0; n < subtitles.size(); ++n) {
      EXPECT_EQ(subtitles[n]->codecName, "webvtt");
      EXPECT_EQ(subtitles[n]->language, languages[n]);
      EXPECT_EQ(Title(*subtitles[n]), titles[n]);
      EXPECT_EQ(subtitles[n]->firstCueText, "Line 0");
      EXPECT_EQ(subtitles[n]->decodedFrames, 3);
    }
  }
  {
    SCOPED_TRACE("QuickTime ADPCM between AAC tracks, copied into Matroska");
    tm::VideoSpec spec = tm::Mp4Video();
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1.2;
    // QuickTime keeps languages but no track names.
    spec.audioTrack.language = "eng";
    tm::ToneSpec commentary;
    commentary.codec = "adpcm_ima_qt";
    commentary.language = "ger";
    tm::ToneSpec dubbed;
    dubbed.codec = "aac";
    dubbed.language = "spa";
    dubbed.channels = 1;
    spec.moreAudio = {commentary, dubbed};
    const std::string source = tm::WriteVideo(dir / "film.mov", spec);
    const Converted converted = Convert(dir, source, "mkv", "mkv", {"--option", "acodec=copy"});
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    EXPECT_EQ(Occurrences(converted.run.output, "left out"), 1) << converted.run.output;
    EXPECT_TRUE(Says(converted.run, "adpcm_ima_qt")) << converted.run.output;
    const tm::MediaFacts audioFacts = tm::DecodeFile(converted.file);
    const std::vector<const tm::StreamFacts *> audio = StreamsOf(audioFacts, AVMEDIA_TYPE_AUDIO);
    ASSERT_EQ(audio.size(), 2u) << converted.run.output;
    EXPECT_EQ(audio[0]->language, "eng");
    EXPECT_EQ(audio[0]->channels, 2);
    EXPECT_EQ(audio[1]->language, "spa");
    EXPECT_EQ(audio[1]->channels, 1) << "the dubbed track's own sound";
    for (const tm::StreamFacts *track : audio) {
      EXPECT_EQ(track->codecName, "aac");
      EXPECT_NEAR(track->DecodedSeconds(), 1.2, 0.1);
    }
  }
}

// Subtitles as phones, rips and discs bring them: mov_text in MP4, DVD
// pictures in Matroska and VOB. A target keeps them where it can (text as
// the container's own text, pictures as they are) and otherwise leaves
// them out with one log line; the run succeeds either way.
TEST(Tracks, MovTextAndPictureSubtitlesGoWhereTheContainerTakesThem) {
  struct Source {
    const char *file;
    const char *subtitleCodec;
    const char *videoCodec;
    const char *audioCodec;
  };
  const Source sources[] = {
      {"phone.mp4", "mov_text", "libx264", "aac"},
      {"rip.mkv", "dvd_subtitle", "mpeg4", "libvorbis"},
      {"disc.vob", "dvd_subtitle", "mpeg2video", "mp2"},
  };
  struct Case {
    const char *file;
    const char *alias;
    const char *kept;  // the codec it comes out as; empty: left out
  };
  const Case cases[] = {
      {"phone.mp4", "mkv", "ass"},          {"phone.mp4", "mp4", "mov_text"},
      {"phone.mp4", "avi", ""},             {"rip.mkv", "mkv", "dvd_subtitle"},
      {"rip.mkv", "avi", ""},               {"disc.vob", "mkv", "dvd_subtitle"},
      {"disc.vob", "wmv", ""},
  };
  tm::TempDir dir;
  for (const Source &source : sources) {
    tm::VideoSpec spec = tm::Mp4Video();
    spec.width = 320;
    spec.height = 240;
    spec.seconds = 1.2;
    spec.codec = source.videoCodec;
    spec.audioTrack.codec = source.audioCodec;
    spec.subtitles = {{source.subtitleCodec, "eng", ""}};
    tm::WriteVideo(dir / source.file, spec);
    ASSERT_EQ(tm::DecodeFile(dir / source.file).Count(AVMEDIA_TYPE_SUBTITLE), 1) << source.file;
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.alias);
    const std::string folder = std::string(c.file) + "-" + c.alias;
    const Converted converted = Convert(dir, (dir / c.file).string(), c.alias, folder);
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    const tm::MediaFacts facts = tm::DecodeFile(converted.file);
    EXPECT_GT(facts.First(AVMEDIA_TYPE_VIDEO).decodedFrames, 20);
    const std::vector<const tm::StreamFacts *> subtitles = StreamsOf(facts, AVMEDIA_TYPE_SUBTITLE);
    if (!*c.kept) {
      EXPECT_TRUE(subtitles.empty());
      EXPECT_EQ(Occurrences(converted.run.output, "left out"), 1) << converted.run.output;
      continue;
    }
    ASSERT_EQ(subtitles.size(), 1u) << converted.run.output;
    const tm::StreamFacts &track = *subtitles[0];
    EXPECT_EQ(track.codecName, c.kept);
    EXPECT_EQ(track.decodeErrors, 0);
    EXPECT_EQ(track.decodedFrames, 3) << "every cue of the source";
    if (track.codecName == "dvd_subtitle") {
      EXPECT_EQ(track.firstCueWidth, 64) << "the cue's picture";
    } else {
      EXPECT_EQ(track.firstCueText, "Line 0");
    }
  }
}

// The Xbox 360 plays H.264 at up to 30 pictures a second: a faster source
// comes out at 30 over its whole length; a slower one keeps its own rate.
TEST(ConsumerTargets, Xbox360CapsTheFrameRateAndKeepsTheLength) {
  struct Case {
    int sourceFps;
    int fps;
  };
  const Case cases[] = {{60, 30}, {25, 25}};
  tm::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sourceFps);
    tm::VideoSpec spec = tm::Mp4Video();
    spec.fps = c.sourceFps;
    spec.seconds = 2;
    const std::string name = std::to_string(c.sourceFps);
    const std::string source = tm::WriteVideo(dir / (name + ".mp4"), spec);
    const Converted converted = Convert(dir, source, "xbox360-h264-640x480", name);
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    const tm::MediaFacts facts = tm::DecodeFile(converted.file);
    const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(av_cmp_q(video.frameRate, AVRational{c.fps, 1}), 0) << video.frameRate.num << "/" << video.frameRate.den;
    EXPECT_NEAR(video.decodedFrames, 2 * c.fps, 2);
    EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 2, 0.1);
  }
}

// Pad bands on pictures of any depth and chroma layout the encoder takes.
TEST(CropAndPad, WorkOnDeepAndWideChromaPictures) {
  tm::TempDir dir;
  const char *formats[] = {"yuv420p10le", "yuv422p", "yuv444p10le"};
  for (const char *format : formats) {
    SCOPED_TRACE(format);
    const std::string source = tm::WriteVideo(dir / (std::string(format) + ".mp4"), H264Source(format));
    const Converted converted =
        Convert(dir, source, "mkv", format,
                {"--option", std::string("pix_fmt=") + format, "--option", "padtop=40", "--option", "padbottom=40",
                 "--option", "cropleft=16"});
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    EXPECT_FALSE(Says(converted.run, "error padding picture"));
    const tm::StreamFacts video = tm::DecodeFile(converted.file).First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.pixelFormat, format);
    EXPECT_EQ(video.height, 240 + 80);
    EXPECT_EQ(video.decodeErrors, 0);
    EXPECT_GT(video.decodedFrames, 10);
  }
}

// The recording time ends the reading even when no picture can be cropped
// (one bit a pixel gives no byte to start a band at): only the pictures of
// the first second are tried, not the whole source.
TEST(CropAndPad, RecordingTimeEndsTheRunWhenEveryPictureIsRefused) {
  tm::TempDir dir;
  tm::VideoSpec spec = tm::AviVideo();
  spec.codec = "png";
  spec.pixelFormat = "monob";
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 8;
  const std::string source = tm::WriteVideo(dir / "long.avi", spec);
  const Converted converted =
      Convert(dir, source, "mkv", "out", {"--option", "croptop=16", "--option", "t=1"});
  const int refused = Occurrences(converted.run.output, "error cropping picture");
  EXPECT_GT(refused, 0) << converted.run.output;
  EXPECT_LE(refused, 30) << "pictures after the recording time were read and tried";
}

// An encoder that takes its pictures semi-planar or packed (nv12, nv21,
// rgb24) gets them padded like the others: bands of the pad colour and the
// picture unchanged between them.
TEST(CropAndPad, PadForEncodersTakingSemiPlanarOrPackedPictures) {
  struct Case {
    const char *pixelFormat;
    const char *codec;  // empty: the profile's
    const char *decodedFormat;
  };
  // Planar 4:2:0 first: its bands, drawn straight into the encoder's
  // picture, are the colour the others must show.
  const Case cases[] = {
      {"yuv420p", "", "yuv420p"},
      {"nv12", "", "yuv420p"},
      {"nv21", "", "yuv420p"},
      {"rgb24", "libx264rgb", ""},
  };
  tm::TempDir dir;
  tm::VideoSpec spec = tm::Mp4Video();
  spec.seconds = 0.6;
  spec.audio = false;
  const std::string source = tm::WriteVideo(dir / "source.mp4", spec);
  tm::DecodeOptions withPictures;
  withPictures.keepPictures = true;
  withPictures.keepLuma = true;
  const tm::StreamFacts original = tm::DecodeFile(source, withPictures).First(AVMEDIA_TYPE_VIDEO);
  ASSERT_FALSE(original.pictures.empty());
  int bandLuma = -1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pixelFormat);
    std::vector<std::string> options = {"--option", std::string("pix_fmt=") + c.pixelFormat, "--option",
                                        "padtop=40",  "--option", "padbottom=40", "--option", "padleft=32"};
    if (*c.codec) options.insert(options.end(), {"--option", std::string("vcodec=") + c.codec});
    const Converted converted = Convert(dir, source, "mkv", c.pixelFormat, options);
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    EXPECT_FALSE(Says(converted.run, "error padding picture")) << converted.run.output;
    const tm::StreamFacts video = tm::DecodeFile(converted.file, withPictures).First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.width, 320 + 32);
    EXPECT_EQ(video.height, 240 + 80);
    EXPECT_EQ(video.decodedFrames, original.decodedFrames);
    EXPECT_EQ(video.decodeErrors, 0);
    if (!*c.decodedFormat) continue;  // decoded as planar RGB, which the facts do not keep
    EXPECT_EQ(video.pixelFormat, c.decodedFormat);
    ASSERT_EQ(video.pictures.size(), original.pictures.size());
    if (bandLuma < 0) bandLuma = video.pictures[0].topLeft[0];
    for (size_t n = 0; n < video.pictures.size(); n += 5) {
      SCOPED_TRACE(n);
      const std::vector<uint8_t> &padded = video.pictures[n].luma, &plain = original.pictures[n].luma;
      ASSERT_EQ(padded.size(), size_t{352} * 320);
      double band = 0, inner = 0;
      int bandSamples = 0, innerSamples = 0;
      for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 352; ++x) {
          const int value = padded[size_t(y) * 352 + x];
          if (y < 40 || y >= 280 || x < 32) {
            band += std::abs(value - bandLuma);
            ++bandSamples;
          } else {
            inner += std::abs(value - plain[size_t(y - 40) * 320 + (x - 32)]);
            ++innerSamples;
          }
        }
      EXPECT_LT(band / bandSamples, 2) << "bands of the pad colour";
      EXPECT_LT(inner / innerSamples, 4) << "the picture in place between them";
      EXPECT_NEAR(video.pictures[n].topLeft[1], 128, 3);
      EXPECT_NEAR(video.pictures[n].topLeft[2], 128, 3);
    }
  }
}

// A 10-bit grey ramp tagged HDR (PQ as HDR10, or HLG) comes out 8-bit
// BT.709 SDR: tone-mapped (PQ's quarter-way grey is a few nits, near black
// on an ordinary screen, not the mid grey its code value would show), its
// darkest and brightest parts still apart and inside the video range; an
// SDR ramp passes untouched with its own tags.
TEST(HdrSources, AreToneMappedToBt709ForEightBitTargets) {
  struct Case {
    const char *name;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace space;
    bool toneMapped;
  };
  const Case cases[] = {
      {"pq", AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, true},
      {"hlg", AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL, true},
      {"sdr", AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, false},
  };
  tm::TempDir dir;
  tm::DecodeOptions withPictures;
  withPictures.keepPictures = true;
  for (const Case &c : cases) {
    tm::VideoSpec spec = H264Source("yuv420p10le");
    spec.rampOnly = true;
    spec.audio = false;
    spec.colorPrimaries = c.primaries;
    spec.colorTransfer = c.transfer;
    spec.colorSpace = c.space;
    const std::string source = tm::WriteVideo(dir / (std::string(c.name) + ".mp4"), spec);
    ASSERT_EQ(tm::DecodeFile(source).First(AVMEDIA_TYPE_VIDEO).colorTransfer, c.transfer);
    for (const char *alias : {"mp4", "ipod-320x240"}) {
      SCOPED_TRACE(std::string(c.name) + " -> " + alias);
      const Converted converted = Convert(dir, source, alias, std::string(c.name) + "-" + alias);
      ASSERT_EQ(converted.run.status, 0) << converted.run.output;
      const tm::StreamFacts video = tm::DecodeFile(converted.file, withPictures).First(AVMEDIA_TYPE_VIDEO);
      EXPECT_EQ(video.pixelFormat, "yuv420p");
      ASSERT_FALSE(video.pictures.empty());
      const tm::PictureFacts &picture = video.pictures[video.pictures.size() / 2];
      std::string row;
      for (int luma : picture.rowLuma) row += " " + std::to_string(luma);
      SCOPED_TRACE("luma across:" + row);
      if (std::string(alias) == "mp4") {  // MPEG-4 part 2 stores no colour tags
        EXPECT_EQ(video.colorTransfer, c.toneMapped ? AVCOL_TRC_BT709 : c.transfer);
        EXPECT_EQ(video.colorPrimaries, c.toneMapped ? AVCOL_PRI_BT709 : c.primaries);
        EXPECT_EQ(video.colorSpace, c.toneMapped ? AVCOL_SPC_BT709 : c.space);
      }
      for (int k = 0; k < 8; ++k) {
        EXPECT_GE(picture.rowLuma[k], 14);
        EXPECT_LE(picture.rowLuma[k], 237);
        if (k > 0) {
          EXPECT_GT(picture.rowLuma[k], picture.rowLuma[k - 1]) << "the ramp is flattened at " << k;
        }
      }
      // The untouched ramp reads 16 + 219 * 60 / 319 = 57 at the second
      // sample; PQ's few nits there are near black.
      if (c.transfer == AVCOL_TRC_SMPTE2084) {
        EXPECT_LT(picture.rowLuma[1], 45);
      }
      if (!c.toneMapped) {
        EXPECT_NEAR(picture.rowLuma[1], 57, 4);
      }
    }
  }
}


// When the first picture brighter than black shows.
double FlashSeconds(const tm::StreamFacts &video) {
  for (const tm::PictureFacts &picture : video.pictures)
    if (picture.meanLuma > 40) return picture.seconds;
  return -1;
}

// A flash and a beep at the same moment, late in a clip whose pictures are
// spaced unevenly (as phones write them) or at a constant rate the profile
// changes: each picture goes to the output slot nearest its time, so the
// sound moves against the picture by at most half an output frame earlier
// and at most 1.1 frames later (a picture up to 1.1 frames behind keeps
// its slot). Where unevenly spaced pictures share a nearest slot the newer
// one takes it, so a change is never shown a whole frame late. From a
// synchronised source that stays within what viewers accept (ITU-R
// BT.1359: sound at most 45 ms early, at most 125 ms late).
TEST(Sync, FlashAndBeepStayTogether) {
  struct Source {
    const char *name;
    bool uneven;
    int fps;
    double pauseBeforeFlash;
  };
  const Source sources[] = {{"uneven", true, 30, 0}, {"paused", true, 30, 0.4}, {"steady", false, 30, 0}};
  const char *aliases[] = {"mp4", "avi", "wmv", "mpeg1", "vob"};
  tm::TempDir dir;
  tm::DecodeOptions withPictures;
  withPictures.keepPictures = true;
  for (const Source &source : sources) {
    tm::VideoSpec spec = tm::Mp4Video();
    spec.codec = "libx264";
    spec.width = 160;
    spec.height = 120;
    spec.fps = source.fps;
    spec.unevenTimes = source.uneven;
    spec.pauseBeforeCue = source.pauseBeforeFlash;
    spec.seconds = 3;
    spec.cueSeconds = 2.2;
    const std::string file = tm::WriteVideo(dir / (std::string(source.name) + ".mp4"), spec);
    const tm::MediaFacts sourceFacts = tm::DecodeFile(file, withPictures);
    const double sourceLead =
        sourceFacts.First(AVMEDIA_TYPE_AUDIO).loudFromSeconds - FlashSeconds(sourceFacts.First(AVMEDIA_TYPE_VIDEO));
    ASSERT_NEAR(sourceLead, 0, 0.035) << "the source itself is in sync";
    for (const char *alias : aliases) {
      SCOPED_TRACE(std::string(source.name) + " -> " + alias);
      const Converted converted = Convert(dir, file, alias, std::string(source.name) + "-" + alias);
      ASSERT_EQ(converted.run.status, 0) << converted.run.output;
      const tm::MediaFacts facts = tm::DecodeFile(converted.file, withPictures);
      const double flash = FlashSeconds(facts.First(AVMEDIA_TYPE_VIDEO));
      ASSERT_GE(flash, 0);
      const double soundLate = facts.First(AVMEDIA_TYPE_AUDIO).loudFromSeconds - flash;
      std::printf("sync %s -> %s: sound %+.0f ms (source %+.0f ms)\n", source.name, alias, soundLate * 1000,
                  sourceLead * 1000);
      const AVRational rate = facts.First(AVMEDIA_TYPE_VIDEO).frameRate;
      ASSERT_GT(rate.num, 0);
      const double frame = av_q2d(AVRational{rate.den, rate.num});
      EXPECT_GE(soundLate - sourceLead, -frame / 2 - 0.005);
      EXPECT_LE(soundLate - sourceLead, 1.1 * frame + 0.005);
      EXPECT_GE(soundLate, -0.045);
      EXPECT_LE(soundLate, 0.125);
    }
  }
}


// An aspect the user chooses is how the whole result shows: over the
// source's own when the video is copied, and with the pad bands included.
TEST(ChosenAspect, HoldsForCopiedVideoAndPaddedPictures) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    double aspect;
  };
  const Case cases[] = {
      {"copied", {"--aspect", "16:9", "--option", "vcodec=copy"}, 16.0 / 9},
      {"padded", {"--aspect", "4:3", "--option", "padtop=40", "--option", "padbottom=40"}, 4.0 / 3},
  };
  tm::TempDir dir;
  tm::VideoSpec spec = H264Source("yuv420p");
  spec.audio = false;
  const std::string source = tm::WriteVideo(dir / "clip.mp4", spec);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Converted converted = Convert(dir, source, "mkv", c.name, c.options);
    ASSERT_EQ(converted.run.status, 0) << converted.run.output;
    const tm::StreamFacts video = tm::DecodeFile(converted.file).First(AVMEDIA_TYPE_VIDEO);
    // As players take it: the container's, else the codec's.
    const AVRational sar = video.containerSampleAspect.num > 0 ? video.containerSampleAspect : video.sampleAspect;
    ASSERT_GT(sar.num, 0);
    EXPECT_NEAR(av_q2d(sar) * video.width / video.height, c.aspect, 0.01)
        << video.width << "x" << video.height << " SAR " << sar.num << ":" << sar.den;
  }
}

}  // namespace
}  // namespace kelvaro::video_sources
