// One conversion task: its settings, its opened files and the state of one
// transcode run.
//
// Threading: settings, files and maps are written on the thread that sets
// the task up (before a run) and by the worker thread during a run. Other
// threads touch only the atomics in "Run state" and read the event results.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/run_gate.h"
#include "engine/temporary_outputs.h"
#include "engine/video_hooks.h"

namespace kelvaro {

constexpr int MaxFiles = 20;
constexpr int MaxStreams = 20;
constexpr int MaxStreamMaps = MaxFiles * MaxStreams;
constexpr int MaxMetaDataMaps = 20;
constexpr int64_t NoLimitRecordingTime = INT64_MAX;

// The engine's error: a fixed English message with its placeholders filled.
class FFMpegException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static FFMpegException Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
};

// printf-style formatting into a std::string.
std::string StringFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The text without leading and trailing blanks and control characters, as
// option texts and values are trimmed.
std::string TrimText(const std::string &text);

// Every codec open and close, and the stream-information probe of an input,
// is serialised across all tasks of the process.
std::mutex &CodecLock();

struct TStreamMapEntry {
  int32_t FileIndex = 0;
  int32_t StreamIndex = 0;
  int32_t SyncFileIndex = 0;
  int32_t SyncStreamIndex = 0;
};

struct TMetaDataMapEntry {
  int32_t OutFileIndex = 0;
  int32_t InFileIndex = 0;
};

// A local input file read through a byte stream of the engine's own, whose
// descriptor can be closed between set-up and the run while the demuxer
// keeps its state (input_file.cpp).
class TInputByteStream;
struct TInputByteStreamDeleter {
  void operator()(TInputByteStream *stream) const;
};

// An opened input file and the decoder context the engine keeps for each of
// its streams (streams carry only parameters in this library generation).
struct TInputFile {
  TInputFile() = default;
  TInputFile(TInputFile &&) = default;
  TInputFile &operator=(TInputFile &&) = default;
  // The demuxer may still read its byte stream while it closes.
  ~TInputFile() { Context.reset(); }

  InputFormatContextPtr Context;
  std::vector<CodecContextPtr> Decoders;  // one per stream, by stream index
  // Private decoder options for avcodec_open2, one dictionary per stream.
  std::vector<std::map<std::string, std::string>> DecoderOptions;
  int32_t RateEmu = 0;  // "re" was given for this input: read at its native rate
  std::string FileName;    // as given to OpenInputFile, for messages
  int64_t StartOffsetUs = 0;  // the "ss" offset the input was opened with
  // Local files: the byte stream under Context (declared after it, so that
  // a move closes the old demuxer before its stream goes). Its descriptor
  // is closed after set-up, so that a long task list does not hold one per
  // file, and reopened when the run starts.
  std::unique_ptr<TInputByteStream, TInputByteStreamDeleter> ByteStream;
};

// An output file, the encoder context the engine keeps for each stream and
// the private options that only reach the muxer or encoder at open time.
struct TOutputFile {
  OutputFormatContextPtr Context;
  std::vector<CodecContextPtr> Encoders;  // one per stream, by stream index
  std::vector<std::map<std::string, std::string>> EncoderOptions;
  std::map<std::string, std::string> MuxerOptions;  // for avformat_write_header
  std::vector<bool> StreamCopy;                      // per stream: copied, not re-encoded
  // The file itself is created when the run starts. A plain local file is
  // written under a temporary name beside the final one and published
  // under the first free name of NameRule once it is complete.
  std::string FinalName;        // as given to OpenOutputFile
  bool WritesPlainFile = false; // a local file (not a device, URL or muxer without file)
  TOutputNameRule NameRule;     // empty: the final name only
  std::string TemporaryName;    // while being written
  std::string WrittenName;      // set by the worker before the terminate event
  int64_t PacketsWritten = 0;
};

struct TInputFileState {
  int32_t EofReached = 0;
  int32_t FirstStreamIndex = 0;
  int32_t StreamCount = 0;
};

