// Packet decoding and dispatch: keeps each input stream's clock, decodes (or
// passes through for stream copy), and serves every output stream fed from
// that input; WritePacket is the single way into the muxer.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/engine.h"
#include "engine/run/encode_stage.h"
#include "engine/run/run_internal.h"
#include "engine/run/timestamp_jumps.h"

namespace kelvaro {

using namespace transcode;

namespace transcode {

AVMediaType OutputMediaType(const TOutputStreamState &ost) {
  if (ost.Encoder && ost.Encoder->codec_type != AVMEDIA_TYPE_UNKNOWN) return ost.Encoder->codec_type;
  return ost.Stream ? ost.Stream->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
}

AVMediaType InputMediaType(const TInputStreamState &ist) {
  return ist.Stream ? ist.Stream->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
}

AVSampleFormat PathSampleFormat(AVSampleFormat decoded) {
  switch (LibAVUtil.av_get_packed_sample_fmt(decoded)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
      return AV_SAMPLE_FMT_S16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
      return AV_SAMPLE_FMT_S32;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
      return AV_SAMPLE_FMT_FLT;
    default:
      return AV_SAMPLE_FMT_NONE;
  }
}

AVChannelLayout PlainLayout(const AVChannelLayout &layout) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) return layout;
  AVChannelLayout plain{};
  LibAVUtil.av_channel_layout_default(&plain, layout.nb_channels);
  return plain;
}

bool SameLayout(const AVChannelLayout &a, const AVChannelLayout &b) {
  return LibAVUtil.av_channel_layout_compare(&a, &b) == 0;
}

const char *EncoderName(const TOutputStreamState &ost) {
  if (ost.EncodingNeeded && ost.Encoder && ost.Encoder->codec) return ost.Encoder->codec->name;
  return "copy";
}

}  // namespace transcode

