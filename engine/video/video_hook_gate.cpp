/*
 * Maps a picture time to a hook action, scanning the sorted ranges forward from the remembered
 * index.
 */
#include "engine/video/video_hook_gate.h"

namespace kelvaro {

THookAction GateHookRanges(std::span<const THookTimeRange> ranges, int32_t &rangeIndex, int64_t ptsUs) {
  if (ranges.empty()) return haContinue;
  const auto count = static_cast<int32_t>(ranges.size());
  for (int32_t i = rangeIndex < 0 ? 0 : rangeIndex; i < count; ++i) {
    const THookTimeRange &range = ranges[static_cast<size_t>(i)];
    if (range.StartUs <= ptsUs && ptsUs <= range.EndUs) {
      rangeIndex = i;
      return haContinue;
    }
    // haStop comes only past the last range's end; a picture in an earlier gap gets haIgnore.
    if (i == count - 1 && range.EndUs < ptsUs) return haStop;
  }
  return haIgnore;
}

}  // namespace kelvaro
