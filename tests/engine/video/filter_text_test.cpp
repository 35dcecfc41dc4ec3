// Old positional crop arguments in "vfilters" text become named ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/video/video_filter_text.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

TEST(FilterText, RewritesOldCropArgumentsAndNothingElse) {
  struct Case {
    std::string given, expected;
  };
  // Positional crop is x:y:w:h. A missing or zero width or height becomes the rest of the picture,
  // iw-x or ih-y, written as plain iw or ih when the offset is zero. Values are copied as written,
  // signs and overlong digits included.
  const std::vector<Case> cases = {
      {"crop=10:20:300:200", "crop=w=300:h=200:x=10:y=20"},
      {"crop=10:20", "crop=w=iw-10:h=ih-20:x=10:y=20"},
      {"crop=0:0:0:0", "crop=w=iw:h=ih:x=0:y=0"},
      {"crop=8:0:0:100", "crop=w=iw-8:h=100:x=8:y=0"},
      {"crop=+0:-0:99999999999999999999", "crop=w=99999999999999999999:h=ih:x=+0:y=-0"},
      {"scale=320:240,crop=8:8:100:100,hflip", "scale=320:240,crop=w=100:h=100:x=8:y=8,hflip"},
      {"[in]crop=2:4:6:8[out]", "[in]crop=w=6:h=8:x=2:y=4[out]"},
      {"crop@c1=1:2:3:4; [a] crop=4:6 [b]", "crop@c1=w=3:h=4:x=1:y=2; [a] crop=w=iw-4:h=ih-6:x=4:y=6 [b]"},
      // Already named, other filters, quoted text and a bare crop stay.
      {"crop=w=100:h=100", "crop=w=100:h=100"},
      {"crop=100:100:x=0", "crop=100:100:x=0"},
      {"cropdetect=24:16:0", "cropdetect=24:16:0"},
      {"drawtext=text='crop=1:2:3:4, [x]':x=5,crop", "drawtext=text='crop=1:2:3:4, [x]':x=5,crop"},
      {"pad=640:480:0:40:black", "pad=640:480:0:40:black"},
      {"", ""},
  };
  // Each case compares the whole rewritten text, so any change to filters other than crop, to
  // labels or to spacing also fails.
  for (const Case &c : cases) EXPECT_EQ(RewriteOldFilterArguments(c.given), c.expected) << c.given;
}

// The picture size a 320x240 input has after the rewritten chain, as the
// filter library configures it.
std::pair<int, int> SizeAfter(const std::string &chain) {
  FilterGraphPtr graph(LibAVFilter.avfilter_graph_alloc());
  // A buffer source fixed at 320x240 feeds the chain, and a buffersink ends it, so the sink's
  // configured size is the size after the chain.
  const std::string text =
      "buffer=video_size=320x240:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1," + chain + ",buffersink";
  AVFilterInOut *inputs = nullptr, *outputs = nullptr;
  const int parsed = LibAVFilter.avfilter_graph_parse_ptr(graph.get(), text.c_str(), &inputs, &outputs, nullptr);
  // The lists of open inputs and outputs are not needed, since the chain text is closed at both
  // ends, and they are freed at once.
  LibAVFilter.avfilter_inout_free(&inputs);
  LibAVFilter.avfilter_inout_free(&outputs);
  // Parse or configure failures return {-1, -1}, which matches no expected size, so a broken
  // rewrite fails the test.
  if (parsed < 0 || LibAVFilter.avfilter_graph_config(graph.get(), nullptr) < 0) return {-1, -1};
  // The sink is found by its filter type name among all filters of the configured graph.
  for (unsigned i = 0; i < graph->nb_filters; ++i)
    if (std::string(graph->filters[i]->filter->name) == "buffersink")
      return {LibAVFilter.av_buffersink_get_w(graph->filters[i]), LibAVFilter.av_buffersink_get_h(graph->filters[i])};
  return {-1, -1};
}

TEST(FilterText, TheRewrittenCropCutsWhatTheOldOneCut) {
  testmedia::EnsureLibraries();
  struct Case {
    std::string old;
    std::pair<int, int> size;
  };
  // crop=10:20 keeps 320-10 by 240-20 = 310x220. crop=0:40:0:0 keeps the full width and 240-40 =
  // 200 rows.
  const std::vector<Case> cases = {
      {"crop=8:8:100:60", {100, 60}},
      {"crop=10:20", {310, 220}},
      {"crop=0:40:0:0", {320, 200}},
  };
  for (const Case &c : cases) EXPECT_EQ(SizeAfter(RewriteOldFilterArguments(c.old)), c.size) << c.old;
}

}  // namespace
}  // namespace kelvaro
