// A 30 s 1280x720 25 fps MPEG-4 + AAC clip converted through two rows of
// the profile table ("iPod 320*240": mpeg4, scaled; "MPEG-4 Video": libx264
// at 29.97 fps, same size), by the engine and by a minimal loop written here
// with the same libraries and the same encoder settings (demux -> decode ->
// scale -> encode -> mux; audio decode -> resample -> encode; nothing else).
// Each conversion runs in its own process so that its peak resident memory
// can be read on its own. The engine is driven the way kelvaro-convert
// drives it: the component, with the record the run planning builds from
// the profile row.
//
//   bench_video_transcode [repeats] [--mode single|threaded|serial|both]
//                         [--profile ipod|psp|mp4|mp4-10bit|h265|av1|both|today|all] [--seconds N]
//
// mp4-10bit: the same clip as 10-bit 4:2:0 H.264 through "MPEG-4 Video",
// which converts it down to 8 bits (both sides convert the same way, to
// the profile's pixel format); "both" is ipod, psp and mp4, "all" adds it.
// h265 and av1: "H.265 HEVC Video" (x265 + AAC in MP4) and "AV1 Video"
// (SVT-AV1 + Opus in MKV) at their standard quality; the minimal loop gives
// the encoders the same constant quality, preset, thread share and tag,
// and the MP4 muxer the same index in front. "today" is the two.
// --preview: the engine also hands the window's live picture out (the
// custom hook four times a second, each picture copied as the window
// does), to measure what the live view costs against a run without it.
//
// psp: "PSP 480*272" (libx264, scaled). serial: as threaded with the
// engine's encode+mux stage off ("stages=0"); "both" runs every mode.
// KELVARO_BENCH_STAGE_LOG set: the engine prints its stages' busy time.
//
// repeats: default 3, the best run counts (wall time and, apart, CPU time).
// single: one thread per codec in both (for the engine a share of one
// processor, so no encode+mux stage); threaded: the engine's own sizing (a
// lone conversion's share is every processor: the stage, and the video
// codecs beside it as codec_threads.cpp says; audio one) and one thread per
// processor for the minimal loop's video codecs. The source clip
// is written once into <temp>/kelvaro-bench-video and reused.
//
// Targets: engine / minimal wall time <= 1.10; the engine's libx264 profile
// at least 1.6x faster threaded than single-threaded on two cores; on two
// cores the engine threaded against the minimal loop single: iPod and PSP
// <= 0.60, MPEG-4 Video <= 0.53, with both cores busy (CPU / wall >= 1.8)
// and peak memory within 1.2x of the serial run's.
//
// One conversion alone (e.g. under valgrind):
//   bench_video_transcode --child engine|minimal <profile> <threads> <input> <output>
// where <output> is a folder for the engine and a file for the minimal loop.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "planning/profiles.h"
#include "bench/common/child_process.h"
#include "planning/run_planning.h"
#include "planning/video_target.h"
#include "binding/av_ptr.h"
#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "converter/component.h"
#include "engine/video/video_bitmap.h"
#include "engine/codec_threads.h"
#include "tests/media/test_media.h"

