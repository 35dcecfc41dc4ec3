/*
 * Builds a packet-level index of a file's first video stream that is not an attached picture, then
 * picks key-frame cut positions from that index. IndexVideoPackets opens the file through the
 * loaded library tables and reads every packet without decoding it. For each video packet it keeps
 * the time, rescaled to microseconds, and the key flag, then sorts them into presentation order.
 * ChooseCutPoints works only on the filled index. For each multiple of the piece length past the
 * first picture, it takes the nearest key frame and keeps the positions strictly increasing.
 */
#include "probe/video_index.h"

#include <algorithm>
#include <numeric>

#include "binding/av_ptr.h"
#include "binding/media_libraries.h"

namespace kelvaro {

bool IndexVideoPackets(const std::string &fileName, TVideoPacketIndex &index, std::string &error) {
  // Reset first, so a failed call never leaves data from an earlier file in the caller's index.
  index = TVideoPacketIndex{};
  AVFormatContext *opened = nullptr;
  if (const int result = LibAVFormat.avformat_open_input(&opened, fileName.c_str(), nullptr, nullptr); result < 0) {
    error = FileErrorText(fileName, result);
    return false;
  }
  const InputFormatContextPtr context(opened);
  if (const int result = LibAVFormat.avformat_find_stream_info(context.get(), nullptr); result < 0) {
    error = FileErrorText(fileName, result);
    return false;
  }
  int video = -1;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream *stream = context->streams[i];
    // Attached pictures, such as cover art, report the video type but hold a single still, so an
    // audio file with cover art gets the "no video stream" error.
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      video = static_cast<int>(i);
      break;
    }
  }
  if (video < 0) {
    error = fileName + ": no video stream";
    return false;
  }
  // start_time is already in AV_TIME_BASE units (microseconds), so it is stored without rescaling;
  // otherwise StartTimeUs stays 0.
  if (context->start_time != AV_NOPTS_VALUE) index.StartTimeUs = context->start_time;
  const AVRational timeBase = context->streams[video]->time_base;
  const PacketPtr packet(LibAVCodec.av_packet_alloc());
  if (!packet) {
    error = "av_packet_alloc failed";
    return false;
  }
  std::vector<std::pair<int64_t, bool>> packets;
  // A negative result, whether at end of file or on a read error, just ends the loop, so a
  // truncated file is indexed as far as it could be read.
  while (LibAVFormat.av_read_frame(context.get(), packet.get()) >= 0) {
    if (packet->stream_index == video) {
      if (packet->pts == AV_NOPTS_VALUE) {
        LibAVCodec.av_packet_unref(packet.get());
        error = fileName + ": a video packet has no timestamp";
        return false;
      }
      // Example: with a 1/90000 time base, pts 180000 becomes 2000000 µs.
      packets.emplace_back(LibAVUtil.av_rescale_q(packet->pts, timeBase, AVRational{1, AV_TIME_BASE}),
                           (packet->flags & AV_PKT_FLAG_KEY) != 0);
    }
    LibAVCodec.av_packet_unref(packet.get());
  }
  // Packets arrive in decode order, which reordered frames put out of time order. The stable sort
  // keeps equal times in read order, and each flag stays paired with its time.
  std::stable_sort(packets.begin(), packets.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[pts, key] : packets) {
    index.PtsUs.push_back(pts);
    index.KeyFrame.push_back(key);
  }
  // This is checked only after the whole read, because a video stream can exist yet yield no
  // packets.
  if (index.PtsUs.empty()) {
    error = fileName + ": the video stream has no pictures";
    return false;
  }
  return true;
}

std::vector<size_t> ChooseCutPoints(const TVideoPacketIndex &index, int64_t pieceUs) {
  std::vector<size_t> cuts;
  // A non-positive piece length would never move the target forward, so it gives no cuts.
  if (pieceUs <= 0 || index.PtsUs.empty()) return cuts;
  const int64_t first = index.PtsUs.front();
  // Targets stay strictly before the last picture. With the first at 0, the last at 10 s and 4 s
  // pieces, the targets are 4 s and 8 s.
  for (int64_t target = first + pieceUs; target < index.PtsUs.back(); target += pieceUs) {
    size_t best = 0;
    int64_t bestDistance = INT64_MAX;
    // The scan starts at 1, so the first picture is never a cut; best == 0 means no key frame was
    // found. Because the comparison is strict, a tie keeps the earlier frame.
    for (size_t i = 1; i < index.PtsUs.size(); ++i) {
      if (!index.KeyFrame[i]) continue;
      const int64_t distance = index.PtsUs[i] > target ? index.PtsUs[i] - target : target - index.PtsUs[i];
      if (distance < bestDistance) {
        best = i;
        bestDistance = distance;
      }
    }
    // Targets closer together than the key-frame spacing can pick the same frame again. For
    // example, if the only later key frame is at 10 s and the targets are 3, 6 and 9 s, that frame
    // is pushed once.
    if (best > 0 && (cuts.empty() || best > cuts.back())) cuts.push_back(best);
  }
  return cuts;
}

}  // namespace kelvaro
