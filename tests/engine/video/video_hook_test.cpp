// The "vhook" option and the hook modules it loads.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tests/engine/settings/option_fixture.h"

namespace kelvaro::testing {
namespace {

// Holds everything the media libraries log during a test; CaptureLibraryLog fills it and SetUp
// clears it.
std::string libraryLog;

// The context and level are ignored, so lines of every level are kept; vsnprintf cuts a message
// longer than 1023 characters.
void CaptureLibraryLog(void *, int, const char *format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  libraryLog += line;
}

// Loads the test hook module itself to reach its call log, which records configure (C), process
// (P) and release (R) calls, then routes the libraries' log into libraryLog. TearDown puts the
// default log callback back.
class VideoHooks : public OptionTest {
 protected:
  void SetUp() override {
    OptionTest::SetUp();
    module = LoadModuleFromFolder(std::string(), KELVARO_TEST_HOOK);
    ASSERT_NE(module, nullptr);
    callLog = reinterpret_cast<const char *(*)()>(ResolveSymbol(module, "HookCallLog"));
    resetLog = reinterpret_cast<void (*)()>(ResolveSymbol(module, "HookResetLog"));
    ASSERT_TRUE(callLog && resetLog);
    // Cleared so that calls made by earlier tests in the same process do not show.
    resetLog();
    libraryLog.clear();
    LibAVUtil.av_log_set_callback(CaptureLibraryLog);
  }
  void TearDown() override { LibAVUtil.av_log_set_callback(LibAVUtil.av_log_default_callback); }

  std::string Calls() const { return callLog(); }

  // Runs the task's hooks over a one-byte picture; returns that byte.
  int RunOnce(int64_t ptsUs) {
    // The tests expect the byte to come back as the number of hooks that ran: 2 with two hooks, 1
    // with one.
    uint8_t pixel = 0;
    THookPicture picture{{&pixel, nullptr, nullptr, nullptr}, {1, 0, 0, 0}};
    // The picture is declared as 2x2 YUV 4:2:0 with only plane 0 set, with linesize 1; the time is
    // in microseconds.
    engine.Settings.HookList.Run(&picture, AV_PIX_FMT_YUV420P, 2, 2, ptsUs);
    return pixel;
  }

