#include "engine/video/video_repeat_bound.h"

#include <algorithm>
#include <cmath>

namespace kelvaro {

int64_t PicturesBeforeRecordingTime(int64_t syncOpts, const TVideoRepeatLimits &limits) {
  if (limits.RecordingTimeUs == INT64_MAX || !(limits.TimeBase > 0)) return INT64_MAX;
  // The first counter value at or past the limit; a hair of tolerance so
  // that a limit on a picture boundary does not let one more in.
  const double limitTicks = std::ceil(static_cast<double>(limits.RecordingTimeUs) / 1e6 / limits.TimeBase - 1e-6);
  if (!(limitTicks < 9.0e18)) return INT64_MAX;
  return std::max<int64_t>(0, static_cast<int64_t>(limitTicks) - syncOpts);
}

TVideoSyncDecision BoundVideoRepeats(TVideoSyncDecision decision, const TVideoRepeatLimits &limits) {
  // The slots this picture fills: the last picture repeated through a gap,
  // then its own copies.
  const int64_t slots = int64_t{decision.RepeatLast} + decision.Count;
  if (slots > 1 && limits.TimeBase > 0) {
    const double endSeconds = static_cast<double>(decision.SyncOpts + slots) * limits.TimeBase;
    const bool beyond = limits.PlausibleEndSeconds >= 0
                            ? endSeconds > limits.PlausibleEndSeconds
                            : static_cast<double>(slots - 1) * limits.TimeBase > limits.MaxGapSeconds;
    if (beyond) {
      decision.RepeatLast = 0;
      decision.Count = std::min(decision.Count, 1);
      decision.Duplicated = 0;
    }
  }
  const int64_t room = PicturesBeforeRecordingTime(decision.SyncOpts, limits);
  if (room < int64_t{decision.RepeatLast} + decision.Count) {
    decision.RepeatLast = static_cast<int>(std::min<int64_t>(decision.RepeatLast, room));
    decision.Count = static_cast<int>(std::min<int64_t>(decision.Count, room - decision.RepeatLast));
    decision.Duplicated =
        std::min(decision.Duplicated, static_cast<int32_t>(decision.RepeatLast + std::max(0, decision.Count - 1)));
  }
  return decision;
}

bool MayShowLastPictureUntil(double endTicks, int64_t syncOpts, const TVideoRepeatLimits &limits) {
  if (!(limits.TimeBase > 0)) return false;
  if (limits.PlausibleEndSeconds >= 0) return endTicks * limits.TimeBase <= limits.PlausibleEndSeconds;
  return (endTicks - static_cast<double>(syncOpts)) * limits.TimeBase <= limits.MaxGapSeconds;
}

}  // namespace kelvaro
