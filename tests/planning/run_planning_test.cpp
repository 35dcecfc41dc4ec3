/*
 * Checks the steps that turn a source file and a chosen format into one planned conversion.
 * Covered are the extension and label taken from a format text, output names with the first free
 * counter, creating the output folder, building the TOutputOptions record, the progress
 * percentage, and PlanOutput, which joins naming, folder creation and record building while
 * remembering the names already claimed in one run. BuildOutputOptions layers its sources: probed
 * input values, then the profile's values, then the user's choices, then the user's extra lines.
 * The record tests spell out the whole expected record, so a stray field shows. Tests that touch
 * the disk work inside a testmedia::TempDir.
 */
#include "planning/run_planning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
// The MP3 display text, used as the format in several record cases.
constexpr const char *kMp3 = "MP3 MPEG Layer-3 (*.mp3)";

// The extension is the "*.ext" part inside the parentheses, and the label is the text before them
// with "*" turned into "x". For example, "iPod 320*240 (*.mp4)" gives ".mp4" and "iPod 320x240".
// Text without parentheses gives neither, and empty parentheses give a label without an extension.
TEST(FormatText, ExtensionAndLabel) {
  struct Case {
    const char *text, *extension, *label;
  };
  const Case cases[] = {
      {"MP3 MPEG Layer-3 (*.mp3)", ".mp3", "MP3 MPEG Layer-3"},
      {"iPod 320*240 (*.mp4)", ".mp4", "iPod 320x240"},
      {"iPod Touch Wide Screen 720*406 (*.mp4)", ".mp4", "iPod Touch Wide Screen 720x406"},
      {"3GPP2 128*96 (*.3g2)", ".3g2", "3GPP2 128x96"},
      {"FLAC Free Lossless Audio Codec (*.flac)", ".flac", "FLAC Free Lossless Audio Codec"},
      {"no parentheses", "", ""},
      {"(*.mp3)", ".mp3", ""},
      {"broken ()", "", "broken"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtensionFromFormat(c.text), c.extension);
    EXPECT_EQ(LabelFromFormat(c.text), c.label);
  }
  // Every profile gives a usable extension and a label fit for a file name.
  for (const TOutputProfile &profile : OutputProfiles()) {
    SCOPED_TRACE(profile.DisplayText);
    const std::string extension = ExtensionFromFormat(profile.DisplayText);
    // At least a dot and two letters, as in ".ra".
    ASSERT_GE(extension.size(), 3u);
    EXPECT_EQ(extension[0], '.');
    // Labels go into output file names, so none may keep a star, a parenthesis or a slash.
    EXPECT_EQ(LabelFromFormat(profile.DisplayText).find_first_of("*()/"), std::string::npos);
  }
}

// Only these lower-case spellings count as audio. This is why the record test keeps video for a
// source named "a.MP3".
TEST(FormatText, AudioExtensionTestIsCaseSensitive) {
  struct Case {
    const char *extension;
    bool audio;
  };
  const Case cases[] = {{".mp3", true},  {".ogg", true},  {".flac", true}, {".ra", true},  {".wav", true},
                        {".MP3", false}, {".Ogg", false}, {".avi", false}, {".mp4", false}, {"", false}};
  for (const Case &c : cases) EXPECT_EQ(IsAudioExtension(c.extension), c.audio) << c.extension;
}

// The extension keeps its letter case and comes only from the last dot of the last path part. A
// dot in a folder name, or the leading dot of a hidden file, gives no extension.
TEST(FormatText, FileExtensionOfPaths) {
  struct Case {
    const char *path, *extension;
  };
  const Case cases[] = {{"/music/song.ogg", ".ogg"}, {"a.MP3", ".MP3"},         {"x.tar.gz", ".gz"},
                        {"/dir.d/noext", ""},        {"/home/u/.profile", ""}, {"plain", ""}};
  for (const Case &c : cases) EXPECT_EQ(FileExtension(c.path), c.extension) << c.path;
}

