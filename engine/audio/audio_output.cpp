// Audio output path: synchronisation with the input clock, channel and rate
// conversion, FIFO framing into encoder frames and encoding.
//
// Blocks arrive interleaved in the input's path format (s16, s32 or flt at
// the decoder's precision). The FIFO keeps that format at the encoder's
// channel count, so sample arithmetic on it is exact; the conversion to the
// encoder's own (often planar) format happens per encoder frame.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "engine/run/run_internal.h"

namespace kelvaro {

using namespace transcode;

namespace {

constexpr int MinInputSampleRateHz = 1000;
constexpr int MaxInputSampleRateHz = 768000;

int BytesPerSample(AVSampleFormat format) { return LibAVUtil.av_get_bytes_per_sample(format); }

// The FIFO's fill in whole output samples (per channel).
int64_t FifoSamples(const TOutputStreamState &ost, int frameBytes) {
  if (!ost.Fifo || frameBytes <= 0) return 0;
  return static_cast<int64_t>(LibAVUtil.av_fifo_can_read(ost.Fifo.get())) / frameBytes;
}

// Gives the reusable encoder frame a writable buffer of `samples` samples in
// the encoder's format. `fresh`: a new buffer every time, never one the
// encode+mux stage may still read or has just let go of (the frame is
// filled whole); the buffer then changes hands only through the queue.
AVFrame *EncoderFrame(TOutputStreamState &ost, int samples, bool fresh) {
  AVCodecContext *enc = ost.Encoder.get();
  if (!ost.EncoderFrame) {
    ost.EncoderFrame.reset(LibAVUtil.av_frame_alloc());
    if (!ost.EncoderFrame) throw FFMpegException("av_frame_alloc failed");
  }
  AVFrame *frame = ost.EncoderFrame.get();
  if (frame->buf[0] && frame->nb_samples == samples && frame->format == enc->sample_fmt && !fresh) {
    if (LibAVUtil.av_frame_make_writable(frame) < 0) throw FFMpegException("av_frame_make_writable failed");
    return frame;
  }
  LibAVUtil.av_frame_unref(frame);
  frame->nb_samples = samples;
  frame->format = enc->sample_fmt;
  frame->sample_rate = enc->sample_rate;
  if (LibAVUtil.av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 ||
      LibAVUtil.av_frame_get_buffer(frame, 0) < 0)
    throw FFMpegException("av_frame_get_buffer failed");
  return frame;
}

// Fills `frame` (the encoder's format) from `samples` interleaved samples in
// the path format. False when the conversion failed and the block is to be
// dropped.
bool FillEncoderFrame(TTranscodeRun &run, TOutputStreamState &ost, AVFrame *frame, const uint8_t *data, int samples,
                      AVSampleFormat pathFormat) {
  if (pathFormat == ost.Encoder->sample_fmt) {
    std::memcpy(frame->data[0], data,
                static_cast<size_t>(samples) * BytesPerSample(pathFormat) * ost.Encoder->ch_layout.nb_channels);
    return true;
  }
  const uint8_t *in[1] = {data};
  const int converted = LibSwResample.swr_convert(ost.ReformatContext.get(), frame->extended_data, samples, in, samples);
  if (converted == samples) return true;
  if (run.Settings.ExitOnError) throw FFMpegException("av_audio_convert() failed");
  run.Engine.Log(0, "av_audio_convert() failed");
  return false;
}

void SendEncoderFrame(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, AVFrame *frame, int samples) {
  const AVRational sampleBase{1, ost.Encoder->sample_rate};
  frame->pts = LibAVUtil.av_rescale_q(ost.SyncOpts, sampleBase, ost.Encoder->time_base);
  EncodeAndWrite(run, oc, ost, frame);
  ost.SyncOpts += samples;
  ++ost.FrameNumber;
}

// Encodes `samples` samples taken from the FIFO as one frame.
void EncodeFromFifo(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, int samples,
                    AVSampleFormat pathFormat) {
  const int bytes = samples * BytesPerSample(pathFormat) * ost.Encoder->ch_layout.nb_channels;
  AVFrame *frame = EncoderFrame(ost, samples, run.Stages != nullptr);
  bool filled = true;
  if (pathFormat == ost.Encoder->sample_fmt) {
    LibAVUtil.av_fifo_read(ost.Fifo.get(), frame->data[0], static_cast<size_t>(bytes));
  } else {
    if (run.ConversionBuffer.size() < static_cast<size_t>(bytes)) run.ConversionBuffer.resize(bytes);
    LibAVUtil.av_fifo_read(ost.Fifo.get(), run.ConversionBuffer.data(), static_cast<size_t>(bytes));
    filled = FillEncoderFrame(run, ost, frame, run.ConversionBuffer.data(), samples, pathFormat);
  }
  if (filled) SendEncoderFrame(run, oc, ost, frame, samples);
}

// Converted samples at the encoder's rate and channels, path format: either
// straight to a sample-per-sample encoder, or into the FIFO and out in whole
// encoder frames.
void QueueAndEncode(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, const uint8_t *data, int bytes,
                    AVSampleFormat pathFormat) {
  AVCodecContext *enc = ost.Encoder.get();
  const int sampleBytes = BytesPerSample(pathFormat) * enc->ch_layout.nb_channels;
  if (bytes <= 0 || sampleBytes <= 0) return;
  // Nothing past the recording time: not what the decoder still gives after
  // the main loop stopped reading, nor the rest of the block that reaches it.
  if (run.Settings.RecordingTime != NoLimitRecordingTime) {
    const int64_t limit = RecordingTimeSamples(run.Settings.RecordingTime, enc->sample_rate);
    const int64_t room = limit - AudioSamplesTaken(ost, pathFormat);
    if (room <= 0) return;
    if (bytes / sampleBytes > room) bytes = static_cast<int>(room) * sampleBytes;
  }
  if (enc->frame_size <= 1) {
    const int samples = bytes / sampleBytes;
    if (samples <= 0) return;
    AVFrame *frame = EncoderFrame(ost, samples, run.Stages != nullptr);
    if (FillEncoderFrame(run, ost, frame, data, samples, pathFormat)) SendEncoderFrame(run, oc, ost, frame, samples);
    return;
  }
  AVFifo *fifo = ost.Fifo.get();
  const size_t room = LibAVUtil.av_fifo_can_write(fifo);
  if (room < static_cast<size_t>(bytes) && LibAVUtil.av_fifo_grow2(fifo, bytes - room) < 0)
    throw FFMpegException("av_fifo_realloc2() failed");
  if (LibAVUtil.av_fifo_write(fifo, data, static_cast<size_t>(bytes)) < 0)
    throw FFMpegException("av_fifo_realloc2() failed");
  const size_t frameBytes = static_cast<size_t>(enc->frame_size) * sampleBytes;
  while (LibAVUtil.av_fifo_can_read(fifo) >= frameBytes) EncodeFromFifo(run, oc, ost, enc->frame_size, pathFormat);
}

// Runs `samples` input samples (or, with null data, the converter's delayed
// samples) through the channel/rate converter in pieces whose output fits
// the resample buffer.
void Resample(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, const uint8_t *data, int samples,
              int inSampleBytes, AVSampleFormat pathFormat) {
  SwrContext *swr = ost.AudioResampler.get();
  const int outSampleBytes = BytesPerSample(pathFormat) * ost.Encoder->ch_layout.nb_channels;
  if (run.ResampleBuffer.size() < static_cast<size_t>(ResampleBufferBytes))
    run.ResampleBuffer.resize(ResampleBufferBytes);
  const int capacity = ResampleBufferBytes / outSampleBytes;
  uint8_t *out[1] = {run.ResampleBuffer.data()};
  if (!data) {  // flush: the converter keeps its delay until asked with no input
    for (int round = 0; round < 64; ++round) {
      const int produced = LibSwResample.swr_convert(swr, out, capacity, nullptr, 0);
      if (produced <= 0) break;
      QueueAndEncode(run, oc, ost, out[0], produced * outSampleBytes, pathFormat);
    }
    return;
  }
  while (samples > 0) {
    int piece = samples;
    while (piece > 1 && LibSwResample.swr_get_out_samples(swr, piece) > capacity) piece /= 2;
    const uint8_t *in[1] = {data};
    const int produced = LibSwResample.swr_convert(swr, out, capacity, in, piece);
    if (produced < 0) throw FFMpegException::Format("Audio resampling failed: %s", ErrorText(produced).c_str());
    data += static_cast<size_t>(piece) * inSampleBytes;
    samples -= piece;
    if (produced > 0) QueueAndEncode(run, oc, ost, out[0], produced * outSampleBytes, pathFormat);
  }
}

SwrContextPtr MakeConverter(const AVChannelLayout &outLayout, AVSampleFormat outFormat, int outRate,
                            const AVChannelLayout &inLayout, AVSampleFormat inFormat, int inRate) {
  SwrContext *raw = nullptr;
  AVChannelLayout out = outLayout, in = inLayout;  // plain layouts: copying owns nothing
  if (LibSwResample.swr_alloc_set_opts2(&raw, &out, outFormat, outRate, &in, inFormat, inRate, 0, nullptr) < 0)
    return nullptr;
  SwrContextPtr converter(raw);
  if (LibSwResample.swr_init(converter.get()) < 0) return nullptr;
  return converter;
}

}  // namespace

void TTranscodeRun::EncodeAudio(AVFormatContext *oc, TOutputStreamState &ost, int size, const uint8_t *data,
                                TInputStreamState &ist) {
  AVCodecContext *enc = ost.Encoder.get();
  const AVSampleFormat pathFormat = ist.PathSampleFormat;
  const int isize = BytesPerSample(pathFormat);
  const int osize = isize;  // the FIFO keeps the path format
  const int decChannels = ist.DecodedLayout.nb_channels;
  const int decRate = ist.DecodedSampleRate;
  const int encChannels = enc->ch_layout.nb_channels;
  const int encRate = enc->sample_rate;
  if (!data || size <= 0 || isize <= 0 || decChannels <= 0 || decRate <= 0 || encChannels <= 0 || encRate <= 0)
    return;
  // A damaged header can claim any rate; converting from hundreds of MHz
  // builds a filter of gigabytes, and from a few Hz multiplies the samples
  // without bound. No real recording lies outside this range.
  if (decRate < MinInputSampleRateHz || decRate > MaxInputSampleRateHz)
    throw FFMpegException::Format("Input stream #%d.%d has an unusable sample rate of %d Hz", ist.FileIndex,
                                  ist.StreamIndex, decRate);

  // A damaged stream can decode to floats far past full scale (an AAC
  // frame gave 1e5), on which some encoders abort the whole process
  // (LAME's quantiser asserts). Clip to full scale as integer formats do.
  if (pathFormat == AV_SAMPLE_FMT_FLT) {
    const auto *samples = reinterpret_cast<const float *>(data);
    const size_t count = static_cast<size_t>(size) / sizeof(float);
    const auto outside = [](float x) { return !(x >= -1.0f && x <= 1.0f); };  // NaN too
    if (std::any_of(samples, samples + count, outside)) {
      ClippedBuffer.resize(count);
      for (size_t i = 0; i < count; ++i)
        ClippedBuffer[i] = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
      data = reinterpret_cast<const uint8_t *>(ClippedBuffer.data());
      size = static_cast<int>(count * sizeof(float));
    }
  }

  // Channel count or rate differ (also after a mid-stream change): convert.
  if (decChannels != encChannels || decRate != encRate) ost.AudioResample = 1;
  if (ost.AudioResample &&
      (!ost.AudioResampler || ost.ResamplerInRate != decRate || ost.ResamplerFormat != pathFormat ||
       !SameLayout(ost.ResamplerInLayout, ist.DecodedLayout))) {
    // The old converter's delayed samples belong to the stream too.
    if (ost.AudioResampler && ost.ResamplerFormat == pathFormat)
      Resample(*this, oc, ost, nullptr, 0, 0, pathFormat);
    const AVChannelLayout encLayout = PlainLayout(enc->ch_layout);
    ost.AudioResampler = MakeConverter(encLayout, pathFormat, encRate, ist.DecodedLayout, pathFormat, decRate);
    if (!ost.AudioResampler)
      throw FFMpegException::Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", decChannels,
                                    decRate, encChannels, encRate);
    ost.ResamplerInRate = decRate;
    ost.ResamplerFormat = pathFormat;
    ost.ResamplerInLayout = ist.DecodedLayout;
  }

