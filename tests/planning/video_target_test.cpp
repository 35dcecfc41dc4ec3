// A profile's video target reaches the engine as option lines the user's own
// lines can override, and a device's frame-rate ceiling caps only a faster
// source.
#include <gtest/gtest.h>

#include "planning/profiles.h"
#include "planning/run_planning.h"
#include "planning/video_target.h"

namespace kelvaro {
namespace {

TEST(VideoTarget, ProfileLinesAndWhatTheUserOverrides) {
  struct Case {
    const char *alias;
    const char *userLines;
    const char *expected;
  };
  const Case cases[] = {
      {"psp-480x272", "", "pix_fmt=yuv420p\nvprofile=77\nvlevel=30"},
      {"appletv-h264-640x480", "t=5", "pix_fmt=yuv420p\nvprofile=66\nvlevel=30"},
      {"mkv", "", "pix_fmt=yuv420p"},
      {"divx", "", "pix_fmt=yuv420p"},
      // The user's format: the profile's format and the H.264 profile that
      // only holds for it are left out; the level stays.
      {"ps3-1280x720", "t=5\npix_fmt=yuv422p", "vlevel=41"},
      {"mp4", "pix_fmt=yuv420p10le", ""},
      // A line that only mentions the name in its value is not a choice.
      {"mkv", "metadata=title=pix_fmt", "pix_fmt=yuv420p"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " with '" + c.userLines + "'");
    const TOutputProfile *profile = FindProfileByAlias(c.alias);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(VideoTargetOptionLines(*profile, c.userLines), c.expected);
  }
}

TEST(VideoTarget, PlannedRecordCarriesTheTargetBeforeTheUsersLines) {
  TInputStreamValues input;
  input.VideoWidth = 1920;
  input.VideoHeight = 1080;
  input.VideoFrameRate = 60;
  const TOutputOptions xbox =
      BuildOutputOptions("Xbox360 H.264 1280*720 (*.mp4)", "/m/clip.mp4", {}, input, "pix_fmt=yuv444p");
  EXPECT_EQ(xbox.ExtOptions, "map_meta_data=0:0\nvlevel=41\npix_fmt=yuv444p");
  EXPECT_EQ(xbox.FrameRate, "30") << "the console shows at most 30 pictures a second";

  input.VideoFrameRate = 25;
  EXPECT_EQ(BuildOutputOptions("Xbox360 H.264 1280*720 (*.mp4)", "/m/clip.mp4", {}, input).FrameRate, "")
      << "a slower source keeps its rate";
  TOptionChoices choices;
  choices.FrameRate = "50";
  input.VideoFrameRate = 60;
  EXPECT_EQ(BuildOutputOptions("Xbox360 H.264 1280*720 (*.mp4)", "/m/clip.mp4", choices, input).FrameRate, "50")
      << "the user's rate is the user's";
  EXPECT_EQ(BuildOutputOptions("MP3 MPEG Layer-3 (*.mp3)", "/m/clip.mp4", {}, input).ExtOptions, "map_meta_data=0:0")
      << "no video, no video target";
}

}  // namespace
}  // namespace kelvaro
