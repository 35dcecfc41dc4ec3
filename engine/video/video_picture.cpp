/*
 * Crops, pads and deinterlaces a bare picture record of four plane pointers and four line sizes,
 * using the pixel format descriptor to learn how each plane is laid out. Cropping copies nothing:
 * it moves plane pointers by byte offsets that follow the chroma subsampling. Padding writes the
 * colour into a destination already laid out for the full size, and PaddingFormat picks the planar
 * YUV or grey format that padding can write. Deinterlacing rebuilds odd lines with a five-tap
 * filter, reading from a private copy when it works in place.
 */
#include "engine/video/video_picture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binding/media_libraries.h"

namespace kelvaro {

namespace {

// What addresses one plane: its widest pixel step in bytes and whether the
// component that has it is a chroma one (and so subsampled).
struct PlaneStep {
  // Widest step of any component stored in this plane; 0 marks a plane that no component uses.
  int bytes = 0;
  bool chroma = false;
};

// Takes the widest component per plane, so an interleaved plane such as nv12's UV is addressed in
// 2-byte columns; the chroma flag goes by component index alone.
std::array<PlaneStep, 4> PlaneSteps(const AVPixFmtDescriptor &desc) {
  std::array<PlaneStep, 4> steps{};
  for (int c = 0; c < desc.nb_components; ++c) {
    const AVComponentDescriptor &comp = desc.comp[c];
    if (comp.step > steps[comp.plane].bytes) steps[comp.plane] = PlaneStep{comp.step, c == 1 || c == 2};
  }
  return steps;
}

// Chroma sizes round up, as the libraries lay out odd-sized pictures.
int CeilShift(int value, int shift) { return -((-value) >> shift); }

// Planar YUV or grey, one plane per component, 8 bits in a byte or up to
// 16 in a native (little-endian) 16-bit word; the bytes per sample, or 0.
int PlanarYuvSampleBytes(const AVPixFmtDescriptor &desc) {
  // Refusing big-endian, float, RGB and non-byte layouts lets PadPicture write samples as plain
  // bytes or native 16-bit words.
  if (desc.flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB |
                    AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BE))
    return 0;
  if (desc.nb_components > 1 && !(desc.flags & AV_PIX_FMT_FLAG_PLANAR)) return 0;
  const int bytes = desc.comp[0].step;
  for (int c = 0; c < desc.nb_components; ++c) {
    const AVComponentDescriptor &comp = desc.comp[c];
    // Each component must sit alone in its own plane, in order, unshifted, with one common step
    // that holds its depth: yuv420p10le passes with 2 bytes, while nv12 fails because V shares
    // plane 1.
    if (comp.plane != c || comp.step != bytes || comp.shift != 0 || comp.depth > 8 * bytes) return 0;
  }
  return bytes == 1 || bytes == 2 ? bytes : 0;
}

}  // namespace

int CropPicture(TPicture &dst, const TPicture &src, AVPixelFormat pixFmt, int topBand, int leftBand) {
  // A negative format such as AV_PIX_FMT_NONE is never looked up.
  const AVPixFmtDescriptor *desc = pixFmt >= 0 ? LibAVUtil.av_pix_fmt_desc_get(pixFmt) : nullptr;
  if (!desc || topBand < 0 || leftBand < 0) return -1;
  if (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) return -1;
  // Where luma shares its plane with subsampled chroma (packed YUV), pixels
  // come in groups: a band off the chroma grid starts inside a group, which
  // no byte offset reaches.
  bool lumaSharesPlane = false;
  // Only U and V, components 1 and 2, are compared with luma's plane; an alpha component does not
  // trigger the grid check.
  for (int c = 1; c < std::min(3, static_cast<int>(desc->nb_components)); ++c)
    lumaSharesPlane = lumaSharesPlane || desc->comp[c].plane == desc->comp[0].plane;
  // For yuyv422 log2_chroma_w is 1, so leftBand 3 returns -1, while leftBand 4 moves plane 0 by 4
  // columns of its 2-byte step, 8 bytes.
  if (lumaSharesPlane && (topBand % (1 << desc->log2_chroma_h) != 0 || leftBand % (1 << desc->log2_chroma_w) != 0))
    return -1;
  const std::array<PlaneStep, 4> steps = PlaneSteps(*desc);
  TPicture cropped{};
  for (int p = 0; p < 4; ++p) {
    // Every plane keeps its line size, used or not, because the cropped picture walks rows of the
    // same buffer.
    cropped.linesize[p] = src.linesize[p];
    if (steps[p].bytes == 0 || !src.data[p]) continue;
    // Chroma bands round down: yuv420p with topBand 3 and leftBand 5 moves its chroma planes 1 row
    // down and 2 columns in.
    const int rows = steps[p].chroma ? topBand >> desc->log2_chroma_h : topBand;
    const int columns = steps[p].chroma ? leftBand >> desc->log2_chroma_w : leftBand;
    cropped.data[p] = src.data[p] + static_cast<ptrdiff_t>(rows) * src.linesize[p] +
                      static_cast<ptrdiff_t>(columns) * steps[p].bytes;
  }
  // dst is written only here, so a failed crop leaves it as it was.
  dst = cropped;
  return 0;
}

