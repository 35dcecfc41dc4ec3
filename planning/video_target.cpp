/*
 * Turns a device profile and the user's own option lines into engine option lines and picture
 * layouts. The line helpers scan "name=value" lines so that an option the user sets wins over what
 * a profile would add. VideoTargetOptionLines and FrameRateCeiling give the profile's pixel
 * format, H.264 profile and level, and its frame-rate cap. FitInsideBox and SquarePixelLayout
 * compute an output size with bands, ParseAspect reads aspect text, and ApplyLayout copies a
 * layout into the output record.
 */
#include "planning/video_target.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

bool NamesOptionLine(const std::string &optionLines, std::string_view name) {
  size_t position = 0;
  while (position < optionLines.size()) {
    // Both \r and \n end a line, so Windows line ends never leave a trailing \r on a name.
    size_t end = optionLines.find_first_of("\r\n", position);
    if (end == std::string::npos) end = optionLines.size();
    const std::string_view line(optionLines.data() + position, end - position);
    position = end + 1;
    // The name is the text before the first '=', or the whole line when it has none. The match is
    // exact and case-sensitive.
    if (line.substr(0, line.find('=')) == name) return true;
  }
  return false;
}

std::string LinesNotNamedBy(const std::string &lines, const std::string &userOptionLines) {
  std::string kept;
  size_t position = 0;
  while (position < lines.size()) {
    size_t end = lines.find('\n', position);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(position, end - position);
    position = end + 1;
    // Only \n splits lines here. Empty lines are dropped, and the kept lines are joined again with
    // \n.
    if (line.empty() || NamesOptionLine(userOptionLines, line.substr(0, line.find('=')))) continue;
    kept += (kept.empty() ? "" : "\n") + line;
  }
  return kept;
}

bool UserShapesPicture(const std::string &userOptionLines) {
  for (const char *name : {"s", "aspect", "padtop", "padbottom", "padleft", "padright", "croptop", "cropbottom",
                           "cropleft", "cropright", "vf"})
    if (NamesOptionLine(userOptionLines, name)) return true;
  return false;
}

std::string VideoTargetOptionLines(const TOutputProfile &profile, const std::string &userOptionLines) {
  std::string lines;
  auto add = [&lines](const std::string &line) { lines += (lines.empty() ? "" : "\n") + line; };
  // A user pix_fmt drops both the profile's pixel format and its H.264 profile, but the level is
  // still added.
  const bool userFormat = NamesOptionLine(userOptionLines, "pix_fmt");
  if (!userFormat && profile.PixelFormat && *profile.PixelFormat) add(std::string("pix_fmt=") + profile.PixelFormat);
  // The codec options' "profile" and "level" are shared by every stream
  // type; the "v" prefix keeps them to the video encoder.
  if (const int number = H264ProfileNumber(profile.H264Profile); number > 0 && !userFormat)
    add("vprofile=" + std::to_string(number));
  if (profile.H264Level > 0) add("vlevel=" + std::to_string(profile.H264Level));
  return lines;
}

std::string FrameRateCeiling(const TOutputProfile &profile, double sourceFramesPerSecond) {
  return FrameRateCeiling(profile, sourceFramesPerSecond, 0);
}

std::string FrameRateCeiling(const TOutputProfile &profile, double sourceFramesPerSecond, double userCeiling) {
  const double ceiling = userCeiling > 0 ? userCeiling : profile.MaxFrameRate;
  // No cap is asked for when there is no ceiling, when the profile fixes its own rate, or when the
  // source is within 0.001 fps of the ceiling. A 60 fps source with a ceiling of 30 gives "30".
  if (ceiling <= 0 || *profile.FrameRate || sourceFramesPerSecond <= ceiling + 1e-3) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%g", ceiling);
  return text;
}

namespace {

int32_t EvenAtLeastTwo(double value) {
  // Rounds to the nearest even number, never below 2: 241.5 gives 242, and 0.4 gives 2.
  return std::max<int32_t>(2, static_cast<int32_t>(std::lround(value / 2)) * 2);
}

std::string AspectText(int64_t width, int64_t height) { return std::to_string(width) + ":" + std::to_string(height); }

}  // namespace

