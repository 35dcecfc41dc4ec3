/*
 * Keeps decoded picture times of a possibly damaged input within how far its timestamps can
 * plausibly run. The end is the later of the container's declared duration (less the file's start
 * offset) and the other streams' position, plus the run's DtsDeltaThreshold. The run overloads
 * gather these values from TTranscodeRun and pass them to the pure functions, which do the
 * arithmetic.
 */
#include "engine/run/timestamp_jumps.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "engine/run/run_internal.h"

namespace kelvaro {

namespace {

constexpr int64_t kUnknown = AV_NOPTS_VALUE;

int64_t ThresholdUs(double thresholdSeconds) {
  // Clamped to 0..1e9 s, so the product (at most 1e15 µs) fits in int64_t.
  return static_cast<int64_t>(std::clamp(thresholdSeconds, 0.0, 1e9) * AV_TIME_BASE);
}

// Where the file's other streams stand (µs), kUnknown before any has a packet.
int64_t OtherStreamsUs(const TTranscodeRun &run, const TInputStreamState &ist) {
  int64_t latest = kUnknown;
  // Only this file's streams that are not discarded and already have a next timestamp count; the
  // result is the largest Pts among them.
  for (const auto &other : run.InputStreamStates)
    if (other.get() != &ist && other->FileIndex == ist.FileIndex && !other->Discard && other->NextPts != kUnknown)
      latest = latest == kUnknown ? other->Pts : std::max(latest, other->Pts);
  return latest;
}

}  // namespace

int64_t PlausibleEndUs(int64_t declaredUs, int64_t othersUs, double thresholdSeconds) {
  if (declaredUs == kUnknown && othersUs == kUnknown) return kUnknown;
  const int64_t latest = declaredUs == kUnknown ? othersUs
                         : othersUs == kUnknown ? declaredUs
                                                : std::max(declaredUs, othersUs);
  // Saturates at INT64_MAX/2 so adding the threshold cannot overflow; e.g. declared 10 s, others
  // 12 s, threshold 10 s gives 22,000,000 µs.
  return latest > INT64_MAX / 2 ? INT64_MAX / 2 : latest + ThresholdUs(thresholdSeconds);
}

int64_t CheckedPictureTime(int64_t pictureUs, int64_t previousEndUs, int64_t plausibleEndUs, int64_t othersUs,
                           double thresholdSeconds) {
  if (pictureUs == kUnknown) return pictureUs;
  bool jumped;
  if (plausibleEndUs != kUnknown)
    jumped = pictureUs > plausibleEndUs;
  else  // In doubles: the two may be at opposite ends of the 64-bit range.
    jumped = previousEndUs != kUnknown &&
             std::fabs(static_cast<double>(pictureUs) - static_cast<double>(previousEndUs)) >
                 static_cast<double>(ThresholdUs(thresholdSeconds));
  if (!jumped) return pictureUs;
  // A jumped picture takes the previous picture's end, so it follows straight on.
  if (previousEndUs != kUnknown) return previousEndUs;
  return othersUs != kUnknown ? othersUs : 0;
}

int64_t PlausibleEndUs(const TTranscodeRun &run, const TInputStreamState &ist) {
  const TInputFile &file = run.Files.InputFiles[ist.FileIndex];
  const AVFormatContext *ic = file.Context.get();
  const int64_t declaredUs =
      ic && ic->duration != kUnknown && ic->duration > 0 ? ic->duration - file.StartOffsetUs : kUnknown;
  return PlausibleEndUs(declaredUs, OtherStreamsUs(run, ist), run.Settings.DtsDeltaThreshold);
}

int64_t CheckedPictureTime(const TTranscodeRun &run, const TInputStreamState &ist) {
  return CheckedPictureTime(ist.FramePts, ist.FrameEndPts, PlausibleEndUs(run, ist), OtherStreamsUs(run, ist),
                            run.Settings.DtsDeltaThreshold);
}

int64_t NominalPictureUs(const TInputStreamState &ist) {
  if (!ist.Stream) return 0;
  for (const AVRational rate : {ist.Stream->avg_frame_rate, ist.Stream->r_frame_rate})
    if (rate.num > 0 && rate.den > 0)
      return LibAVUtil.av_rescale_q(1, AVRational{rate.den, rate.num}, transcode::MicrosecondBase);
  return 0;
}

}  // namespace kelvaro
