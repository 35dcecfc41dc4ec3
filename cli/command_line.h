// Command-line arguments of kelvaro-convert.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvaro::cli {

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
  std::string Aspect;
  std::string FrameRate;
  std::vector<std::string> OutputOptions;  // "name=value" lines, in order
  std::vector<std::string> InputOptions;
  std::string LogLevel = "quiet";
  bool ListFormats = false;
  bool Version = false;
  bool Help = false;
  std::vector<std::string> Files;
};

// Parses argv; on a usage error returns false with the message in `error`.
bool ParseCommandLine(const std::vector<std::string> &arguments, TCommandLine &commandLine, std::string &error);

const char *UsageText();

}  // namespace kelvaro::cli
