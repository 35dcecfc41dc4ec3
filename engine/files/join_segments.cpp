/*
 * Opens every video piece and the optional sound, checks that each piece's video stream matches
 * the first piece's, and writes a copy of both streams to a temporary output that the guard
 * deletes on any early return. Packets come from NextPacket, which keeps only the stream OpenInput
 * chose. Each turn writes whichever pending packet is earlier in microseconds; video packets are
 * first shifted to their piece's start. Only after the trailer is written and the file is
 * published is the guard's name cleared.
 */
#include "engine/files/join_segments.h"

#include <cstring>

#include "binding/av_ptr.h"
#include "binding/media_libraries.h"
#include "platform/temporary_outputs.h"

namespace kelvaro {

namespace {

// The common clock: piece starts are given in it, and packets of the two streams are compared in
// it.
constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// A demuxer and the index of the first stream of the wanted kind; -1 until OpenInput finds one.
struct TOpenedInput {
  InputFormatContextPtr Context;
  int Stream = -1;
};

// Any further streams of the same kind are ignored, since only the first match is recorded.
bool OpenInput(const std::string &fileName, AVMediaType type, TOpenedInput &input, std::string &error) {
  AVFormatContext *opened = nullptr;
  if (const int result = LibAVFormat.avformat_open_input(&opened, fileName.c_str(), nullptr, nullptr); result < 0) {
    error = FileErrorText(fileName, result);
    return false;
  }
  // Owned from here, so a failed probe or a missing stream still closes the demuxer.
  input.Context.reset(opened);
  if (const int result = LibAVFormat.avformat_find_stream_info(opened, nullptr); result < 0) {
    error = FileErrorText(fileName, result);
    return false;
  }
  for (unsigned i = 0; i < opened->nb_streams; ++i)
    if (opened->streams[i]->codecpar->codec_type == type) {
      input.Stream = static_cast<int>(i);
      return true;
    }
  error = fileName + (type == AVMEDIA_TYPE_VIDEO ? ": no video stream" : ": no audio stream");
  return false;
}

// Pieces encoded with one set of settings share their stream headers; any
// difference would give a file that plays wrong from the seam on.
bool SameStream(const AVCodecParameters &a, const AVCodecParameters &b) {
  // Extradata sizes are compared before memcmp, so it reads only bytes both buffers have; two
  // empty extradata compare equal without touching their pointers.
  return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height && a.format == b.format &&
         a.extradata_size == b.extradata_size &&
         (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, static_cast<size_t>(a.extradata_size)) == 0);
}

// Reads the next packet of `input`'s chosen stream; false at its end.
bool NextPacket(TOpenedInput &input, AVPacket *packet) {
  // A read error ends the stream just as the end of the file does. Packets of other streams are
  // unreferenced so the next read gets a blank packet.
  while (LibAVFormat.av_read_frame(input.Context.get(), packet) >= 0) {
    if (packet->stream_index == input.Stream) return true;
    LibAVCodec.av_packet_unref(packet);
  }
  return false;
}

}  // namespace

