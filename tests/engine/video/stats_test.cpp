// The exact "vstats" line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/video/video_stats.h"

namespace kelvaro {
namespace {

// Each case is checked byte for byte, and the figures follow from the facts: q is
// QualityLambda/118 (590 gives 5.0), time is SyncOpts·TimeBase (50·0.04 = 2.000), br is
// FrameSize·8/TimeBase (1234·8/0.04 = 246.8 kbits/s), avg_br is VideoSize·8/time (2048·8/0.010 =
// 1638.4) and s_size is VideoSize/1024 (102400 gives 100kB).
TEST(VideoStatsLine, ShowsEveryFieldInItsFixedFormat) {
  struct Case {
    const char *what;
    TVideoStatsFacts facts;
    std::string expected;
  };
  TVideoStatsFacts first;
  first.FrameNumber = 1;
  first.QualityLambda = 2 * 118;
  first.ErrorSum = 320ull * 240 * 255 * 255 / 1000;  // PSNR 30 dB
  first.Width = 320;
  first.Height = 240;
  first.FrameSize = 1234;
  first.VideoSize = 2048;
  first.SyncOpts = 0;  // time 0 is shown, and divided by, as 0.010
  first.TimeBase = 0.04;
  first.PictureType = 'I';
  TVideoStatsFacts later;
  later.FrameNumber = 51;
  later.QualityLambda = 590;
  later.Width = 1920;  // no error sum: no PSNR part, whatever the size
  later.Height = 1080;
  later.FrameSize = 2000;
  later.VideoSize = 102400;
  later.SyncOpts = 50;
  later.TimeBase = 0.04;
  later.PictureType = 'P';
  const std::vector<Case> cases = {
      {"first picture, PSNR, time floor", first,
       "frame=     1 q= 2.0 PSNR=  30.00 f_size=   1234 s_size=        2kB time= 0.010 br=   246.8kbits/s "
       "avg_br=  1638.4kbits/s type= I\n"},
      {"later picture", later,
       "frame=    51 q= 5.0 f_size=   2000 s_size=      100kB time= 2.000 br=   400.0kbits/s "
       "avg_br=   409.6kbits/s type= P\n"},
  };
  // The case's text labels any failing expectation.
  for (const Case &c : cases) EXPECT_EQ(FormatVideoStatsLine(c.facts), c.expected) << c.what;
}

TEST(VideoStatsLine, PsnrOfLargePicturesDoesNotOverflow) {
  TVideoStatsFacts facts;
  // A mean squared error of 255²/100 is 20 dB, while width·height·255² alone is about 1.3e11, more
  // than 32 bits can hold.
  facts.ErrorSum = 1920ull * 1080 * 255 * 255 / 100;  // 20 dB
  facts.Width = 1920;
  facts.Height = 1080;
  facts.TimeBase = 0.04;
  EXPECT_NE(FormatVideoStatsLine(facts).find("PSNR=  20.00 "), std::string::npos) << FormatVideoStatsLine(facts);
}

}  // namespace
}  // namespace kelvaro
