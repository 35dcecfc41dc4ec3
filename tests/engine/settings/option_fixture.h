// A prepared task with its log captured, for the option tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "engine/engine.h"

namespace kelvaro::testing {

class OptionTest : public ::testing::Test {
 protected:
  // Loads the media libraries from the default folder before the engine is prepared, and a load
  // failure stops the test with the library's error text. OnLog is installed after Prepare, so
  // only lines logged from then on land in logs.
  void SetUp() override {
    ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
    engine.Prepare();
    engine.OnLog = [this](TCustomFFmpeg *, int level, const std::string &text) { logs.emplace_back(level, text); };
  }

  // The message the option text fails with, or "<no failure>".
  std::string FailureOf(const std::string &text) {
    // Only FFMpegException is caught here, so any other exception still escapes and fails the
    // test.
    try {
      engine.ApplyOptionText(text);
    } catch (const FFMpegException &error) {
      return error.what();
    }
    return "<no failure>";
  }

  bool Logged(int level, const std::string &text) const {
    for (const auto &line : logs)
      if (line.first == level && line.second == text) return true;
    return false;
  }

  static int64_t OptionInt(void *holder, const char *name) {
    // If the read fails, the EXPECT names the option and -12345 comes back as the value.
    int64_t value = -12345;
    EXPECT_GE(LibAVUtil.av_opt_get_int(holder, name, 0, &value), 0) << name;
    return value;
  }

  TCustomFFmpeg engine;
  // Level and text of each logged line, in the order they arrived; only a test itself clears it.
  std::vector<std::pair<int, std::string>> logs;
};

}  // namespace kelvaro::testing
