// kelvaro-convert: converts media files with the converter component,
// headless. One progress line per running file on a terminal, one line per
// event otherwise, and a summary at the end.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "cli/command_line.h"
#include "converter/component.h"
#include "converter/join_pieces.h"
#include "planning/format_box.h"
#include "planning/plan.h"
#include "planning/profiles.h"
#include "planning/run_planning.h"
#include "planning/run_progress.h"
#include "planning/source_tree.h"
#include "platform/partial_output.h"
#include "platform/processors.h"
#include "platform/system.h"
#include "platform/temporary_outputs.h"
#include "probe/video_index.h"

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
  // Warned: converted, but short of what was asked (the message says why).
  enum class Status { Waiting, Running, Converted, Warned, Failed, Stopped };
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
  bool libraryGroup = false, videoGroup = false;
  for (const TOutputProfile &profile : OutputProfiles()) {
    if (!libraryGroup && IsMusicLibraryProfile(profile)) {
      libraryGroup = true;
      std::printf("\n%s\n", kMusicLibraryGroupTitle);
    }
    if (!videoGroup && IsTodayVideoProfile(profile)) {
      videoGroup = true;
      std::printf("\n%s\n", kTodayVideoGroupTitle);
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
  settings.Choices.Quality = QualityFromName(commandLine.Quality);
  if (commandLine.MaxWidth > 0 && commandLine.MaxHeight > 0) {
    settings.Choices.MaxFrameWidth = commandLine.MaxWidth;
    settings.Choices.MaxFrameHeight = commandLine.MaxHeight;
  }
  settings.Choices.MaxFrameRate = commandLine.MaxFrameRate;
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

// A stopped file keeps what was written under the partial name; the planned
// name of one that never started is not a file.
std::string KeptPartOf(const std::string &output) {
  return IsPartialOutputName(output) ? " -> " + output : std::string();
}

// Keeps `state` and the printer up to date from the component's events.
void FollowRun(TCustomFFmpegVCL &component, RunState &state, ProgressPrinter &printer, std::vector<TRunFile> &files,
               bool terminal) {
  std::map<int, int64_t> totals;
  for (int i = 0; i < component.TaskCount(); ++i) totals[i] = component.TaskTotalDuration(i);
  state.progress.Start(totals, NowMs());
  // Every task's record is made here, before the run: made by the events,
  // on the workers, each would pin a page among the freed conversions'.
  for (int i = 0; i < component.TaskCount(); ++i) state.tasks[i];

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
      task.status = exception                     ? RunState::Status::Failed
                    : finished && !message.empty() ? RunState::Status::Warned
                    : finished                     ? RunState::Status::Converted
                                                   : RunState::Status::Stopped;
      task.message = message;
      state.progress.Ended(index);
      const int file = FileOfTask(files, index);
      // The planned name may have been taken meanwhile; report the one written.
      std::string output;
      if (file >= 0) {
        // Copied into the planned path's buffer rather than moved in: the
        // name was made on the worker, among a freed conversion's memory.
        const std::string written = component.OutputFile(index);
        files[static_cast<size_t>(file)].OutputPath.assign(written.data(), written.size());
        output = files[static_cast<size_t>(file)].OutputPath;
      }
      line = exception  ? "failed: " + printer.NameOfTask(index) + ": " + message
             : finished ? "converted: " + printer.NameOfTask(index) + " -> " + output +
                              (message.empty() ? "" : " (warning: " + message + ")")
                        : "stopped: " + printer.NameOfTask(index) + KeptPartOf(output);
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
  std::vector<std::string> converted, warned, failed, stopped;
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
      case RunState::Status::Warned:
        converted.push_back(name + " -> " + file.OutputPath);
        warned.push_back(name + ": " + task.message);
        break;
      case RunState::Status::Failed: failed.push_back(name + ": " + task.message); break;
      default: stopped.push_back(name + KeptPartOf(file.OutputPath)); break;
    }
  }
  const auto shown = [terminal](const std::string &line) { return terminal ? EscapeControlCharacters(line) : line; };
  if (skipping)
    std::printf("\n%zu converted, %zu up to date, %zu failed, %zu stopped\n", converted.size(), upToDate, failed.size(),
                stopped.size());
  else
    std::printf("\n%zu converted, %zu failed, %zu stopped\n", converted.size(), failed.size(), stopped.size());
  for (const std::string &line : warned) std::printf("  warning: %s\n", shown(line).c_str());
  for (const std::string &line : failed) std::printf("  failed: %s\n", shown(line).c_str());
  for (const std::string &line : stopped) std::printf("  stopped: %s\n", shown(line).c_str());
  std::fflush(stdout);
  // A result short of what was asked is not a success to a script.
  return failed.empty() && stopped.empty() && warned.empty() ? 0 : 1;
}

