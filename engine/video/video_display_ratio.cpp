#include "engine/video/video_display_ratio.h"

#include <string_view>

#include "binding/media_libraries.h"

namespace kelvaro {

AVRational KeepDisplayAspect(int sourceWidth, int sourceHeight, AVRational sourceSampleAspect, int width, int height,
                             int maxTerm) {
  constexpr int kMaxSize = 65535;  // no picture of the libraries is larger
  if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0 || maxTerm <= 0) return {0, 1};
  if (sourceWidth > kMaxSize || sourceHeight > kMaxSize || width > kMaxSize || height > kMaxSize) return {0, 1};
  if (sourceSampleAspect.num <= 0 || sourceSampleAspect.den <= 0) sourceSampleAspect = {1, 1};
  // With the source aspect in 16-bit terms the products below stay far
  // from overflowing; no real aspect needs more.
  AVRational sar{};
  LibAVUtil.av_reduce(&sar.num, &sar.den, sourceSampleAspect.num, sourceSampleAspect.den, kMaxSize);
  AVRational result{};
  LibAVUtil.av_reduce(&result.num, &result.den, int64_t{sourceWidth} * sar.num * height,
                      int64_t{sourceHeight} * sar.den * width, maxTerm);
  return result;
}

int SampleAspectLimit(const AVCodec *encoder) {
  if (!encoder) return 65535;
  const std::string_view name = encoder->name;
  for (const std::string_view eightBit : {"mpeg4", "libxvid", "h263", "h263p", "flv", "rv10", "rv20"})
    if (name == eightBit) return 255;
  return 65535;
}

}  // namespace kelvaro