namespace kelvaro::bench {
namespace {

namespace fs = std::filesystem;

struct BenchProfile {
  const char *key;  // the argument's name
  const char *displayText;
  bool tenBitSource = false;
  bool today = false;  // one of today's formats
};
constexpr BenchProfile kProfiles[] = {{"ipod", "iPod 320*240 (*.mp4)"},
                                      {"psp", "PSP 480*272 (*.mp4)"},
                                      {"mp4", "MPEG-4 Video (*.mp4)"},
                                      {"mp4-10bit", "MPEG-4 Video (*.mp4)", true},
                                      {"h265", "H.265 HEVC Video (*.mp4)", false, true},
                                      {"av1", "AV1 Video (*.mkv)", false, true}};

struct BenchMode {
  const char *key;
  int threads;  // video codec threads in both; 0: one per processor
  bool stages;  // the engine's encode+mux stage ("stages")
};
constexpr BenchMode kModes[] = {{"single", 1, true}, {"threaded", 0, true}, {"serial", 0, false}};

void Check(int result, const char *what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + ErrorText(result));
}

const TOutputProfile &ProfileOf(const std::string &key) {
  for (const BenchProfile &p : kProfiles)
    if (key == p.key)
      if (const TOutputProfile *profile = FindProfile(p.displayText)) return *profile;
  throw std::runtime_error("unknown profile " + key);
}

// ---- The engine -------------------------------------------------------------

double RunEngine(const TOutputProfile &profile, int threads, const std::string &input, const std::string &outDir) {
  VARUDAradivaze component;
  component.SetLogLevel(llQuiet);
  if (!component.LoadLibraries(DefaultLibraryFolder(), true)) throw std::runtime_error(component.LastErrorText());
  std::mutex mutex;
  std::condition_variable ended;
  bool runEnded = false, finished = false;
  std::string message;
  component.OnTerminate = [&](int index, bool done, bool exception, const std::string &text) {
    std::lock_guard lock(mutex);
    if (index < 0) {
      runEnded = true;
      ended.notify_all();
    } else {
      finished = done && !exception;
      message = text;
    }
  };

  const auto start = std::chrono::steady_clock::now();
  std::vector<TRunFile> files = AddRunInputs(component, {input});
  if (files[0].TaskIndex < 0) throw std::runtime_error(files[0].ErrorText);
  // 0: the component's own sizing, all processors for a lone conversion.
  component.CodecThreads = threads;
  const bool preview = std::getenv("KELVARO_BENCH_PREVIEW") != nullptr;
  std::vector<uint8_t> shown;
  size_t pictures = 0;
  if (preview)
    component.OnCustomHook = [&](int, THookBitmap *bitmap, int, int64_t, bool &update, bool &) {
      update = false;
      shown.resize(static_cast<size_t>(bitmap->Width()) * bitmap->Height() * 3);
      for (int y = 0; y < bitmap->Height(); ++y)
        std::memcpy(shown.data() + static_cast<size_t>(y) * bitmap->Width() * 3, bitmap->ScanLine(y),
                    static_cast<size_t>(bitmap->Width()) * 3);
      ++pictures;
    };
  // The stages' busy line, logged at the debug level only.
  if (std::getenv("KELVARO_BENCH_STAGE_LOG")) {
    component.SetLogLevel(llDebug);
    component.OnLog = [&](int, TLogLevel, const std::string &text) {
      if (text.rfind("stages:", 0) == 0) {
        std::lock_guard lock(mutex);
        std::printf("engine %s\n", text.c_str());
      }
    };
  }
  TRunSettings settings;
  if (const char *stages = std::getenv("KELVARO_BENCH_STAGES"); stages && std::strcmp(stages, "0") == 0)
    settings.ExtraOutputOptions = "stages=0";
  if (preview) settings.LivePictureIntervalMs = 250;
  settings.FormatText = profile.DisplayText;
  settings.SameFolder = false;
  settings.OutputFolder = outDir;
  if (SetUpRunOutputs(component, files, settings) != 1) throw std::runtime_error(files[0].ErrorText);
  component.Start(1);
  {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return runEnded; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!finished) throw std::runtime_error("engine run failed: " + message);
  if (preview) std::printf("engine: %zu live pictures handed out\n", pictures);
  component.ClearTasks();
  return seconds;
}

// ---- The minimal loop -------------------------------------------------------

// What the encoders get: the record the run planning makes of the profile
// row and the input, read the way the engine reads it.
struct EncoderPlan {
  std::string videoCodec, audioCodec;
  int width = 0, height = 0;
  AVRational frameRate{0, 1};
  int64_t videoBitRate = 0;
  int gop = -1;  // -1: the encoder's default
  int channels = 0, sampleRate = 0;
  int64_t audioBitRate = 0;
  // The option lines the engine hands on to the encoder and muxer: private
  // encoder options (crf, preset), the codec tag, "vb=0".
  std::map<std::string, std::string> videoOptions;
  std::string videoTag;
  // Black bands around the scaled picture (a fixed size keeps the shape)
  // and the whole picture's aspect when the record sets one.
  int padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
  std::string aspect;
};

// "name=value" lines of the record, split.
std::map<std::string, std::string> OptionLines(const std::string &text) {
  std::map<std::string, std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t equals = line.find('=');
    if (equals != std::string::npos) lines[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return lines;
}

// "29.97" and its kin name the NTSC rates.
AVRational ParseRate(const std::string &text) {
  AVRational rate{0, 1};
  Check(LibAVUtil.av_parse_video_rate(&rate, text.c_str()), "frame rate");
  for (const int whole : {24, 30, 60})
    if (rate.den != 1001 && std::fabs(static_cast<double>(rate.num) / rate.den - whole * 1000.0 / 1001.0) < 0.01)
      rate = AVRational{whole * 1000, 1001};
  return rate;
}

EncoderPlan PlanFor(const TOutputProfile &profile, const std::string &input, const AVStream *video,
                    const AVStream *audio) {
  TInputStreamValues values;
  values.VideoWidth = video->codecpar->width;
  values.VideoHeight = video->codecpar->height;
  if (audio) {
    values.AudioChannels = audio->codecpar->ch_layout.nb_channels;
    values.AudioSampleRate = audio->codecpar->sample_rate;
    values.AudioBitrate = static_cast<int32_t>(audio->codecpar->bit_rate);
  }
  const TOutputOptions record = BuildOutputOptions(profile.DisplayText, input, {}, values);
  EncoderPlan plan;
  plan.videoCodec = record.VideoCodec;
  // The library generation has no libfaac; its own AAC encoder stands in.
  plan.audioCodec = record.AudioCodec == "libfaac" ? "aac" : record.AudioCodec;
  Check(LibAVUtil.av_parse_video_size(&plan.width, &plan.height, record.FrameSize.c_str()), "frame size");
  plan.frameRate = record.FrameRate.empty() ? video->r_frame_rate : ParseRate(record.FrameRate);
  plan.videoBitRate = record.VideoBitrate;
  plan.gop = record.GOPSize;
  plan.channels = record.AudioChannels;
  plan.sampleRate = record.AudioSampleRate;
  plan.audioBitRate = record.AudioBitrate;
  plan.padTop = std::max(0, record.PadTop);
  plan.padBottom = std::max(0, record.PadBottom);
  plan.padLeft = std::max(0, record.PadLeft);
  plan.padRight = std::max(0, record.PadRight);
  plan.aspect = record.FrameAspectRatio;
  for (const auto &[name, value] : OptionLines(record.ExtOptions)) {
    if (name == "crf" || name == "preset") plan.videoOptions[name] = value;
    if (name == "vb") plan.videoBitRate = std::atoll(value.c_str());
    if (name == "vtag") plan.videoTag = value;
  }
  return plan;
}

struct Minimal {
  InputFormatContextPtr input;
  OutputFormatContextPtr output;
  CodecContextPtr videoDecoder, audioDecoder, videoEncoder, audioEncoder;
  SwsContextPtr scaler;
  SwrContextPtr resampler;
  FramePtr decoded, shown, audioFrame;
  PacketPtr packet;
  AVStream *videoOut = nullptr, *audioOut = nullptr;
  int videoIndex = -1, audioIndex = -1;
  bool scale = false;
  int pictureWidth = 0, pictureHeight = 0;  // the scaled picture inside its bands
  int padTop = 0, padLeft = 0;
  // Output clock of the video encoder: pictures are repeated or dropped so
  // that the output keeps its own constant rate.
  int64_t nextVideoPts = 0;
  int64_t videoEndPts = AV_NOPTS_VALUE;  // input time base
  // Converted samples waiting for a whole encoder frame, one buffer per plane.
  std::vector<std::vector<uint8_t>> pending;
  size_t sampleBytes = 0;  // per plane and sample
  int64_t nextAudioPts = 0;

  static const AVCodec *Encoder(const std::string &name) {
    const AVCodec *codec = LibAVCodec.avcodec_find_encoder_by_name(name.c_str());
    if (!codec) throw std::runtime_error("no encoder " + name);
    return codec;
  }

  static CodecContextPtr OpenDecoder(const AVStream *stream, int threads) {
    const AVCodec *codec = LibAVCodec.avcodec_find_decoder(stream->codecpar->codec_id);
    CodecContextPtr decoder(LibAVCodec.avcodec_alloc_context3(codec));
    Check(LibAVCodec.avcodec_parameters_to_context(decoder.get(), stream->codecpar), "decoder parameters");
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = threads;
    Check(LibAVCodec.avcodec_open2(decoder.get(), codec, nullptr), "open decoder");
    return decoder;
  }

  AVStream *AddStream(AVCodecContext *enc) {
    AVStream *stream = LibAVFormat.avformat_new_stream(output.get(), nullptr);
    Check(LibAVCodec.avcodec_parameters_from_context(stream->codecpar, enc), "encoder parameters");
    stream->time_base = enc->time_base;
    stream->sample_aspect_ratio = enc->sample_aspect_ratio;
    return stream;
  }

  void Open(const TOutputProfile &profile, int threads, const std::string &inName, const std::string &outName) {
    AVFormatContext *ic = nullptr;
    Check(LibAVFormat.avformat_open_input(&ic, inName.c_str(), nullptr, nullptr), "open input");
    input.reset(ic);
    Check(LibAVFormat.avformat_find_stream_info(ic, nullptr), "stream info");
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const AVMediaType type = ic->streams[i]->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_VIDEO && videoIndex < 0) videoIndex = static_cast<int>(i);
      if (type == AVMEDIA_TYPE_AUDIO && audioIndex < 0) audioIndex = static_cast<int>(i);
    }
    if (videoIndex < 0 || audioIndex < 0) throw std::runtime_error("the source needs video and audio");
    const AVStream *videoIn = ic->streams[videoIndex];
    const AVStream *audioIn = ic->streams[audioIndex];
    // As the engine: video codecs get the threads, audio codecs one.
    videoDecoder = OpenDecoder(videoIn, CodecThreadsFor(threads, true));
    audioDecoder = OpenDecoder(audioIn, 1);
    const EncoderPlan plan = PlanFor(profile, inName, videoIn, audioIn);

    AVFormatContext *oc = nullptr;
    Check(LibAVFormat.avformat_alloc_output_context2(&oc, nullptr, nullptr, outName.c_str()), "output context");
    output.reset(oc);
    const bool globalHeader = (oc->oformat->flags & AVFMT_GLOBALHEADER) != 0;

    const AVCodec *videoCodec = Encoder(plan.videoCodec);
    videoEncoder.reset(LibAVCodec.avcodec_alloc_context3(videoCodec));
    AVCodecContext *venc = videoEncoder.get();
    venc->width = plan.width + plan.padLeft + plan.padRight;
    venc->height = plan.height + plan.padTop + plan.padBottom;
    padTop = plan.padTop;
    padLeft = plan.padLeft;
    pictureWidth = plan.width;
    pictureHeight = plan.height;
    venc->framerate = plan.frameRate;
    venc->time_base = AVRational{plan.frameRate.den, plan.frameRate.num};
    // The profile's pixel format as the engine takes it; else the
    // decoder's when the encoder takes it, else the encoder's first.
    const AVPixelFormat wanted =
        profile.PixelFormat && *profile.PixelFormat ? LibAVUtil.av_get_pix_fmt(profile.PixelFormat) : AV_PIX_FMT_NONE;
    venc->pix_fmt = videoCodec->pix_fmts[0];
    for (const AVPixelFormat *f = videoCodec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
      if (*f == (wanted != AV_PIX_FMT_NONE ? wanted : videoDecoder->pix_fmt)) venc->pix_fmt = *f;
    // The source's display proportions kept in the new frame size.
    const int maxTerm = videoCodec->id == AV_CODEC_ID_H264 ? 65535 : 255;
    AVRational sar{1, 1};
    const AVRational sourceSar = videoIn->codecpar->sample_aspect_ratio.num > 0
                                     ? videoIn->codecpar->sample_aspect_ratio
                                     : AVRational{1, 1};
    LibAVUtil.av_reduce(&sar.num, &sar.den,
                        int64_t{videoIn->codecpar->width} * sourceSar.num * plan.height,
                        int64_t{videoIn->codecpar->height} * sourceSar.den * plan.width, maxTerm);
    // A chosen aspect is the whole picture's, bands included.
    if (const double whole = ParseAspect(plan.aspect); whole > 0)
      LibAVUtil.av_reduce(&sar.num, &sar.den, std::llround(whole * 1e6 * venc->height),
                          int64_t{1000000} * venc->width, maxTerm);
    venc->sample_aspect_ratio = sar;
    venc->bit_rate = plan.videoBitRate;
    if (plan.gop > 0) venc->gop_size = plan.gop;
    venc->thread_count =
        EncoderThreadsFor(threads, true, (videoCodec->capabilities & AV_CODEC_CAP_OTHER_THREADS) != 0);
    if (globalHeader) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The thread share and quiet log the engine gives x265 and SVT-AV1.
    std::map<std::string, std::string> videoOptions = plan.videoOptions;
    const std::string pool = std::to_string(CodecThreadsFor(threads, true));
    if (plan.videoCodec == "libx265") videoOptions["x265-params"] = "pools=" + pool + ":log-level=error";
    if (plan.videoCodec == "libsvtav1") videoOptions["svtav1-params"] = "lp=" + pool;
    AVDictionary *options = nullptr;
    for (const auto &[name, value] : videoOptions) LibAVUtil.av_dict_set(&options, name.c_str(), value.c_str(), 0);
    const int opened = LibAVCodec.avcodec_open2(venc, videoCodec, &options);
    LibAVUtil.av_dict_free(&options);
    Check(opened, "open video encoder");
    videoOut = AddStream(venc);
    if (plan.videoTag.size() == 4)
      videoOut->codecpar->codec_tag = MKTAG(plan.videoTag[0], plan.videoTag[1], plan.videoTag[2], plan.videoTag[3]);

    const AVCodec *audioCodec = Encoder(plan.audioCodec);
    audioEncoder.reset(LibAVCodec.avcodec_alloc_context3(audioCodec));
    AVCodecContext *aenc = audioEncoder.get();
    aenc->sample_rate = plan.sampleRate;
    LibAVUtil.av_channel_layout_default(&aenc->ch_layout, plan.channels);
    aenc->sample_fmt = audioCodec->sample_fmts[0];
    for (const AVSampleFormat *f = audioCodec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
      if (*f == audioDecoder->sample_fmt) aenc->sample_fmt = *f;
    aenc->bit_rate = plan.audioBitRate;
    aenc->time_base = AVRational{1, plan.sampleRate};
    aenc->thread_count = 1;
    if (globalHeader) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    Check(LibAVCodec.avcodec_open2(aenc, audioCodec, nullptr), "open audio encoder");
    audioOut = AddStream(aenc);

    Check(LibAVFormat.avio_open(&oc->pb, outName.c_str(), AVIO_FLAG_WRITE), "open file");
    // MP4's index in front, as the engine writes it.
    AVDictionary *muxerOptions = nullptr;
    if (oc->oformat->priv_class &&
        LibAVUtil.av_opt_find(const_cast<AVClass **>(&oc->oformat->priv_class), "movflags", nullptr, 0,
                              AV_OPT_SEARCH_FAKE_OBJ))
      LibAVUtil.av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
    const int header = LibAVFormat.avformat_write_header(oc, &muxerOptions);
    LibAVUtil.av_dict_free(&muxerOptions);
    Check(header, "header");

    scale = venc->width != videoDecoder->width || venc->height != videoDecoder->height ||
            venc->pix_fmt != videoDecoder->pix_fmt;
    if (scale) {
      scaler.reset(LibSwScale.sws_getContext(videoDecoder->width, videoDecoder->height, videoDecoder->pix_fmt,
                                             pictureWidth, pictureHeight, venc->pix_fmt, SWS_BICUBIC, nullptr,
                                             nullptr, nullptr));
      if (!scaler) throw std::runtime_error("scaler");
    }
    SwrContext *raw = nullptr;
    AVChannelLayout outLayout = aenc->ch_layout, inLayout = audioDecoder->ch_layout;
    Check(LibSwResample.swr_alloc_set_opts2(&raw, &outLayout, aenc->sample_fmt, aenc->sample_rate, &inLayout,
                                           audioDecoder->sample_fmt, audioDecoder->sample_rate, 0, nullptr),
          "resampler");
    resampler.reset(raw);
    Check(LibSwResample.swr_init(raw), "resampler init");
    decoded.reset(LibAVUtil.av_frame_alloc());
    shown.reset(LibAVUtil.av_frame_alloc());
    audioFrame.reset(LibAVUtil.av_frame_alloc());
    packet.reset(LibAVCodec.av_packet_alloc());
    const bool planar = LibAVUtil.av_sample_fmt_is_planar(aenc->sample_fmt) != 0;
    pending.assign(planar ? static_cast<size_t>(aenc->ch_layout.nb_channels) : 1, {});
    sampleBytes = static_cast<size_t>(LibAVUtil.av_get_bytes_per_sample(aenc->sample_fmt)) *
                  (planar ? 1 : static_cast<size_t>(aenc->ch_layout.nb_channels));

    std::printf("minimal: video %s %dx%d %s %d/%d fps sar %d:%d %lld b/s gop %d threads %d; "
                "audio %s %s %d Hz %d ch %lld b/s\n",
                videoCodec->name, venc->width, venc->height, LibAVUtil.av_get_pix_fmt_name(venc->pix_fmt),
                venc->framerate.num, venc->framerate.den, sar.num, sar.den, static_cast<long long>(venc->bit_rate),
                venc->gop_size, threads, audioCodec->name, LibAVUtil.av_get_sample_fmt_name(aenc->sample_fmt),
                aenc->sample_rate, aenc->ch_layout.nb_channels, static_cast<long long>(aenc->bit_rate));
  }

  void Encode(AVCodecContext *enc, AVStream *stream, const AVFrame *frame) {
    Check(LibAVCodec.avcodec_send_frame(enc, frame), "encode");
    for (;;) {
      const int result = LibAVCodec.avcodec_receive_packet(enc, packet.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      Check(result, "encode");
      packet->stream_index = stream->index;
      LibAVCodec.av_packet_rescale_ts(packet.get(), enc->time_base, stream->time_base);
      Check(LibAVFormat.av_interleaved_write_frame(output.get(), packet.get()), "write");
    }
  }

  // ---- video

  void ShowPicture(const AVFrame *frame) {
    AVCodecContext *enc = videoEncoder.get();
    const AVRational inBase = input->streams[videoIndex]->time_base;
    const int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && frame->pkt_duration > 0) videoEndPts = pts + frame->pkt_duration;
    const double ticks = pts == AV_NOPTS_VALUE
                             ? static_cast<double>(nextVideoPts)
                             : static_cast<double>(pts) * inBase.num / inBase.den * enc->time_base.den /
                                   enc->time_base.num;
    const double delta = ticks - static_cast<double>(nextVideoPts);
    if (delta < -1.1) return;  // ahead of the input: dropped
    const int64_t copies = delta > 1.1 ? std::llround(delta) : 1;

    LibAVUtil.av_frame_unref(shown.get());
    if (scale) {
      AVFrame *out = shown.get();
      out->width = enc->width;
      out->height = enc->height;
      out->format = enc->pix_fmt;
      Check(LibAVUtil.av_frame_get_buffer(out, 0), "picture buffer");
      if (pictureWidth != out->width || pictureHeight != out->height) {
        // Black bands, then the scaled picture inside them (4:2:0).
        for (int plane = 0; plane < 3; ++plane) {
          const int rows = plane ? (out->height + 1) / 2 : out->height;
          const int bytes = plane ? (out->width + 1) / 2 : out->width;
          for (int y = 0; y < rows; ++y)
            std::memset(out->data[plane] + static_cast<ptrdiff_t>(y) * out->linesize[plane], plane ? 128 : 16,
                        static_cast<size_t>(bytes));
        }
      }
      uint8_t *inside[4] = {};
      for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane ? 1 : 0;
        inside[plane] = out->data[plane] + static_cast<ptrdiff_t>(padTop >> shift) * out->linesize[plane] +
                        (padLeft >> shift);
      }
      LibSwScale.sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, inside, out->linesize);
    } else {
      Check(LibAVUtil.av_frame_ref(shown.get(), frame), "picture reference");
    }
    shown->sample_aspect_ratio = enc->sample_aspect_ratio;
    shown->pict_type = AV_PICTURE_TYPE_NONE;
    for (int64_t i = 0; i < copies; ++i) {
      shown->pts = nextVideoPts++;
      Encode(enc, videoOut, shown.get());
    }
  }

