// Upright pictures from streams whose display matrix turns them (phones
// record portrait video as landscape pictures with a 90° turn): the matrix
// read as quarter turns and a mirror, the turn done on the picture's
// planes, and the matrix carried over when a stream is copied.
#pragma once

#include <cstdint>

#include "binding/av_ptr.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace kelvaro {

// What a player does to a stored picture to show it: turn it clockwise by
// quarter turns, then mirror it left to right.
struct TVideoOrientation {
  int ClockwiseQuarterTurns = 0;  // 0..3
  bool Mirrored = false;
  bool Sideways() const { return ClockwiseQuarterTurns % 2 != 0; }
  bool Upright() const { return ClockwiseQuarterTurns == 0 && !Mirrored; }
};

// From a display matrix (nine 16.16 / 2.30 fixed-point values); a turn that
// is no multiple of 90° goes to the nearest one, a degenerate matrix is
// upright.
TVideoOrientation OrientationFromMatrix(const int32_t matrix[9]);
// From the stream's display-matrix side data; upright without one.
TVideoOrientation OrientationOf(const AVStream &stream);

// Gives `to` the display matrix of `from`, when it has one (a copied stream
// keeps showing upright where the container stores the matrix).
void CopyDisplayMatrix(const AVStream &from, AVStream &to);

// True when the `format` container stores a stream's display matrix (the
// QuickTime family); elsewhere a copied stream loses its turn.
bool StoresDisplayMatrix(const AVOutputFormat &format);

// True when pictures of `format` can be turned plane by plane as they are:
// every plane's pixels are whole elements of one size, and a sideways turn
// needs chroma subsampled alike in both directions.
bool CanTurnPicture(AVPixelFormat format, const TVideoOrientation &orientation);
// Fills `dst` (unreferenced before) with `src` turned and mirrored: same
// format, width and height swapped for a sideways turn, properties copied.
// Returns 0, or a negative value when the format cannot be turned or no
// buffer could be had.
int TurnPicture(const AVFrame &src, AVFrame &dst, const TVideoOrientation &orientation);

// One input stream's turning: its orientation and the frames it works in.
class TUprightPictures {
 public:
  TVideoOrientation Orientation;

  // `frame` itself when the stream is upright, else the picture turned (in
  // a buffer of its own, which the next call replaces); a format that
  // cannot be turned is converted to 4:4:4 of its depth first. Null when
  // that fails.
  AVFrame *Turn(AVFrame *frame);
  // The format of the pictures Turn gives for decoded pictures of `format`.
  AVPixelFormat TurnedFormat(AVPixelFormat format) const;

 private:
  FramePtr converted_;
  FramePtr turned_;
  SwsContextPtr converter_;
};

}  // namespace kelvaro
