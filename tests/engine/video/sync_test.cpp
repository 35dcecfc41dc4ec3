// The drop / write / duplicate decision of one picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/video/video_repeat_bound.h"
#include "engine/video/video_sync.h"

namespace kelvaro {
namespace {

TEST(VideoSync, DecidesDropsAndDuplicatesFromTheClocks) {
  struct Case {
    const char *what;
    int method;
    double timeBase;
    double inputTicks;  // the input time in time-base units
    int64_t syncOpts;
    int32_t maxFrames, frameNumber;
    int verbose;
    // expected
    int repeatLast;
    int count;
    int64_t syncOptsAfter;
    int32_t dropped, duplicated;
    std::string line;
  };
  const double tb = 1.0 / 32;  // exact in binary, so ties stay ties
  const std::vector<Case> cases = {
      // More than 1.1 late: round(late) slots, the last picture shown on
      // through all but the last, which is this picture's.
      {"2.6 late: 2 repeats of the last, then it", 1, tb, 12.6, 10, INT32_MAX, 0, 3, 2, 1, 10, 0, 2, "*** 2 dup!"},
      {"not verbose enough: no line", 1, tb, 12.6, 10, INT32_MAX, 0, 2, 2, 1, 10, 0, 2, ""},
      {"1.2 early: dropped", 1, tb, 8.8, 10, INT32_MAX, 0, 3, 0, 0, 10, 1, 0, "*** drop!"},
      {"1.1 either way: once", 1, tb, 11.1, 10, INT32_MAX, 0, 3, 0, 1, 10, 0, 0, ""},
      {"0.5 early (a tie): once", 1, tb, 9.5, 10, INT32_MAX, 0, 3, 0, 1, 10, 0, 0, ""},
      {"0.6 early: its slot is taken, dropped", 1, tb, 9.4, 10, INT32_MAX, 0, 3, 0, 0, 10, 1, 0, "*** drop!"},
      {"method 2 keeps one 1.1 early", 2, tb, 8.9, 10, INT32_MAX, 0, 3, 0, 1, 9, 0, 0, ""},
      {"tie rounds to even (2.5 -> 2)", 1, tb, 12.5, 10, INT32_MAX, 0, 3, 1, 1, 10, 0, 1, "*** 1 dup!"},
      {"tie rounds to even (3.5 -> 4)", 1, tb, 13.5, 10, INT32_MAX, 0, 3, 3, 1, 10, 0, 3, "*** 3 dup!"},
      {"method 2 moves the counter instead", 2, tb, 12.6, 10, INT32_MAX, 0, 3, 0, 1, 13, 0, 0, ""},
      {"method 2 still drops", 2, tb, 8.8, 10, INT32_MAX, 0, 3, 0, 0, 10, 1, 0, "*** drop!"},
      {"automatic, 1/25: on", -1, 1.0 / 25, 26.0, 0, INT32_MAX, 0, 3, 25, 1, 0, 0, 25, "*** 25 dup!"},
      {"automatic, 1/2000: off, counter follows", -1, 1.0 / 2000, 2000.0, 0, INT32_MAX, 0, 3, 0, 1, 2000, 0, 0, ""},
      {"off: counter rounded half to even", 0, tb, 12.5, 3, INT32_MAX, 0, 3, 0, 1, 12, 0, 0, ""},
      {"capped by the frame limit, counted before", 1, tb, 13.6, 10, 11, 9, 3, 2, 0, 10, 0, 3, "*** 3 dup!"},
      {"limit reached: nothing written", 1, tb, 10.0, 10, 10, 10, 3, 0, 0, 10, 0, 0, ""},
      {"no time base: once, counter kept", 1, 0.0, 0.0, 7, INT32_MAX, 0, 3, 0, 1, 7, 0, 0, ""},
  };
  for (const Case &c : cases) {
    TVideoSyncInput input;
    input.VideoSyncMethod = c.method;
    input.TimeBase = c.timeBase;
    input.InputSeconds = c.timeBase ? c.inputTicks * c.timeBase : 1.0;
    input.SyncOpts = c.syncOpts;
    input.MaxFrames = c.maxFrames;
    input.FrameNumber = c.frameNumber;
    input.Verbose = c.verbose;
    const TVideoSyncDecision d = DecideVideoSync(input);
    EXPECT_EQ(d.RepeatLast, c.repeatLast) << c.what;
    EXPECT_EQ(d.Count, c.count) << c.what;
    EXPECT_EQ(d.SyncOpts, c.syncOptsAfter) << c.what;
    EXPECT_EQ(d.Dropped, c.dropped) << c.what;
    EXPECT_EQ(d.Duplicated, c.duplicated) << c.what;
    EXPECT_EQ(d.LogLine, c.line) << c.what;
  }
}

TEST(VideoSync, HugeClockJumpsStayDefined) {
  TVideoSyncInput input;
  input.VideoSyncMethod = 1;
  input.TimeBase = 1.0 / 25;
  input.InputSeconds = 1e300;
  input.SyncOpts = 5;
  const TVideoSyncDecision d = DecideVideoSync(input);
  EXPECT_EQ(d.Count, 1);
  EXPECT_EQ(d.SyncOpts, 5);
  input.InputSeconds = 1e9;  // 2.5e10 frames late: as many as an int can count
  EXPECT_EQ(DecideVideoSync(input).Duplicated, INT32_MAX - 1);
  EXPECT_EQ(DecideVideoSync(input).RepeatLast, INT32_MAX - 1);
}

}  // namespace
// A gap in the source's times is filled with the picture written last; a
// damaged timestamp opens such a gap too, and it must neither run past the
// recording time nor past where the source can plausibly reach.
TEST(VideoRepeats, AGapsRepeatsStopAtTheRecordingTimeAndThePlausibleEnd) {
  struct Case {
    const char *name;
    int repeatLast, count;
    double plausibleEndSeconds;
    int64_t recordingTimeUs;
    int wantRepeatLast, wantCount;
  };
  const Case cases[] = {
      {"a short gap inside the source", 3, 1, 100.0, INT64_MAX, 3, 1},
      {"a jump far past the source's end", 24'999, 1, 10.0, INT64_MAX, 0, 1},
      {"a jump inside a broken declared length, with t=1", 24'999, 1, 3.0e6, 1'000'000, 15, 0},
      {"copies of the picture itself, with t=1", 0, 40, 100.0, 1'000'000, 0, 15},
  };
  for (const Case &c : cases) {
    TVideoSyncDecision decision;
    decision.SyncOpts = 10;  // ten pictures of 1/25 s written so far
    decision.RepeatLast = c.repeatLast;
    decision.Count = c.count;
    decision.Duplicated = c.repeatLast + c.count - 1;
    TVideoRepeatLimits limits;
    limits.TimeBase = 1.0 / 25;
    limits.PlausibleEndSeconds = c.plausibleEndSeconds;
    limits.RecordingTimeUs = c.recordingTimeUs;
    const TVideoSyncDecision bounded = BoundVideoRepeats(decision, limits);
    EXPECT_EQ(bounded.RepeatLast, c.wantRepeatLast) << c.name;
    EXPECT_EQ(bounded.Count, c.wantCount) << c.name;
    EXPECT_LE(bounded.Duplicated, bounded.RepeatLast + std::max(0, bounded.Count - 1)) << c.name;
  }
}

}  // namespace kelvaro