struct TInputStreamState {
  int32_t FileIndex = 0;
  int32_t StreamIndex = 0;
  AVStream *Stream = nullptr;          // not owned
  AVCodecContext *Decoder = nullptr;   // owned by the input file's table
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
  int32_t RateEmu = 0;                 // read at the native rate ("re")
  int64_t RateEmuOriginPts = AV_NOPTS_VALUE;
  FramePtr DecodedFrame;
  AVSampleFormat PathSampleFormat = AV_SAMPLE_FMT_NONE;
  AVSampleFormat DecodedSampleFormat = AV_SAMPLE_FMT_NONE;
  int32_t DecodedSampleRate = 0;
  AVChannelLayout DecodedLayout{};     // native or default order: owns no memory
  SwrContextPtr DecodedConverter;
  std::vector<uint8_t> DecodedAudio;   // this stream's decoded-audio buffer
};

struct TOutputStreamState {
  int32_t FileIndex = 0;
  int32_t StreamIndex = 0;
  int32_t SourceIndex = 0;
  AVStream *Stream = nullptr;          // owned by its muxer context
  AVCodecContext *Encoder = nullptr;   // owned by the output file's table
  int32_t EncodingNeeded = 0;
  int32_t FrameNumber = 0;
  TInputStreamState *SyncInput = nullptr;
  int64_t SyncOpts = 0;
  int32_t VideoResample = 0;
  FramePtr TempPicture;
  SwsContextPtr ScalerContext;
  int32_t ResampleHeight = 0;
  int32_t VideoCrop = 0;
  int32_t CropTop = 0, CropLeft = 0;
  int32_t VideoPad = 0;
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  int32_t AudioResample = 0;
  SwrContextPtr AudioResampler;
  int32_t ReformatPair = -1 - AV_SAMPLE_FMT_NB;  // both formats unset
  SwrContextPtr ReformatContext;
  FifoPtr Fifo;
  MyFilePtr PassLogFile;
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
  int32_t CodedQuality = 0;
  int32_t CodedKeyFrame = 0;
  std::array<uint64_t, 4> CodedError{};
};

// Event shapes; the engine is the sender.
class TCustomFFmpeg;
using TEngineLogEvent = std::function<void(TCustomFFmpeg *sender, int level, const std::string &text)>;
using TEngineProgressEvent =
    std::function<void(TCustomFFmpeg *sender, int frameNumber, int fps, int currentDurationMs, float quality,
                       float bitRateKbits, int64_t currentSize, int totalDurationMs)>;
using TEngineTerminateEvent = std::function<void(TCustomFFmpeg *sender)>;

// What the frame hooks do with the next video frame.
enum THookAction { haContinue, haIgnore, haStop };

// A decoded video frame as 24-bit pixels, blue, green, red.
struct TBitmap {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::vector<uint8_t> Pixels;
};

using TEngineBeforeHookEvent = std::function<void(TCustomFFmpeg *sender, int64_t pts, THookAction &action)>;
using TEngineCustomHookEvent = std::function<void(TCustomFFmpeg *sender, TBitmap *bitmap, int frameNumber,
                                                  int64_t pts, bool &update, bool &stopHook)>;

// Everything the reset operation returns to its default: the settings the
// options fill, the opened files, the statistics and the per-run tables.
struct TEngineState {
  // ---- Files and maps ------------------------------------------------------
  std::array<TInputFile, MaxFiles> InputFiles;
  int32_t InputFileCount = 0;
  std::array<int64_t, MaxFiles> InputTsOffset{};
  std::array<std::array<double, MaxStreams>, MaxFiles> InputTsScale{};
  std::array<TOutputFile, MaxFiles> OutputFiles;
  int32_t OutputFileCount = 0;
  std::array<TStreamMapEntry, MaxStreamMaps> StreamMaps{};
  int32_t StreamMapCount = 0;
  std::array<TMetaDataMapEntry, MaxMetaDataMaps> MetaDataMaps{};
  int32_t MetaDataMapCount = 0;
  const AVInputFormat *ForcedInputFormat = nullptr;
  const AVOutputFormat *ForcedOutputFormat = nullptr;
  int32_t PgmYuvCompat = 0;

