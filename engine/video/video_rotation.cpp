/*
 * Reads a stream's display matrix as a mirror flag plus clockwise quarter turns, copies that
 * matrix between streams, and tells which containers store it. Pictures are turned by copying
 * whole plane elements, so any byte-addressed layout works: packed RGB, planar and semi-planar
 * YUV, with equal subsampling on both axes when turning sideways. TUprightPictures ties these
 * together. It first converts a frame with swscale to a 4:4:4 format when the source layout cannot
 * be turned, then turns it into a frame it owns. Its conversion context and its two frames persist
 * between calls.
 */
#include "engine/video/video_rotation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "binding/media_libraries.h"

namespace kelvaro {

TVideoOrientation OrientationFromMatrix(const int32_t matrix[9]) {
  TVideoOrientation orientation;
  // A mirroring matrix has a negative determinant; taking the mirror of the
  // shown picture back out (the x' row) leaves a pure turn.
  std::array<int32_t, 9> turn{};
  std::copy(matrix, matrix + 9, turn.begin());
  // Only the 2x2 linear part of the matrix decides mirroring; its other entries are ignored.
  const double determinant = static_cast<double>(matrix[0]) * matrix[4] - static_cast<double>(matrix[1]) * matrix[3];
  if (determinant < 0) {
    orientation.Mirrored = true;
    // Negating entries 0 and 3 flips the determinant's sign, leaving a pure rotation for the
    // library to measure.
    turn[0] = -turn[0];
    turn[3] = -turn[3];
  }
  // The library reads the turn counterclockwise.
  const double clockwise = -LibAVUtil.av_display_rotation_get(turn.data());
  // A non-finite angle, from a matrix with no readable rotation, yields the default orientation.
  if (!std::isfinite(clockwise)) return {};
  const long quarters = std::lround(clockwise / 90.0);
  // Rounding snaps angles to quarters, so 89.6 degrees gives 1. The double modulo keeps negatives
  // in range: -90 gives quarters -1, then ((-1 % 4) + 4) % 4 = 3.
  orientation.ClockwiseQuarterTurns = static_cast<int>(((quarters % 4) + 4) % 4);
  return orientation;
}

TVideoOrientation OrientationOf(const AVStream &stream) {
  size_t size = 0;
  const uint8_t *data = LibAVFormat.av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // Side data shorter than nine 32-bit entries counts as absent; memcpy avoids depending on its
  // alignment.
  if (!data || size < 9 * sizeof(int32_t)) return {};
  int32_t matrix[9];
  std::memcpy(matrix, data, sizeof matrix);
  return OrientationFromMatrix(matrix);
}

void CopyDisplayMatrix(const AVStream &from, AVStream &to) {
  size_t size = 0;
  const uint8_t *data = LibAVFormat.av_stream_get_side_data(&from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size == 0) return;
  // The raw bytes are copied at whatever size they have; if allocation fails, `to` simply gets no
  // matrix and no error is reported.
  if (uint8_t *copy = LibAVFormat.av_stream_new_side_data(&to, AV_PKT_DATA_DISPLAYMATRIX, size))
    std::memcpy(copy, data, size);
}

bool StoresDisplayMatrix(const AVOutputFormat &format) {
  std::string_view names = format.name ? format.name : "";
  while (!names.empty()) {
    // The format name is a comma-separated list, and any one of its names matching a family is
    // enough: "mov,mp4,m4a" matches on "mov".
    const std::string_view name = names.substr(0, names.find(','));
    for (const std::string_view family : {"mov", "mp4", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"})
      if (name == family) return true;
    // For the last name, find gives npos and the whole remainder is taken; the clamp then empties
    // the view and ends the loop.
    names.remove_prefix(std::min(names.size(), name.size() + 1));
  }
  return false;
}

namespace {

// One plane as a grid of equal elements: bytes per element and whether its
// size follows the chroma subsampling.
struct PlaneLayout {
  int bytes = 0;
  bool chroma = false;
};

// The planes' layouts, or false when a plane mixes element sizes (packed
// YUV such as YUYV) or the format is not addressed by whole bytes.
bool PlaneLayouts(const AVPixFmtDescriptor &desc, std::array<PlaneLayout, 4> &layouts) {
  if (desc.flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) return false;
  layouts = {};
  for (int c = 0; c < desc.nb_components; ++c) {
    const AVComponentDescriptor &comp = desc.comp[c];
    PlaneLayout &plane = layouts[comp.plane];
    // RGB components are never chroma, so rgb24 comes out as one plane of 3-byte elements.
    const bool chroma = (c == 1 || c == 2) && !(desc.flags & AV_PIX_FMT_FLAG_RGB);
    if (plane.bytes == 0) {
      plane = PlaneLayout{comp.step, chroma};
    } else if (plane.bytes != comp.step || plane.chroma != chroma) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CanTurnPicture(AVPixelFormat format, const TVideoOrientation &orientation) {
  const AVPixFmtDescriptor *desc = format >= 0 ? LibAVUtil.av_pix_fmt_desc_get(format) : nullptr;
  std::array<PlaneLayout, 4> layouts{};
  if (!desc || !PlaneLayouts(*desc, layouts)) return false;
  // A sideways turn swaps the axes, so the subsampling must match on both: yuv422p can be turned
  // 180 degrees, but not 90.
  return !orientation.Sideways() || desc->log2_chroma_w == desc->log2_chroma_h;
}

int TurnPicture(const AVFrame &src, AVFrame &dst, const TVideoOrientation &orientation) {
  const auto format = static_cast<AVPixelFormat>(src.format);
  if (!CanTurnPicture(format, orientation) || src.width <= 0 || src.height <= 0) return -1;
  const AVPixFmtDescriptor &desc = *LibAVUtil.av_pix_fmt_desc_get(format);
  std::array<PlaneLayout, 4> layouts{};
  // The result is not checked, since CanTurnPicture just accepted the same descriptor.
  PlaneLayouts(desc, layouts);
  const bool sideways = orientation.Sideways();
  dst.format = src.format;
  dst.width = sideways ? src.height : src.width;
  dst.height = sideways ? src.width : src.height;
  // The format and the swapped size are set first because the buffer is allocated from them;
  // properties are copied only once allocation succeeds.
  if (const int result = LibAVUtil.av_frame_get_buffer(&dst, 0); result < 0) return result;
  if (const int result = LibAVUtil.av_frame_copy_props(&dst, &src); result < 0) return result;
  // A turn by a quarter swaps the pixel axes, so the aspect ratio is inverted; an unknown one
  // keeps the copied value.
  if (sideways && src.sample_aspect_ratio.num > 0)
    dst.sample_aspect_ratio = AVRational{src.sample_aspect_ratio.den, src.sample_aspect_ratio.num};

  for (int p = 0; p < 4; ++p) {
    const PlaneLayout &layout = layouts[p];
    if (layout.bytes == 0 || !src.data[p]) continue;
    // Chroma sizes round up, as the libraries lay out odd-sized pictures.
    const int xs = layout.chroma ? desc.log2_chroma_w : 0, ys = layout.chroma ? desc.log2_chroma_h : 0;
    const int width = -((-src.width) >> xs), height = -((-src.height) >> ys);
    const int outWidth = sideways ? height : width, outHeight = sideways ? width : height;
    const size_t bytes = static_cast<size_t>(layout.bytes);
    for (int y = 0; y < outHeight; ++y) {
      uint8_t *row = dst.data[p] + static_cast<ptrdiff_t>(y) * dst.linesize[p];
      for (int x = 0; x < outWidth; ++x) {
        // The shown pixel (x, y) before the mirror, then where the stored
        // picture has it for each clockwise turn.
        const int shownX = orientation.Mirrored ? outWidth - 1 - x : x;
        int sx = shownX, sy = y;
        switch (orientation.ClockwiseQuarterTurns) {
          case 1: sx = y; sy = height - 1 - shownX; break;
          case 2: sx = width - 1 - shownX; sy = height - 1 - y; break;
          // Example with a 4x2 source (width 4, height 2) turned once: the output is 2x4, and
          // output pixel (0, 0) comes from source (0, 1), the bottom-left pixel.
          case 3: sx = width - 1 - y; sy = shownX; break;
          default: break;
        }
        // Each element is copied whole, so nv12's interleaved UV pairs stay together.
        std::memcpy(row + static_cast<size_t>(x) * bytes,
                    src.data[p] + static_cast<ptrdiff_t>(sy) * src.linesize[p] + static_cast<size_t>(sx) * bytes, bytes);
      }
    }
  }
  return 0;
}

AVPixelFormat TUprightPictures::TurnedFormat(AVPixelFormat format) const {
  if (Orientation.Upright() || CanTurnPicture(format, Orientation)) return format;
  const AVPixFmtDescriptor *desc = format >= 0 ? LibAVUtil.av_pix_fmt_desc_get(format) : nullptr;
  if (!desc) return AV_PIX_FMT_NONE;
  // Both fallbacks are planar 4:4:4, which turns in any direction; a deeper first component picks
  // the 16-bit one.
  return desc->comp[0].depth > 8 ? AV_PIX_FMT_YUV444P16 : AV_PIX_FMT_YUV444P;
}

// Returns the input itself when upright or null, and nullptr on failure; otherwise it returns the
// object's own frame, which stays valid only until the next call and may be in the fallback
// format.
AVFrame *TUprightPictures::Turn(AVFrame *frame) {
  if (Orientation.Upright() || !frame) return frame;
  if (!turned_) {
    turned_.reset(LibAVUtil.av_frame_alloc());
    if (!turned_) return nullptr;
  }
  const AVFrame *source = frame;
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixelFormat full = TurnedFormat(format);
  if (full == AV_PIX_FMT_NONE) return nullptr;
  if (full != format) {
    if (!converted_) {
      converted_.reset(LibAVUtil.av_frame_alloc());
      if (!converted_) return nullptr;
    }
    // The cached context is handed back and replaced in one step; it is rebuilt only when the
    // sizes or formats change.
    converter_.reset(LibSwScale.sws_getCachedContext(converter_.release(), frame->width, frame->height, format,
                                                     frame->width, frame->height, full, SWS_BICUBIC, nullptr,
                                                     nullptr, nullptr));
    AVFrame *converted = converted_.get();
    // The previous buffer is dropped so that av_frame_get_buffer works on an empty frame.
    LibAVUtil.av_frame_unref(converted);
    converted->format = full;
    converted->width = frame->width;
    converted->height = frame->height;
    if (!converter_ || LibAVUtil.av_frame_get_buffer(converted, 0) < 0 ||
        LibAVUtil.av_frame_copy_props(converted, frame) < 0)
      return nullptr;
    LibSwScale.sws_scale(converter_.get(), frame->data, frame->linesize, 0, frame->height, converted->data,
                         converted->linesize);
    source = converted;
  }
  // A fresh buffer each time: the encoder may still hold the last one.
  LibAVUtil.av_frame_unref(turned_.get());
  return TurnPicture(*source, *turned_, Orientation) < 0 ? nullptr : turned_.get();
}

}  // namespace kelvaro
