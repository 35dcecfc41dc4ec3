/*
 * Tests the process-wide set of media library bindings: loading the whole set from a folder or the
 * system search, repeated and refused loads, the smaller probe set, and the helpers that turn
 * library error codes, rationals and log levels into program values. Bindings are globals shared
 * by every test in the process, so the MediaLibrarySet fixture unloads before and after each test.
 * The boolean passed to each load picks versioned file names such as libavcodec.so.59, or plain
 * ones such as libavcodec.so. Stub folders supply libraries that provoke particular outcomes, and
 * ObjectPathOf with SameFile tell which file a bound function came from.
 */
#include "binding/media_libraries.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "binding/module_loader.h"
#include "tests/binding/test_support.h"

namespace kelvaro {
namespace {

using test::ObjectPathOf;
using test::SameFile;
using test::StubFolder;

// rfind starting at position 0 can only match at the start: for "abcd" and "ab" it returns 0, for
// "xab" it returns npos.
bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The order is fixed because one test records each binding's handle by index and compares them by
// index after a second load.
LibraryBinding *const kAllBindings[] = {&LibAVUtil,  &LibAVCodec,    &LibAVFormat, &LibSwScale,
                                        &LibAVFilter, &LibSwResample, &LibMyUtil};

// The library set is process-wide; every test starts and ends unloaded.
class MediaLibrarySet : public ::testing::Test {
 protected:
  void SetUp() override { UnloadMediaLibraries(); }
  void TearDown() override { UnloadMediaLibraries(); }
};

TEST_F(MediaLibrarySet, SystemInstallLoadsWithoutLibFolder) {
  // The runtime-support library is found in the build's lib folder; the media
  // libraries come from the system search because that folder lacks them.
  ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
  EXPECT_TRUE(MediaLibrariesLoaded());
  for (const LibraryBinding *binding : kAllBindings) EXPECT_TRUE(binding->IsBound()) << binding->DisplayName();
  // The versioned flag gives the codec library its major-numbered name. The runtime-support
  // library has no suffix either way.
  EXPECT_EQ(LibAVCodec.FileName(), "libavcodec.so.59");
  EXPECT_EQ(LibMyUtil.FileName(), "libmyutil.so");
  EXPECT_TRUE(SameFile(ObjectPathOf(LibMyUtil.my_strtol), DefaultLibraryFolder() + "/libmyutil.so"));
  // Library version numbers pack the major number from bit 16 up, so shifting right by 16 leaves
  // 59. For example, (6 << 16) | (1 << 8) | 100 encodes 6.1.100.
  EXPECT_EQ(LibAVCodec.avcodec_version() >> 16, 59u);
  EXPECT_NE(LibAVCodec.avcodec_find_encoder_by_name("flac"), nullptr);
  // After a load, the saved level matches the level the library currently reports.
  EXPECT_EQ(SavedLibraryLogLevel(), LibAVUtil.av_log_get_level());
}

// Load, use and unload again and again, as failed loads followed by a retry
// do; under the leak sanitizer this also shows unloading leaves nothing
// behind.
TEST_F(MediaLibrarySet, RepeatedLoadUseAndUnload) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << "cycle " << cycle << ": " << MediaLibrariesError();
    EXPECT_NE(LibAVCodec.avcodec_find_decoder_by_name("vorbis"), nullptr) << "cycle " << cycle;
    EXPECT_NE(LibAVFormat.av_find_input_format("ogg"), nullptr) << "cycle " << cycle;
    char text[16];
    // Formatting cycle 0, 1 or 2 with "%d" writes one digit, so the return value is 1.
    EXPECT_EQ(LibMyUtil.my_snprintf(text, sizeof text, "%d", cycle), 1);
    UnloadMediaLibraries();
    EXPECT_FALSE(MediaLibrariesLoaded());
    EXPECT_FALSE(LibAVCodec.IsBound());
  }
}

TEST_F(MediaLibrarySet, SecondLoadAfterSuccessTouchesNothing) {
  ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
  std::vector<void *> handles;
  for (const LibraryBinding *binding : kAllBindings) handles.push_back(binding->Handle());

  // A folder whose scaler would be refused, under plain names: neither may
  // be looked at, and the versioned flag is not rewritten.
  EXPECT_TRUE(LoadMediaLibraries(StubFolder("wrong_major"), false));
  for (size_t i = 0; i < handles.size(); ++i)
    EXPECT_EQ(kAllBindings[i]->Handle(), handles[i]) << kAllBindings[i]->DisplayName();
  EXPECT_EQ(LibAVCodec.FileName(), "libavcodec.so.59");
  EXPECT_TRUE(SameFile(ObjectPathOf(LibMyUtil.my_strtol), DefaultLibraryFolder() + "/libmyutil.so"));
}