TPictureLayout FitInsideBox(int32_t boxWidth, int32_t boxHeight, double boxAspect, double sourceAspect) {
  TPictureLayout layout;
  layout.Width = boxWidth;
  layout.Height = boxHeight;
  if (boxWidth <= 0 || boxHeight <= 0) return layout;
  const double boxShape = boxAspect > 0 ? boxAspect : static_cast<double>(boxWidth) / boxHeight;
  // How wide one pixel of the box is shown, for 1 high.
  const double pixelAspect = boxShape * boxHeight / boxWidth;
  char shape[32];
  std::snprintf(shape, sizeof shape, "%.6g", boxShape);
  // A given box aspect is written as a decimal; otherwise the pixel size is written as w:h.
  layout.Aspect = boxAspect > 0 ? std::string(shape) : AspectText(boxWidth, boxHeight);
  // Within 1 % the bands would be a line or two of black: the picture is
  // stretched that little instead.
  if (sourceAspect <= 0 || std::fabs(sourceAspect / boxShape - 1) < 0.01) return layout;
  if (sourceAspect > boxShape) {
    // A wider source keeps the full width and loses height, with bands above and below. In a
    // square-pixel 640x480 box, a 16:9 source gets 640 / 1.7778 = 360 lines and 120 lines of
    // bands.
    layout.Height = std::min(boxHeight, EvenAtLeastTwo(boxWidth * pixelAspect / sourceAspect));
    const int32_t bands = boxHeight - layout.Height;
    // The top band is rounded down to even and the bottom takes the rest: 120 gives 60 and 60, and
    // 118 gives 58 and 60.
    layout.PadTop = bands / 2 / 2 * 2;
    layout.PadBottom = bands - layout.PadTop;
  } else {
    // A narrower source keeps the full height and loses width, with bands left and right, split
    // the same way.
    layout.Width = std::min(boxWidth, EvenAtLeastTwo(boxHeight * sourceAspect / pixelAspect));
    const int32_t bands = boxWidth - layout.Width;
    layout.PadLeft = bands / 2 / 2 * 2;
    layout.PadRight = bands - layout.PadLeft;
  }
  return layout;
}

TPictureLayout SquarePixelLayout(int32_t width, int32_t height, double displayAspect, int32_t maxWidth,
                                 int32_t maxHeight) {
  TPictureLayout layout;
  if (width <= 0 || height <= 0) return layout;
  const double shape = displayAspect > 0 ? displayAspect : static_cast<double>(width) / height;
  // The height stays and the width follows the shape: 720x480 shown 16:9 gives 853.33, rounded to
  // 854.
  double w = height * shape, h = height;
  // Pixels already square (within a pixel) keep the source's exact width.
  if (std::fabs(w - width) < 1) w = width;
  // Both ceilings must be set. One scale on both sides keeps the shape.
  if (maxWidth > 0 && maxHeight > 0 && (w > maxWidth || h > maxHeight)) {
    const double scale = std::min(maxWidth / w, maxHeight / h);
    w *= scale;
    h *= scale;
  }
  // Sides that were not computed stay as they are (an odd source keeps its
  // size, as it did before; the engine fits it to the encoder).
  layout.Width = w == width ? width : EvenAtLeastTwo(w);
  layout.Height = h == height ? height : EvenAtLeastTwo(h);
  layout.Aspect = AspectText(layout.Width, layout.Height);
  return layout;
}

double ParseAspect(std::string_view text) {
  if (text.empty()) return 0;
  const std::string value(text);
  char *end = nullptr;
  const double first = std::strtod(value.c_str(), &end);
  if (end == value.c_str()) return 0;
  // The "w:h" form needs two positive numbers and nothing after them; a bare number must be
  // positive and fill the whole text. Anything else gives 0.
  if (*end == ':') {
    const char *rest = end + 1;
    const double second = std::strtod(rest, &end);
    return end != rest && *end == '\0' && first > 0 && second > 0 ? first / second : 0;
  }
  return *end == '\0' && first > 0 ? first : 0;
}

void ApplyLayout(const TPictureLayout &layout, TOutputOptions &options) {
  options.FrameSize = std::to_string(layout.Width) + "x" + std::to_string(layout.Height);
  // -1 leaves a side without a band unset, as a record without bands has it.
  options.PadTop = layout.PadTop > 0 ? layout.PadTop : -1;
  options.PadBottom = layout.PadBottom > 0 ? layout.PadBottom : -1;
  options.PadLeft = layout.PadLeft > 0 ? layout.PadLeft : -1;
  options.PadRight = layout.PadRight > 0 ? layout.PadRight : -1;
  if (!layout.Aspect.empty()) options.FrameAspectRatio = layout.Aspect;
}

bool ResamplesToSquarePixels(std::string_view videoCodec) {
  return !videoCodec.empty() && videoCodec != "mpeg1video" && videoCodec != "mpeg2video" && videoCodec != "ffv1";
}

}  // namespace kelvaro
