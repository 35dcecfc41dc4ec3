/*
 * Turns the converter's argument list into a TCommandLine, refusing the first bad option with a
 * one-line message in `error`. ParseCommandLine reads the arguments once, front to back, checking
 * each value with small validators before storing it. It then checks which options may be
 * combined, with --run-plan taking a path of its own. Further helpers check option names against a
 * caller-supplied predicate, refuse inputs that are not regular files, and escape control
 * characters before user text goes into a message.
 */
#include "cli/command_line.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "platform/picture_limits.h"

namespace kelvaro::cli {
namespace {

// from_chars must consume the whole text: "12" passes; "12a", "+5", " 5", "0" and "-3" fail, and a
// number outside int range fails as out of range. `value` may be written even on failure (12 for
// "12a", 0 for "0"), so a false result must stop the caller.
bool ParsePositive(const std::string &text, int &value) {
  const char *end = text.data() + text.size();
  auto [position, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && position == end && value > 0;
}

// The engine takes even sizes only; the upper bound keeps a picture's byte
// count far from overflowing.
bool ParseSize(const std::string &text, int &width, int &height) {
  // The "16384" in ParseCommandLine's messages is literal text and does not follow this constant.
  constexpr int kMaxSide = kMaxPictureSide;
  // The split is at the first x, X or *: "1920x1080", "1920X1080" and "1920*1080" are equal.
  // "x1080" fails on its empty width, and "1921x1080" fails as odd. Width and height may be
  // written before a later test fails.
  const auto x = text.find_first_of("xX*");
  return x != std::string::npos && ParsePositive(text.substr(0, x), width) &&
         ParsePositive(text.substr(x + 1), height) && width % 2 == 0 && height % 2 == 0 && width <= kMaxSide &&
         height <= kMaxSide;
}

// A positive decimal number ("29.97", "25"): digits with at most one point.
bool IsPositiveDecimal(const std::string &text) {
  // Traces: "29.97" and ".5" pass; "0.0" fails because nonZero stays false; "." fails with no
  // digit; "1.2.3" fails at the second point; "-5" and "1e3" fail on the sign or letter.
  bool digit = false, nonZero = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
      nonZero |= c != '0';
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // The length cap counts the point as well, so at most 16 characters in all.
  return digit && nonZero && text.size() <= 16;
}

// "W:H" with positive whole numbers, or a positive decimal ratio.
bool IsAspect(const std::string &text) {
  // Only the first colon splits, so "16:9:1" fails because "9:1" is not a whole number. Without a
  // colon a ratio such as "1.777" is accepted.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return IsPositiveDecimal(text);
  int width = 0, height = 0;
  return ParsePositive(text.substr(0, colon), width) && ParsePositive(text.substr(colon + 1), height);
}

// A positive decimal, "N/D" with positive whole numbers, or a standard's
// name as the libraries read it.
bool IsFrameRate(const std::string &text) {
  // The names match exactly and case-sensitively ("PAL" fails). "30000/1001" passes, "30/0" fails
  // on its zero denominator, and "29.97" goes to IsPositiveDecimal.
  static const char *const kNames[] = {"ntsc", "pal", "qntsc", "qpal", "sntsc", "spal", "film", "ntsc-film"};
  for (const char *name : kNames)
    if (text == name) return true;
  const auto slash = text.find('/');
  if (slash == std::string::npos) return IsPositiveDecimal(text);
  int numerator = 0, denominator = 0;
  return ParsePositive(text.substr(0, slash), numerator) && ParsePositive(text.substr(slash + 1), denominator);
}

// Only a non-empty name before the first '=' is required: "preset=" and "a=b=c" pass, "=x" and "x"
// fail.
bool IsNameValue(const std::string &text) {
  const auto equals = text.find('=');
  return equals != std::string::npos && equals > 0;
}

}  // namespace

const char *UsageText() {
  return "Usage: kelvaro-convert [--format TEXT] [--output DIR | --same-folder] [--jobs N] [--skip-existing]\n"
         "                       [--quality high|standard|small]\n"
         "                       [--channels 1|2] [--sample-rate HZ] [--audio-bitrate KBITS] [--video-bitrate KBITS]\n"
         "                       [--size WxH] [--aspect W:H] [--rate FPS] [--max-size WxH] [--max-rate FPS]\n"
         "                       [--option NAME=VALUE]... [--input-option NAME=VALUE]...\n"
         "                       [--log-level quiet|error|info|debug|all]\n"
         "                       [--list-formats] [--version] [--help] FILE|FOLDER...\n"
         "       kelvaro-convert --plan [options] FILE|FOLDER... > PLAN\n"
         "       kelvaro-convert --run-plan PLAN [--shard I/N | --items A-B] [--json-summary] [--threads N]\n"
         "\n"
         "Converts each FILE with an output profile (default: MP3); a FOLDER gives the\n"
         "media files of its whole tree. Results go beside their sources unless --output\n"
         "names a folder, which is created when missing; a tree is mirrored inside it.\n"
         "Tags and cover pictures are carried into every container that can hold them.\n"
         "\n"
         "  --format TEXT          a profile's display text or its alias (see --list-formats)\n"
         "  --output DIR           write every result into DIR\n"
         "  --same-folder          write each result beside its source (the default)\n"
         "  --jobs N               convert N files at once (default: one per processor core)\n"
         "  --skip-existing        leave out a file whose result exists and is newer; an older\n"
         "                         result is replaced once the new one is complete\n"
         "  --quality LEVEL        high, standard or small: for audio LAME V0/V2/V5, Vorbis q6/q5/q3,\n"
         "                         Opus and AAC bit rates; for today's video formats the encoder's\n"
         "                         constant quality (CRF); a bit rate given wins for its stream;\n"
         "                         lossless formats and the device profiles ignore it\n"
         "  --channels 1|2         output channels\n"
         "  --sample-rate HZ       output sample rate\n"
         "  --audio-bitrate KBITS  audio bit rate in kbit/s\n"
         "  --video-bitrate KBITS  video bit rate in kbit/s\n"
         "  --size WxH             video frame size\n"
         "  --aspect W:H           display aspect ratio\n"
         "  --rate FPS             video frame rate\n"
         "  --max-size WxH         largest picture for formats that keep the source's size;\n"
         "                         a larger one is shrunk to fit, keeping its shape\n"
         "  --max-rate FPS         highest frame rate; a faster source is slowed to it\n"
         "  --option NAME=VALUE    an engine option for every output (repeatable, in order);\n"
         "                         it wins over the profile's value for the same setting\n"
         "  --input-option N=V     an engine option for every input (repeatable, in order)\n"
         "  --log-level LEVEL      engine and library log lines on standard error (default: quiet)\n"
         "  --list-formats         list the profiles with their aliases\n"
         "  --version              show the version\n"
         "  --threads N            library threads per video codec (default: a share of the processors)\n"
         "  --plan                 write the conversions as a plan, one JSON line each, and convert nothing\n"
         "  --run-plan PLAN        convert the plan's lines (a result that exists is up to date)\n"
         "  --shard I/N            with --run-plan: only the lines whose item number modulo N is I\n"
         "  --items A-B            with --run-plan: only items A to B\n"
         "  --json-summary         with --run-plan: one JSON line per item on standard output at the end\n"
         "  --split-video SECONDS  with --plan: cut each longer video into pieces of about SECONDS at key\n"
         "                         frames, converted as items of their own and joined without re-encoding\n"
         "\n"
         "Exit status: 0 every file converted, 1 a file failed or the run was stopped, 2 usage error.\n"
         "Ctrl-C stops the run (files in progress are finished cleanly); a second Ctrl-C exits at once.\n";
}

bool ParseCommandLine(const std::vector<std::string> &arguments, TCommandLine &commandLine, std::string &error) {
  // Set by "--"; from then on every argument is a file, even one that begins with '-'.
  bool onlyFiles = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string &argument = arguments[i];
    // An empty argument and a lone "-" are taken as file names, not options.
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
    // Only arguments starting with "--" split at their first '=': "--jobs=4" gives "--jobs" and
    // "4", and "--option=a=b" gives the value "a=b". "-h=1" stays whole and ends as an unknown
    // option.
    if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      inlineValue = true;
    }
    // With an inline value nothing more is consumed. Otherwise the next argument is taken and `i`
    // advances past it, so "--format --x" sets Format to "--x", and "--jobs --help" fails because
    // "--help" is not a number.
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= arguments.size()) {
        error = name + " needs a value";
        return false;
      }
      value = arguments[++i];
      return true;
    };
    // `target` may already hold the parsed number when this fails; the error quotes the raw text.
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
      // --same-folder and --output clear each other, so the later one wins: "--output out
      // --same-folder" leaves OutputFolder empty.
      commandLine.SameFolder = true;
      commandLine.OutputFolder.clear();
    } else if (name == "--format") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = "--format needs a profile's name or alias (see --list-formats)";
        return false;
      }
      commandLine.Format = value;
    } else if (name == "--output") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = "--output needs a folder";
        return false;
      }
      commandLine.OutputFolder = value;
      commandLine.SameFolder = false;
    } else if (name == "--skip-existing") {
      commandLine.SkipExisting = true;
    } else if (name == "--quality") {
      if (!takeValue()) return false;
      // Only exact lowercase words are accepted; "High" fails.
      if (value != "high" && value != "standard" && value != "small") {
        error = "--quality takes high, standard or small, not '" + value + "'";
        return false;
      }
      commandLine.Quality = value;
    } else if (name == "--jobs") {
      if (!positive(commandLine.Jobs)) return false;
    } else if (name == "--channels") {
      if (!positive(commandLine.Channels)) return false;
      // ParsePositive already refused 0 and below, so only 1 or 2 remain.
      if (commandLine.Channels > 2) {
        error = "--channels takes 1 or 2";
        return false;
      }
    } else if (name == "--sample-rate") {
      if (!positive(commandLine.SampleRateHz)) return false;
      // Past this no encoder takes it, and converting to it costs without end.
      if (commandLine.SampleRateHz > kMaxSampleRateHz) {
        error = "--sample-rate takes at most " + std::to_string(kMaxSampleRateHz) + " (Hz), not '" + value + "'";
        return false;
      }
    } else if (name == "--audio-bitrate" || name == "--video-bitrate") {
      // One branch serves both bit rates by binding a reference to the field named by the flag;
      // the messages use that name.
      int &kbits = name == "--audio-bitrate" ? commandLine.AudioBitrateKbits : commandLine.VideoBitrateKbits;
      if (!positive(kbits)) return false;
      // The engine counts bit/s in 32 bits.
      if (kbits > kMaxBitrateKbits) {
        error = name + " takes at most " + std::to_string(kMaxBitrateKbits) + " (kbit/s), not '" + value + "'";
        return false;
      }
    } else if (name == "--size") {
      if (!takeValue()) return false;
      if (!ParseSize(value, commandLine.Width, commandLine.Height)) {
        error = "--size takes WIDTHxHEIGHT with even numbers up to 16384, not '" + value + "'";
        return false;
      }
      // The product is computed in 64 bits so that two sides that passed the side cap cannot
      // overflow before the comparison. --max-size has only the side checks, not this total.
      if (int64_t{commandLine.Width} * commandLine.Height > kMaxPicturePixels) {
        error = "--size " + value + " is too large: at most " + std::to_string(kMaxPicturePixels) + " pixels in all";
        return false;
      }
    } else if (name == "--max-size") {
      if (!takeValue()) return false;
      if (!ParseSize(value, commandLine.MaxWidth, commandLine.MaxHeight)) {
        error = "--max-size takes WIDTHxHEIGHT with even numbers up to 16384, not '" + value + "'";
        return false;
      }
    } else if (name == "--max-rate") {
      if (!takeValue()) return false;
      if (!IsPositiveDecimal(value)) {
        error = "--max-rate takes a positive number of frames per second, not '" + value + "'";
        return false;
      }
      // IsPositiveDecimal left only digits and at most one point, so strtod reads the whole text
      // ("25" gives 25.0) and no end pointer is needed.
      commandLine.MaxFrameRate = std::strtod(value.c_str(), nullptr);
    } else if (name == "--aspect") {
      if (!takeValue()) return false;
      if (!IsAspect(value)) {
        error = "--aspect takes W:H with positive whole numbers or a positive ratio, not '" + value + "'";
        return false;
      }
      // Aspect and FrameRate are kept as validated text, not converted to numbers here.
      commandLine.Aspect = value;
    } else if (name == "--rate") {
      if (!takeValue()) return false;
      if (!IsFrameRate(value)) {
        error = "--rate takes a positive number of frames per second or N/D, not '" + value + "'";
        return false;
      }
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
    } else if (name == "--threads") {
      if (!positive(commandLine.CodecThreads)) return false;
    } else if (name == "--plan") {
      commandLine.Plan = true;
    } else if (name == "--split-video") {
      if (!takeValue()) return false;
      char *end = nullptr;
      // strtod takes more than plain decimals: "1e2" gives 100 and leading spaces are skipped.
      // Trailing text fails the *end test, and the negated range test also refuses NaN, since
      // comparisons with it are false.
      const double seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(seconds >= 1.0 && seconds <= 86400.0)) {
        error = "--split-video takes a number of seconds from 1 to 86400, not '" + value + "'";
        return false;
      }
      commandLine.SplitVideoSeconds = seconds;
    } else if (name == "--json-summary") {
      commandLine.JsonSummary = true;
    } else if (name == "--run-plan" || name == "--shard" || name == "--items") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = name + " needs a value";
        return false;
      }
      (name == "--run-plan" ? commandLine.RunPlan : name == "--shard" ? commandLine.Shard : commandLine.Items) = value;
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  // A plan run returns here, so the later checks (the --split-video pairing and the need for
  // files) do not apply to it.
  if (!commandLine.RunPlan.empty()) {
    if (commandLine.Plan || !commandLine.Files.empty()) {
      error = "--run-plan takes its files from the plan: no --plan and no FILE with it";
      return false;
    }
    if (!commandLine.Shard.empty() && !commandLine.Items.empty()) {
      error = "--shard and --items do not go together";
      return false;
    }
    return true;
  }
  // Accepted values are at least 1, so this refuses any --split-video given without --plan.
  if (commandLine.SplitVideoSeconds > 0 && !commandLine.Plan) {
    error = "--split-video goes with --plan";
    return false;
  }
  if (!commandLine.Shard.empty() || !commandLine.Items.empty() || commandLine.JsonSummary) {
    error = "--shard, --items and --json-summary go with --run-plan";
    return false;
  }
  // Help, version and the format list need no files; anything else needs at least one, so a
  // trailing "--" with nothing after it still fails.
  if (!commandLine.Help && !commandLine.Version && !commandLine.ListFormats && commandLine.Files.empty()) {
    error = "no files to convert";
    return false;
  }
  return true;
}