TEST_F(MediaLibrarySet, FailureUnloadsEverythingAndTheNextLoadStartsAgain) {
  // This folder holds a good scaler but no runtime-support library, so the
  // last library of the set fails after all the others were loaded.
  const std::string folder = StubFolder("swscale_major6");
  // The scaler here passes its version check; the load then fails on libmyutil.so, which neither
  // the folder nor the system provides.
  EXPECT_FALSE(LoadMediaLibraries(folder, true));
  EXPECT_FALSE(MediaLibrariesLoaded());
  EXPECT_TRUE(StartsWith(MediaLibrariesError(), "Load libraray libmyutil.so error: ")) << MediaLibrariesError();
  for (const LibraryBinding *binding : kAllBindings) {
    EXPECT_FALSE(binding->IsLoaded()) << binding->DisplayName();
    EXPECT_FALSE(binding->IsBound()) << binding->DisplayName();
  }

  // After a failure the next load starts from nothing: it succeeds from the default folder and
  // clears the error text.
  ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
  EXPECT_TRUE(MediaLibrariesLoaded());
  EXPECT_TRUE(MediaLibrariesError().empty()) << MediaLibrariesError();
  for (const LibraryBinding *binding : kAllBindings) EXPECT_TRUE(binding->IsBound()) << binding->DisplayName();
  // The scaler was loaded afresh, from the new folder's search this time.
  EXPECT_FALSE(SameFile(ObjectPathOf(LibSwScale.sws_scale), folder + "/libswscale.so.6"));
}

TEST_F(MediaLibrarySet, WrongMajorStopsTheSetWithItsText) {
  EXPECT_FALSE(LoadMediaLibraries(StubFolder("wrong_major"), true));
  EXPECT_EQ(MediaLibrariesError(), "Load libraray libswscale.so.6 error: version 5.1.100 found, major 6 expected");
  EXPECT_FALSE(LibAVCodec.IsLoaded()) << "loaded before the failure, so unloaded after it";
  EXPECT_FALSE(LibSwScale.IsLoaded());
}

TEST_F(MediaLibrarySet, PlainNamesWhenNotVersioned) {
  // The folder's libswscale.so.6 would be refused: it must not be tried.
  const std::string folder = StubFolder("wrong_major");
  ASSERT_TRUE(LoadMediaLibraries(folder, false)) << MediaLibrariesError();
  // With plain names each binding takes the bare .so name, so the folder's libswscale.so.6 is
  // never opened.
  const std::pair<const LibraryBinding *, const char *> expected[] = {
      {&LibAVUtil, "libavutil.so"},     {&LibAVCodec, "libavcodec.so"},     {&LibAVFormat, "libavformat.so"},
      {&LibSwScale, "libswscale.so"},   {&LibAVFilter, "libavfilter.so"},   {&LibSwResample, "libswresample.so"},
      {&LibMyUtil, "libmyutil.so"}};
  for (const auto &[binding, name] : expected) {
    EXPECT_EQ(binding->FileName(), name);
    EXPECT_TRUE(binding->IsBound()) << binding->DisplayName();
  }
  // The scaler comes from the system search because the folder has no plain libswscale.so. The
  // runtime-support library does come from the folder.
  EXPECT_FALSE(SameFile(ObjectPathOf(LibSwScale.sws_scale), folder + "/libswscale.so.6"));
  EXPECT_TRUE(SameFile(ObjectPathOf(LibMyUtil.my_strtol), folder + "/libmyutil.so"));
}

TEST_F(MediaLibrarySet, ProbeLoadNeedsOnlyItsFourLibraries) {
  // When nothing is loaded the text names LibAVCodec, so a single missing library is reported and
  // the codec is checked before LibAVUtil.
  EXPECT_EQ(ProbeLibrariesMissingText(), "LibAVCodec not loaded.");
  std::string error;
  ASSERT_TRUE(LoadProbeLibraries(DefaultLibraryFolder(), true, error)) << error;
  EXPECT_EQ(ProbeLibrariesMissingText(), "");
  // The probe set is the codec, format, util and scaler libraries; the filter and runtime-support
  // libraries stay unloaded.
  EXPECT_FALSE(LibAVFilter.IsLoaded());
  EXPECT_FALSE(LibMyUtil.IsLoaded());

  LibAVUtil.Unload();
  EXPECT_EQ(ProbeLibrariesMissingText(), "LibAVUtil not loaded.");
}

