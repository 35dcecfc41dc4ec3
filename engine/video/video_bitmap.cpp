/*
 * Allocates a 24-bit image whose rows are padded to 4 bytes and copies packed B,G,R picture rows
 * into and out of it. CreateHookBitmap works out the padded stride and refuses any size whose
 * pixel buffer would exceed INT_MAX bytes.
 */
#include "engine/video/video_bitmap.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kelvaro {

THookBitmap::THookBitmap(int width, int height, int stride)
    : width_(width), height_(height), stride_(stride), pixels_(static_cast<size_t>(stride) * height) {}

void THookBitmap::CopyFromPicture(const uint8_t *plane, int lineSize) {
  // Only the bytes both sides hold are copied, so a source row shorter than width * 3 fills just
  // part of each scan line.
  const int bytes = std::min(width_ * 3, lineSize);
  for (int row = 0; row < height_; ++row)
    std::memcpy(ScanLine(row), plane + static_cast<ptrdiff_t>(row) * lineSize, bytes);
}

void THookBitmap::CopyToPicture(uint8_t *plane, int lineSize) const {
  const int bytes = std::min(width_ * 3, lineSize);
  for (int row = 0; row < height_; ++row)
    std::memcpy(plane + static_cast<ptrdiff_t>(row) * lineSize, ScanLine(row), bytes);
}

std::unique_ptr<THookBitmap> CreateHookBitmap(int width, int height, TBitmapPixelFormat format) {
  if (format != TBitmapPixelFormat::pf24bit || width <= 0 || height <= 0) return nullptr;
  // Rounds width * 3 up to a multiple of 4: a width of 5 gives 15 bytes and a stride of 16.
  const int64_t stride = (int64_t{width} * 3 + 3) / 4 * 4;
  if (stride * height > INT_MAX) return nullptr;
  return std::make_unique<THookBitmap>(width, height, static_cast<int>(stride));
}

}  // namespace kelvaro
