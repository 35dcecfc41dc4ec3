// The picture a custom frame hook sees: a plain top-down image of 24-bit
// pixels in blue, green, red order, rows padded to 4 bytes. It belongs to
// the engine, so nothing below the window needs a toolkit; the window can
// wrap the scan lines in its own image type without copying.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvaro {

// The only layout the hook's picture conversion produces.
enum class TBitmapPixelFormat { pf24bit };

class THookBitmap {
 public:
  THookBitmap(int width, int height, int stride);
  THookBitmap(const THookBitmap &) = delete;
  THookBitmap &operator=(const THookBitmap &) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return stride_; }  // bytes from one scan line to the next
  TBitmapPixelFormat PixelFormat() const { return TBitmapPixelFormat::pf24bit; }
  // Row 0 is the top row. No range check: rows 0 .. Height() - 1.
  uint8_t *ScanLine(int row) { return pixels_.data() + static_cast<size_t>(row) * stride_; }
  const uint8_t *ScanLine(int row) const { return pixels_.data() + static_cast<size_t>(row) * stride_; }

  // The canvas lock. The engine holds it while the custom hook runs, so a
  // handler, or another thread that paints the same bitmap, may draw
  // safely; it may be taken again by the thread that holds it.
  void lock() { canvas_.lock(); }
  void unlock() { canvas_.unlock(); }
  bool try_lock() { return canvas_.try_lock(); }

  // Rows of a packed B,G,R picture (plane 0, `lineSize` bytes apart) in and
  // out, row for row; no more than a row of either side holds is copied.
  void CopyFromPicture(const uint8_t *plane, int lineSize);
  void CopyToPicture(uint8_t *plane, int lineSize) const;

 private:
  int width_, height_, stride_;
  std::vector<uint8_t> pixels_;
  std::recursive_mutex canvas_;
};

// A new black bitmap; none for a size that is not positive or whose pixels
// would not fit in an int's worth of bytes.
std::unique_ptr<THookBitmap> CreateHookBitmap(int width, int height, TBitmapPixelFormat format);

}  // namespace kelvaro
