#include "engine/run/early_end.h"

#include <algorithm>
#include <cstdio>

#include "engine/engine.h"
#include "engine/run/run_internal.h"

namespace kelvaro {

namespace {

// "m:ss", or "h:mm:ss" from one hour; whole seconds reached, rounded down.
std::string Clock(int64_t us) {
  const int64_t seconds = std::max<int64_t>(0, us) / 1000000;
  char text[40];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  return text;
}

}  // namespace

std::string EarlyEndText(const TInputEndFacts &facts) {
  if (facts.DeclaredUs <= 0) return {};
  const int64_t expectedUs = std::min(facts.DeclaredUs, facts.WantedEndUs);
  const int64_t slackUs = std::max<int64_t>(2000000, facts.DeclaredUs / 20);
  if (facts.ReachedUs >= expectedUs - slackUs) return {};
  return "input ended at " + Clock(facts.ReachedUs) + " of " + Clock(facts.DeclaredUs);
}

std::string EarlyEndTextOf(const TTranscodeRun &run) {
  if (run.Engine.StopRequested) return {};
  const int64_t wantedEndUs = run.Settings.RecordingTime == NoLimitRecordingTime
                                  ? INT64_MAX
                                  : run.Settings.StartTime + std::min(run.Settings.RecordingTime, INT64_MAX / 2);
  for (size_t file = 0; file < run.InputFileStates.size(); ++file) {
    const AVFormatContext *ic = run.Files.InputFiles[file].Context.get();
    // A file the run did not read to its end stopped for a reason the user chose.
    if (!run.InputFileStates[file].EofReached || !ic || ic->duration == AV_NOPTS_VALUE) continue;
    TInputEndFacts facts;
    facts.DeclaredUs = ic->duration - run.Files.InputFiles[file].StartOffsetUs;
    facts.WantedEndUs = wantedEndUs;
    for (const auto &ist : run.InputStreamStates)
      if (ist->FileIndex == static_cast<int>(file) && !ist->Discard)
        // The end of what was decoded: a last picture may be held for long.
        for (const int64_t us : {ist->Pts, ist->FrameEndPts})
          if (us != AV_NOPTS_VALUE) facts.ReachedUs = std::max(facts.ReachedUs, us);
    if (std::string text = EarlyEndText(facts); !text.empty()) return text;
  }
  // A file cut or written to while it was read (a download still running)
  // may have ended the read anywhere, declared duration or not.
  for (size_t file = 0; file < run.InputFileStates.size(); ++file) {
    const TInputFile &input = run.Files.InputFiles[file];
    if (!run.InputFileStates[file].EofReached || input.BytesAtStart < 0) continue;
    if (const int64_t now = input.BytesNow(); now >= 0 && now != input.BytesAtStart)
      return "input changed size while it was read (from " + std::to_string(input.BytesAtStart) + " to " +
             std::to_string(now) + " bytes)";
  }
  return {};
}

}  // namespace kelvaro
