// How often one picture may be written: a hole in the clock wider than a
// timestamp discontinuity is a broken timestamp, not a still picture, and
// no picture goes past the recording time.
#pragma once

#include <cstdint>

#include "engine/video/video_sync.h"

namespace kelvaro {

struct TVideoRepeatLimits {
  double TimeBase = 0;        // the encoder's time base in seconds
  double MaxGapSeconds = 10;  // the widest hole repeats may fill when no end is known ("dts_delta_threshold")
  // Where the output may plausibly reach, in output seconds (the input's
  // declared duration or its other streams, plus the threshold); negative:
  // not known.
  double PlausibleEndSeconds = -1;
  int64_t RecordingTimeUs = INT64_MAX;  // "t"; INT64_MAX: none
};

// A sync decision narrowed: repeats (of the last picture through a gap, or
// of this one) never reach past the plausible end (or, with none known,
// never fill a hole wider than MaxGapSeconds); a picture beyond is written
// once where the output stands. The slots stop at the last one that starts
// before the recording time.
TVideoSyncDecision BoundVideoRepeats(TVideoSyncDecision decision, const TVideoRepeatLimits &limits);

// Whether the last picture may be shown on from output tick `syncOpts` to
// `endTicks` at the end of the stream: not past the plausible end, nor
// across a hole a broken timestamp opened.
bool MayShowLastPictureUntil(double endTicks, int64_t syncOpts, const TVideoRepeatLimits &limits);

// How many pictures from `syncOpts` on still start before the recording
// time; INT64_MAX without a limit or a usable time base.
int64_t PicturesBeforeRecordingTime(int64_t syncOpts, const TVideoRepeatLimits &limits);

}  // namespace kelvaro
