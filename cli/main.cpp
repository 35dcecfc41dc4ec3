// kelvaro-convert: converts media files with the converter component,
// headless. One progress line per running file on a terminal, one line per
// event otherwise, and a summary at the end.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include "planning/profiles.h"
#include "planning/run_planning.h"
#include "cli/command_line.h"
#include "converter/component.h"
#include "platform/processors.h"
#include "platform/system.h"
#include "platform/temporary_outputs.h"

namespace kelvaro::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> interrupts{0};

extern "C" void OnInterrupt(int) {
  // The first Ctrl-C (or SIGTERM) asks the run to stop; the second leaves at
  // once, taking the files still being written with it.
  if (interrupts.fetch_add(1) >= 1) {
    RemoveTemporaryOutputsNow();
    _exit(130);
  }
}

std::string BaseName(const std::string &path) { return std::filesystem::path(path).filename().string(); }

std::string FormatClock(double seconds) {
  if (seconds < 0 || seconds > 359999) return "--:--";
  const int total = static_cast<int>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%d:%02d:%02d", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%d:%02d", total / 60, total % 60);
  return text;
}

TLogLevel LogLevelOf(const std::string &name) {
  if (name == "quiet") return llQuiet;
  if (name == "info") return llInfo;
  if (name == "debug") return llDebug;
  if (name == "all") return llAll;
  return llError;
}

