// One transcode run: its per-file and per-stream records, the codecs it
// opened, its bitstream filters, work buffers and statistics. Transcode
// makes one and drops it when it returns, so nothing of a run outlives it.
//
// Thread: the worker that runs the transcode; while the main loop runs the
// encode+mux stage (encode_stage.h), the stage's thread alone makes the
// audio and video encoder calls and the muxer calls, which the worker
// queues for it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/common.h"
#include "engine/files/media_files.h"
#include "engine/settings/settings.h"
#include "engine/video/video_bitmap.h"
#include "engine/video/video_picture.h"
#include "engine/video/video_rotation.h"
#include "engine/video/video_tone_map.h"

namespace kelvaro {

struct TInputFileState {
  int32_t EofReached = 0;
  int32_t FirstStreamIndex = 0;
  int32_t StreamCount = 0;
};

struct TInputStreamState {
  int32_t FileIndex = 0;
  int32_t StreamIndex = 0;
  AVStream *Stream = nullptr;  // not owned
  CodecContextPtr Decoder;     // taken over from the input file when the run starts
  int32_t Discard = 1;
  int32_t DecodingNeeded = 0;
  int64_t StartTime = 0;
  int32_t FrameCount = 0;
  int64_t NextPts = AV_NOPTS_VALUE;
  int64_t Pts = 0;
  int32_t IsStart = 1;
  AVFilterContext *FilterSink = nullptr;    // owned by FilterGraph
  AVFilterContext *FilterSource = nullptr;  // owned by FilterGraph
  FilterGraphPtr FilterGraph;
  FramePtr FilterFrame;
  int32_t HasFilterFrame = 0;
  FramePtr FilterPicture;
  // Transcode run: decoded audio travels interleaved at the decoder's
  // precision (packed s16, s32 or flt); the converter is rebuilt when the
  // decoder's format, rate or layout changes (chained Ogg).
  // Video: the decoded picture's own time and the end of its display, in
  // microseconds. Pts follows the packets (decoding order, the reader's
  // clock); pictures come out later and reordered.
  int64_t FramePts = 0;
  int64_t FrameEndPts = AV_NOPTS_VALUE;
  // Video: how decoded pictures are tone-mapped and turned to stand upright.
  TToneMapping ToneMap;
  TUprightPictures Upright;
  int32_t RateEmu = 0;  // read at the native rate ("re")
  int64_t RateEmuOriginPts = AV_NOPTS_VALUE;
  FramePtr DecodedFrame;
  AVSampleFormat PathSampleFormat = AV_SAMPLE_FMT_NONE;
  AVSampleFormat DecodedSampleFormat = AV_SAMPLE_FMT_NONE;
  int32_t DecodedSampleRate = 0;
  AVChannelLayout DecodedLayout{};  // native or default order: owns no memory
  SwrContextPtr DecodedConverter;
  std::vector<uint8_t> DecodedAudio;  // this stream's decoded-audio buffer
};

struct TOutputStreamState {
  int32_t FileIndex = 0;
  int32_t StreamIndex = 0;
  int32_t SourceIndex = 0;
  AVStream *Stream = nullptr;  // owned by its muxer context
  // The second pass's statistics, which the encoder only borrows; declared
  // before Encoder so that the encoder goes first.
  AvMemoryPtr<char> PassStats;
  CodecContextPtr Encoder;  // taken over from the output file when the run starts
  int32_t EncodingNeeded = 0;
  int32_t FrameNumber = 0;
  TInputStreamState *SyncInput = nullptr;
  int64_t SyncOpts = 0;
  int64_t RefusedUntil = 0;  // the output clock (SyncOpts units) refused pictures reached
  // A picture written once waits (in EncoderFrame) for the next picture:
  // one whose nearest slot is the same takes it instead, so that a change
  // shows in its nearest slot however unevenly the pictures are spaced.
  // -1: none waits.
  int64_t WaitingSlot = -1;
  int32_t VideoResample = 0;
  FramePtr TempPicture;
  SwsContextPtr ScalerContext;
  // Pad bands are drawn in a planar format; an encoder taking another
  // layout (nv12, rgb24) gets the padded picture converted here.
  FramePtr PaddedPicture;
  SwsContextPtr PadConverter;
  int32_t ScalerFlags = 0;  // the run's sws_flags, read once at set-up
  int32_t VideoCrop = 0;
  int32_t CropTop = 0, CropLeft = 0, CropBottom = 0, CropRight = 0;
  int32_t VideoPad = 0;
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  int32_t AudioResample = 0;
  SwrContextPtr AudioResampler;
  int32_t ReformatPair = -1 - AV_SAMPLE_FMT_NB;  // both formats unset
  SwrContextPtr ReformatContext;
  FifoPtr Fifo;
  MyFilePtr PassLogFile;
  bool PassStatsWritten = false;  // the first pass's statistics went into PassLogFile
  std::vector<BsfContextPtr> BitstreamFilters;
  // Two packets per filter, made once and reused for every packet: the
  // reference kept while the filter runs, and its output.
  std::vector<PacketPtr> BitstreamPackets;
  // Transcode run: what the channel/rate converter was built for, the
  // encoder's frame and packet, and the successor of the encoder's "coded
  // frame" that the report reads (quality in lambda units).
  AVSampleFormat ResamplerFormat = AV_SAMPLE_FMT_NONE;
  int32_t ResamplerInRate = 0;
  AVChannelLayout ResamplerInLayout{};  // native or default order: owns no memory
  FramePtr EncoderFrame;
  PacketPtr EncodedPacket;
  // Written by the encoder loop (on the encode+mux stage's thread when it
  // runs), read by the report on the run thread.
  std::atomic<int32_t> CodedQuality{0};
  int32_t CodedKeyFrame = 0;
  std::array<uint64_t, 4> CodedError{};
  AVPictureType CodedPictureType = AV_PICTURE_TYPE_NONE;
};

// The frame hooks' state of one run: the working copy hooks may change, the
// bitmap the custom hook draws on with its conversions, and where the gate
// stands. Made on first need, reused for every picture, dropped with the run.
struct TVideoHookState {
  AvMemoryPtr<uint8_t> HookBuffer;
  int32_t HookBufferSize = 0;
  AvMemoryPtr<uint8_t> RgbBuffer;
  int32_t RgbBufferSize = 0;
  SwsContextPtr ToRgbContext;
  SwsContextPtr FromRgbContext;
  std::unique_ptr<THookBitmap> HookBitmap;
  int32_t HookFrameNumber = 0;
  THookAction HookAction = haContinue;
  int32_t HookRangeIndex = 0;
  // The custom hook failed or asked to stop: it is not called again this run.
  bool CustomHookStopped = false;
  // When the custom hook was last called (steady clock, µs); -1: never.
  int64_t LastCustomHookUs = -1;
};

// A decoded picture on its way to the video outputs: the frame it came in
// (size, format, flags) and the planes to use, which are the frame's own
// unless a hook or the deinterlacer gave a working copy.
struct TVideoPicture {
  const AVFrame *Frame = nullptr;
  TPicture Planes{};
  bool PlanesAreFrames = true;
};

class TCustomFFmpeg;
class TEncodeStage;

class TTranscodeRun {
 public:
  explicit TTranscodeRun(TCustomFFmpeg &engine);
  // Closes the codecs the run opened, newest first and each under
  // CodecLock, and deletes any output it did not publish.
  ~TTranscodeRun();
  TTranscodeRun(const TTranscodeRun &) = delete;
  TTranscodeRun &operator=(const TTranscodeRun &) = delete;

