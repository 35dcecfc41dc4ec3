/*
 * Builds the vstats line for one encoded picture by appending printf-formatted pieces to a string:
 * frame number and quality, PSNR when an error sum is present, then sizes, time and bit rates, and
 * last the picture type.
 */
#include "engine/video/video_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/avutil.h>
}

namespace kelvaro {

namespace {

void Append(std::string &line, const char *format, auto... values) {
  char part[128];
  const int length = std::snprintf(part, sizeof part, format, values...);
  // snprintf reports the full length even when it cut the text, so the append is capped at the 127
  // characters that fit the buffer. A negative length from a formatting error appends nothing.
  if (length > 0) line.append(part, std::min<size_t>(static_cast<size_t>(length), sizeof part - 1));
}

}  // namespace

std::string FormatVideoStatsLine(const TVideoStatsFacts &facts) {
  std::string line;
  // Single precision, as the quality has always been shown.
  Append(line, "frame= %5d q= %2.1f ", facts.FrameNumber,
         static_cast<double>(static_cast<float>(facts.QualityLambda) / static_cast<float>(FF_QP2LAMBDA)));
  if (facts.ErrorSum) {
    // In double: the pixel count times 255 squared overflows 32 bits from
    // 256x256 on.
    const double peak = static_cast<double>(facts.Width) * facts.Height * 255.0 * 255.0;
    Append(line, "PSNR= %6.2f ", -10.0 * std::log10(static_cast<double>(*facts.ErrorSum) / peak));
  }
  Append(line, "f_size= %6d ", facts.FrameSize);
  double seconds = static_cast<double>(facts.SyncOpts) * facts.TimeBase;
  // For example, SyncOpts 0 gives 0 s, which is raised to 0.01, so avg_br divides VideoSize by
  // 0.01 rather than by zero.
  if (seconds < 0.01) seconds = 0.01;
  Append(line, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
         static_cast<double>(facts.VideoSize) / 1024, seconds, facts.FrameSize * 8 / facts.TimeBase / 1000,
         static_cast<double>(facts.VideoSize) * 8 / seconds / 1000);
  Append(line, "type= %c\n", facts.PictureType);
  return line;
}

}  // namespace kelvaro
