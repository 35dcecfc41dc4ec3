// OGG Vorbis -> MP3 192 kbit/s CBR: the engine against a minimal loop
// written here with the same libraries and settings (decode -> convert ->
// encode -> mux, nothing else). Each conversion runs in its own process so
// that its peak resident memory can be read on its own.
//
//   bench_audio_transcode [repeats]      (default 3; the best run counts)
//
// Targets: engine / minimal wall time <= 1.05; peak RSS <= 64 MB and
// growing by no more than 4 MB from the 1-minute to the 10-minute input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/child_process.h"
#include "binding/av_ptr.h"
#include "binding/media_libraries.h"
#include "engine/engine.h"
#include "tests/media/test_media.h"

namespace kelvaro::bench {
namespace {

namespace fs = std::filesystem;
// Passed to the encoder as bit/s, so it matches the engine's "ab=192k" option and both sides
// encode at the same rate.
constexpr int64_t BitRate = 192000;

// Only negative results throw, with the library's error text; zero and positive values pass, so
// counts such as the one swr_convert returns can also go through this check.
void Check(int result, const char *what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + ErrorText(result));
}

// ---- The engine -------------------------------------------------------------

void RunEngine(const std::string &input, const std::string &output) {
  // Settings are changed only after Prepare, and the options are applied between opening the input
  // and the output, so the engine encodes with libmp3lame at 192k like the minimal loop.
  TCustomFFmpeg engine;
  engine.Prepare();
  engine.Settings.Verbose = -1;
  if (!engine.OpenInputFile(input)) throw std::runtime_error(engine.SetupErrorText);
  engine.ApplyOptionText("acodec=libmp3lame\nab=192k");
  if (!engine.OpenOutputFile(output)) throw std::runtime_error(engine.SetupErrorText);
  engine.Transcode();
  // A Transcode that stops early fails the benchmark here instead of timing a partial file.
  if (!engine.Completed) throw std::runtime_error("engine run did not complete");
  engine.ReleaseTaskResources();
}

// ---- The minimal loop -------------------------------------------------------

struct Minimal {
  // Owning pointers free their library objects when the loop goes out of scope.
  InputFormatContextPtr input;
  OutputFormatContextPtr output;
  CodecContextPtr decoder, encoder;
  SwrContextPtr converter;
  FramePtr decoded, encoded;
  PacketPtr packet;
  AVStream *outStream = nullptr;
  // The loop in Open overwrites this for every audio stream, so the last audio stream is the one
  // converted.
  int audioIndex = -1;
  // Converted samples waiting for a whole encoder frame, one buffer per channel.
  std::vector<std::vector<float>> pending;
  int64_t nextPts = 0;

