/*
 * Reads what an encoder reports about a coded picture. CodedFrameFactsOf takes the key-frame flag
 * from the packet and hands the packet's quality-statistics side data to ReadQualityStats, which
 * parses it.
 */
#include "engine/video/video_coded_frame.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "binding/media_libraries.h"

namespace kelvaro {

void ReadQualityStats(const uint8_t *data, size_t size, TCodedFrameFacts &facts) {
  if (!data || size < 5) return;
  facts.Quality = static_cast<int>(AV_RL32(data));
  facts.PictureType = static_cast<AVPictureType>(data[4]);
  // Without the count byte, quality and type are kept and ErrorSums is left as it was.
  if (size < 8) return;
  const size_t claimed = data[5];
  // A 28-byte record holds (28 - 8) / 8 = 2 sums, so a claimed count of 3 reads only 2.
  const size_t held = (size - 8) / 8;
  facts.ErrorSums.clear();
  for (size_t i = 0; i < claimed && i < held; ++i) facts.ErrorSums.push_back(AV_RL64(data + 8 + 8 * i));
}

TCodedFrameFacts CodedFrameFactsOf(const AVPacket &packet) {
  TCodedFrameFacts facts;
  facts.KeyFrame = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  size_t size = 0;
  const uint8_t *stats = LibAVCodec.av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &size);
  ReadQualityStats(stats, size, facts);
  return facts;
}

}  // namespace kelvaro
