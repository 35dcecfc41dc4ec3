#include "converter/task.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "converter/record_fields.h"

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
    if (FirstPass) RunFirstPass();
    // A stop during the first pass ends the task: the second would have
    // statistics for part of the video only.
    if (!StopRequested) Transcode();
  } catch (const std::exception &error) {
    DoLog(-1, error.what());
    ErrorMessage = error.what();
    Failed = true;
  }
  RemovePassLogs();
  if (Files.OutputFileCount > 0) OutputName = OutputFileName(0);
  ReleaseTaskResources();
  EndRun();
}

void TFFmpeg::RunFirstPass() {
  TFFmpeg pass;
  pass.Prepare();
  pass.Settings.Verbose = Settings.Verbose;
  pass.Settings.ThreadCount = Settings.ThreadCount;
  pass.Leader = this;
  pass.OnLog = [this](TCustomFFmpeg *, int level, const std::string &text) { DoLog(level, text); };
  ApplyInputRecord(pass, InputRecord);
  if (!pass.OpenInputFile(InputName)) throw FFMpegException(pass.SetupErrorText);
  pass.ApplyOptionText(FirstPass->Output.ExtOptions);
  ApplyOutputRecord(pass, FirstPass->Output);
  if (!pass.OpenOutputFile(FirstPass->OutputName)) throw FFMpegException(pass.SetupErrorText);
  // The first pass is the first half of the task's progress.
  pass.OnProgress = [this](TCustomFFmpeg *, int frame, int fps, int durationMs, float quality, float bitRate,
                           int64_t, int totalMs) {
    if (OnProgress) OnProgress(this, frame, fps, durationMs / 2, quality, bitRate, 0, totalMs);
  };
  DoLog(1, "First of two passes: gathering the encoder's statistics");
  pass.Transcode();
  if (pass.Failed) throw FFMpegException(pass.ErrorMessage);
  // The second pass reports the other half.
  if (OnProgress) {
    TEngineProgressEvent own = OnProgress;
    OnProgress = [own](TCustomFFmpeg *sender, int frame, int fps, int durationMs, float quality, float bitRate,
                       int64_t size, int totalMs) {
      own(sender, frame, fps, totalMs > 0 ? totalMs / 2 + durationMs / 2 : durationMs, quality, bitRate, size,
          totalMs);
    };
  }
}

void TFFmpeg::RemovePassLogs() {
  if (!FirstPass) return;
  // One statistics file per output stream, and x264's own beside them.
  const std::filesystem::path prefix(FirstPass->LogPrefix);
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(prefix.parent_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix.filename().string(), 0) == 0) std::filesystem::remove(entry.path(), ignored);
  }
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
