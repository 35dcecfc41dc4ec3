// Opening an input file: open parameters, forced decoders, stream probing,
// the start seek, discarding, and copying the input's properties back into
// the settings so that outputs created afterwards default to them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cctype>
#include <cstring>

#include "engine/engine.h"
#include "engine/video/video_rotation.h"

namespace kelvaro {

namespace {

// Encoder names of the older library generation that this one lacks, with
// the codec they stood for and what to use instead. The codec id is tried
// first (another encoder of the same codec, e.g. an AMR-NB wrapper), then
// the successor names in order.
struct EncoderSuccessor {
  const char *oldName;
  AVCodecID codecId;
  const char *successors[2];
};
constexpr EncoderSuccessor kEncoderSuccessors[] = {
    {"libfaac", AV_CODEC_ID_AAC, {"aac", nullptr}},
    {"libamr_nb", AV_CODEC_ID_AMR_NB, {"aac", nullptr}},
};

const AVCodec *SuccessorEncoder(const EncoderSuccessor &entry) {
  if (const AVCodec *codec = LibAVCodec.avcodec_find_encoder(entry.codecId)) return codec;
  for (const char *name : entry.successors)
    if (name)
      if (const AVCodec *codec = LibAVCodec.avcodec_find_encoder_by_name(name)) return codec;
  return nullptr;
}

std::string LowercaseExtension(const std::string &fileName) {
  const size_t slash = fileName.find_last_of("/\\");
  const size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = fileName.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// A relative local name such as "take1:intro.wav" would be read as a URL of
// protocol "take1"; an existing local file is therefore opened as "file:".
std::string LocalInputUrl(const std::string &fileName) {
  const size_t scheme =
      std::strspn(fileName.c_str(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme == 0 || scheme >= fileName.size() || fileName[scheme] != ':') return fileName;
  struct stat info {};
  if (stat(fileName.c_str(), &info) != 0) return fileName;
  return "file:" + fileName;
}

}  // namespace

// A regular local file read with pread at the stream's own position; the
// descriptor may be closed at any time and is opened again by the next read,
// so the demuxer never sees its byte stream change.
class TInputByteStream {
 public:
  static constexpr int kBufferBytes = 32768;

  // Null when `path` is not a regular local file (pipes, devices, URLs keep
  // the library's own byte stream). `error` gets a library code on failure.
  static TInputByteStream *Create(const std::string &path, int &error) {
    error = 0;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    std::unique_ptr<TInputByteStream> stream(new TInputByteStream(path));
    error = stream->Open();
    if (error < 0) return nullptr;
    auto *buffer = static_cast<unsigned char *>(LibAVUtil.av_malloc(kBufferBytes));
    if (!buffer) {
      error = AVERROR(ENOMEM);
      return nullptr;
    }
    stream->io_ = LibAVFormat.avio_alloc_context(buffer, kBufferBytes, 0, stream.get(), &Read, nullptr, &Seek);
    if (!stream->io_) {
      LibAVUtil.av_free(buffer);
      error = AVERROR(ENOMEM);
      return nullptr;
    }
    return stream.release();
  }

  ~TInputByteStream() {
    if (io_) {
      LibAVUtil.av_freep(&io_->buffer);
      LibAVFormat.avio_context_free(&io_);
    }
    Close();
  }

  AVIOContext *Io() const { return io_; }

  // 0, or the library code of the failure (EMFILE: too many open files).
  int Open() {
    if (fd_ >= 0) return 0;
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0 ? 0 : AVERROR(errno);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The file's size now, -1 when it cannot be told.
  int64_t Size() const {
    struct stat info {};
    return fd_ >= 0 && fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
  }

 private:
  explicit TInputByteStream(std::string path) : path_(std::move(path)) {}

  static int Read(void *opaque, uint8_t *buffer, int size) {
    auto *self = static_cast<TInputByteStream *>(opaque);
    if (const int error = self->Open(); error < 0) return error;
    ssize_t count;
    do count = pread(self->fd_, buffer, static_cast<size_t>(size), self->position_);
    while (count < 0 && errno == EINTR);
    if (count < 0) return AVERROR(errno);
    if (count == 0) return AVERROR_EOF;
    self->position_ += count;
    return static_cast<int>(count);
  }

  static int64_t Seek(void *opaque, int64_t offset, int whence) {
    auto *self = static_cast<TInputByteStream *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
      if (const int error = self->Open(); error < 0) return error;
      struct stat info {};
      if (fstat(self->fd_, &info) != 0) return AVERROR(errno);
      if (whence == AVSEEK_SIZE) return info.st_size;
      offset += info.st_size;
    } else if (whence == SEEK_CUR) {
      offset += self->position_;
    } else if (whence != SEEK_SET) {
      return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->position_ = offset;
    return offset;
  }

  std::string path_;
  int fd_ = -1;
  int64_t position_ = 0;
  AVIOContext *io_ = nullptr;
};

void TInputByteStreamDeleter::operator()(TInputByteStream *stream) const { delete stream; }

void TInputFile::Reopen() {
  if (!ByteStream) return;
  // Opened here rather than by the first read, where a failure would look
  // like the end of the file.
  if (const int error = ByteStream->Open(); error < 0) throw FFMpegException(FileErrorText(FileName, error));
  BytesAtStart = ByteStream->Size();
}

int64_t TInputFile::BytesNow() const { return ByteStream ? ByteStream->Size() : -1; }

const AVCodec *TCustomFFmpeg::FindEncoderSuccessor(const std::string &name, AVCodecID codecId) {
  for (const EncoderSuccessor &entry : kEncoderSuccessors)
    if ((!name.empty() && name == entry.oldName) || (name.empty() && codecId == entry.codecId))
      return SuccessorEncoder(entry);
  return nullptr;
}

bool TCustomFFmpeg::FindCodecChecked(const std::string &name, AVMediaType type, bool encoder, AVCodecID &id,
                                     const AVCodec **found) {
  id = AV_CODEC_ID_NONE;
  if (found) *found = nullptr;
  if (name.empty()) return true;
  const char *kind = encoder ? "encoder" : "decoder";
  const AVCodec *codec = encoder ? LibAVCodec.avcodec_find_encoder_by_name(name.c_str())
                                 : LibAVCodec.avcodec_find_decoder_by_name(name.c_str());
  if (!codec && encoder) {
    // A profile naming an encoder this library generation lacks still works.
    codec = FindEncoderSuccessor(name, AV_CODEC_ID_NONE);
    if (codec) Log(1, "Encoder '%s' is not available, using '%s' instead", name.c_str(), codec->name);
  }
  if (!codec) {
    SetupErrorText = StringFormat("Unknown %s '%s'", kind, name.c_str());
    return false;
  }
  if (codec->type != type) {
    SetupErrorText = StringFormat("Invalid %s type '%s'", kind, name.c_str());
    return false;
  }
  id = codec->id;
  if (found) *found = codec;
  return true;
}

void TCustomFFmpeg::ClearPerInputSettings() {
  Settings.ForcedInputFormat = nullptr;
  Settings.ForcedOutputFormat = nullptr;
  Settings.VideoChannel = 0;
  Settings.RateEmu = 0;
  Settings.VideoCodecName.clear();
  Settings.AudioCodecName.clear();
  Settings.SubtitleCodecName.clear();
}

namespace {

// Why an input cannot be opened; OpenInputFile reports it as its result.
struct TInputOpenFailure {
  std::string Text;
};

// Decoders forced by "vcodec", "acodec" and "scodec" for the next input.
struct TForcedDecoders {
  AVCodecID VideoId = AV_CODEC_ID_NONE, AudioId = AV_CODEC_ID_NONE, SubtitleId = AV_CODEC_ID_NONE;
  const AVCodec *Video = nullptr, *Audio = nullptr, *Subtitle = nullptr;
};

// The older generation's open parameters are demuxer options now; a
// demuxer that has no such option leaves it unused.
DictionaryPtr OpenParameters(const TEngineSettings &settings) {
  AVDictionary *raw = nullptr;
  DictionaryPtr parameters;
  auto set = [&](const char *key, const std::string &value) {
    LibAVUtil.av_dict_set(&raw, key, value.c_str(), 0);
    parameters.release();
    parameters.reset(raw);
  };
  if (settings.FrameRate.num != 0 && settings.FrameRate.den != 0)
    set("framerate", StringFormat("%d/%d", settings.FrameRate.num, settings.FrameRate.den));
  if (settings.AudioSampleRate > 0) set("sample_rate", std::to_string(settings.AudioSampleRate));
  if (settings.AudioChannels > 0) set("channels", std::to_string(settings.AudioChannels));
  const int openWidth = settings.FrameWidth + settings.PadLeft + settings.PadRight;
  const int openHeight = settings.FrameHeight + settings.PadTop + settings.PadBottom;
  if (openWidth > 0 && openHeight > 0) set("video_size", StringFormat("%dx%d", openWidth, openHeight));
  if (settings.FramePixFmt >= 0)
    if (const char *name = LibAVUtil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(settings.FramePixFmt)))
      set("pixel_format", name);
  if (settings.VideoChannel != 0) set("channel", std::to_string(settings.VideoChannel));
  if (!settings.VideoStandard.empty()) set("standard", settings.VideoStandard);
  if (settings.LoopInput) set("loop", "1");
  return parameters;
}

TForcedDecoders FindForcedDecoders(TCustomFFmpeg &engine) {
  TForcedDecoders forced;
  const TEngineSettings &settings = engine.Settings;
  if (!engine.FindCodecChecked(settings.VideoCodecName, AVMEDIA_TYPE_VIDEO, false, forced.VideoId, &forced.Video) ||
      !engine.FindCodecChecked(settings.AudioCodecName, AVMEDIA_TYPE_AUDIO, false, forced.AudioId, &forced.Audio) ||
      !engine.FindCodecChecked(settings.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, false, forced.SubtitleId,
                               &forced.Subtitle))
    throw TInputOpenFailure{engine.SetupErrorText};
  if (settings.PgmYuvCompat) {
    forced.VideoId = AV_CODEC_ID_PGMYUV;
    forced.Video = nullptr;
  }
  return forced;
}

// Opens the demuxer on `pending` (consumed) with the forced format and
// decoders, limits it to the chosen program and probes the streams.
InputFormatContextPtr OpenDemuxer(TCustomFFmpeg &engine, FormatContextPtr pending, const std::string &fileName,
                                  const TForcedDecoders &forced,
                                  std::unique_ptr<TInputByteStream, TInputByteStreamDeleter> &byteStream) {
  TEngineSettings &settings = engine.Settings;
  DictionaryPtr parameters = OpenParameters(settings);
  AVFormatContext *context = pending.get();
  if (settings.FormatOptions)
    engine.CopyRecordedOptions(context, settings.FormatOptions.get(), AV_OPT_FLAG_DECODING_PARAM);
  context->video_codec_id = forced.VideoId;
  context->audio_codec_id = forced.AudioId;
  context->subtitle_codec_id = forced.SubtitleId;
  context->video_codec = forced.Video;
  context->audio_codec = forced.Audio;
  context->subtitle_codec = forced.Subtitle;

  // A regular file is read through the engine's own byte stream (see
  // TInputByteStream); the library still sees the name, for the format guess.
  const std::string url = LocalInputUrl(fileName);
  // A forced format that opens its files itself (image sequences) has no use for it.
  int streamError = 0;
  if (!settings.ForcedInputFormat || !(settings.ForcedInputFormat->flags & AVFMT_NOFILE))
    byteStream.reset(TInputByteStream::Create(url.rfind("file:", 0) == 0 ? url.substr(5) : url, streamError));
  if (streamError < 0) throw TInputOpenFailure{FileErrorText(fileName, streamError)};
  if (byteStream) {
    context->pb = byteStream->Io();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // On failure the library frees the context itself.
  AVFormatContext *opened = pending.release();
  AVDictionary *rawParameters = parameters.release();
  const int openResult =
      LibAVFormat.avformat_open_input(&opened, url.c_str(), settings.ForcedInputFormat, &rawParameters);
  parameters.reset(rawParameters);
  if (openResult < 0) throw TInputOpenFailure{FileErrorText(fileName, ClassifyOpenError(url, openResult))};
  InputFormatContextPtr input(opened);

  if (settings.ProgramId != 0)
    for (unsigned i = 0; i < opened->nb_programs; ++i)
      if (opened->programs[i]->id != settings.ProgramId) opened->programs[i]->discard = AVDISCARD_ALL;

  int probeResult;
  {
    std::lock_guard<std::mutex> lock(CodecLock());
    probeResult = LibAVFormat.avformat_find_stream_info(opened, nullptr);
  }
  if (probeResult < 0 && settings.Verbose >= 0)
    throw TInputOpenFailure{StringFormat("%s: could not find codec parameters", fileName.c_str())};
  return input;
}

// Seeks to the "ss" offset (which the input consumes); returns where, in
// the input's own time.
int64_t SeekToStart(TEngineSettings &settings, AVFormatContext *context) {
  int64_t seekTarget = settings.StartTime;
  if (context->start_time != AV_NOPTS_VALUE) seekTarget += context->start_time;
  if (settings.StartTime != 0) {
    // A failed seek leaves the input wherever the library stands.
    LibAVFormat.av_seek_frame(context, -1, seekTarget, AVSEEK_FLAG_BACKWARD);
    settings.StartTime = 0;
  }
  return seekTarget;
}

// The input's video properties become the settings of outputs created next.
void CopyVideoProperties(TCustomFFmpeg &engine, AVStream *stream, AVCodecContext *codec, int streamIndex,
                         const std::string &extension) {
  TEngineSettings &settings = engine.Settings;
  const AVCodecParameters *codecParameters = stream->codecpar;
  settings.FrameHeight = codecParameters->height;
  settings.FrameWidth = codecParameters->width;
  const AVRational aspect =
      stream->sample_aspect_ratio.num != 0 ? stream->sample_aspect_ratio : codecParameters->sample_aspect_ratio;
  const float quotient = aspect.den != 0 ? static_cast<float>(Q2D(aspect)) : 0.0f;
  if (settings.FrameWidth != 0 && settings.FrameHeight != 0)
    settings.FrameAspectRatio =
        quotient != 0.0f ? settings.FrameWidth * quotient / settings.FrameHeight
                         : static_cast<float>(settings.FrameWidth) / static_cast<float>(settings.FrameHeight);
  else
    settings.FrameAspectRatio = quotient != 0.0f ? quotient : 4.0f / 3.0f;
  settings.FrameAspectChosen = false;
  settings.SourceFrameWidth = codecParameters->width;
  settings.SourceFrameHeight = codecParameters->height;
  settings.SourceSampleAspect = aspect;
  // Outputs are made of upright pictures: a stream shown sideways gives
  // them its height as their width.
  if (OrientationOf(*stream).Sideways()) {
    std::swap(settings.FrameWidth, settings.FrameHeight);
    std::swap(settings.SourceFrameWidth, settings.SourceFrameHeight);
    if (aspect.num > 0) settings.SourceSampleAspect = AVRational{aspect.den, aspect.num};
    if (settings.FrameAspectRatio > 0) settings.FrameAspectRatio = 1.0f / settings.FrameAspectRatio;
  }
  // RealVideo decoders may not announce their format before decoding.
  if (codec->pix_fmt == AV_PIX_FMT_NONE && extension.rfind(".rmvb", 0) == 0) codec->pix_fmt = AV_PIX_FMT_YUV420P;
  settings.FramePixFmt = codec->pix_fmt;
  // The low-resolution edge flag and the motion-vector debug flag no
  // longer exist; "me_threshold" is accepted and sets nothing here.
  const AVRational codecTimeBase = LibAVFormat.av_stream_get_codec_timebase(stream);
  const AVRational realRate = stream->r_frame_rate;
  if ((codecTimeBase.den != realRate.num || codecTimeBase.num != realRate.den) && settings.Verbose > 0)
    engine.Log(1, "Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) -> %2.2f (%d/%d)",
               streamIndex, static_cast<double>(codecTimeBase.den) / codecTimeBase.num, codecTimeBase.den,
               codecTimeBase.num, static_cast<double>(realRate.num) / realRate.den, realRate.num, realRate.den);
  settings.FrameRate = realRate;
}

// A decoder context per stream, with the recorded decoder options; the
// streams' properties go into the settings and disabled kinds are discarded.
std::vector<CodecContextPtr> MakeDecoders(TCustomFFmpeg &engine, AVFormatContext *context,
                                          const TForcedDecoders &forced, const std::string &fileName) {
  TEngineSettings &settings = engine.Settings;
  std::vector<CodecContextPtr> decoders;
  decoders.reserve(context->nb_streams);
  const std::string extension = LowercaseExtension(fileName);
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream *stream = context->streams[i];
    AVCodecParameters *codecParameters = stream->codecpar;
    const AVMediaType type = codecParameters->codec_type;
    if (type < AVMEDIA_TYPE_UNKNOWN || type > AVMEDIA_TYPE_ATTACHMENT) throw FFMpegException("invalid codec_type");

    const AVCodec *decoder = nullptr;
    if (type == AVMEDIA_TYPE_VIDEO) decoder = forced.Video;
    if (type == AVMEDIA_TYPE_AUDIO) decoder = forced.Audio;
    if (type == AVMEDIA_TYPE_SUBTITLE) decoder = forced.Subtitle;
    if (!decoder) decoder = LibAVCodec.avcodec_find_decoder(codecParameters->codec_id);
    CodecContextPtr codec(LibAVCodec.avcodec_alloc_context3(decoder));
    if (!codec) throw TInputOpenFailure{FileErrorText(fileName, AVERROR(ENOMEM))};
    if (LibAVCodec.avcodec_parameters_to_context(codec.get(), codecParameters) < 0)
      throw TInputOpenFailure{FileErrorText(fileName, AVERROR(ENOMEM))};
    codec->pkt_timebase = stream->time_base;

    switch (type) {
      case AVMEDIA_TYPE_AUDIO:
        if (settings.CodecOptions[AVMEDIA_TYPE_AUDIO])
          engine.CopyRecordedOptions(codec.get(), settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get(),
                                     AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
        settings.AudioChannels = codecParameters->ch_layout.nb_channels;
        settings.AudioSampleRate = codecParameters->sample_rate;
        // The decoder's own format: the audio path keeps its precision up to
        // the encoder, which then picks the closest format it supports.
        settings.AudioSampleFmt = codecParameters->format;
        if (settings.AudioDisable) stream->discard = AVDISCARD_ALL;
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (settings.CodecOptions[AVMEDIA_TYPE_VIDEO])
          engine.CopyRecordedOptions(codec.get(), settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get(),
                                     AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
        CopyVideoProperties(engine, stream, codec.get(), static_cast<int>(i), extension);
        if (settings.VideoDisable)
          stream->discard = AVDISCARD_ALL;
        else if (settings.VideoDiscard != 0)
          stream->discard = static_cast<AVDiscard>(settings.VideoDiscard);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (settings.SubtitleDisable) stream->discard = AVDISCARD_ALL;
        break;
      default:
        break;
    }
    decoders.push_back(std::move(codec));
  }
  return decoders;
}

}  // namespace

bool TCustomFFmpeg::OpenInputFile(const std::string &fileName) {
  try {
    if (!MediaLibrariesLoaded()) throw TInputOpenFailure{"Media libraries not loaded."};
    if (Files.InputFileCount >= MaxFiles)
      throw TInputOpenFailure{StringFormat("%s: too many input files (at most %d)", fileName.c_str(), MaxFiles)};
    // Until the open succeeds the bare context is ours; afterwards it is an
    // opened input and closes as one.
    FormatContextPtr pending(LibAVFormat.avformat_alloc_context());
    if (!pending) throw TInputOpenFailure{FileErrorText(fileName, AVERROR(ENOMEM))};
    const TForcedDecoders forced = FindForcedDecoders(*this);

    TInputFile input;
    input.Context = OpenDemuxer(*this, std::move(pending), fileName, forced, input.ByteStream);
    AVFormatContext *context = input.Context.get();
    input.StartOffsetUs = Settings.StartTime;
    const int64_t seekTarget = SeekToStart(Settings, context);
    input.Decoders = MakeDecoders(*this, context, forced, fileName);

    if (context->duration != AV_NOPTS_VALUE) {
      const int64_t durationMs = context->duration / 1000;
      if (durationMs > TotalDuration) TotalDuration = static_cast<int32_t>(durationMs);
    }
    const int index = Files.InputFileCount;
    Settings.InputTsOffset[index] =
        Settings.CopyTs ? Settings.InputTsOffsetOption : Settings.InputTsOffsetOption - seekTarget;
    if (Settings.Verbose >= 0) LibAVFormat.av_dump_format(context, index, fileName.c_str(), 0);

    input.DecoderOptions.assign(context->nb_streams, {});
    input.RateEmu = Settings.RateEmu;
    input.FileName = fileName;
    // Until the run starts the demuxer needs nothing from the file.
    if (input.ByteStream) input.ByteStream->Close();
    Files.InputFiles[Files.InputFileCount++] = std::move(input);
  } catch (const TInputOpenFailure &failure) {
    SetupErrorText = failure.Text;
    ClearPerInputSettings();
    return false;
  }
  ClearPerInputSettings();
  return true;
}

}  // namespace kelvaro