  // ---- Video picture settings ----------------------------------------------
  int32_t FrameWidth = 0, FrameHeight = 0;
  float VideoQScale = 0.0f;
  float FrameAspectRatio = 0.0f;
  int32_t FramePixFmt = -1;
  int32_t AudioSampleFmt = -1;
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  std::array<int32_t, 3> PadColor{16, 128, 128};
  int32_t CropTop = 0, CropBottom = 0, CropLeft = 0, CropRight = 0;
  std::array<int32_t, 4> MaxFrames{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  AVRational FrameRate{0, 0};
  std::vector<uint16_t> IntraMatrix;  // empty: none; otherwise 64 entries
  std::vector<uint16_t> InterMatrix;
  std::string RcOverride;
  int32_t VideoDisable = 0;
  int32_t VideoDiscard = 0;
  std::string VideoCodecName;  // empty: none
  uint32_t VideoCodecTag = 0;
  int32_t SameQuality = 0;
  int32_t Deinterlace = 0;
  int32_t TopFieldFirst = -1;
  int32_t MeThreshold = 0;
  int32_t IntraDcPrecision = 8;
  int32_t LoopInput = 0;
  int32_t LoopOutput = -1;
  int32_t QpHistogram = 0;
  std::string FilterChain;
  uint8_t FiltersEnabled = 0;
  int32_t IntraOnly = 0;

  // ---- Audio and subtitle settings -----------------------------------------
  int32_t AudioSampleRate = 44100;
  float AudioQScale = -99999.0f;
  int32_t AudioDisable = 0;
  int32_t AudioChannels = 2;
  std::string AudioCodecName;
  uint32_t AudioCodecTag = 0;
  std::string AudioLanguage;
  int32_t SubtitleDisable = 0;
  std::string SubtitleCodecName;
  std::string SubtitleLanguage;
  int32_t AudioStreamCopy = 0, VideoStreamCopy = 0, SubtitleStreamCopy = 0;
  int32_t AudioVolume = 256;

  // ---- Muxing, timing and synchronisation ----------------------------------
  float MuxPreload = 0.5f;
  float MuxMaxDelay = 0.7f;
  int64_t RecordingTime = NoLimitRecordingTime;
  int64_t StartTime = 0;
  int64_t RecTimestamp = 0;
  int64_t InputTsOffsetOption = 0;
  int32_t VideoSyncMethod = -1;
  int32_t AudioSyncMethod = 0;
  float AudioDriftThreshold = 0.1f;
  uint8_t CopyTs = 0;
  int32_t Shortest = 0;
  int32_t VideoGlobalHeader = 0;
  float DtsDeltaThreshold = 10.0f;
  int32_t InputSync = 0;
  int32_t RateEmu = 0;
  int32_t ProgramId = 0;
  int64_t LimitFileSize = 0;

  // ---- Metadata for output files -------------------------------------------
  std::string Title, Author, Copyright, Comment, Genre, Album;
  int32_t Year = 0, Track = 0;

  // ---- Diagnostics, passes and encoder support -----------------------------
  int32_t HexDump = 0, PacketDump = 0;
  int32_t DoPsnr = 0;
  int32_t PassNumber = 0;
  std::string PassLogFileName;
  std::string VStatsFileName;  // empty: none
  MyFilePtr VStatsFile;
  int32_t VideoChannel = 0;
  std::string VideoStandard;
  uint8_t ExitOnError = 0;
  uint8_t UsingVHook = 0;
  // Hook modules added by "vhook", in option order; the video path runs them.
  TVideoHookChain HookList;
  int32_t Verbose = 1;
  int32_t ThreadCount = 1;
  int32_t SwsFlags = SWS_BICUBIC;
  std::vector<std::string> OptionNames;  // library options accepted so far, in order
  std::array<CodecContextPtr, 5> CodecOptions;
  FormatContextPtr FormatOptions;
  SwsContextPtr ScalerOptions;
  // Bitstream-filter chains (filter names, in order) for the next stream of
  // each type; contexts need the stream's parameters and are made at run time.
  std::vector<std::string> VideoBsfChain, AudioBsfChain, SubtitleBsfChain;
  std::array<std::array<std::vector<std::string>, MaxStreams>, MaxFiles> StreamBsf;
  // Options that only exist as private options of a muxer or an encoder in
  // this library generation; handed over when the next output file or video
  // stream is created.
  std::map<std::string, std::string> PendingMuxerOptions;
  std::map<std::string, std::string> PendingVideoEncoderOptions;
  int32_t BitBufferSize = 262144;
  AvMemoryPtr<uint8_t> BitBuffer;

  // ---- Run statistics ------------------------------------------------------
  int64_t VideoSize = 0;
  int64_t AudioSize = 0;
  int64_t ExtraSize = 0;
  int32_t FramesDuplicated = 0;
  int32_t FramesDropped = 0;
  int64_t TimerStart = 0;

  // ---- Per-run tables (exist from the start of a transcode to its cleanup) -
  std::vector<TInputFileState> InputFileStates;
  std::vector<std::unique_ptr<TInputStreamState>> InputStreamStates;
  std::vector<std::unique_ptr<TOutputStreamState>> OutputStreamStates;
  // Codecs opened by the current run and not yet closed, newest first.
  std::vector<TOutputStreamState *> OpenOutputCodecs;
  std::vector<TInputStreamState *> OpenInputCodecs;
  // Work buffers of the audio and subtitle paths; per task, so that tasks
  // may run at once.
  std::vector<uint8_t> ResampleBuffer;
  std::vector<uint8_t> ConversionBuffer;
  std::vector<uint8_t> SilenceBuffer;
  std::vector<float> ClippedBuffer;
  std::vector<uint8_t> SubtitleBuffer;

  std::string ErrorMessage;
  int32_t TotalDuration = -1;  // expected output duration in ms; -1 unknown
  std::string SetupErrorText;
};

class TCustomFFmpeg : public TEngineState {
 public:
  TCustomFFmpeg();
  virtual ~TCustomFFmpeg();
  TCustomFFmpeg(const TCustomFFmpeg &) = delete;
  TCustomFFmpeg &operator=(const TCustomFFmpeg &) = delete;

