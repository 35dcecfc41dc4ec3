// Shared fixture of the input and output file tests: a prepared task with
// its log captured, and a temporary folder for generated media.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/media/test_media.h"

namespace kelvaro::files_test {

class EngineFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testmedia::EnsureLibraries(); }

  void SetUp() override {
    engine.Prepare();
    engine.OnLog = [this](TCustomFFmpeg *, int, const std::string &text) { log.push_back(text); };
  }

  bool Logged(const std::string &part) const {
    for (const std::string &line : log)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  testmedia::TempDir dir;
  TCustomFFmpeg engine;
  std::vector<std::string> log;
};

}  // namespace kelvaro::files_test