TEST_F(MediaLibrarySet, ProbeLoadFailureUnloadsItsLibraries) {
  std::string error;
  // The refused scaler fails the probe load, and every probe library loaded before it is unloaded
  // again.
  EXPECT_FALSE(LoadProbeLibraries(StubFolder("wrong_major"), true, error));
  EXPECT_EQ(error, "Load libraray libswscale.so.6 error: version 5.1.100 found, major 6 expected");
  EXPECT_FALSE(LibAVCodec.IsLoaded());
  EXPECT_FALSE(LibAVFormat.IsLoaded());
  EXPECT_FALSE(LibAVUtil.IsLoaded());
  EXPECT_FALSE(LibSwScale.IsLoaded());
}

// This test has no fixture, so the set may already be loaded from an earlier test; a second load
// then returns true without changes.
TEST(FileErrorText, EachCodeHasItsMessage) {
  // The causes are the library's own texts.
  ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
  struct Case {
    int code;
    const char *expected;
  };
  // Codes -2, -5, -12 and -22 are negated errno values, for a missing file, an I/O error, an
  // allocation failure and an invalid argument. Codes outside the special cases get the general
  // message with the library's text for the code.
  const Case cases[] = {
      {-2, "in.ogg: no such file or directory"},
      {-5, "in.ogg: I/O error occurred\r\nUsually that means that input file is truncated and/or corrupted."},
      {-12, "in.ogg: memory allocation error occurred"},
      {-22, "in.ogg: Error while parsing header: Invalid argument"},
      {AVERROR_INVALIDDATA, "in.ogg: Error while parsing header: Invalid data found when processing input"},
      {-42, "in.ogg: Unknown format"},
      {AVERROR_DEMUXER_NOT_FOUND, "in.ogg: Unknown format"},
      // The general message names the cause in the library's words.
      {-1, "in.ogg: Error while opening file: Operation not permitted"},
      {AVERROR(ENOSPC), "in.ogg: Error while opening file: No space left on device"},
      {AVERROR(EACCES), "in.ogg: Error while opening file: Permission denied"},
      {AVERROR(EMFILE), "in.ogg: Error while opening file: Too many open files"},
      {AVERROR_EOF, "in.ogg: Error while opening file: End of file"},
      {-100000, "in.ogg: Error while opening file: Error number -100000 occurred"},
  };
  for (const Case &c : cases) EXPECT_EQ(FileErrorText("in.ogg", c.code), c.expected) << "code " << c.code;
}

// The help text shows the naming patterns with a single percent sign; no doubled percent sign may
// remain.
TEST(FileErrorText, ImageNameSyntaxShowsPatternsWithSinglePercent) {
  const std::string text = FileErrorText("a.jpg", -33);
  EXPECT_TRUE(StartsWith(text, "a.jpg: Incorrect image filename syntax")) << text;
  EXPECT_NE(text.find("'img%d.jpg'"), std::string::npos) << text;
  EXPECT_NE(text.find("'img%03d.jpg'"), std::string::npos) << text;
  EXPECT_NE(text.find("Use '%d' to specify the image number"), std::string::npos) << text;
  EXPECT_EQ(text.find("%%"), std::string::npos) << text;
}

TEST(FileErrorText, SubjectIsNotAFormat) {
  // A file name with a percent sign is shown as it is, never interpreted.
  EXPECT_EQ(FileErrorText("100%s.wav", -2), "100%s.wav: no such file or directory");
}

