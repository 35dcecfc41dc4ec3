// The user's option lines against the profile's record: the record is
// applied after the option lines, so a field that both set would silently
// take the profile's value. A line that names such a field wins instead.
#pragma once

#include <string>

#include "converter/option_records.h"

namespace kelvaro {

// For each "name=value" line of `optionLines` whose option the record also
// sets, leaves that field unset in `options`, or, for fields the record
// always applies (sync methods, languages, pad colour, timestamp copying),
// gives it the line's value. Lines are separated by "\n", "\r\n" or "\r".
void LetOptionLinesOverrideRecord(const std::string &optionLines, TOutputOptions &options);

}  // namespace kelvaro
