/*
 * Checks OpenOutputFile, which picks a container from the file name, adds streams and encoder
 * contexts to the next slot of Files.OutputFiles, and fills them from the shared Settings. Tests
 * optionally open an input first, because the output's streams and audio parameters follow what
 * that open copied into Settings. They then set codec names and options, open the output, and
 * inspect the slot's Context, Encoders, StreamCopy, StreamBsf, EncoderOptions and MuxerOptions.
 * Per-stream settings are expected to be consumed while picture size stays. The open writes no
 * file, a failure must leave the slot free for the next output, and more than MaxFiles outputs are
 * refused.
 */
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/engine/files/files_test_support.h"

namespace kelvaro::files_test {
namespace {

using testmedia::ToneSpec;
using testmedia::VideoSpec;

using Writer = std::function<std::string(const std::filesystem::path &)>;

// Input writers for OutputCase: each writes a fixed file name into the given folder and returns
// its path.
std::string Mp4Input(const std::filesystem::path &p) { return testmedia::WriteVideo(p / "in.mp4", testmedia::Mp4Video()); }
std::string OggInput(const std::filesystem::path &p) { return testmedia::WriteTone(p / "in.ogg", testmedia::OggTone()); }

// Gives a printable name even when the context has no codec, so a mismatch shows in the failure
// instead of dereferencing null.
std::string EncoderName(const AVCodecContext *encoder) { return encoder->codec ? encoder->codec->name : "(none)"; }

// The AMR-NB stand-in: a real AMR-NB encoder where the libraries have one.
std::string AmrOrAac() {
  // Asks the loaded libraries for an AMR-NB encoder; without one the 3GP cases expect aac.
  const AVCodec *amr = LibAVCodec.avcodec_find_encoder(AV_CODEC_ID_AMR_NB);
  return amr ? amr->name : "aac";
}

// Expected streams of one output. types and encoders are parallel, with one entry per output
// stream in order. encoders holds functions so that AmrOrAac runs inside the test, after
// SetUpTestSuite has loaded the libraries, not when the cases are built.
struct OutputCase {
  const char *name;
  Writer input;  // null: no input file
  const char *file;
  const char *videoCodec;
  const char *audioCodec;
  std::vector<AVMediaType> types;
  std::vector<std::function<std::string()>> encoders;
};

// Wraps a fixed encoder name in the form encoders expects.
std::function<std::string()> Named(const char *name) {
  return [name] { return std::string(name); };
}

class OutputStreams : public EngineFiles, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputStreams, MatchTheContainerTheInputAndTheProfile) {
  const OutputCase &c = GetParam();
  // With no input, streams come only from the container and the Settings.
  if (c.input) {
    ASSERT_TRUE(engine.OpenInputFile(c.input(dir.Path()))) << engine.SetupErrorText;
  }
  // An empty name leaves the choice to the container's default encoder.
  engine.Settings.VideoCodecName = c.videoCodec;
  engine.Settings.AudioCodecName = c.audioCodec;
  const std::string path = (dir / c.file).string();
  ASSERT_TRUE(engine.OpenOutputFile(path)) << engine.SetupErrorText;

