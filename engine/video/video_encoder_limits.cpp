/*
 * Adjusts requested video encoder settings to what one encoder accepts, and records a note for
 * each value it changes. The pixel format is chosen first, because the size step aligns to that
 * format's chroma subsampling. The size then follows a per-encoder table of fixed sizes, alignment
 * and maximums. The frame rate is taken from the encoder's own list, or for mpeg4 reduced to
 * 16-bit terms.
 */
#include "engine/video/video_encoder_limits.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "binding/media_libraries.h"

namespace kelvaro {

namespace {

struct TSize {
  int Width, Height;
};

// Sizes the picture-size code of the bitstream can name; nothing else opens.
constexpr TSize kH261Sizes[] = {{176, 144}, {352, 288}};
constexpr TSize kH263Sizes[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};

// What the encoders check beyond their pixel format's subsampling (found by
// opening them: other sizes are refused).
struct TSizeRule {
  std::string_view Encoder;
  // When non-empty, only these sizes are allowed, and the other fields of the rule are ignored.
  std::span<const TSize> Fixed;
  int Align = 1;
  // Both maximums are applied only when MaxWidth is non-zero.
  int MaxWidth = 0, MaxHeight = 0;  // 0: no limit of its own
  // Codes the picture in whole macroblocks, so any size opens, even one
  // that splits a chroma sample.
  bool AnySize = false;
};
constexpr TSizeRule kSizeRules[] = {
    {"h261", kH261Sizes},
    {"h263", kH263Sizes},
    {"h263p", {}, 4, 2048, 1152},
    {"rv10", {}, 16},
    {"rv20", {}, 4},
    {"mpeg1video", {}, 1, 4095, 4095},
    {"mpeg2video", {}, 1, 4095, 4095},
    {"svq1", {}, 1, 4095, 4095},
    {"mpeg4", {}, 1, 0, 0, true},
};

// MPEG-4 part 2 codes the time base denominator in 16 bits.
constexpr int kMpeg4MaxTimeBase = 65535;

std::string RateText(AVRational rate) { return std::to_string(rate.num) + "/" + std::to_string(rate.den); }

std::string PixFmtText(AVPixelFormat format) {
  const char *name = LibAVUtil.av_get_pix_fmt_name(format);
  return name ? name : "none";
}

// A null list lists nothing.
bool Listed(const AVPixelFormat *list, AVPixelFormat format) {
  for (; list && *list != AV_PIX_FMT_NONE; ++list)
    if (*list == format) return true;
  return false;
}

AVPixelFormat FitPixFmt(const AVCodec *encoder, AVPixelFormat wanted, AVPixelFormat source) {
  const AVPixelFormat asked = wanted != AV_PIX_FMT_NONE ? wanted : source;
  // An encoder with no format list takes whatever is asked, even AV_PIX_FMT_NONE.
  if (!encoder->pix_fmts || Listed(encoder->pix_fmts, asked)) return asked;
  if (asked == AV_PIX_FMT_NONE) return encoder->pix_fmts[0];
  // Picks the listed format that loses the least converting from `asked`, and falls back to the
  // first listed format.
  const AVPixelFormat best = LibAVCodec.avcodec_find_best_pix_fmt_of_list(encoder->pix_fmts, asked, 0, nullptr);
  return best != AV_PIX_FMT_NONE ? best : encoder->pix_fmts[0];
}

// Down to a multiple of `align`, but never below one.
int AlignDown(int value, int align) { return std::max(align, value / align * align); }

TSize FitSize(const AVCodec *encoder, TSize size, AVPixelFormat format) {
  // Non-positive sizes pass through unchanged.
  if (size.Width <= 0 || size.Height <= 0) return size;
  const TSizeRule *rule = nullptr;
  for (const TSizeRule &r : kSizeRules)
    if (r.Encoder == encoder->name) rule = &r;
  if (rule && !rule->Fixed.empty()) {
    // The listed size nearest in width plus height, the larger on a tie.
    TSize best = rule->Fixed.front();
    int bestDistance = INT32_MAX;
    for (const TSize &candidate : rule->Fixed) {
      const int distance = std::abs(candidate.Width - size.Width) + std::abs(candidate.Height - size.Height);
      // With <= a later tie replaces the earlier one, and the lists ascend, so the larger wins:
      // 264x216 is 160 away from both 176x144 and 352x288, and 352x288 is chosen.
      if (distance <= bestDistance) {
        best = candidate;
        bestDistance = distance;
      }
    }
    return best;
  }
  if (rule && rule->MaxWidth) {
    size.Width = std::min(size.Width, rule->MaxWidth);
    size.Height = std::min(size.Height, rule->MaxHeight);
  }
  int alignWidth = rule ? rule->Align : 1, alignHeight = alignWidth;
  // A subsampled format cannot hold half a chroma sample.
  const AVPixFmtDescriptor *desc =
      format != AV_PIX_FMT_NONE && !(rule && rule->AnySize) ? LibAVUtil.av_pix_fmt_desc_get(format) : nullptr;
  if (desc) {
    alignWidth = std::max(alignWidth, 1 << desc->log2_chroma_w);
    alignHeight = std::max(alignHeight, 1 << desc->log2_chroma_h);
  }
  // For yuv420p, 1921x1081 aligns to 2 and becomes 1920x1080. For rv10 the alignment is 16, so a
  // height of 1080 becomes 1072 and a width of 8 rises to 16.
  return {AlignDown(size.Width, alignWidth), AlignDown(size.Height, alignHeight)};
}

AVRational FitFrameRate(const AVCodec *encoder, AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) return rate;
  if (encoder->supported_framerates) {
    const AVRational *list = encoder->supported_framerates;
    // The list ends at a zero numerator.
    for (const AVRational *r = list; r->num; ++r)
      if (int64_t{r->num} * rate.den == int64_t{rate.num} * r->den) return *r;
    return list[LibAVUtil.av_find_nearest_q_idx(rate, list)];
  }
  // 30000/1001 passes through, while 1000000/33333 is approximated within 65535.
  if (std::string_view(encoder->name) == "mpeg4" && (rate.num > kMpeg4MaxTimeBase || rate.den > kMpeg4MaxTimeBase)) {
    AVRational reduced{};
    LibAVUtil.av_reduce(&reduced.num, &reduced.den, rate.num, rate.den, kMpeg4MaxTimeBase);
    return reduced;
  }
  return rate;
}

}  // namespace

