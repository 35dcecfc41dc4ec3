#include "engine/engine.h"

#include <cstdarg>

namespace kelvaro {

TCustomFFmpeg::TCustomFFmpeg() { Reset(); }

TCustomFFmpeg::~TCustomFFmpeg() {
  // A run in progress sees the stop at its next pass; its parts must not go
  // before it has ended.
  Stop();
  {
    std::unique_lock<std::mutex> lock(TranscodeLock);
    TranscodeEnded.wait(lock, [this] { return !Transcoding; });
  }
  ReleaseTaskResources();
}

void TCustomFFmpeg::Reset() {
  // Library objects held here are released by their owners' deleters, which
  // is safe: none can exist unless the libraries were loaded.
  Settings = TEngineSettings{};
  Files = TEngineFiles{};
  ErrorMessage.clear();
  WarningMessage.clear();
  TotalDuration = -1;
  SetupErrorText.clear();
  Failed = false;
}

void TCustomFFmpeg::Prepare() {
  if (!MediaLibrariesLoaded()) return;
  ReleaseTaskResources();
  Reset();
  Running = false;
  StopRequested = false;
  Completed = false;
  Terminated = false;
  Gate.Reset();
  AllocateOptionHolders();
}

void TCustomFFmpeg::AllocateOptionHolders() {
  if (!MediaLibrariesLoaded()) return;
  for (int type = 0; type < static_cast<int>(Settings.CodecOptions.size()); ++type) {
    Settings.CodecOptions[type].reset(LibAVCodec.avcodec_alloc_context3(nullptr));
    if (Settings.CodecOptions[type]) Settings.CodecOptions[type]->codec_type = static_cast<AVMediaType>(type);
  }
  Settings.FormatOptions.reset(LibAVFormat.avformat_alloc_context());
  Settings.ScalerOptions.reset(LibSwScale.sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                                         Settings.SwsFlags, nullptr, nullptr, nullptr));
}

void TCustomFFmpeg::ReleaseTaskResources() {
  if (!LibAVFormat.IsBound() || !LibAVCodec.IsBound() || !LibAVUtil.IsBound()) return;
  // Each file closes itself; an output not published by its run is deleted.
  Files = TEngineFiles{};
  Settings.ReleaseLibraryObjects();
}

void TCustomFFmpeg::Stop() {
  StopRequested = true;
  Gate.Release();
}

void TCustomFFmpeg::DoLog(int level, const std::string &text) {
  if (OnLog) OnLog(this, level, text);
}

void TCustomFFmpeg::Log(int level, const char *format, ...) {
  if (!OnLog) return;
  va_list args;
  va_start(args, format);
  std::string text = VStringFormat(format, args);
  va_end(args);
  OnLog(this, level, text);
}

}  // namespace kelvaro