  void FinishVideo() {
    AVCodecContext *enc = videoEncoder.get();
    // The last picture lasts until the input's end.
    if (shown->buf[0] && videoEndPts != AV_NOPTS_VALUE) {
      const AVRational inBase = input->streams[videoIndex]->time_base;
      const double endTicks = static_cast<double>(videoEndPts) * inBase.num / inBase.den * enc->time_base.den /
                              enc->time_base.num;
      while (static_cast<double>(nextVideoPts) < endTicks - 0.5) {
        shown->pts = nextVideoPts++;
        Encode(enc, videoOut, shown.get());
      }
    }
    Encode(enc, videoOut, nullptr);
  }

  // ---- audio

  void EncodePending(int samples) {
    AVCodecContext *enc = audioEncoder.get();
    AVFrame *frame = audioFrame.get();
    LibAVUtil.av_frame_unref(frame);
    frame->nb_samples = samples;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    LibAVUtil.av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    Check(LibAVUtil.av_frame_get_buffer(frame, 0), "sample buffer");
    const size_t bytes = sampleBytes * static_cast<size_t>(samples);
    for (size_t p = 0; p < pending.size(); ++p) {
      std::memcpy(frame->extended_data[p], pending[p].data(), bytes);
      pending[p].erase(pending[p].begin(), pending[p].begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    frame->pts = nextAudioPts;
    nextAudioPts += samples;
    Encode(enc, audioOut, frame);
  }

  void Resample(const AVFrame *frame) {
    SwrContext *swr = resampler.get();
    const int capacity = LibSwResample.swr_get_out_samples(swr, frame ? frame->nb_samples : 0);
    if (capacity <= 0) return;
    const size_t room = sampleBytes * static_cast<size_t>(capacity);
    std::vector<uint8_t *> planes(pending.size());
    for (size_t p = 0; p < pending.size(); ++p) {
      pending[p].resize(pending[p].size() + room);
      planes[p] = pending[p].data() + pending[p].size() - room;
    }
    const int produced =
        LibSwResample.swr_convert(swr, planes.data(), capacity,
                                  frame ? const_cast<const uint8_t **>(frame->extended_data) : nullptr,
                                  frame ? frame->nb_samples : 0);
    Check(produced, "resample");
    for (auto &plane : pending) plane.resize(plane.size() - sampleBytes * static_cast<size_t>(capacity - produced));
    const size_t frameBytes = sampleBytes * static_cast<size_t>(audioEncoder->frame_size);
    while (pending[0].size() >= frameBytes) EncodePending(audioEncoder->frame_size);
  }

  void Decode(AVCodecContext *decoder, const AVPacket *pkt) {
    Check(LibAVCodec.avcodec_send_packet(decoder, pkt), "decode");
    for (;;) {
      const int result = LibAVCodec.avcodec_receive_frame(decoder, decoded.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      Check(result, "decode");
      if (decoder == videoDecoder.get())
        ShowPicture(decoded.get());
      else
        Resample(decoded.get());
      LibAVUtil.av_frame_unref(decoded.get());
    }
  }

  void Run() {
    PacketPtr inputPacket(LibAVCodec.av_packet_alloc());
    while (LibAVFormat.av_read_frame(input.get(), inputPacket.get()) >= 0) {
      if (inputPacket->stream_index == videoIndex) Decode(videoDecoder.get(), inputPacket.get());
      if (inputPacket->stream_index == audioIndex) Decode(audioDecoder.get(), inputPacket.get());
      LibAVCodec.av_packet_unref(inputPacket.get());
    }
    Decode(videoDecoder.get(), nullptr);
    FinishVideo();
    Decode(audioDecoder.get(), nullptr);
    Resample(nullptr);
    if (!pending[0].empty()) EncodePending(static_cast<int>(pending[0].size() / sampleBytes));
    Encode(audioEncoder.get(), audioOut, nullptr);
    Check(LibAVFormat.av_write_trailer(output.get()), "trailer");
  }
};

double RunMinimal(const TOutputProfile &profile, int threads, const std::string &input, const std::string &output) {
  const auto start = std::chrono::steady_clock::now();
  Minimal loop;
  loop.Open(profile, threads, input, output);
  loop.Run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- What an output holds ---------------------------------------------------

struct OutputFacts {
  std::string video, audio;  // one-line descriptions
  int64_t frames = 0;
  std::string x264Options;  // the encoder's own settings line, libx264 only
};

// libx264 writes its settings as text into the first picture's SEI.
std::string X264OptionsIn(const uint8_t *data, int size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), static_cast<size_t>(std::max(size, 0)));
  const size_t at = bytes.find("options: ");
  if (at == std::string_view::npos) return {};
  const size_t end = bytes.find('\0', at);
  return std::string(bytes.substr(at + 9, end == std::string_view::npos ? std::string_view::npos : end - at - 9));
}

OutputFacts ReadOutput(const std::string &file) {
  AVFormatContext *raw = nullptr;
  Check(LibAVFormat.avformat_open_input(&raw, file.c_str(), nullptr, nullptr), "open output");
  InputFormatContextPtr context(raw);
  Check(LibAVFormat.avformat_find_stream_info(raw, nullptr), "output stream info");
  OutputFacts facts;
  std::vector<int64_t> bytes(raw->nb_streams, 0), packets(raw->nb_streams, 0);
  int64_t keyFrames = 0, longestGop = 0, sinceKey = 0;
  bool reordered = false;
  int64_t lastPts = AV_NOPTS_VALUE;
  PacketPtr packet(LibAVCodec.av_packet_alloc());
  while (LibAVFormat.av_read_frame(raw, packet.get()) >= 0) {
    const auto s = static_cast<size_t>(packet->stream_index);
    bytes[s] += packet->size;
    ++packets[s];
    if (raw->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (facts.x264Options.empty() && packets[s] == 1) facts.x264Options = X264OptionsIn(packet->data, packet->size);
      if (packet->flags & AV_PKT_FLAG_KEY) {
        ++keyFrames;
        longestGop = std::max(longestGop, sinceKey);
        sinceKey = 0;
      }
      ++sinceKey;
      if (lastPts != AV_NOPTS_VALUE && packet->pts < lastPts) reordered = true;
      lastPts = packet->pts;
    }
    LibAVCodec.av_packet_unref(packet.get());
  }
  longestGop = std::max(longestGop, sinceKey);
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream *stream = raw->streams[i];
    const AVCodecParameters *par = stream->codecpar;
    const double seconds = stream->duration > 0 ? static_cast<double>(stream->duration) * stream->time_base.num /
                                                      stream->time_base.den
                                                : 0;
    const long long kbits = seconds > 0 ? std::llround(static_cast<double>(bytes[i]) * 8 / seconds / 1000) : 0;
    char line[256];
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      facts.frames = packets[i];
      const char *pixFmt = par->format >= 0 ? LibAVUtil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))
                                            : "?";
      std::snprintf(line, sizeof line, "%s %dx%d %s sar %d:%d %d/%d fps, %lld frames, %lld key (longest gop %lld)%s, %lld kb/s",
                    LibAVCodec.avcodec_get_name(par->codec_id), par->width, par->height, pixFmt,
                    par->sample_aspect_ratio.num, par->sample_aspect_ratio.den, stream->avg_frame_rate.num,
                    stream->avg_frame_rate.den, static_cast<long long>(packets[i]), static_cast<long long>(keyFrames),
                    static_cast<long long>(longestGop), reordered ? ", B-frames" : "", kbits);
      facts.video = line;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      std::snprintf(line, sizeof line, "%s %d Hz %d ch, %lld kb/s", LibAVCodec.avcodec_get_name(par->codec_id),
                    par->sample_rate, par->ch_layout.nb_channels, kbits);
      facts.audio = line;
    }
  }
  return facts;
}

