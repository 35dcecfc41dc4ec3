// The presets in the window's settings file, section "Presets", beside the
// section "Main" that the settings file keeps.
#pragma once

#include <vector>

#include "app/window_settings.h"
#include "planning/presets.h"

namespace kelvaro {

// The presets saved, in order; those that cannot be read are left out.
std::vector<TPreset> ReadPresets(const TSettingsFile &file);
// Replaces the saved presets; the other sections stay. False when the file
// cannot be written.
bool WritePresets(const TSettingsFile &file, const std::vector<TPreset> &presets);

}  // namespace kelvaro
