// The transcode run as a whole: preparation, main loop, and the clean-up
// that follows a success, a stop or a failure alike.
#include <algorithm>

#include "engine/ffmpeg_engine.h"
#include "engine/transcode_internal.h"

namespace kelvaro {

void TCustomFFmpeg::Transcode() {
  try {
    TranscodePrepare();
    TranscodeMainLoop();
    PublishOutputs();
  } catch (...) {
    Completed = false;  // a run that fails after its loop did not complete
    CloseOpenCodecs();
    // A failed output leaves nothing under its name.
    DiscardOutputs();
    TranscodeCleanup();
    throw;
  }
  CloseOpenCodecs();
  TranscodeCleanup();
}

void TCustomFFmpeg::CloseOpenCodecs() {
  // Contexts are owned by the file tables; closing one frees it there.
  for (TOutputStreamState *ost : OpenOutputCodecs) {
    TOutputFile &output = OutputFiles[ost->FileIndex];
    if (ost->StreamIndex >= static_cast<int>(output.Encoders.size())) continue;
    CodecContextPtr &owner = output.Encoders[ost->StreamIndex];
    if (owner) LibAVUtil.av_freep(&owner->stats_in);  // the encoder does not free it
    std::lock_guard<std::mutex> lock(CodecLock());
    owner.reset();
    ost->Encoder = nullptr;
  }
  OpenOutputCodecs.clear();
  for (TInputStreamState *ist : OpenInputCodecs) {
    TInputFile &input = InputFiles[ist->FileIndex];
    if (ist->StreamIndex >= static_cast<int>(input.Decoders.size())) continue;
    std::lock_guard<std::mutex> lock(CodecLock());
    input.Decoders[ist->StreamIndex].reset();
    ist->Decoder = nullptr;
  }
  OpenInputCodecs.clear();
}

void TCustomFFmpeg::TranscodeCleanup() {
  BitBuffer.reset();
  // Statistics read for an encoder that was never opened (the run failed
  // first) are ours to free: the codec context does not.
  for (const auto &ost : OutputStreamStates)
    if (ost->Encoder) LibAVUtil.av_freep(&ost->Encoder->stats_in);
  // The records own their FIFOs, converters, pass logs and filters.
  OutputStreamStates.clear();
  InputStreamStates.clear();
  InputFileStates.clear();
  for (auto *buffer : {&ResampleBuffer, &ConversionBuffer, &SilenceBuffer, &SubtitleBuffer}) {
    buffer->clear();
    buffer->shrink_to_fit();
  }
}

}  // namespace kelvaro
