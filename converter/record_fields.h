// How the output record becomes engine settings: one row per setting, with
// the option names that set it too, the typed setter that applies the
// record's value to a task, and what an option line naming it does to the
// record. Applying a record and letting the user's option lines win both
// read this one table, so the two cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "converter/option_records.h"

namespace kelvaro {

class TCustomFFmpeg;

struct TRecordField {
  // Option names of the vocabulary that set the same setting; empty for
  // fields no option line overrides.
  std::vector<std::string_view> OptionNames;
  // Applies the record's value (an unset field leaves the task as it is).
  void (*Apply)(TCustomFFmpeg &task, const TOutputOptions &record);
  // For a line naming one of OptionNames: leaves the field unset, or, for
  // fields the record always applies, gives it the line's value.
  void (*LetLineWin)(TOutputOptions &record, std::string_view lineValue);
};

// The rows in the order a record is applied.
const std::vector<TRecordField> &OutputRecordFields();

// Applies every field of `record` to `task` through its typed setter; only
// ExtOptions is option text, and the caller applies it first.
void ApplyOutputRecord(TCustomFFmpeg &task, const TOutputOptions &record);
// Gives the task an input record's option text, format, start and program,
// before its input is opened (by the component, and again by a first pass).
void ApplyInputRecord(TCustomFFmpeg &task, const TInputOptions &record);

// The record is applied after the option lines, so a field that both set
// would silently take the record's value. For each "name=value" line of
// `optionLines` whose option the record also sets, lets the line win (see
// TRecordField::LetLineWin). Lines are separated by "\n", "\r\n" or "\r".
void LetOptionLinesOverrideRecord(const std::string &optionLines, TOutputOptions &record);

}  // namespace kelvaro