// Loads the libraries into `component` with the command line's log level,
// and checks the option names; the exit status on failure, else 0.
int PrepareComponent(TCustomFFmpegVCL &component, const TCommandLine &commandLine) {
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
  return 0;
}

// Folders give the media files of their trees, but not this format's
// earlier results, nor anything inside the output folder.
TSourceCollection CollectSources(const std::vector<std::string> &named, const TRunSettings &settings) {
  const std::vector<std::string> extensions = MediaFileExtensions();
  return CollectRunSources(
      named,
      [&](const std::string &path) {
        return HasMediaExtension(path, extensions) && !IsResultName(path, settings.FormatText);
      },
      settings.SameFolder ? std::string() : settings.OutputFolder);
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
  if (const int status = PrepareComponent(component, commandLine)) return status;

  const TSourceCollection sources = CollectSources(commandLine.Files, settings);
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

// ---- Plans ---------------------------------------------------------------------

std::string AbsolutePath(const std::string &path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// Why the split of a video cannot keep every picture and join without
// encoding again; empty when it can.
std::string SplitRefusal(const TCommandLine &commandLine, const TOutputProfile &profile) {
  const auto hasOption = [](const std::vector<std::string> &lines, std::string_view name) {
    for (const std::string &line : lines)
      if (std::string_view(line).substr(0, line.find('=')) == name) return true;
    return false;
  };
  // Codecs whose pieces MP4 holds and whose stream headers do not change
  // from piece to piece.
  static const std::set<std::string_view> joinable = {"libx264", "libx265", "mpeg4", "libsvtav1", "libvpx-vp9",
                                                      "mpeg1video", "mpeg2video"};
  if (!joinable.count(profile.VideoCodec))
    return std::string("--split-video: pieces of ") + profile.VideoCodec +
           " video cannot be joined without encoding again; choose a profile with H.264, H.265, AV1, VP9, "
           "MPEG-4 or MPEG-1/2 video";
  if (*profile.FrameRate || !commandLine.FrameRate.empty())
    return "--split-video needs a profile that keeps the source's frame rate (no fixed rate, no --rate)";
  if (hasOption(commandLine.OutputOptions, "pass"))
    return "--split-video cannot split a two-pass conversion: each pass needs the whole video";
  if (hasOption(commandLine.OutputOptions, "t") || hasOption(commandLine.OutputOptions, "ss") ||
      hasOption(commandLine.InputOptions, "ss") || hasOption(commandLine.InputOptions, "t"))
    return "--split-video cannot be combined with ss or t options";
  return {};
}

// Time text the option parser reads exactly: seconds with six decimals.
std::string MicrosecondsText(int64_t us) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return text;
}

// The lines of one video split at `cuts`: its pieces, its sound (when the
// source has any), and the join that makes `item`'s result of them.
std::vector<TPlanItem> SplitItems(const TPlanItem &item, const TVideoPacketIndex &index,
                                  const std::vector<size_t> &cuts, bool hasSound) {
  namespace fs = std::filesystem;
  const fs::path result(item.Output);
  const fs::path folder = result.parent_path() / ("." + result.filename().string() + ".pieces");
  std::vector<TPlanItem> lines;
  TPlanItem join = item;
  join.Kind = kPlanJoin;
  std::vector<size_t> starts = {0};
  starts.insert(starts.end(), cuts.begin(), cuts.end());
  for (size_t piece = 0; piece < starts.size(); ++piece) {
    const size_t first = starts[piece];
    const size_t end = piece + 1 < starts.size() ? starts[piece + 1] : index.PtsUs.size();
    TPlanItem line = item;
    line.Kind = kPlanPiece;
    char name[32];
    std::snprintf(name, sizeof name, "piece-%04zu.mp4", piece);
    line.Output = (folder / name).string();
    line.Result = item.Output;
    // MP4 keeps each packet's decoding time, which the join needs to put
    // the pieces' reordered pictures one after another.
    line.OutputOptions.insert(line.OutputOptions.end(), {"f=mp4", "an=1", "vframes=" + std::to_string(end - first)});
    // The input is read from this key frame on; the seek lands on it exactly.
    if (piece > 0) line.InputOptions.push_back("ss=" + MicrosecondsText(index.PtsUs[first] - index.StartTimeUs));
    const int64_t endUs = end < index.PtsUs.size() ? index.PtsUs[end] : index.PtsUs.back();
    line.DurationMs = (endUs - index.PtsUs[first]) / 1000;
    line.SourceBytes = -1;
    lines.push_back(line);
    join.Pieces.push_back(line.Output);
    join.PieceStartsUs.push_back(index.PtsUs[first] - index.PtsUs.front());
  }
  if (hasSound) {
    TPlanItem sound = item;
    sound.Kind = kPlanSound;
    sound.Output = (folder / "sound.mka").string();
    sound.Result = item.Output;
    sound.OutputOptions.insert(sound.OutputOptions.end(), {"f=matroska", "vn=1"});
    lines.push_back(sound);
    join.Sound = sound.Output;
  }
  lines.push_back(join);
  return lines;
}

// --plan: opens each source to learn its length and stream values, decides
// its output name (clashes within the plan and with existing files
// resolved), and writes one line per conversion. Converts nothing.
int WritePlan(const TCommandLine &commandLine) {
  const TOutputProfile *profile = ChooseProfile(commandLine.Format);
  if (!profile) return 2;
  TRunSettings settings = RunSettingsOf(commandLine, *profile);
  if (!settings.SameFolder) settings.OutputFolder = AbsolutePath(settings.OutputFolder);
  const bool videoOutput = !IsAudioExtension(ExtensionFromFormat(settings.FormatText));
  const bool split = commandLine.SplitVideoSeconds > 0 && videoOutput;
  if (split) {
    if (const std::string refusal = SplitRefusal(commandLine, *profile); !refusal.empty()) {
      std::fprintf(stderr, "kelvaro-convert: %s\n", refusal.c_str());
      return 2;
    }
  }
  VARUDAradivaze component;
  if (const int status = PrepareComponent(component, commandLine)) return status;

  TInputOptions inputOptions;
  inputOptions.ExtOptions = Join(commandLine.InputOptions);
  std::set<std::string> claimed;
  int64_t next = 0;
  int refused = 0;
  // Folders are read and mirrored below the output folder as a run does.
  std::vector<std::string> named;
  for (const std::string &given : commandLine.Files) named.push_back(AbsolutePath(given));
  const TSourceCollection sources = CollectSources(named, settings);
  for (const std::string &problem : sources.Problems) {
    std::fprintf(stderr, "kelvaro-convert: %s\n", EscapeControlCharacters(problem).c_str());
    ++refused;
  }
  for (const TRunSource &source : sources.Sources) {
    const std::string &path = source.Path;
    std::string reason = RefusedInputReason(path);
    std::vector<TRunFile> added;
    if (reason.empty()) {
      added = AddRunInputs(component, {path}, inputOptions);
      if (added.empty() || added[0].TaskIndex < 0) reason = added.empty() ? "cannot be opened" : added[0].ErrorText;
    }
    if (!reason.empty()) {
      // Open errors already begin with the file's name.
      std::fprintf(stderr, "kelvaro-convert: %s\n",
                   EscapeControlCharacters(reason.rfind(path, 0) == 0 ? reason : path + ": " + reason).c_str());
      ++refused;
      continue;
    }
    const int task = added[0].TaskIndex;
    const int videoStreams = component.TaskProbe(task).VideoStreamCount();
    const bool hasSound = component.TaskProbe(task).AudioStreamCount() > 0;
    TRunFile runFile;
    runFile.InputPath = path;
    runFile.RelativeFolder = source.RelativeFolder;
    const TPlannedOutput planned =
        PlanOutput(settings, runFile, ReadInputStreamValues(component.TaskProbe(task)), claimed);
    TPlanItem item;
    item.Source = path;
    item.Output = planned.OutputPath;
    item.Profile = settings.FormatText;
    item.Choices = settings.Choices;
    item.OutputOptions = commandLine.OutputOptions;
    item.InputOptions = commandLine.InputOptions;
    item.DurationMs = component.TaskTotalDuration(task);
    std::error_code sizeError;
    const auto bytes = std::filesystem::file_size(path, sizeError);
    item.SourceBytes = sizeError ? -1 : static_cast<int64_t>(bytes);
    component.DeleteTask(task);
    if (!planned.Ok()) {
      std::fprintf(stderr, "kelvaro-convert: %s\n", EscapeControlCharacters(planned.ErrorText).c_str());
      ++refused;
      continue;
    }
    std::vector<TPlanItem> lines = {item};
    if (split && videoStreams > 0 && item.DurationMs > commandLine.SplitVideoSeconds * 1000) {
      TVideoPacketIndex index;
      std::string indexError;
      if (!IndexVideoPackets(path, index, indexError)) {
        std::fprintf(stderr, "kelvaro-convert: %s\n", EscapeControlCharacters(indexError).c_str());
        ++refused;
        continue;
      }
      const std::vector<size_t> cuts =
          ChooseCutPoints(index, static_cast<int64_t>(commandLine.SplitVideoSeconds * 1000000));
      if (!cuts.empty()) lines = SplitItems(item, index, cuts, hasSound);
    }
    for (TPlanItem &line : lines) {
      line.Item = next++;
      std::printf("%s\n", FormatPlanLine(line).c_str());
    }
  }
  std::fflush(stdout);
  return refused > 0 ? 1 : 0;
}

// Reads the plan's lines; false with a message naming the bad line.
bool ReadPlan(const std::string &fileName, std::vector<TPlanItem> &items, std::string &error) {
  std::FILE *file = std::fopen(fileName.c_str(), "rb");
  if (!file) {
    error = fileName + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  int64_t number = 0;
  bool ok = true;
  const auto takeLine = [&]() {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
    TPlanItem item;
    std::string lineError;
    if (!ParsePlanLine(line, item, lineError)) {
      error = fileName + ":" + std::to_string(number) + ": " + lineError;
      return false;
    }
    items.push_back(std::move(item));
    return true;
  };
  for (int c; ok && (c = std::fgetc(file)) != EOF;) {
    if (c == '\n') {
      ok = takeLine();
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (ok && !line.empty()) ok = takeLine();
  std::fclose(file);
  return ok;
}

const char *PlanStatusText(RunState::Status status) {
  switch (status) {
    case RunState::Status::Converted:
    case RunState::Status::Warned: return "converted";
    case RunState::Status::Failed: return "failed";
    case RunState::Status::Stopped: return "stopped";
    default: return "not run";
  }
}

// --run-plan: converts the selected lines. A result that exists is complete
// (results appear under their names only when complete) and is left as it
// is; a run stopped by a signal (a cancelled or preempted job) keeps nothing
// under the planned name, so running the same line again finishes it.
int RunPlanFile(const TCommandLine &commandLine) {
  TShard shard;
  int64_t first = 0, last = INT64_MAX;
  std::string error;
  if ((!commandLine.Shard.empty() && !ParseShard(commandLine.Shard, shard, error)) ||
      (!commandLine.Items.empty() && !ParseItemRange(commandLine.Items, first, last, error))) {
    std::fprintf(stderr, "kelvaro-convert: %s\n", error.c_str());
    return 2;
  }
  std::vector<TPlanItem> plan;
  if (!ReadPlan(commandLine.RunPlan, plan, error)) {
    std::fprintf(stderr, "kelvaro-convert: %s\n", EscapeControlCharacters(error).c_str());
    return 2;
  }
  std::vector<TPlanItem> selected;
  for (const TPlanItem &item : plan)
    if (InShard(item.Item, shard) && item.Item >= first && item.Item <= last) selected.push_back(item);

  RaiseOpenFileLimit();
  VARUDAradivaze component;
  if (const int status = PrepareComponent(component, commandLine)) return status;
  component.KeepStoppedOutputs = false;
  component.CodecThreads = commandLine.CodecThreads;

  // One entry per selected item: its run file, or why it did not run.
  struct Entry {
    const TPlanItem *Item;
    bool UpToDate = false;
  };
  std::vector<Entry> entries;
  std::vector<TRunFile> files;
  std::vector<const TPlanItem *> joins;
  for (const TPlanItem &item : selected) {
    // Joins run once the conversions of this run are done.
    if (item.Kind == kPlanJoin) {
      joins.push_back(&item);
      continue;
    }
    entries.push_back(Entry{&item});
    // A piece or the sound of a result that exists has done its work.
    if (PathExists(item.Output) || (!item.Result.empty() && PathExists(item.Result))) {
      entries.back().UpToDate = true;
      continue;
    }
    TInputOptions inputOptions;
    inputOptions.ExtOptions = Join(item.InputOptions);
    std::vector<TRunFile> added = AddRunInputs(component, {item.Source}, inputOptions);
    TRunFile file;
    if (added.empty()) {
      file.InputPath = item.Source;
      file.ErrorText = "cannot be opened";
    } else {
      file = std::move(added[0]);
    }
    file.OutputPath = item.Output;
    if (file.TaskIndex >= 0) {
      std::string folderError;
      TOutputOptions record =
          BuildOutputOptions(item.Profile, item.Source, item.Choices,
                             ReadInputStreamValues(component.TaskProbe(file.TaskIndex)), Join(item.OutputOptions));
      const std::string output = item.Output;
      const TOutputNameRule exactly = [output](int attempt) { return attempt == 0 ? output : std::string(); };
      const std::string folder = std::filesystem::path(output).parent_path().string();
      if (!folder.empty() && !CreateOutputFolder(folder, folderError)) {
        file.ErrorText = folderError;
      } else if (!component.SetOutput(file.TaskIndex, output, &record, exactly)) {
        file.ErrorText = component.LastErrorText();
        if (file.ErrorText.empty()) file.ErrorText = "Cannot set up the output '" + output + "'";
      }
      if (!file.ErrorText.empty()) {
        const int deleted = file.TaskIndex;
        component.DeleteTask(deleted);
        for (TRunFile &other : files)
          if (other.TaskIndex > deleted) --other.TaskIndex;
        file.TaskIndex = -1;
      }
    }
    files.push_back(std::move(file));
  }
  component.Probe.CloseFile();

  RunState state;
  const bool terminal = isatty(STDOUT_FILENO);
  ProgressPrinter printer(state, files, terminal);
  FollowRun(component, state, printer, files, terminal);
  RunToEnd(component, state, printer, commandLine.Jobs > 0 ? commandLine.Jobs : ProcessorCount());

  // The joins whose parts are all there; the others wait for a later run.
  std::map<const TPlanItem *, std::pair<std::string, std::string>> joined;  // status, message
  for (const TPlanItem *join : joins) {
    auto &[status, message] = joined[join];
    if (PathExists(join->Output)) {
      status = "up to date";
      continue;
    }
    size_t missing = 0;
    for (const std::string &piece : join->Pieces) missing += PathExists(piece) ? 0 : 1;
    if (!join->Sound.empty() && !PathExists(join->Sound)) ++missing;
    const size_t parts = join->Pieces.size() + (join->Sound.empty() ? 0 : 1);
    if (missing > 0 || interrupts > 0) {
      status = "waiting";
      message = std::to_string(missing) + " of " + std::to_string(parts) + " parts are not converted yet";
      continue;
    }
    std::string joinError;
    if (JoinVideoPieces(join->Pieces, join->PieceStartsUs, join->Sound, join->Output, joinError)) {
      status = "converted";
      // The parts have done their work; their lines now count as up to date.
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(join->Pieces.front()).parent_path(), ignored);
    } else {
      status = PathExists(join->Output) ? "up to date" : "failed";
      message = PathExists(join->Output) ? std::string() : joinError;
    }
    if (status == "converted") printer.Event("joined: " + join->Output);
  }

  size_t converted = 0, upToDate = 0, failed = 0, stopped = 0, waiting = 0;
  std::vector<std::string> lines, summaries;
  size_t fileIndex = 0;
  std::vector<Entry> reported = entries;
  for (const TPlanItem *join : joins) reported.push_back(Entry{join});
  std::sort(reported.begin(), reported.end(), [](const Entry &a, const Entry &b) { return a.Item->Item < b.Item->Item; });
  std::map<const TPlanItem *, const TRunFile *> fileOf;
  for (const Entry &entry : entries)
    if (!entry.UpToDate) fileOf[entry.Item] = &files[fileIndex++];
  for (const Entry &entry : reported) {
    const TPlanItem &item = *entry.Item;
    std::string status = "up to date", message;
    if (const auto join = joined.find(&item); join != joined.end()) {
      status = join->second.first;
      message = join->second.second;
    } else if (!entry.UpToDate) {
      const TRunFile &file = *fileOf.at(&item);
      if (file.TaskIndex < 0) {
        status = "failed";
        message = file.ErrorText;
      } else {
        const RunState::Task &task = state.tasks[file.TaskIndex];
        status = PlanStatusText(task.status);
        message = task.message;
        // Another run of the same line published first: the result is there.
        if (task.status == RunState::Status::Failed && PathExists(item.Output) &&
            message.find("File exists") != std::string::npos) {
          status = "up to date";
          message.clear();
        }
      }
    }
    if (status == "converted")
      ++converted;
    else if (status == "up to date")
      ++upToDate;
    else if (status == "stopped")
      ++stopped;
    else if (status == "waiting")
      ++waiting;
    else
      ++failed;
    if (status == "failed" || status == "stopped" || status == "waiting")
      lines.push_back("  " + status + ": " + item.Source + (message.empty() ? "" : ": " + message));
    else if (status == "converted" && !message.empty())
      lines.push_back("  warning: " + item.Source + ": " + message);
    if (commandLine.JsonSummary) {
      TPlanResult result{item.Item, status, item.Source, item.Output, message};
      summaries.push_back(FormatPlanResultLine(result));
    }
  }
  component.ClearTasks();
  std::printf("\n%zu converted, %zu up to date, %zu failed, %zu stopped", converted, upToDate, failed, stopped);
  if (waiting > 0) std::printf(", %zu waiting for their parts", waiting);
  std::printf("\n");
  for (const std::string &line : lines) std::printf("%s\n", terminal ? EscapeControlCharacters(line).c_str() : line.c_str());
  for (const std::string &line : summaries) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return failed == 0 && stopped == 0 && waiting == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kelvaro::cli

int main(int argc, char **argv) {
  using namespace kelvaro::cli;
  kelvaro::QuietEncoderLibraryBanners();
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
  if (!commandLine.RunPlan.empty()) return RunPlanFile(commandLine);
  if (commandLine.Plan) return WritePlan(commandLine);
  return Run(commandLine);
}
