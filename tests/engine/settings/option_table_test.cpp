// The option table: checks with their messages, settings and the maps.
#include <algorithm>
#include <array>
#include <string>

#include "tests/engine/settings/option_fixture.h"
#include "platform/system.h"

namespace kelvaro::testing {
namespace {

// One refused option text and the exact message it must fail with.
struct CheckCase {
  std::string text;
  std::string message;
};

class OptionChecks : public OptionTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  // Without a frame size the crop range checks have nothing to measure against: with 240 rows,
  // croptop=240 would leave no rows and is refused.
  void SetUp() override {
    OptionTest::SetUp();
    // As after opening a 320x240 input.
    engine.Settings.FrameWidth = 320;
    engine.Settings.FrameHeight = 240;
  }
};

// The whole message is compared, so any change to the wording of a refusal breaks these cases.
TEST_P(OptionChecks, RefuseWithTheirMessage) { EXPECT_EQ(FailureOf(GetParam().text), GetParam().message); }

// One message is shared by every top and bottom range refusal, and the horizontal one below by
// left and right.
const std::string kVertical =
    "Vertical crop dimensions are outside the range of the original image.\nRemember to crop first and scale second.";
const std::string kHorizontal =
    "Horizontal crop dimensions are outside the range of the original image.\nRemember to crop first and scale "
    "second.";

// A bare name such as croptop gets an empty value, which fails as an integer. itsscale=20:2 is
// refused because 20 is not below the limit of 20 streams, and 0x7fffffffff gets the same message
// even though it does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionChecks,
    ::testing::Values(
        CheckCase{"pass=3", "pass number can be only 1 or 2"}, CheckCase{"pass=0", "pass number can be only 1 or 2"},
        CheckCase{"qscale=0", "qscale must be > 0.0 and <= 255"},
        CheckCase{"qscale=256", "qscale must be > 0.0 and <= 255"},
        CheckCase{"qscale=-1", "qscale must be > 0.0 and <= 255"},
        CheckCase{"croptop=3", "Top crop size must be a multiple of 2"},
        CheckCase{"cropbottom=5", "Bottom crop size must be a multiple of 2"},
        CheckCase{"cropleft=7", "Left crop size must be a multiple of 2"},
        CheckCase{"cropright=1", "Right crop size must be a multiple of 2"},
        CheckCase{"padtop=3", "Top pad size must be a multiple of 2"},
        CheckCase{"padbottom=5", "Bottom pad size must be a multiple of 2"},
        CheckCase{"padleft=7", "Left pad size must be a multiple of 2"},
        CheckCase{"padright=1", "Right pad size must be a multiple of 2"},
        CheckCase{"croptop=240", kVertical}, CheckCase{"cropbottom=300", kVertical},
        CheckCase{"cropleft=320", kHorizontal}, CheckCase{"cropright=400", kHorizontal},
        // Each crop narrows the frame, so the next one is checked against the rest.
        CheckCase{"croptop=120\ncropbottom=120", kVertical},
        CheckCase{"croptop", "'' is not a valid integer value"},
        CheckCase{"aspect=16:0", "Incorrect aspect ratio specification."},
        CheckCase{"aspect=abc", "Incorrect aspect ratio specification."},
        CheckCase{"aspect=0", "Incorrect aspect ratio specification."},
        CheckCase{"aspect=x:y", "Incorrect aspect ratio specification."},
        CheckCase{"atag=abc", "audio tag parameter must be 4 chars"},
        CheckCase{"vtag=abcde", "video tag parameter must be 4 chars"},
        CheckCase{"threads=2", "TODO: option - threads"},
        CheckCase{"t=abc", "Invalid duration specification for t: abc"},
        CheckCase{"ss=1:xx", "Invalid duration specification for ss: 1:xx"},
        CheckCase{"itsoffset=?", "Invalid duration specification for itsoffset: ?"},
        CheckCase{"timestamp=notadate", "Invalid date specification for timestamp: notadate"},
        CheckCase{"f=nosuchformat", "Unknown input or output format: nosuchformat"},
        CheckCase{"r=abc", "Incorrect frame rate"}, CheckCase{"s=abc", "Incorrect frame size"},
        CheckCase{"s=351x288", "Frame size must be a multiple of 2"},
        CheckCase{"intra_matrix=1,2,3,4,5,6,7,8,9,10",
                  "Syntax error in matrix \"1,2,3,4,5,6,7,8,9,10\" at coeff 9"},
        CheckCase{"inter_matrix=", "Syntax error in matrix \"\" at coeff 0"},
        CheckCase{"vbsf=nosuchfilter=3", "Unknown bitstream filter nosuchfilter=3"},
        CheckCase{"absf=mp3_header_compress", "Unknown bitstream filter mp3_header_compress"},
        CheckCase{"newvideo", "At least one output file must be specified"},
        CheckCase{"newaudio", "At least one output file must be specified"},
        CheckCase{"newsubtitle", "At least one output file must be specified"},
        CheckCase{"itsscale=20:2", "stream index over MAX_STREAMS(20)"},
        CheckCase{"itsscale=0x7fffffffff:2", "stream index over MAX_STREAMS(20)"},
        CheckCase{"vol=1.0", "'1.0' is not a valid integer value"},
        CheckCase{"muxdelay=x", "'x' is not a valid floating point value"}));

