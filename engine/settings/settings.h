// The settings of one task: what the option vocabulary, the typed setters
// and the target presets write, and what opening an input copies its
// properties into. Output streams and the run read them.
//
// Thread: written on the thread that sets the task up, before its run; the
// worker only reads them during the run (it grows BitBufferSize and shifts
// InputTsOffset on a timestamp discontinuity, as the run's own values).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/common.h"
#include "engine/events.h"
#include "engine/video/video_hooks.h"

namespace kelvaro {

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

// The picture: size, aspect, crop and pad, rates, codec choice and the
// picture work of the video path (deinterlacing, filters, hook modules).
struct TPictureSettings {
  int32_t FrameWidth = 0, FrameHeight = 0;
  float VideoQScale = 0.0f;
  float FrameAspectRatio = 0.0f;
  // "aspect" was given after the last input was opened; otherwise outputs
  // keep the source's display aspect through their sample aspect ratio.
  bool FrameAspectChosen = false;
  // The last opened input's picture, which the display aspect is kept from.
  int32_t SourceFrameWidth = 0, SourceFrameHeight = 0;
  AVRational SourceSampleAspect{0, 1};
  int32_t FramePixFmt = -1;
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
  int32_t VideoChannel = 0;
  std::string VideoStandard;
  uint8_t UsingVHook = 0;
  // Hook modules added by "vhook", in option order; the video path runs them.
  TVideoHookChain HookList;
  // Presentation-time ranges in which the hook modules run, sorted by their
  // end; empty: every picture. Set by the component from its record.
  std::vector<THookTimeRange> HookTimeRanges;
  // Wall-clock time between two calls of the custom hook; 0 calls it for
  // every picture. A watcher (the window's live picture) wants a few a
  // second, and the pictures in between then cost nothing.
  int64_t CustomHookIntervalUs = 0;
};

// Sound and subtitles: the audio format, codec and volume, languages, and
// which stream types are copied or left out.
struct TAudioSubtitleSettings {
  int32_t AudioSampleFmt = -1;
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
};

// Timing and muxing: stream and metadata maps, forced formats, input
// offsets and scales, the recording time and start, synchronisation and the
// muxer's delays and limits.
struct TTimingMuxSettings {
  std::array<int64_t, MaxFiles> InputTsOffset{};
  std::array<std::array<double, MaxStreams>, MaxFiles> InputTsScale{};
  std::array<TStreamMapEntry, MaxStreamMaps> StreamMaps{};
  int32_t StreamMapCount = 0;
  // The input stream (numbered over all inputs, in order) the next output
  // stream is made from; -1: the first one of its kind no stream has taken.
  int32_t NextStreamSource = -1;
  std::array<TMetaDataMapEntry, MaxMetaDataMaps> MetaDataMaps{};
  int32_t MetaDataMapCount = 0;
  const AVInputFormat *ForcedInputFormat = nullptr;
  const AVOutputFormat *ForcedOutputFormat = nullptr;
  int32_t PgmYuvCompat = 0;
  float MuxPreload = 0.5f;
  float MuxMaxDelay = 0.7f;
  int64_t RecordingTime = NoLimitRecordingTime;  // µs ("t")
  int64_t StartTime = 0;                         // µs: "ss" for the next input (seek) or output (skip)
  int64_t RecTimestamp = 0;
  int64_t InputTsOffsetOption = 0;  // µs ("itsoffset")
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
  // Bytes of the output buffer; a run grows it for a large picture.
  int32_t BitBufferSize = 262144;
};

// Metadata written into output files.
struct TMetadataSettings {
  std::string Title, Author, Copyright, Comment, Genre, Album;
  int32_t Year = 0, Track = 0;
  // The sources' cover pictures go into an output without video.
  bool CoverPictures = true;
};

// Diagnostics and passes: dumps, PSNR, two-pass statistics, the "vstats"
// file, verbosity and whether an error ends the run.
struct TDiagnosticsSettings {
  int32_t HexDump = 0, PacketDump = 0;
  int32_t DoPsnr = 0;
  int32_t PassNumber = 0;
  std::string PassLogFileName;
  std::string VStatsFileName;  // empty: none
  uint8_t ExitOnError = 0;
  int32_t Verbose = 1;
};

// Options handed to the libraries: the option holders of codecs, formats and
// the scaler, codec threads, bitstream-filter chains and the private options
// waiting for the next muxer or encoder.
struct TLibraryOptionSettings {
  // Library threads of each video decoder and encoder, set before the codecs
  // open; 0: one per processor. The component gives each running task its
  // share of the processors.
  int32_t ThreadCount = 0;
  // Decoding and picture work on the run thread, encoding and muxing on a
  // stage thread of their own ("stages"); 0: all on the run thread.
  int32_t PipelineStages = 1;
  int32_t SwsFlags = SWS_BICUBIC;
  std::vector<std::string> OptionNames;  // library options accepted so far, in order
  std::array<CodecContextPtr, 5> CodecOptions;
  FormatContextPtr FormatOptions;
  SwsContextPtr ScalerOptions;
  // Bitstream-filter chains (filter names, in order) for the next stream of
  // each type; the stream keeps its chain in its output file (StreamBsf).
  std::vector<std::string> VideoBsfChain, AudioBsfChain, SubtitleBsfChain;
  // Options that only exist as private options of a muxer or an encoder in
  // this library generation; handed over when the next output file or video
  // stream is created.
  std::map<std::string, std::string> PendingMuxerOptions;
  std::map<std::string, std::string> PendingVideoEncoderOptions;
  std::map<std::string, std::string> PendingAudioEncoderOptions;
};

// All settings of one task, section by section; each part of the engine
// takes the sections it needs (the video path: the picture, timing,
// diagnostics and library options, not the metadata). Field names are the
// option vocabulary's, unique across sections.
struct TEngineSettings : TPictureSettings,
                         TAudioSubtitleSettings,
                         TTimingMuxSettings,
                         TMetadataSettings,
                         TDiagnosticsSettings,
                         TLibraryOptionSettings {
  // Frees the option holders, the hook modules and the texts that a task
  // releases with its files; the other settings keep their values.
  void ReleaseLibraryObjects();
};

}  // namespace kelvaro
