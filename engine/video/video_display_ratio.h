// Keeping the source's display aspect when the output frame size differs
// and no aspect ratio was chosen, so a 16:9 source in a 4:3 frame plays at
// 16:9 on players that honour the sample aspect ratio.
#pragma once

extern "C" {
#include <libavcodec/codec.h>
#include <libavutil/rational.h>
}

namespace kelvaro {

// The output sample aspect ratio that shows a `width` x `height` picture at
// the display aspect of the `sourceWidth` x `sourceHeight` picture (after
// cropping) with `sourceSampleAspect` (unknown, 0/x, counts as square).
// Reduced, with both terms at most `maxTerm`, approximated when the exact
// ratio does not fit. 0/1 (unknown) when a size is not positive.
AVRational KeepDisplayAspect(int sourceWidth, int sourceHeight, AVRational sourceSampleAspect, int width, int height,
                             int maxTerm);

// The largest term `encoder` can store: 255 for the bitstreams that code
// the pixel aspect in 8 bits (MPEG-4 part 2, H.263+ and their kin), else
// 65535, which also suits the 16-bit fields of containers and H.264.
int SampleAspectLimit(const AVCodec *encoder);

}  // namespace kelvaro