// A refused value must not be written first: croptop=240 leaves CropTop at 0 and FrameHeight at
// 240, and a too-short matrix leaves IntraMatrix empty.
TEST_F(OptionTest, ChecksLeaveTheSettingUnchanged) {
  engine.Settings.FrameHeight = 240;
  EXPECT_NE(FailureOf("qscale=256"), "<no failure>");
  EXPECT_EQ(engine.Settings.VideoQScale, 0.0f);
  EXPECT_NE(FailureOf("croptop=240"), "<no failure>");
  EXPECT_EQ(engine.Settings.CropTop, 0);
  EXPECT_EQ(engine.Settings.FrameHeight, 240);
  EXPECT_NE(FailureOf("intra_matrix=1,2"), "<no failure>");
  EXPECT_TRUE(engine.Settings.IntraMatrix.empty());
}

TEST_F(OptionTest, CropNarrowsTheFrameAndPadDoesNot) {
  engine.Settings.FrameWidth = 320;
  engine.Settings.FrameHeight = 240;
  // Trace: croptop=-2 changes nothing, croptop=8 and cropbottom=2 take 240 rows down to 230, and
  // cropleft=10 takes 320 columns down to 310. padtop=4 is stored without touching the height, and
  // padleft=-1 is neither stored nor refused even though it is odd.
  engine.ApplyOptionText("croptop=-2\ncroptop=8\ncropbottom=2\ncropleft=10\ncropright=0\npadtop=4\npadleft=-1");
  EXPECT_EQ(engine.Settings.CropTop, 8);
  EXPECT_EQ(engine.Settings.CropBottom, 2);
  EXPECT_EQ(engine.Settings.CropLeft, 10);
  EXPECT_EQ(engine.Settings.FrameHeight, 230);
  EXPECT_EQ(engine.Settings.FrameWidth, 310);
  EXPECT_EQ(engine.Settings.PadTop, 4);
  EXPECT_EQ(engine.Settings.PadLeft, 0);
}

