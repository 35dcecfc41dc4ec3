#include "planning/video_target.h"

#include <cstdio>
#include <string_view>

namespace kelvaro {

namespace {

// The libraries' numbers for the H.264 profiles (FF_PROFILE_H264_*); this
// layer stays free of their headers.
int H264ProfileNumber(std::string_view name) {
  if (name == "baseline") return 66;
  if (name == "main") return 77;
  if (name == "high") return 100;
  return 0;
}

bool NamesOption(const std::string &optionLines, std::string_view name) {
  size_t position = 0;
  while (position < optionLines.size()) {
    size_t end = optionLines.find_first_of("\r\n", position);
    if (end == std::string::npos) end = optionLines.size();
    const std::string_view line(optionLines.data() + position, end - position);
    position = end + 1;
    if (line.substr(0, line.find('=')) == name) return true;
  }
  return false;
}

}  // namespace

std::string VideoTargetOptionLines(const TOutputProfile &profile, const std::string &userOptionLines) {
  std::string lines;
  auto add = [&lines](const std::string &line) { lines += (lines.empty() ? "" : "\n") + line; };
  const bool userFormat = NamesOption(userOptionLines, "pix_fmt");
  if (!userFormat && profile.PixelFormat && *profile.PixelFormat) add(std::string("pix_fmt=") + profile.PixelFormat);
  // The codec options' "profile" and "level" are shared by every stream
  // type; the "v" prefix keeps them to the video encoder.
  if (const int number = H264ProfileNumber(profile.H264Profile); number > 0 && !userFormat)
    add("vprofile=" + std::to_string(number));
  if (profile.H264Level > 0) add("vlevel=" + std::to_string(profile.H264Level));
  return lines;
}

std::string FrameRateCeiling(const TOutputProfile &profile, double sourceFramesPerSecond) {
  if (profile.MaxFrameRate <= 0 || *profile.FrameRate || sourceFramesPerSecond <= profile.MaxFrameRate + 1e-3)
    return {};
  char text[32];
  std::snprintf(text, sizeof text, "%g", profile.MaxFrameRate);
  return text;
}

}  // namespace kelvaro