  // ---- Preparation (transcode_prepare.cpp), in the order Prepare runs it --
  void Prepare();
  void BuildInputTables();
  void CheckStreamMaps();
  void MapOutputStreams();
  void SetStreamParameters();
  void AllocateBitBuffer();
  void LogStreamMapping();
  // Whether the main loop runs encoding and muxing as a stage of its own.
  bool StagesFit() const;
  void OpenEncoders();
  void OpenDecoders();
  void CopyMappedMetadata();
  // Each output's tags in its container's spelling, those given for it
  // winning over the copied ones, and the sources' cover pictures where the
  // container keeps pictures (an output without video only). A picture that
  // cannot be carried is logged and left out (tags/output_tags.cpp).
  void PrepareTagsAndCovers();
  void SetUpBitstreamFilters();
  // Creates the output files and writes their headers (after the tag an
  // MP3 output carries before it), then the cover pictures' packets.
  void WriteHeaders();
  void WriteCoverPackets(int fileIndex);

  // ---- Main loop and report (transcode_loop.cpp) ---------------------------
  // Reads and dispatches until the inputs end, a limit is reached or a stop
  // is requested; then flushes and writes the trailers.
  void MainLoop();
  // The input file to read next, or -1 when the run is over.
  int ChooseInputFile() const;
  // Every output stream has reached the recording time ("t"), each by its
  // own clock, or the first output file the size limit ("fs").
  bool LimitReached() const;
  // Input offset and scale, and the shift a timestamp discontinuity asks for.
  void CorrectTimestamps(int fileIndex, const TInputStreamState &ist, AVPacket *packet);
  // Flushes decoders and encoders, writes the trailers and the last report.
  void FinishOutputs();
  void PrintReport(bool last);

  // ---- Packets (packet_dispatch.cpp, audio_output.cpp) ---------------------
  // 0, or -1 when decoding failed; a null packet flushes the decoder and
  // drains the encoders fed from this input stream.
  int DecodeAndDispatchPacket(TInputStreamState &ist, int istIndex, AVPacket *packet);
  // Through the stream's bitstream filters into the interleaving writer;
  // the packet's reference is consumed. With the encode+mux stage running
  // the packet is queued for it, behind the frames queued before.
  void WritePacket(AVFormatContext *oc, AVPacket *packet, TOutputStreamState &ost);
  // The filters and the writer themselves, on the calling thread.
  void MuxPacket(AVFormatContext *oc, AVPacket *packet, TOutputStreamState &ost);
  void EncodeSubtitle(AVFormatContext *oc, TOutputStreamState &ost, int64_t pts, const AVSubtitle &subtitle,
                      TInputStreamState &ist);
  // One block of decoded audio (interleaved, the input's path format).
  void EncodeAudio(AVFormatContext *oc, TOutputStreamState &ost, int size, const uint8_t *data, TInputStreamState &ist);
  // End of input: the converter's delay, the FIFO rest, the encoder's delay.
  void FlushAudioOutput(AVFormatContext *oc, TOutputStreamState &ost);