bool JoinSegments(const TJoinRequest &request, std::string &error) {
  // Every piece needs a start of its own, so the two lists must be the same length.
  if (request.Pieces.empty() || request.Pieces.size() != request.PieceStartsUs.size()) {
    error = "nothing to join";
    return false;
  }
  std::vector<TOpenedInput> pieces(request.Pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!OpenInput(request.Pieces[i], AVMEDIA_TYPE_VIDEO, pieces[i], error)) return false;
    // For i == 0 the first piece is compared with itself, which always matches.
    const AVCodecParameters &first = *pieces[0].Context->streams[pieces[0].Stream]->codecpar;
    if (!SameStream(first, *pieces[i].Context->streams[pieces[i].Stream]->codecpar)) {
      error = request.Pieces[i] + ": its video stream differs from the first piece's; the pieces cannot be joined";
      return false;
    }
  }
  TOpenedInput sound;
  if (!request.Sound.empty() && !OpenInput(request.Sound, AVMEDIA_TYPE_AUDIO, sound, error)) return false;

  int code = 0;
  // On failure `code` holds the library's cause, which goes into the message.
  const std::string temporary = CreateTemporaryOutput(request.Output, code);
  if (temporary.empty()) {
    error = WithLibraryCause("Could not open '" + request.Output + "'", code);
    return false;
  }
  // Anything that fails below leaves no file behind.
  struct TTemporary {
    std::string Name;
    ~TTemporary() { DiscardTemporaryOutput(Name); }
  } guard{temporary};

  AVFormatContext *allocated = nullptr;
  // The container is guessed from the final name, not from the temporary one the file is written
  // under.
  const AVOutputFormat *format = LibAVFormat.av_guess_format(nullptr, request.Output.c_str(), nullptr);
  if (const int result = LibAVFormat.avformat_alloc_output_context2(&allocated, format, nullptr, temporary.c_str());
      result < 0 || !allocated) {
    error = FileErrorText(request.Output, result < 0 ? result : AVERROR(ENOMEM));
    return false;
  }
  OutputFormatContextPtr output(allocated);
  // Streams copied as they are; the muxer chooses its own codec tags.
  const auto addStream = [&](const TOpenedInput &input) -> AVStream * {
    const AVStream *in = input.Context->streams[input.Stream];
    AVStream *out = LibAVFormat.avformat_new_stream(output.get(), nullptr);
    if (!out || LibAVCodec.avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return nullptr;
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    out->sample_aspect_ratio = in->sample_aspect_ratio;
    out->avg_frame_rate = in->avg_frame_rate;
    LibAVUtil.av_dict_copy(&out->metadata, in->metadata, 0);
    return out;
  };
  // Only the first piece's stream parameters go into the output; SameStream has made sure the
  // others carry the same ones.
  AVStream *videoOut = addStream(pieces[0]);
  AVStream *soundOut = sound.Context ? addStream(sound) : nullptr;
  if (!videoOut || (sound.Context && !soundOut)) {
    error = "Could not add the joined streams to '" + request.Output + "'";
    return false;
  }
  // The file's tags come with the sound (converted from the whole source).
  LibAVUtil.av_dict_copy(&output->metadata, (sound.Context ? sound : pieces[0]).Context->metadata, 0);
  if (const int result = LibAVFormat.avio_open(&output->pb, temporary.c_str(), AVIO_FLAG_WRITE); result < 0) {
    error = FileErrorText(request.Output, result);
    return false;
  }
  if (const int result = LibAVFormat.avformat_write_header(output.get(), nullptr); result < 0) {
    error = FileErrorText(request.Output, result);
    return false;
  }

  const PacketPtr videoPacket(LibAVCodec.av_packet_alloc());
  const PacketPtr soundPacket(LibAVCodec.av_packet_alloc());
  if (!videoPacket || !soundPacket) {
    error = "av_packet_alloc failed";
    return false;
  }
  // The piece being read; nextVideo moves to the next piece only when the current one has no
  // packets left.
  size_t piece = 0;
  // The next video packet, moved to its piece's place in the source; false
  // after the last piece.
  const auto nextVideo = [&]() {
    while (piece < pieces.size()) {
      if (NextPacket(pieces[piece], videoPacket.get())) {
        const AVRational base = pieces[piece].Context->streams[pieces[piece].Stream]->time_base;
        // Example: a piece starting at 2,000,000 µs in a stream with time base 1/90000 gives a
        // shift of 180,000 ticks, added to both pts and dts before they are rescaled to the
        // output.
        const int64_t shift = LibAVUtil.av_rescale_q(request.PieceStartsUs[piece], kMicroseconds, base);
        if (videoPacket->pts != AV_NOPTS_VALUE) videoPacket->pts += shift;
        if (videoPacket->dts != AV_NOPTS_VALUE) videoPacket->dts += shift;
        LibAVCodec.av_packet_rescale_ts(videoPacket.get(), base, videoOut->time_base);
        videoPacket->stream_index = videoOut->index;
        // A byte position in the piece means nothing in the output, so it is cleared.
        videoPacket->pos = -1;
        return true;
      }
      ++piece;
    }
    return false;
  };
  const auto nextSound = [&]() {
    if (!sound.Context || !NextPacket(sound, soundPacket.get())) return false;
    LibAVCodec.av_packet_rescale_ts(soundPacket.get(), sound.Context->streams[sound.Stream]->time_base,
                                    soundOut->time_base);
    soundPacket->stream_index = soundOut->index;
    soundPacket->pos = -1;
    return true;
  };
  const auto timeOf = [](const AVPacket &packet, const AVStream *stream) {
    const int64_t ts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    // A packet with neither dts nor pts gets INT64_MIN and so is written before any timed packet
    // of the other stream.
    return ts == AV_NOPTS_VALUE ? INT64_MIN : LibAVUtil.av_rescale_q(ts, stream->time_base, kMicroseconds);
  };
  bool haveVideo = nextVideo(), haveSound = nextSound();
  while (haveVideo || haveSound) {
    // When the two times are equal, video is written first.
    const bool takeVideo =
        haveVideo && (!haveSound || timeOf(*videoPacket, videoOut) <= timeOf(*soundPacket, soundOut));
    AVPacket *packet = takeVideo ? videoPacket.get() : soundPacket.get();
    // The muxer takes the packet's data over and leaves it blank.
    if (const int result = LibAVFormat.av_interleaved_write_frame(output.get(), packet); result < 0) {
      error = FileErrorText(request.Output, result);
      return false;
    }
    if (takeVideo)
      haveVideo = nextVideo();
    else
      haveSound = nextSound();
  }
  if (const int result = LibAVFormat.av_write_trailer(output.get()); result < 0) {
    error = FileErrorText(request.Output, result);
    return false;
  }
  // The file is closed before publishing so that it is complete under its final name.
  LibAVFormat.avio_closep(&output->pb);
  // Attempt 0 gives the requested name and later attempts give none, so the output is never
  // published under another name.
  const TOutputNameRule exactly = [&request](int attempt) { return attempt == 0 ? request.Output : std::string(); };
  if (PublishTemporaryOutput(temporary, exactly, code).empty()) {
    error = WithLibraryCause("Could not open '" + request.Output + "'", code);
    return false;
  }
  // Cleared so the guard no longer deletes the file, which is now published.
  guard.Name.clear();
  return true;
}

}  // namespace kelvaro
