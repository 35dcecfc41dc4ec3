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
#include <memory>
#include <mutex>

#include "cli/command_line.h"
#include "converter/component.h"
#include "planning/format_box.h"
#include "planning/profiles.h"
#include "planning/run_planning.h"
#include "planning/source_tree.h"
#include "planning/run_progress.h"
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// What the run has reported so far; written by worker threads, read by the
// main thread, always under `mutex`. The progress and time left come from
// the run-progress model the window uses too.
struct RunState {
  enum class Status { Waiting, Running, Converted, Failed, Stopped };
  struct Task {
    Status status = Status::Waiting;
    std::string message;
  };
  std::mutex mutex;
  std::condition_variable ended;
  bool runEnded = false;
  std::map<int, Task> tasks;  // by task index
  TRunProgress progress;
};

class ProgressPrinter {
 public:
  ProgressPrinter(RunState &state, std::vector<TRunFile> &files, bool terminal)
      : state_(state), files_(files), terminal_(terminal) {}

  // Terminal mode: redraws the block of lines in place.
  void Redraw() {
    if (!terminal_) return;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(state_.mutex);
      const int64_t now = NowMs();
      for (auto &[index, task] : state_.tasks) {
        if (task.status != RunState::Status::Running) continue;
        char line[512];
        std::snprintf(line, sizeof line, "  %3d%%  %5.1fx  %s left  %s", state_.progress.TaskPercent(index),
                      state_.progress.TaskSpeed(index, now),
                      FormatClock(state_.progress.TaskRemainingMs(index, now)).c_str(),
                      EscapeControlCharacters(NameOfTask(index)).c_str());
        lines.emplace_back(line);
      }
      char total[256];
      std::snprintf(total, sizeof total, "Total %3d%%  %s left", state_.progress.Percent(),
                    FormatClock(state_.progress.RemainingMs(now)).c_str());
      lines.emplace_back(total);
    }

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
  size_t drawnLines_ = 0;
  std::mutex printMutex_;
};

int ListFormats() {
  bool libraryGroup = false;
  for (const TOutputProfile &profile : OutputProfiles()) {
    if (!libraryGroup && IsMusicLibraryProfile(profile)) {
      libraryGroup = true;
      std::printf("\n%s\n", kMusicLibraryGroupTitle);
    }
    std::printf("%-22s %s\n", profile.Alias, profile.DisplayText);
  }
  return 0;
}

// The profile the command line names, or null after saying why on stderr.
const TOutputProfile *ChooseProfile(const std::string &format) {
  const TOutputProfile *profile = FindProfileByTextOrAlias(format.empty() ? std::string(kDefaultFormatText) : format);
  if (profile) return profile;
  std::fprintf(stderr, "kelvaro-convert: unknown format '%s'\n", EscapeControlCharacters(format).c_str());
  const auto matches = CloseProfileMatches(format);
  if (!matches.empty()) {
    std::fprintf(stderr, "Did you mean:\n");
    for (const TOutputProfile *match : matches) std::fprintf(stderr, "  %-22s %s\n", match->Alias, match->DisplayText);
  }
  std::fprintf(stderr, "kelvaro-convert --list-formats lists them all.\n");
  return nullptr;
}

TRunSettings RunSettingsOf(const TCommandLine &commandLine, const TOutputProfile &profile) {
  TRunSettings settings;
  settings.FormatText = profile.DisplayText;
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
  settings.Choices.AudioQuality = AudioQualityFromName(commandLine.Quality);
  settings.SkipUpToDate = commandLine.SkipExisting;
  return settings;
}

// Engine messages go to stderr, tagged with their task; run-ending errors
// appear in the summary instead.
void ForwardLog(TCustomFFmpegVCL &component) {
  const bool errorsToTerminal = isatty(STDERR_FILENO);
  auto stderrMutex = std::make_shared<std::mutex>();
  component.OnLog = [errorsToTerminal, stderrMutex](int index, TLogLevel level, const std::string &text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (level == llQuiet || line.empty()) return;
    if (errorsToTerminal) line = EscapeControlCharacters(line);
    std::lock_guard lock(*stderrMutex);
    if (index >= 0)
      std::fprintf(stderr, "[%d] %s\n", index, line.c_str());
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  };
}