  // Converter to the encoder's own sample format, keyed by the format pair.
  const int pair = enc->sample_fmt + AV_SAMPLE_FMT_NB * pathFormat;
  if (pathFormat != enc->sample_fmt && pair != ost.ReformatPair) {
    ost.ReformatContext.reset();
    const AVChannelLayout encLayout = PlainLayout(enc->ch_layout);
    ost.ReformatContext = MakeConverter(encLayout, enc->sample_fmt, encRate, encLayout, pathFormat, encRate);
    if (!ost.ReformatContext) {
      const char *from = LibAVUtil.av_get_sample_fmt_name(pathFormat);
      const char *to = LibAVUtil.av_get_sample_fmt_name(enc->sample_fmt);
      throw FFMpegException::Format("Cannot convert %s sample format to %s sample format", from ? from : "?",
                                    to ? to : "?");
    }
    ost.ReformatPair = pair;
  }

  const TInputStreamState &clock = ost.SyncInput ? *ost.SyncInput : ist;
  const double ipts = static_cast<double>(clock.Pts - Settings.StartTime) / AV_TIME_BASE;
  const int outSampleBytes = encChannels * osize;
  if (Settings.AudioSyncMethod) {
    const double delta = encRate * ipts - static_cast<double>(ost.SyncOpts) -
                         static_cast<double>(FifoSamples(ost, outSampleBytes));
    const double idelta = delta * decRate / encRate;
    int64_t byteDelta = static_cast<int64_t>(std::trunc(idelta)) * isize * decChannels;
    if (std::fabs(delta) > SyncDeadBandSamples) {
      if (ist.IsStart || std::fabs(delta) > encRate * static_cast<double>(Settings.AudioDriftThreshold)) {
        if (byteDelta < 0) {
          byteDelta = std::max<int64_t>(byteDelta, -size);
          size += static_cast<int>(byteDelta);
          data -= byteDelta;
          if (Settings.Verbose > 2)
            Engine.Log(1, "discarding %" PRId64 " audio samples", static_cast<int64_t>(std::trunc(-delta)));
          if (size <= 0) return;
          ist.IsStart = 0;
        } else {
          if (size + byteDelta <= MaxSilenceBlockBytes) {
            ist.IsStart = 0;
          } else {
            // Filled up to the limit; the next block goes on filling.
            byteDelta = std::max(0, MaxSilenceBlockBytes - size);
            byteDelta -= byteDelta % (isize * decChannels);
          }
          SilenceBuffer.resize(static_cast<size_t>(size + byteDelta));
          std::memset(SilenceBuffer.data(), 0, static_cast<size_t>(byteDelta));
          std::memcpy(SilenceBuffer.data() + byteDelta, data, static_cast<size_t>(size));
          data = SilenceBuffer.data();
          size += static_cast<int>(byteDelta);
          if (Settings.Verbose > 2)
            Engine.Log(1, "adding %d audio samples of silence", static_cast<int>(std::trunc(delta)));
        }
      } else if (Settings.AudioSyncMethod > 1) {
        const int comp = static_cast<int>(std::clamp<double>(std::trunc(delta), -Settings.AudioSyncMethod,
                                                             static_cast<double>(Settings.AudioSyncMethod)));
        if (!ost.AudioResampler) throw FFMpegException("Assertion failure");
        if (Settings.Verbose > 2)
          Engine.Log(1, "compensating audio timestamp drift:%f compensation:%d in:%d", delta, comp, encRate);
        LibSwResample.swr_set_compensation(ost.AudioResampler.get(), comp, encRate);
      }
    }
  } else {
    ost.SyncOpts = std::llrint(encRate * ipts) - FifoSamples(ost, outSampleBytes);
  }

