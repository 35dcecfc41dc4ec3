#include "engine/ffmpeg_engine.h"

#include <chrono>
#include <cstdarg>
#include <thread>

namespace kelvaro {

namespace {
std::string VFormat(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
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
  static std::mutex lock;
  return lock;
}

TCustomFFmpeg::TCustomFFmpeg() { Reset(); }

TCustomFFmpeg::~TCustomFFmpeg() {
  Stop();
  // A worker sees the request at its next pass; give it a bounded time.
  for (int round = 0; round < 10 && Running; ++round) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ReleaseTaskResources();
}

void TCustomFFmpeg::Reset() {
  // Library objects held here are released by their owners' deleters, which
  // is safe: none can exist unless the libraries were loaded.
  static_cast<TEngineState &>(*this) = TEngineState{};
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
  TotalDuration = -1;
  for (int type = 0; type < static_cast<int>(CodecOptions.size()); ++type) {
    CodecOptions[type].reset(LibAVCodec.avcodec_alloc_context3(nullptr));
    if (CodecOptions[type]) CodecOptions[type]->codec_type = static_cast<AVMediaType>(type);
  }
  FormatOptions.reset(LibAVFormat.avformat_alloc_context());
  ScalerOptions.reset(LibSwScale.sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P, SwsFlags,
                                                nullptr, nullptr, nullptr));
}

void TCustomFFmpeg::ReleaseTaskResources() {
  if (!LibAVFormat.IsBound() || !LibAVCodec.IsBound() || !LibAVUtil.IsBound()) return;
  for (auto &holder : CodecOptions) holder.reset();
  FormatOptions.reset();
  ScalerOptions.reset();

  InputStreamStates.clear();
  OutputStreamStates.clear();
  InputFileStates.clear();

  // An output not published by its run is not left behind, whole or cut.
  DiscardOutputs();
  for (int i = 0; i < OutputFileCount; ++i) {
    TOutputFile &output = OutputFiles[i];
    output.Encoders.clear();
    output.EncoderOptions.clear();
    output.MuxerOptions.clear();
    output.StreamCopy.clear();
    output.Context.reset();  // closes the byte stream, frees the streams
  }
  OutputFileCount = 0;
  for (int i = 0; i < InputFileCount; ++i) {
    InputFiles[i].Decoders.clear();
    InputFiles[i].DecoderOptions.clear();
    InputFiles[i].Context.reset();
    InputFiles[i].ByteStream.reset();
  }
  InputFileCount = 0;

  IntraMatrix.clear();
  InterMatrix.clear();
  VStatsFile.reset();
  VStatsFileName.clear();
  OptionNames.clear();
  VideoCodecName.clear();
  AudioCodecName.clear();
  SubtitleCodecName.clear();
  VideoStandard.clear();
  AudioLanguage.clear();
  SubtitleLanguage.clear();
  BitBuffer.reset();
  HookList.Clear();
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
  std::string text = VFormat(format, args);
  va_end(args);
  OnLog(this, level, text);
}

}  // namespace kelvaro