TVideoEncoderFit FitVideoEncoderLimits(const AVCodec *encoder, const TVideoEncoderSettings &wanted,
                                       AVPixelFormat sourcePixFmt) {
  TVideoEncoderFit fit{wanted, {}};
  // With no encoder, the wanted settings come back unchanged and with no notes.
  if (!encoder) return fit;
  const std::string name = encoder->name;
  TVideoEncoderSettings &settings = fit.Settings;

  settings.PixFmt = FitPixFmt(encoder, wanted.PixFmt, sourcePixFmt);
  // A note is added only when a format was explicitly asked for.
  if (wanted.PixFmt != AV_PIX_FMT_NONE && settings.PixFmt != wanted.PixFmt)
    fit.Notes.push_back("Encoder " + name + " does not support pixel format " + PixFmtText(wanted.PixFmt) + ", using " +
                        PixFmtText(settings.PixFmt));

  const TSize size = FitSize(encoder, {wanted.Width, wanted.Height}, settings.PixFmt);
  settings.Width = size.Width;
  settings.Height = size.Height;
  if (size.Width != wanted.Width || size.Height != wanted.Height)
    fit.Notes.push_back("Encoder " + name + " does not support the picture size " + std::to_string(wanted.Width) +
                        "x" + std::to_string(wanted.Height) + ", using " + std::to_string(size.Width) + "x" +
                        std::to_string(size.Height));

  settings.FrameRate = FitFrameRate(encoder, wanted.FrameRate);
  // Compares the rates as ratios, so 60/2 turned into 30/1 adds no note.
  if (int64_t{settings.FrameRate.num} * wanted.FrameRate.den != int64_t{wanted.FrameRate.num} * settings.FrameRate.den)
    fit.Notes.push_back("Encoder " + name + " does not support " + RateText(wanted.FrameRate) + " fps, using " +
                        RateText(settings.FrameRate) + " fps");
  return fit;
}

}  // namespace kelvaro
