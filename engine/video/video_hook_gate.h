// Which pictures the video hook modules see when the caller gave time
// ranges instead of a before-hook handler.
#pragma once

#include <cstdint>
#include <span>

#include "engine/events.h"

namespace kelvaro {

// THookTimeRange (engine_events.h): one range of picture times, in
// microseconds, both ends included.

// The action for the picture at `ptsUs`, with `ranges` sorted by their end:
// haContinue inside a range, haIgnore outside, haStop once the picture is
// past the last range's end (the caller then stops hooking for the run).
// The search starts at `rangeIndex` and leaves it at the range found, so a
// run walks the list once. Without ranges every picture is hooked.
THookAction GateHookRanges(std::span<const THookTimeRange> ranges, int32_t &rangeIndex, int64_t ptsUs);

}  // namespace kelvaro
