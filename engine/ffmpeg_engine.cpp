/*
 * Holds the engine's printf-style formatting and trimming helpers, the process-wide codec lock and
 * the task lifecycle. Construction stores defaults; Prepare releases the previous task's library
 * objects, resets the settings and makes fresh option holders; Stop sets the stop flag and opens
 * the gate; the destructor stops, waits for any run to end, then releases. Log formats its text
 * only when a sink is attached.
 */
#include "engine/ffmpeg_engine.h"

#include <cstdarg>

namespace kelvaro {

namespace {
std::string VFormat(const char *format, va_list args) {
  va_list copy;
  // The length pass consumes a va_list, so it works on a copy and the original stays usable for
  // the second pass.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error (negative result) or empty output gives an empty string.
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
  // For "%d" and 42, size is 2; passing 3 lets vsnprintf write its terminator into the string's
  // own trailing null.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}
}  // namespace

std::string StringFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return text;
}

// Every byte up to space counts as blank, so control characters go too; an all-blank text gives an
// empty string.
std::string TrimText(const std::string &text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

FFMpegException FFMpegException::Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return FFMpegException(text);
}

std::mutex &CodecLock() {
  // A function-local static, so its construction happens once, thread-safely, on first use.
  static std::mutex lock;
  return lock;
}

TCustomFFmpeg::TCustomFFmpeg() { Reset(); }

TCustomFFmpeg::~TCustomFFmpeg() {
  // A run in progress sees the stop at its next pass; its parts must not go
  // before it has ended.
  Stop();
  {
    std::unique_lock<std::mutex> lock(TranscodeLock);
    // Blocks until the worker clears Transcoding and notifies TranscodeEnded.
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
  // One codec context per media-type slot, with codec_type set to the index, e.g. slot 1 becomes
  // AVMEDIA_TYPE_AUDIO.
  for (int type = 0; type < static_cast<int>(Settings.CodecOptions.size()); ++type) {
    Settings.CodecOptions[type].reset(LibAVCodec.avcodec_alloc_context3(nullptr));
    if (Settings.CodecOptions[type]) Settings.CodecOptions[type]->codec_type = static_cast<AVMediaType>(type);
  }
  Settings.FormatOptions.reset(LibAVFormat.avformat_alloc_context());
  // A 16×16 YUV420P context that holds the scaler option values, built with the current SwsFlags.
  Settings.ScalerOptions.reset(LibSwScale.sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                                         Settings.SwsFlags, nullptr, nullptr, nullptr));
}

void TCustomFFmpeg::ReleaseTaskResources() {
  // Skipped unless all three libraries are bound, since the holders' deleters call into them.
  if (!LibAVFormat.IsBound() || !LibAVCodec.IsBound() || !LibAVUtil.IsBound()) return;
  // Each file closes itself; an output not published by its run is deleted.
  Files = TEngineFiles{};
  Settings.ReleaseLibraryObjects();
}

void TEngineSettings::ReleaseLibraryObjects() {
  for (auto &holder : CodecOptions) holder.reset();
  FormatOptions.reset();
  ScalerOptions.reset();
  HookList.Clear();
  IntraMatrix.clear();
  InterMatrix.clear();
  VStatsFileName.clear();
  OptionNames.clear();
  VideoCodecName.clear();
  AudioCodecName.clear();
  SubtitleCodecName.clear();
  VideoStandard.clear();
  AudioLanguage.clear();
  SubtitleLanguage.clear();
}

void TCustomFFmpeg::Stop() {
  StopRequested = true;
  Gate.Release();
}

void TCustomFFmpeg::DoLog(int level, const std::string &text) {
  if (OnLog) OnLog(this, level, text);
}

void TCustomFFmpeg::Log(int level, const char *format, ...) {
  // Without a sink, the formatting work is skipped entirely.
  if (!OnLog) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  OnLog(this, level, text);
}

}  // namespace kelvaro
