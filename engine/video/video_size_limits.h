// The output picture's size checked against the largest Kelvaro makes,
// before the run starts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/picture_limits.h"

namespace kelvaro {

// Empty when a `width` x `height` output picture (padding included) is
// within the limits, else the reason, naming the size and the padding.
std::string PictureSizeProblem(int64_t width, int64_t height, int64_t padWidth, int64_t padHeight);

}  // namespace kelvaro
