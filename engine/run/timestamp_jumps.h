// Timestamps of a damaged file are checked, not trusted: a time further
// from where its stream stands than a discontinuity allows is a jump.
#pragma once

#include <cstdint>

namespace kelvaro {

// Whether `timeUs` lies more than `thresholdSeconds` away from `expectedUs`.
// Unknown times (AV_NOPTS_VALUE) never jump.
bool IsTimestampJump(int64_t timeUs, int64_t expectedUs, double thresholdSeconds);

// A decoded picture's time: its own, unless it jumps away from the end of
// the picture before it; then it follows on from there, so that one broken
// timestamp neither opens a hole in the output nor ends it early.
int64_t FollowOnPictureTime(int64_t pictureUs, int64_t previousEndUs, double thresholdSeconds);

}  // namespace kelvaro
