// Whether a name belongs to the engine's option vocabulary, for front ends
// that check option lines before any task exists; free of the media
// library headers.
#pragma once

#include <string>

namespace kelvaro {

// An option of the table or a library option of any codec, format or the
// scaler (generic or private). Needs the libraries loaded.
bool IsKnownEngineOptionName(const std::string &name);

}  // namespace kelvaro