namespace {

// An MP4/MOV edit list ends the sound before the encoder's padding, and the
// libraries' reader gives that end as the stream's duration yet hands over
// the last AAC frame whole. The samples past it are padding no player
// plays: cut, so that a gapless track keeps its length. `offsetUs` is what
// the run added to the input's timestamps. False when nothing of the frame
// is left.
bool CutAtEditListEnd(const AVFormatContext *ic, const AVStream *stream, int64_t offsetUs, AVFrame *frame) {
  if (!ic || !ic->iformat || std::strncmp(ic->iformat->name, "mov,", 4) != 0 || stream->duration <= 0 ||
      frame->sample_rate <= 0 || stream->time_base.num <= 0)
    return true;
  const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return true;
  const int64_t end = (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0) + stream->duration +
                      LibAVUtil.av_rescale_q(offsetUs, MicrosecondBase, stream->time_base);
  const int64_t left = LibAVUtil.av_rescale_q(end - pts, stream->time_base, AVRational{1, frame->sample_rate});
  if (left >= frame->nb_samples) return true;
  if (left <= 0) return false;
  frame->nb_samples = static_cast<int>(left);
  return true;
}

// Brings a decoded audio frame into the input's path format (interleaved, at
// the decoder's rate and layout). Returns the bytes, or null on failure.
const uint8_t *ConvertDecodedAudio(TInputStreamState &ist, const AVFrame *frame, int &size) {
  size = 0;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  if (ist.PathSampleFormat == AV_SAMPLE_FMT_NONE) ist.PathSampleFormat = PathSampleFormat(format);
  const AVSampleFormat path = ist.PathSampleFormat;
  if (path == AV_SAMPLE_FMT_NONE || frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) return nullptr;
  AVChannelLayout layout = PlainLayout(frame->ch_layout);
  const int channels = layout.nb_channels;
  const int bytes = frame->nb_samples * channels * LibAVUtil.av_get_bytes_per_sample(path);

  if (format != ist.DecodedSampleFormat || frame->sample_rate != ist.DecodedSampleRate ||
      !SameLayout(layout, ist.DecodedLayout)) {
    ist.DecodedConverter.reset();
    ist.DecodedSampleFormat = format;
    ist.DecodedSampleRate = frame->sample_rate;
    ist.DecodedLayout = layout;
    if (format != path) {
      SwrContext *raw = nullptr;
      if (LibSwResample.swr_alloc_set_opts2(&raw, &layout, path, frame->sample_rate, &layout, format,
                                            frame->sample_rate, 0, nullptr) < 0) {
        // Not marked as built: the next frame must not use a missing converter.
        ist.DecodedSampleFormat = AV_SAMPLE_FMT_NONE;
        return nullptr;
      }
      ist.DecodedConverter.reset(raw);
      if (LibSwResample.swr_init(raw) < 0) {
        ist.DecodedConverter.reset();
        ist.DecodedSampleFormat = AV_SAMPLE_FMT_NONE;
        return nullptr;
      }
    }
  }
  if (format == path) {  // already interleaved at this precision
    size = bytes;
    return frame->data[0];
  }
  if (ist.DecodedAudio.size() < static_cast<size_t>(bytes)) ist.DecodedAudio.resize(bytes);
  uint8_t *out[1] = {ist.DecodedAudio.data()};
  const int converted = LibSwResample.swr_convert(ist.DecodedConverter.get(), out, frame->nb_samples,
                                                  const_cast<const uint8_t **>(frame->extended_data),
                                                  frame->nb_samples);
  if (converted < 0) return nullptr;
  size = converted * channels * LibAVUtil.av_get_bytes_per_sample(path);
  return ist.DecodedAudio.data();
}

// Volume in 1/256 steps on the path format's samples; a copy is made when
// the samples belong to the decoder.
const uint8_t *ApplyVolume(TInputStreamState &ist, const uint8_t *data, int size, int volume) {
  if (data != ist.DecodedAudio.data()) {
    if (ist.DecodedAudio.size() < static_cast<size_t>(size)) ist.DecodedAudio.resize(size);
    std::memcpy(ist.DecodedAudio.data(), data, static_cast<size_t>(size));
  }
  uint8_t *samples = ist.DecodedAudio.data();
  switch (ist.PathSampleFormat) {
    case AV_SAMPLE_FMT_S16: {
      auto *s = reinterpret_cast<int16_t *>(samples);
      // 64-bit: "vol" takes any integer, and a large one overflows 32 bits.
      for (int i = 0; i < size / 2; ++i)
        s[i] = static_cast<int16_t>(std::clamp<int64_t>((static_cast<int64_t>(s[i]) * volume + 128) >> 8, -32768, 32767));
      break;
    }
    case AV_SAMPLE_FMT_S32: {
      auto *s = reinterpret_cast<int32_t *>(samples);
      for (int i = 0; i < size / 4; ++i)
        s[i] = static_cast<int32_t>(std::clamp<int64_t>((static_cast<int64_t>(s[i]) * volume + 128) >> 8, INT32_MIN,
                                                        INT32_MAX));
      break;
    }
    case AV_SAMPLE_FMT_FLT: {
      auto *s = reinterpret_cast<float *>(samples);
      const float factor = static_cast<float>(volume) / 256.0f;
      for (int i = 0; i < size / 4; ++i) s[i] *= factor;
      break;
    }
    default:
      break;
  }
  return samples;
}

void CopyPacket(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, TInputStreamState &ist,
                const AVPacket *packet) {
  // An output starts at a key frame.
  if (ost.FrameNumber == 0 && !(packet->flags & AV_PKT_FLAG_KEY)) return;
  ost.CodedKeyFrame = (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
  ost.CodedQuality = 0;
  const AVMediaType type = OutputMediaType(ost);
  if (type == AVMEDIA_TYPE_AUDIO) {
    run.AudioSize += packet->size;
  } else if (type == AVMEDIA_TYPE_VIDEO) {
    run.VideoSize += packet->size;
    ++ost.SyncOpts;
  }
  if (!ost.EncodedPacket) {
    ost.EncodedPacket.reset(LibAVCodec.av_packet_alloc());
    if (!ost.EncodedPacket) throw FFMpegException("av_packet_alloc failed");
  }
  AVPacket *out = ost.EncodedPacket.get();
  if (LibAVCodec.av_packet_ref(out, packet) < 0) throw FFMpegException("av_packet_ref failed");
  const AVRational from = ist.Stream->time_base;
  const AVRational to = ost.Stream->time_base;
  out->stream_index = ost.StreamIndex;
  out->pts = packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : LibAVUtil.av_rescale_q(packet->pts, from, to);
  out->dts = packet->dts == AV_NOPTS_VALUE ? LibAVUtil.av_rescale_q(ist.Pts, MicrosecondBase, to)
                                           : LibAVUtil.av_rescale_q(packet->dts, from, to);
  out->duration = LibAVUtil.av_rescale_q(packet->duration, from, to);
  out->flags = packet->flags;
  out->pos = -1;
  run.WritePacket(oc, out, ost);
  LibAVCodec.av_packet_unref(out);
  if (ost.Encoder) ++ost.Encoder->frame_number;
  ++ost.FrameNumber;
}

void WaitForNativeRate(TInputStreamState &ist) {
  if (ist.RateEmuOriginPts == AV_NOPTS_VALUE) ist.RateEmuOriginPts = ist.Pts;
  const int64_t target = ist.Pts - ist.RateEmuOriginPts;
  const int64_t elapsed = LibAVUtil.av_gettime() - ist.StartTime;
  if (target - elapsed > 50000) std::this_thread::sleep_for(std::chrono::milliseconds((target - elapsed) / 1000));
  ++ist.FrameCount;
}

// The dispatch to every output stream fed from this input stream: decoded
// data to the encoding ones, the packet to the copying ones. A packet is
// copied once, however many frames it decodes to (or none).
enum class Outputs { Encoding, Copying };

void Dispatch(TTranscodeRun &run, TInputStreamState &ist, int istIndex, Outputs which, const AVPacket *packet,
              const uint8_t *data, int size, const AVSubtitle *subtitle) {
  if (ist.RateEmu && which == Outputs::Encoding) WaitForNativeRate(ist);
  if (run.Settings.StartTime != 0 && ist.Pts < run.Settings.StartTime) return;
  for (auto &ostPointer : run.OutputStreamStates) {
    TOutputStreamState &ost = *ostPointer;
    if (ost.SourceIndex != istIndex || (ost.EncodingNeeded != 0) != (which == Outputs::Encoding)) continue;
    AVFormatContext *oc = run.Files.OutputFiles[ost.FileIndex].Context.get();
    if (!ost.EncodingNeeded) {
      if (packet) CopyPacket(run, oc, ost, ist, packet);
      continue;
    }
    switch (OutputMediaType(ost)) {
      case AVMEDIA_TYPE_AUDIO:
        if (data && size > 0) run.EncodeAudio(oc, ost, size, data, ist);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (subtitle && packet) run.EncodeSubtitle(oc, ost, packet->pts, *subtitle, ist);
        break;
      case AVMEDIA_TYPE_VIDEO:
        break;  // DispatchVideoFrame serves them
      default:
        throw FFMpegException("invalid codec_type");
    }
  }
}

void DrainEncoders(TTranscodeRun &run, int istIndex) {
  for (auto &ostPointer : run.OutputStreamStates) {
    TOutputStreamState &ost = *ostPointer;
    if (ost.SourceIndex != istIndex || !ost.EncodingNeeded || !ost.Encoder) continue;
    AVFormatContext *oc = run.Files.OutputFiles[ost.FileIndex].Context.get();
    if (OutputMediaType(ost) == AVMEDIA_TYPE_AUDIO)
      run.FlushAudioOutput(oc, ost);
    else if (OutputMediaType(ost) == AVMEDIA_TYPE_VIDEO)
      run.FlushVideoOutput(oc, ost);
  }
}

struct SubtitleGuard {
  AVSubtitle *subtitle;
  ~SubtitleGuard() { LibAVCodec.avsubtitle_free(subtitle); }
};

}  // namespace

int TTranscodeRun::DecodeAndDispatchPacket(TInputStreamState &ist, int istIndex, AVPacket *packet) {
  if (ist.NextPts == AV_NOPTS_VALUE) ist.NextPts = ist.Pts;
  if (packet && packet->dts != AV_NOPTS_VALUE)
    ist.Pts = ist.NextPts = LibAVUtil.av_rescale_q(packet->dts, ist.Stream->time_base, MicrosecondBase);
  const AVMediaType type = InputMediaType(ist);

  if (!ist.DecodingNeeded) {
    if (!packet) return 0;
    ist.Pts = ist.NextPts;
    const AVCodecParameters *par = ist.Stream->codecpar;
    if (type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
      ist.NextPts += static_cast<int64_t>(AV_TIME_BASE) * par->frame_size / par->sample_rate;
    } else if (type == AVMEDIA_TYPE_VIDEO) {
      const AVRational codecBase = LibAVFormat.av_stream_get_codec_timebase(ist.Stream);
      if (codecBase.num != 0 && codecBase.den != 0)
        ist.NextPts += static_cast<int64_t>(AV_TIME_BASE) * codecBase.num / codecBase.den;
    }
    if (ist.RateEmu) WaitForNativeRate(ist);
    Dispatch(*this, ist, istIndex, Outputs::Copying, packet, packet->data, packet->size, nullptr);
    return 0;
  }

  // Outputs that copy this stream take the packet as it came, before its
  // decoding (which may fail or give nothing) is known.
  if (packet) Dispatch(*this, ist, istIndex, Outputs::Copying, packet, packet->data, packet->size, nullptr);
  AVCodecContext *dec = ist.Decoder.get();
  if (!dec) return -1;
  switch (type) {
    case AVMEDIA_TYPE_AUDIO:
    case AVMEDIA_TYPE_VIDEO: {
      // An empty packet carries nothing to decode (and would end the stream).
      if (packet && packet->size == 0) return 0;
      int result = LibAVCodec.avcodec_send_packet(dec, packet);
      if (result < 0 && result != AVERROR_EOF) return -1;
      if (!ist.DecodedFrame) {
        ist.DecodedFrame.reset(LibAVUtil.av_frame_alloc());
        if (!ist.DecodedFrame) throw FFMpegException("av_frame_alloc failed");
      }
      AVFrame *frame = ist.DecodedFrame.get();
      int frames = 0;
      for (;;) {
        result = LibAVCodec.avcodec_receive_frame(dec, frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        if (result < 0) return -1;
        if (frames++ > 0 && packet && Settings.Verbose > 0)
          Engine.Log(0, "Multiple frames in a packet from stream %d", packet->stream_index);
        ist.Pts = ist.NextPts;
        if (type == AVMEDIA_TYPE_AUDIO) {
          // Scaled timestamps ("itsscale") no longer meet the stream's end.
          const bool scaled =
              ist.Stream->index < MaxStreams && Settings.InputTsScale[ist.FileIndex][ist.Stream->index] != 0.0;
          if (!scaled && !CutAtEditListEnd(Files.InputFiles[ist.FileIndex].Context.get(), ist.Stream,
                                           Settings.InputTsOffset[ist.FileIndex], frame)) {
            LibAVUtil.av_frame_unref(frame);
            continue;
          }
          int size = 0;
          const uint8_t *data = ConvertDecodedAudio(ist, frame, size);
          if (!data) {
            LibAVUtil.av_frame_unref(frame);
            return -1;
          }
          const int64_t bytesPerSecond = static_cast<int64_t>(ist.DecodedSampleRate) *
                                         ist.DecodedLayout.nb_channels *
                                         LibAVUtil.av_get_bytes_per_sample(ist.PathSampleFormat);
          if (bytesPerSecond > 0) ist.NextPts += static_cast<int64_t>(size) * AV_TIME_BASE / bytesPerSecond;
          if (Settings.AudioVolume != 256) data = ApplyVolume(ist, data, size, Settings.AudioVolume);
          Dispatch(*this, ist, istIndex, Outputs::Encoding, packet, data, size, nullptr);
        } else {
          // The picture's own time: with frame threads and reordering the
          // packet just sent is not the one this picture came from.
          const int64_t best = frame->best_effort_timestamp;
          ist.FramePts = best != AV_NOPTS_VALUE ? LibAVUtil.av_rescale_q(best, ist.Stream->time_base, MicrosecondBase)
                                                : ist.Pts;
          if (!Settings.CopyTs) ist.FramePts = CheckedPictureTime(*this, ist);
          const AVRational codecBase = LibAVFormat.av_stream_get_codec_timebase(ist.Stream);
          int64_t step = 0;
          if (codecBase.num != 0 && codecBase.den != 0)
            step = static_cast<int64_t>(AV_TIME_BASE) * codecBase.num / codecBase.den;
          ist.NextPts += step;
          ist.FrameEndPts =
              ist.FramePts + (frame->pkt_duration > 0
                                  ? LibAVUtil.av_rescale_q(frame->pkt_duration, ist.Stream->time_base, MicrosecondBase)
                                  : (step > 0 ? step : NominalPictureUs(ist)));
          if (ist.RateEmu) WaitForNativeRate(ist);
          DispatchVideoFrame(ist, istIndex, frame);
        }
        LibAVUtil.av_frame_unref(frame);
      }
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE: {
      if (!packet) break;
      AVSubtitle subtitle{};
      int got = 0;
      if (LibAVCodec.avcodec_decode_subtitle2(dec, &subtitle, &got, packet) < 0) return -1;
      if (!got) break;
      SubtitleGuard guard{&subtitle};
      ist.Pts = ist.NextPts;
      Dispatch(*this, ist, istIndex, Outputs::Encoding, packet, nullptr, 0, &subtitle);
      break;
    }
    default:
      return -1;
  }
  if (!packet) DrainEncoders(*this, istIndex);
  return 0;
}

void TTranscodeRun::WritePacket(AVFormatContext *oc, AVPacket *packet, TOutputStreamState &ost) {
  if (Stages) {
    Stages->PushPacket(oc, ost, packet);
    return;
  }
  MuxPacket(oc, packet, ost);
}

void TTranscodeRun::MuxPacket(AVFormatContext *oc, AVPacket *packet, TOutputStreamState &ost) {
  // Filters in order; each one's output goes on to the next, the last one's
  // to the muxer.
  struct Writer {
    TTranscodeRun &run;
    AVFormatContext *oc;
    TOutputStreamState &ost;

    void Failed(AVBSFContext *bsf, int streamIndex, int code) {
      if (!run.Engine.OnLog && !run.Settings.ExitOnError) return;
      const std::string what = StringFormat("%s failed for stream %d, codec %s", bsf->filter->name, streamIndex,
                                            EncoderName(ost));
      const std::string text = FileErrorText(what, code);
      if (run.Settings.ExitOnError) throw FFMpegException(text);
      run.Engine.DoLog(0, text);
    }

    void Write(AVPacket *pkt, size_t index) {
      if (index >= ost.BitstreamFilters.size() || (!pkt->data && pkt->side_data_elems == 0)) {
        const bool carriesData = pkt->data != nullptr;  // the writer takes the packet
        const int result = LibAVFormat.av_interleaved_write_frame(oc, pkt);
        if (result < 0) throw FFMpegException(FileErrorText("av_interleaved_write_frame()", result));
        if (carriesData && ost.FileIndex >= 0 && ost.FileIndex < MaxFiles)
          ++run.Files.OutputFiles[ost.FileIndex].PacketsWritten;
        return;
      }
      AVBSFContext *bsf = ost.BitstreamFilters[index].get();
      const int streamIndex = pkt->stream_index;
      // The filter takes the packet and most filters only fail when asked
      // for their output; a reference is kept so that the unfiltered packet
      // can still go on then.
      AVPacket *unfiltered = ost.BitstreamPackets[2 * index].get();
      AVPacket *filtered = ost.BitstreamPackets[2 * index + 1].get();
      if (LibAVCodec.av_packet_ref(unfiltered, pkt) < 0) throw FFMpegException("av_packet_ref failed");
      int result = LibAVCodec.av_bsf_send_packet(bsf, pkt);
      if (result < 0) {
        Failed(bsf, streamIndex, result);
        Write(unfiltered, index + 1);  // the unfiltered packet goes on
        LibAVCodec.av_packet_unref(unfiltered);
        return;
      }
      bool produced = false;
      for (;;) {
        result = LibAVCodec.av_bsf_receive_packet(bsf, filtered);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
        if (result < 0) {
          Failed(bsf, streamIndex, result);
          if (!produced) Write(unfiltered, index + 1);
          break;
        }
        produced = true;
        Write(filtered, index + 1);
        LibAVCodec.av_packet_unref(filtered);
      }
      LibAVCodec.av_packet_unref(unfiltered);
    }
  };
  // The filters' packets are made on the first packet and reused after.
  while (ost.BitstreamPackets.size() < 2 * ost.BitstreamFilters.size()) {
    ost.BitstreamPackets.emplace_back(LibAVCodec.av_packet_alloc());
    if (!ost.BitstreamPackets.back()) throw FFMpegException("av_packet_alloc failed");
  }
  Writer{*this, oc, ost}.Write(packet, 0);
}

void TTranscodeRun::EncodeSubtitle(AVFormatContext *oc, TOutputStreamState &ost, int64_t pts,
                                   const AVSubtitle &subtitle, TInputStreamState &ist) {
  if (pts == AV_NOPTS_VALUE) {
    if (Settings.ExitOnError) throw FFMpegException("Subtitle packets must have a pts");
    Engine.Log(0, "Subtitle packets must have a pts");
    return;
  }
  if (SubtitleBuffer.size() < static_cast<size_t>(SubtitleBufferBytes)) SubtitleBuffer.resize(SubtitleBufferBytes);
  AVCodecContext *enc = ost.Encoder.get();
  const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  // Encoders of this generation refuse a start offset: it moves into the
  // timestamp, so the packets land where the offset said.
  AVSubtitle shown = subtitle;
  shown.pts = LibAVUtil.av_rescale_q(pts, ist.Stream->time_base, MicrosecondBase) +
              static_cast<int64_t>(subtitle.start_display_time) * 1000;
  shown.end_display_time = subtitle.end_display_time - subtitle.start_display_time;
  shown.start_display_time = 0;
  const AVRational to = ost.Stream->time_base;
  const int64_t shownPts = LibAVUtil.av_rescale_q(shown.pts, MicrosecondBase, to);
  const int packets = dvb ? 2 : 1;
  for (int i = 0; i < packets; ++i) {
    if (i == 1) shown.num_rects = 0;  // the second DVB packet clears the display
    const int size = LibAVCodec.avcodec_encode_subtitle(enc, SubtitleBuffer.data(), SubtitleBufferBytes, &shown);
    if (size < 0)
      throw FFMpegException::Format("Subtitle encoding failed for output stream #%d.%d", ost.FileIndex,
                                    ost.StreamIndex);
    PacketPtr packet(LibAVCodec.av_packet_alloc());
    if (!packet || LibAVCodec.av_new_packet(packet.get(), size) < 0) throw FFMpegException("av_new_packet failed");
    std::memcpy(packet->data, SubtitleBuffer.data(), static_cast<size_t>(size));
    packet->stream_index = ost.StreamIndex;
    packet->pts = shownPts;
    const int64_t shownFor = LibAVUtil.av_rescale_q(shown.end_display_time, AVRational{1, 1000}, to);
    if (dvb && i == 1) packet->pts += shownFor;
    // Without a duration most containers show a text cue until the next one.
    if (!dvb) packet->duration = shownFor;
    packet->dts = packet->pts;
    WritePacket(oc, packet.get(), ost);
  }
}

}  // namespace kelvaro
