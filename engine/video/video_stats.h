// The line the "vstats" file gets for every encoded picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvaro {

struct TVideoStatsFacts {
  int32_t FrameNumber = 0;
  int QualityLambda = 0;                // the picture's quality in lambda units
  std::optional<uint64_t> ErrorSum;     // luma error sum, when the encoder computes PSNR
  int Width = 0, Height = 0;            // the encoder's picture size
  int32_t FrameSize = 0;                // bytes of this picture
  int64_t VideoSize = 0;                // bytes of video written so far
  int64_t SyncOpts = 0;                 // the output's frame counter in time-base units
  double TimeBase = 0;                  // the encoder's time base in seconds
  char PictureType = '?';               // I, P, B, ...
};

// One line, newline included. The time shown is never below 0.010 s so
// that the average bit rate of the first picture stays finite.
std::string FormatVideoStatsLine(const TVideoStatsFacts &facts);

}  // namespace kelvaro
