#include "engine/video/video_tone_map.h"

#include <cstring>
#include <string>

#include "binding/media_libraries.h"
#include "engine/common.h"

namespace kelvaro {

namespace {

// A file's colour fields hold whatever number its header had (a damaged or
// a newer file): read as numbers, and only the values this library
// generation names are kept; anything else is "unspecified".
template <typename TEnum>
int RawValue(const TEnum &field) {
  static_assert(sizeof(TEnum) == sizeof(int));
  int value = 0;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

template <typename TEnum>
TEnum Known(const TEnum &field, int count, TEnum unspecified) {
  const int value = RawValue(field);
  return value >= 0 && value < count ? static_cast<TEnum>(value) : unspecified;
}

}  // namespace

bool IsHdrTransfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

bool NeedsToneMapping(const AVCodecParameters &source, AVPixelFormat encoderFormat) {
  const AVPixFmtDescriptor *desc = encoderFormat >= 0 ? LibAVUtil.av_pix_fmt_desc_get(encoderFormat) : nullptr;
  return IsHdrTransfer(Known(source.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED)) && desc &&
         desc->comp[0].depth <= 8;
}

void SetOutputColour(AVCodecContext &encoder, const AVCodecParameters &source, bool toneMapped) {
  if (toneMapped) {
    encoder.color_primaries = AVCOL_PRI_BT709;
    encoder.color_trc = AVCOL_TRC_BT709;
    encoder.colorspace = AVCOL_SPC_BT709;
    encoder.color_range = AVCOL_RANGE_MPEG;
    return;
  }
  encoder.color_primaries = Known(source.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
  encoder.color_trc = Known(source.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
  encoder.colorspace = Known(source.color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  const AVColorRange range = Known(source.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  // The scaler writes limited range unless the encoder's format is a
  // full-range one; say what it wrote.
  encoder.color_range = range == AVCOL_RANGE_JPEG &&
                                (encoder.pix_fmt == AV_PIX_FMT_YUVJ420P || encoder.pix_fmt == AV_PIX_FMT_YUVJ422P ||
                                 encoder.pix_fmt == AV_PIX_FMT_YUVJ444P)
                            ? AVCOL_RANGE_JPEG
                            : range == AVCOL_RANGE_UNSPECIFIED ? AVCOL_RANGE_UNSPECIFIED
                                                                             : AVCOL_RANGE_MPEG;
}

bool TToneMapping::Configure(const AVFrame &frame) {
  graph_.reset(LibAVFilter.avfilter_graph_alloc());
  source_ = sink_ = nullptr;
  if (!graph_) return false;
  const std::string arguments = StringFormat("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d",
                                             frame.width, frame.height, frame.format, AV_TIME_BASE,
                                             frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio.num : 1,
                                             frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio.den : 1);
  if (LibAVFilter.avfilter_graph_create_filter(&source_, LibAVFilter.avfilter_get_by_name("buffer"), "src",
                                               arguments.c_str(), nullptr, graph_.get()) < 0 ||
      LibAVFilter.avfilter_graph_create_filter(&sink_, LibAVFilter.avfilter_get_by_name("buffersink"), "out",
                                               nullptr, nullptr, graph_.get()) < 0)
    return false;
  // Light made linear (100 nits as 1.0), primaries moved to BT.709 in
  // floating point, the range compressed by Hable's curve (no
  // desaturation) from the format's peak (PQ: 10000 nits; HLG: a 1000-nit
  // display), then BT.709 transfer and matrix in limited range,
  // error-diffused down to 8 bits. Left to guess the peak, the filter takes
  // a lower one and PQ highlights overshoot white. The input's tags come
  // with each frame.
  const double peak = RawValue(frame.color_trc) == AVCOL_TRC_ARIB_STD_B67 ? 10.0 : 100.0;
  const std::string chain = StringFormat(
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0:peak=%g,"
      "zscale=t=bt709:m=bt709:r=tv:d=error_diffusion,format=%s",
      peak, LibAVUtil.av_get_pix_fmt_name(kOutputFormat));
  AVFilterInOut *outputs = LibAVFilter.avfilter_inout_alloc();
  AVFilterInOut *inputs = LibAVFilter.avfilter_inout_alloc();
  bool parsed = false;
  if (outputs && inputs) {
    outputs->name = LibAVUtil.av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = LibAVUtil.av_strdup("out");
    inputs->filter_ctx = sink_;
    parsed = LibAVFilter.avfilter_graph_parse_ptr(graph_.get(), chain.c_str(), &inputs, &outputs, nullptr) >= 0;
  }
  LibAVFilter.avfilter_inout_free(&outputs);
  LibAVFilter.avfilter_inout_free(&inputs);
  if (!parsed || LibAVFilter.avfilter_graph_config(graph_.get(), nullptr) < 0) return false;
  width_ = frame.width;
  height_ = frame.height;
  format_ = frame.format;
  return true;
}

AVFrame *TToneMapping::Map(AVFrame *frame) {
  if (!Active || !frame) return frame;
  if (!graph_ || frame->width != width_ || frame->height != height_ || frame->format != format_) {
    if (!Configure(*frame)) {
      graph_.reset();
      return nullptr;
    }
  }
  if (!mapped_) {
    mapped_.reset(LibAVUtil.av_frame_alloc());
    if (!mapped_) return nullptr;
  }
  if (LibAVFilter.av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return nullptr;
  // A fresh frame each time: the encoder may still hold the last one.
  LibAVUtil.av_frame_unref(mapped_.get());
  if (LibAVFilter.av_buffersink_get_frame(sink_, mapped_.get()) < 0) return nullptr;
  // The graph works on its own clock; the picture keeps its time.
  mapped_->pts = frame->pts;
  return mapped_.get();
}

}  // namespace kelvaro
