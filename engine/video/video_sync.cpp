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
  if (sync && Representable(inputTicks)) {
    const double vdelta = inputTicks - static_cast<double>(input.SyncOpts);
    if (vdelta < -1.1)
      count = 0;
    else if (input.VideoSyncMethod == 2)
      decision.SyncOpts = RoundHalfEven(inputTicks);
    else if (vdelta > 1.1)
      count = std::min<int64_t>(RoundHalfEven(vdelta), INT32_MAX);
  } else if (!sync && Representable(inputTicks)) {
    decision.SyncOpts = RoundHalfEven(inputTicks);
  }
  char line[64] = "";
  if (count == 0) {
    decision.Dropped = 1;
    std::snprintf(line, sizeof line, "*** drop!");
  } else if (count > 1) {
    decision.Duplicated = static_cast<int32_t>(count - 1);
    std::snprintf(line, sizeof line, "*** %d dup!", decision.Duplicated);
  }
  if (input.Verbose > 2) decision.LogLine = line;
  const int64_t left = int64_t{input.MaxFrames} - input.FrameNumber;
  decision.Count = static_cast<int>(std::max<int64_t>(0, std::min(count, left)));
  return decision;
}

}  // namespace kelvaro
