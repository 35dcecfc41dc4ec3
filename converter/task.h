// The component's task: its place in the task list, what it needs to build
// its engine, and the engine itself only while the task is being set up or
// runs. A queued or finished task holds no open file and no engine (a few
// kilobytes), so a long queue costs little more memory than one file. Only
// the component and tests that look into a task include this; front ends use
// the component's header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "converter/option_records.h"

#include "converter/component.h"
#include "engine/engine.h"
#include "probe/av_probe.h"

namespace kelvaro {

// An output of a task as SetOutput was given it.
struct TFFmpegOutputPlan {
  std::string FileName;
  // Null when none was given. Tasks given the same record (a library
  // converted to one format) share one copy; its FileName is left empty.
  std::shared_ptr<const TOutputOptions> Record;
  TOutputNameRule NameRule;
  bool ReplacesOlderResult = false;
};

class TFFmpeg {
 public:
  TFFmpeg();
  ~TFFmpeg();
  TFFmpeg(const TFFmpeg &) = delete;
  TFFmpeg &operator=(const TFFmpeg &) = delete;

  int32_t Index = -1;
  std::atomic<uint32_t> ThreadID{0};
  // The input's facts, kept when the task let its input go.
  TAVProbe Probe;
  // Expected output duration in ms (-1 unknown), as the last set-up found.
  int32_t TotalDuration = -1;

  // What builds the engine again: the input as it was added...
  std::string InputName;
  // Null when none was given; shared like the output records.
  std::shared_ptr<const TInputOptions> InputRecord;
  // ...and each output as it was set.
  using TOutputPlan = TFFmpegOutputPlan;
  std::vector<TOutputPlan> Outputs;
  // What a first pass runs before this task's own run: the same input and
  // video into no file, gathering the encoder's statistics under
  // LogPrefix. Set up by the component when the output asks for two passes.
  struct TFirstPass {
    std::string OutputName;
    TOutputOptions Output;
    std::string LogPrefix;
  };
  std::unique_ptr<TFirstPass> FirstPass;

  // The output's planned name, then the name it was written under.
  std::string OutputName;
  // Library threads the task's video codecs were given when it started.
  int32_t ThreadCount = 0;

  // ---- Outcome ---------------------------------------------------------------
  std::atomic<bool> Running{false};
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Completed{false};
  std::atomic<bool> Failed{false};
  std::string ErrorMessage;
  // Why a completed task's result is short of what was asked; else empty.
  std::string WarningMessage;

  // The engine while the task is set up (the last task set up keeps it, so
  // that adding a file and setting its output opens the file once) or runs;
  // null otherwise. Shared with the worker running it, which lets it go
  // after the terminate event.
  std::shared_ptr<TCustomFFmpeg> Engine;
  // Whether Engine has the input and every planned output open.
  bool EngineSetUp = false;

  // Run on the worker: builds the engine unless it is set up, runs the
  // first pass and the conversion, and ends the task.
  void Execute(const std::shared_ptr<TCustomFFmpeg> &engine);
  // Marks the task ended and raises the component's terminate event.
  void EndRun();
  // The component whose list holds the task: it builds the task's engine
  // (it owns the events the engine raises) and takes its terminate event.
  TCustomFFmpegVCL *Owner = nullptr;

 private:
  friend class TCustomFFmpegVCL;
  // Runs the first pass; throws what stopped it.
  void RunFirstPass(TCustomFFmpeg &engine);
  void RemovePassLogs();
  // Set when a stop turned the never-started task into a terminate event.
  bool EndScheduled = false;
  // Set, under the component's lock, when the component takes the task's
  // terminate event; after that no thread touches the task again.
  bool TerminateRaised = false;
};

}  // namespace kelvaro
