// How many times one decoded picture is written to a video output, decided
// from the input clock and the output's frame counter.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaro {

struct TVideoSyncInput {
  int VideoSyncMethod = -1;  // -1 automatic, 0 off, 1 drop and duplicate, 2 follow the input clock
  double InputSeconds = 0;   // the sync input's time less the start time
  double TimeBase = 0;       // the encoder's time base in seconds
  int64_t SyncOpts = 0;      // the output's frame counter in time-base units
  int32_t MaxFrames = INT32_MAX;
  int32_t FrameNumber = 0;   // pictures written so far
  int Verbose = 0;
};

struct TVideoSyncDecision {
  // Slots before this picture's to fill with the picture written last
  // (with none written yet, with this one): a gap in the source's times.
  int RepeatLast = 0;
  int Count = 1;              // times to write the picture; 0: not at all
  int64_t SyncOpts = 0;       // the counter to write it at
  int32_t Dropped = 0;        // to add to the dropped-frame count
  int32_t Duplicated = 0;     // to add to the duplicated-frame count
  std::string LogLine;        // level 1 line when verbose enough, else empty
};

// Drops a picture whose nearest slot is already taken (more than half a
// frame early; method 2: more than 1.1 frames); one that comes more than
// 1.1 frames late fills round(late) slots, the picture written last
// repeated in all but the last of them (method 2 moves the counter
// instead); never writes past `MaxFrames`. Automatic sync is on unless the
// time base is finer than a millisecond, where the clocks cannot drift by a
// frame.
TVideoSyncDecision DecideVideoSync(const TVideoSyncInput &input);

// Round to nearest, ties to even, as the counters have always been rounded.
int64_t RoundHalfEven(double value);

}  // namespace kelvaro
