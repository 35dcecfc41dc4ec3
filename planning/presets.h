// Presets: a format with its option choices, saved under a name and chosen
// again from the format box. Plain data and its text form in the settings
// file, shared by the front ends.
#pragma once

#include <optional>
#include <string>

#include "planning/option_choices.h"

namespace kelvaro {

struct TPreset {
  std::string Name;
  std::string FormatText;  // a profile's display text
  TDialogChoices Choices;
};

// The settings file's value of a preset: the format and the choices as
// "key=value" fields joined by tabs (a format text holds no tab).
std::string PresetValue(const TPreset &preset);
// The preset saved as `value`; none when the format is no profile's or a
// field cannot be read, so that a hand-edited file never sets a choice the
// dialog would refuse. Fields it does not know are skipped.
std::optional<TPreset> PresetFromValue(const std::string &name, const std::string &value);

}  // namespace kelvaro
