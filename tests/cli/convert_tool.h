// Runs kelvaro-convert as a user would and collects what it printed.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvaro::cli_tool {

struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline std::string Quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// `withErrors` false: only standard output (standard error is dropped).
inline RunResult RunConverter(const std::vector<std::string> &arguments, bool withErrors = true) {
  std::string command = Quote(KELVARO_CONVERT_PATH);
  for (const std::string &argument : arguments) command += " " + Quote(argument);
  command += withErrors ? " 2>&1 </dev/null" : " 2>/dev/null </dev/null";
  RunResult result;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  size_t read;
  while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), read);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool Says(const RunResult &result, const std::string &part) {
  return result.output.find(part) != std::string::npos;
}

}  // namespace kelvaro::cli_tool