  ModuleHandle module = nullptr;
  const char *(*callLog)() = nullptr;
  void (*resetLog)() = nullptr;
};

// The module's log counts the words it is given, path included. With a bar, everything after it is
// one argument (C2[a b]); without one, each blank-separated word is its own argument (C3[a][b]).
TEST_F(VideoHooks, SplitsAtBarWhenThereIsOneElseAtBlanks) {
  const std::string path = KELVARO_TEST_HOOK;
  engine.SetOption("vhook", path + "|a b");
  EXPECT_EQ(Calls(), "C2[a b];");
  resetLog();
  engine.SetOption("vhook", path + " a b");
  EXPECT_EQ(Calls(), "C3[a][b];");
  resetLog();
  engine.SetOption("vhook", path + "  x   y ");  // runs of blanks are one separator
  EXPECT_EQ(Calls(), "C3[x][y];");
  EXPECT_EQ(engine.Settings.UsingVHook, 1);
}

// There are 70 words plus the path, but only the first 63, path included, reach the module, so w62
// is the last to arrive and w63 is left out.
TEST_F(VideoHooks, AtMost63Words) {
  std::string text = KELVARO_TEST_HOOK;
  for (int i = 1; i <= 70; ++i) text += " w" + std::to_string(i);
  engine.SetOption("vhook", text);
  const std::string calls = Calls();
  EXPECT_EQ(calls.rfind("C63[w1]", 0), 0u) << calls;
  EXPECT_NE(calls.find("[w62];"), std::string::npos);
  EXPECT_EQ(calls.find("[w63]"), std::string::npos);
}

TEST_F(VideoHooks, SameModuleTwiceIsLoadedOnceAndRunsInOptionOrder) {
  const std::string path = KELVARO_TEST_HOOK;
  engine.SetOption("vhook", path);
  // Known by name, whatever the case: the loaded module is reused.
  std::string shouted = path;
  for (char &c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  engine.SetOption("vhook", shouted);
  resetLog();
  EXPECT_EQ(RunOnce(40000), 2);
  const std::string calls = Calls();
  const size_t first = calls.find("@40000/0/2x2;");
  ASSERT_NE(first, std::string::npos) << calls;
  // Two nodes with contexts of their own, the first added runs first.
  const int firstId = std::stoi(calls.substr(1));
  EXPECT_EQ(calls, "P" + std::to_string(firstId) + "@40000/0/2x2;P" + std::to_string(firstId + 1) +
                       "@40000/0/2x2;");
  // Releasing the task's resources releases each node once.
  resetLog();
  // Prepare starts a fresh task, which must release both nodes, empty the list and clear
  // UsingVHook.
  engine.Prepare();
  EXPECT_EQ(Calls(), "R" + std::to_string(firstId) + ";R" + std::to_string(firstId + 1) + ";");
  EXPECT_TRUE(engine.Settings.HookList.Empty());
  EXPECT_EQ(engine.Settings.UsingVHook, 0);
}

TEST_F(VideoHooks, ModuleWithoutConfigureTakesNoArguments) {
  const std::string path = KELVARO_TEST_HOOK_NO_CONFIGURE;
  engine.SetOption("vhook", path);
  EXPECT_EQ(RunOnce(0), 1);
  // The same path with an argument is refused, and the libraries' log says which entry point was
  // missing.
  EXPECT_EQ(FailureOf("vhook=" + path + " arg"), "Failed to add video hook function: " + path + " arg");
  EXPECT_NE(libraryLog.find("Failed to find Configure entrypoint in " + path + "\n"), std::string::npos)
      << libraryLog;
}

// One refused vhook value; label names the test instance.
struct HookFailure {
  const char *label;
  std::string value;
  std::string logged;  // in the libraries' log; empty: not checked
};

class VideoHookFailures : public VideoHooks, public ::testing::WithParamInterface<HookFailure> {};

TEST_P(VideoHookFailures, RefuseWithTheOptionText) {
  const HookFailure &c = GetParam();
  // Every value must be refused by an exception whose text repeats the value as given.
  try {
    engine.SetOption("vhook", c.value);
    ADD_FAILURE() << "accepted";
  } catch (const FFMpegException &error) {
    EXPECT_EQ(std::string(error.what()), "Failed to add video hook function: " + c.value);
  }
  if (!c.logged.empty()) {
    EXPECT_NE(libraryLog.find(c.logged), std::string::npos) << libraryLog;
  }
  // A refused value leaves no hook behind and UsingVHook at 0.
  EXPECT_TRUE(engine.Settings.HookList.Empty());
  EXPECT_EQ(engine.Settings.UsingVHook, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoHookFailures,
    ::testing::Values(
        HookFailure{"empty", "", ""}, HookFailure{"only_blanks", "   ", ""}, HookFailure{"only_bars", "|||", ""},
        HookFailure{"no_process", KELVARO_TEST_HOOK_NO_PROCESS,
                    std::string("Failed to find Process entrypoint in ") + KELVARO_TEST_HOOK_NO_PROCESS + "\n"},
        HookFailure{"configure_fails", std::string(KELVARO_TEST_HOOK) + " fail",
                    std::string("Failed to Configure ") + KELVARO_TEST_HOOK + "\n"},
        HookFailure{"not_loadable", "/nonexistent/hook.so", ""},
        // The system search would find a library of this name; a module
        // given with a folder must come from that folder or not at all.
        HookFailure{"missing_in_named_folder", "/nonexistent/libm.so.6", "/nonexistent/libm.so.6: "}),
    [](const ::testing::TestParamInfo<HookFailure> &caseInfo) { return std::string(caseInfo.param.label); });

}  // namespace
}  // namespace kelvaro::testing