// ---- Child processes --------------------------------------------------------

int Child(const std::string &who, const std::string &profileKey, int threads, const std::string &input,
          const std::string &output) {
  const TOutputProfile &profile = ProfileOf(profileKey);
  double seconds;
  if (who == "engine") {
    seconds = RunEngine(profile, threads, input, output);
  } else {
    testmedia::EnsureLibraries();
    LibAVUtil.av_log_set_level(AV_LOG_QUIET);
    seconds = RunMinimal(profile, threads, input, output);
  }
  std::printf("seconds %.6f\n", seconds);
  return 0;
}

struct Measure {
  double seconds = 1e100;
  // User + system CPU time of the whole process: less disturbed than the
  // wall time by other work on a shared machine.
  double cpuSeconds = 1e100;
  double peakMb = 0;
  std::string text;  // what the child printed
};

Measure RunChild(const std::string &who, const std::string &profileKey, int threads, const std::string &input,
                 const std::string &output) {
  const ChildRun run = RunSelfAsChild({"--child", who, profileKey, std::to_string(threads), input, output}, who);
  const size_t at = run.output.rfind("seconds ");
  if (at == std::string::npos) throw std::runtime_error(who + " run gave no time");
  return Measure{std::atof(run.output.c_str() + at + 8), run.cpuSeconds, run.peakMb, run.output.substr(0, at)};
}

