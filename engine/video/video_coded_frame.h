// What the encoder says about a picture it has coded, read from the packet
// it produced: whether it is a key frame, its quality, its picture type and
// its error sums (with PSNR on). Encoders no longer keep a coded-frame record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace kelvaro {

struct TCodedFrameFacts {
  bool KeyFrame = false;
  std::optional<int> Quality;  // lambda units; none when the encoder reports none
  AVPictureType PictureType = AV_PICTURE_TYPE_NONE;
  std::vector<uint64_t> ErrorSums;  // per plane, when the encoder computes them
};

// The quality statistics an encoder attaches to a packet: a 32-bit quality,
// the picture type, a count and that many 64-bit error sums, all little
// endian. A record shorter than it claims gives only what it holds.
void ReadQualityStats(const uint8_t *data, size_t size, TCodedFrameFacts &facts);

TCodedFrameFacts CodedFrameFactsOf(const AVPacket &packet);

}  // namespace kelvaro