// Opening real files: the library's code, turned into the user's message.
class OpenErrorClassification : public ::testing::Test {
 protected:
  // The folder name carries the process id, so concurrent test processes do not share a folder.
  void SetUp() override {
    ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
    folder_ = std::filesystem::temp_directory_path() / ("kelvaro-open-error-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Returns the raw open code. Only a successful open leaves a context that needs closing.
  int OpenCode(const std::string &path) {
    AVFormatContext *context = nullptr;
    const int code = LibAVFormat.avformat_open_input(&context, path.c_str(), nullptr, nullptr);
    if (code >= 0) LibAVFormat.avformat_close_input(&context);
    return code;
  }

  std::filesystem::path folder_;
};

TEST_F(OpenErrorClassification, FileContentsPickTheMessage) {
  struct Case {
    const char *name;
    std::optional<std::string> contents;  // none: the file is not created
    int openCode;
    const char *message;
  };
  // FLAC magic, which the probe recognises, followed by a broken header.
  static constexpr char kBrokenFlac[] = "fLaC\xff\xff\xff\xff\x00\x01\x02\x03garbagegarbage";
  // The text file and the broken FLAC file produce the same open code. Classifying by the file's
  // contents is what gives them different messages; a missing file gives the not-found code
  // instead.
  const Case cases[] = {
      {"notes.txt", std::string("Shopping list:\nmilk\nbread\n"), AVERROR_INVALIDDATA, "Unknown format"},
      {"broken.flac", std::string(kBrokenFlac, sizeof kBrokenFlac - 1), AVERROR_INVALIDDATA,
       "Error while parsing header: Invalid data found when processing input"},
      {"absent.wav", std::nullopt, AVERROR(ENOENT), "no such file or directory"},
  };
  for (const Case &c : cases) {
    const std::string path = (folder_ / c.name).string();
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is opened.
    if (c.contents) std::ofstream(path, std::ios::binary) << *c.contents;
    const int code = OpenCode(path);
    // ASSERT stops the loop at the first case whose code differs, before its message is checked.
    ASSERT_EQ(code, c.openCode) << c.name << ": " << ErrorText(code);
    EXPECT_EQ(FileErrorText(path, ClassifyOpenError(path, code)), path + ": " + c.message) << c.name;
  }
}

// The bound stand-ins for the headers' inline helpers must agree with them.
TEST(RationalHelpers, AgreeWithTheHeaderInlines) {
  // Values include zero numerators and denominators, negative signs on either part, and 32-bit
  // extremes, so the comparison covers sign and infinity handling.
  const AVRational values[] = {{1, 2}, {2, 4},   {-1, 2}, {1, -2}, {0, 1}, {0, 0},      {1, 0},
                               {-1, 0}, {3, 7}, {30000, 1001}, {INT32_MAX, 1}, {1, INT32_MAX}, {-7, -3}};
  for (const AVRational a : values) {
    for (const AVRational b : values)
      EXPECT_EQ(CompareQ(a, b), av_cmp_q(a, b)) << a.num << "/" << a.den << " vs " << b.num << "/" << b.den;
    // With a zero denominator the double is infinite or NaN, and NaN never compares equal, so only
    // finite values are compared.
    if (a.den != 0) {
      EXPECT_DOUBLE_EQ(Q2D(a), av_q2d(a));
    }
    EXPECT_EQ(InvQ(a).num, av_inv_q(a).num);
    EXPECT_EQ(InvQ(a).den, av_inv_q(a).den);
  }
}

TEST(ErrorText, LibraryTextWhenBoundFallbackOtherwise) {
  // With nothing bound, ErrorText falls back to a generic text built from the number;
  // AVERROR(ENOENT) is -2.
  UnloadMediaLibraries();
  EXPECT_EQ(ErrorText(AVERROR(ENOENT)), "Error number -2 occurred");
  ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
  EXPECT_EQ(ErrorText(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(ErrorText(AVERROR_INVALIDDATA), "Invalid data found when processing input");
}

TEST(LogLevels, EngineAndLibraryScalesTranslate) {
  struct Case {
    int engine;
    int library;
  };
  // Engine levels below 0 map to quiet, 0 to error, 1 to info, 2 to debug, and 3 or above to
  // trace.
  const Case toLibrary[] = {{-5, AV_LOG_QUIET}, {-1, AV_LOG_QUIET}, {0, AV_LOG_ERROR}, {1, AV_LOG_INFO},
                            {2, AV_LOG_DEBUG},  {3, AV_LOG_TRACE}, {9, AV_LOG_TRACE}};
  for (const Case &c : toLibrary) EXPECT_EQ(ToLibraryLogLevel(c.engine), c.library) << "engine " << c.engine;

  // Several library levels fall onto one engine level, for example panic, fatal and error all onto
  // 0.
  const Case fromLibrary[] = {{-1, AV_LOG_QUIET},  {0, AV_LOG_PANIC},   {0, AV_LOG_FATAL}, {0, AV_LOG_ERROR},
                              {1, AV_LOG_WARNING}, {1, AV_LOG_INFO},    {2, AV_LOG_VERBOSE},
                              {2, AV_LOG_DEBUG},   {3, AV_LOG_TRACE}};
  for (const Case &c : fromLibrary) EXPECT_EQ(FromLibraryLogLevel(c.library), c.engine) << "library " << c.library;

  // Converting each engine level from -1 to 3 to the library scale and back must return the same
  // level.
  for (int engine = -1; engine <= 3; ++engine) EXPECT_EQ(FromLibraryLogLevel(ToLibraryLogLevel(engine)), engine);
}

}  // namespace
}  // namespace kelvaro
