// The window's Qt-free pieces: what the format box offers, which dropped
// files count as media, and the whole-run progress line.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "planning/format_box.h"
#include "planning/run_progress.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

// The box opens with a group holding only the MP3 profile, followed by five groups in a fixed
// order. Counting entries and collecting them in a set proves each profile is offered exactly
// once, so MP3 does not appear again in its own group.
TEST(FormatBox, OffersMp3FirstThenEveryOtherProfileOnceByGroup) {
  const std::vector<TFormatBoxGroup> groups = FormatBoxGroups();
  ASSERT_GE(groups.size(), 4u);
  ASSERT_EQ(groups[0].Profiles.size(), 1u);
  EXPECT_STREQ(groups[0].Profiles[0]->DisplayText, "MP3 MPEG Layer-3 (*.mp3)");
  EXPECT_EQ(groups[1].Group, TProfileGroup::Audio);
  EXPECT_EQ(groups[2].Group, TProfileGroup::Video);
  EXPECT_EQ(groups[3].Group, TProfileGroup::Device);
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[4].Group, TProfileGroup::MusicLibrary);
  EXPECT_STREQ(groups[4].Profiles.front()->Alias, "m4a");
  EXPECT_EQ(groups[5].Group, TProfileGroup::TodayVideo);
  EXPECT_STREQ(groups[5].Profiles.front()->Alias, "mp4-h265");
  EXPECT_EQ(groups[5].Profiles.size(), 6u);

  // A duplicate would leave the set smaller than the entry count.
  std::set<const TOutputProfile *> offered;
  size_t count = 0;
  for (const TFormatBoxGroup &group : groups)
    for (const TOutputProfile *profile : group.Profiles) {
      offered.insert(profile);
      ++count;
      // The leading group is skipped here; only its single MP3 entry is checked above.
      if (&group != &groups[0]) {
        EXPECT_EQ(ProfileGroup(*profile), group.Group) << profile->DisplayText;
      }
    }
  EXPECT_EQ(count, OutputProfiles().size());
  EXPECT_EQ(offered.size(), OutputProfiles().size());
}

// The group follows the output extension, but a fixed picture size in the text moves a profile to
// Device: the Xbox360 640*480 AVI is Device, while plain AVI is Video.
TEST(FormatBox, GroupsByOutputExtensionThenByFixedPictureSize) {
  const struct {
    const char *text;
    TProfileGroup group;
  } cases[] = {
      // Its video codec does not make the audio-only .ra a video format.
      {"RA Real Media Audio (*.ra)", TProfileGroup::Audio},
      {"FLAC Free Lossless Audio Codec (*.flac)", TProfileGroup::Audio},
      {"SWF Video (*.swf)", TProfileGroup::Video},
      {"AVI Video (*.avi)", TProfileGroup::Video},
      {"Xbox360 MCE 640*480 (*.avi)", TProfileGroup::Device},
      {"3GPP 176*144 (*.3gp)", TProfileGroup::Device},
  };
  for (const auto &entry : cases) {
    const TOutputProfile *profile = FindProfile(entry.text);
    ASSERT_NE(profile, nullptr) << entry.text;
    EXPECT_EQ(ProfileGroup(*profile), entry.group) << entry.text;
  }
}

TEST(MediaFiles, ExtensionsComeFromTheDemuxersWithoutTextFormats) {
  testmedia::EnsureLibraries();
  const std::vector<std::string> extensions = MediaFileExtensions();
  // binary_search needs a sorted range, so sorting is checked first.
  EXPECT_TRUE(std::is_sorted(extensions.begin(), extensions.end()));
  for (const char *expected : {"ogg", "mp3", "wav", "flac", "mkv", "mp4", "avi", "m4a"})
    EXPECT_TRUE(std::binary_search(extensions.begin(), extensions.end(), expected)) << expected;
  for (const char *excluded : {"txt", "srt", "xml"})
    EXPECT_FALSE(std::binary_search(extensions.begin(), extensions.end(), excluded)) << excluded;

  const struct {
    const char *name;
    bool media;
  } names[] = {{"/music/a.ogg", true}, {"/music/B.OGG", true},   {"/music/cover.txt", false},
               {"/music/.ogg", false}, {"/music.d/notes", false}, {"/music/clip.mkv", true}};
  for (const auto &entry : names) EXPECT_EQ(HasMediaExtension(entry.name, extensions), entry.media) << entry.name;
}

TEST(RunProgress, SharesOfTheRunAndTimeLeftIgnoreTimeSpentPaused) {
  TRunProgress progress;
  // Two files of 10000 ms each, for 20000 ms in all, started at time 0.
  progress.Start({{0, 10000}, {1, 10000}}, 0);
  EXPECT_EQ(progress.Percent(), 0);
  EXPECT_EQ(progress.RemainingMs(500), -1);  // nothing done yet: no rate

  progress.Progress(0, 5000, 10000);
  // 5000 of 20000 ms is 25%.
  EXPECT_EQ(progress.Percent(), 25);
  // 5000 ms of media in 1000 ms of run time is a rate of 5; the 15000 ms left take 15000 / 5 =
  // 3000 ms.
  EXPECT_EQ(progress.RemainingMs(1000), 3000);  // 5 s of media per second, 15 s left

  // A minute paused changes nothing.
  progress.Pause(1000);
  // Paused at 1000 ms, so run time stays at 1000 and the estimate stays at 3000 however late it is
  // asked.
  EXPECT_EQ(progress.RemainingMs(30000), 3000);
  progress.Resume(61000);
  // The 60 s between Pause and Resume are dropped, so 61000 counts as 1000.
  EXPECT_EQ(progress.RemainingMs(61000), 3000);

  // An ended file counts whole, whatever its last report said.
  progress.Ended(0);
  // File 0 counts its full 10000 ms: 10000 of 20000 is 50%.
  EXPECT_EQ(progress.Percent(), 50);
  // A report past the file's length counts as its length.
  progress.Progress(1, 12000, 0);
  // 12000 is clamped to file 1's 10000 ms, so everything is done and no time is left.
  EXPECT_EQ(progress.Percent(), 100);
  EXPECT_EQ(progress.RemainingMs(62000), 0);
}

TEST(RunProgress, UnknownDurationsLearnFromTheReports) {
  TRunProgress progress;
  // A length of -1 is unknown. The first report's 4000 ms becomes the length, so 1000 of 4000 is
  // 25%.
  progress.Start({{0, -1}}, 0);
  EXPECT_EQ(progress.Percent(), 0);
  progress.Progress(0, 1000, 4000);
  EXPECT_EQ(progress.Percent(), 25);
}

TEST(RunProgress, ClockText) {
  const struct {
    int64_t ms;
    const char *text;
  } cases[] = {{-1, "--:--"}, {0, "0:00"}, {61000, "1:01"}, {59600, "1:00"}, {3723000, "1:02:03"}};
  for (const auto &entry : cases) EXPECT_EQ(FormatClock(entry.ms), entry.text) << entry.ms;
}

}  // namespace
}  // namespace kelvaro
