// The component's task: a transcoding engine with its place in the task list
// and its own probe. Only the component and tests that look into a task
// include this; front ends use the component's header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "converter/option_records.h"

#include "converter/component.h"
#include "engine/engine.h"
#include "probe/av_probe.h"

namespace kelvaro {

// One task: an engine with its place in the list and its own probe.
class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg();
  ~TFFmpeg() override;

  int32_t Index = -1;
  std::atomic<uint32_t> ThreadID{0};
  TAVProbe Probe;
  // The output's planned name, then the name it was written under; kept
  // after the run has released the task's files.
  std::string OutputName;

  // Checks and marks the task running. Runs it here when `inThread` is
  // false; returns true when the caller must run Execute on a new thread.
  bool Start(bool inThread);
  void Execute();
  void EndRun();

  // The input as it was added, kept so that a first pass can open it again.
  std::string InputName;
  TInputOptions InputRecord;
  // What a first pass runs before this task's own run: the same input and
  // video into no file, gathering the encoder's statistics under
  // LogPrefix. Set up by the component when the output asks for two passes.
  struct TFirstPass {
    std::string OutputName;
    TOutputOptions Output;
    std::string LogPrefix;
  };
  std::unique_ptr<TFirstPass> FirstPass;

 private:
  friend class TCustomFFmpegVCL;
  // Runs the first pass; throws what stopped it.
  void RunFirstPass();
  void RemovePassLogs();
  // Set when a stop turned the never-started task into a terminate event.
  bool EndScheduled = false;
  // Set, under the component's lock, when the component takes the task's
  // terminate event; after that no thread touches the task again.
  bool TerminateRaised = false;
};

}  // namespace kelvaro
