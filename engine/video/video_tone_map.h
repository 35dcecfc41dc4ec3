// HDR sources (PQ / HDR10 and HLG transfer) shown on ordinary screens: the
// pictures are tone-mapped to BT.709 SDR through the filter library's
// zscale and tonemap filters before they are scaled for an output of at most
// 8 bits; and the colour tags each output says its pixels have.
#pragma once

#include "binding/av_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kelvaro {

// PQ (SMPTE ST 2084) or HLG (ARIB STD-B67).
bool IsHdrTransfer(AVColorTransferCharacteristic transfer);

// True when pictures of `source` go to an encoder of `encoderFormat` through
// the tone mapping: an HDR source into at most 8 bits.
bool NeedsToneMapping(const AVCodecParameters &source, AVPixelFormat encoderFormat);

// The encoder's colour tags: BT.709 limited range for tone-mapped pictures,
// else the source's own (what the pixels are after scaling).
void SetOutputColour(AVCodecContext &encoder, const AVCodecParameters &source, bool toneMapped);

// One input stream's tone mapping, set up on its first picture and again
// when the pictures change size or format.
class TToneMapping {
 public:
  bool Active = false;

  // The format of the pictures Map gives.
  static constexpr AVPixelFormat kOutputFormat = AV_PIX_FMT_YUV420P;

  // `frame` itself when inactive, else the picture tone-mapped to BT.709 in
  // kOutputFormat (valid until the next call); null when the filters fail.
  AVFrame *Map(AVFrame *frame);

 private:
  bool Configure(const AVFrame &frame);

  FilterGraphPtr graph_;
  AVFilterContext *source_ = nullptr;  // owned by graph_
  AVFilterContext *sink_ = nullptr;    // owned by graph_
  FramePtr mapped_;
  int width_ = 0, height_ = 0, format_ = -1;
};

}  // namespace kelvaro
