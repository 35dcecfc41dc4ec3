// The name an output cut short by a stop is kept under, so that it is never
// taken for a finished file: " (partial)" before the extension. The engine
// publishes under it; both front ends show it.
#pragma once

#include <string>

namespace kelvaro {

inline constexpr const char *kPartialMarker = " (partial)";

// "/out/clip (MPEG-4 Video).mp4" -> "/out/clip (MPEG-4 Video) (partial).mp4".
// Only the file name's own extension counts: a dot in a folder name or a
// leading dot (".profile") starts none. Empty text stays empty.
std::string PartialOutputName(const std::string &path);

// True when the file name carries the marker before its extension.
bool IsPartialOutputName(const std::string &path);

}  // namespace kelvaro
