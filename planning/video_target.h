// What a profile's target device plays, as engine option lines: the pixel
// format, the H.264 profile and level, and the frame-rate ceiling of rows
// that otherwise keep the source's rate.
#pragma once

#include <string>

#include "planning/profiles.h"

namespace kelvaro {

// The option lines (one "name=value" per line, empty when none) that make
// the encoder write what `profile`'s target plays. A pixel format the user
// names in `userOptionLines` wins: the profile's pixel format and its H.264
// profile, which only holds for that format, are left out then.
std::string VideoTargetOptionLines(const TOutputProfile &profile, const std::string &userOptionLines);

// The frame rate to ask for when `profile` keeps the source's rate but its
// device shows no more than its ceiling: the ceiling as text when the
// source (frames per second, <= 0 when unknown) is faster, else empty.
std::string FrameRateCeiling(const TOutputProfile &profile, double sourceFramesPerSecond);

}  // namespace kelvaro
