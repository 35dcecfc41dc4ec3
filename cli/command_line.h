// Command-line arguments of kelvaro-convert.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro::cli {

inline constexpr int kMaxSampleRateHz = 768000;
// The largest --audio-bitrate/--video-bitrate whose bit/s fit 32 bits.
inline constexpr int kMaxBitrateKbits = 2147483;

struct TCommandLine {
  std::string Format;  // display text or alias; empty: the MP3 profile
  std::string OutputFolder;
  bool SameFolder = true;
  int Jobs = 0;  // 0: one per processor core
  int Channels = 0;
  int SampleRateHz = 0;
  int AudioBitrateKbits = 0;
  int VideoBitrateKbits = 0;
  int Width = 0, Height = 0;
  int MaxWidth = 0, MaxHeight = 0;  // --max-size; 0: none
  double MaxFrameRate = 0;          // --max-rate; 0: the profile's own
  std::string Aspect;
  std::string FrameRate;
  std::vector<std::string> OutputOptions;  // "name=value" lines, in order
  std::vector<std::string> InputOptions;
  std::string Quality;  // "high", "standard" or "small"; empty: the profile's own
  bool SkipExisting = false;
  std::string LogLevel = "quiet";
  bool ListFormats = false;
  bool Version = false;
  bool Help = false;
  std::vector<std::string> Files;
  int CodecThreads = 0;  // --threads: library threads per video codec; 0: a share of the processors
  // Plans: --plan writes one line per conversion and converts nothing;
  // --run-plan converts the lines of a plan file that --shard or --items
  // select (all without either).
  bool Plan = false;
  std::string RunPlan;
  std::string Shard;  // "I/N"
  std::string Items;  // "A-B"
  bool JsonSummary = false;
  // With --plan: a video longer than this many seconds becomes pieces cut
  // at key frames, its sound, and a join (0: no splitting).
  double SplitVideoSeconds = 0;
};

// Parses argv; on a usage error returns false with the message in `error`.
bool ParseCommandLine(const std::vector<std::string> &arguments, TCommandLine &commandLine, std::string &error);

const char *UsageText();

// A usage error naming the first --option or --input-option whose name
// `isKnown` rejects; empty when every name is known.
std::string CheckOptionNames(const TCommandLine &commandLine,
                             const std::function<bool(const std::string &name)> &isKnown);

// Why `path` is refused as an input before anything opens it: a named pipe
// would block the batch until some writer appears, and folders or devices
// are no media files. Empty for regular files and for paths that do not
// exist (their open reports that).
std::string RefusedInputReason(const std::string &path);

// `text` with control characters shown as escapes ("\n", "\x1b") so
// that a file name cannot move the cursor, clear lines or change colours
// on a terminal.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace kelvaro::cli