  // The decoder is opened first because the encoder takes its sample rate and channel count from
  // it; the converter is built last, from the decoder's format to the encoder's.
  void Open(const std::string &inName, const std::string &outName) {
    AVFormatContext *ic = nullptr;
    Check(LibAVFormat.avformat_open_input(&ic, inName.c_str(), nullptr, nullptr), "open input");
    input.reset(ic);
    Check(LibAVFormat.avformat_find_stream_info(ic, nullptr), "stream info");
    for (unsigned i = 0; i < ic->nb_streams; ++i)
      if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audioIndex = static_cast<int>(i);
    if (audioIndex < 0) throw std::runtime_error("no audio");
    AVStream *inStream = ic->streams[audioIndex];
    const AVCodec *decCodec = LibAVCodec.avcodec_find_decoder(inStream->codecpar->codec_id);
    decoder.reset(LibAVCodec.avcodec_alloc_context3(decCodec));
    Check(LibAVCodec.avcodec_parameters_to_context(decoder.get(), inStream->codecpar), "decoder parameters");
    // Tells the decoder the unit of the packet timestamps it will receive.
    decoder->pkt_timebase = inStream->time_base;
    Check(LibAVCodec.avcodec_open2(decoder.get(), decCodec, nullptr), "open decoder");

    AVFormatContext *oc = nullptr;
    Check(LibAVFormat.avformat_alloc_output_context2(&oc, nullptr, nullptr, outName.c_str()), "output context");
    output.reset(oc);
    const AVCodec *encCodec = LibAVCodec.avcodec_find_encoder_by_name("libmp3lame");
    if (!encCodec) throw std::runtime_error("no libmp3lame");
    encoder.reset(LibAVCodec.avcodec_alloc_context3(encCodec));
    AVCodecContext *enc = encoder.get();
    enc->sample_rate = decoder->sample_rate;
    // Only the channel count is kept; the encoder gets the default layout for it and the converter
    // maps the input layout onto it.
    LibAVUtil.av_channel_layout_default(&enc->ch_layout, decoder->ch_layout.nb_channels);
    // Planar float, so each channel is its own plane; this is why pending holds one float buffer
    // per channel.
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = BitRate;
    // A time base of 1/sample_rate makes pts a sample count: at 44100 Hz with 1152-sample frames,
    // frames get pts 0, 1152, 2304.
    enc->time_base = AVRational{1, enc->sample_rate};
    Check(LibAVCodec.avcodec_open2(enc, encCodec, nullptr), "open encoder");
    outStream = LibAVFormat.avformat_new_stream(oc, nullptr);
    Check(LibAVCodec.avcodec_parameters_from_context(outStream->codecpar, enc), "encoder parameters");
    // The muxer may change this in avformat_write_header, which is why Encode rescales every
    // packet.
    outStream->time_base = enc->time_base;
    Check(LibAVFormat.avio_open(&oc->pb, outName.c_str(), AVIO_FLAG_WRITE), "open file");
    Check(LibAVFormat.avformat_write_header(oc, nullptr), "header");

    SwrContext *raw = nullptr;
    AVChannelLayout outLayout = enc->ch_layout, inLayout = decoder->ch_layout;
    Check(LibSwResample.swr_alloc_set_opts2(&raw, &outLayout, enc->sample_fmt, enc->sample_rate, &inLayout,
                                           decoder->sample_fmt, decoder->sample_rate, 0, nullptr),
          "converter");
    converter.reset(raw);
    Check(LibSwResample.swr_init(raw), "converter init");
    decoded.reset(LibAVUtil.av_frame_alloc());
    encoded.reset(LibAVUtil.av_frame_alloc());
    packet.reset(LibAVCodec.av_packet_alloc());
    // One empty buffer per encoder channel; all of them always grow and shrink by the same amount.
    pending.assign(static_cast<size_t>(enc->ch_layout.nb_channels), {});
  }