  // ---- Video (video_output.cpp) --------------------------------------------
  // Crop, pad and scale decisions, the scaler or the filter graph of a
  // re-encoded video stream.
  void SetUpVideoEncoding(TOutputStreamState &ost, TInputStreamState &ist);
  // Builds the "vfilters" graph from the input stream to the encoder; -1
  // with the detail in the engine's SetupErrorText.
  int ConfigureFilters(TInputStreamState &ist, TOutputStreamState &ost);
  // Deinterlacing and the frame hooks, once per decoded picture.
  void PreprocessVideoFrame(TInputStreamState &ist, TVideoPicture &picture);
  // Passes a decoded picture through the stream's filter graph (when it has
  // one) to every video output fed from it.
  void DispatchVideoFrame(TInputStreamState &ist, int istIndex, AVFrame *frame);
  // Drops, writes once or repeats the picture by the clocks; crops, scales,
  // pads and encodes it. `frameSize` gets the bytes of the last packet.
  void EncodeVideo(AVFormatContext *oc, TOutputStreamState &ost, int &frameSize, const TVideoPicture &picture,
                   TInputStreamState &ist);
  // A picture that cannot be cropped or padded: fails the run with
  // "xerror", else is logged and left out.
  void RefusePicture(const char *message);
  void WriteVideoStats(TOutputStreamState &ost, int frameSize);
  // End of input: the pictures the encoder still holds.
  void FlushVideoOutput(AVFormatContext *oc, TOutputStreamState &ost);
  // Writes the picture waiting for its slot, if one is.
  void WriteWaitingPicture(AVFormatContext *oc, TOutputStreamState &ost, int &frameSize);

  // ---- Outputs (output_lifecycle.cpp) ---------------------------------------
  // Closes the finished outputs and moves them to their final names; an
  // output that received nothing is discarded (the run was stopped) or
  // fails the run.
  void PublishOutputs();

  // The task this run belongs to, its settings and its files.
  TCustomFFmpeg &Engine;
  TEngineSettings &Settings;
  TEngineFiles &Files;
  // The sections of the settings the video path reads (video_output.cpp):
  // the picture work, the clocks, diagnostics and library options; not the
  // metadata or the sound. The hook modules' stop is the one write.
  TPictureSettings &Picture;
  const TTimingMuxSettings &Timing;
  const TDiagnosticsSettings &Diagnostics;
  const TLibraryOptionSettings &LibraryOptions;

  std::vector<TInputFileState> InputFileStates;
  std::vector<std::unique_ptr<TInputStreamState>> InputStreamStates;
  std::vector<std::unique_ptr<TOutputStreamState>> OutputStreamStates;
  // Codecs opened by this run and not yet closed, newest first.
  std::vector<TOutputStreamState *> OpenOutputCodecs;
  std::vector<TInputStreamState *> OpenInputCodecs;
  // The shared encoder output buffer.
  AvMemoryPtr<uint8_t> BitBuffer;
  // Work buffers of the audio and subtitle paths; per run, so that tasks
  // may run at once.
  std::vector<uint8_t> ResampleBuffer;
  std::vector<uint8_t> ConversionBuffer;
  std::vector<uint8_t> SilenceBuffer;
  std::vector<float> ClippedBuffer;
  std::vector<uint8_t> SubtitleBuffer;
  TVideoHookState Hooks;

  // ---- Statistics, read by the report ---------------------------------------
  // Counted by the encoder loop and the stream copies, which may run on
  // different threads.
  std::atomic<int64_t> VideoSize{0};
  std::atomic<int64_t> AudioSize{0};
  int64_t ExtraSize = 0;
  int32_t FramesDuplicated = 0;
  int32_t FramesDropped = 0;
  // Pictures left out because they could not be cropped or padded (without
  // "xerror"); a run that writes nothing else says so.
  int64_t PicturesRefused = 0;
  int64_t TimerStart = 0;  // µs, av_gettime when the headers were written

  // The encode+mux stage while the main loop runs it (owned by MainLoop),
  // else null: every encoder and muxer call is then made on the run thread.
  TEncodeStage *Stages = nullptr;
  // Set by Prepare: whether this run's main loop uses the stages, known
  // before the codecs open so that their threads leave room for them.
  bool UseStages = false;

 private:
  void OpenDecoder(TInputStreamState &ist);
  int FindSourceStream(AVMediaType type) const;
};

}  // namespace kelvaro