// Keeps `state` and the printer up to date from the component's events.
void FollowRun(TCustomFFmpegVCL &component, RunState &state, ProgressPrinter &printer, std::vector<TRunFile> &files,
               bool terminal) {
  std::map<int, int64_t> totals;
  for (int i = 0; i < component.TaskCount(); ++i) totals[i] = component.TaskTotalDuration(i);
  state.progress.Start(totals, NowMs());

  component.OnProgress = [&state, &printer, terminal](int index, int, int, int durationMs, float, float, int64_t,
                                                       int totalMs) {
    bool first = false;
    {
      std::lock_guard lock(state.mutex);
      RunState::Task &task = state.tasks[index];
      if (task.status == RunState::Status::Waiting) {
        task.status = RunState::Status::Running;
        first = true;
      }
      state.progress.Progress(index, durationMs, totalMs, NowMs());
    }
    if (first && !terminal) printer.Event("converting: " + printer.NameOfTask(index));
  };
  component.OnTerminate = [&component, &state, &printer, &files](int index, bool finished, bool exception,
                                                                 const std::string &message) {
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
      state.progress.Ended(index);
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
}

// Runs the tasks with `jobs` at once until they have all ended; the first
// Ctrl-C stops the run, which still finishes the files being written.
void RunToEnd(TCustomFFmpegVCL &component, RunState &state, ProgressPrinter &printer, int jobs) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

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
}

// Every file named once, with what became of it; the exit status.
int PrintSummary(const std::vector<TRunFile> &files, RunState &state, bool terminal, bool skipping) {
  std::vector<std::string> converted, failed, stopped;
  size_t upToDate = 0;
  for (const TRunFile &file : files) {
    const std::string name = file.InputPath;
    if (file.UpToDate) {
      ++upToDate;
      continue;
    }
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
  if (skipping)
    std::printf("\n%zu converted, %zu up to date, %zu failed, %zu stopped\n", converted.size(), upToDate, failed.size(),
                stopped.size());
  else
    std::printf("\n%zu converted, %zu failed, %zu stopped\n", converted.size(), failed.size(), stopped.size());
  for (const std::string &line : failed) std::printf("  failed: %s\n", shown(line).c_str());
  for (const std::string &line : stopped) std::printf("  stopped: %s\n", shown(line).c_str());
  std::fflush(stdout);
  return failed.empty() && stopped.empty() ? 0 : 1;
}

int Run(const TCommandLine &commandLine) {
  const TOutputProfile *profile = ChooseProfile(commandLine.Format);
  if (!profile) return 2;
  const TRunSettings settings = RunSettingsOf(commandLine, *profile);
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
  ForwardLog(component);

  // Folders give the media files of their trees, but not this format's
  // earlier results, nor anything inside the output folder.
  const std::vector<std::string> extensions = MediaFileExtensions();
  const TSourceCollection sources = CollectRunSources(
      commandLine.Files,
      [&](const std::string &path) {
        return HasMediaExtension(path, extensions) && !IsResultName(path, settings.FormatText);
      },
      settings.SameFolder ? std::string() : settings.OutputFolder);
  for (const std::string &problem : sources.Problems)
    std::fprintf(stderr, "kelvaro-convert: %s\n",
                 (isatty(STDERR_FILENO) ? EscapeControlCharacters(problem) : problem).c_str());

  std::vector<TRunFile> files;
  for (const TRunSource &source : sources.Sources) {
    TRunFile file;
    file.InputPath = source.Path;
    file.RelativeFolder = source.RelativeFolder;
    files.push_back(std::move(file));
  }
  // Up-to-date sources are settled before any file is opened.
  if (settings.SkipUpToDate) FindUpToDateResults(settings, files);
  TInputOptions inputOptions;
  inputOptions.ExtOptions = Join(commandLine.InputOptions);
  for (TRunFile &file : files) {
    if (file.UpToDate) continue;
    if (std::string reason = RefusedInputReason(file.InputPath); !reason.empty())
      file.ErrorText = std::move(reason);
    else
      AddRunInput(component, file, inputOptions);
  }
  SetUpRunOutputs(component, files, settings);

  RunState state;
  const bool terminal = isatty(STDOUT_FILENO);
  ProgressPrinter printer(state, files, terminal);
  FollowRun(component, state, printer, files, terminal);
  RunToEnd(component, state, printer, commandLine.Jobs > 0 ? commandLine.Jobs : ProcessorCount());
  const int status = PrintSummary(files, state, terminal, settings.SkipUpToDate);
  component.ClearTasks();
  return status;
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
    std::printf("kelvaro-convert %s\n", KELVARO_VERSION);
    return 0;
  }
  if (commandLine.ListFormats) return ListFormats();
  return Run(commandLine);
}
