/*
 * Pins down the output-profile table and the lookups built on it. It checks each row's display
 * text and alias in table order, what ApplyProfile writes into an output record, exact lookup by
 * text or alias, and the close-match suggestions for near misses. It also covers how the High,
 * Standard and Small quality levels map to audio bit rates, to an encoder's VBR scale, or to
 * constant-quality option lines for video. kRows and kValues are the reference data. Lookups
 * return pointers into the table OutputProfiles exposes, so the tests compare addresses to prove
 * that the same row was found.
 */
#include "planning/profiles.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string>

namespace kelvaro {
namespace {

// Every row's text and alias, in lookup order: the window shows the texts
// and scripts name formats by the aliases, so changing one breaks users.
struct ExpectedRow {
  // Both fields point at string literals, so the tests compare them with EXPECT_STREQ and not by
  // address.
  const char *displayText, *alias;
};
// Row i here must match entry i of OutputProfiles, and the first test also checks that the counts
// are equal, so a new profile needs a row at the same position.
const ExpectedRow kRows[] = {
    {"iPod 320*240 (*.mp4)", "ipod-320x240"},
    {"iPod Video 2 640*480 (*.mp4)", "ipod-video2-640x480"},
    {"iPod Touch 320*240 (*.mp4)", "ipod-touch-320x240"},
    {"iPod Touch 480*320 (*.mp4)", "ipod-touch-480x320"},
    {"iPod Touch 640*480 (*.mp4)", "ipod-touch-640x480"},
    {"iPod Touch Wide Screen 720*406 (*.mp4)", "ipod-touch-wide-720x406"},
    {"iPhone 320*240 (*.mp4)", "iphone-320x240"},
    {"iPhone 480*320 (*.mp4)", "iphone-480x320"},
    {"iPhone 640*480 (*.mp4)", "iphone-640x480"},
    {"iPhone Wide Screen 720*406 (*.mp4)", "iphone-wide-720x406"},
    {"Apple TV MPEG-4 640*480 (*.mp4)", "appletv-mpeg4-640x480"},
    {"Apple TV H.264 1280*720 (*.mp4)", "appletv-h264-1280x720"},
    {"Apple TV H.264 640*480 (*.mp4)", "appletv-h264-640x480"},
    {"Apple TV H.264 320*240 (*.mp4)", "appletv-h264-320x240"},
    {"3GPP 128*96 (*.3gp)", "3gp-128x96"},
    {"3GPP 176*144 (*.3gp)", "3gp-176x144"},
    {"3GPP2 128*96 (*.3g2)", "3g2-128x96"},
    {"3GPP2 160*120 (*.3g2)", "3g2-160x120"},
    {"3GPP2 176*144 (*.3g2)", "3g2-176x144"},
    {"3GPP2 320*240 (*.3g2)", "3g2-320x240"},
    {"PS3 1920*1080 (*.mp4)", "ps3-1920x1080"},
    {"PS3 1280*720 (*.mp4)", "ps3-1280x720"},
    {"PS3 720*480 (*.mp4)", "ps3-720x480"},
    {"PSP 368*208 (*.mp4)", "psp-368x208"},
    {"PSP 480*272 (*.mp4)", "psp-480x272"},
    {"PSP 720*480 (*.mp4)", "psp-720x480"},
    {"Xbox360 H.264 640*480 (*.mp4)", "xbox360-h264-640x480"},
    {"Xbox360 H.264 1280*720 (*.mp4)", "xbox360-h264-1280x720"},
    {"Xbox360 H.264 1920*1080 (*.mp4)", "xbox360-h264-1920x1080"},
    {"Xbox360 MCE 640*480 (*.avi)", "xbox360-mce-640x480"},
    {"Xbox360 MCE 1280*720 (*.avi)", "xbox360-mce-1280x720"},
    {"Xbox360 MCE 1920*1080 (*.avi)", "xbox360-mce-1920x1080"},
    {"Pocket PC 320*240 (*.wmv)", "pocketpc-320x240"},
    {"Pocket PC 640*480 (*.wmv)", "pocketpc-640x480"},
    {"Zune MPEG-4 320*240 (*.mp4)", "zune-mpeg4-320x240"},
    {"Zune WMV 320*240 (*.wmv)", "zune-wmv-320x240"},
    {"iRiver PMP-100 320*240 (*.avi)", "iriver-pmp100-320x240"},
    {"ASF Video (*.asf)", "asf"},
    {"AVI Video (*.avi)", "avi"},
    {"DivX Video (*.avi)", "divx"},
    {"XviD Video (*.avi)", "xvid"},
    {"FLV Video (*.flv)", "flv"},
    {"SWF Video (*.swf)", "swf"},
    {"MOV Video (*.mov)", "mov"},
    {"MKV Video (*.mkv)", "mkv"},
    {"MPEG-1 Video (*.mpg)", "mpeg1"},
    {"MPEG-2 Video (*.mpg)", "mpeg2"},
    {"MPEG-4 Video (*.mp4)", "mp4"},
    {"VOB Video (*.vob)", "vob"},
    {"RM Real Media Video (*.rm)", "rm"},
    {"Windows Media Video (*.wmv)", "wmv"},
    {"Windows Media Audio (*.wma)", "wma"},
    {"MP3 MPEG Layer-3 (*.mp3)", "mp3"},
    {"RA Real Media Audio (*.ra)", "ra"},
    {"FLAC Free Lossless Audio Codec (*.flac)", "flac"},
    {"AAC Advanced Audio Coding (*.aac)", "aac"},
    {"AC3 Dolby Digital AC-3 (*.ac3)", "ac3"},
    {"M4A AAC Audio (*.m4a)", "m4a"},
    {"Opus Audio (*.opus)", "opus"},
    {"Ogg Vorbis Audio (*.ogg)", "ogg"},
    {"M4A ALAC Apple Lossless (*.m4a)", "alac"},
    {"WAV Waveform Audio (*.wav)", "wav"},
    {"MP3 VBR MPEG Layer-3 (*.mp3)", "mp3-vbr"},
    {"H.265 HEVC Video (*.mp4)", "mp4-h265"},
    {"AV1 Video (*.mkv)", "mkv-av1"},
    {"AV1 Video (*.mp4)", "mp4-av1"},
    {"WebM VP9 Video (*.webm)", "webm-vp9"},
    {"MP4 for Web H.264 (*.mp4)", "mp4-web"},
    {"FFV1 Lossless Archive (*.mkv)", "mkv-ffv1"},
};

// The values of a few rows that stand for the kinds of row: video with audio,
// a frame rate, an aspect, a mono phone format, and audio rows that leave
// most columns to the choices (empty and -1).
struct ExpectedValues {
  // An empty string means the row leaves that text column to the user's choices.
  const char *displayText, *videoCodec, *audioCodec, *frameSize, *frameRate, *aspect;
  // -1 means the row leaves that number to the user's choices. For example, the AAC row fixes two
  // channels but leaves the rate and bit rates, while the AC3 row fixes 48000 Hz and 192000 bit/s
  // but leaves the channels.
  int channels, sampleRate, audioBitrate, videoBitrate;
};
const ExpectedValues kValues[] = {
    {"iPod 320*240 (*.mp4)", "mpeg4", "libfaac", "320x240", "", "", 2, 44100, 64000, 1200000},
    {"Apple TV H.264 1280*720 (*.mp4)", "libx264", "libfaac", "1280x720", "23.97", "", 2, 48000, 64000, 2500000},
    {"3GPP 128*96 (*.3gp)", "h263", "libamr_nb", "128x96", "", "", 1, 8000, 10200, 120000},
    {"Xbox360 MCE 640*480 (*.avi)", "msmpeg4v2", "pcm_s16le", "640x480", "", "16:9", 2, 48000, 128000, 3000000},
    {"MP3 MPEG Layer-3 (*.mp3)", "", "libmp3lame", "", "", "", -1, -1, -1, -1},
    {"AAC Advanced Audio Coding (*.aac)", "", "libfaac", "", "", "", 2, -1, -1, -1},
    {"AC3 Dolby Digital AC-3 (*.ac3)", "", "ac3", "", "", "", -1, 48000, 192000, -1},
};

// Both lookups must return this very row's address. A duplicate text or alias earlier in the table
// would make a lookup return the earlier row and fail here.
TEST(ProfileTable, EveryRowIsPresentInOrderAndFoundByTextAndAlias) {
  const auto profiles = OutputProfiles();
  ASSERT_EQ(profiles.size(), std::size(kRows));
  for (size_t i = 0; i < std::size(kRows); ++i) {
    SCOPED_TRACE(kRows[i].displayText);
    EXPECT_STREQ(profiles[i].DisplayText, kRows[i].displayText);
    EXPECT_STREQ(profiles[i].Alias, kRows[i].alias);
    EXPECT_EQ(FindProfile(kRows[i].displayText), &profiles[i]);
    EXPECT_EQ(FindProfileByAlias(kRows[i].alias), &profiles[i]);
  }
}

TEST(ProfileTable, ApplyingARowSetsItsValuesAndLeavesItsDashes) {
  for (const ExpectedValues &want : kValues) {
    SCOPED_TRACE(want.displayText);
    const TOutputProfile *profile = FindProfile(want.displayText);
    ASSERT_NE(profile, nullptr);
    // Applied over a record whose fields all hold markers, a dash in the
    // row must leave the marker.
    TOutputOptions record;
    // The markers "keep" and 7 match nothing the chosen rows write, so any column a row leaves
    // alone still shows its marker afterwards.
    record.VideoCodec = record.AudioCodec = record.FrameSize = record.FrameRate = record.FrameAspectRatio = "keep";
    record.AudioChannels = record.AudioSampleRate = record.AudioBitrate = record.VideoBitrate = 7;
    ApplyProfile(*profile, record);
    // These turn the expected "unset" values into the marker. For the MP3 row, an empty video
    // codec expects "keep" and -1 channels expects 7.
    auto text = [](const std::string &value) { return value.empty() ? std::string("keep") : value; };
    auto number = [](int value) { return value == -1 ? 7 : value; };
    EXPECT_EQ(record.VideoCodec, text(want.videoCodec));
    EXPECT_EQ(record.AudioCodec, text(want.audioCodec));
    EXPECT_EQ(record.FrameSize, text(want.frameSize));
    EXPECT_EQ(record.FrameRate, text(want.frameRate));
    EXPECT_EQ(record.FrameAspectRatio, text(want.aspect));
    EXPECT_EQ(record.AudioChannels, number(want.channels));
    EXPECT_EQ(record.AudioSampleRate, number(want.sampleRate));
    EXPECT_EQ(record.AudioBitrate, number(want.audioBitrate));
    EXPECT_EQ(record.VideoBitrate, number(want.videoBitrate));
    // Nothing outside the profile's columns changes.
    EXPECT_FALSE(record.DisableVideo);
    // ApplyProfile must leave DisableVideo unset and add no extra option lines for any of these
    // rows, the audio-only ones included.
    EXPECT_TRUE(record.ExtOptions.empty());
  }
}

TEST(ProfileTable, LookupIsExactAndCaseSensitive) {
  // Matching is on the whole string, byte for byte. Each near miss differs from a real display
  // text only by letter case, a blank or one character.
  const char *const misses[] = {
      "mp3 mpeg layer-3 (*.mp3)",   // letter case
      "MP3 MPEG Layer-3 (*.MP3)",   // letter case of the extension
      "MP3 MPEG Layer-3 (*.mp3) ",  // trailing blank
      " MP3 MPEG Layer-3 (*.mp3)",  // leading blank
      "MP3 MPEG Layer-3(*.mp3)",    // one character missing
      "MP3 MPEG Layer-3 (*.mp4)",   // one character different
      "Wave Audio (*.wav)",         // not in the table
      "",
  };
  for (const char *text : misses) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FindProfile(text), nullptr);
    // The combined lookup does no loose matching either, and an empty query matches neither a text
    // nor an alias.
    EXPECT_EQ(FindProfileByTextOrAlias(text), nullptr);
  }
  // Aliases are exact too; the close-match list points the way instead.
  EXPECT_EQ(FindProfileByAlias("MP3"), nullptr);
  EXPECT_EQ(FindProfileByAlias("mp3 "), nullptr);
  // "mp3" is an exact alias, so the combined lookup finds that row, and the test requires it to be
  // the row kDefaultFormatText names.
  ASSERT_NE(FindProfileByTextOrAlias("mp3"), nullptr);
  EXPECT_STREQ(FindProfileByTextOrAlias("mp3")->DisplayText, kDefaultFormatText);
  // For a display text, the combined lookup returns the same row pointer as FindProfile.
  EXPECT_EQ(FindProfileByTextOrAlias(kDefaultFormatText), FindProfile(kDefaultFormatText));
}

