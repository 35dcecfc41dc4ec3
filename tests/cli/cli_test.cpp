/*
 * Runs kelvaro-convert end to end and also calls its argument parser directly. Each fixture test
 * writes Ogg tones into a fresh temporary folder, runs the tool through RunConverter, checks the
 * exit status and the words of its output, and then decodes the results to check codec, length,
 * tags, channels or sample rate. The cases cover the default MP3 conversion beside the source with
 * a counter on a repeated name, parallel jobs where bad inputs fail alone, overrides, usage errors
 * with status 2 against help and listing with status 0, and an output folder that cannot be
 * created.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "cli/command_line.h"
#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

// Libraries are ensured before each test. Ogg writes a tone of the given length, one second by
// default, into this test's own folder.
class ConvertTool : public ::testing::Test {
 protected:
  void SetUp() override { tm::EnsureLibraries(); }
  std::string Ogg(const std::string &name, double seconds = 1.0) {
    tm::ToneSpec spec = tm::OggTone();
    spec.seconds = seconds;
    return tm::WriteTone(dir_.Path() / name, spec);
  }
  tm::TempDir dir_;
};

// The first run writes "<stem> (MP3 MPEG Layer-3).mp3" beside the source. A second run of the same
// input finds that name taken and adds " [1]" inside the parentheses instead of overwriting, and
// still counts one file converted.
TEST_F(ConvertTool, ConvertsOggToMp3BesideTheSourceAndCountsUpOnASecondRun) {
  const std::string input = Ogg("song one.ogg");
  RunResult first = RunConverter({input});
  ASSERT_EQ(first.status, 0) << first.output;
  const fs::path expected = dir_.Path() / "song one (MP3 MPEG Layer-3).mp3";
  ASSERT_TRUE(fs::exists(expected)) << first.output;
  const tm::MediaFacts facts = tm::DecodeFile(expected);
  const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.codecName, "mp3");
  EXPECT_EQ(audio.decodeErrors, 0);
  EXPECT_NEAR(audio.DecodedSeconds(), 1.0, 0.1);
  // The source's tags travel with the conversion.
  for (const auto &[key, value] : tm::DefaultTags()) EXPECT_EQ(facts.Tag(key), value) << key;

  RunResult second = RunConverter({input});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(fs::exists(dir_.Path() / "song one (MP3 MPEG Layer-3 [1]).mp3")) << second.output;
  EXPECT_NE(second.output.find("1 converted, 0 failed, 0 stopped"), std::string::npos) << second.output;
}

// There are six inputs: four valid tones, a text file named .ogg and a path that does not exist.
// The output folder is two levels deeper than anything that exists, so it must be created. The two
// bad inputs fail on their own while all four tones convert, and the status is 1.
TEST_F(ConvertTool, SeveralJobsConvertEveryFileAndABadOneFailsAlone) {
  std::vector<std::string> arguments = {"--jobs", "2", "--format", "flac", "--output", (dir_.Path() / "out/a/b").string()};
  for (int i = 0; i < 4; ++i) arguments.push_back(Ogg("in" + std::to_string(i) + ".ogg", 0.5));
  arguments.push_back(tm::WriteText(dir_.Path() / "notes.ogg", "not a sound"));
  arguments.push_back((dir_.Path() / "missing.ogg").string());
  const RunResult result = RunConverter(arguments);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("4 converted, 2 failed, 0 stopped"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("missing.ogg: no such file or directory"), std::string::npos) << result.output;
  for (int i = 0; i < 4; ++i) {
    const fs::path output = dir_.Path() / "out/a/b" / ("in" + std::to_string(i) + " (FLAC Free Lossless Audio Codec).flac");
    EXPECT_TRUE(fs::exists(output)) << output;
  }
}

// Only the channel count and sample rate are checked in the decoded output; the bit rate is passed
// without being checked.
TEST_F(ConvertTool, OverridesReachTheOutput) {
  const std::string input = Ogg("in.ogg");
  const RunResult result = RunConverter({"--channels", "1", "--sample-rate", "22050", "--audio-bitrate", "64", input});
  ASSERT_EQ(result.status, 0) << result.output;
  const auto facts = tm::DecodeFile(dir_.Path() / "in (MP3 MPEG Layer-3).mp3");
  EXPECT_EQ(facts.First(AVMEDIA_TYPE_AUDIO).channels, 1);
  EXPECT_EQ(facts.First(AVMEDIA_TYPE_AUDIO).sampleRate, 22050);
}

// The tool exits with status 2 for usage errors and 0 for --help and --list-formats. Each case
// checks only that the given words appear somewhere in the output.
TEST_F(ConvertTool, UsageErrorsAndUnknownFormats) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{}, 2, "no files to convert"},
      {{"--jobs", "0", "x.ogg"}, 2, "--jobs takes a positive whole number"},
      {{"--bogus", "x.ogg"}, 2, "unknown option --bogus"},
      {{"--format", "mp5", "x.ogg"}, 2, "mp3"},
      {{"--option", "novalue", "x.ogg"}, 2, "--option takes NAME=VALUE"},
      {{"--help"}, 0, "Usage: kelvaro-convert"},
      {{"--list-formats"}, 0, "MP3 MPEG Layer-3 (*.mp3)"},
  };
  for (const Case &c : cases) {
    const RunResult result = RunConverter(c.arguments);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
}

TEST_F(ConvertTool, AnOutputFolderThatCannotBeCreatedStopsBeforeAnythingRuns) {
  const std::string blocker = tm::WriteText(dir_.Path() / "file", "x");
  const std::string input = Ogg("in.ogg");
  const RunResult result = RunConverter({"--output", blocker + "/sub", input});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.output.find("converted"), std::string::npos) << result.output;
  EXPECT_FALSE(fs::exists(dir_.Path() / "in (MP3 MPEG Layer-3).mp3"));
}

// Both "--option VALUE" and "--option=VALUE" append to the same list in the order given. "--" ends
// option parsing, so "--b.ogg" after it is taken as a file. Giving --output clears SameFolder.
TEST(ConvertToolArguments, OptionsKeepTheirOrderAndValues) {
  cli::TCommandLine line;
  std::string error;
  ASSERT_TRUE(cli::ParseCommandLine({"--option", "ab=128000", "--option=ar=22050", "--input-option", "ss=1", "--size",
                                     "320x240", "--output", "o", "a.ogg", "--", "--b.ogg"},
                                    line, error))
      << error;
  EXPECT_EQ(line.OutputOptions, (std::vector<std::string>{"ab=128000", "ar=22050"}));
  EXPECT_EQ(line.InputOptions, (std::vector<std::string>{"ss=1"}));
  EXPECT_EQ(line.Width, 320);
  EXPECT_EQ(line.Height, 240);
  EXPECT_FALSE(line.SameFolder);
  EXPECT_EQ(line.Files, (std::vector<std::string>{"a.ogg", "--b.ogg"}));
}

}  // namespace
}  // namespace kelvaro
