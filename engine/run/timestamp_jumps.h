// Timestamps of a damaged file are checked, not trusted: a time beyond the
// container's declared duration and beyond where the file's other streams
// stand, by more than a discontinuity allows, is a jump.
#pragma once

#include <cstdint>

namespace kelvaro {

class TTranscodeRun;
struct TInputStreamState;

// The latest time (µs) a stream's timestamps can plausibly reach: the later
// of the declared duration and where the other streams stand, plus the
// threshold; AV_NOPTS_VALUE when neither is known.
int64_t PlausibleEndUs(int64_t declaredUs, int64_t othersUs, double thresholdSeconds);

// A decoded picture's time: its own, unless it jumps past the plausible end
// (or, with none known, further than the threshold from the end of the
// picture before); then it follows on from the picture before (the first
// picture: from where the other streams stand, or the start).
int64_t CheckedPictureTime(int64_t pictureUs, int64_t previousEndUs, int64_t plausibleEndUs, int64_t othersUs,
                           double thresholdSeconds);

// The same, for `ist`'s current picture in a run.
int64_t PlausibleEndUs(const TTranscodeRun &run, const TInputStreamState &ist);
int64_t CheckedPictureTime(const TTranscodeRun &run, const TInputStreamState &ist);

// One picture's time (µs) by the stream's frame rate, 0 when it has none:
// for pictures whose packets carry no duration, so that pictures that
// follow on each other do not pile up at one time.
int64_t NominalPictureUs(const TInputStreamState &ist);

}  // namespace kelvaro
