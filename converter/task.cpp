#include "converter/task.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "converter/record_fields.h"

namespace kelvaro {

TFFmpeg::TFFmpeg() = default;
TFFmpeg::~TFFmpeg() = default;

void TFFmpeg::Execute(const std::shared_ptr<TCustomFFmpeg> &engine) {
  Completed = false;
  try {
    // A queued task let its files go; it opens them again now. A file gone
    // or changed since it was added fails here, with the library's reason.
    if (!EngineSetUp && !engine->StopRequested) {
      engine->AllocateOptionHolders();
      if (!Owner->BuildTask(*engine, this)) throw FFMpegException(engine->SetupErrorText);
      EngineSetUp = true;
    }
    if (FirstPass && !engine->StopRequested) RunFirstPass(*engine);
    // A stop during the first pass ends the task: the second would have
    // statistics for part of the video only.
    if (!engine->StopRequested) engine->Transcode();
    Completed = engine->Completed.load();
    WarningMessage = engine->WarningMessage;
  } catch (const std::exception &error) {
    engine->DoLog(-1, error.what());
    ErrorMessage = error.what();
    Failed = true;
    Completed = false;
  }
  RemovePassLogs();
  // Copied into the planned name's own buffer: a string made here, on the
  // worker, would pin a page among the freed conversion's for as long as
  // the task is listed.
  if (engine->Files.OutputFileCount > 0) {
    const std::string written = engine->OutputFileName(0);
    OutputName.assign(written.data(), written.size());
  }
  engine->ReleaseTaskResources();
  EngineSetUp = false;
  EndRun();
}

void TFFmpeg::RunFirstPass(TCustomFFmpeg &engine) {
  TCustomFFmpeg pass;
  pass.Prepare();
  pass.Settings.Verbose = engine.Settings.Verbose;
  pass.Settings.ThreadCount = engine.Settings.ThreadCount;
  pass.Leader = &engine;
  pass.OnLog = [&engine](TCustomFFmpeg *, int level, const std::string &text) { engine.DoLog(level, text); };
  if (InputRecord) ApplyInputRecord(pass, *InputRecord);
  if (!pass.OpenInputFile(InputName)) throw FFMpegException(pass.SetupErrorText);
  pass.ApplyOptionText(FirstPass->Output.ExtOptions);
  ApplyOutputRecord(pass, FirstPass->Output);
  if (!pass.OpenOutputFile(FirstPass->OutputName)) throw FFMpegException(pass.SetupErrorText);
  // The first pass is the first half of the task's progress.
  pass.OnProgress = [&engine](TCustomFFmpeg *, int frame, int fps, int durationMs, float quality, float bitRate,
                              int64_t, int totalMs) {
    if (engine.OnProgress) engine.OnProgress(&engine, frame, fps, durationMs / 2, quality, bitRate, 0, totalMs);
  };
  engine.DoLog(1, "First of two passes: gathering the encoder's statistics");
  pass.Transcode();
  if (pass.Failed) throw FFMpegException(pass.ErrorMessage);
  // The second pass reports the other half.
  if (engine.OnProgress) {
    TEngineProgressEvent own = engine.OnProgress;
    engine.OnProgress = [own](TCustomFFmpeg *sender, int frame, int fps, int durationMs, float quality, float bitRate,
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
  if (Owner) Owner->DoTerminate(this);
}

}  // namespace kelvaro