  ASSERT_EQ(engine.Files.OutputFileCount, 1);
  const TOutputFile &output = engine.Files.OutputFiles[0];
  ASSERT_EQ(output.Context->nb_streams, c.types.size());
  ASSERT_EQ(output.Encoders.size(), c.types.size());
  for (size_t i = 0; i < c.types.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(output.Encoders[i]->codec_type, c.types[i]);
    EXPECT_EQ(EncoderName(output.Encoders[i].get()), c.encoders[i]());
    // No stream copy was asked for, so each stream must have its own encoder.
    EXPECT_FALSE(output.StreamCopy[i]);
  }
  // The file is created only when a run starts to write it.
  EXPECT_FALSE(std::filesystem::exists(path));
  // A forced output format must be reset by the open.
  EXPECT_EQ(engine.Settings.ForcedOutputFormat, nullptr);
}

// Expected defaults: mkv video gets libvorbis audio, avi audio gets libmp3lame, wav gets
// pcm_s16le. The old names libfaac and libamr_nb are expected to resolve to aac and to the AMR-NB
// lookup, while libxvid is kept as asked.
INSTANTIATE_TEST_SUITE_P(
    Files, OutputStreams,
    ::testing::Values(
        // Audio containers announce a cover-art codec; no video stream grows from it.
        OutputCase{"Mp3FromVideo", Mp4Input, "out.mp3", "", "libmp3lame", {AVMEDIA_TYPE_AUDIO}, {Named("libmp3lame")}},
        OutputCase{"Mp3FromOgg", OggInput, "out.mp3", "", "libmp3lame", {AVMEDIA_TYPE_AUDIO}, {Named("libmp3lame")}},
        OutputCase{"FlacFromVideo", Mp4Input, "out.flac", "", "flac", {AVMEDIA_TYPE_AUDIO}, {Named("flac")}},
        OutputCase{"Mkv", Mp4Input, "out.mkv", "libx264", "",
                   {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, {Named("libx264"), Named("libvorbis")}},
        OutputCase{"Mp4WithOldAacName", Mp4Input, "out.mp4", "mpeg4", "libfaac",
                   {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, {Named("mpeg4"), Named("aac")}},
        OutputCase{"Avi", Mp4Input, "out.avi", "msmpeg4v2", "pcm_s16le",
                   {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, {Named("msmpeg4v2"), Named("pcm_s16le")}},
        OutputCase{"XvidKeepsItsEncoder", Mp4Input, "xvid.avi", "libxvid", "libmp3lame",
                   {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, {Named("libxvid"), Named("libmp3lame")}},
        OutputCase{"ThreeGpWithOldAmrName", Mp4Input, "out.3gp", "h263", "libamr_nb",
                   {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, {Named("h263"), AmrOrAac}},
        OutputCase{"ThreeGpDefaultAudio", Mp4Input, "plain.3gp", "h263", "",
                   {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, {Named("h263"), AmrOrAac}},
        OutputCase{"ThreeGpTwoOldNames", Mp4Input, "old.3g2", "mpeg4", "libfaac",
                   {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}, {Named("mpeg4"), Named("aac")}},
        // A video container gets no video stream from an audio-only input.
        OutputCase{"AviFromAudioOnly", OggInput, "tone.avi", "", "", {AVMEDIA_TYPE_AUDIO}, {Named("libmp3lame")}},
        OutputCase{"WavWithoutInput", nullptr, "out.wav", "", "", {AVMEDIA_TYPE_AUDIO}, {Named("pcm_s16le")}}),
    [](const auto &p) { return std::string(p.param.name); });

// An input tone and an audio encoder that may not take all of it; sampleRate, channels and
// sampleFormat are what the encoder context must end up with.
struct AudioMend {
  const char *name;
  std::function<ToneSpec()> source;
  const char *sourceFile;
  const char *file;
  const char *codec;
  int sampleRate;
  int channels;
  const char *sampleFormat;
};

class AudioEncoderSettings : public EngineFiles, public ::testing::WithParamInterface<AudioMend> {};

TEST_P(AudioEncoderSettings, AreOnesTheEncoderAccepts) {
  const AudioMend &c = GetParam();
  ASSERT_TRUE(engine.OpenInputFile(testmedia::WriteTone(dir / c.sourceFile, c.source()))) << engine.SetupErrorText;
  // Read after the input open, which copied the source's rate and channel count into Settings.
  const int sourceRate = engine.Settings.AudioSampleRate;
  const int sourceChannels = engine.Settings.AudioChannels;
  engine.Settings.AudioCodecName = c.codec;
  ASSERT_TRUE(engine.OpenOutputFile((dir / c.file).string())) << engine.SetupErrorText;

  AVCodecContext *encoder = engine.Files.OutputFiles[0].Encoders.at(0).get();
  EXPECT_EQ(encoder->sample_rate, c.sampleRate);
  // The audio time base is one sample, 1 over the sample rate.
  EXPECT_EQ(encoder->time_base.num, 1);
  EXPECT_EQ(encoder->time_base.den, c.sampleRate);
  EXPECT_EQ(encoder->ch_layout.nb_channels, c.channels);
  EXPECT_STREQ(LibAVUtil.av_get_sample_fmt_name(encoder->sample_fmt), c.sampleFormat);
  // The settings keep the source's values; only the encoder's are mended.
  EXPECT_EQ(engine.Settings.AudioSampleRate, sourceRate);
  EXPECT_EQ(engine.Settings.AudioChannels, sourceChannels);
  // A mended value is reported.
  EXPECT_EQ(Logged(std::to_string(sourceRate) + " Hz"), sourceRate != c.sampleRate);
  EXPECT_EQ(Logged(std::to_string(sourceChannels) + " channels"), sourceChannels != c.channels);

  // What matters: the encoder opens with what was chosen.
  EXPECT_GE(LibAVCodec.avcodec_open2(encoder, encoder->codec, nullptr), 0);
}

// A half-second 96 kHz six-channel WAV, more than the MP3 encoder takes.
ToneSpec Wav96k6ch() {
  ToneSpec spec = testmedia::WavTone();
  spec.sampleRate = 96000;
  spec.channels = 6;
  spec.seconds = 0.5;
  return spec;
}

// MP3 is expected to drop 96000 Hz and six channels to 48000 and two; AC-3 lifts 22050 Hz to 32000
// and keeps mono; FLAC keeps 16-bit or 24-bit depth as s16 or s32; the libfaac name reaches an AAC
// encoder that keeps 96000 Hz and six channels.
INSTANTIATE_TEST_SUITE_P(
    Files, AudioEncoderSettings,
    ::testing::Values(
        AudioMend{"Mp3From96kHzSixChannels", Wav96k6ch, "in.wav", "out.mp3", "libmp3lame", 48000, 2, "s16p"},
        AudioMend{"Mp3FromVorbis", testmedia::OggTone, "in.ogg", "out.mp3", "libmp3lame", 44100, 2, "fltp"},
        AudioMend{"FlacFrom24Bit", testmedia::Wav24Tone, "in.wav", "out.flac", "flac", 44100, 2, "s32"},
        AudioMend{"FlacFrom16Bit", testmedia::WavTone, "in.wav", "out.flac", "flac", 44100, 2, "s16"},
        AudioMend{"Ac3FromMono22kHz", testmedia::MonoOggTone, "in.ogg", "out.ac3", "ac3", 32000, 1, "fltp"},
        AudioMend{"AacKeepsSixChannels", Wav96k6ch, "in.wav", "out.m4a", "libfaac", 96000, 6, "fltp"}),
    [](const auto &p) { return std::string(p.param.name); });

// A video encoder, a requested frame rate and the encoder time base the open should choose.
struct RateCase {
  const char *name;
  const char *codec;
  AVRational requested;
  AVRational timeBase;
};

class VideoFrameRate : public EngineFiles, public ::testing::WithParamInterface<RateCase> {};

TEST_P(VideoFrameRate, SnapsToTheEncodersList) {
  const RateCase &c = GetParam();
  // No input is opened, so codec, rate and picture size come only from these Settings.
  engine.Settings.VideoCodecName = c.codec;
  engine.Settings.FrameRate = c.requested;
  engine.Settings.FrameWidth = 320;
  engine.Settings.FrameHeight = 240;
  ASSERT_TRUE(engine.OpenOutputFile((dir / "out.mpg").string())) << engine.SetupErrorText;
  const AVCodecContext *encoder = engine.Files.OutputFiles[0].Encoders.at(0).get();
  EXPECT_EQ(encoder->time_base.num, c.timeBase.num);
  EXPECT_EQ(encoder->time_base.den, c.timeBase.den);
}

// mpeg1video allows only a fixed list of rates, so the request snaps to the nearest one: 31
// becomes 30, 26 becomes 25, and 29 becomes 30000/1001 because 29.97 is closer to it than 30 is.
// An unset {0,0} becomes 25. mpeg4 has no list, so 29 stays and gives 1/29.
INSTANTIATE_TEST_SUITE_P(Files, VideoFrameRate,
                         ::testing::Values(RateCase{"Nearest30", "mpeg1video", {31, 1}, {1, 30}},
                                           RateCase{"NearestNtsc", "mpeg1video", {29, 1}, {1001, 30000}},
                                           RateCase{"Nearest25", "mpeg1video", {26, 1}, {1, 25}},
                                           RateCase{"NtscKept", "mpeg1video", {30000, 1001}, {1001, 30000}},
                                           RateCase{"UnsetIs25", "mpeg1video", {0, 0}, {1, 25}},
                                           RateCase{"NoListKeepsRate", "mpeg4", {29, 1}, {1, 29}}),
                         [](const auto &p) { return std::string(p.param.name); });

// Sets picture, rate-control and per-stream options on an AVI output without an input, and checks
// where each ends up.
TEST_F(EngineFiles, VideoAndAudioSettingsReachTheEncoders) {
  engine.Settings.VideoCodecName = "mpeg4";
  engine.Settings.AudioCodecName = "libmp3lame";
  engine.Settings.FrameWidth = 640;
  engine.Settings.FrameHeight = 480;
  engine.Settings.FrameAspectRatio = 16.0f / 9.0f;
  engine.Settings.FramePixFmt = AV_PIX_FMT_YUV444P;  // mpeg4 takes only yuv420p
  engine.Settings.VideoQScale = 3;
  engine.Settings.PassNumber = 2;
  engine.Settings.IntraOnly = 1;
  engine.Settings.RcOverride = "10,20,5/30,40,-50";
  engine.Settings.IntraMatrix.assign(64, 16);
  engine.Settings.AudioLanguage = "english";
  engine.Settings.VideoBsfChain = {"dump_extra"};
  engine.Settings.PendingVideoEncoderOptions = {{"mpeg_quant", "1"}};
  engine.Settings.PendingMuxerOptions = {{"muxrate", "1411200"}};
  ASSERT_TRUE(engine.OpenOutputFile((dir / "out.avi").string())) << engine.SetupErrorText;

  const TOutputFile &output = engine.Files.OutputFiles[0];
  ASSERT_EQ(output.Encoders.size(), 2u);
  const AVCodecContext *video = output.Encoders[0].get();
  const AVCodecContext *audio = output.Encoders[1].get();
  EXPECT_EQ(video->width, 640);
  EXPECT_EQ(video->height, 480);
  EXPECT_EQ(video->sample_aspect_ratio.num, 4);  // 16/9 shown on 4:3 pixels
  EXPECT_EQ(video->sample_aspect_ratio.den, 3);
  // The stream carries the same sample aspect as its encoder.
  EXPECT_EQ(output.Context->streams[0]->sample_aspect_ratio.num, 4);
  EXPECT_EQ(video->pix_fmt, AV_PIX_FMT_YUV420P);
  // VideoQScale 3 is stored as a lambda, 3 × FF_QP2LAMBDA (118) = 354, with the fixed-quality flag
  // set.
  EXPECT_EQ(video->global_quality, 354);
  EXPECT_TRUE(video->flags & AV_CODEC_FLAG_QSCALE);
  // PassNumber 2 marks only the video encoder for the second pass.
  EXPECT_TRUE(video->flags & AV_CODEC_FLAG_PASS2);
  EXPECT_FALSE(audio->flags & AV_CODEC_FLAG_PASS2);
  // IntraOnly gives a GOP size of 0.
  EXPECT_EQ(video->gop_size, 0);
  ASSERT_NE(video->intra_matrix, nullptr);
  EXPECT_NE(video->intra_matrix, engine.Settings.IntraMatrix.data());  // the context frees its own copy
  // The matrix values are copied across; all 64 entries were 16.
  EXPECT_EQ(video->intra_matrix[63], 16);
  // RcOverride holds slash-separated start,end,q triples. A positive q sets qscale 5 with factor
  // 1.0; a negative q is a percentage, so −50 gives qscale 0 and factor 0.5.
  ASSERT_EQ(video->rc_override_count, 2);
  EXPECT_EQ(video->rc_override[0].start_frame, 10);
  EXPECT_EQ(video->rc_override[0].end_frame, 20);
  EXPECT_EQ(video->rc_override[0].qscale, 5);
  EXPECT_FLOAT_EQ(video->rc_override[0].quality_factor, 1.0f);
  EXPECT_EQ(video->rc_override[1].start_frame, 30);
  EXPECT_EQ(video->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(video->rc_override[1].quality_factor, 0.5f);

  const AVDictionaryEntry *language = LibAVUtil.av_dict_get(output.Context->streams[1]->metadata, "language", nullptr, 0);
  ASSERT_NE(language, nullptr);
  // The language name english is stored as the three-letter code eng.
  EXPECT_STREQ(language->value, "eng");
  // Bitstream filter chains are kept per output stream index; the video stream is 0.
  EXPECT_EQ(engine.Files.OutputFiles[0].StreamBsf[0], std::vector<std::string>{"dump_extra"});
  // Pending video encoder options go to the video stream only.
  EXPECT_EQ(output.EncoderOptions[0].at("mpeg_quant"), "1");
  EXPECT_TRUE(output.EncoderOptions[1].empty());
  EXPECT_EQ(output.MuxerOptions.at("muxrate"), "1411200");
  // max_delay is in microseconds: 700000 is 0.7 s.
  EXPECT_EQ(output.Context->max_delay, 700000);

  // Per-stream settings are consumed; picture settings stay for later streams.
  EXPECT_TRUE(engine.Settings.VideoCodecName.empty());
  EXPECT_TRUE(engine.Settings.AudioCodecName.empty());
  EXPECT_TRUE(engine.Settings.AudioLanguage.empty());
  EXPECT_TRUE(engine.Settings.VideoBsfChain.empty());
  EXPECT_TRUE(engine.Settings.PendingVideoEncoderOptions.empty());
  EXPECT_TRUE(engine.Settings.PendingMuxerOptions.empty());
  EXPECT_EQ(engine.Settings.FrameWidth, 640);
}

struct MuxerCase {
  const char *name;
  const char *file;
  std::map<std::string, std::string> options;
};

class MuxerOptions : public EngineFiles, public ::testing::WithParamInterface<MuxerCase> {};

// Preload and loop count reach only the muxers that have such options.
TEST_P(MuxerOptions, AreGivenWhereTheMuxerHasThem) {
  const MuxerCase &c = GetParam();
  // GIF output needs the gif encoder; the other containers are left to their defaults.
  engine.Settings.VideoCodecName = std::string(c.file).ends_with(".gif") ? "gif" : "";
  // Picture size is given because no input is opened.
  engine.Settings.FrameWidth = 64;
  engine.Settings.FrameHeight = 48;
  ASSERT_TRUE(engine.OpenOutputFile((dir / c.file).string())) << engine.SetupErrorText;
  EXPECT_EQ(engine.Files.OutputFiles[0].MuxerOptions, c.options);
}

// Map equality means each muxer gets exactly these options: preload 500000 for MPEG, loop -1 for
// GIF, and none for WAV.
INSTANTIATE_TEST_SUITE_P(Files, MuxerOptions,
                         ::testing::Values(MuxerCase{"Mpeg", "out.mpg", {{"preload", "500000"}}},
                                           MuxerCase{"Gif", "out.gif", {{"loop", "-1"}}},
                                           MuxerCase{"Wav", "out.wav", {}}),
                         [](const auto &p) { return std::string(p.param.name); });

// Without an input or a picture size, the sample aspect is derived as if the picture were 4:3, so
// a 4/3 display aspect gives square 1:1 pixels.
TEST_F(EngineFiles, UnknownPictureSizeUsesTheAspectForFourByThree) {
  engine.Settings.VideoCodecName = "mpeg4";
  engine.Settings.FrameAspectRatio = 4.0f / 3.0f;
  ASSERT_TRUE(engine.OpenOutputFile((dir / "out.avi").string())) << engine.SetupErrorText;
  const AVCodecContext *video = engine.Files.OutputFiles[0].Encoders.at(0).get();
  EXPECT_EQ(video->sample_aspect_ratio.num, 1);
  EXPECT_EQ(video->sample_aspect_ratio.den, 1);
}

// Stream copy still leaves a context filled from the input, which is why the MP4's audio shows 2
// channels, and the copy flags are consumed by the open.
TEST_F(EngineFiles, StreamCopyTakesNoEncoder) {
  ASSERT_TRUE(engine.OpenInputFile(Mp4Input(dir.Path()))) << engine.SetupErrorText;
  engine.Settings.VideoStreamCopy = 1;
  engine.Settings.AudioStreamCopy = 1;
  ASSERT_TRUE(engine.OpenOutputFile((dir / "copy.mkv").string())) << engine.SetupErrorText;
  const TOutputFile &output = engine.Files.OutputFiles[0];
  ASSERT_EQ(output.StreamCopy.size(), 2u);
  EXPECT_TRUE(output.StreamCopy[0]);
  EXPECT_TRUE(output.StreamCopy[1]);
  EXPECT_EQ(output.Encoders[1]->ch_layout.nb_channels, 2);
  EXPECT_EQ(engine.Settings.VideoStreamCopy, 0);
  EXPECT_EQ(engine.Settings.AudioStreamCopy, 0);
}

// Old tag names are written under current keys: Author as artist, Year as date and Track as track.
// The 40-character genre is cut to 31, and no creation_time or author key is added.
TEST_F(EngineFiles, MetadataGoesToTheOutputUnderTodaysKeys) {
  engine.Settings.Title = "A Title";
  engine.Settings.Author = "Somebody";
  engine.Settings.Copyright = "(c) 2009";
  engine.Settings.Comment = "a comment";
  engine.Settings.Album = "An Album";
  engine.Settings.Year = 2009;
  engine.Settings.Track = 7;
  engine.Settings.Genre = std::string(40, 'g');
  ASSERT_TRUE(engine.OpenOutputFile((dir / "tagged.mp3").string())) << engine.SetupErrorText;

  const AVDictionary *tags = engine.Files.OutputFiles[0].Context->metadata;
  auto tag = [&](const char *key) -> std::string {
    const AVDictionaryEntry *entry = LibAVUtil.av_dict_get(tags, key, nullptr, 0);
    return entry ? entry->value : "<none>";
  };
  EXPECT_EQ(tag("title"), "A Title");
  EXPECT_EQ(tag("artist"), "Somebody");
  EXPECT_EQ(tag("copyright"), "(c) 2009");
  EXPECT_EQ(tag("comment"), "a comment");
  EXPECT_EQ(tag("album"), "An Album");
  EXPECT_EQ(tag("date"), "2009");
  EXPECT_EQ(tag("track"), "7");
  EXPECT_EQ(tag("genre"), std::string(31, 'g'));
  EXPECT_EQ(tag("creation_time"), "<none>");
  EXPECT_EQ(tag("author"), "<none>");
}

TEST_F(EngineFiles, LongTitleIsCutBetweenCharacters) {
  std::string title;
  // 200 characters, 600 bytes in all.
  for (int i = 0; i < 200; ++i) title += "歌";  // 3 bytes each
  engine.Settings.Title = title;
  ASSERT_TRUE(engine.OpenOutputFile((dir / "long.mp3").string())) << engine.SetupErrorText;
  const AVDictionaryEntry *entry = LibAVUtil.av_dict_get(engine.Files.OutputFiles[0].Context->metadata, "title", nullptr, 0);
  ASSERT_NE(entry, nullptr);
  // The title is cut to 510 bytes, 170 whole characters, so no character is split.
  EXPECT_EQ(std::string(entry->value), title.substr(0, 510));
}

// setup puts bad settings on the engine; message builds the expected SetupErrorText from the
// output path.
struct OutputFailure {
  const char *name;
  const char *file;
  std::function<void(TCustomFFmpeg &)> setup;
  std::function<std::string(const std::string &path)> message;
};

class OutputFailures : public EngineFiles, public ::testing::WithParamInterface<OutputFailure> {};

TEST_P(OutputFailures, LeaveNoOutputBehind) {
  const OutputFailure &c = GetParam();
  // An input is opened so the output would get both video and audio streams.
  ASSERT_TRUE(engine.OpenInputFile(Mp4Input(dir.Path()))) << engine.SetupErrorText;
  c.setup(engine);
  const std::string path = (dir / c.file).string();
  EXPECT_FALSE(engine.OpenOutputFile(path));
  EXPECT_EQ(engine.SetupErrorText, c.message(path));
  EXPECT_EQ(engine.Files.OutputFileCount, 0);
  // The failed output's slot is left empty, with no context and no encoders.
  EXPECT_FALSE(engine.Files.OutputFiles[0].Context);
  EXPECT_TRUE(engine.Files.OutputFiles[0].Encoders.empty());
  EXPECT_EQ(engine.Settings.ForcedOutputFormat, nullptr);
  // No file is left at the path, including in the missing-folder case.
  EXPECT_FALSE(std::filesystem::exists(path));

  // The slot is free for the next output.
  engine.Settings.FilterChain.clear();
  engine.Settings.CropTop = engine.Settings.PadTop = 0;
  engine.Settings.RcOverride.clear();
  engine.Settings.VideoCodecName.clear();
  engine.Settings.AudioCodecName.clear();
  ASSERT_TRUE(engine.OpenOutputFile((dir / "good.wav").string())) << engine.SetupErrorText;
  EXPECT_EQ(engine.Files.OutputFileCount, 1);
  EXPECT_EQ(engine.Files.OutputFiles[0].Context->nb_streams, 1u);
  // The dump_extra chain of a failed video stream must not linger in the reused slot.
  EXPECT_TRUE(engine.Files.OutputFiles[0].StreamBsf[0].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutputFailures,
    ::testing::Values(
        OutputFailure{"UnknownExtension", "out.xyz", [](TCustomFFmpeg &) {},
                      [](const std::string &p) { return "Unable to find a suitable output format for '" + p + "'"; }},
        OutputFailure{"CropWithFilters", "out.wav",
                      [](TCustomFFmpeg &e) {
                        e.Settings.FilterChain = "hflip";
                        e.Settings.CropTop = 8;
                      },
                      [](const std::string &) { return std::string("Cannot enable crop options and filters at the same time."); }},
        OutputFailure{"PadWithResizingFilter", "out.wav",
                      [](TCustomFFmpeg &e) {
                        // The capitalised Scale still counts as a resizing filter.
                        e.Settings.FilterChain = "hflip,Scale=320:240";
                        e.Settings.PadTop = 8;
                      },
                      [](const std::string &) {
                        return std::string(
                            "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
                            "rotate, scale, transpose, etc.)");
                      }},
        // The video stream made before the failing audio one goes with the output.
        OutputFailure{"UnknownEncoder", "out.avi",
                      [](TCustomFFmpeg &e) {
                        e.Settings.VideoCodecName = "mpeg4";
                        e.Settings.VideoBsfChain = {"dump_extra"};
                        e.Settings.AudioCodecName = "nosuchenc";
                      },
                      [](const std::string &) { return std::string("new_audio_stream fail: Unknown encoder 'nosuchenc'"); }},
        OutputFailure{"AudioEncoderForVideo", "out.avi",
                      [](TCustomFFmpeg &e) { e.Settings.VideoCodecName = "libmp3lame"; },
                      [](const std::string &) {
                        return std::string("new_video_stream fail: Invalid encoder type 'libmp3lame'");
                      }},
        OutputFailure{"BadRateControlOverride", "out.avi",
                      [](TCustomFFmpeg &e) {
                        e.Settings.VideoCodecName = "mpeg4";
                        // A single number is not a full start,end,q triple, so parsing fails.
                        e.Settings.RcOverride = "10";
                      },
                      [](const std::string &) { return std::string("new_video_stream fail: error parsing rc_override"); }},
        OutputFailure{"MissingFolder", "no/such/folder/out.wav", [](TCustomFFmpeg &) {},
                      [](const std::string &p) { return "Could not open '" + p + "': No such file or directory"; }}),
    [](const auto &p) { return std::string(p.param.name); });

// Pad with a filter that keeps the frame size is accepted, and filters are switched on.
TEST_F(EngineFiles, PadWithoutResizingFilterIsAccepted) {
  engine.Settings.FilterChain = "hflip";
  engine.Settings.PadTop = 8;
  EXPECT_TRUE(engine.OpenOutputFile((dir / "out.wav").string())) << engine.SetupErrorText;
  EXPECT_EQ(engine.Settings.FiltersEnabled, 1);
}

TEST_F(EngineFiles, TwentyFirstOutputIsRefused) {
  // MaxFiles WAV outputs under distinct names fill every slot.
  for (int i = 0; i < MaxFiles; ++i)
    ASSERT_TRUE(engine.OpenOutputFile((dir / ("out" + std::to_string(i) + ".wav")).string())) << engine.SetupErrorText;
  const std::string path = (dir / "one_too_many.wav").string();
  EXPECT_FALSE(engine.OpenOutputFile(path));
  EXPECT_EQ(engine.SetupErrorText, path + ": too many output files (at most 20)");
  EXPECT_EQ(engine.Files.OutputFileCount, MaxFiles);
  // The refused output creates no file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A stream added directly with new_audio_stream must be recorded on the output whose context it
// was given, here the first of two.
TEST_F(EngineFiles, StreamAddedLaterBelongsToItsOutput) {
  ASSERT_TRUE(engine.OpenOutputFile((dir / "a.wav").string()));
  ASSERT_TRUE(engine.OpenOutputFile((dir / "b.wav").string()));
  engine.Settings.AudioBsfChain = {"noise"};
  // The audio bitstream filter chain set just before the call is taken by this stream.
  engine.new_audio_stream(engine.Files.OutputFiles[0].Context.get());
  EXPECT_EQ(engine.Files.OutputFiles[0].Context->nb_streams, 2u);
  EXPECT_EQ(engine.Files.OutputFiles[0].Encoders.size(), 2u);
  EXPECT_EQ(engine.Files.OutputFiles[0].StreamBsf[1], std::vector<std::string>{"noise"});
  // Slot 2 was never opened and gets nothing.
  EXPECT_TRUE(engine.Files.OutputFiles[2].StreamBsf.empty());

  // A failing stream adds nothing.
  engine.Settings.AudioCodecName = "nosuchenc";
  // An unknown encoder throws FFMpegException and leaves the stream count and the encoders as they
  // were.
  EXPECT_THROW(engine.new_audio_stream(engine.Files.OutputFiles[1].Context.get()), FFMpegException);
  EXPECT_EQ(engine.Files.OutputFiles[1].Context->nb_streams, 1u);
  EXPECT_EQ(engine.Files.OutputFiles[1].Encoders.size(), 1u);
}

// check_audio_video_sub_inputs sets each flag from the opened inputs. With none open, all three
// become false although they start true; an Ogg tone plus a video-only AVI gives audio and video
// but no subtitles.
TEST_F(EngineFiles, InputMediaTypes) {
  bool video = true, audio = true, subtitle = true;
  engine.check_audio_video_sub_inputs(video, audio, subtitle);
  EXPECT_FALSE(video || audio || subtitle);
  ASSERT_TRUE(engine.OpenInputFile(OggInput(dir.Path())));
  ASSERT_TRUE(engine.OpenInputFile(testmedia::WriteVideo(dir / "v.avi", testmedia::VideoOnly())));
  engine.check_audio_video_sub_inputs(video, audio, subtitle);
  EXPECT_TRUE(video);
  EXPECT_TRUE(audio);
  EXPECT_FALSE(subtitle);
}

}  // namespace
}  // namespace kelvaro::files_test