// Aliases may hold only lower-case letters, digits and hyphens. They must be distinct and never
// equal any display text, so a string given to FindProfileByTextOrAlias can mean only one row.
TEST(ProfileTable, AliasesAreUniqueShellSafeAndNeverAnotherRowsText) {
  std::set<std::string> aliases;
  for (const TOutputProfile &profile : OutputProfiles()) {
    const std::string alias = profile.Alias;
    SCOPED_TRACE(alias);
    EXPECT_TRUE(aliases.insert(alias).second) << "duplicate alias";
    ASSERT_FALSE(alias.empty());
    // The cast to unsigned char is needed because passing a negative char to islower or isdigit is
    // undefined behaviour.
    for (char c : alias) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-');
    EXPECT_EQ(FindProfile(alias), nullptr);
  }
}

TEST(ProfileTable, CloseMatchesSuggestTheIntendedProfilesFirst) {
  struct Case {
    const char *query;
    const char *firstAlias;  // nullptr: no suggestions at all
  };
  const Case cases[] = {
      {"MP3", "mp3"},                            // wrong letter case of an alias
      {"mp33", "mp3"},                           // typo
      {"flca", "flac"},                          // swapped letters
      {"mp3 mpeg layer-3 (*.mp3)", "mp3"},       // display text in the wrong case
      {"iPod 320*240 (*.MP4)", "ipod-320x240"},  // display text, one letter off
      {"ipod-320x24", "ipod-320x240"},           // truncated alias
      {"psp 480*272", "psp-480x272"},            // label without the extension part
      {"qqqqqqq", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    // Only the front of the list is checked, so the best guess must come first; the order of the
    // rest is left free.
    const auto matches = CloseProfileMatches(c.query);
    if (!c.firstAlias) {
      // A query close to no row, including an empty or all-blank one, gives an empty list rather
      // than the whole table.
      EXPECT_TRUE(matches.empty());
      continue;
    }
    ASSERT_FALSE(matches.empty());
    EXPECT_STREQ(matches.front()->Alias, c.firstAlias);
  }
}

// What a quality level means per encoder; the original rows have no level
// of their own, so nothing changes for them unless one is chosen.
TEST(ProfileTable, QualityLevelsAreBitRatesOrTheEncodersVbrScale) {
  const struct {
    const char *alias;
    std::optional<TQuality> byDefault;
    // For example, mp3-vbr uses scale 0, 2 and 5 with no bit rate (-1), while opus uses 160000,
    // 128000 and 96000 bit/s with no scale.
    std::array<std::pair<int32_t, int>, 3> levels;  // bit/s, VBR scale; {0, 0}: no quality at all
  } cases[] = {
      {"mp3-vbr", TQuality::Standard, {{{-1, 0}, {-1, 2}, {-1, 5}}}},
      {"ogg", TQuality::Standard, {{{-1, 6}, {-1, 5}, {-1, 3}}}},
      {"opus", TQuality::Standard, {{{160000, -1}, {128000, -1}, {96000, -1}}}},
      {"m4a", TQuality::Standard, {{{256000, -1}, {192000, -1}, {128000, -1}}}},
      {"mp3", std::nullopt, {{{320000, -1}, {192000, -1}, {128000, -1}}}},
      {"alac", std::nullopt, {{{0, 0}, {0, 0}, {0, 0}}}},
      {"wav", std::nullopt, {{{0, 0}, {0, 0}, {0, 0}}}},
      {"flac", std::nullopt, {{{0, 0}, {0, 0}, {0, 0}}}},
      {"ipod-320x240", std::nullopt, {{{0, 0}, {0, 0}, {0, 0}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alias);
    const TOutputProfile *profile = FindProfileByAlias(c.alias);
    ASSERT_NE(profile, nullptr);
    // mp3 has levels but no default level, so unless the user picks one its bit rate stays as the
    // row sets it; mp3-vbr, ogg, opus and m4a default to Standard.
    EXPECT_EQ(DefaultQuality(*profile), c.byDefault);
    const TQuality levels[] = {TQuality::High, TQuality::Standard, TQuality::Small};
    for (size_t i = 0; i < 3; ++i) {
      const auto setting = AudioQualitySetting(*profile, levels[i]);
      // A first value of 0 marks a row with no audio quality setting: the lossless rows and the
      // iPod row must return nullopt for every level.
      if (c.levels[i].first == 0) {
        EXPECT_FALSE(setting.has_value());
        continue;
      }
      ASSERT_TRUE(setting.has_value());
      EXPECT_EQ(setting->BitrateBps, c.levels[i].first);
      EXPECT_EQ(setting->VbrQuality, c.levels[i].second);
    }
  }
  // Among these three, only mp3-vbr counts as a music-library profile; the AC3 row and the H.265
  // video row do not.
  EXPECT_TRUE(IsMusicLibraryProfile(*FindProfileByAlias("mp3-vbr")));
  EXPECT_FALSE(IsMusicLibraryProfile(*FindProfileByAlias("ac3")));
  EXPECT_FALSE(IsMusicLibraryProfile(*FindProfileByAlias("mp4-h265")));
}

// Today's video formats take their picture's quality as a constant-quality
// value, one per level, lower (better) for High; the lossless archive and
// the older rows have none and keep their bit rates.
TEST(ProfileTable, VideoQualityLevelsAreTheEncodersConstantQuality) {
  const struct {
    const char *alias;
    std::array<int, 3> crf;  // High, Standard, Small; 0: no video quality
  } cases[] = {
      {"mp4-web", {18, 22, 25}},  {"mp4-h265", {22, 26, 29}}, {"mkv-av1", {37, 46, 54}},
      {"mp4-av1", {37, 46, 54}},  {"webm-vp9", {30, 37, 44}}, {"mkv-ffv1", {0, 0, 0}},
      {"mp4", {0, 0, 0}},         {"ps3-1920x1080", {0, 0, 0}},
  };
  const TQuality levels[] = {TQuality::High, TQuality::Standard, TQuality::Small};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alias);
    const TOutputProfile &profile = *FindProfileByAlias(c.alias);
    for (size_t i = 0; i < 3; ++i) {
      // The lines are "vb=0" followed by the level's crf value. For example, mp4-web at Standard
      // gives "vb=0\ncrf=22", and the AV1 rows at Small give crf 54.
      const auto lines = VideoQualityLines(profile, levels[i]);
      if (c.crf[i] == 0) {
        EXPECT_FALSE(lines.has_value());
        continue;
      }
      ASSERT_TRUE(lines.has_value());
      EXPECT_EQ(*lines, "vb=0\ncrf=" + std::to_string(c.crf[i]));
    }
    // For these aliases, having a default quality level and counting as a current video profile
    // must go together.
    EXPECT_EQ(DefaultQuality(profile).has_value(), IsTodayVideoProfile(profile));
  }
}

// The fragment "ipod" must suggest all six iPod rows and nothing else; the test checks both that
// each alias is present and the total count.
TEST(ProfileTable, AFragmentListsEveryProfileItNamesUpToTheLimit) {
  const auto ipods = CloseProfileMatches("ipod");
  std::set<std::string> found;
  for (const TOutputProfile *profile : ipods) found.insert(profile->Alias);
  for (const char *alias : {"ipod-320x240", "ipod-video2-640x480", "ipod-touch-320x240", "ipod-touch-480x320",
                            "ipod-touch-640x480", "ipod-touch-wide-720x406"})
    EXPECT_TRUE(found.count(alias)) << alias;
  EXPECT_EQ(found.size(), 6u);

  // The second argument caps the list: "xbox360" names six rows but only three come back.
  EXPECT_EQ(CloseProfileMatches("xbox360", 3).size(), 3u);
}

}  // namespace
}  // namespace kelvaro