AVPixelFormat PaddingFormat(AVPixelFormat pixFmt) {
  const AVPixFmtDescriptor *desc = pixFmt >= 0 ? LibAVUtil.av_pix_fmt_desc_get(pixFmt) : nullptr;
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)))
    return AV_PIX_FMT_NONE;
  // A format that PadPicture can already fill is returned unchanged.
  if (PlanarYuvSampleBytes(*desc) > 0) return pixFmt;
  static const AVPixelFormat kPadded[] = {
      AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,     AV_PIX_FMT_YUV420P10LE,
      AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_YUV422P16LE,
      AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_GRAY8,       AV_PIX_FMT_GRAY16LE,    AV_PIX_FMT_YUVA420P,
      AV_PIX_FMT_YUVA444P,    AV_PIX_FMT_YUVA444P16LE, AV_PIX_FMT_NONE};
  const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  // The list ends in AV_PIX_FMT_NONE, as the library requires; the alpha flag lets it favour the
  // yuva formats, and no loss report is requested.
  return LibAVCodec.avcodec_find_best_pix_fmt_of_list(kPadded, pixFmt, alpha ? 1 : 0, nullptr);
}

int PadPicture(TPicture &dst, const TPicture *src, int height, int width, AVPixelFormat pixFmt, int padTop,
               int padBottom, int padLeft, int padRight, const TPadColor &color) {
  const AVPixFmtDescriptor *desc = pixFmt >= 0 ? LibAVUtil.av_pix_fmt_desc_get(pixFmt) : nullptr;
  // A sample size of 0 covers both a missing descriptor and a format this function cannot fill.
  const int bytes = desc ? PlanarYuvSampleBytes(*desc) : 0;
  if (bytes == 0) return -1;
  if (padTop < 0 || padBottom < 0 || padLeft < 0 || padRight < 0) return -1;
  // At least one luma row and column must stay inside the bands; the chroma bands follow from
  // these by shifting.
  if (width - padLeft - padRight <= 0 || height - padTop - padBottom <= 0) return -1;
  for (int p = 0; p < desc->nb_components; ++p) {
    const bool chroma = p == 1 || p == 2;
    const int xs = chroma ? desc->log2_chroma_w : 0, ys = chroma ? desc->log2_chroma_h : 0;
    const int planeWidth = CeilShift(width, xs), planeHeight = CeilShift(height, ys);
    // Example for yuv420p: width 101 gives a 51-wide chroma plane, and padLeft 3 gives it a left
    // band of 1.
    const int top = padTop >> ys, bottom = padBottom >> ys, left = padLeft >> xs, right = padRight >> xs;
    const int innerWidth = planeWidth - left - right;
    // The colour is given in 8 bits; deeper samples carry it in their top bits.
    const int depth = desc->comp[p].depth;
    // Alpha, component 3, is filled fully opaque at its depth. Y, U and V take the clamped 8-bit
    // colour moved into their top bits, so 128 at 10 bits becomes 512.
    const int value = p == 3 ? (1 << depth) - 1 : std::clamp(color[p], 0, 255) << (depth - 8);
    auto fill = [&](uint8_t *at, int samples) {
      if (bytes == 1) {
        std::memset(at, value, static_cast<size_t>(samples));
        return;
      }
      const auto word = static_cast<uint16_t>(value);
      // Each word goes through memcpy, so the row needs no 2-byte alignment.
      for (int i = 0; i < samples; ++i) std::memcpy(at + 2 * i, &word, 2);
    };
    // dst must hold planeHeight rows of planeWidth samples in each plane. Top and bottom band rows
    // get the colour across their whole width; other rows get only their left and right bands.
    for (int y = 0; y < planeHeight; ++y) {
      uint8_t *row = dst.data[p] + static_cast<ptrdiff_t>(y) * dst.linesize[p];
      if (y < top || y >= planeHeight - bottom) {
        fill(row, planeWidth);
        continue;
      }
      fill(row, left);
      fill(row + static_cast<ptrdiff_t>(left + innerWidth) * bytes, right);
      // Row y of dst takes row y - top of src, which must be innerWidth samples wide with
      // planeHeight - top - bottom rows.
      if (src)
        std::memcpy(row + static_cast<ptrdiff_t>(left) * bytes,
                    src->data[p] + static_cast<ptrdiff_t>(y - top) * src->linesize[p],
                    static_cast<size_t>(innerWidth) * bytes);
    }
  }
  return 0;
}

