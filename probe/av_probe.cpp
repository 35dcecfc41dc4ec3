/*
 * Describes a media file's streams through the format library. LoadFile opens an input the probe
 * owns, AttachContext borrows one, and both end in CountStreams, which caches per-type counts and
 * first indexes. The info reads check each request through StreamIndexFor and read the live
 * context or, once KeepFacts has copied every stream's info and closed the file, the kept table.
 * CloseFile, run before any new input and on destruction, returns everything to -1.
 */
#include "probe/av_probe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/av_ptr.h"

namespace kelvaro {

namespace {

// Zero-filling first keeps the strncpy result terminated even when the text fills all N-1 bytes,
// and null text leaves an empty string.
template <size_t N>
void CopyText(char (&target)[N], const char *text) {
  std::memset(target, 0, N);
  if (text) std::strncpy(target, text, N - 1);
}

// Clamps to the int32 range, e.g. a bit rate of 5,000,000,000 becomes 2,147,483,647 instead of
// wrapping.
int32_t SaturatedInt32(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The probe's messages keep the levels of the engine's scale: 0 for a bad
// request, 1 when no file is loaded.
int ProbeLogLevel(int engineLevel) { return ToLibraryLogLevel(engineLevel); }

}  // namespace

TAVVideoInfo::TAVVideoInfo() : DisplayAspect(std::bit_cast<float>(0xFFFFFFFFu)) {}

TAVProbe::~TAVProbe() { CloseFile(); }

bool TAVProbe::LoadLibraries(const std::string &folder, bool versioned) {
  std::string error;
  if (LoadProbeLibraries(folder, versioned, error)) return true;
  lastError_ = error;
  return false;
}

void TAVProbe::UnloadLibraries() {
  // Our own file goes first: it cannot be closed once the code is gone.
  CloseFile();
  // When the whole set was loaded, its loaded flag must fall with it, or a
  // later full load would trust tables that are no longer bound.
  if (MediaLibrariesLoaded()) {
    UnloadMediaLibraries();
    return;
  }
  // Otherwise each of the probe's four libraries is unloaded on its own.
  LibAVCodec.Unload();
  LibAVFormat.Unload();
  LibAVUtil.Unload();
  LibSwScale.Unload();
}

void TAVProbe::CheckLibraries() const {
  const std::string missing = ProbeLibrariesMissingText();
  if (!missing.empty()) throw EAVProbeError(missing);
}

bool TAVProbe::LoadFile(const std::string &fileName, const std::string &formatName) {
  CheckLibraries();
  // The previous input goes before any check of the new one, so a disabled probe or a failed load
  // leaves the probe empty.
  CloseFile();
  if (!enabled_) return false;

  const AVInputFormat *format = nullptr;
  if (!formatName.empty()) {
    format = LibAVFormat.av_find_input_format(formatName.c_str());
    if (!format) {
      lastError_ = "Unknown input format: " + formatName;
      return false;
    }
  }

  AVFormatContext *context = LibAVFormat.avformat_alloc_context();
  if (!context) {
    lastError_ = FileErrorText(fileName, AVERROR(ENOMEM));
    return false;
  }
  // Packets read while finding the stream parameters are never read back by
  // a probe, so there is no point in queueing them.
  context->flags |= AVFMT_FLAG_NOBUFFER;
  // On failure the library frees the context itself and clears the pointer.
  const int opened = LibAVFormat.avformat_open_input(&context, fileName.c_str(), format, nullptr);
  if (opened < 0) {
    lastError_ = FileErrorText(fileName, ClassifyOpenError(fileName, opened));
    CloseFile();
    return false;
  }
  // From here the unique_ptr owns the context, so each later failure path only needs CloseFile to
  // free it.
  ownedContext_.reset(context);
  formatContext_ = context;
  ownsContext_ = true;

  if (LibAVFormat.avformat_find_stream_info(context, nullptr) < 0) {
    lastError_ = fileName + ": could not find codec parameters";
    CloseFile();
    return false;
  }
  CountStreams();
  // Only a forced format name is kept; an autodetected file leaves FormatName empty.
  formatName_ = formatName;
  return true;
}

// Borrowed: ownedContext_ stays empty, so CloseFile only forgets the pointer; a null context
// leaves the counts at -1.
void TAVProbe::AttachContext(AVFormatContext *context) {
  CheckLibraries();
  CloseFile();
  ownsContext_ = false;
  formatContext_ = context;
  CountStreams();
}

void TAVProbe::KeepFacts() {
  if (!formatContext_) return;
  // One record per stream; types other than audio and video keep only Type beside the
  // default-constructed video record of the union.
  std::vector<TKeptStream> kept(formatContext_->nb_streams);
  for (size_t i = 0; i < kept.size(); ++i) {
    const int type = formatContext_->streams[i]->codecpar->codec_type;
    kept[i].Type = static_cast<int8_t>(type);
    if (type == AVMEDIA_TYPE_AUDIO) {
      // The union's active member switches to the audio record before GetAudioInfo writes into it;
      // the context is still held, so the live stream is read.
      kept[i].Audio = TAVAudioInfo{};
      GetAudioInfo(static_cast<int>(i), kept[i].Audio);
    } else if (type == AVMEDIA_TYPE_VIDEO) {
      GetVideoInfo(static_cast<int>(i), kept[i].Video);
    }
  }
  // CloseFile resets the counts and format name, so they are saved first and put back after.
  const int32_t counts[] = {streamCount_, programCount_, audioStreamCount_, videoStreamCount_,
                            subtitleStreamCount_, firstAudioStream_, firstVideoStream_, firstSubtitleStream_};
  const std::string formatName = formatName_;
  CloseFile();
  streamCount_ = counts[0];
  programCount_ = counts[1];
  audioStreamCount_ = counts[2];
  videoStreamCount_ = counts[3];
  subtitleStreamCount_ = counts[4];
  firstAudioStream_ = counts[5];
  firstVideoStream_ = counts[6];
  firstSubtitleStream_ = counts[7];
  formatName_ = formatName;
  kept_ = std::move(kept);
  keptFacts_ = true;
}

void TAVProbe::CloseFile() {
  // Kept facts go too, shrink_to_fit returning their memory, so a new file never mixes with old
  // facts.
  kept_.clear();
  kept_.shrink_to_fit();
  keptFacts_ = false;
  formatName_.clear();
  if (ownedContext_) {
    // Without the format library the context can only be abandoned.
    if (LibAVFormat.IsBound())
      ownedContext_.reset();
    else
      (void)ownedContext_.release();
  }
  formatContext_ = nullptr;
  ownsContext_ = false;
  // With no context, CountStreams sets every count and first index to -1, the probe's nothing-held
  // state.
  CountStreams();
}

void TAVProbe::CountStreams() {
  streamCount_ = programCount_ = -1;
  audioStreamCount_ = videoStreamCount_ = subtitleStreamCount_ = -1;
  firstAudioStream_ = firstVideoStream_ = firstSubtitleStream_ = -1;
  if (!formatContext_) return;
  streamCount_ = static_cast<int32_t>(formatContext_->nb_streams);
  programCount_ = static_cast<int32_t>(formatContext_->nb_programs);
  // Counts start at 0 only once a context exists, so -1 tells no file from no stream; streams
  // video, audio, audio give one video first at 0 and two audio first at 1.
  audioStreamCount_ = videoStreamCount_ = subtitleStreamCount_ = 0;
  for (int32_t i = 0; i < streamCount_; ++i) {
    switch (formatContext_->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ++videoStreamCount_;
        if (firstVideoStream_ == -1) firstVideoStream_ = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        ++audioStreamCount_;
        if (firstAudioStream_ == -1) firstAudioStream_ = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        ++subtitleStreamCount_;
        if (firstSubtitleStream_ == -1) firstSubtitleStream_ = i;
        break;
      default: break;
    }
  }
}

// Demuxers without an extension list are skipped; an unbound iterate pointer gives an empty
// result.
std::vector<std::string> DemuxerExtensionLists() {
  std::vector<std::string> lists;
  if (!LibAVFormat.IsBound() || !LibAVFormat.av_demuxer_iterate) return lists;
  void *opaque = nullptr;
  while (const AVInputFormat *format = LibAVFormat.av_demuxer_iterate(&opaque))
    if (format->extensions) lists.emplace_back(format->extensions);
  return lists;
}

void TProbeInputCloser::operator()(AVFormatContext *context) const { InputFormatContextDeleter{}(context); }

int TAVProbe::StreamIndexFor(int index, int type) const {
  const bool audio = type == AVMEDIA_TYPE_AUDIO;
  if (!formatContext_ && !keptFacts_) {
    LibAVUtil.av_log(nullptr, ProbeLogLevel(1), "file not loaded.\n");
    return -1;
  }
  // -1 picks the first stream of the type, e.g. audio in a file with video at 0 and audio at 1
  // gives 1.
  if (index == -1) {
    index = audio ? firstAudioStream_ : firstVideoStream_;
    if (index == -1) {
      LibAVUtil.av_log(nullptr, ProbeLogLevel(0), audio ? "no audio stream.\n" : "no video stream.\n");
      return -1;
    }
  } else if (index < 0 || index >= streamCount_) {
    // Other negative indexes would address memory before the stream table.
    LibAVUtil.av_log(nullptr, ProbeLogLevel(0), "stream index #%d is invalid.\n", index);
    return -1;
  }
  // The type comes from the live stream or, after KeepFacts, from the kept record.
  const int actual = formatContext_ ? static_cast<int>(formatContext_->streams[index]->codecpar->codec_type)
                                    : kept_[static_cast<size_t>(index)].Type;
  if (actual != type) {
    LibAVUtil.av_log(nullptr, ProbeLogLevel(0),
                     audio ? "stream #%d is not audio stream.\n" : "stream #%d is not video stream.\n", index);
    return -1;
  }
  return index;
}

void TAVProbe::FillCommon(const AVStream *stream, char (&language)[4], char (&codecName)[32], int64_t &startTime,
                          int64_t &startTimeUs, int64_t &duration, int64_t &durationUs, int32_t &bitRate) {
  const AVDictionaryEntry *tag = LibAVUtil.av_dict_get(stream->metadata, "language", nullptr, 0);
  CopyText(language, tag ? tag->value : nullptr);
  CopyText(codecName, LibAVCodec.avcodec_get_name(stream->codecpar->codec_id));
  // Times are kept in the stream's time base and in microseconds: start 90000 in 1/90000 becomes
  // 1000000; an unknown time keeps the no-value marker and leaves the microsecond field at -1.
  const AVRational microseconds{1, 1000000};
  startTime = stream->start_time;
  if (startTime != AV_NOPTS_VALUE) startTimeUs = LibAVUtil.av_rescale_q(startTime, stream->time_base, microseconds);
  duration = stream->duration;
  if (duration != AV_NOPTS_VALUE) durationUs = LibAVUtil.av_rescale_q(duration, stream->time_base, microseconds);
  bitRate = SaturatedInt32(stream->codecpar->bit_rate);
}

void TAVProbe::GetAudioInfo(int index, TAVAudioInfo &info) const {
  // Reset first, so every early return leaves the record at its initial values.
  info = TAVAudioInfo{};
  CheckLibraries();
  const int found = StreamIndexFor(index, AVMEDIA_TYPE_AUDIO);
  if (found < 0) return;
  // After KeepFacts the stored copy is returned whole.
  if (!formatContext_) {
    info = kept_[static_cast<size_t>(found)].Audio;
    return;
  }
  const AVStream *stream = formatContext_->streams[found];
  FillCommon(stream, info.Language, info.CodecName, info.StartTime, info.StartTimeUs, info.Duration, info.DurationUs,
             info.BitRate);
  const AVCodecParameters *par = stream->codecpar;
  info.Channels = par->ch_layout.nb_channels;
  info.SampleRate = par->sample_rate;
  info.SampleFormat = par->format;
}

void TAVProbe::GetVideoInfo(int index, TAVVideoInfo &info) const {
  info = TAVVideoInfo{};
  CheckLibraries();
  const int found = StreamIndexFor(index, AVMEDIA_TYPE_VIDEO);
  if (found < 0) return;
  if (!formatContext_) {
    info = kept_[static_cast<size_t>(found)].Video;
    return;
  }
  const AVStream *stream = formatContext_->streams[found];
  FillCommon(stream, info.Language, info.CodecName, info.StartTime, info.StartTimeUs, info.Duration, info.DurationUs,
             info.BitRate);
  const AVCodecParameters *par = stream->codecpar;
  info.Height = par->height;
  info.Width = par->width;
  // A zero height or aspect denominator gives infinity or not-a-number,
  // which the callers take as "aspect unknown".
  const float aspect = static_cast<float>(par->sample_aspect_ratio.num) / static_cast<float>(par->sample_aspect_ratio.den);
  // Width times the sample aspect over height: 720x576 with 16:15 gives 720 * 1.0667 / 576 =
  // 1.333.
  info.DisplayAspect = static_cast<float>(par->width) * aspect / static_cast<float>(par->height);
  info.PixelFormat = par->format;
  info.FrameRateNum = stream->r_frame_rate.num;
  info.FrameRateDen = stream->r_frame_rate.den;
  if (const auto *matrix = reinterpret_cast<const int32_t *>(
          LibAVFormat.av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
    // The library reads the turn counterclockwise.
    const double clockwise = -LibAVUtil.av_display_rotation_get(matrix);
    // The angle is rounded to a quarter turn and folded into 0 to 270: -90 gives -1 % 4 = -1, then
    // +4 and % 4 give 3, so 270; 450 gives 5, then 1, so 90. A non-finite angle leaves 0.
    if (std::isfinite(clockwise)) info.DisplayRotation = static_cast<int32_t>(((std::lround(clockwise / 90.0) % 4 + 4) % 4) * 90);
  }
}

std::string TAVProbe::GetFileName() const {
  CheckLibraries();
  // Unlike the info reads, kept facts give no name, so only a held context counts.
  if (!formatContext_) {
    LibAVUtil.av_log(nullptr, ProbeLogLevel(1), "file not loaded.\n");
    return {};
  }
  // The whole name: a cut-off path would name another file.
  return formatContext_->url ? formatContext_->url : "";
}

}  // namespace kelvaro