std::string Join(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

// What the run has reported so far; written by worker threads, read by the
// main thread, always under `mutex`.
struct RunState {
  enum class Status { Waiting, Running, Converted, Failed, Stopped };
  struct Task {
    Status status = Status::Waiting;
    int64_t doneMs = 0;
    int64_t totalMs = 0;
    Clock::time_point startedAt{};
    std::string message;
  };
  std::mutex mutex;
  std::condition_variable ended;
  bool runEnded = false;
  std::map<int, Task> tasks;  // by task index
};

class ProgressPrinter {
 public:
  ProgressPrinter(RunState &state, std::vector<TRunFile> &files, bool terminal)
      : state_(state), files_(files), terminal_(terminal), startedAt_(Clock::now()) {}

  // Terminal mode: redraws the block of lines in place.
  void Redraw() {
    if (!terminal_) return;
    std::vector<std::string> lines;
    int64_t doneMs = 0, totalMs = 0;
    {
      std::lock_guard lock(state_.mutex);
      const auto now = Clock::now();
      for (auto &[index, task] : state_.tasks) {
        const int64_t total = std::max<int64_t>(task.totalMs, 0);
        totalMs += total;
        doneMs += task.status == RunState::Status::Waiting ? 0
                  : task.status == RunState::Status::Running ? std::min(task.doneMs, total)
                                                              : total;
        if (task.status != RunState::Status::Running) continue;
        const double elapsed = std::chrono::duration<double>(now - task.startedAt).count();
        const double speed = elapsed > 0 ? task.doneMs / 1000.0 / elapsed : 0;
        const double left = speed > 0 ? (total - task.doneMs) / 1000.0 / speed : -1;
        char line[512];
        std::snprintf(line, sizeof line, "  %3d%%  %5.1fx  %s left  %s", ProgressPercent(task.doneMs, total), speed,
                      FormatClock(left).c_str(), EscapeControlCharacters(NameOfTask(index)).c_str());
        lines.emplace_back(line);
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - startedAt_).count();
    const int percent = ProgressPercent(doneMs, totalMs);
    const double left = doneMs > 0 ? elapsed * (totalMs - doneMs) / doneMs : -1;
    char total[256];
    std::snprintf(total, sizeof total, "Total %3d%%  %s left", percent, FormatClock(left).c_str());
    lines.emplace_back(total);

    // Event lines come from worker threads and move the same block.
    std::lock_guard printLock(printMutex_);
    std::string out;
    if (drawnLines_ > 0) out += "\x1b[" + std::to_string(drawnLines_) + "F";  // back to the block's start
    for (const std::string &line : lines) out += "\x1b[2K" + line + "\n";
    for (size_t i = lines.size(); i < drawnLines_; ++i) out += "\x1b[2K\n";
    if (lines.size() < drawnLines_) out += "\x1b[" + std::to_string(drawnLines_ - lines.size()) + "F";
    drawnLines_ = lines.size();
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }

  // Plain mode: one line per event, written as it happens.
  void Event(const std::string &text) {
    std::lock_guard lock(printMutex_);
    if (terminal_) {
      Clear();
      std::printf("%s\n", EscapeControlCharacters(text).c_str());
    } else {
      std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
  }

  void Clear() {
    if (!terminal_ || drawnLines_ == 0) return;
    std::string out = "\x1b[" + std::to_string(drawnLines_) + "F";
    for (size_t i = 0; i < drawnLines_; ++i) out += "\x1b[2K\n";
    out += "\x1b[" + std::to_string(drawnLines_) + "F";
    drawnLines_ = 0;
    std::fputs(out.c_str(), stdout);
  }

  std::string NameOfTask(int index) const {
    const int file = FileOfTask(files_, index);
    return file < 0 ? "task " + std::to_string(index) : BaseName(files_[static_cast<size_t>(file)].InputPath);
  }

 private:
  RunState &state_;
  std::vector<TRunFile> &files_;
  bool terminal_;
  Clock::time_point startedAt_;
  size_t drawnLines_ = 0;
  std::mutex printMutex_;
};

int ListFormats() {
  for (const TOutputProfile &profile : OutputProfiles()) std::printf("%-22s %s\n", profile.Alias, profile.DisplayText);
  return 0;
}

int Run(const TCommandLine &commandLine) {
  const TOutputProfile *profile =
      FindProfileByTextOrAlias(commandLine.Format.empty() ? std::string(kDefaultFormatText) : commandLine.Format);
  if (!profile) {
    std::fprintf(stderr, "kelvaro-convert: unknown format '%s'\n",
                 EscapeControlCharacters(commandLine.Format).c_str());
    const auto matches = CloseProfileMatches(commandLine.Format);
    if (!matches.empty()) {
      std::fprintf(stderr, "Did you mean:\n");
      for (const TOutputProfile *match : matches) std::fprintf(stderr, "  %-22s %s\n", match->Alias, match->DisplayText);
    }
    std::fprintf(stderr, "kelvaro-convert --list-formats lists them all.\n");
    return 2;
  }

  TRunSettings settings;
  settings.FormatText = profile->DisplayText;
  settings.SameFolder = commandLine.SameFolder;
  settings.OutputFolder = commandLine.OutputFolder;
  if (commandLine.Channels > 0) settings.Choices.AudioChannels = commandLine.Channels;
  if (commandLine.SampleRateHz > 0) settings.Choices.AudioSampleRateHz = commandLine.SampleRateHz;
  if (commandLine.AudioBitrateKbits > 0) settings.Choices.AudioBitrateBps = commandLine.AudioBitrateKbits * 1000;
  if (commandLine.VideoBitrateKbits > 0) settings.Choices.VideoBitrateBps = commandLine.VideoBitrateKbits * 1000;
  if (commandLine.Width > 0) {
    settings.Choices.FrameWidth = commandLine.Width;
    settings.Choices.FrameHeight = commandLine.Height;
  }
  settings.Choices.FrameAspectRatio = commandLine.Aspect;
  settings.Choices.FrameRate = commandLine.FrameRate;
  settings.ExtraOutputOptions = Join(commandLine.OutputOptions);

  if (!settings.SameFolder) {
    std::string error;
    if (!CreateOutputFolder(settings.OutputFolder, error)) {
      std::fprintf(stderr, "kelvaro-convert: %s\n", error.c_str());
      return 1;
    }
  }

  // Only running tasks hold files, but a large --jobs still needs room.
  RaiseOpenFileLimit();
  VARUDAradivaze component;
  component.SetLogLevel(LogLevelOf(commandLine.LogLevel));
  if (!component.LoadLibraries(DefaultLibraryFolder(), true)) {
    std::fprintf(stderr, "kelvaro-convert: %s\n", component.LastErrorText().c_str());
    return 1;
  }
  // Only now can library options be looked up; a name nobody knows would
  // otherwise be ignored without a word.
  if (const std::string error = CheckOptionNames(commandLine, IsKnownOptionName); !error.empty()) {
    std::fprintf(stderr, "kelvaro-convert: %s\n", error.c_str());
    return 2;
  }
  const bool errorsToTerminal = isatty(STDERR_FILENO);
  std::mutex stderrMutex;
  component.OnLog = [&](int index, TLogLevel level, const std::string &text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (level == llQuiet || line.empty()) return;  // run-ending errors appear in the summary
    if (errorsToTerminal) line = EscapeControlCharacters(line);
    std::lock_guard lock(stderrMutex);
    if (index >= 0)
      std::fprintf(stderr, "[%d] %s\n", index, line.c_str());
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  };

  TInputOptions inputOptions;
  inputOptions.ExtOptions = Join(commandLine.InputOptions);
  std::vector<TRunFile> files;
  for (const std::string &path : commandLine.Files) {
    if (std::string reason = RefusedInputReason(path); !reason.empty())
      files.push_back(TRunFile{path, -1, {}, std::move(reason)});
    else
      for (TRunFile &file : AddRunInputs(component, {path}, inputOptions)) files.push_back(std::move(file));
  }
  SetUpRunOutputs(component, files, settings);

  RunState state;
  const bool terminal = isatty(STDOUT_FILENO);
  ProgressPrinter printer(state, files, terminal);
  for (int i = 0; i < component.TaskCount(); ++i) state.tasks[i].totalMs = component.TaskTotalDuration(i);

  component.OnProgress = [&](int index, int, int, int durationMs, float, float, int64_t, int totalMs) {
    bool first = false;
    {
      std::lock_guard lock(state.mutex);
      RunState::Task &task = state.tasks[index];
      if (task.status == RunState::Status::Waiting) {
        task.status = RunState::Status::Running;
        task.startedAt = Clock::now();
        first = true;
      }
      task.doneMs = durationMs;
      if (totalMs > 0) task.totalMs = totalMs;
    }
    if (first && !terminal) printer.Event("converting: " + printer.NameOfTask(index));
  };
  component.OnTerminate = [&](int index, bool finished, bool exception, const std::string &message) {
    std::string line;
    {
      std::lock_guard lock(state.mutex);
      if (index < 0) {
        state.runEnded = true;
        state.ended.notify_all();
        return;
      }
      RunState::Task &task = state.tasks[index];
      task.status = exception  ? RunState::Status::Failed
                    : finished ? RunState::Status::Converted
                               : RunState::Status::Stopped;
      task.message = message;
      const int file = FileOfTask(files, index);
      // The planned name may have been taken meanwhile; report the one written.
      std::string output;
      if (file >= 0) {
        files[static_cast<size_t>(file)].OutputPath = component.OutputFile(index);
        output = files[static_cast<size_t>(file)].OutputPath;
      }
      line = exception  ? "failed: " + printer.NameOfTask(index) + ": " + message
             : finished ? "converted: " + printer.NameOfTask(index) + " -> " + output
                        : "stopped: " + printer.NameOfTask(index);
    }
    printer.Event(line);
  };

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const int jobs = commandLine.Jobs > 0 ? commandLine.Jobs : ProcessorCount();
  if (component.TaskCount() > 0) {
    component.Start(jobs);
    bool stopping = false;
    for (;;) {
      {
        std::unique_lock lock(state.mutex);
        if (state.ended.wait_for(lock, std::chrono::milliseconds(200), [&] { return state.runEnded; })) break;
      }
      if (interrupts > 0 && !stopping) {
        stopping = true;
        printer.Event("stopping... (Ctrl-C again to quit at once)");
        component.Stop();
      }
      printer.Redraw();
    }
  }
  printer.Clear();

  // Summary: every file named once, with what became of it.
  std::vector<std::string> converted, failed, stopped;
  for (const TRunFile &file : files) {
    const std::string name = file.InputPath;
    if (file.TaskIndex < 0) {
      // Open errors already begin with the file's name.
      failed.push_back(file.ErrorText.rfind(name, 0) == 0 ? file.ErrorText : name + ": " + file.ErrorText);
      continue;
    }
    const RunState::Task &task = state.tasks[file.TaskIndex];
    switch (task.status) {
      case RunState::Status::Converted: converted.push_back(name + " -> " + file.OutputPath); break;
      case RunState::Status::Failed: failed.push_back(name + ": " + task.message); break;
      default: stopped.push_back(name); break;
    }
  }
  const auto shown = [terminal](const std::string &line) { return terminal ? EscapeControlCharacters(line) : line; };
  std::printf("\n%zu converted, %zu failed, %zu stopped\n", converted.size(), failed.size(), stopped.size());
  for (const std::string &line : failed) std::printf("  failed: %s\n", shown(line).c_str());
  for (const std::string &line : stopped) std::printf("  stopped: %s\n", shown(line).c_str());
  std::fflush(stdout);
  component.ClearTasks();
  return failed.empty() && stopped.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kelvaro::cli

int main(int argc, char **argv) {
  using namespace kelvaro::cli;
  TCommandLine commandLine;
  std::string error;
  if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), commandLine, error)) {
    if (isatty(STDERR_FILENO)) error = EscapeControlCharacters(error);
    std::fprintf(stderr, "kelvaro-convert: %s\n\n%s", error.c_str(), UsageText());
    return 2;
  }
  if (commandLine.Help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (commandLine.Version) {
    std::printf("kelvaro-convert %s\n", "0.1.0");
    return 0;
  }
  if (commandLine.ListFormats) return ListFormats();
  return Run(commandLine);
}
