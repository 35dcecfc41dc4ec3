// The largest picture Kelvaro makes, known to the engine (padding, sizes
// from option text) and to the front ends (their size choices): a side
// beyond 16384 or a picture beyond 64 M pixels (96 MB in 4:2:0, and
// encoders keep several) would convert for minutes before failing or fill
// memory, so such a size is refused before a run starts.
#pragma once

#include <cstdint>

namespace kelvaro {

constexpr int kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{8192} * 8192;

}  // namespace kelvaro
