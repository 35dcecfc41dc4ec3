// The one send/receive loop of every encoder: a frame goes in (none: the
// encoder is drained), and each packet it gives back is counted, described
// for the progress report and the statistics files, and written.
#include <algorithm>

#include "engine/engine.h"
#include "engine/run/encode_stage.h"
#include "engine/run/run_internal.h"
#include "engine/video/video_coded_frame.h"

namespace kelvaro::transcode {

namespace {

// One picture's time in the encoder's time base: a tick, unless the time
// base is finer than the frame rate.
int64_t PictureTicks(const AVCodecContext &enc) {
  if (enc.framerate.num <= 0 || enc.framerate.den <= 0) return 1;
  const AVRational picture{enc.framerate.den, enc.framerate.num};
  return std::max<int64_t>(1, LibAVUtil.av_rescale_q(1, picture, enc.time_base));
}

}  // namespace

void EncodeAndWrite(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, const AVFrame *frame,
                    int *frameSize) {
  if (run.Stages) {
    run.Stages->PushFrame(oc, ost, frame);
    return;
  }
  EncodeAndWriteNow(run, oc, ost, frame, frameSize);
}

void EncodeAndWriteNow(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, const AVFrame *frame,
                       int *frameSize) {
  AVCodecContext *enc = ost.Encoder.get();
  const bool video = OutputMediaType(ost) == AVMEDIA_TYPE_VIDEO;
  const auto failed = [&](int code) {
    if (video) return FFMpegException("Video encoding failed");
    return FFMpegException::Format("Error while encoding output stream #%d.%d: %s", ost.FileIndex, ost.StreamIndex,
                                   ErrorText(code).c_str());
  };
  int result = LibAVCodec.avcodec_send_frame(enc, frame);
  if (result == AVERROR_EOF) return;  // already drained
  if (result < 0) throw failed(result);
  if (!ost.EncodedPacket) {
    ost.EncodedPacket.reset(LibAVCodec.av_packet_alloc());
    if (!ost.EncodedPacket) throw FFMpegException("av_packet_alloc failed");
  }
  AVPacket *packet = ost.EncodedPacket.get();
  for (;;) {
    result = LibAVCodec.avcodec_receive_packet(enc, packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) throw failed(result);
    if (video) {
      const TCodedFrameFacts facts = CodedFrameFactsOf(*packet);
      ost.CodedKeyFrame = facts.KeyFrame ? 1 : 0;
      if (facts.Quality) ost.CodedQuality = *facts.Quality;
      ost.CodedPictureType = facts.PictureType;
      for (size_t i = 0; i < ost.CodedError.size(); ++i)
        ost.CodedError[i] = i < facts.ErrorSums.size() ? facts.ErrorSums[i] : 0;
      if (frameSize) *frameSize = packet->size;
      run.VideoSize += packet->size;
      // Encoders of this generation give pictures no duration; without one
      // a container that times each sample by the next one (MP4, MOV)
      // gives the last picture none, and players drop it.
      if (packet->duration <= 0) packet->duration = PictureTicks(*enc);
    } else {
      // Every audio packet starts a frame a decoder can begin with.
      packet->flags |= AV_PKT_FLAG_KEY;
      ost.CodedKeyFrame = 1;
      size_t statsSize = 0;
      if (const uint8_t *stats = LibAVCodec.av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &statsSize);
          stats && statsSize >= 4) {
        ost.CodedQuality = static_cast<int32_t>(stats[0] | (stats[1] << 8) | (stats[2] << 16) |
                                                (static_cast<uint32_t>(stats[3]) << 24));
      }
      run.AudioSize += packet->size;
    }
    if (ost.PassLogFile && enc->stats_out) {
      LibMyUtil.my_fprintf(ost.PassLogFile.get(), "%s", enc->stats_out);
      ost.PassStatsWritten = true;
    }
    packet->stream_index = ost.StreamIndex;
    LibAVCodec.av_packet_rescale_ts(packet, enc->time_base, ost.Stream->time_base);
    run.MuxPacket(oc, packet, ost);
    LibAVCodec.av_packet_unref(packet);
  }
  // libvpx gives no packets in a first pass, only its statistics once
  // drained.
  if (!frame && result == AVERROR_EOF && ost.PassLogFile && enc->stats_out && !ost.PassStatsWritten) {
    LibMyUtil.my_fprintf(ost.PassLogFile.get(), "%s", enc->stats_out);
    ost.PassStatsWritten = true;
  }
}

}  // namespace kelvaro::transcode
