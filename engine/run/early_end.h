// An input that ends well before the duration it declared (cut while it
// was being converted, a damaged download) gives a result much shorter
// than its source; that is said, unless the user asked for a shorter one.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaro {

struct TInputEndFacts {
  int64_t ReachedUs = 0;          // how far the input was read, from its start
  int64_t DeclaredUs = -1;        // the duration it declared; negative: none
  int64_t WantedEndUs = INT64_MAX;  // where the user asked the result to end ("ss" + "t"); INT64_MAX: the end
};

// Empty when the input went as far as it should, else the warning,
// "input ended at 0:07 of 0:30". Ending within two seconds or a twentieth
// of the duration counts as the end: containers round their durations and
// encoders pad their last frames.
std::string EarlyEndText(const TInputEndFacts &facts);

class TTranscodeRun;

// The warning for the first input of a finished run that ended early;
// empty when none did or the run was stopped.
std::string EarlyEndTextOf(const TTranscodeRun &run);

}  // namespace kelvaro