TEST_F(OptionTest, SettingsOfTheTable) {
  // Time values are given in seconds. t=10 becomes 10000000 µs of RecordingTime and 10000 ms of
  // TotalDuration, and aframes=$20 is read as hexadecimal, giving 32.
  engine.ApplyOptionText(
      "qscale=255\naspect=1.7777\nt=10\nss=1.5\nitsoffset=-2\nvframes=100\naframes=$20\ndframes=3\n"
      "pass=2\nar=22050\nac=1\nr=30000/1001\ns=640x480\npix_fmt=yuv422p\nsample_fmt=fltp\n"
      "vsync=2\nasync=1\nmuxdelay=0.25\nmuxpreload=0.1\ntop=0\ndc=9\nvglobal=3\nvc=2\ntvstd=PAL\n"
      "me_threshold=4\nvdt=48\nprogramid=7\nloop_output=0\nrc_override=0,10,2\nvfilters=hflip\n"
      "vstats_file=stats.log\ntimestamp=1970-01-01T00:00:01.6Z\nitsscale=1:0.5\nv=0");
  EXPECT_EQ(engine.Settings.VideoQScale, 255.0f);
  EXPECT_FLOAT_EQ(engine.Settings.FrameAspectRatio, 1.7777f);
  EXPECT_EQ(engine.Settings.RecordingTime, 10000000);
  EXPECT_EQ(engine.TotalDuration, 10000);
  EXPECT_EQ(engine.Settings.StartTime, 1500000);
  EXPECT_EQ(engine.Settings.InputTsOffsetOption, -2000000);
  EXPECT_EQ(engine.Settings.MaxFrames[AVMEDIA_TYPE_VIDEO], 100);
  EXPECT_EQ(engine.Settings.MaxFrames[AVMEDIA_TYPE_AUDIO], 32);
  EXPECT_EQ(engine.Settings.MaxFrames[AVMEDIA_TYPE_DATA], 3);
  // Subtitles are not limited in the text, so they keep INT32_MAX.
  EXPECT_EQ(engine.Settings.MaxFrames[AVMEDIA_TYPE_SUBTITLE], INT32_MAX);
  EXPECT_EQ(engine.Settings.PassNumber, 2);
  EXPECT_EQ(engine.Settings.AudioSampleRate, 22050);
  EXPECT_EQ(engine.Settings.AudioChannels, 1);
  EXPECT_EQ(engine.Settings.FrameRate.num, 30000);
  EXPECT_EQ(engine.Settings.FrameRate.den, 1001);
  EXPECT_EQ(engine.Settings.FrameWidth, 640);
  EXPECT_EQ(engine.Settings.FrameHeight, 480);
  EXPECT_EQ(engine.Settings.FramePixFmt, AV_PIX_FMT_YUV422P);
  EXPECT_EQ(engine.Settings.AudioSampleFmt, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(engine.Settings.VideoSyncMethod, 2);
  EXPECT_EQ(engine.Settings.AudioSyncMethod, 1);
  EXPECT_FLOAT_EQ(engine.Settings.MuxMaxDelay, 0.25f);
  EXPECT_FLOAT_EQ(engine.Settings.MuxPreload, 0.1f);
  EXPECT_EQ(engine.Settings.TopFieldFirst, 0);
  EXPECT_EQ(engine.Settings.IntraDcPrecision, 9);
  EXPECT_EQ(engine.Settings.VideoGlobalHeader, 3);
  EXPECT_EQ(engine.Settings.VideoChannel, 2);
  EXPECT_EQ(engine.Settings.VideoStandard, "PAL");
  EXPECT_EQ(engine.Settings.MeThreshold, 4);
  EXPECT_EQ(engine.Settings.VideoDiscard, 48);
  EXPECT_EQ(engine.Settings.ProgramId, 7);
  EXPECT_EQ(engine.Settings.LoopOutput, 0);
  EXPECT_EQ(engine.Settings.RcOverride, "0,10,2");
  EXPECT_EQ(engine.Settings.FilterChain, "hflip");
  EXPECT_EQ(engine.Settings.VStatsFileName, "stats.log");
  EXPECT_EQ(engine.Settings.RecTimestamp, 2);  // 1.6 s rounds to 2
  // No input file is open, so itsscale=1:0.5 lands in the slot of input 0 at stream 1.
  EXPECT_EQ(engine.Settings.InputTsScale[0][1], 0.5);
  EXPECT_EQ(engine.Settings.Verbose, 0);
}

TEST_F(OptionTest, SettingsThatIgnoreSomeValues) {
  // Zero, negative and empty values are skipped rather than refused: t=0 keeps no limit and
  // TotalDuration -1, ar=0 keeps 44100, ac=-1 keeps 2, and an empty f leaves both forced formats
  // null.
  engine.ApplyOptionText("t=0\nar=0\nac=-1\nvfilters=\ntitle=\nvcodec=\natag=\nr=\ns=\naspect=\nf=");
  EXPECT_EQ(engine.Settings.RecordingTime, NoLimitRecordingTime);
  EXPECT_EQ(engine.TotalDuration, -1);
  EXPECT_EQ(engine.Settings.AudioSampleRate, 44100);
  EXPECT_EQ(engine.Settings.AudioChannels, 2);
  EXPECT_EQ(engine.Settings.FilterChain, "");
  EXPECT_EQ(engine.Settings.FrameRate.den, 0);
  EXPECT_EQ(engine.Settings.FrameAspectRatio, 0.0f);
  EXPECT_EQ(engine.Settings.ForcedInputFormat, nullptr);
  EXPECT_EQ(engine.Settings.ForcedOutputFormat, nullptr);
}

TEST_F(OptionTest, AspectAsTwoIntegers) {
  // With a colon the two integers are divided, 16/9 ≈ 1.7778. Without a colon the value is read as
  // a plain number.
  engine.SetOption("aspect", "16:9");
  EXPECT_FLOAT_EQ(engine.Settings.FrameAspectRatio, 16.0f / 9.0f);
  engine.SetOption("aspect", "-4:3");  // negative ratios are stored as given
  EXPECT_FLOAT_EQ(engine.Settings.FrameAspectRatio, -4.0f / 3.0f);
}

TEST_F(OptionTest, CodecChoiceAndCopyFlags) {
  // copy sets the copy flag and leaves the codec name empty.
  engine.ApplyOptionText("vcodec=copy");
  EXPECT_EQ(engine.Settings.VideoStreamCopy, 1);
  EXPECT_EQ(engine.Settings.VideoCodecName, "");
  engine.ApplyOptionText("vcodec=mpeg4\nacodec=mp2\nscodec=copy");
  EXPECT_EQ(engine.Settings.VideoCodecName, "mpeg4");
  EXPECT_EQ(engine.Settings.VideoStreamCopy, 1);  // a later name does not clear the copy flag
  EXPECT_EQ(engine.Settings.AudioCodecName, "mp2");
  // A real codec name leaves the audio copy flag at 0.
  EXPECT_EQ(engine.Settings.AudioStreamCopy, 0);
  EXPECT_EQ(engine.Settings.SubtitleStreamCopy, 1);
  engine.ApplyOptionText("acodec=copy");
  EXPECT_EQ(engine.Settings.AudioCodecName, "");
  EXPECT_EQ(engine.Settings.AudioStreamCopy, 1);
}

TEST_F(OptionTest, CodecTagsPutTheFirstCharacterLowest) {
  // The four characters are packed with the first in the lowest byte: 'a' 0x61, 'b' 0x62, 'c'
  // 0x63, 'd' 0x64 give 0x64636261.
  engine.ApplyOptionText("atag=abcd\nvtag=XVID");
  EXPECT_EQ(engine.Settings.AudioCodecTag, 0x64636261u);
  EXPECT_EQ(engine.Settings.VideoCodecTag, 0x44495658u);
}

// The value arrives as a decimal integer, and the low byte weighs as red: 0x0000FF gives Y 76 ≈
// 0.299×255, while 0xFF0000 gives Y 29 ≈ 0.114×255. Black and white keep U and V at 128, the
// neutral chroma.
TEST_F(OptionTest, PadColourBecomesYuv) {
  struct ColourCase {
    int32_t rgb;
    std::array<int32_t, 3> yuv;
  };
  const ColourCase cases[] = {
      {0x000000, {0, 128, 128}},   {0xFFFFFF, {255, 128, 128}}, {0x0000FF, {76, 85, 255}},
      {0x00FF00, {150, 43, 21}},   {0xFF0000, {29, 255, 107}},  {0x808080, {128, 128, 128}},
  };
  for (const ColourCase &c : cases) {
    engine.SetOption("padcolor", std::to_string(c.rgb));
    EXPECT_EQ(engine.Settings.PadColor, c.yuv) << std::hex << c.rgb;
  }
}

TEST_F(OptionTest, QuantiserMatrixOf64Coefficients) {
  std::string text;
  // Builds "1,2,...,64" with no leading comma.
  for (int i = 0; i < 64; ++i) text += (i ? "," : "") + std::to_string(i + 1);
  engine.SetOption("intra_matrix", text + ",999");  // anything after the 64th is not read
  // Exactly 64 coefficients are kept, even with a 65th in the text.
  ASSERT_EQ(engine.Settings.IntraMatrix.size(), 64u);
  EXPECT_EQ(engine.Settings.IntraMatrix[0], 1);
  EXPECT_EQ(engine.Settings.IntraMatrix[63], 64);
  engine.SetOption("inter_matrix", text);
  EXPECT_EQ(engine.Settings.InterMatrix[10], 11);
}

TEST_F(OptionTest, BitstreamFiltersCheckedByNameAndChainedPerType) {
  // The chains hold other names than those given: dump_extradata=k is kept as dump_extra and
  // mp3_header_decompress as mp3decomp. vbsf==x and an empty vbsf add nothing and are not refused.
  engine.ApplyOptionText(
      "vbsf=h264_mp4toannexb\nvbsf=dump_extradata=k\nabsf=mp3_header_decompress\nsbsf=noise\nvbsf==x\nvbsf=");
  EXPECT_EQ(engine.Settings.VideoBsfChain, (std::vector<std::string>{"h264_mp4toannexb", "dump_extra"}));
  EXPECT_EQ(engine.Settings.AudioBsfChain, (std::vector<std::string>{"mp3decomp"}));
  EXPECT_EQ(engine.Settings.SubtitleBsfChain, (std::vector<std::string>{"noise"}));
}

TEST_F(OptionTest, FormatOptionFindsInputAndOutputFormats) {
  // A format known both ways sets the input and the output format.
  engine.SetOption("f", "mp3");
  ASSERT_NE(engine.Settings.ForcedInputFormat, nullptr);
  ASSERT_NE(engine.Settings.ForcedOutputFormat, nullptr);
  EXPECT_STREQ(engine.Settings.ForcedOutputFormat->name, "mp3");
  // pgmyuv raises the compat flag, forces the image2 input format and logs a deprecation note at
  // level 1.
  engine.SetOption("f", "pgmyuv");
  EXPECT_EQ(engine.Settings.PgmYuvCompat, 1);
  EXPECT_STREQ(engine.Settings.ForcedInputFormat->name, "image2");
  EXPECT_TRUE(Logged(1, "pgmyuv format is deprecated, use image2"));
}

TEST_F(OptionTest, InformationalOptionsOnlyLog) {
  // y and L have no '=', so they come in as flags; these names are only logged.
  engine.ApplyOptionText("benchmark=1\ny\nL");
  EXPECT_TRUE(Logged(1, "Do nothing: option - benchmark"));
  EXPECT_TRUE(Logged(1, "Do nothing: option - y"));
  EXPECT_TRUE(Logged(1, "Do nothing: option - L"));
}

TEST_F(OptionTest, FormatListsAreLoggedAndChangeNothing) {
  // list logs a table and leaves both formats at -1.
  engine.ApplyOptionText("pix_fmt=list\nsample_fmt=list");
  EXPECT_EQ(engine.Settings.FramePixFmt, -1);
  EXPECT_EQ(engine.Settings.AudioSampleFmt, -1);
  // The library pads its columns; compare with single blanks.
  std::vector<std::string> lines;
  // Every logged line must be free of blanks at either end, and runs of blanks inside are
  // collapsed to one so column widths do not matter.
  for (const auto &line : logs) {
    ASSERT_FALSE(line.second.empty());
    EXPECT_NE(line.second.front(), ' ');
    EXPECT_NE(line.second.back(), ' ') << line.second;
    std::string collapsed;
    for (char c : line.second)
      if (c != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += c;
    lines.push_back(collapsed);
  }
  const auto has = [&](const std::string &text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("name nb_components nb_bits"));
  EXPECT_TRUE(has("yuv420p 3 12"));
  EXPECT_TRUE(has("name depth"));
  EXPECT_TRUE(has("s16 16"));
  EXPECT_TRUE(has("dblp 64"));
}

TEST_F(OptionTest, BitRateWarningBelow1000) {
  // 200 is below 1000, so the warning is logged.
  engine.SetOption("b", "200");
  EXPECT_TRUE(Logged(1, "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s"));
  logs.clear();
  engine.SetOption("ab", "128k");  // a unit suffix is the library's to read
  // Read back through the library from the audio codec options: 128k gives 128000, which is at
  // least 1000 and so logs nothing.
  EXPECT_EQ(OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get(), "b"), 128000);
  EXPECT_TRUE(logs.empty());
  // 64 is below 1000 and logs the warning once.
  engine.SetOption("ab", "64");
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(OptionTest, VStatsNameBesideTheProgram) {
  // An empty value makes a name in the executable's folder: vstats_, six digits, then .log.
  engine.SetOption("vstats", "");
  const std::string prefix = ExecutableFolder() + "/vstats_";
  ASSERT_EQ(engine.Settings.VStatsFileName.rfind(prefix, 0), 0u) << engine.Settings.VStatsFileName;
  const std::string rest = engine.Settings.VStatsFileName.substr(prefix.size());
  ASSERT_EQ(rest.size(), 10u) << rest;
  EXPECT_EQ(rest.substr(6), ".log");
  EXPECT_EQ(rest.find_first_not_of("0123456789"), 6u);
}

// ---- Stream and metadata maps -------------------------------------------------

struct MapCase {
  std::string value;
  // Expected file, stream, sync file and sync stream, in that order.
  TStreamMapEntry entry;
};

class StreamMaps : public OptionTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(StreamMaps, ParseFileStreamAndSync) {
  engine.SetOption("map", GetParam().value);
  ASSERT_EQ(engine.Settings.StreamMapCount, 1);
  const TStreamMapEntry &got = engine.Settings.StreamMaps[0];
  const TStreamMapEntry &want = GetParam().entry;
  EXPECT_EQ(got.FileIndex, want.FileIndex);
  EXPECT_EQ(got.StreamIndex, want.StreamIndex);
  EXPECT_EQ(got.SyncFileIndex, want.SyncFileIndex);
  EXPECT_EQ(got.SyncStreamIndex, want.SyncStreamIndex);
}

// A dot separates like a colon, and when no sync part is given it copies the file and stream, so
// 1:0 gives sync 1:0. Unlike the integer options, 010 reads here as octal 8, while 0x1 is
// hexadecimal 1. 0:1:2 gives sync file 2 and sync stream 0.
INSTANTIATE_TEST_SUITE_P(Cases, StreamMaps,
                         ::testing::Values(MapCase{"0.1", {0, 1, 0, 1}}, MapCase{"0:1:1:0", {0, 1, 1, 0}},
                                           MapCase{"1:0", {1, 0, 1, 0}}, MapCase{"0x1:010", {1, 8, 1, 8}},
                                           MapCase{"2", {2, 0, 2, 0}}, MapCase{"", {0, 0, 0, 0}},
                                           MapCase{"0:1:2", {0, 1, 2, 0}},
                                           // Out of 32 bits: clamped, never a valid index.
                                           MapCase{"99999999999:1", {INT32_MAX, 1, INT32_MAX, 1}}));

TEST_F(OptionTest, StreamMapTableIsNeverWrittenPastItsEnd) {
  // The stream index wraps with i % MaxStreams so each map stays a valid stream while the table
  // fills.
  for (int i = 0; i < MaxStreamMaps; ++i) engine.SetOption("map", "0:" + std::to_string(i % MaxStreams));
  EXPECT_EQ(engine.Settings.StreamMapCount, 400);
  // One map past the full table is refused, and the count stays at 400.
  EXPECT_EQ(FailureOf("map=0:1"), "Too many stream maps (at most 400)");
  EXPECT_EQ(engine.Settings.StreamMapCount, 400);
}

TEST_F(OptionTest, MetaDataMaps) {
  // The output file comes first: 1:0 maps input 0 into output 1, and 0x2.3 is hexadecimal 2 with a
  // dot before input 3.
  engine.ApplyOptionText("map_meta_data=1:0\nmap_meta_data=0x2.3");
  ASSERT_EQ(engine.Settings.MetaDataMapCount, 2);
  EXPECT_EQ(engine.Settings.MetaDataMaps[0].OutFileIndex, 1);
  EXPECT_EQ(engine.Settings.MetaDataMaps[0].InFileIndex, 0);
  EXPECT_EQ(engine.Settings.MetaDataMaps[1].OutFileIndex, 2);
  EXPECT_EQ(engine.Settings.MetaDataMaps[1].InFileIndex, 3);
  // Fills the table up to its 20 entries, so the next map is the one refused.
  for (int i = 2; i < MaxMetaDataMaps; ++i) engine.SetOption("map_meta_data", "0:0");
  EXPECT_EQ(FailureOf("map_meta_data=0:0"), "Too many metadata maps (at most 20)");
  EXPECT_EQ(engine.Settings.MetaDataMapCount, 20);
}

TEST_F(OptionTest, InputTimestampScaleIsForTheNextInput) {
  // With no input open, the scale goes to slot 0. Once three inputs are counted it goes to slot 3,
  // the next input to be opened.
  engine.SetOption("itsscale", "19:2.5");
  EXPECT_EQ(engine.Settings.InputTsScale[0][19], 2.5);
  engine.Files.InputFileCount = 3;
  engine.SetOption("itsscale", "0:0.5");
  EXPECT_EQ(engine.Settings.InputTsScale[3][0], 0.5);
  EXPECT_EQ(FailureOf("itsscale=-1:2"), "Invalid stream index -1");
  // Once the input count reaches MaxFiles there is no slot left for the next file.
  engine.Files.InputFileCount = MaxFiles;
  EXPECT_EQ(FailureOf("itsscale=0:2"), "Too many input files (at most 20)");
}

// ---- Typed setters ------------------------------------------------------------

TEST_F(OptionTest, TypedSettersIgnoreValuesOutOfRange) {
  // Out-of-range values are dropped without an exception, so the defaults checked below remain:
  // volume 256, mux delay 0.7 s, preload 0.5 s and no recording limit.
  engine.SetStartOffsetUs(0);
  engine.SetProgramIdValue(-1);
  engine.SetOutputDurationMs(0);
  engine.SetAudioVolumeValue(-1);
  engine.SetMuxDelaySeconds(0);
  engine.SetMuxPreloadSeconds(-1);
  engine.SetYearValue(0);
  engine.SetTrackValue(-3);
  engine.SetMetadataText("title", "");
  engine.SetInputFormatName("");
  engine.SetOutputFormatName("");
  EXPECT_EQ(engine.Settings.StartTime, 0);
  EXPECT_EQ(engine.Settings.ProgramId, 0);
  EXPECT_EQ(engine.Settings.RecordingTime, NoLimitRecordingTime);
  EXPECT_EQ(engine.Settings.AudioVolume, 256);
  EXPECT_FLOAT_EQ(engine.Settings.MuxMaxDelay, 0.7f);
  EXPECT_FLOAT_EQ(engine.Settings.MuxPreload, 0.5f);
  EXPECT_EQ(engine.Settings.Year, 0);
  EXPECT_EQ(engine.Settings.Track, 0);

  engine.SetStartOffsetUs(2500000);
  // Zero is in range for program id and volume, and is stored.
  engine.SetProgramIdValue(0);
  // Milliseconds: 1500 becomes 1500000 µs of RecordingTime and 1500 of TotalDuration.
  engine.SetOutputDurationMs(1500);
  engine.SetAudioVolumeValue(0);
  // The sync method setters store a negative value as given.
  engine.SetAudioSyncMethodValue(-5);
  engine.SetVideoSyncMethodValue(0);
  engine.SetMuxDelaySeconds(1.5f);
  engine.SetMuxPreloadSeconds(0.25f);
  engine.SetYearValue(2009);
  engine.SetTrackValue(4);
  engine.SetMetadataText("album", "Disc");
  engine.SetInputFormatName("wav");
  engine.SetOutputFormatName("ogg");
  EXPECT_EQ(engine.Settings.StartTime, 2500000);
  EXPECT_EQ(engine.Settings.RecordingTime, 1500000);
  EXPECT_EQ(engine.TotalDuration, 1500);
  EXPECT_EQ(engine.Settings.AudioVolume, 0);
  EXPECT_EQ(engine.Settings.AudioSyncMethod, -5);
  EXPECT_EQ(engine.Settings.VideoSyncMethod, 0);
  EXPECT_FLOAT_EQ(engine.Settings.MuxMaxDelay, 1.5f);
  EXPECT_FLOAT_EQ(engine.Settings.MuxPreload, 0.25f);
  EXPECT_EQ(engine.Settings.Year, 2009);
  EXPECT_EQ(engine.Settings.Track, 4);
  EXPECT_EQ(engine.Settings.Album, "Disc");
  EXPECT_STREQ(engine.Settings.ForcedInputFormat->name, "wav");
  EXPECT_STREQ(engine.Settings.ForcedOutputFormat->name, "ogg");
}

TEST_F(OptionTest, FormatSettersNameTheUnknownFormat) {
  // These setters look in one direction only, so each message says input or output, unlike f's
  // combined message.
  try {
    engine.SetInputFormatName("nope");
    ADD_FAILURE() << "accepted";
  } catch (const FFMpegException &error) {
    EXPECT_STREQ(error.what(), "Unknown input format: nope");
  }
  try {
    engine.SetOutputFormatName("nope");
    ADD_FAILURE() << "accepted";
  } catch (const FFMpegException &error) {
    EXPECT_STREQ(error.what(), "Unknown output format: nope");
  }
}

}  // namespace
}  // namespace kelvaro::testing