struct Row {
  const BenchProfile *profile;
  const BenchMode *mode;
  Measure engine, minimal;
  OutputFacts engineOut, minimalOut;
};

Row Compare(const fs::path &dir, const std::string &input, const BenchProfile &profile, const BenchMode &mode,
            int repeats) {
  Row row{&profile, &mode, {}, {}, {}, {}};
  const std::string tag = std::string(profile.key) + "-" + mode.key;
  const fs::path engineDir = dir / ("engine-" + tag);
  const fs::path minimalFile = dir / ("minimal-" + tag + "." + ExtensionFromFormat(profile.displayText));
  for (int r = 0; r < repeats; ++r) {
    // Alternating, so that a slow moment of the machine hits both alike.
    // The engine never replaces a file: each run starts from an empty place.
    fs::remove_all(engineDir);
    fs::create_directories(engineDir);
    setenv("KELVARO_BENCH_STAGES", mode.stages ? "1" : "0", 1);
    const Measure e = RunChild("engine", profile.key, mode.threads, input, engineDir.string());
    fs::remove(minimalFile);
    const Measure m = RunChild("minimal", profile.key, mode.threads, input, minimalFile.string());
    std::fprintf(stderr, "  %-5s %-8s engine %7.3f s (cpu %7.3f) %6.1f MB   minimal %7.3f s (cpu %7.3f) %6.1f MB\n",
                 profile.key, mode.key, e.seconds, e.cpuSeconds, e.peakMb, m.seconds, m.cpuSeconds, m.peakMb);
    if (e.seconds < row.engine.seconds) row.engine.seconds = e.seconds;
    if (m.seconds < row.minimal.seconds) row.minimal.seconds = m.seconds;
    row.engine.cpuSeconds = std::min(row.engine.cpuSeconds, e.cpuSeconds);
    row.minimal.cpuSeconds = std::min(row.minimal.cpuSeconds, m.cpuSeconds);
    row.engine.peakMb = std::max(row.engine.peakMb, e.peakMb);
    row.minimal.peakMb = std::max(row.minimal.peakMb, m.peakMb);
    row.minimal.text = m.text;
  }
  for (const auto &entry : fs::directory_iterator(engineDir)) row.engineOut = ReadOutput(entry.path().string());
  row.minimalOut = ReadOutput(minimalFile.string());
  return row;
}

