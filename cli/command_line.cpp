#include "cli/command_line.h"

#include <charconv>

namespace kelvaro::cli {
namespace {

bool ParsePositive(const std::string &text, int &value) {
  const char *end = text.data() + text.size();
  auto [position, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && position == end && value > 0;
}

bool ParseSize(const std::string &text, int &width, int &height) {
  const auto x = text.find_first_of("xX*");
  return x != std::string::npos && ParsePositive(text.substr(0, x), width) && ParsePositive(text.substr(x + 1), height);
}

bool IsNameValue(const std::string &text) {
  const auto equals = text.find('=');
  return equals != std::string::npos && equals > 0;
}

}  // namespace

const char *UsageText() {
  return "Usage: kelvaro-convert [--format TEXT] [--output DIR | --same-folder] [--jobs N]\n"
         "                       [--channels 1|2] [--sample-rate HZ] [--audio-bitrate KBITS] [--video-bitrate KBITS]\n"
         "                       [--size WxH] [--aspect W:H] [--rate FPS]\n"
         "                       [--option NAME=VALUE]... [--input-option NAME=VALUE]...\n"
         "                       [--log-level quiet|error|info|debug|all]\n"
         "                       [--list-formats] [--version] [--help] FILE...\n"
         "\n"
         "Converts each FILE with an output profile (default: MP3). Results go beside\n"
         "their sources unless --output names a folder, which is created when missing.\n"
         "\n"
         "  --format TEXT          a profile's display text or its alias (see --list-formats)\n"
         "  --output DIR           write every result into DIR\n"
         "  --same-folder          write each result beside its source (the default)\n"
         "  --jobs N               convert N files at once (default: one per processor core)\n"
         "  --channels 1|2         output channels\n"
         "  --sample-rate HZ       output sample rate\n"
         "  --audio-bitrate KBITS  audio bit rate in kbit/s\n"
         "  --video-bitrate KBITS  video bit rate in kbit/s\n"
         "  --size WxH             video frame size\n"
         "  --aspect W:H           display aspect ratio\n"
         "  --rate FPS             video frame rate\n"
         "  --option NAME=VALUE    an engine option for every output (repeatable, in order)\n"
         "  --input-option N=V     an engine option for every input (repeatable, in order)\n"
         "  --log-level LEVEL      engine and library log lines on standard error (default: quiet)\n"
         "  --list-formats         list the profiles with their aliases\n"
         "  --version              show the version\n"
         "\n"
         "Exit status: 0 every file converted, 1 a file failed or the run was stopped, 2 usage error.\n"
         "Ctrl-C stops the run (files in progress are finished cleanly); a second Ctrl-C exits at once.\n";
}

bool ParseCommandLine(const std::vector<std::string> &arguments, TCommandLine &commandLine, std::string &error) {
  bool onlyFiles = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string &argument = arguments[i];
    if (onlyFiles || argument.empty() || argument[0] != '-' || argument == "-") {
      commandLine.Files.push_back(argument);
      continue;
    }
    if (argument == "--") {
      onlyFiles = true;
      continue;
    }
    std::string name = argument, value;
    bool inlineValue = false;
    if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      inlineValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= arguments.size()) {
        error = name + " needs a value";
        return false;
      }
      value = arguments[++i];
      return true;
    };
    auto positive = [&](int &target) -> bool {
      if (!takeValue()) return false;
      if (!ParsePositive(value, target)) {
        error = name + " takes a positive whole number, not '" + value + "'";
        return false;
      }
      return true;
    };

    if (name == "--help" || name == "-h") {
      commandLine.Help = true;
    } else if (name == "--version") {
      commandLine.Version = true;
    } else if (name == "--list-formats") {
      commandLine.ListFormats = true;
    } else if (name == "--same-folder") {
      commandLine.SameFolder = true;
      commandLine.OutputFolder.clear();
    } else if (name == "--format") {
      if (!takeValue()) return false;
      commandLine.Format = value;
    } else if (name == "--output") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = "--output needs a folder";
        return false;
      }
      commandLine.OutputFolder = value;
      commandLine.SameFolder = false;
    } else if (name == "--jobs") {
      if (!positive(commandLine.Jobs)) return false;
    } else if (name == "--channels") {
      if (!positive(commandLine.Channels)) return false;
      if (commandLine.Channels > 2) {
        error = "--channels takes 1 or 2";
        return false;
      }
    } else if (name == "--sample-rate") {
      if (!positive(commandLine.SampleRateHz)) return false;
    } else if (name == "--audio-bitrate") {
      if (!positive(commandLine.AudioBitrateKbits)) return false;
    } else if (name == "--video-bitrate") {
      if (!positive(commandLine.VideoBitrateKbits)) return false;
    } else if (name == "--size") {
      if (!takeValue()) return false;
      if (!ParseSize(value, commandLine.Width, commandLine.Height)) {
        error = "--size takes WIDTHxHEIGHT, not '" + value + "'";
        return false;
      }
    } else if (name == "--aspect") {
      if (!takeValue()) return false;
      commandLine.Aspect = value;
    } else if (name == "--rate") {
      if (!takeValue()) return false;
      commandLine.FrameRate = value;
    } else if (name == "--option" || name == "--input-option") {
      if (!takeValue()) return false;
      if (!IsNameValue(value)) {
        error = name + " takes NAME=VALUE, not '" + value + "'";
        return false;
      }
      (name == "--option" ? commandLine.OutputOptions : commandLine.InputOptions).push_back(value);
    } else if (name == "--log-level") {
      if (!takeValue()) return false;
      if (value != "quiet" && value != "error" && value != "info" && value != "debug" && value != "all") {
        error = "--log-level takes quiet, error, info, debug or all";
        return false;
      }
      commandLine.LogLevel = value;
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  if (!commandLine.Help && !commandLine.Version && !commandLine.ListFormats && commandLine.Files.empty()) {
    error = "no files to convert";
    return false;
  }
  return true;
}

}  // namespace kelvaro::cli
