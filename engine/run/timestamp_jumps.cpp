#include "engine/run/timestamp_jumps.h"

#include <cmath>

extern "C" {
#include <libavutil/avutil.h>
}

namespace kelvaro {

bool IsTimestampJump(int64_t timeUs, int64_t expectedUs, double thresholdSeconds) {
  if (timeUs == AV_NOPTS_VALUE || expectedUs == AV_NOPTS_VALUE) return false;
  // In doubles: the two may be at opposite ends of the 64-bit range.
  const double distanceUs = std::fabs(static_cast<double>(timeUs) - static_cast<double>(expectedUs));
  return distanceUs > thresholdSeconds * AV_TIME_BASE;
}

int64_t FollowOnPictureTime(int64_t pictureUs, int64_t previousEndUs, double thresholdSeconds) {
  return IsTimestampJump(pictureUs, previousEndUs, thresholdSeconds) ? previousEndUs : pictureUs;
}

}  // namespace kelvaro
