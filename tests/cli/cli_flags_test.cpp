// kelvaro-convert refuses what it cannot honour, before anything runs, and
// keeps file names from steering the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/command_line.h"
#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::limits {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

// Each case gives one flag and its value and then appends an input file. Parsing must accept or
// refuse as listed, and a refusal's message must begin with the flag's own name. Values are
// checked before anything runs: for example, "16384x16384" fails while "16384x4096" passes, even
// though both sides are the same allowed width.
TEST(CommandLineValues, AcceptsWellFormedAndRefusesTheRestNamingTheFlag) {
  struct Case {
    std::vector<std::string> arguments;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"--audio-bitrate", "2147483"}, true},
      {{"--audio-bitrate", "2147484"}, false},  // 2147484000 bit/s would wrap
      {{"--video-bitrate", "2147483"}, true},
      {{"--video-bitrate", "4294968"}, false},  // wraps to a small positive rate
      {{"--video-bitrate", "99999999999"}, false},
      {{"--sample-rate", "768000"}, true},
      {{"--sample-rate", "2000000000"}, false},
      {{"--format", ""}, false},
      {{"--format=", "x"}, false},
      {{"--aspect", "16:9"}, true},
      {{"--aspect", "1.7777"}, true},
      {{"--aspect", "-1:1"}, false},
      {{"--aspect", "4:0"}, false},
      {{"--aspect", "0"}, false},
      {{"--aspect", "-1.5"}, false},
      {{"--aspect", "4:3:2"}, false},
      {{"--aspect", "wide"}, false},
      {{"--size", "320x240"}, true},
      {{"--size", "321x240"}, false},
      {{"--size", "320x"}, false},
      {{"--size", "-320x240"}, false},
      {{"--size", "99999x99999"}, false},
      {{"--size", "16384x4096"}, true},
      {{"--size", "16384x16384"}, false},  // each side allowed, the picture too large to allocate
      {{"--rate", "29.97"}, true},
      {{"--rate", "30000/1001"}, true},
      {{"--rate", "ntsc"}, true},
      {{"--rate", "0"}, false},
      {{"--rate", "-25"}, false},
      {{"--rate", "25/0"}, false},
      {{"--rate", "fast"}, false},
      {{"--rate", "1e400"}, false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // A file is always present, so a refusal can only come from the flag's value and never from
    // there being nothing to convert.
    arguments.push_back("in.ogg");
    cli::TCommandLine commandLine;
    std::string error;
    const bool parsed = cli::ParseCommandLine(arguments, commandLine, error);
    EXPECT_EQ(parsed, c.accepted) << c.arguments[0] << " " << c.arguments[1] << ": " << error;
    // The flag name is cut at the first '='. So "--format=" becomes "--format", while a flag
    // without '=' is kept whole, because find gives npos and substr then takes the entire string.
    const std::string flag = c.arguments[0].substr(0, c.arguments[0].find('='));
    if (!parsed) {
      // rfind with start 0 matches only at position 0, so this checks that the message starts with
      // the flag.
      EXPECT_EQ(error.rfind(flag, 0), 0u) << error;
    }
  }
}

// CheckOptionNames returns the first unknown option name, quoted and prefixed by the flag it came
// with. It returns an empty string when every name is known. Known names such as "ar" and "ss" are
// passed over.
TEST(CommandLineValues, UnknownOptionNamesAreNamedWithTheirFlag) {
  cli::TCommandLine commandLine;
  commandLine.OutputOptions = {"ar=22050", "nosuch=1"};
  commandLine.InputOptions = {"ss=1"};
  // The predicate decides which names count as known. Here that is every name except "nosuch" and
  // "bogus".
  const auto known = [](const std::string &name) { return name != "nosuch" && name != "bogus"; };
  EXPECT_EQ(cli::CheckOptionNames(commandLine, known),
            "--option: 'nosuch' is neither an engine option nor an option of any codec or format");
  commandLine.OutputOptions = {"ar=22050"};
  commandLine.InputOptions = {"bogus=2"};
  EXPECT_EQ(cli::CheckOptionNames(commandLine, known).rfind("--input-option: 'bogus'", 0), 0u);
  commandLine.InputOptions = {};
  EXPECT_EQ(cli::CheckOptionNames(commandLine, known), "");
}