  const int inSampleBytes = isize * decChannels;
  if (ost.AudioResample)
    Resample(*this, oc, ost, data, size / inSampleBytes, inSampleBytes, pathFormat);
  else
    QueueAndEncode(*this, oc, ost, data, size - size % inSampleBytes, pathFormat);
}

void TTranscodeRun::FlushAudioOutput(AVFormatContext *oc, TOutputStreamState &ost) {
  AVCodecContext *enc = ost.Encoder.get();
  if (!enc) return;
  const AVSampleFormat pathFormat = ost.ResamplerFormat != AV_SAMPLE_FMT_NONE
                                        ? ost.ResamplerFormat
                                        : InputStreamStates[ost.SourceIndex]->PathSampleFormat;
  if (ost.AudioResampler && pathFormat != AV_SAMPLE_FMT_NONE) Resample(*this, oc, ost, nullptr, 0, 0, pathFormat);
  if (enc->frame_size > 1 && ost.Fifo && pathFormat != AV_SAMPLE_FMT_NONE) {
    const int sampleBytes = BytesPerSample(pathFormat) * enc->ch_layout.nb_channels;
    const int rest = static_cast<int>(FifoSamples(ost, sampleBytes));
    const int capabilities = enc->codec ? enc->codec->capabilities : 0;
    if (capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
      if (rest > 0) EncodeFromFifo(*this, oc, ost, rest, pathFormat);
    } else if (rest > 0 || ost.FrameNumber > 0) {
      // Fixed-frame encoders (AC-3, WMA, MP2) take whole frames only:
      // complete the last one with silence rather than lose the tail. One
      // that cannot be flushed still holds its start-up delay's worth of
      // samples; more silence pushes those out too.
      int64_t padSamples = rest > 0 ? enc->frame_size - rest : 0;
      if (!(capabilities & AV_CODEC_CAP_DELAY) && enc->initial_padding > 0) padSamples += enc->initial_padding;
      const int64_t frames = (rest + padSamples + enc->frame_size - 1) / enc->frame_size;
      padSamples = frames * enc->frame_size - rest;
      const size_t padBytes = static_cast<size_t>(padSamples) * sampleBytes;
      // Zero is silence in every path format (signed integers, float).
      SilenceBuffer.assign(padBytes, 0);
      AVFifo *fifo = ost.Fifo.get();
      const size_t room = LibAVUtil.av_fifo_can_write(fifo);
      if (padBytes > 0 && (room >= padBytes || LibAVUtil.av_fifo_grow2(fifo, padBytes - room) >= 0) &&
          LibAVUtil.av_fifo_write(fifo, SilenceBuffer.data(), padBytes) >= 0)
        for (int64_t i = 0; i < frames; ++i) EncodeFromFifo(*this, oc, ost, enc->frame_size, pathFormat);
    }
  }
  EncodeAndWrite(*this, oc, ost, nullptr);
}

namespace transcode {

int64_t RecordingTimeSamples(int64_t recordingTimeUs, int sampleRate) {
  return LibAVUtil.av_rescale(recordingTimeUs, sampleRate, AV_TIME_BASE);
}

int64_t AudioSamplesTaken(const TOutputStreamState &ost, AVSampleFormat pathFormat) {
  const int sampleBytes = ost.Encoder ? BytesPerSample(pathFormat) * ost.Encoder->ch_layout.nb_channels : 0;
  return ost.SyncOpts + FifoSamples(ost, sampleBytes);
}

}  // namespace transcode

}  // namespace kelvaro
