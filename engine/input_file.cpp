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

#include "engine/ffmpeg_engine.h"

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
  if (const int error = ByteStream->Open(); error < 0) throw FFMpegException(OpenErrorText(FileName, error));
}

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

bool TCustomFFmpeg::OpenInputFile(const std::string &fileName) {
  if (!MediaLibrariesLoaded()) {
    SetupErrorText = "Media libraries not loaded.";
    ClearPerInputSettings();
    return false;
  }
  if (Files.InputFileCount >= MaxFiles) {
    SetupErrorText = StringFormat("%s: too many input files (at most %d)", fileName.c_str(), MaxFiles);
    ClearPerInputSettings();
    return false;
  }
  // Until the open succeeds the bare context is ours; afterwards it is an
  // opened input and closes as one.
  FormatContextPtr pending(LibAVFormat.avformat_alloc_context());
  if (!pending) {
    SetupErrorText = OpenErrorText(fileName, AVERROR(ENOMEM));
    ClearPerInputSettings();
    return false;
  }
  auto fail = [&](std::string text) {
    SetupErrorText = std::move(text);
    ClearPerInputSettings();
    return false;
  };

  // The older generation's open parameters are demuxer options now; a
  // demuxer that has no such option leaves it unused.
  AVDictionary *rawParameters = nullptr;
  DictionaryPtr parameters;
  auto setParameter = [&](const char *key, const std::string &value) {
    LibAVUtil.av_dict_set(&rawParameters, key, value.c_str(), 0);
    parameters.release();
    parameters.reset(rawParameters);
  };
  if (Settings.FrameRate.num != 0 && Settings.FrameRate.den != 0)
    setParameter("framerate", StringFormat("%d/%d", Settings.FrameRate.num, Settings.FrameRate.den));
  if (Settings.AudioSampleRate > 0) setParameter("sample_rate", std::to_string(Settings.AudioSampleRate));
  if (Settings.AudioChannels > 0) setParameter("channels", std::to_string(Settings.AudioChannels));
  const int openWidth = Settings.FrameWidth + Settings.PadLeft + Settings.PadRight;
  const int openHeight = Settings.FrameHeight + Settings.PadTop + Settings.PadBottom;
  if (openWidth > 0 && openHeight > 0) setParameter("video_size", StringFormat("%dx%d", openWidth, openHeight));
  if (Settings.FramePixFmt >= 0)
    if (const char *name = LibAVUtil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(Settings.FramePixFmt)))
      setParameter("pixel_format", name);
  if (Settings.VideoChannel != 0) setParameter("channel", std::to_string(Settings.VideoChannel));
  if (!Settings.VideoStandard.empty()) setParameter("standard", Settings.VideoStandard);
  if (Settings.LoopInput) setParameter("loop", "1");

  AVCodecID videoId = AV_CODEC_ID_NONE, audioId = AV_CODEC_ID_NONE, subtitleId = AV_CODEC_ID_NONE;
  const AVCodec *videoDecoder = nullptr, *audioDecoder = nullptr, *subtitleDecoder = nullptr;
  if (!FindCodecChecked(Settings.VideoCodecName, AVMEDIA_TYPE_VIDEO, false, videoId, &videoDecoder) ||
      !FindCodecChecked(Settings.AudioCodecName, AVMEDIA_TYPE_AUDIO, false, audioId, &audioDecoder) ||
      !FindCodecChecked(Settings.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, false, subtitleId, &subtitleDecoder))
    return fail(SetupErrorText);
  if (Settings.PgmYuvCompat) {
    videoId = AV_CODEC_ID_PGMYUV;
    videoDecoder = nullptr;
  }

  AVFormatContext *context = pending.get();
  if (Settings.FormatOptions) CopyRecordedOptions(context, Settings.FormatOptions.get(), AV_OPT_FLAG_DECODING_PARAM);
  context->video_codec_id = videoId;
  context->audio_codec_id = audioId;
  context->subtitle_codec_id = subtitleId;
  context->video_codec = videoDecoder;
  context->audio_codec = audioDecoder;
  context->subtitle_codec = subtitleDecoder;

  // A regular file is read through the engine's own byte stream (see
  // TInputByteStream); the library still sees the name, for the format guess.
  const std::string url = LocalInputUrl(fileName);
  // A forced format that opens its files itself (image sequences) has no use for it.
  int streamError = 0;
  std::unique_ptr<TInputByteStream, TInputByteStreamDeleter> byteStream;
  if (!Settings.ForcedInputFormat || !(Settings.ForcedInputFormat->flags & AVFMT_NOFILE))
    byteStream.reset(TInputByteStream::Create(url.rfind("file:", 0) == 0 ? url.substr(5) : url, streamError));
  if (streamError < 0) return fail(OpenErrorText(fileName, streamError));
  if (byteStream) {
    context->pb = byteStream->Io();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // On failure the library frees the context itself.
  AVFormatContext *opened = pending.release();
  const int openResult = LibAVFormat.avformat_open_input(&opened, url.c_str(), Settings.ForcedInputFormat, &rawParameters);
  parameters.release();
  parameters.reset(rawParameters);
  if (openResult < 0) return fail(OpenErrorText(fileName, ClassifyOpenError(url, openResult)));
  InputFormatContextPtr input(opened);
  context = opened;

  if (Settings.ProgramId != 0)
    for (unsigned i = 0; i < context->nb_programs; ++i)
      if (context->programs[i]->id != Settings.ProgramId) context->programs[i]->discard = AVDISCARD_ALL;

  int probeResult;
  {
    std::lock_guard<std::mutex> lock(CodecLock());
    probeResult = LibAVFormat.avformat_find_stream_info(context, nullptr);
  }
  if (probeResult < 0 && Settings.Verbose >= 0) return fail(StringFormat("%s: could not find codec parameters", fileName.c_str()));

  const int64_t startOffsetUs = Settings.StartTime;
  int64_t seekTarget = Settings.StartTime;
  if (context->start_time != AV_NOPTS_VALUE) seekTarget += context->start_time;
  if (Settings.StartTime != 0) {
    // A failed seek leaves the input wherever the library stands.
    LibAVFormat.av_seek_frame(context, -1, seekTarget, AVSEEK_FLAG_BACKWARD);
    Settings.StartTime = 0;
  }

  TInputFile &record = Files.InputFiles[Files.InputFileCount];
  std::vector<CodecContextPtr> decoders;
  decoders.reserve(context->nb_streams);
  const std::string extension = LowercaseExtension(fileName);
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream *stream = context->streams[i];
    AVCodecParameters *codecParameters = stream->codecpar;
    const AVMediaType type = codecParameters->codec_type;
    if (type < AVMEDIA_TYPE_UNKNOWN || type > AVMEDIA_TYPE_ATTACHMENT) throw FFMpegException("invalid codec_type");

    const AVCodec *decoder = nullptr;
    if (type == AVMEDIA_TYPE_VIDEO) decoder = videoDecoder;
    if (type == AVMEDIA_TYPE_AUDIO) decoder = audioDecoder;
    if (type == AVMEDIA_TYPE_SUBTITLE) decoder = subtitleDecoder;
    if (!decoder) decoder = LibAVCodec.avcodec_find_decoder(codecParameters->codec_id);
    CodecContextPtr codec(LibAVCodec.avcodec_alloc_context3(decoder));
    if (!codec) return fail(OpenErrorText(fileName, AVERROR(ENOMEM)));
    if (LibAVCodec.avcodec_parameters_to_context(codec.get(), codecParameters) < 0)
      return fail(OpenErrorText(fileName, AVERROR(ENOMEM)));
    codec->pkt_timebase = stream->time_base;
    codec->thread_count = Settings.ThreadCount;

    switch (type) {
      case AVMEDIA_TYPE_AUDIO:
        if (Settings.CodecOptions[AVMEDIA_TYPE_AUDIO])
          CopyRecordedOptions(codec.get(), Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get(),
                              AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
        Settings.AudioChannels = codecParameters->ch_layout.nb_channels;
        Settings.AudioSampleRate = codecParameters->sample_rate;
        // The decoder's own format: the audio path keeps its precision up to
        // the encoder, which then picks the closest format it supports.
        Settings.AudioSampleFmt = codecParameters->format;
        if (Settings.AudioDisable) stream->discard = AVDISCARD_ALL;
        break;
      case AVMEDIA_TYPE_VIDEO: {
        if (Settings.CodecOptions[AVMEDIA_TYPE_VIDEO])
          CopyRecordedOptions(codec.get(), Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get(),
                              AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
        Settings.FrameHeight = codecParameters->height;
        Settings.FrameWidth = codecParameters->width;
        const AVRational aspect =
            stream->sample_aspect_ratio.num != 0 ? stream->sample_aspect_ratio : codecParameters->sample_aspect_ratio;
        const float quotient = aspect.den != 0 ? static_cast<float>(Q2D(aspect)) : 0.0f;
        if (Settings.FrameWidth * Settings.FrameHeight != 0)
          Settings.FrameAspectRatio = quotient != 0.0f ? Settings.FrameWidth * quotient / Settings.FrameHeight
                                              : static_cast<float>(Settings.FrameWidth) / static_cast<float>(Settings.FrameHeight);
        else
          Settings.FrameAspectRatio = quotient != 0.0f ? quotient : 4.0f / 3.0f;
        // RealVideo decoders may not announce their format before decoding.
        if (codec->pix_fmt == AV_PIX_FMT_NONE && extension.rfind(".rmvb", 0) == 0) codec->pix_fmt = AV_PIX_FMT_YUV420P;
        Settings.FramePixFmt = codec->pix_fmt;
        // The low-resolution edge flag and the motion-vector debug flag no
        // longer exist; "me_threshold" is accepted and sets nothing here.
        const AVRational codecTimeBase = LibAVFormat.av_stream_get_codec_timebase(stream);
        const AVRational realRate = stream->r_frame_rate;
        if ((codecTimeBase.den != realRate.num || codecTimeBase.num != realRate.den) && Settings.Verbose > 0)
          Log(1, "Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) -> %2.2f (%d/%d)",
              static_cast<int>(i), static_cast<double>(codecTimeBase.den) / codecTimeBase.num, codecTimeBase.den,
              codecTimeBase.num, static_cast<double>(realRate.num) / realRate.den, realRate.num, realRate.den);
        Settings.FrameRate = realRate;
        if (Settings.VideoDisable)
          stream->discard = AVDISCARD_ALL;
        else if (Settings.VideoDiscard != 0)
          stream->discard = static_cast<AVDiscard>(Settings.VideoDiscard);
        break;
      }
      case AVMEDIA_TYPE_SUBTITLE:
        if (Settings.SubtitleDisable) stream->discard = AVDISCARD_ALL;
        break;
      default:
        break;
    }
    decoders.push_back(std::move(codec));
  }

  if (context->duration != AV_NOPTS_VALUE) {
    const int64_t durationMs = context->duration / 1000;
    if (durationMs > TotalDuration) TotalDuration = static_cast<int32_t>(durationMs);
  }

  Settings.InputTsOffset[Files.InputFileCount] = Settings.CopyTs ? Settings.InputTsOffsetOption : Settings.InputTsOffsetOption - seekTarget;
  if (Settings.Verbose >= 0) LibAVFormat.av_dump_format(context, Files.InputFileCount, fileName.c_str(), 0);

  record.Decoders = std::move(decoders);
  record.DecoderOptions.assign(context->nb_streams, {});
  record.RateEmu = Settings.RateEmu;
  record.FileName = fileName;
  record.StartOffsetUs = startOffsetUs;
  record.Context = std::move(input);
  record.ByteStream = std::move(byteStream);
  ++Files.InputFileCount;
  // Until the run starts the demuxer needs nothing from the file.
  if (record.ByteStream) record.ByteStream->Close();

  ClearPerInputSettings();
  return true;
}

}  // namespace kelvaro