// The source, written once and kept for later runs; a half-written file
// never takes the final name.
std::string SourceClip(double seconds, bool tenBit) {
  const fs::path folder = fs::temp_directory_path() / "kelvaro-bench-video";
  fs::create_directories(folder);
  char name[64];
  std::snprintf(name, sizeof name, "source-1280x720-25fps-%gs%s.mp4", seconds, tenBit ? "-h264-10bit" : "");
  const fs::path file = folder / name;
  if (fs::exists(file) && fs::file_size(file) > 0) return file.string();
  std::fprintf(stderr, "writing a %g s 1280x720 25 fps %s + AAC clip to %s ...\n", seconds,
               tenBit ? "10-bit H.264" : "MPEG-4", file.c_str());
  testmedia::VideoSpec spec = testmedia::Mp4Video();
  if (tenBit) {
    spec.codec = "libx264";
    spec.pixelFormat = "yuv420p10le";
  }
  spec.width = 1280;
  spec.height = 720;
  spec.fps = 25;
  spec.seconds = seconds;
  spec.bitRate = 4000000;
  spec.audioTrack.bitRate = 128000;
  const fs::path part = folder / (std::string(name) + ".part.mp4");
  testmedia::WriteVideo(part, spec);
  fs::rename(part, file);
  return file.string();
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_video_transcode [repeats] [--mode single|threaded|serial|both]\n"
               "                             [--profile ipod|psp|mp4|mp4-10bit|h265|av1|both|today|all]\n"
               "                             [--seconds N] [--preview]\n"
               "       bench_video_transcode --child engine|minimal <profile> <threads> <input> <output>\n");
  return 2;
}

}  // namespace
}  // namespace kelvaro::bench

