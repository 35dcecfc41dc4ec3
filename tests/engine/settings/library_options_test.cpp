// The fallback onto the libraries' generic options, the renamed and private
// options, and copying recorded options onto real contexts.
#include <string>
#include <vector>

#include "tests/engine/settings/option_fixture.h"

namespace kelvaro::testing {
namespace {

// Tests how option names missing from the engine's own table fall back onto the libraries' generic
// option holders: the video, audio, data and subtitle codec holders, the format holder and the
// scaler holder. Accepted names are set on a holder and recorded in OptionNames under the
// library's name, while a few private muxer and encoder options go into pending maps instead. The
// recorded names are what CopyRecordedOptions later applies to real codec and format contexts,
// keeping only the options whose flags contain a given mask. Every test runs on the OptionTest
// fixture's engine and reads values back through OptionInt.
enum Holder { kVideo, kAudio, kSubtitle, kFormat, kScaler };

// One fallback case. An empty recorded means the option is refused, and then readBack and expected
// go unused; otherwise readBack is the option read from the chosen holder and expected is its
// integer value.
struct FallbackCase {
  // Used as the generated test name, so each label must be unique and a valid identifier.
  const char *label;
  std::string name, value;
  std::string recorded;  // empty: refused
  Holder holder;
  const char *readBack;
  int64_t expected;
};

class LibraryFallback : public OptionTest, public ::testing::WithParamInterface<FallbackCase> {
 protected:
  // Maps a Holder to the engine's holder object; a value outside the enum falls through to nullptr
  // because the switch has no default.
  void *HolderOf(Holder holder) {
    switch (holder) {
      case kVideo: return engine.Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get();
      case kAudio: return engine.Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get();
      case kSubtitle: return engine.Settings.CodecOptions[AVMEDIA_TYPE_SUBTITLE].get();
      case kFormat: return engine.Settings.FormatOptions.get();
      case kScaler: return engine.Settings.ScalerOptions.get();
    }
    return nullptr;
  }
};

TEST_P(LibraryFallback, SetsTheHolderAndRecordsTheLibraryName) {
  const FallbackCase &c = GetParam();
  // Through the dispatcher: none of these names is in the option table.
  engine.SetOption(c.name, c.value);
  // A refused option records nothing, and calling SetLibraryOption directly must also return
  // false, which shows the dispatcher really fell through to the library path.
  if (c.recorded.empty()) {
    EXPECT_TRUE(engine.Settings.OptionNames.empty());
    EXPECT_FALSE(engine.SetLibraryOption(c.name, c.value));
    return;
  }
  // Renamed and prefixed names are recorded under the library name: "gop" becomes "g" and reads
  // back 18, and "vb" becomes "b" on the video holder while "abt" becomes "bt" on the audio
  // holder.
  EXPECT_EQ(engine.Settings.OptionNames, std::vector<std::string>{c.recorded});
  EXPECT_EQ(OptionInt(HolderOf(c.holder), c.readBack), c.expected);
  // A successful fallback writes no log output.
  EXPECT_TRUE(logs.empty());
}

// The refused cases cover an unknown name with or without a type prefix, an empty name, an empty
// or whitespace-only value, the unparseable value "many", and the three-character name "g\0x",
// whose embedded NUL must not be cut down to "g".
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFallback,
    ::testing::Values(
        FallbackCase{"codec_g", "g", "15", "g", kVideo, "g", 15},
        FallbackCase{"old_gop_name", "gop", "18", "g", kVideo, "g", 18},
        FallbackCase{"bufsize_video", "bufsize", "327680", "bufsize", kVideo, "bufsize", 327680},
        FallbackCase{"bufsize_audio", "bufsize", "327680", "bufsize", kAudio, "bufsize", 327680},
        FallbackCase{"maxrate", "maxrate", "9000000", "maxrate", kVideo, "maxrate", 9000000},
        FallbackCase{"format_packetsize", "packetsize", "2324", "packetsize", kFormat, "packetsize", 2324},
        FallbackCase{"scaler_flags", "sws_flags", "bilinear", "sws_flags", kScaler, "sws_flags", SWS_BILINEAR},
        FallbackCase{"video_prefix", "vb", "1200000", "b", kVideo, "b", 1200000},
        FallbackCase{"audio_prefix", "abt", "4000", "bt", kAudio, "bt", 4000},
        FallbackCase{"subtitle_flags", "flags", "+bitexact", "flags", kSubtitle, "flags", AV_CODEC_FLAG_BITEXACT},
        FallbackCase{"unknown", "nosuchoption", "1", "", kVideo, nullptr, 0},
        FallbackCase{"unknown_with_prefix", "vnosuch", "1", "", kVideo, nullptr, 0},
        FallbackCase{"empty_name", "", "1", "", kVideo, nullptr, 0},
        FallbackCase{"empty_value", "g", "", "", kVideo, nullptr, 0},
        FallbackCase{"blank_value", "g", " \t", "", kVideo, nullptr, 0},
        FallbackCase{"bad_value", "g", "many", "", kVideo, nullptr, 0},
        FallbackCase{"nul_in_name", std::string("g\0x", 3), "5", "", kVideo, nullptr, 0}),
    [](const ::testing::TestParamInfo<FallbackCase> &caseInfo) { return std::string(caseInfo.param.label); });

TEST_F(OptionTest, BitRateReachesEveryTypeThatHasIt) {
  // The name "b" is recorded once, yet its value lands on every codec holder that has a bit rate.
  engine.SetOption("b", "1150000");
  EXPECT_EQ(engine.Settings.OptionNames, std::vector<std::string>{"b"});
  EXPECT_EQ(OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get(), "b"), 1150000);
  EXPECT_EQ(OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get(), "b"), 1150000);
  EXPECT_EQ(OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_DATA].get(), "b"), 1150000);
  // No subtitle encoder takes a bit rate.
  EXPECT_NE(OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_SUBTITLE].get(), "b"), 1150000);
}