// Each line was checked by IsNameValue, so splitting at the first '=' yields its name. Output
// options are checked before input options, and the first unknown name ends the check; an empty
// result means every name is known. The name is escaped because it is user text going into a
// message.
std::string CheckOptionNames(const TCommandLine &commandLine,
                             const std::function<bool(const std::string &name)> &isKnown) {
  const std::pair<const char *, const std::vector<std::string> *> groups[] = {
      {"--option", &commandLine.OutputOptions}, {"--input-option", &commandLine.InputOptions}};
  for (const auto &[flag, lines] : groups) {
    for (const std::string &line : *lines) {
      const std::string name = line.substr(0, line.find('='));
      if (!isKnown(name))
        return std::string(flag) + ": '" + EscapeControlCharacters(name) +
               "' is neither an engine option nor an option of any codec or format";
    }
  }
  return {};
}

std::string RefusedInputReason(const std::string &path) {
  struct stat status {};
  // A failed stat (missing path, no permission) and a regular file both give an empty result, so a
  // missing path is not refused here. stat follows symbolic links, so a link to a folder counts as
  // a folder.
  if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return {};
  if (S_ISFIFO(status.st_mode)) return "is a named pipe, not a media file";
  if (S_ISDIR(status.st_mode)) return "is a folder, not a media file";
  if (S_ISSOCK(status.st_mode)) return "is a socket, not a media file";
  // Character and block devices, and any other kind, end here.
  return "is a device, not a media file";
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F in UTF-8 (C2 80..C2 9F) are control characters as
    // well; some terminals act on them (C1 CSI).
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      result += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': result += "\\n"; continue;
      case '\r': result += "\\r"; continue;
      case '\t': result += "\\t"; continue;
      default: break;
    }
    char escaped[8];
    if (c1) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    }
    result += escaped;
  }
  return result;
}

}  // namespace kelvaro::cli
