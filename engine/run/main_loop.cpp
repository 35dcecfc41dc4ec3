// The main loop: reads the packet of the input that lags furthest behind,
// corrects its timestamps and dispatches it; then flushes, writes the
// trailers and gives the last report. Also the progress report.
#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "engine/run/encode_stage.h"
#include "engine/run/run_internal.h"

namespace kelvaro {

using namespace transcode;

namespace {

// Pictures the encode+mux stage queue holds: enough to ride out one slow
// picture on either side, few enough that memory stays flat.
constexpr size_t kEncodeStageDepth = 4;

// Quantiser histogram of the report, shared by every task of the process.
std::array<std::atomic<int32_t>, 52> QpHistogramCounters{};

// The end of what reached the stream's muxer; while the encode+mux stage
// runs, as it last published it.
int64_t MuxedEndPts(const TTranscodeRun &run, const TOutputStreamState &ost) {
  return run.Stages ? run.Stages->EndPts(ost) : LibAVFormat.av_stream_get_end_pts(ost.Stream);
}

// Where what reached an output stream's muxer ends, in seconds.
double ReportPosition(const TTranscodeRun &run, const TOutputStreamState &ost) {
  const int64_t end = MuxedEndPts(run, ost);
  if (end == AV_NOPTS_VALUE) return 0.0;
  return static_cast<double>(end) * Q2D(ost.Stream->time_base);
}

// Where an output stream stands, in seconds: re-encoded video by the
// pictures sent to its encoder, the rest by what reached the muxer.
double OutputPosition(const TTranscodeRun &run, const TOutputStreamState &ost) {
  if (OutputMediaType(ost) == AVMEDIA_TYPE_VIDEO && ost.EncodingNeeded && ost.Encoder)
    return static_cast<double>(ost.SyncOpts) * Q2D(ost.Encoder->time_base);
  return ReportPosition(run, ost);
}

// Whether an output stream has taken all that the recording time lets in,
// by its own clock: re-encoded audio by the samples sent on to the encoder
// (which holds some back, so the muxer's end would stay short of the limit
// once the audio path cuts there), re-encoded video by the pictures sent,
// copies and subtitles by the end of what reached the muxer.
bool ReachedRecordingTime(const TTranscodeRun &run, const TOutputStreamState &ost) {
  const int64_t limitUs = run.Settings.RecordingTime;
  const AVCodecContext *enc = ost.Encoder.get();
  if (ost.EncodingNeeded && enc) {
    const AVMediaType type = OutputMediaType(ost);
    if (type == AVMEDIA_TYPE_AUDIO && enc->sample_rate > 0) {
      const AVSampleFormat pathFormat = run.InputStreamStates[ost.SourceIndex]->PathSampleFormat;
      return AudioSamplesTaken(ost, pathFormat) >= RecordingTimeSamples(limitUs, enc->sample_rate);
    }
    if (type == AVMEDIA_TYPE_VIDEO && enc->time_base.num > 0 && enc->time_base.den > 0)
      return LibAVUtil.av_compare_ts(std::max(ost.SyncOpts, ost.RefusedUntil), enc->time_base, limitUs,
                                     MicrosecondBase) >= 0;
  }
  if (!ost.Stream) return false;
  const int64_t end = MuxedEndPts(run, ost);
  return end != AV_NOPTS_VALUE && LibAVUtil.av_compare_ts(end, ost.Stream->time_base, limitUs, MicrosecondBase) >= 0;
}

double Psnr(double d) { return -10.0 * std::log(d) / std::log(10.0); }

}  // namespace

void TTranscodeRun::MainLoop() {
  PacketPtr packet(LibAVCodec.av_packet_alloc());
  if (!packet) throw FFMpegException("av_packet_alloc failed");
  AVPacket *pkt = packet.get();
  int64_t lastReportTime = TimerStart;

  // The encode+mux stage, joined (or abandoned, when the run fails) before
  // the run's codecs and files go.
  std::unique_ptr<TEncodeStage> stage;
  struct StageGuard {
    TTranscodeRun &run;
    ~StageGuard() { run.Stages = nullptr; }
  } stageGuard{*this};
  if (UseStages) {
    stage = std::make_unique<TEncodeStage>(*this, kEncodeStageDepth);
    Stages = stage.get();
  }
  const int64_t loopStart = LibAVUtil.av_gettime();

  for (;;) {
    (Engine.Leader ? Engine.Leader->Gate : Engine.Gate).WaitWhilePaused();
    if (Engine.StopRequested || (Engine.Leader && Engine.Leader->StopRequested)) break;
    const int fileIndex = ChooseInputFile();
    if (fileIndex < 0 || LimitReached()) break;

    AVFormatContext *ic = Files.InputFiles[fileIndex].Context.get();
    if (LibAVFormat.av_read_frame(ic, pkt) < 0) {
      InputFileStates[fileIndex].EofReached = 1;
      if (Settings.Shortest) break;
      continue;
    }
    if (Settings.PacketDump)
      LibAVFormat.av_pkt_dump_log2(
          nullptr, AV_LOG_DEBUG, pkt, Settings.HexDump,
          pkt->stream_index < static_cast<int>(ic->nb_streams) ? ic->streams[pkt->stream_index] : ic->streams[0]);

    // Packets of streams nobody takes are dropped unread.
    const TInputFileState &file = InputFileStates[fileIndex];
    if (pkt->stream_index < 0 || pkt->stream_index >= file.StreamCount ||
        InputStreamStates[file.FirstStreamIndex + pkt->stream_index]->Discard) {
      LibAVCodec.av_packet_unref(pkt);
    } else {
      const int istIndex = file.FirstStreamIndex + pkt->stream_index;
      TInputStreamState &ist = *InputStreamStates[istIndex];
      CorrectTimestamps(fileIndex, ist, pkt);
      if (DecodeAndDispatchPacket(ist, istIndex, pkt) < 0) {
        if (Settings.ExitOnError)
          throw FFMpegException::Format("Error while decoding stream #%d.%d", ist.FileIndex, ist.StreamIndex);
        if (Settings.Verbose >= 0) Engine.Log(1, "Error while decoding stream #%d.%d", ist.FileIndex, ist.StreamIndex);
        LibAVCodec.av_packet_unref(pkt);
        continue;
      }
      LibAVCodec.av_packet_unref(pkt);
    }

    // Report, at most once per interval.
    const int64_t now = LibAVUtil.av_gettime();
    if (now - lastReportTime > Engine.ProgressInterval) {
      lastReportTime = now;
      PrintReport(false);
    }
  }
  FinishOutputs();
  if (stage && Settings.Verbose >= 2) {
    const double wall = static_cast<double>(LibAVUtil.av_gettime() - loopStart) / 1e6;
    Engine.Log(1, "stages: wall %.3fs, read+decode+picture work busy %.3fs, encode+mux busy %.3fs", wall,
               wall - stage->PushWaitSeconds(), stage->BusySeconds());
  }
  Engine.Completed = !Engine.StopRequested;
}

int TTranscodeRun::ChooseInputFile() const {
  // The input that lags furthest behind: by input clock with "isync", else
  // by the position of the outputs it feeds. A stream that has reached its
  // frame limit ends the run.
  double smallestInput = 1e100;
  double smallestOutput = 1e100;
  int fileIndex = -1;
  for (const auto &ostPointer : OutputStreamStates) {
    const TOutputStreamState &ost = *ostPointer;
    const TInputStreamState &ist = *InputStreamStates[ost.SourceIndex];
    const double outputPosition = OutputPosition(*this, ost);
    const double inputPosition = static_cast<double>(ist.Pts);
    if (!InputFileStates[ist.FileIndex].EofReached) {
      if (inputPosition < smallestInput) {
        smallestInput = inputPosition;
        if (Settings.InputSync) fileIndex = ist.FileIndex;
      }
      if (outputPosition < smallestOutput) {
        smallestOutput = outputPosition;
        if (!Settings.InputSync) fileIndex = ist.FileIndex;
      }
    }
    const AVMediaType type = OutputMediaType(ost);
    if (type >= 0 && type < static_cast<int>(Settings.MaxFrames.size()) && ost.FrameNumber >= Settings.MaxFrames[type])
      return -1;
  }
  return fileIndex;
}

bool TTranscodeRun::LimitReached() const {
  if (Settings.RecordingTime != NoLimitRecordingTime) {
    // Outputs fed by an input that has ended cannot move on and do not count.
    auto reached = [this](const std::unique_ptr<TOutputStreamState> &ost) {
      const TInputStreamState &ist = *InputStreamStates[ost->SourceIndex];
      return InputFileStates[ist.FileIndex].EofReached || ReachedRecordingTime(*this, *ost);
    };
    if (std::all_of(OutputStreamStates.begin(), OutputStreamStates.end(), reached)) return true;
  }
  if (Settings.LimitFileSize == 0) return false;
  if (Stages) return Stages->FileBytes(0) > Settings.LimitFileSize;
  AVFormatContext *first = Files.OutputFiles[0].Context.get();
  return first && first->pb && AvioTell(first->pb) > Settings.LimitFileSize;
}

void TTranscodeRun::CorrectTimestamps(int fileIndex, const TInputStreamState &ist, AVPacket *pkt) {
  const AVRational timeBase = ist.Stream->time_base;
  // The input's offset ("itsoffset", and what discontinuities added).
  const int64_t offset = LibAVUtil.av_rescale_q(Settings.InputTsOffset[fileIndex], MicrosecondBase, timeBase);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offset;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += offset;

  // The stream's scale ("itsscale").
  const double scale = pkt->stream_index < MaxStreams ? Settings.InputTsScale[fileIndex][pkt->stream_index] : 0.0;
  if (scale != 0.0) {
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = std::llrint(static_cast<double>(pkt->pts) * scale);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = std::llrint(static_cast<double>(pkt->dts) * scale);
  }

  // A jump away from the expected time shifts the input's offset, unless
  // timestamps are copied as they are.
  if (pkt->dts == AV_NOPTS_VALUE || ist.NextPts == AV_NOPTS_VALUE) return;
  const int64_t dtsUs = LibAVUtil.av_rescale_q(pkt->dts, timeBase, MicrosecondBase);
  const int64_t delta = dtsUs - ist.NextPts;
  if ((std::llabs(delta) > static_cast<int64_t>(static_cast<double>(Settings.DtsDeltaThreshold) * AV_TIME_BASE) ||
       dtsUs + 1 < ist.Pts) &&
      !Settings.CopyTs) {
    Settings.InputTsOffset[fileIndex] -= delta;
    if (Settings.Verbose >= 3)
      Engine.Log(1, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64, delta,
                 Settings.InputTsOffset[fileIndex]);
    const int64_t shift = LibAVUtil.av_rescale_q(delta, MicrosecondBase, timeBase);
    pkt->dts -= shift;
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift;
  }
}

void TTranscodeRun::FinishOutputs() {
  // Flush the decoders and, through them, the encoders.
  for (size_t i = 0; i < InputStreamStates.size(); ++i)
    if (InputStreamStates[i]->DecodingNeeded) DecodeAndDispatchPacket(*InputStreamStates[i], static_cast<int>(i), nullptr);
  // Everything queued for the encode+mux stage is written before the
  // trailers; the muxers are the run thread's again.
  if (Stages) {
    Stages->Finish();
    Stages = nullptr;
  }

  // Trailers: a stopped run still leaves finished files.
  for (int i = 0; i < Files.OutputFileCount; ++i) {
    const int result = Files.OutputFiles[i].WriteTrailer();
    if (result < 0) throw FFMpegException(FileErrorText("av_write_trailer()", result));
  }
  PrintReport(true);
}

void TTranscodeRun::PrintReport(bool last) {
  AVFormatContext *oc = Files.OutputFiles[0].Context.get();
  int64_t totalSize = 0;
  if (Stages) {
    totalSize = Stages->FileBytes(0);
  } else if (oc && oc->pb) {
    totalSize = LibAVFormat.avio_size(oc->pb);
    if (totalSize < 0) totalSize = AvioTell(oc->pb);
  }

  char text[1024];
  text[0] = '\0';
  // Appends at the current end within the room left.
  auto end = [&text]() { return text + std::strlen(text); };
  auto room = [&text]() { return sizeof(text) - std::strlen(text); };

  double minTime = 10000000000.0;
  int frameNumber = -1;
  int fps = -1;
  float quality = -1.0f;
  bool videoSeen = false;
  for (const auto &ostPointer : OutputStreamStates) {
    const TOutputStreamState &ost = *ostPointer;
    const AVCodecContext *enc = ost.Encoder.get();
    if (OutputMediaType(ost) == AVMEDIA_TYPE_VIDEO) {
      const float q = ost.EncodingNeeded ? static_cast<float>(ost.CodedQuality) / FF_QP2LAMBDA : -1.0f;
      if (videoSeen) {
        LibMyUtil.my_snprintf(end(), room(), "q=%2.1f ", static_cast<double>(q));
      } else {
        videoSeen = true;
        const float elapsed = static_cast<float>(LibAVUtil.av_gettime() - TimerStart) / 1000000.0f;
        frameNumber = ost.FrameNumber;
        if (frameNumber < 1) return;
        fps = elapsed > 1.0f ? static_cast<int>(frameNumber / elapsed + 0.5f) : 0;
        quality = q;
        LibMyUtil.my_snprintf(end(), room(), "frame=%5d fps=%3d q=%3.1f ", frameNumber, fps,
                              static_cast<double>(quality));
        if (last) LibMyUtil.my_snprintf(end(), room(), "L");
        if (Settings.QpHistogram) {
          const int qp = static_cast<int>(std::lrint(static_cast<double>(ost.CodedQuality) / FF_QP2LAMBDA));
          if (qp >= 0 && qp < static_cast<int>(QpHistogramCounters.size())) ++QpHistogramCounters[qp];
          for (int j = 0; j < 32; ++j)
            LibMyUtil.my_snprintf(end(), room(), "%X",
                                  static_cast<int>(std::lrint(std::log(QpHistogramCounters[j] + 1.0) / std::log(2.0))));
        }
        if (enc && (enc->flags & AV_CODEC_FLAG_PSNR)) {
          double errorSum = 0, scaleSum = 0;
          static const char planes[] = "YUV";
          LibMyUtil.my_snprintf(end(), room(), "PSNR=");
          for (int j = 0; j < 3; ++j) {
            double error, scale;
            if (last) {
              error = static_cast<double>(enc->error[j]);
              scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0 * frameNumber;
            } else {
              error = static_cast<double>(ost.CodedError[j]);
              scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0;
            }
            if (j) scale /= 4;
            errorSum += error;
            scaleSum += scale;
            LibMyUtil.my_snprintf(end(), room(), "%c:%2.2f ", planes[j], Psnr(error / scale));
          }
          LibMyUtil.my_snprintf(end(), room(), "*:%2.2f ", Psnr(errorSum / scaleSum));
        }
      }
    }
    const double position = ReportPosition(*this, ost);
    if (position > 0 && position < minTime) minTime = position;
  }
  if (minTime < 0.01) minTime = 0.01;

  if (Engine.OnProgress || Settings.Verbose > 0 || last) {
    const double bitRate = static_cast<double>(totalSize) * 8 / minTime / 1000;
    LibMyUtil.my_snprintf(end(), room(), "size=%8.0fkB time=%0.2f bitrate=%6.1fkbits/s",
                          static_cast<double>(totalSize) / 1024, minTime, bitRate);
    if (Settings.Verbose > 1) LibMyUtil.my_snprintf(end(), room(), " dup=%d drop=%d", FramesDuplicated, FramesDropped);
    if (Engine.OnProgress)
      Engine.OnProgress(&Engine, frameNumber, fps, static_cast<int>(minTime * 1000), quality,
                        static_cast<float>(bitRate), totalSize, Engine.TotalDuration);
    else if (Settings.Verbose >= 0 && Engine.OnLog)
      Engine.DoLog(1, text);
  }

  if (last && Settings.Verbose >= 0 && Engine.OnLog) {
    const int64_t raw = VideoSize + AudioSize + ExtraSize;
    // Nothing encoded: no overhead to speak of.
    const double overhead = raw != 0 ? static_cast<double>(totalSize - raw) * 100.0 / static_cast<double>(raw) : 0.0;
    Engine.Log(1, "video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%",
               static_cast<double>(VideoSize) / 1024, static_cast<double>(AudioSize) / 1024,
               static_cast<double>(ExtraSize) / 1024, overhead);
  }
}

}  // namespace kelvaro