  // Stores every default; used by construction and before re-preparation.
  void Reset();
  // Releases, resets and creates the option holders. Does nothing while the
  // media libraries are not loaded.
  void Prepare();
  void ReleaseTaskResources();
  // Requests the running transcode to stop; wakes a paused worker.
  void Stop();

  // Sends a line to OnLog when a sink is attached.
  void DoLog(int level, const std::string &text);
  void Log(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

  // ---- Option text and option table (options.cpp) --------------------------
  // Applies "name=value" lines in order (CR, LF or CR LF breaks); the first
  // failing line raises FFMpegException and later lines are not applied.
  void ApplyOptionText(const std::string &text);
  // One option of the table; unknown names go to the library fallback and
  // are ignored when the libraries do not know them either.
  void SetOption(const std::string &name, const std::string &value);
  // Sets a generic library option on the option holders and records its
  // name. Names this library generation only knows as private muxer or
  // encoder options go to the pending private dictionaries instead.
  bool SetLibraryOption(const std::string &name, const std::string &value);
  // True when `name` is an option of the table or a library option of any
  // codec, format or the scaler (generic or private). Needs the libraries.
  static bool IsKnownOptionName(const std::string &name);
  bool SetLibraryOptionInt(const std::string &name, int32_t value);
  // Copies every recorded option whose flags contain all bits of `mask` from
  // `holder` to `target` (both objects with an AVClass).
  void CopyRecordedOptions(void *target, void *holder, int mask);
  int64_t ParseTimeValue(const std::string &option, const std::string &value, bool isDuration);

  // Value kinds of the option table; a bad value raises the kind's message.
  static int32_t ParseIntValue(const std::string &value);
  static int64_t ParseInt64Value(const std::string &value);
  static float ParseFloatValue(const std::string &value);

  // Handlers shared by the option table, the component's record fields and
  // the target presets.
  enum class TBand { Top, Bottom, Left, Right };
  void SetFormatName(const std::string &value);       // "f"
  void SetFrameRateText(const std::string &value);    // "r"
  void SetFrameSizeText(const std::string &value);    // "s"
  void SetAspectText(const std::string &value);       // "aspect"
  void SetPixelFormatText(const std::string &value);  // "pix_fmt"
  void SetSampleFormatText(const std::string &value); // "sample_fmt"
  void SetCrop(TBand band, int32_t size);             // negative: ignored
  void SetPad(TBand band, int32_t size);              // negative: ignored
  void SetPadColorValue(int32_t rgb);                 // red in the low byte
  void SetCodecName(AVMediaType type, const std::string &value);  // "vcodec", "acodec", "scodec"
  void SetCodecTag(AVMediaType type, const std::string &value);   // "vtag", "atag"
  void SetQuantiserMatrix(bool intra, const std::string &value);  // "intra_matrix", "inter_matrix"
  void SetBitstreamFilter(const std::string &option, const std::string &value);  // "vbsf", "absf", "sbsf"
  void SetBitRate(const std::string &name, const std::string &value);            // "b", "vb", "ab"
  void SetStreamMap(const std::string &value);        // "map"
  void SetMetaDataMap(const std::string &value);      // "map_meta_data"
  void SetInputTsScale(const std::string &value);     // "itsscale"
  void SetVideoHook(const std::string &value);        // "vhook"
  void SetVStatsDefaultName();                        // "vstats"
  void AddStreamToLastOutput(AVMediaType type);       // "newvideo", "newaudio", "newsubtitle"
  void LogFormatList(bool pixelFormats);              // "pix_fmt=list", "sample_fmt=list"

  // Typed setters for the component's record fields; each ignores values
  // outside its range.
  void SetInputFormatName(const std::string &name);   // "Unknown input format: %s"
  void SetOutputFormatName(const std::string &name);  // "Unknown output format: %s"
  void SetStartOffsetUs(int64_t offsetUs);            // > 0
  void SetProgramIdValue(int32_t id);                 // >= 0
  void SetOutputDurationMs(int32_t durationMs);       // > 0
  void SetAudioVolumeValue(int32_t volume);           // >= 0
  void SetAudioSyncMethodValue(int32_t method);
  void SetVideoSyncMethodValue(int32_t method);
  void SetMuxDelaySeconds(float seconds);             // > 0
  void SetMuxPreloadSeconds(float seconds);           // > 0
  void SetYearValue(int32_t year);                    // > 0
  void SetTrackValue(int32_t track);                  // > 0
  // "title", "author", "copyright", "comment", "genre" or "album"; non-empty.
  void SetMetadataText(const std::string &option, const std::string &value);

  // ---- Target presets (target_presets.cpp) ---------------------------------
  // "target" option: an optional "pal-", "ntsc-" or "film-" prefix, then the
  // type; the norm is detected when no prefix is given (fallback NTSC).
  void SetTarget(const std::string &value);
  // Type "vcd", "svcd", "dvd", "dv" or "dv50"; norm "pal", "ntsc", "film" or
  // anything else to detect it, with `fallbackNorm` when detection fails.
  void ApplyTargetPreset(const std::string &type, const std::string &norm, const std::string &fallbackNorm);

  // ---- Input files (input_file.cpp) ----------------------------------------
  // Opens the next input with the pending input settings and copies its
  // properties back into the settings; false with SetupErrorText on failure.
  bool OpenInputFile(const std::string &fileName);
  // The codec id of an encoder or decoder name (AV_CODEC_ID_NONE for an empty
  // name); false with "Unknown %s '%s'" / "Invalid %s type '%s'" in
  // SetupErrorText. `found` receives the codec itself (e.g. libxvid, where the
  // id alone would give the native encoder). Encoder names this library
  // generation lacks are mapped to their successors.
  bool FindCodecChecked(const std::string &name, AVMediaType type, bool encoder, AVCodecID &id,
                        const AVCodec **found = nullptr);
  // The successor encoder for an old encoder name, or (empty name) for a
  // codec id without an encoder of its own; null when there is none.
  static const AVCodec *FindEncoderSuccessor(const std::string &name, AVCodecID codecId);
  // Forced formats, capture channel, rate emulation and codec names.
  void ClearPerInputSettings();

  // ---- Output files and streams (output_file.cpp) --------------------------
  // Creates the next output with its streams and file; false with
  // SetupErrorText on failure, leaving no output registered.
  bool OpenOutputFile(const std::string &fileName);
  // Add one stream to `oc` (an output being opened or the last registered
  // one) from the pending settings; raise FFMpegException on failure, before
  // anything is added.
  void new_video_stream(AVFormatContext *oc);
  void new_audio_stream(AVFormatContext *oc);
  void new_subtitle_stream(AVFormatContext *oc);
  // Which media types the open inputs carry; raises "invalid codec_type of
  // input file" for a stream of unknown kind.
  void check_audio_video_sub_inputs(bool &hasVideo, bool &hasAudio, bool &hasSubtitle);

  // ---- Transcode run (transcode*.cpp) --------------------------------------
  // Converts the opened inputs into the opened outputs: preparation, main
  // loop, flush, trailers and last report. A stop request still finishes the
  // files (Completed stays false). Raises FFMpegException on failure, after
  // closing the codecs the run opened and freeing the per-run tables.
  void Transcode();
  // Closes every codec still on the open-codec lists, each under CodecLock.
  void CloseOpenCodecs();
  // Reopens the input files closed after set-up.
  void ReopenInputs();
  // Creates the output files (temporary names for plain files).
  void CreateOutputFiles();
  // Closes the finished outputs and moves them to their final names; an
  // output that received nothing is discarded (the run was stopped) or
  // fails the run.
  void PublishOutputs();
  // Closes and deletes every output not yet published.
  void DiscardOutputs();
  // The name an output was written under, or its planned name until then.
  std::string OutputFileName(int fileIndex) const;
  // The parts of a run, in order.
  void TranscodePrepare();
  void TranscodeMainLoop();
  void TranscodeCleanup();
  void PrintReport(bool last);
  // 0, or -1 when decoding failed; a null packet flushes the decoder and
  // drains the encoders fed from this input stream.
  int DecodeAndDispatchPacket(TInputStreamState &ist, int istIndex, AVPacket *packet);
  // Through the stream's bitstream filters into the interleaving writer;
  // the packet's reference is consumed.
  void WritePacket(AVFormatContext *oc, AVPacket *packet, TOutputStreamState &ost);
  void EncodeSubtitle(AVFormatContext *oc, TOutputStreamState &ost, int64_t pts, const AVSubtitle &subtitle,
                      TInputStreamState &ist);
  // One block of decoded audio (interleaved, the input's path format).
  void EncodeAudio(AVFormatContext *oc, TOutputStreamState &ost, int size, const uint8_t *data,
                   TInputStreamState &ist);
  // End of input: the converter's delay, the FIFO rest, the encoder's delay.
  void FlushAudioOutput(AVFormatContext *oc, TOutputStreamState &ost);

  // ---- Run state and events ------------------------------------------------
  std::atomic<bool> Running{false};
  std::atomic<bool> StopRequested{false};
  std::atomic<bool> Completed{false};
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Failed{false};
  int64_t ProgressInterval = 500000;  // µs
  // The cooperative pause point of the worker; Stop opens it.
  RunGate Gate;
  TEngineLogEvent OnLog;
  TEngineProgressEvent OnProgress;
  TEngineTerminateEvent OnTerminate;
  // Frame hooks, raised by the video path for each decoded picture.
  TEngineBeforeHookEvent OnBeforeHook;
  TEngineCustomHookEvent OnCustomHook;

};

}  // namespace kelvaro
