/*
 * Turns an output picture size into an error text. The result is empty when each side and the
 * pixel count fit the platform limits; otherwise it is one sentence naming the size, any padding
 * and both limits.
 */
#include "engine/video/video_size_limits.h"

namespace kelvaro {

std::string PictureSizeProblem(int64_t width, int64_t height, int64_t padWidth, int64_t padHeight) {
  // Each side is checked first, so the product cannot overflow.
  if (width <= kMaxPictureSide && height <= kMaxPictureSide && width * height <= kMaxPicturePixels) return {};
  std::string text = "The output picture " + std::to_string(width) + "x" + std::to_string(height);
  // Padding is named only when either pad is positive, so a size without padding reads as just
  // WIDTHxHEIGHT.
  if (padWidth > 0 || padHeight > 0)
    text += " (padding " + std::to_string(padWidth) + "x" + std::to_string(padHeight) + " included)";
  return text + " is too large: at most " + std::to_string(kMaxPictureSide) + " pixels a side and " +
         std::to_string(kMaxPicturePixels) + " pixels in all";
}

}  // namespace kelvaro