TEST(TerminalText, ControlCharactersAreEscapedAndTextIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"song.ogg", "song.ogg"},
      {"Lied für dich 歌.ogg", "Lied für dich 歌.ogg"},
      {"a\nb.ogg", "a\\nb.ogg"},
      {"red\x1b[31m.ogg", "red\\x1b[31m.ogg"},
      {"clear\x1b[2J\r", "clear\\x1b[2J\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b" "2J", "c1\\u009b2J"},  // the one-byte CSI, UTF-8 encoded
  };
  for (const auto &[text, shown] : cases) EXPECT_EQ(cli::EscapeControlCharacters(text), shown);
}

// SetUpTestSuite prepares the libraries once for the whole suite. Each test gets its own TempDir,
// where Ogg writes a tone of the given length. FilesIn counts every entry of that folder so a test
// can prove that nothing was written.
class ConvertToolLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tm::EnsureLibraries(); }
  std::string Ogg(const std::string &name, double seconds = 0.5) {
    tm::ToneSpec spec = tm::OggTone();
    spec.seconds = seconds;
    return tm::WriteTone(dir_ / name, spec);
  }
  size_t FilesIn() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir_.Path())) ++count;
    return count;
  }
  tm::TempDir dir_;
};

// Every case runs the real tool on the same source. A refused value must end with status 2, its
// output must name the flag, and no sanitizer report may appear. Unknown --option and
// --input-option names are refused the same way, before any conversion starts.
TEST_F(ConvertToolLimits, RefusedValuesAreUsageErrorsAndConvertNothing) {
  const std::string input = Ogg("in.ogg");
  const std::vector<std::vector<std::string>> cases = {
      {"--audio-bitrate", "2147484"},
      {"--video-bitrate", "2147484"},
      {"--format", ""},
      {"--aspect", "-1:1"},
      {"--rate", "0"},
      {"--option", "nosuchoption=1"},
      {"--input-option", "bogus_thing=2"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> arguments = c;
    arguments.push_back(input);
    const RunResult result = RunConverter(arguments);
    EXPECT_EQ(result.status, 2) << c[0] << "\n" << result.output;
    EXPECT_TRUE(Says(result, c[0])) << result.output;
    EXPECT_FALSE(Says(result, "runtime error")) << result.output;  // no sanitizer report
  }
  // All seven runs share one folder, so a single count after the loop covers every case.
  EXPECT_EQ(FilesIn(), 1u);  // only the source
}

TEST_F(ConvertToolLimits, LibraryOptionsOfAnyCodecOrFormatAreAccepted) {
  const std::string input = Ogg("in.ogg");
  // A generic codec option, an encoder's private one (libmp3lame) and a
  // demuxer's private one.
  const RunResult result = RunConverter(
      {"--option", "ab=96k", "--option", "reservoir=0", "--input-option", "probesize=100000", input});
  // Status 0 shows that each of the three options was taken as known.
  EXPECT_EQ(result.status, 0) << result.output;
}

// Options given with --option must win over what the chosen format would pick on its own. The
// check decodes the output and compares its sample rate, channel count and, where the case gives
// one, its bit rate.
TEST_F(ConvertToolLimits, UserOptionsOverrideTheProfile) {
  struct Case {
    const char *format;
    const char *extension;
    const char *label;
    std::vector<std::string> options;
    int sampleRate, channels;
    int64_t bitRate;  // 0: not checked
  };
  const Case cases[] = {
      // MP3 takes the source's 44100 Hz unless told otherwise.
      {"mp3", ".mp3", "MP3 MPEG Layer-3", {"ar=22050", "ac=1"}, 22050, 1, 0},
      // AC-3 fixes 48000 Hz and 192 kbit/s.
      {"ac3", ".ac3", "AC3 Dolby Digital AC-3", {"ar=44100", "ab=96000"}, 44100, 2, 96000},
  };
  for (const Case &c : cases) {
    const std::string input = Ogg(std::string("tone-") + c.format + ".ogg");
    std::vector<std::string> arguments = {"--format", c.format};
    for (const std::string &option : c.options) arguments.insert(arguments.end(), {"--option", option});
    arguments.push_back(input);
    const RunResult result = RunConverter(arguments);
    ASSERT_EQ(result.status, 0) << result.output;
    // The output name is the source stem followed by the format label in parentheses. For the
    // first case this gives "tone-mp3 (MP3 MPEG Layer-3).mp3".
    const fs::path output = dir_ / (std::string("tone-") + c.format + " (" + c.label + ")" + c.extension);
    const tm::StreamFacts audio = tm::DecodeFile(output).First(AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(audio.sampleRate, c.sampleRate) << c.format;
    EXPECT_EQ(audio.channels, c.channels) << c.format;
    if (c.bitRate) {
      EXPECT_EQ(audio.bitRate, c.bitRate) << c.format;
    }
  }
}

// Three inputs are given: a FIFO, an empty folder named like a media file, and one real tone. The
// counts in the summary add up to two, so the empty folder is reported but adds no file to them,
// while the good file still converts and the status is 1.
TEST_F(ConvertToolLimits, ANamedPipeIsRefusedAnEmptyFolderReportedAndTheBatchGoesOn) {
  const std::string pipe = (dir_ / "pipe.ogg").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string folder = (dir_ / "folder.ogg").string();
  fs::create_directory(folder);
  const std::string good = Ogg("good.ogg");
  // Nobody writes to the pipe: opening it would block the run for good.
  const RunResult result = RunConverter({pipe, folder, good});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_TRUE(Says(result, "1 converted, 1 failed, 0 stopped")) << result.output;
  EXPECT_TRUE(Says(result, pipe + ": is a named pipe, not a media file")) << result.output;
  // A folder gives the media files of its tree; this one has none.
  EXPECT_TRUE(Says(result, folder + ": holds no media files")) << result.output;
  EXPECT_TRUE(fs::exists(dir_ / "good (MP3 MPEG Layer-3).mp3"));
}

TEST_F(ConvertToolLimits, NamesAreEscapedOnATerminal) {
  const std::string input = Ogg("red\x1b[31mtone\n.ogg");
  const std::string missing = (dir_ / "gone\x1b[2J.ogg").string();
  // script(1) gives the converter a terminal for standard output and error.
  const std::string command = std::string(KELVARO_CONVERT_PATH) + " " + Quote(input) + " " + Quote(missing);
  std::string output;
  // script runs the command under a pseudo-terminal and discards its typescript to /dev/null. Its
  // input comes from /dev/null so it never waits for keys. The command is quoted twice: once for
  // the converter's arguments and once as script's own -c argument.
  FILE *pipe = popen(("script -qec " + Quote(command) + " /dev/null </dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
  pclose(pipe);
  EXPECT_NE(output.find("1 converted, 1 failed"), std::string::npos) << output;
  // Neither raw escape sequence may reach the terminal; only the escaped spellings checked below
  // may appear.
  EXPECT_EQ(output.find("\x1b[31m"), std::string::npos) << output;
  EXPECT_EQ(output.find("\x1b[2J"), std::string::npos) << output;
  EXPECT_NE(output.find("red\\x1b[31mtone\\n.ogg"), std::string::npos) << output;
  EXPECT_NE(output.find("gone\\x1b[2J.ogg"), std::string::npos) << output;
}

}  // namespace
}  // namespace kelvaro::limits