  // A null frame flushes the encoder; packets are drained until it wants more input (EAGAIN) or
  // has finished flushing (EOF).
  void Encode(AVFrame *frame) {
    Check(LibAVCodec.avcodec_send_frame(encoder.get(), frame), "encode");
    for (;;) {
      const int result = LibAVCodec.avcodec_receive_packet(encoder.get(), packet.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      Check(result, "encode");
      packet->stream_index = outStream->index;
      LibAVCodec.av_packet_rescale_ts(packet.get(), encoder->time_base, outStream->time_base);
      Check(LibAVFormat.av_interleaved_write_frame(output.get(), packet.get()), "write");
    }
  }

  // Moves the first `samples` of each channel into a freshly allocated frame and shifts the rest
  // to the front of the buffer.
  void EncodePending(int samples) {
    AVFrame *frame = encoded.get();
    // Drops the previous frame's buffer so av_frame_get_buffer below allocates a new one instead
    // of writing into data the encoder was given.
    LibAVUtil.av_frame_unref(frame);
    frame->nb_samples = samples;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    LibAVUtil.av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    Check(LibAVUtil.av_frame_get_buffer(frame, 0), "frame buffer");
    for (size_t c = 0; c < pending.size(); ++c) {
      std::memcpy(frame->data[c], pending[c].data(), sizeof(float) * static_cast<size_t>(samples));
      pending[c].erase(pending[c].begin(), pending[c].begin() + samples);
    }
    frame->pts = nextPts;
    nextPts += samples;
    Encode(frame);
  }

  // A null frame flushes samples still held inside the converter. Each channel grows by the
  // capacity, the converter writes into that tail, and the unused part is cut off again.
  void Convert(const AVFrame *frame) {
    // An upper bound on the output for this input plus what the converter still buffers.
    const int capacity = LibSwResample.swr_get_out_samples(converter.get(), frame ? frame->nb_samples : 0);
    if (capacity <= 0) return;
    std::vector<uint8_t *> planes(pending.size());
    for (size_t c = 0; c < pending.size(); ++c) {
      pending[c].resize(pending[c].size() + static_cast<size_t>(capacity));
      // Taken after resize, which may move the buffer.
      planes[c] = reinterpret_cast<uint8_t *>(pending[c].data() + pending[c].size() - capacity);
    }
    const int produced = LibSwResample.swr_convert(converter.get(), planes.data(), capacity,
                                                   frame ? const_cast<const uint8_t **>(frame->extended_data) : nullptr,
                                                   frame ? frame->nb_samples : 0);
    Check(produced, "convert");
    // With a capacity of 1200 and 1152 produced, each channel shrinks by 48.
    for (auto &channel : pending) channel.resize(channel.size() - static_cast<size_t>(capacity - produced));
    // Whole encoder frames are sent while channel 0 holds enough; with 1152 and 3000 pending, two
    // frames go out and 696 samples wait.
    const size_t frameSize = static_cast<size_t>(encoder->frame_size);
    while (pending[0].size() >= frameSize) EncodePending(static_cast<int>(frameSize));
  }

  // A null packet flushes the decoder; each frame is converted and then unreferenced so the same
  // frame can receive the next one.
  void Decode(const AVPacket *pkt) {
    Check(LibAVCodec.avcodec_send_packet(decoder.get(), pkt), "decode");
    for (;;) {
      const int result = LibAVCodec.avcodec_receive_frame(decoder.get(), decoded.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      Check(result, "decode");
      Convert(decoded.get());
      LibAVUtil.av_frame_unref(decoded.get());
    }
  }

  // Packets of other streams are skipped but still unreferenced. The flush order is decoder,
  // converter, the last short frame, encoder and then the trailer, so no buffered samples are
  // lost.
  void Run() {
    PacketPtr input_packet(LibAVCodec.av_packet_alloc());
    while (LibAVFormat.av_read_frame(input.get(), input_packet.get()) >= 0) {
      if (input_packet->stream_index == audioIndex) Decode(input_packet.get());
      LibAVCodec.av_packet_unref(input_packet.get());
    }
    Decode(nullptr);
    Convert(nullptr);
    // The remainder, shorter than frame_size, goes out as one last smaller frame.
    if (!pending[0].empty()) EncodePending(static_cast<int>(pending[0].size()));
    Encode(nullptr);
    Check(LibAVFormat.av_write_trailer(output.get()), "trailer");
  }
};

void RunMinimal(const std::string &input, const std::string &output) {
  Minimal loop;
  loop.Open(input, output);
  loop.Run();
}

// ---- Child processes --------------------------------------------------------

int Child(const std::string &mode, const std::string &input, const std::string &output) {
  // Standard output carries only the elapsed time that the parent reads.
  LibAVUtil.av_log_set_level(AV_LOG_QUIET);
  // The timing also covers opening the files and setting up the codecs.
  const auto start = std::chrono::steady_clock::now();
  if (mode == "engine")
    RunEngine(input, output);
  else
    RunMinimal(input, output);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read back with atof in RunChild.
  std::printf("%.6f\n", seconds);
  return 0;
}

struct Measure {
  double seconds = 0;
  double peakMb = 0;
};

Measure RunChild(const std::string &mode, const std::string &input, const std::string &output) {
  // The mode is both the child's argument and the name used in error messages; the peak comes from
  // the child's resource usage.
  const ChildRun run = RunSelfAsChild({"--child", mode, input, output}, mode);
  return Measure{std::atof(run.output.c_str()), run.peakMb};
}

struct Result {
  double minutes;
  Measure engine, minimal;
};

Result Compare(const fs::path &dir, double minutes, int repeats) {
  testmedia::ToneSpec spec = testmedia::OggTone();
  spec.seconds = minutes * 60;
  std::fprintf(stderr, "writing a %.0f-minute OGG Vorbis file...\n", minutes);
  // The name uses whole minutes, giving in1.ogg and in10.ogg.
  const std::string input = testmedia::WriteTone(dir / ("in" + std::to_string(static_cast<int>(minutes)) + ".ogg"), spec);
  // Times start at 1e100 so the first run always sets the minimum, while peaks start at 0 and keep
  // the largest seen across runs.
  Result result{minutes, {1e100, 0}, {1e100, 0}};
  for (int r = 0; r < repeats; ++r) {
    // Alternating, so that a slow moment of the machine hits both alike.
    for (const char *mode : {"engine", "minimal"}) {
      // The engine publishes without replacing a file, so each run starts
      // from an empty place.
      const fs::path output = dir / (std::string(mode) + ".mp3");
      // Removed before each run so every conversion starts without an existing output file.
      fs::remove(output);
      const Measure m = RunChild(mode, input, output.string());
      Measure &best = std::strcmp(mode, "engine") == 0 ? result.engine : result.minimal;
      best.seconds = std::min(best.seconds, m.seconds);
      best.peakMb = std::max(best.peakMb, m.peakMb);
      std::fprintf(stderr, "  %4.0f min %-7s %7.3f s  %6.1f MB\n", minutes, mode, m.seconds, m.peakMb);
    }
  }
  return result;
}

}  // namespace
}  // namespace kelvaro::bench

int main(int argc, char **argv) {
  using namespace kelvaro::bench;
  try {
    kelvaro::testmedia::EnsureLibraries();
    // A child call has exactly four arguments after the program; any mode other than "engine" runs
    // the minimal loop.
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], argv[4]);
    // A non-numeric or zero count gives 0 from atoi and is raised to 1.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    kelvaro::testmedia::TempDir dir("kelvaro-bench");
    std::vector<Result> results;
    // results[0] holds the 1-minute input and results[1] the 10-minute one, which the growth line
    // below relies on.
    for (double minutes : {1.0, 10.0}) results.push_back(Compare(dir.Path(), minutes, repeats));

    std::printf("OGG Vorbis stereo 44.1 kHz -> MP3 192 kbit/s CBR (best of %d)\n", repeats);
    std::printf("%-6s %10s %10s %7s %9s %9s %9s\n", "input", "engine s", "minimal s", "ratio", "engine x",
                "eng. MB", "min. MB");
    // The ratio is engine time over minimal time; "engine x" is input seconds per wall second, so
    // 60 s converted in 2 s prints 30.0x.
    for (const Result &r : results)
      std::printf("%4.0fmin %10.3f %10.3f %7.3f %8.1fx %9.1f %9.1f\n", r.minutes, r.engine.seconds, r.minimal.seconds,
                  r.engine.seconds / r.minimal.seconds, r.minutes * 60 / r.engine.seconds, r.engine.peakMb,
                  r.minimal.peakMb);
    std::printf("engine peak RSS growth 1 -> 10 min: %.1f MB (target <= 4 MB; peak target <= 64 MB; ratio <= 1.05)\n",
                results[1].engine.peakMb - results[0].engine.peakMb);
  } catch (const std::exception &error) {
    // In a child the exit code 1 makes RunSelfAsChild throw in the parent, which then ends up here
    // too.
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
