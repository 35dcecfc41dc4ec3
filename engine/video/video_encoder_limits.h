// Limits of video encoders: frame rates, picture sizes and pixel formats
// they refuse at open time. A choice outside them is moved to the nearest
// one the encoder takes, so a profile never fails only because the input
// or an override asks for something its encoder cannot store.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec.h>
#include <libavutil/rational.h>
}

namespace kelvaro {

struct TVideoEncoderSettings {
  int Width = 0;
  int Height = 0;
  AVRational FrameRate{0, 1};              // not positive: not chosen, left alone
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;  // none: the best for the source
};

struct TVideoEncoderFit {
  TVideoEncoderSettings Settings;
  // One line per change of something that was asked for, for the log.
  std::vector<std::string> Notes;
};

// `wanted` moved inside what `encoder` accepts. The pixel format comes
// first, since its subsampling decides which sizes are possible: kept when
// listed, else the encoder's best match for `sourcePixFmt`'s kind.
TVideoEncoderFit FitVideoEncoderLimits(const AVCodec *encoder, const TVideoEncoderSettings &wanted,
                                       AVPixelFormat sourcePixFmt);

}  // namespace kelvaro
