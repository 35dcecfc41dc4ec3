// The transcode run as a whole: one TTranscodeRun from preparation to the
// published outputs; its destructor cleans up after a success, a stop or a
// failure alike.
#include "engine/engine.h"
#include "engine/run/early_end.h"
#include "engine/run/run_internal.h"

namespace kelvaro {

void TCustomFFmpeg::Transcode() {
  {
    std::lock_guard<std::mutex> lock(TranscodeLock);
    Transcoding = true;
  }
  // Declared before the run, so that the flag clears only once the run has
  // closed everything; notified under the lock, so that a waiting
  // destructor cannot free the condition while it is being notified.
  struct TEndNotice {
    TCustomFFmpeg &Engine;
    ~TEndNotice() {
      std::lock_guard<std::mutex> lock(Engine.TranscodeLock);
      Engine.Transcoding = false;
      Engine.TranscodeEnded.notify_all();
    }
  } endNotice{*this};
  TTranscodeRun run(*this);
  try {
    run.Prepare();
    run.MainLoop();
    run.PublishOutputs();
    // The result is kept and complete as far as the input went; the task
    // ends with a warning that says why it is short.
    WarningMessage = EarlyEndTextOf(run);
    if (!WarningMessage.empty()) DoLog(0, "Warning: " + WarningMessage);
  } catch (...) {
    Completed = false;  // a run that fails after its loop did not complete
    throw;
  }
}

TTranscodeRun::TTranscodeRun(TCustomFFmpeg &engine)
    : Engine(engine),
      Settings(engine.Settings),
      Files(engine.Files),
      Picture(engine.Settings),
      Timing(engine.Settings),
      Diagnostics(engine.Settings),
      LibraryOptions(engine.Settings) {}

TTranscodeRun::~TTranscodeRun() {
  for (TOutputStreamState *ost : OpenOutputCodecs) {
    std::lock_guard<std::mutex> lock(CodecLock());
    ost->Encoder.reset();
  }
  for (TInputStreamState *ist : OpenInputCodecs) {
    std::lock_guard<std::mutex> lock(CodecLock());
    ist->Decoder.reset();
  }
  // A failed output leaves nothing under its name.
  for (int i = 0; i < Files.OutputFileCount; ++i) Files.OutputFiles[i].Discard();
  // The stream records own their FIFOs, converters, pass logs and filters;
  // the codecs never opened go with them.
}

}  // namespace kelvaro
