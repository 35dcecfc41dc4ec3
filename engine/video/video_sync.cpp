#include "engine/video/video_sync.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelvaro {

namespace {

// A clock value that cannot become a counter (no time base, a timestamp
// far outside the counter's range) leaves the counter where it is rather
// than turning into an undefined conversion.
bool Representable(double value) { return std::isfinite(value) && std::fabs(value) < 9.0e18; }

}  // namespace

int64_t RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double rest = value - floor;
  auto whole = static_cast<int64_t>(floor);
  if (rest > 0.5 || (rest == 0.5 && whole % 2 != 0)) ++whole;
  return whole;
}

TVideoSyncDecision DecideVideoSync(const TVideoSyncInput &input) {
  TVideoSyncDecision decision;
  decision.SyncOpts = input.SyncOpts;
  const double tb = input.TimeBase;
  const double inputTicks = tb != 0 ? input.InputSeconds / tb : NAN;
  const bool sync = input.VideoSyncMethod > 0 || (input.VideoSyncMethod != 0 && tb > 0.001);
  int64_t count = 1;
  int64_t repeats = 0;
  if (sync && Representable(inputTicks)) {
    const double vdelta = inputTicks - static_cast<double>(input.SyncOpts);
    // An early picture whose nearest slot is already taken is dropped:
    // written late it would put the sound ahead of the picture, which
    // viewers notice at half the delay they accept the other way.
    if (vdelta < (input.VideoSyncMethod == 2 ? -1.1 : -0.5))
      count = 0;
    else if (input.VideoSyncMethod == 2)
      decision.SyncOpts = RoundHalfEven(inputTicks);
    else if (vdelta > 1.1)
      // A gap in the source's times (a variable-rate source, a rate
      // change): as many slots as ever, but the picture before stays on
      // through the gap and this one takes the last of them, rather than
      // showing from the first, several frames early.
      repeats = std::min<int64_t>(RoundHalfEven(vdelta) - 1, INT32_MAX - 1);
  } else if (!sync && Representable(inputTicks)) {
    decision.SyncOpts = RoundHalfEven(inputTicks);
  }
  char line[64] = "";
  if (count == 0) {
    decision.Dropped = 1;
    std::snprintf(line, sizeof line, "*** drop!");
  } else if (repeats > 0) {
    decision.Duplicated = static_cast<int32_t>(repeats);
    std::snprintf(line, sizeof line, "*** %d dup!", decision.Duplicated);
  }
  if (input.Verbose > 2) decision.LogLine = line;
  const int64_t left = std::max<int64_t>(0, int64_t{input.MaxFrames} - input.FrameNumber);
  decision.RepeatLast = static_cast<int>(std::min(repeats, left));
  decision.Count = static_cast<int>(std::min(count, left - decision.RepeatLast));
  return decision;
}

}  // namespace kelvaro
