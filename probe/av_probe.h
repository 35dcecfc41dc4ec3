// Media probe: opens a file (or borrows an opened input) and reports its
// streams without converting anything.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Library types the probe only points to; its users need not see them.
struct AVFormatContext;
struct AVStream;

namespace kelvaro {

// The extension lists ("mp4,m4a,...") of the demuxers the loaded format
// library offers; empty while it is not loaded.
std::vector<std::string> DemuxerExtensionLists();

// Closes an input the probe opened itself (av_probe.cpp).
struct TProbeInputCloser {
  void operator()(AVFormatContext *context) const;
};

// Raised by the library check; load failures are reported through
// `LoadFile`'s result and `LastError` instead.
class EAVProbeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TAVAudioInfo {
  char Language[4] = {};    // 3 letters and a zero
  char CodecName[32] = {};  // the codec id's name, zero-terminated
  int64_t StartTime = -1;   // stream time base; the no-value marker when unknown
  int64_t StartTimeUs = -1;
  int64_t Duration = -1;
  int64_t DurationUs = -1;
  int32_t BitRate = -1;
  int32_t Channels = -1;
  int32_t SampleRate = -1;
  int32_t SampleFormat = -1;  // AVSampleFormat number
};

struct TAVVideoInfo {
  char Language[4] = {};
  char CodecName[32] = {};
  int64_t StartTime = -1;
  int64_t StartTimeUs = -1;
  int64_t Duration = -1;
  int64_t DurationUs = -1;
  int32_t BitRate = -1;
  int32_t Height = -1;
  int32_t Width = -1;
  float DisplayAspect;  // all bits set until known
  int32_t PixelFormat = -1;  // AVPixelFormat number
  int32_t FrameRateNum = -1;
  int32_t FrameRateDen = -1;
  // The clockwise turn (0, 90, 180 or 270 degrees) a player gives the
  // pictures, from the stream's display matrix.
  int32_t DisplayRotation = 0;

  TAVVideoInfo();
};

// The probe takes no lock. An owning probe is used by one thread; an attached
// one is only read while its owner keeps the input open, and reads stream
// properties that the library fixed when the file was opened.
class TAVProbe {
 public:
  TAVProbe() = default;
  ~TAVProbe();  // CloseFile
  TAVProbe(const TAVProbe &) = delete;
  TAVProbe &operator=(const TAVProbe &) = delete;

  void Enable() { enabled_ = true; }
  bool Enabled() const { return enabled_; }

  // Loads the codec, format, utility and scaler libraries unless all four
  // are bound; on failure `LastError` holds the loader's text.
  bool LoadLibraries(const std::string &folder, bool versioned);
  void UnloadLibraries();
  // Throws EAVProbeError naming the first of the four libraries not loaded.
  void CheckLibraries() const;

  // Opens and inspects `fileName`, with a forced input format when
  // `formatName` is not empty. On false `LastError` says why and the probe
  // is empty.
  bool LoadFile(const std::string &fileName, const std::string &formatName = {});
  // Describes an input opened elsewhere; the probe never closes it.
  void AttachContext(AVFormatContext *context);
  // Keeps what the held file's streams are (counts, each stream's info) and
  // lets go of the file: the facts stay readable after the input is closed,
  // at a few hundred bytes instead of an open input. No file is held after,
  // so there is no file name.
  void KeepFacts();
  void CloseFile();

  // Index -1 means the first stream of the type. Problems are logged through
  // the libraries' log and leave the record at its initial values.
  void GetAudioInfo(int index, TAVAudioInfo &info) const;
  void GetVideoInfo(int index, TAVVideoInfo &info) const;
  // The name stored in the context, or empty text when no file is held.
  std::string GetFileName() const;

  AVFormatContext *FormatContext() const { return formatContext_; }
  bool OwnsContext() const { return ownsContext_; }
  const std::string &LastError() const { return lastError_; }
  const std::string &FormatName() const { return formatName_; }
  int32_t StreamCount() const { return streamCount_; }
  int32_t ProgramCount() const { return programCount_; }
  int32_t AudioStreamCount() const { return audioStreamCount_; }
  int32_t VideoStreamCount() const { return videoStreamCount_; }
  int32_t SubtitleStreamCount() const { return subtitleStreamCount_; }
  int32_t FirstAudioStream() const { return firstAudioStream_; }
  int32_t FirstVideoStream() const { return firstVideoStream_; }
  int32_t FirstSubtitleStream() const { return firstSubtitleStream_; }

 private:
  void CountStreams();
  // The stream for an info request, in the open file or in the kept facts,
  // or -1 after logging why not. `type` is an AVMediaType.
  int StreamIndexFor(int index, int type) const;
  static void FillCommon(const AVStream *stream, char (&language)[4], char (&codecName)[32], int64_t &startTime,
                         int64_t &startTimeUs, int64_t &duration, int64_t &durationUs, int32_t &bitRate);

  AVFormatContext *formatContext_ = nullptr;
  std::unique_ptr<AVFormatContext, TProbeInputCloser> ownedContext_;  // set only while the probe owns formatContext_
  bool ownsContext_ = false;
  std::string lastError_;
  std::string formatName_;
  int32_t streamCount_ = -1;
  int32_t programCount_ = -1;
  int32_t audioStreamCount_ = -1;
  int32_t videoStreamCount_ = -1;
  int32_t subtitleStreamCount_ = -1;
  int32_t firstAudioStream_ = -1;
  int32_t firstVideoStream_ = -1;
  int32_t firstSubtitleStream_ = -1;
  bool enabled_ = false;
  // Set by KeepFacts: each stream as it was when the file was let go, in
  // one block (a queued task keeps this for as long as it waits).
  struct TKeptStream {
    int8_t Type = -1;  // AVMediaType
    union {
      TAVAudioInfo Audio;  // when Type is audio
      TAVVideoInfo Video;  // when Type is video
    };
    TKeptStream() : Video() {}
  };
  std::vector<TKeptStream> kept_;
  bool keptFacts_ = false;
};

}  // namespace kelvaro