int main(int argc, char **argv) {
  using namespace kelvaro::bench;
  try {
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6]);
    int repeats = 3;
    std::string modeArg = "both", profileArg = "both";
    double seconds = 30;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--mode" && i + 1 < argc)
        modeArg = argv[++i];
      else if (arg == "--profile" && i + 1 < argc)
        profileArg = argv[++i];
      else if (arg == "--preview")
        setenv("KELVARO_BENCH_PREVIEW", "1", 1);
      else if (arg == "--seconds" && i + 1 < argc)
        seconds = std::atof(argv[++i]);
      else if (!arg.empty() && arg[0] != '-' && std::atoi(arg.c_str()) > 0)
        repeats = std::atoi(arg.c_str());
      else
        return Usage();
    }
    if (seconds <= 0) return Usage();
    std::vector<const BenchMode *> modes;
    for (const BenchMode &mode : kModes)
      if (modeArg == "both" || modeArg == mode.key) modes.push_back(&mode);
    std::vector<const BenchProfile *> profiles;
    for (const BenchProfile &profile : kProfiles)
      if (profileArg == "all" || (profileArg == "both" && !profile.tenBitSource && !profile.today) ||
          (profileArg == "today" && profile.today) || profileArg == profile.key)
        profiles.push_back(&profile);
    if (modes.empty() || profiles.empty()) return Usage();

    kelvaro::testmedia::EnsureLibraries();
    kelvaro::LibAVUtil.av_log_set_level(AV_LOG_QUIET);
    kelvaro::testmedia::TempDir dir("kelvaro-bench-video");
    std::vector<Row> rows;
    for (const BenchProfile *profile : profiles) {
      const std::string input = SourceClip(seconds, profile->tenBitSource);
      for (const BenchMode *mode : modes) rows.push_back(Compare(dir.Path(), input, *profile, *mode, repeats));
    }

    std::printf("%g s 1280x720 25 fps MPEG-4 + AAC source, 10-bit H.264 for mp4-10bit, standard quality for h265/av1 (best of %d; video codec threads: single = 1, threaded = one per processor)\n",
                seconds, repeats);
    std::printf("%-5s %-8s %9s %10s %6s %8s %8s %8s %8s %8s %8s %6s\n", "prof.", "mode", "engine s", "minimal s",
                "ratio", "eng fps", "min fps", "eng MB", "min MB", "eng cpu", "min cpu", "ratio");
    for (const Row &r : rows)
      std::printf("%-5s %-8s %9.3f %10.3f %6.3f %8.1f %8.1f %8.1f %8.1f %8.3f %8.3f %6.3f\n", r.profile->key,
                  r.mode->key, r.engine.seconds, r.minimal.seconds, r.engine.seconds / r.minimal.seconds,
                  static_cast<double>(r.engineOut.frames) / r.engine.seconds,
                  static_cast<double>(r.minimalOut.frames) / r.minimal.seconds, r.engine.peakMb, r.minimal.peakMb,
                  r.engine.cpuSeconds, r.minimal.cpuSeconds, r.engine.cpuSeconds / r.minimal.cpuSeconds);
    for (const BenchProfile *profile : profiles) {
      const Row *single = nullptr, *threaded = nullptr, *serial = nullptr;
      for (const Row &r : rows)
        if (r.profile == profile)
          (r.mode->threads == 1 ? single : r.mode->stages ? threaded : serial) = &r;
      // Against the minimal loop on one thread: the engine with its own
      // sizing, stages on and off, how many cores it kept busy, and its
      // peak memory with the stages against without.
      if (single && threaded && serial)
        std::printf("%-5s vs single-threaded minimal: stages on %.3fx, off %.3fx; cores busy on %.2f, off %.2f; "
                    "peak memory on/off %.2fx\n",
                    profile->key, threaded->engine.seconds / single->minimal.seconds,
                    serial->engine.seconds / single->minimal.seconds,
                    threaded->engine.cpuSeconds / threaded->engine.seconds,
                    serial->engine.cpuSeconds / serial->engine.seconds, threaded->engine.peakMb / serial->engine.peakMb);
      if (single && threaded)
        std::printf("%-5s threaded speed-up: engine %.2fx, minimal %.2fx\n", profile->key,
                    single->engine.seconds / threaded->engine.seconds,
                    single->minimal.seconds / threaded->minimal.seconds);
    }
    std::printf("targets: ratio <= 1.10; libx264 (mp4) engine speed-up >= 1.6x on 2 cores\n\nsettings used:\n");
    for (const Row &r : rows) {
      std::printf("[%s %s] %s", r.profile->key, r.mode->key, r.minimal.text.c_str());
      std::printf("  engine  out: %s; %s\n  minimal out: %s; %s\n", r.engineOut.video.c_str(),
                  r.engineOut.audio.c_str(), r.minimalOut.video.c_str(), r.minimalOut.audio.c_str());
      if (!r.engineOut.x264Options.empty() || !r.minimalOut.x264Options.empty()) {
        if (r.engineOut.x264Options == r.minimalOut.x264Options)
          std::printf("  x264 options (both): %s\n", r.engineOut.x264Options.c_str());
        else
          std::printf("  x264 options engine:  %s\n  x264 options minimal: %s\n", r.engineOut.x264Options.c_str(),
                      r.minimalOut.x264Options.c_str());
      }
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
