// The time-range gate of the video hook modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/video/video_hook_gate.h"

namespace kelvaro {
namespace {

const char *Name(THookAction action) {
  switch (action) {
    case haContinue: return "continue";
    case haIgnore: return "ignore";
    case haStop: return "stop";
  }
  return "?";
}

TEST(HookGate, RunsModulesOnlyInsideTheRangesAndStopsAfterTheLast) {
  const std::vector<THookTimeRange> ranges = {{1000000, 2000000}, {5000000, 6000000}};
  struct Step {
    int64_t ptsMs;
    THookAction action;
    int32_t indexAfter;
  };
  // One run, picture by picture, as the engine calls the gate.
  const std::vector<Step> steps = {
      {0, haIgnore, 0},      {999, haIgnore, 0},    {1000, haContinue, 0}, {2000, haContinue, 0},
      {2001, haIgnore, 0},   {4999, haIgnore, 0},   {5000, haContinue, 1}, {6000, haContinue, 1},
      {6001, haStop, 1},
  };
  int32_t index = 0;
  for (const Step &step : steps) {
    EXPECT_STREQ(Name(GateHookRanges(ranges, index, step.ptsMs * 1000)), Name(step.action)) << step.ptsMs << " ms";
    EXPECT_EQ(index, step.indexAfter) << step.ptsMs << " ms";
  }
}

TEST(HookGate, EdgeCasesOfTheRangeList) {
  int32_t index = 0;
  EXPECT_EQ(GateHookRanges({}, index, 123), haContinue) << "no ranges: nothing is gated";
  // A picture past the first range's end but before the second's start is
  // skipped, not stopped: only the last range ends the hooking.
  const std::vector<THookTimeRange> ranges = {{0, 10}, {100, 200}};
  EXPECT_EQ(GateHookRanges(ranges, index, 50), haIgnore);
  // Once the search has moved on, an earlier range is not looked at again.
  index = 1;
  EXPECT_EQ(GateHookRanges(ranges, index, 5), haIgnore);
  // A single range with a negative start (an unreadable start) still opens.
  const std::vector<THookTimeRange> negative = {{-1000, 5000}};
  index = 0;
  EXPECT_EQ(GateHookRanges(negative, index, 0), haContinue);
  EXPECT_EQ(GateHookRanges(negative, index, 5001), haStop);
}

}  // namespace
}  // namespace kelvaro
