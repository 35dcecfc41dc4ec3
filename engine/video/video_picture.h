// Picture operations the video path needs on a bare picture record (four
// plane pointers, four line sizes): cropping by pointer offsets, padding
// with a colour per plane, and the line-interpolating deinterlacer. The
// libraries of this generation no longer offer them on picture records.
#pragma once

#include <array>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/video/video_hooks.h"

namespace kelvaro {

// The same record the hook modules get, so a working picture can be handed
// to them as it is.
using TPicture = THookPicture;

// Y, U, V of the padding colour (the "padcolor" option's order).
using TPadColor = std::array<int, 3>;

// Lays `dst` over the part of `src` that starts `topBand` rows down and
// `leftBand` columns in; nothing is copied. Chroma offsets follow the
// format's subsampling (a band that is not a multiple of it is rounded down
// in the chroma planes). Returns 0, or -1 for a negative band, a format
// whose planes cannot be addressed by byte offsets (bitstream, palette,
// hardware formats), or a band that starts inside a pixel group of a packed
// YUV format (UYYVYY411 by 2 columns).
int CropPicture(TPicture &dst, const TPicture &src, AVPixelFormat pixFmt, int topBand, int leftBand);

// Fills the bands of the `width` x `height` picture `dst` with `color` (Y in
// the luma plane, U and V in the chroma planes, opaque in an alpha plane)
// and copies `src`, when given, into the area the bands leave. Without
// `src` the inner area is left as it is, for a picture already scaled into
// it. The colour is in 8 bits and scaled to the format's depth. Returns 0,
// or -1 for a format other than planar YUV or grey (any depth up to 16 bits,
// little-endian), or bands that leave no inner area.
int PadPicture(TPicture &dst, const TPicture *src, int height, int width, AVPixelFormat pixFmt, int padTop,
               int padBottom, int padLeft, int padRight, const TPadColor &color);

// The format a picture for an encoder taking `pixFmt` is padded in:
// `pixFmt` itself where PadPicture handles it, else the planar YUV or grey
// format that keeps the most of it (nv12: yuv420p, rgb24: yuv444p), to be
// converted to `pixFmt` afterwards. AV_PIX_FMT_NONE for bitstream, palette
// and hardware formats.
AVPixelFormat PaddingFormat(AVPixelFormat pixFmt);

// Keeps the even (top-field) lines and rebuilds every odd line from its
// neighbours with the (-1 4 2 4 -1)/8 filter; lines outside the picture
// repeat the nearest one. `dst` may be `src`. Returns -1, changing nothing,
// unless the format is yuv420p, yuvj420p, yuv422p, yuvj422p, yuv444p,
// yuv411p or gray and width and height are multiples of 4.
int DeinterlacePicture(TPicture &dst, const TPicture &src, AVPixelFormat pixFmt, int width, int height);

}  // namespace kelvaro
