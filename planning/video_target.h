// What a profile's target device plays, as engine option lines: the pixel
// format, the H.264 profile and level, and the frame-rate ceiling of rows
// that otherwise keep the source's rate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "converter/option_records.h"

#include "planning/profiles.h"

namespace kelvaro {

// True when one of `optionLines` ("name=value" per line) sets `name`.
bool NamesOptionLine(const std::string &optionLines, std::string_view name);
// The lines of `lines` whose option `userOptionLines` does not set.
std::string LinesNotNamedBy(const std::string &lines, const std::string &userOptionLines);
// True when the user's option lines set the picture's size, shape, bands,
// crop or filters: then a profile fits nothing itself.
bool UserShapesPicture(const std::string &userOptionLines);

// The option lines (one "name=value" per line, empty when none) that make
// the encoder write what `profile`'s target plays. A pixel format the user
// names in `userOptionLines` wins: the profile's pixel format and its H.264
// profile, which only holds for that format, are left out then.
std::string VideoTargetOptionLines(const TOutputProfile &profile, const std::string &userOptionLines);

// The frame rate to ask for when `profile` keeps the source's rate but its
// device shows no more than its ceiling: the ceiling as text when the
// source (frames per second, <= 0 when unknown) is faster, else empty.
std::string FrameRateCeiling(const TOutputProfile &profile, double sourceFramesPerSecond);
// The same with a ceiling the user chose (> 0), which wins over the profile's.
std::string FrameRateCeiling(const TOutputProfile &profile, double sourceFramesPerSecond, double userCeiling);

// Where the picture goes in an output: the size it is scaled to, the black
// bands around it, and the shape of the whole output as an aspect option.
struct TPictureLayout {
  int32_t Width = 0, Height = 0;
  int32_t PadTop = 0, PadBottom = 0, PadLeft = 0, PadRight = 0;
  std::string Aspect;  // "w:h" of the whole output
};

// A picture shown `sourceAspect` wide for 1 high, placed in a box of
// `boxWidth` x `boxHeight` pixels shown `boxAspect` wide for 1 high (<= 0:
// square pixels): scaled to fit inside, centred, the rest black bands
// (letterbox or pillarbox). Sizes and bands are even, as 4:2:0 needs.
TPictureLayout FitInsideBox(int32_t boxWidth, int32_t boxHeight, double boxAspect, double sourceAspect);

// The size that shows a `width` x `height` picture of display shape
// `displayAspect` (<= 0: its pixels are square) with square pixels: the
// height kept, the width from the shape; then shrunk to fit inside
// `maxWidth` x `maxHeight` (0: no ceiling) keeping the shape. Even sides.
TPictureLayout SquarePixelLayout(int32_t width, int32_t height, double displayAspect, int32_t maxWidth,
                                 int32_t maxHeight);

// "16:9", "1.7778" or "320:240" as a number; 0 when empty or not one.
double ParseAspect(std::string_view text);
// Writes the layout's size, bands and aspect into the output record.
void ApplyLayout(const TPictureLayout &layout, TOutputOptions &options);
// False for encoders whose pixels keep the source's shape: MPEG-1/2 (disc
// formats fix their widths) and the lossless archive, which keeps every
// stored pixel; an empty name leaves the choice to the format.
bool ResamplesToSquarePixels(std::string_view videoCodec);

}  // namespace kelvaro