// The name is the source path without its extension, then the label in parentheses, then the new
// extension. On a clash a counter " [n]" goes inside the parentheses, and the lowest free n from 1
// upwards is taken.
TEST(OutputName, SourceLabelExtensionAndTheFirstFreeCounter) {
  struct Case {
    const char *path;
    std::set<std::string> existing;
    const char *expected;
  };
  const Case cases[] = {
      {"/music/song.ogg", {}, "/music/song (MP3 MPEG Layer-3).mp3"},
      {"/music/song.ogg", {"/music/song (MP3 MPEG Layer-3).mp3"}, "/music/song (MP3 MPEG Layer-3 [1]).mp3"},
      {"/music/song.ogg",
       {"/music/song (MP3 MPEG Layer-3).mp3", "/music/song (MP3 MPEG Layer-3 [1]).mp3"},
       "/music/song (MP3 MPEG Layer-3 [2]).mp3"},
      // A gap in the counters is filled.
      {"/music/song.ogg",
       {"/music/song (MP3 MPEG Layer-3).mp3", "/music/song (MP3 MPEG Layer-3 [2]).mp3"},
       "/music/song (MP3 MPEG Layer-3 [1]).mp3"},
      {"/music/SONG.OGG", {}, "/music/SONG (MP3 MPEG Layer-3).mp3"},
      {"/music/noext", {}, "/music/noext (MP3 MPEG Layer-3).mp3"},
      {"/a.b/song", {}, "/a.b/song (MP3 MPEG Layer-3).mp3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The fourth argument decides which names count as taken; here that is only the names in the
    // case's set.
    const auto exists = [&](const std::string &name) { return c.existing.count(name) > 0; };
    EXPECT_EQ(OutputNameFor(c.path, ".mp3", "MP3 MPEG Layer-3", exists), c.expected);
  }
}

TEST(OutputName, ExistingFilesOnDiskAreNeverReused) {
  testmedia::TempDir dir;
  const std::string source = (dir / "x.ogg").string();
  for (const char *expected : {"x (MP3 MPEG Layer-3).mp3", "x (MP3 MPEG Layer-3 [1]).mp3",
                               "x (MP3 MPEG Layer-3 [2]).mp3"}) {
    // Without that argument, OutputNameFor asks the disk. Each turn writes the file it was given,
    // so the next call has to move on to the next counter.
    const std::string name = OutputNameFor(source, ".mp3", "MP3 MPEG Layer-3");
    EXPECT_EQ(name, (dir / expected).string());
    std::ofstream(name) << "taken";
  }
  // A folder or a dangling link of that name counts as taken as well.
  fs::create_directory(dir / "y (MP3 MPEG Layer-3).mp3");
  EXPECT_EQ(OutputNameFor((dir / "y.ogg").string(), ".mp3", "MP3 MPEG Layer-3"),
            (dir / "y (MP3 MPEG Layer-3 [1]).mp3").string());
  fs::create_symlink(dir / "missing", dir / "z (MP3 MPEG Layer-3).mp3");
  EXPECT_EQ(OutputNameFor((dir / "z.ogg").string(), ".mp3", "MP3 MPEG Layer-3"),
            (dir / "z (MP3 MPEG Layer-3 [1]).mp3").string());
}

TEST(OutputFolder, CreatedWithItsParentsOrAClearError) {
  testmedia::TempDir dir;
  std::string error;
  const std::string nested = (dir / "a" / "b" / "c").string();
  // Missing parents a and b are created along with c, and calling again on an existing folder
  // still succeeds.
  ASSERT_TRUE(CreateOutputFolder(nested, error)) << error;
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(CreateOutputFolder(nested, error)) << "an existing folder is fine";

  std::ofstream(dir / "file") << "not a folder";
  // Both a path that is a file and a path below a file must fail.
  for (const std::string &folder : {(dir / "file").string(), (dir / "file" / "sub").string()}) {
    SCOPED_TRACE(folder);
    error.clear();
    EXPECT_FALSE(CreateOutputFolder(folder, error));
    // rfind(prefix, 0) == 0 is a starts-with test; the message must begin with the quoted folder
    // and a colon.
    EXPECT_EQ(error.rfind("Cannot create the output folder '" + folder + "': ", 0), 0u) << error;
    // Something must follow the colon, the reason the creation failed.
    EXPECT_GT(error.size(), ("Cannot create the output folder '" + folder + "': ").size()) << "reason missing";
  }
  EXPECT_FALSE(CreateOutputFolder("", error));
  // An empty path gets its own message instead of the prefixed one.
  EXPECT_EQ(error, "No output folder was given");
}

// Compares every field of the record, so that a stray assignment shows.
void ExpectSameRecord(const TOutputOptions &a, const TOutputOptions &e) {
// Each use compares one field and names it in the failure message; the macro is undefined right
// after so it stays local to this function.
#define KELVARO_FIELD(f) EXPECT_EQ(a.f, e.f) << #f
  KELVARO_FIELD(FileName);
  KELVARO_FIELD(FileFormat);
  KELVARO_FIELD(AudioCodec);
  KELVARO_FIELD(DisableAudio);
  KELVARO_FIELD(AudioVolume);
  KELVARO_FIELD(AudioChannels);
  KELVARO_FIELD(AudioSampleRate);
  KELVARO_FIELD(AudioBitrate);
  KELVARO_FIELD(AudioBitrateTolerance);
  KELVARO_FIELD(AudioSync);
  KELVARO_FIELD(AudioTag);
  KELVARO_FIELD(VideoCodec);
  KELVARO_FIELD(DisableVideo);
  KELVARO_FIELD(FrameRate);
  KELVARO_FIELD(FrameSize);
  KELVARO_FIELD(FrameAspectRatio);
  KELVARO_FIELD(CropTop);
  KELVARO_FIELD(PadTop);
  KELVARO_FIELD(PadBottom);
  KELVARO_FIELD(PadLeft);
  KELVARO_FIELD(PadRight);
  KELVARO_FIELD(GOPSize);
  KELVARO_FIELD(VideoBitrate);
  KELVARO_FIELD(VideoMaxRate);
  KELVARO_FIELD(VideoSync);
  KELVARO_FIELD(DisableSubtitle);
  KELVARO_FIELD(RecordingTime);
  KELVARO_FIELD(Timestamp);
  KELVARO_FIELD(Year);
  KELVARO_FIELD(Track);
  KELVARO_FIELD(Title);
  KELVARO_FIELD(Author);
  KELVARO_FIELD(Comment);
  KELVARO_FIELD(Album);
  KELVARO_FIELD(Genre);
  KELVARO_FIELD(Target);
  KELVARO_FIELD(HookRanges);
  KELVARO_FIELD(ExtOptions);
#undef KELVARO_FIELD
}

// A stereo 48 kHz, 160 kbit/s source with a 640x360 picture and no display aspect, so its values
// show wherever the record takes from the input.
TInputStreamValues StereoVideoInput() {
  TInputStreamValues input;
  input.AudioChannels = 2;
  input.AudioSampleRate = 48000;
  input.AudioBitrate = 160000;
  input.VideoWidth = 640;
  input.VideoHeight = 360;
  return input;
}

// Every choice differs from both StereoVideoInput and the rows under test, so whichever source
// wins shows in the record.
TOptionChoices AllOverrides() {
  TOptionChoices choices;
  choices.AudioChannels = 1;
  choices.AudioSampleRateHz = 22050;
  choices.AudioBitrateBps = 96000;
  choices.FrameAspectRatio = "16:9";
  choices.FrameRate = "25";
  choices.FrameWidth = 320;
  choices.FrameHeight = 240;
  choices.VideoBitrateBps = 800000;
  return choices;
}

TEST(OutputRecord, BuiltFromProfileChoicesAndInputInOrder) {
  struct Case {
    const char *name;
    const char *format;
    const char *input;
    TOptionChoices choices;
    TInputStreamValues probe;
    std::function<void(TOutputOptions &)> expect;  // changes from the defaults
  };
  const Case cases[] = {
      {"mp3 takes the audio values from the input and never video", kMp3, "/m/song.ogg", {}, StereoVideoInput(),
       [](TOutputOptions &e) {
         e.AudioCodec = "libmp3lame";
         e.DisableVideo = true;
         e.AudioChannels = 2;
         e.AudioSampleRate = 48000;
         e.AudioBitrate = 160000;
       }},
      {"mp3 without probe values leaves them to the engine", kMp3, "/m/song.ogg", {}, {},
       [](TOutputOptions &e) {
         e.AudioCodec = "libmp3lame";
         e.DisableVideo = true;
       }},
      {"mp3 with overrides ignores the video ones", kMp3, "/m/clip.mp4", AllOverrides(), StereoVideoInput(),
       [](TOutputOptions &e) {
         e.AudioCodec = "libmp3lame";
         e.DisableVideo = true;
         e.AudioChannels = 1;
         e.AudioSampleRate = 22050;
         e.AudioBitrate = 96000;
       }},
      {"divx fills size from the input and the bit rate with 1500000", "DivX Video (*.avi)", "/m/clip.mp4", {},
       StereoVideoInput(),
       [](TOutputOptions &e) {
         e.VideoCodec = "mpeg4";
         e.AudioCodec = "libmp3lame";
         e.ExtOptions += "\npix_fmt=yuv420p";
         e.AudioChannels = 2;
         e.AudioSampleRate = 48000;
         e.AudioBitrate = 160000;
         e.FrameSize = "640x360";
         e.VideoBitrate = 1500000;
       }},
      {"divx without probe values never asks for a -1x-1 picture", "DivX Video (*.avi)", "/m/clip.mp4", {}, {},
       [](TOutputOptions &e) {
         e.VideoCodec = "mpeg4";
         e.AudioCodec = "libmp3lame";
         e.ExtOptions += "\npix_fmt=yuv420p";
         e.VideoBitrate = 1500000;
       }},
      {"divx with every override", "DivX Video (*.avi)", "/m/clip.mp4", AllOverrides(), StereoVideoInput(),
       [](TOutputOptions &e) {
         e.VideoCodec = "mpeg4";
         e.AudioCodec = "libmp3lame";
         e.ExtOptions += "\npix_fmt=yuv420p";
         e.AudioChannels = 1;
         e.AudioSampleRate = 22050;
         e.AudioBitrate = 96000;
         e.FrameAspectRatio = "16:9";
         e.FrameRate = "25";
         e.FrameSize = "320x240";
         e.VideoBitrate = 800000;
       }},
      {"the profile's values win over the input's", "PSP 480*272 (*.mp4)", "/m/clip.mp4", {}, StereoVideoInput(),
       [](TOutputOptions &e) {
         e.VideoCodec = "libx264";
         e.AudioCodec = "libfaac";
         e.ExtOptions += "\npix_fmt=yuv420p\nvprofile=77\nvlevel=30";
         e.FrameSize = "480x272";
         e.FrameAspectRatio = "480:272";  // square pixels: 16:9 fits 480x272 within 1 %
         e.FrameRate = "29.97";
         e.AudioChannels = 2;
         e.AudioSampleRate = 44100;
         e.AudioBitrate = 96000;
         e.VideoBitrate = 768000;
       }},
      {"overrides win over the profile", "PSP 480*272 (*.mp4)", "/m/clip.mp4", AllOverrides(), StereoVideoInput(),
       [](TOutputOptions &e) {
         e.VideoCodec = "libx264";
         e.AudioCodec = "libfaac";
         e.ExtOptions += "\npix_fmt=yuv420p\nvprofile=77\nvlevel=30";
         e.FrameSize = "320x240";
         e.FrameRate = "25";
         e.FrameAspectRatio = "16:9";
         e.AudioChannels = 1;
         e.AudioSampleRate = 22050;
         e.AudioBitrate = 96000;
         e.VideoBitrate = 800000;
       }},
      {"an audio source disables video for a video format", "AVI Video (*.avi)", "/m/song.ogg", AllOverrides(),
       StereoVideoInput(),
       [](TOutputOptions &e) {
         e.VideoCodec = "msmpeg4v2";
         e.AudioCodec = "pcm_s16le";
         e.DisableVideo = true;
         e.AudioChannels = 1;
         e.AudioSampleRate = 22050;
         e.AudioBitrate = 96000;
         e.VideoBitrate = 1200000;
       }},
      {"an upper-case audio extension keeps the video", "AVI Video (*.avi)", "/m/a.MP3", {}, {},
       [](TOutputOptions &e) {
         e.VideoCodec = "msmpeg4v2";
         e.ExtOptions += "\npix_fmt=yuv420p";
         e.AudioCodec = "pcm_s16le";
         e.AudioChannels = 2;
         e.AudioSampleRate = 44100;
         e.AudioBitrate = 128000;
         e.VideoBitrate = 1200000;
       }},
      {"a text without a profile keeps the defaults", "Wave Audio (*.wav)", "/m/clip.mp4", {}, StereoVideoInput(),
       [](TOutputOptions &e) {
         e.DisableVideo = true;
         e.AudioChannels = 2;
         e.AudioSampleRate = 48000;
         e.AudioBitrate = 160000;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TOutputOptions expected;
    // Every built record starts its extra options with the tag-copy line; the cases add further
    // lines with "\n".
    expected.ExtOptions = "map_meta_data=0:0";
    c.expect(expected);
    ExpectSameRecord(BuildOutputOptions(c.format, c.input, c.choices, c.probe), expected);
  }
}

// Today's video formats: the source's size and rate, the quality level as
// the encoder's constant quality, the speed preset; a bit rate given
// switches to bit-rate mode and a line the user gives wins.
TEST(OutputRecord, TodaysVideoFormatsTakeQualityPresetsAndTheUsersLines) {
  struct Case {
    const char *name;
    const char *alias;
    TOptionChoices choices;
    const char *userLines;
    // A video bit rate of -1 means the encoder runs on constant quality, not on a bit rate.
    int32_t videoBitrate, audioBitrate;
    const char *lines;  // after the tag copy
    bool twoPass;
  };
  TOptionChoices small;
  small.Quality = TQuality::Small;
  TOptionChoices bitrate;
  bitrate.VideoBitrateBps = 900000;
  // h265 at Standard gives crf 26 and the row's preset "fast". A 900000 bit rate choice drops the
  // quality lines and turns on two passes. The user's preset and "vb" lines replace the row's
  // preset and quality lines and come last. A user "vb" line alone also means two passes, and the
  // FFV1 row adds no pixel format line.
  const Case cases[] = {
      {"h265 at the standard level", "mp4-h265", {}, "", -1, 160000,
       "pix_fmt=yuv420p\nvb=0\ncrf=26\npreset=fast\nvtag=hvc1", false},
      {"av1 small, opus sound", "mkv-av1", small, "", -1, 96000, "pix_fmt=yuv420p\nvb=0\ncrf=54\npreset=8", false},
      {"vp9 with a bit rate: no quality lines", "webm-vp9", bitrate, "", 900000, 128000,
       "pix_fmt=yuv420p\ndeadline=good\ncpu-used=4\nrow-mt=1", true},
      {"the user's preset and bit rate line win", "mp4-h265", {}, "preset=slow\nvb=2M", -1, 160000,
       "pix_fmt=yuv420p\nvtag=hvc1\npreset=slow\nvb=2M", false},
      {"h264 for the web", "mp4-web", {}, "", -1, 160000, "pix_fmt=yuv420p\nvprofile=100\nvb=0\ncrf=22\npreset=medium", false},
      {"the archive: lossless, the source's pixel format", "mkv-ffv1", {}, "", -1, 160000,
       "vlevel=3\nslicecrc=1\ng=1", false},
      {"x264 with the user's bit rate line: two passes", "mp4-web", {}, "vb=900k", -1, 160000,
       "pix_fmt=yuv420p\nvprofile=100\npreset=medium\nvb=900k", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TOutputProfile &profile = *FindProfileByAlias(c.alias);
    const TOutputOptions options =
        BuildOutputOptions(profile.DisplayText, "/m/clip.mov", c.choices, StereoVideoInput(), c.userLines);
    EXPECT_EQ(options.VideoBitrate, c.videoBitrate);
    // The audio bit rate is the probe's 160000 except where the row's own sound encoder takes a
    // level: the AV1 case at Small gives 96000, and VP9 at Standard gives 128000.
    EXPECT_EQ(options.AudioBitrate, c.audioBitrate);
    // The probe's 640x360 and an empty frame rate keep the source's size and rate for every one of
    // these rows.
    EXPECT_EQ(options.FrameSize, "640x360");
    EXPECT_EQ(options.FrameRate, "");
    std::string expected = std::string("map_meta_data=0:0\n") + c.lines;
    EXPECT_EQ(options.ExtOptions, expected);
    EXPECT_EQ(options.TwoPass, c.twoPass);
  }
}

// Where the picture goes: a fixed size holds it in its shape between black
// bands with square pixels; a free size turns stretched pixels square and
// keeps under the user's ceiling; the user's own aspect or size lines win.
TEST(OutputRecord, PicturesKeepTheirShape) {
  struct Case {
    const char *name;
    const char *alias;
    int32_t width, height;
    // -1 gives the probe no display aspect, so the shape comes from width divided by height.
    double displayAspect;
    TOptionChoices choices;
    const char *userLines;
    const char *size, *aspect;
    // -1 padding means no black band on that side.
    int32_t top, bottom, left, right;
  };
  TOptionChoices box;
  box.FrameWidth = 640;
  box.FrameHeight = 480;
  TOptionChoices ceiling;
  ceiling.MaxFrameWidth = 1280;
  ceiling.MaxFrameHeight = 720;
  TOptionChoices aspect;
  aspect.FrameAspectRatio = "4:3";
  // 1280x720 into 320x240 scales to 320x180, and the 60 spare rows split 30/30. Portrait 720x1280
  // fits 240 high at 135, which is rounded to an even 136, leaving 92 columns each side. An
  // anamorphic DVD with 16:9 display fills 1280x720 without bands.
  const Case cases[] = {
      {"16:9 into 320x240: letterbox", "ipod-320x240", 1280, 720, -1, {}, "", "320x180", "320:240", 30, 30, -1, -1},
      {"portrait into 320x240: pillarbox", "ipod-320x240", 720, 1280, -1, {}, "", "136x240", "320:240", -1, -1, 92, 92},
      {"anamorphic DVD into a 16:9 box", "appletv-h264-1280x720", 720, 480, 16.0 / 9, {}, "", "1280x720",
       "1280:720", -1, -1, -1, -1},
      {"the profile's 16:9 shape for 640x480", "xbox360-mce-640x480", 640, 480, 4.0 / 3, {}, "", "480x480", "1.77778",
       -1, -1, 80, 80},
      {"the user's size is a box too", "mp4-h265", 1920, 1080, -1, box, "", "640x360", "640:480", 60, 60, -1, -1},
      {"anamorphic DVD to square pixels", "mp4-h265", 720, 480, 16.0 / 9, {}, "", "854x480", "854:480", -1, -1, -1,
       -1},
      {"square pixels stay as they are", "mp4-h265", 1920, 1080, -1, {}, "", "1920x1080", "", -1, -1, -1, -1},
      {"under the ceiling", "mkv-av1", 3840, 2160, -1, ceiling, "", "1280x720", "1280:720", -1, -1, -1, -1},
      {"a DVD's pixels keep their shape", "vob", 1440, 1080, 16.0 / 9, ceiling, "", "960x720", "", -1, -1, -1, -1},
      {"the user's aspect wins", "ipod-320x240", 1280, 720, -1, aspect, "", "320x240", "4:3", -1, -1, -1, -1},
      {"the user's size line wins", "ipod-320x240", 1280, 720, -1, {}, "s=160x120", "", "", -1, -1, -1, -1},
  };
  // Two further worked cases: box 640x480 for 1920x1080 gives 640x360 with 60/60 bands, and a 16:9
  // DVD turned square gives 480 times 16/9, about 853.3, rounded to 854.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TInputStreamValues input = StereoVideoInput();
    input.VideoWidth = c.width;
    input.VideoHeight = c.height;
    input.VideoDisplayAspect = c.displayAspect;
    const TOutputProfile &profile = *FindProfileByAlias(c.alias);
    const TOutputOptions options = BuildOutputOptions(profile.DisplayText, "/m/clip.mov", c.choices, input, c.userLines);
    // Under a 1280x720 ceiling, 3840x2160 shrinks to 1280x720. The 1440x1080 stretched picture
    // shrinks to 960x720 with no aspect line, so its pixels keep their shape.
    EXPECT_EQ(options.FrameSize, c.size);
    // The user's "4:3" replaces the computed aspect and drops the bands, and a user "s=" line
    // leaves both the size and the aspect empty.
    EXPECT_EQ(options.FrameAspectRatio, c.aspect);
    EXPECT_EQ(options.PadTop, c.top);
    EXPECT_EQ(options.PadBottom, c.bottom);
    EXPECT_EQ(options.PadLeft, c.left);
    EXPECT_EQ(options.PadRight, c.right);
  }
}

TEST(OutputRecord, ExtraOptionLinesFollowTheTagCopy) {
  // The user's lines go after the tag-copy line unchanged, even when a value holds its own "=".
  const TOutputOptions options = BuildOutputOptions(kMp3, "/m/a.ogg", {}, {}, "t=10\nmetadata=title=x");
  EXPECT_EQ(options.ExtOptions, "map_meta_data=0:0\nt=10\nmetadata=title=x");
}

TEST(OutputRecord, DialogResolutionBecomesTheFrameSize) {
  TDialogChoices dialog;
  dialog.ResolutionSame = false;
  dialog.ResolutionWidthText = "640";
  dialog.ResolutionHeightText = "480";
  dialog.AudioChannelIndex = 1;
  const TOutputOptions options =
      BuildOutputOptions("iPod 320*240 (*.mp4)", "/m/clip.avi", OptionChoicesFromDialog(dialog), {});
  EXPECT_EQ(options.FrameSize, "640x480");
  EXPECT_EQ(options.AudioChannels, 1) << "Mono wins over the profile's two channels";
}

TEST(Progress, PercentIsTruncatedClampedAndSafeForUnknownTotals) {
  struct Case {
    int64_t current, total;
    int percent;
  };
  // Percent is current times 100 divided by total, truncated, so 999 of 1000 gives 99. A total of
  // zero or less, or a negative current, gives 0, and anything past the total stays at 100.
  // 108000000 times 100 is beyond 32 bits, so the product must be taken in 64 bits.
  const Case cases[] = {
      {0, 0, 0},       {500, 0, 0},        {500, -1, 0},      {-5, 1000, 0},  {250, 1000, 25},
      {999, 1000, 99}, {1000, 1000, 100},  {1500, 1000, 100},
      // Beyond what fits 32 bits once multiplied by 100 (a six-hour input).
      {108000000, 216000000, 50},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ProgressPercent(c.current, c.total), c.percent) << c.current << " of " << c.total;
}

TEST(Planning, OutputsBesideTheSourceOrInTheFolderNeverShared) {
  testmedia::TempDir dir;
  std::set<std::string> claimed;
  TRunSettings beside;
  const std::string source = (dir / "x.ogg").string();
  // claimed collects the output paths this run has already planned; each PlanOutput call checks it
  // and adds its own result.
  const TPlannedOutput first = PlanOutput(beside, source, {}, claimed);
  ASSERT_TRUE(first.Ok()) << first.ErrorText;
  EXPECT_EQ(first.OutputPath, (dir / "x (MP3 MPEG Layer-3).mp3").string());
  EXPECT_EQ(first.Options.AudioCodec, "libmp3lame");
  // The same source again, also reached through another spelling, in the
  // same run: its output must not overwrite the first one.
  const std::string sameSource = (dir.Path() / "." / "x.ogg").string();
  // Only the file name is compared. Its [1] shows that the first planned name counts as taken even
  // though no file was written.
  const TPlannedOutput second = PlanOutput(beside, sameSource, {}, claimed);
  EXPECT_EQ(fs::path(second.OutputPath).filename(), "x (MP3 MPEG Layer-3 [1]).mp3");

  TRunSettings folder;
  // With SameFolder off, every output goes to OutputFolder, which PlanOutput creates with its
  // parents (checked below).
  folder.SameFolder = false;
  folder.OutputFolder = (dir / "out" / "mp3").string();
  folder.FormatText = "iPod 320*240 (*.mp4)";
  std::set<std::string> folderClaims;
  const TPlannedOutput a = PlanOutput(folder, (dir / "a" / "song.ogg").string(), {}, folderClaims);
  // Two sources in different folders share the base name "song". In one output folder their names
  // clash, so the second gets [1].
  const TPlannedOutput b = PlanOutput(folder, (dir / "b" / "song.ogg").string(), {}, folderClaims);
  ASSERT_TRUE(a.Ok()) << a.ErrorText;
  EXPECT_TRUE(fs::is_directory(folder.OutputFolder));
  EXPECT_EQ(a.OutputPath, folder.OutputFolder + "/song (iPod 320x240).mp4");
  EXPECT_EQ(b.OutputPath, folder.OutputFolder + "/song (iPod 320x240 [1]).mp4");
  // Should a planned name be taken by the time its file is written, the
  // same rule goes on from the planned counter.
  EXPECT_EQ(a.NameRule(0), a.OutputPath);
  EXPECT_EQ(a.NameRule(1), b.OutputPath);
  EXPECT_EQ(b.NameRule(0), b.OutputPath);
  EXPECT_EQ(b.NameRule(2), folder.OutputFolder + "/song (iPod 320x240 [3]).mp4");

  std::ofstream(dir / "blocker") << "a file";
  folder.OutputFolder = (dir / "blocker" / "out").string();
  // A folder below a file cannot be created, and PlanOutput hands back the same message
  // CreateOutputFolder writes.
  const TPlannedOutput blocked = PlanOutput(folder, source, {}, folderClaims);
  EXPECT_FALSE(blocked.Ok());
  EXPECT_EQ(blocked.ErrorText.rfind("Cannot create the output folder '" + folder.OutputFolder + "': ", 0), 0u)
      << blocked.ErrorText;
}

}  // namespace
}  // namespace kelvaro