int DeinterlacePicture(TPicture &dst, const TPicture &src, AVPixelFormat pixFmt, int width, int height) {
  // Only planar formats with byte samples are accepted, and the chroma shifts come from this
  // switch, not from a descriptor.
  int planes = 3, chromaShiftW = 0, chromaShiftH = 0;
  switch (pixFmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: chromaShiftW = chromaShiftH = 1; break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: chromaShiftW = 1; break;
    case AV_PIX_FMT_YUV411P: chromaShiftW = 2; break;
    case AV_PIX_FMT_YUV444P: break;
    case AV_PIX_FMT_GRAY8: planes = 1; break;
    default: return -1;
  }
  if (width <= 0 || height <= 0 || width % 4 != 0 || height % 4 != 0) return -1;
  std::vector<uint8_t> original;
  for (int p = 0; p < planes; ++p) {
    // Chroma sizes round down, and the multiples of 4 make them exact for every accepted
    // subsampling, including yuv411p's shift of 2.
    const int w = p ? width >> chromaShiftW : width, h = p ? height >> chromaShiftH : height;
    // Odd lines are rebuilt from lines that, working in place, would already
    // have been overwritten; read them from a copy then.
    const uint8_t *in = src.data[p];
    ptrdiff_t inStride = src.linesize[p];
    if (src.data[p] == dst.data[p]) {
      // The buffer is reused across planes; luma, the largest plane, sizes it first.
      original.resize(static_cast<size_t>(w) * h);
      for (int y = 0; y < h; ++y) std::memcpy(&original[static_cast<size_t>(y) * w], in + y * inStride, w);
      in = original.data();
      inStride = w;
    }
    // Clamping repeats the first or last line for taps that fall outside the picture.
    auto line = [&](int y) { return in + std::clamp(y, 0, h - 1) * inStride; };
    for (int y = 0; y < h; ++y) {
      uint8_t *out = dst.data[p] + static_cast<ptrdiff_t>(y) * dst.linesize[p];
      if (y % 2 == 0) {
        if (out != line(y)) std::memcpy(out, line(y), w);
        continue;
      }
      const uint8_t *m2 = line(y - 2), *m1 = line(y - 1), *c0 = line(y), *p1 = line(y + 1), *p2 = line(y + 2);
      for (int x = 0; x < w; ++x) {
        // The taps sum to 8, so flat areas keep their value: lines of 10, 20, 30, 40 and 50 sum to
        // 240, and (240 + 4) >> 3 gives 30, the +4 rounding to nearest.
        const int sum = -m2[x] + 4 * m1[x] + 2 * c0[x] + 4 * p1[x] - p2[x];
        // The negative taps can overshoot the byte range, hence the clamp.
        out[x] = static_cast<uint8_t>(std::clamp((sum + 4) >> 3, 0, 255));
      }
    }
  }
  return 0;
}

}  // namespace kelvaro
