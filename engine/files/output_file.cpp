// Creating an output file: container choice, the streams with every setting
// copied into the engine's own encoder context per stream, metadata, the
// file itself and the options that only reach the muxer when it starts.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/audio/audio_encoder_limits.h"
#include "engine/engine.h"
#include "engine/files/output_tracks.h"
#include "engine/video/video_display_ratio.h"
#include "engine/video/video_encoder_limits.h"
#include "engine/video/video_size_limits.h"

namespace kelvaro {

namespace {

constexpr int kQualityPerQuantiser = FF_QP2LAMBDA;  // 118

// A rational with numerator and denominator at most 255.
AVRational Q(double x) {
  const int exponent = std::max(0, static_cast<int>(std::lround(std::log2(std::fabs(x) + 1e-20))));
  const int shift = ((61 - exponent) % 32 + 32) % 32;
  const int64_t den = int64_t{1} << shift;
  AVRational result{0, 1};
  LibAVUtil.av_reduce(&result.num, &result.den, static_cast<int64_t>(std::floor(x * static_cast<double>(den) + 0.5)),
                      den, 255);
  return result;
}

// True when a filter of the chain changes the picture size.
bool FilterChainResizes(const std::string &chain) {
  if (chain.empty()) return false;
  std::string lower = chain;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find(',', start);
    if (end == std::string::npos) end = lower.size();
    const std::string part = lower.substr(start, end - start);
    const std::string name = part.substr(0, part.find('='));
    if (std::string(",crop,rotate,scale,transpose,").find("," + name + ",") != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// "start,end,q/start,end,q...": q > 0 is a fixed quantiser, otherwise -q is
// a quality factor in percent. Signs are kept wherever they appear.
std::vector<::RcOverride> ParseRcOverride(const std::string &text) {
  std::vector<::RcOverride> entries;
  const char *position = text.c_str();
  auto readBound = [&]() {
    char *end = nullptr;
    const long value = std::strtol(position, &end, 10);
    if (end == position || *end == '\0') throw FFMpegException("error parsing rc_override");
    position = end + 1;  // the separator
    return static_cast<int>(value);
  };
  for (;;) {
    ::RcOverride entry{};
    entry.start_frame = readBound();
    entry.end_frame = readBound();
    const int q = static_cast<int>(std::strtol(position, nullptr, 10));
    if (q > 0) {
      entry.qscale = q;
      entry.quality_factor = 1.0f;
    } else {
      entry.qscale = 0;
      entry.quality_factor = static_cast<float>(-q) / 100.0f;
    }
    entries.push_back(entry);
    const char *slash = std::strchr(position, '/');
    if (!slash) break;
    position = slash + 1;
  }
  return entries;
}

// Audio containers announce a picture codec for cover art now; it is not a
// video stream of the conversion.
AVCodecID DefaultVideoCodec(const AVOutputFormat *format) {
  if (format->audio_codec != AV_CODEC_ID_NONE && format->video_codec == AV_CODEC_ID_PNG) return AV_CODEC_ID_NONE;
  return format->video_codec;
}

// Text cut to `limit` bytes without splitting a UTF-8 sequence.
std::string Truncated(const std::string &text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Bits of the source's precision a sample format keeps (float: mantissa).
int SampleFormatBits(int format) {
  if (format < 0) return 0;
  switch (LibAVUtil.av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
    case AV_SAMPLE_FMT_U8: return 8;
    case AV_SAMPLE_FMT_S16: return 16;
    case AV_SAMPLE_FMT_FLT: return 24;
    case AV_SAMPLE_FMT_S32: return 32;
    case AV_SAMPLE_FMT_DBL: return 53;
    case AV_SAMPLE_FMT_S64: return 64;
    default: return 0;
  }
}

// The requested format when the encoder takes it. Otherwise the narrowest
// listed format that still holds the source's precision (FLAC: s32 for a
// 24-bit source, s16 for a 16-bit one; MP3: s16p for s16, fltp for float),
// and failing that the widest one. Without a source format, the encoder's
// first.
AVSampleFormat ChooseSampleFormat(const AVCodec *codec, int requested) {
  if (!codec || !codec->sample_fmts) return static_cast<AVSampleFormat>(requested);
  const AVSampleFormat *formats = codec->sample_fmts;
  for (const AVSampleFormat *f = formats; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == requested) return *f;
  if (requested < 0) return formats[0];
  const int wanted = SampleFormatBits(requested);
  AVSampleFormat fitting = AV_SAMPLE_FMT_NONE, widest = AV_SAMPLE_FMT_NONE;
  for (const AVSampleFormat *f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) {
    const int bits = SampleFormatBits(*f);
    if (bits >= wanted) {
      if (fitting == AV_SAMPLE_FMT_NONE || bits < SampleFormatBits(fitting)) fitting = *f;
    } else if (widest == AV_SAMPLE_FMT_NONE || bits > SampleFormatBits(widest)) {
      widest = *f;
    }
  }
  return fitting != AV_SAMPLE_FMT_NONE ? fitting : widest;
}

// The requested rate, or the nearest the encoder lists (the higher on a tie).
int ChooseSampleRate(const AVCodec *codec, int requested) {
  if (!codec || !codec->supported_samplerates || requested <= 0) return requested;
  int best = 0;
  for (const int *rate = codec->supported_samplerates; *rate != 0; ++rate) {
    if (*rate == requested) return requested;
    const int64_t distance = std::llabs(int64_t{*rate} - requested);
    const int64_t bestDistance = std::llabs(int64_t{best} - requested);
    if (best == 0 || distance < bestDistance || (distance == bestDistance && *rate > best)) best = *rate;
  }
  return best != 0 ? best : requested;
}

// The encoder's layout with the requested channel count, or the nearest
// count it lists (the larger on a tie); the default layout when it lists
// none.
void ChooseChannelLayout(const AVCodec *codec, int channels, AVChannelLayout &layout) {
  LibAVUtil.av_channel_layout_uninit(&layout);
  const AVChannelLayout *best = nullptr;
  if (codec && codec->ch_layouts) {
    for (const AVChannelLayout *l = codec->ch_layouts; l->nb_channels != 0; ++l) {
      if (l->nb_channels == channels) {
        best = l;
        break;
      }
      const int distance = std::abs(l->nb_channels - channels);
      if (!best || distance < std::abs(best->nb_channels - channels) ||
          (distance == std::abs(best->nb_channels - channels) && l->nb_channels > best->nb_channels))
        best = l;
    }
  }
  if (best)
    LibAVUtil.av_channel_layout_copy(&layout, best);
  else
    LibAVUtil.av_channel_layout_default(&layout, channels);
}

// Encoders that list nothing may still refuse a rate, channel count or bit
// rate; move each to what the encoder takes, logged like the choices above.
void FitEncoderLimits(TCustomFFmpeg &engine, const AVCodec *codec, AVCodecContext *enc, int &sampleRate) {
  const TAudioEncoderSettings wanted{sampleRate, enc->ch_layout.nb_channels, enc->bit_rate};
  const TAudioEncoderSettings fitted = FitAudioEncoderLimits(codec->name, wanted);
  if (fitted.Channels != wanted.Channels) {
    engine.Log(1, "Encoder %s does not support %d channels, using %d", codec->name, wanted.Channels,
               fitted.Channels);
    LibAVUtil.av_channel_layout_uninit(&enc->ch_layout);
    LibAVUtil.av_channel_layout_default(&enc->ch_layout, fitted.Channels);
  }
  if (fitted.SampleRateHz != wanted.SampleRateHz) {
    engine.Log(1, "Encoder %s does not support %d Hz, using %d Hz", codec->name, wanted.SampleRateHz,
               fitted.SampleRateHz);
    sampleRate = fitted.SampleRateHz;
  }
  if (fitted.BitRateBps != wanted.BitRateBps) {
    if (wanted.BitRateBps <= 0)
      engine.Log(1, "Encoder %s needs a bit rate, using %lld bit/s", codec->name,
                 static_cast<long long>(fitted.BitRateBps));
    else
      engine.Log(1, "Encoder %s does not support %lld bit/s at %d Hz with %d channels, using %lld bit/s",
                 codec->name, static_cast<long long>(wanted.BitRateBps), fitted.SampleRateHz, fitted.Channels,
                 static_cast<long long>(fitted.BitRateBps));
    enc->bit_rate = fitted.BitRateBps;
  }
}

std::string FolderOf(const std::string &fileName) {
  std::string name = fileName.rfind("file:", 0) == 0 ? fileName.substr(5) : fileName;
  const size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// A name the engine writes as an ordinary local file: no URL scheme other
// than "file:", and nothing but a regular file under that name now (a
// device such as /dev/null is written directly).
bool IsPlainFileName(const std::string &fileName) {
  std::string name = fileName;
  const size_t scheme =
      std::strspn(name.c_str(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme > 0 && scheme < name.size() && name[scheme] == ':') {
    if (name.compare(0, scheme, "file") != 0) return false;
    name = name.substr(scheme + 1);
  }
  if (name.empty() || name == "-") return false;
  struct stat info {};
  return stat(name.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

uint16_t *CopyMatrix(const std::vector<uint16_t> &matrix) {
  if (matrix.size() != 64) return nullptr;
  auto *copy = static_cast<uint16_t *>(LibAVUtil.av_malloc(64 * sizeof(uint16_t)));
  if (copy) std::memcpy(copy, matrix.data(), 64 * sizeof(uint16_t));
  return copy;
}

}  // namespace

void TCustomFFmpeg::check_audio_video_sub_inputs(bool &hasVideo, bool &hasAudio, bool &hasSubtitle) {
  hasVideo = hasAudio = hasSubtitle = false;
  for (int i = 0; i < Files.InputFileCount; ++i) {
    const AVFormatContext *input = Files.InputFiles[i].Context.get();
    if (!input) continue;
    for (unsigned s = 0; s < input->nb_streams; ++s) {
      switch (input->streams[s]->codecpar->codec_type) {
        // A cover picture is no video to convert.
        case AVMEDIA_TYPE_VIDEO: hasVideo = hasVideo || !(input->streams[s]->disposition & AV_DISPOSITION_ATTACHED_PIC); break;
        case AVMEDIA_TYPE_AUDIO: hasAudio = true; break;
        case AVMEDIA_TYPE_SUBTITLE: hasSubtitle = true; break;
        case AVMEDIA_TYPE_UNKNOWN:
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_ATTACHMENT: break;
        default: throw FFMpegException("invalid codec_type of input file");
      }
    }
  }
}

namespace {

// Adds a stream with its encoder context and bitstream filter names to
// `output`. Everything that can fail about the settings is checked by the
// caller first, so a failure here leaves the output as it was.
AVStream *AddStream(TOutputFile &output, CodecContextPtr encoder, bool copy, std::vector<std::string> &bsfChain,
                    int32_t &source) {
  const int pinned = std::exchange(source, -1);
  AVFormatContext *oc = output.Context.get();
  if (static_cast<int>(oc->nb_streams) >= MaxStreams) throw FFMpegException::Format("stream index over MAX_STREAMS(%d)", MaxStreams);
  if (!encoder) throw FFMpegException("Could not alloc stream");
  AVStream *stream = LibAVFormat.avformat_new_stream(oc, nullptr);
  if (!stream) throw FFMpegException("Could not alloc stream");
  const size_t index = static_cast<size_t>(stream->index);
  output.Encoders.resize(index + 1);
  output.EncoderOptions.resize(index + 1);
  output.StreamCopy.resize(index + 1, false);
  output.StreamBsf.resize(index + 1);
  output.StreamSources.resize(index + 1, -1);
  output.StreamSources[index] = pinned;
  output.Encoders[index] = std::move(encoder);
  output.StreamCopy[index] = copy;
  output.StreamBsf[index] = std::move(bsfChain);
  bsfChain.clear();
  return stream;
}

}  // namespace

void TCustomFFmpeg::new_video_stream(AVFormatContext *oc) {
  TOutputFile *output = OutputOf(oc);
  if (!output) throw FFMpegException("At least one output file must be specified");
  const bool copy = Settings.VideoStreamCopy != 0;

  // Resolve everything that can fail before the stream exists.
  AVCodecID codecId = AV_CODEC_ID_NONE;
  const AVCodec *codec = nullptr;
  std::vector<::RcOverride> overrides;
  if (!copy) {
    if (Settings.VideoCodecName.empty()) {
      codecId = LibAVFormat.av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO);
      codec = LibAVCodec.avcodec_find_encoder(codecId);
    } else if (!FindCodecChecked(Settings.VideoCodecName, AVMEDIA_TYPE_VIDEO, true, codecId, &codec)) {
      throw FFMpegException(SetupErrorText);
    }
    if (!Settings.RcOverride.empty()) overrides = ParseRcOverride(Settings.RcOverride);
  }

  CodecContextPtr encoderOwner(LibAVCodec.avcodec_alloc_context3(codec));
  AVCodecContext *enc = encoderOwner.get();
  AVStream *stream;
  try {
    stream = AddStream(*output, std::move(encoderOwner), copy, Settings.VideoBsfChain, Settings.NextStreamSource);
  } catch (const FFMpegException &) {
    Settings.VideoCodecName.clear();
    throw;
  }
  enc->codec_type = AVMEDIA_TYPE_VIDEO;
  if (codecId != AV_CODEC_ID_NONE) enc->codec_id = codecId;
  if (Settings.VideoCodecTag != 0) enc->codec_tag = Settings.VideoCodecTag;

  AVCodecContext *holder = Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get();
  if ((Settings.VideoGlobalHeader & 1) ||
      (Settings.VideoGlobalHeader == 0 && (oc->oformat->flags & AVFMT_GLOBALHEADER))) {
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (holder) holder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (Settings.VideoGlobalHeader & 2) {
    enc->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    if (holder) holder->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
  }

  if (copy) {
    const AVRational aspect =
        Settings.FrameWidth != 0 && Settings.FrameHeight != 0
            ? Q(static_cast<double>(Settings.FrameAspectRatio) * Settings.FrameHeight / Settings.FrameWidth)
            : Q(static_cast<double>(Settings.FrameAspectRatio) * 3.0 / 4.0);
    stream->sample_aspect_ratio = aspect;
    enc->sample_aspect_ratio = aspect;
  } else {
    const AVRational rate = Settings.FrameRate.num != 0 ? Settings.FrameRate : AVRational{25, 1};
    if (holder) CopyRecordedOptions(enc, holder, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);

    // What the profile or the options ask for, moved inside what the encoder
    // can store; each change is logged.
    const int64_t padWidth = int64_t{Settings.PadLeft} + Settings.PadRight;
    const int64_t padHeight = int64_t{Settings.PadTop} + Settings.PadBottom;
    if (const std::string problem =
            PictureSizeProblem(Settings.FrameWidth + padWidth, Settings.FrameHeight + padHeight, padWidth, padHeight);
        !problem.empty())
      throw FFMpegException(problem);
    TVideoEncoderSettings wanted;
    wanted.Width = Settings.FrameWidth + Settings.PadLeft + Settings.PadRight;
    wanted.Height = Settings.FrameHeight + Settings.PadTop + Settings.PadBottom;
    wanted.FrameRate = rate;
    wanted.PixFmt = static_cast<AVPixelFormat>(Settings.FramePixFmt);
    const TVideoEncoderFit fit = FitVideoEncoderLimits(codec, wanted, wanted.PixFmt);
    for (const std::string &note : fit.Notes) Log(1, "%s", note.c_str());
    const AVRational chosen = fit.Settings.FrameRate;
    enc->time_base = AVRational{chosen.den, chosen.num};
    enc->framerate = chosen;
    enc->width = fit.Settings.Width;
    enc->height = fit.Settings.Height;
    // A size the encoder moved comes out of the scaled area, not the bands.
    Settings.FrameWidth = enc->width - Settings.PadLeft - Settings.PadRight;
    Settings.FrameHeight = enc->height - Settings.PadTop - Settings.PadBottom;
    enc->pix_fmt = fit.Settings.PixFmt;

    AVRational aspect{0, 1};
    if (!Settings.FrameAspectChosen && Settings.SourceFrameWidth > 0 && Settings.SourceFrameHeight > 0)
      aspect = KeepDisplayAspect(Settings.SourceFrameWidth - Settings.CropLeft - Settings.CropRight,
                                 Settings.SourceFrameHeight - Settings.CropTop - Settings.CropBottom,
                                 Settings.SourceSampleAspect, Settings.FrameWidth, Settings.FrameHeight,
                                 SampleAspectLimit(codec));
    // A chosen aspect is the whole picture's, pad bands included.
    const int shownWidth = Settings.FrameAspectChosen ? enc->width : Settings.FrameWidth;
    const int shownHeight = Settings.FrameAspectChosen ? enc->height : Settings.FrameHeight;
    if (aspect.num <= 0)
      aspect = shownWidth != 0 && shownHeight != 0
                   ? Q(static_cast<double>(Settings.FrameAspectRatio) * shownHeight / shownWidth)
                   : Q(static_cast<double>(Settings.FrameAspectRatio) * 3.0 / 4.0);
    enc->sample_aspect_ratio = aspect;
    stream->sample_aspect_ratio = aspect;

    if (Settings.IntraOnly) enc->gop_size = 0;
    if (Settings.VideoQScale != 0.0f || Settings.SameQuality) {
      enc->flags |= AV_CODEC_FLAG_QSCALE;
      enc->global_quality = static_cast<int>(kQualityPerQuantiser * Settings.VideoQScale);
    }
    // The context frees its matrices and overrides, so each gets its own copy.
    if (!Settings.IntraMatrix.empty()) enc->intra_matrix = CopyMatrix(Settings.IntraMatrix);
    if (!Settings.InterMatrix.empty()) enc->inter_matrix = CopyMatrix(Settings.InterMatrix);
    if (!overrides.empty()) {
      enc->rc_override = static_cast<::RcOverride *>(LibAVUtil.av_malloc(overrides.size() * sizeof(::RcOverride)));
      if (enc->rc_override) {
        std::memcpy(enc->rc_override, overrides.data(), overrides.size() * sizeof(::RcOverride));
        enc->rc_override_count = static_cast<int>(overrides.size());
      }
    }
    if (enc->rc_initial_buffer_occupancy == 0) enc->rc_initial_buffer_occupancy = enc->rc_buffer_size * 3 / 4;
    // The motion-estimation threshold has no field any more.
    enc->intra_dc_precision = Settings.IntraDcPrecision - 8;
    if (Settings.DoPsnr) enc->flags |= AV_CODEC_FLAG_PSNR;
    if (Settings.PassNumber == 1) enc->flags |= AV_CODEC_FLAG_PASS1;
    if (Settings.PassNumber == 2) enc->flags |= AV_CODEC_FLAG_PASS2;
  }
  // Private encoder options given for this stream ("scan_offset" and such).
  std::map<std::string, std::string> &options = output->EncoderOptions[stream->index];
  for (auto &[key, value] : Settings.PendingVideoEncoderOptions) options[key] = value;
  Settings.PendingVideoEncoderOptions.clear();

  Settings.VideoDisable = 0;
  Settings.VideoCodecName.clear();
  Settings.VideoStreamCopy = 0;
}

void TCustomFFmpeg::new_audio_stream(AVFormatContext *oc) {
  TOutputFile *output = OutputOf(oc);
  if (!output) throw FFMpegException("At least one output file must be specified");
  const bool copy = Settings.AudioStreamCopy != 0;

  AVCodecID codecId = AV_CODEC_ID_NONE;
  const AVCodec *codec = nullptr;
  if (!copy) {
    codecId = LibAVFormat.av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO);
    if (!Settings.AudioCodecName.empty()) {
      if (!FindCodecChecked(Settings.AudioCodecName, AVMEDIA_TYPE_AUDIO, true, codecId, &codec))
        throw FFMpegException(SetupErrorText);
    } else {
      codec = LibAVCodec.avcodec_find_encoder(codecId);
      if (!codec && (codec = FindEncoderSuccessor({}, codecId))) {
        // The container's usual codec has no encoder here (3GP: AMR-NB).
        Log(1, "No encoder for %s, using '%s' instead", LibAVCodec.avcodec_get_name(codecId), codec->name);
        codecId = codec->id;
      }
    }
  }

  CodecContextPtr encoderOwner(LibAVCodec.avcodec_alloc_context3(codec));
  AVCodecContext *enc = encoderOwner.get();
  AVStream *stream;
  try {
    stream = AddStream(*output, std::move(encoderOwner), copy, Settings.AudioBsfChain, Settings.NextStreamSource);
  } catch (const FFMpegException &) {
    Settings.AudioCodecName.clear();
    Settings.AudioLanguage.clear();
    throw;
  }
  enc->codec_type = AVMEDIA_TYPE_AUDIO;
  if (codecId != AV_CODEC_ID_NONE) enc->codec_id = codecId;
  if (Settings.AudioCodecTag != 0) enc->codec_tag = Settings.AudioCodecTag;
  AVCodecContext *holder = Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get();
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) {
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (holder) holder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }

  int sampleRate = Settings.AudioSampleRate;
  if (copy) {
    LibAVUtil.av_channel_layout_uninit(&enc->ch_layout);
    LibAVUtil.av_channel_layout_default(&enc->ch_layout, Settings.AudioChannels);
  } else {
    if (holder) CopyRecordedOptions(enc, holder, AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    if (Settings.AudioQScale > -99999.0f) {
      enc->flags |= AV_CODEC_FLAG_QSCALE;
      enc->global_quality = static_cast<int>(kQualityPerQuantiser * Settings.AudioQScale);
    }

    // An encoder refuses to open with a rate, layout or format it does not
    // list; take the closest it supports instead of failing the run.
    ChooseChannelLayout(codec, Settings.AudioChannels, enc->ch_layout);
    if (enc->ch_layout.nb_channels != Settings.AudioChannels)
      Log(1, "Encoder %s does not support %d channels, using %d", codec->name, Settings.AudioChannels,
          enc->ch_layout.nb_channels);
    enc->sample_fmt = ChooseSampleFormat(codec, Settings.AudioSampleFmt);
    sampleRate = ChooseSampleRate(codec, Settings.AudioSampleRate);
    if (sampleRate != Settings.AudioSampleRate)
      Log(1, "Encoder %s does not support %d Hz, using %d Hz", codec->name, Settings.AudioSampleRate, sampleRate);
    if (codec) FitEncoderLimits(*this, codec, enc, sampleRate);
  }
  enc->sample_rate = sampleRate;
  enc->time_base = AVRational{1, sampleRate};

  if (!Settings.AudioLanguage.empty()) {
    LibAVUtil.av_dict_set(&stream->metadata, "language", Settings.AudioLanguage.substr(0, 3).c_str(), 0);
    Settings.AudioLanguage.clear();
  }
  std::map<std::string, std::string> &options = output->EncoderOptions[stream->index];
  for (auto &[key, value] : Settings.PendingAudioEncoderOptions) options[key] = value;
  Settings.PendingAudioEncoderOptions.clear();
  Settings.AudioDisable = 0;
  Settings.AudioCodecName.clear();
  Settings.AudioStreamCopy = 0;
}

void TCustomFFmpeg::new_subtitle_stream(AVFormatContext *oc) {
  TOutputFile *output = OutputOf(oc);
  if (!output) throw FFMpegException("At least one output file must be specified");
  const bool copy = Settings.SubtitleStreamCopy != 0;

  AVCodecID codecId = AV_CODEC_ID_NONE;
  const AVCodec *codec = nullptr;
  if (!copy && !FindCodecChecked(Settings.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, true, codecId, &codec))
    throw FFMpegException(SetupErrorText);

  CodecContextPtr encoderOwner(LibAVCodec.avcodec_alloc_context3(codec));
  AVCodecContext *enc = encoderOwner.get();
  AVStream *stream;
  try {
    stream = AddStream(*output, std::move(encoderOwner), copy, Settings.SubtitleBsfChain, Settings.NextStreamSource);
  } catch (const FFMpegException &) {
    Settings.SubtitleCodecName.clear();
    Settings.SubtitleLanguage.clear();
    throw;
  }
  enc->codec_type = AVMEDIA_TYPE_SUBTITLE;
  if (codecId != AV_CODEC_ID_NONE) enc->codec_id = codecId;
  // User options for subtitles reach the subtitle encoder like the others.
  if (!copy && Settings.CodecOptions[AVMEDIA_TYPE_SUBTITLE])
    CopyRecordedOptions(enc, Settings.CodecOptions[AVMEDIA_TYPE_SUBTITLE].get(),
                        AV_OPT_FLAG_SUBTITLE_PARAM | AV_OPT_FLAG_ENCODING_PARAM);

  if (!Settings.SubtitleLanguage.empty()) {
    LibAVUtil.av_dict_set(&stream->metadata, "language", Settings.SubtitleLanguage.substr(0, 3).c_str(), 0);
    Settings.SubtitleLanguage.clear();
  }
  Settings.SubtitleDisable = 0;
  Settings.SubtitleCodecName.clear();
  Settings.SubtitleStreamCopy = 0;
}

TOutputFile *TCustomFFmpeg::OutputOf(const AVFormatContext *oc) {
  for (int i = 0; i < Files.OutputFileCount; ++i)
    if (Files.OutputFiles[i].Context.get() == oc) return &Files.OutputFiles[i];
  return OpeningOutput && OpeningOutput->Context.get() == oc ? OpeningOutput : nullptr;
}

bool TCustomFFmpeg::OpenOutputFile(const std::string &fileName) {
  // Built here and moved into its slot only when complete: a failure drops
  // it whole.
  TOutputFile output;
  OpeningOutput = &output;
  try {
    BuildOutputFile(output, fileName);
  } catch (const FFMpegException &error) {
    OpeningOutput = nullptr;
    Settings.ForcedOutputFormat = nullptr;
    Settings.ForcedInputFormat = nullptr;
    SetupErrorText = error.what();
    return false;
  }
  OpeningOutput = nullptr;
  Files.OutputFiles[Files.OutputFileCount++] = std::move(output);
  Settings.ForcedOutputFormat = nullptr;
  Settings.ForcedInputFormat = nullptr;
  return true;
}

void TCustomFFmpeg::BuildOutputFile(TOutputFile &output, const std::string &fileName) {
  if (!MediaLibrariesLoaded()) throw FFMpegException("Media libraries not loaded.");
  if (Files.OutputFileCount >= MaxFiles)
    throw FFMpegException::Format("%s: too many output files (at most %d)", fileName.c_str(), MaxFiles);
  CheckPictureSettings();
  Settings.FiltersEnabled = !Settings.FilterChain.empty();

  if (!Settings.ForcedOutputFormat) {
    Settings.ForcedOutputFormat = LibAVFormat.av_guess_format(nullptr, fileName.c_str(), nullptr);
    if (!Settings.ForcedOutputFormat)
      throw FFMpegException::Format("Unable to find a suitable output format for '%s'", fileName.c_str());
  }
  const AVOutputFormat *format = Settings.ForcedOutputFormat;
  AVFormatContext *allocated = nullptr;
  const int allocResult = LibAVFormat.avformat_alloc_output_context2(&allocated, format, nullptr, fileName.c_str());
  if (allocResult < 0 || !allocated)
    throw FFMpegException(FileErrorText(fileName, allocResult < 0 ? allocResult : AVERROR(ENOMEM)));
  output.Context.reset(allocated);
  // A feed-server output ("ffm" with an "http:" name) has no muxer in this
  // library generation; such names already fail the format guess.

  AddOutputStreams(output.Context.get());
  WriteOutputMetadata(output);
  output.CarriesCoverPictures = Settings.CoverPictures;
  if ((format->flags & AVFMT_NEEDNUMBER) && !LibAVFormat.av_filename_number_test(output.Context->url))
    throw FFMpegException(FileErrorText(fileName, AVERROR(EDOM)));
  CheckOutputName(output, fileName);
  SetMuxerOptions(output);
}

void TCustomFFmpeg::CheckPictureSettings() const {
  if (!Settings.FilterChain.empty() &&
      Settings.CropTop + Settings.CropBottom + Settings.CropLeft + Settings.CropRight != 0)
    throw FFMpegException("Cannot enable crop options and filters at the same time.");
  if (FilterChainResizes(Settings.FilterChain) &&
      Settings.PadTop + Settings.PadBottom + Settings.PadLeft + Settings.PadRight != 0)
    throw FFMpegException(
        "Cannot enable pad options and the filters which resize frame at the same time. (crop, rotate, scale, "
        "transpose, etc.)");
}

// A stream of each kind the format takes (or a codec was named for) and the
// inputs carry, unless that kind is disabled.
void TCustomFFmpeg::AddOutputStreams(AVFormatContext *oc) {
  const AVOutputFormat *format = oc->oformat;
  bool useVideo =
      Settings.VideoStreamCopy || DefaultVideoCodec(format) != AV_CODEC_ID_NONE || !Settings.VideoCodecName.empty();
  bool useAudio =
      Settings.AudioStreamCopy || format->audio_codec != AV_CODEC_ID_NONE || !Settings.AudioCodecName.empty();
  bool useSubtitle =
      Settings.SubtitleStreamCopy || format->subtitle_codec != AV_CODEC_ID_NONE || !Settings.SubtitleCodecName.empty();
  if (Files.InputFileCount > 0) {
    bool hasVideo = false, hasAudio = false, hasSubtitle = false;
    try {
      check_audio_video_sub_inputs(hasVideo, hasAudio, hasSubtitle);
    } catch (const FFMpegException &error) {
      throw FFMpegException::Format("check_audio_video_sub_inputs fail: %s", error.what());
    }
    useVideo = useVideo && hasVideo;
    useAudio = useAudio && hasAudio;
    useSubtitle = useSubtitle && hasSubtitle;
  }
  if (Settings.AudioDisable) useAudio = false;
  if (Settings.VideoDisable) useVideo = false;
  if (Settings.SubtitleDisable) useSubtitle = false;

  const char *stage = "new_video_stream fail: %s";
  try {
    if (useVideo) new_video_stream(oc);
    stage = "new_audio_stream fail: %s";
    if (useAudio) {
      const std::string audioCodec = Settings.AudioCodecName;
      const bool audioCopy = Settings.AudioStreamCopy != 0;
      AddAudioStreams(*this, oc, audioCodec, audioCopy);
    }
    stage = "new_subtitle_stream fail: %s";
    // A subtitle codec the user names is the user's; otherwise each track
    // is copied, converted or left out as the container allows.
    if (useSubtitle && (Settings.SubtitleStreamCopy || !Settings.SubtitleCodecName.empty()))
      new_subtitle_stream(oc);
    else if (!Settings.SubtitleDisable)
      AddSubtitleStreams(*this, oc);
  } catch (const FFMpegException &error) {
    throw FFMpegException::Format(stage, error.what());
  }
}

void TCustomFFmpeg::WriteOutputMetadata(TOutputFile &output) const {
  AVFormatContext *oc = output.Context.get();
  output.GivenTagKeys.clear();
  auto setTag = [&](const char *key, const std::string &value, size_t limit) {
    if (value.empty()) return;
    LibAVUtil.av_dict_set(&oc->metadata, key, Truncated(value, limit).c_str(), 0);
    output.GivenTagKeys.emplace_back(key);
  };
  // A zero timestamp means none was given; writing it would stamp 1970.
  if (Settings.RecTimestamp != 0) {
    const time_t seconds = static_cast<time_t>(Settings.RecTimestamp);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
    setTag("creation_time", text, sizeof text);
  }
  setTag("title", Settings.Title, 511);
  setTag("artist", Settings.Author, 511);
  setTag("copyright", Settings.Copyright, 511);
  setTag("comment", Settings.Comment, 511);
  setTag("album", Settings.Album, 511);
  if (Settings.Year > 0) setTag("date", std::to_string(Settings.Year), 511);
  if (Settings.Track > 0) setTag("track", std::to_string(Settings.Track), 511);
  setTag("genre", Settings.Genre, 31);
}

// The file is created only when the run starts; here only its folder is
// checked, so that a name that can never be written fails at set-up.
void TCustomFFmpeg::CheckOutputName(TOutputFile &output, const std::string &fileName) {
  output.FinalName = fileName;
  output.WritesPlainFile = !(output.Context->oformat->flags & AVFMT_NOFILE) && IsPlainFileName(fileName);
  if (!output.WritesPlainFile) return;
  const std::string folder = FolderOf(fileName);
  const std::string base = fileName.substr(fileName.find_last_of('/') + 1);
  const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    throw FFMpegException(WithLibraryCause(StringFormat("Could not open '%s'", fileName.c_str()), AVERROR(errno)));
  if (nameMax > 0 && static_cast<long>(base.size()) > nameMax)
    throw FFMpegException(
        WithLibraryCause(StringFormat("Could not open '%s'", fileName.c_str()), AVERROR(ENAMETOOLONG)));
}

void TCustomFFmpeg::SetMuxerOptions(TOutputFile &output) {
  AVFormatContext *oc = output.Context.get();
  const AVOutputFormat *format = oc->oformat;
  oc->max_delay = static_cast<int>(Settings.MuxMaxDelay * 1000000.0f);
  // Preload and the loop count are private options of the muxers that have
  // them; they are given only where the muxer knows them and takes the value.
  auto setMuxerOption = [&](const char *name, int64_t value) {
    if (!format->priv_class) return;
    const AVOption *option =
        LibAVUtil.av_opt_find(const_cast<AVClass **>(&format->priv_class), name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    if (option && value >= option->min && value <= option->max) output.MuxerOptions[name] = std::to_string(value);
  };
  setMuxerOption("preload", static_cast<int64_t>(Settings.MuxPreload * 1000000.0f));
  setMuxerOption("loop", Settings.LoopOutput);
  // MP4 and MOV files carry their index in front, so that a browser or a
  // media server starts playing before it has the whole file. The muxer
  // moves it there in a second pass over the written file, which only a
  // local file allows; flags the user gives win.
  if (output.WritesPlainFile && format->priv_class &&
      LibAVUtil.av_opt_find(const_cast<AVClass **>(&format->priv_class), "movflags", nullptr, 0,
                            AV_OPT_SEARCH_FAKE_OBJ))
    output.MuxerOptions["movflags"] = "+faststart";
  for (auto &[key, value] : Settings.PendingMuxerOptions) output.MuxerOptions[key] = value;
  Settings.PendingMuxerOptions.clear();
  if (Settings.FormatOptions) CopyRecordedOptions(oc, Settings.FormatOptions.get(), AV_OPT_FLAG_ENCODING_PARAM);
}

}  // namespace kelvaro