TEST_F(OptionTest, RecordedNamesKeepOrderAndDuplicates) {
  // Lines are name=value pairs. The unknown "nosuch" is dropped, the duplicate "g" is recorded
  // twice in input order, and the later value wins, so the video GOP reads 24.
  engine.ApplyOptionText("g=12\nvb=800000\nnosuch=1\ng=24");
  EXPECT_EQ(engine.Settings.OptionNames, (std::vector<std::string>{"g", "b", "g"}));
  EXPECT_EQ(OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get(), "g"), 24);
}

// Private options are accepted (true) but go into pending maps; "+scan_offset" is stored as the
// string "1".
TEST_F(OptionTest, PrivateMuxerAndEncoderOptionsArePending) {
  EXPECT_TRUE(engine.SetLibraryOption("muxrate", "1411200"));
  EXPECT_TRUE(engine.SetLibraryOption("preload", "440000"));
  EXPECT_TRUE(engine.SetLibraryOption("flags", "+scan_offset"));
  EXPECT_EQ(engine.Settings.PendingMuxerOptions.at("muxrate"), "1411200");
  EXPECT_EQ(engine.Settings.PendingMuxerOptions.at("preload"), "440000");
  EXPECT_EQ(engine.Settings.PendingVideoEncoderOptions.at("scan_offset"), "1");
  // They are not generic options, so there is nothing to copy later.
  EXPECT_TRUE(engine.Settings.OptionNames.empty());
}

TEST_F(OptionTest, ScanOffsetIsSplitFromGenericFlags) {
  // From a mixed flags string, scan_offset goes to the pending encoder options, the rest is
  // applied as the generic "flags" option and recorded, and both psnr and bitexact must be set.
  EXPECT_TRUE(engine.SetLibraryOption("flags", "+psnr+scan_offset+bitexact"));
  EXPECT_EQ(engine.Settings.PendingVideoEncoderOptions.at("scan_offset"), "1");
  EXPECT_EQ(engine.Settings.OptionNames, std::vector<std::string>{"flags"});
  const int64_t flags = OptionInt(engine.Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get(), "flags");
  EXPECT_EQ(flags & (AV_CODEC_FLAG_PSNR | AV_CODEC_FLAG_BITEXACT), AV_CODEC_FLAG_PSNR | AV_CODEC_FLAG_BITEXACT);
  // Clearing with a minus sign stores "0" rather than removing the entry, so at() still finds it.
  EXPECT_TRUE(engine.SetLibraryOption("flags", "-scan_offset"));
  EXPECT_EQ(engine.Settings.PendingVideoEncoderOptions.at("scan_offset"), "0");
}

