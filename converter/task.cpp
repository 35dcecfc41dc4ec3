#include "converter/task.h"

#include <exception>

namespace kelvaro {

TFFmpeg::TFFmpeg() = default;
TFFmpeg::~TFFmpeg() = default;

bool TFFmpeg::Start(bool inThread) {
  if (Running || Terminated || EndScheduled) return false;
  const char *missing = nullptr;
  if (Files.OutputFileCount == 0)
    missing = "Must supply at least one output file";
  else if (Files.InputFileCount == 0)
    missing = "Must supply at least one input file";
  if (missing) {
    ReleaseTaskResources();
    DoLog(-1, missing);
    Failed = true;
    ErrorMessage = missing;
    EndRun();
    return false;
  }
  Running = true;
  StopRequested = false;
  Completed = false;
  Terminated = false;
  if (!inThread) {
    Execute();
    return false;
  }
  return true;
}

void TFFmpeg::Execute() {
  Completed = false;
  try {
    Transcode();
  } catch (const std::exception &error) {
    DoLog(-1, error.what());
    ErrorMessage = error.what();
    Failed = true;
  }
  if (Files.OutputFileCount > 0) OutputName = OutputFileName(0);
  ReleaseTaskResources();
  EndRun();
}

void TFFmpeg::EndRun() {
  // Terminated before Running is cleared: a reader that sees Running false
  // then sees Terminated, so Stop never takes an ending task for one that
  // never started and gives it a second terminate event.
  Terminated = true;
  Running = false;
  // The thread is done with this task; its id may be reused by another.
  ThreadID = 0;
  if (OnTerminate) OnTerminate(this);
}

}  // namespace kelvaro