TEST_F(OptionTest, LibraryDebugRaisesVerbosity) {
  const int before = LibAVUtil.av_log_get_level();
  engine.Settings.Verbose = 0;
  // Setting the library option "debug" also raises the engine's own verbosity from 0 to 2.
  EXPECT_TRUE(engine.SetLibraryOption("debug", "1"));
  EXPECT_EQ(engine.Settings.Verbose, 2);
  EXPECT_EQ(LibAVUtil.av_log_get_level(), AV_LOG_DEBUG);
  EXPECT_EQ(SavedLibraryLogLevel(), AV_LOG_DEBUG);
  // Restores the global library log level so later tests are unaffected.
  LibAVUtil.av_log_set_level(before);
}

TEST_F(OptionTest, VerbosityOptionSetsTheLibraryLevel) {
  const int before = LibAVUtil.av_log_get_level();
  // Verbosity 0 maps to the library's error level, both live and saved.
  engine.SetOption("v", "0");
  EXPECT_EQ(engine.Settings.Verbose, 0);
  EXPECT_EQ(LibAVUtil.av_log_get_level(), AV_LOG_ERROR);
  EXPECT_EQ(SavedLibraryLogLevel(), AV_LOG_ERROR);
  LibAVUtil.av_log_set_level(before);
}

// ---- Copying recorded options -----------------------------------------------

struct CopyCase {
  // The option flag bits an option must contain to be copied, for example 17 = video (16) |
  // encoding (1).
  int mask;
  bool video;  // a video codec context, else audio
  int64_t bitRate, gopSize;  // -1: not copied
  bool psnr;
};

class CopyRecorded : public OptionTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyRecorded, CopiesOnlyOptionsWhoseFlagsContainTheMask) {
  const CopyCase &c = GetParam();
  // This records b, g, flags and packetsize; nosuch is unknown and is never recorded.
  engine.ApplyOptionText("b=1150000\ng=15\nflags=+psnr\npacketsize=2324\nnosuch=3");
  // The smart pointer owns the context; ASSERT stops the test before a null context is
  // dereferenced.
  CodecContextPtr target(LibAVCodec.avcodec_alloc_context3(nullptr));
  ASSERT_TRUE(target);
  target->codec_type = c.video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  // The fresh context's own defaults are kept so a -1 case can be checked against them.
  const int64_t defaultBitRate = target->bit_rate;
  const int defaultGop = target->gop_size;
  // The holder matches the target's media type, so the values come from the same holder the
  // options were set on.
  void *holder = engine.Settings.CodecOptions[c.video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO].get();
  engine.CopyRecordedOptions(target.get(), holder, c.mask);
  // With mask 9 (audio encoding), b is copied as 1150000 but the video-only g leaves gop_size at
  // its default; with a decoding mask, both keep their defaults.
  EXPECT_EQ(target->bit_rate, c.bitRate < 0 ? defaultBitRate : c.bitRate);
  EXPECT_EQ(target->gop_size, c.gopSize < 0 ? defaultGop : c.gopSize);
  // psnr is expected in all four cases, so the flags option carries every mask used here.
  EXPECT_EQ((target->flags & AV_CODEC_FLAG_PSNR) != 0, c.psnr);
}

// 17 video encoding, 9 audio encoding, 18 video decoding, 10 audio decoding.
INSTANTIATE_TEST_SUITE_P(Masks, CopyRecorded,
                         ::testing::Values(CopyCase{17, true, 1150000, 15, true},
                                           CopyCase{9, false, 1150000, -1, true},
                                           // Bit rate and GOP are encoding options only.
                                           CopyCase{18, true, -1, -1, true},
                                           CopyCase{10, false, -1, -1, true}));

TEST_F(OptionTest, CopyRecordedOptionsOntoFormatContexts) {
  engine.ApplyOptionText("packetsize=2048\nb=64000");
  FormatContextPtr output(LibAVFormat.avformat_alloc_context());
  FormatContextPtr input(LibAVFormat.avformat_alloc_context());
  // The same recorded list is copied twice, once with the encoding mask and once with the decoding
  // mask, so that packetsize can be seen reaching only the output.
  engine.CopyRecordedOptions(output.get(), engine.Settings.FormatOptions.get(), AV_OPT_FLAG_ENCODING_PARAM);
  engine.CopyRecordedOptions(input.get(), engine.Settings.FormatOptions.get(), AV_OPT_FLAG_DECODING_PARAM);
  EXPECT_EQ(output->packet_size, 2048u);
  EXPECT_EQ(input->packet_size, 0u);  // an encoding option only
  // Null objects are ignored.
  engine.CopyRecordedOptions(nullptr, engine.Settings.FormatOptions.get(), 1);
  engine.CopyRecordedOptions(output.get(), nullptr, 1);
}

}  // namespace
}  // namespace kelvaro::testing
