// The tag mapping on its own: what each container's spelling (as the
// libraries' demuxers give it) reads as, and what each muxer is handed.
#include "engine/tags/music_tags.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

// The same album track as each container's tags read through the libraries.
struct SpellingCase {
  const char *container;
  TTagEntries entries;
};

// The fields every spelling must read as: number and total kept apart, the full date kept,
// lower-case names.
const Fields kTrack = {{"title", "Intro"},        {"artist", "The Band"},    {"album", "Live"},
                       {"album_artist", "Various"}, {"track", "3"},          {"tracktotal", "12"},
                       {"disc", "1"},             {"disctotal", "2"},        {"date", "2004-05-06"},
                       {"genre", "Rock"},         {"composer", "A. Writer"}, {"comment", "Recorded live"},
                       {"lyrics", "La la la"}};

TEST(MusicTags, EveryContainersSpellingReadsAsTheSameFields) {
  // Each case spells the same track the way one container's demuxer reports it. Extra keys such as
  // encoder, TLEN, major_brand and iTunSMPB must be dropped rather than kept as Others.
  const SpellingCase cases[] = {
      {"ID3v2 (MP3)",
       {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"album_artist", "Various"},
        {"track", "3/12"}, {"disc", "1/2"}, {"date", "2004-05-06"}, {"genre", "Rock"}, {"composer", "A. Writer"},
        {"comment", "Recorded live"}, {"lyrics-eng", "La la la"}, {"encoder", "LAME3.100"}, {"TLEN", "2000"}}},
      {"Vorbis comments (FLAC, Ogg, Opus)",
       {{"TITLE", "Intro"}, {"ARTIST", "The Band"}, {"ALBUM", "Live"}, {"album_artist", "Various"},
        {"track", "3"}, {"TRACKTOTAL", "12"}, {"disc", "1"}, {"DISCTOTAL", "2"}, {"DATE", "2004-05-06"},
        {"GENRE", "Rock"}, {"COMPOSER", "A. Writer"}, {"comment", "Recorded live"}, {"LYRICS", "La la la"}}},
      {"other Vorbis names",
       {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"ALBUM ARTIST", "Various"},
        {"TRACKNUMBER", "3"}, {"TOTALTRACKS", "12"}, {"DISCNUMBER", "1"}, {"TOTALDISCS", "2"},
        {"date", "2004-05-06"}, {"genre", "Rock"}, {"composer", "A. Writer"}, {"COMMENT", "Recorded live"},
        {"UNSYNCEDLYRICS", "La la la"}}},
      {"MP4 atoms",
       {{"major_brand", "M4A "}, {"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"},
        {"album_artist", "Various"}, {"track", "3/12"}, {"disc", "1/2"}, {"date", "2004-05-06"}, {"genre", "Rock"},
        {"composer", "A. Writer"}, {"comment", "Recorded live"}, {"lyrics", "La la la"},
        {"iTunSMPB", " 00000000 00000840 000001C0"}}},
      {"ASF attributes",
       {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"album_artist", "Various"},
        {"track", "3"}, {"WM/TrackTotal", "12"}, {"disc", "1/2"}, {"WM/Year", "2004-05-06"}, {"genre", "Rock"},
        {"composer", "A. Writer"}, {"comment", "Recorded live"}, {"WM/Lyrics", "La la la"}}},
      {"Matroska tags",
       {{"title", "Intro"}, {"ARTIST", "The Band"}, {"ALBUM", "Live"}, {"ALBUM_ARTIST", "Various"},
        {"track", "3"}, {"TOTAL_PARTS", "12"}, {"DISC", "1/2"}, {"DATE_RELEASED", "2004-05-06"},
        {"GENRE", "Rock"}, {"COMPOSER", "A. Writer"}, {"COMMENT", "Recorded live"}, {"LYRICS", "La la la"}}},
  };
  // On failure, the first leftover key in Others is printed to show which entry went unrecognized.
  for (const SpellingCase &c : cases) {
    const TMusicTags tags = ReadMusicTags(c.entries);
    // Case differences (TITLE and title), joined or separate totals ("3/12" or TRACKTOTAL) and
    // other names (WM/Year, DATE_RELEASED, UNSYNCEDLYRICS) must all reach the same field.
    EXPECT_EQ(tags.Fields, kTrack) << c.container;
    EXPECT_TRUE(tags.Others.empty()) << c.container << ": " << (tags.Others.empty() ? "" : tags.Others[0].first);
  }
}

TEST(MusicTags, AnExplicitTotalWinsAndAMissingNumberIsNoField) {
  const TMusicTags tags =
      ReadMusicTags({{"track", "3/10"}, {"TRACKTOTAL", "12"}, {"disc", "0/2"}, {"copyright", "(c) 2004"}});
  EXPECT_EQ(tags.Field("track"), "3");
  EXPECT_EQ(tags.Field("tracktotal"), "12");
  EXPECT_EQ(tags.Field("disc"), "");
  EXPECT_EQ(tags.Field("disctotal"), "2");
  ASSERT_EQ(tags.Others.size(), 1u);
  EXPECT_EQ(tags.Others[0], (std::pair<std::string, std::string>{"copyright", "(c) 2004"}));
}

TEST(MusicTags, GivenTagsWinOverTheSourcesFieldByField) {
  TMusicTags tags = ReadMusicTags({{"title", "Intro"}, {"track", "3/12"}, {"artist", "The Band"}});
  // The overlay works field by field: title and track number are replaced, fields the overlay
  // lacks survive, and the unknown creation_time lands in Others.
  OverlayMusicTags(tags, ReadMusicTags({{"title", "Live Intro"}, {"track", "5"}, {"creation_time", "2020"}}));
  EXPECT_EQ(tags.Field("title"), "Live Intro");
  EXPECT_EQ(tags.Field("track"), "5");
  EXPECT_EQ(tags.Field("tracktotal"), "12");  // the user gave the number only
  EXPECT_EQ(tags.Field("artist"), "The Band");
  ASSERT_EQ(tags.Others.size(), 1u);
  EXPECT_EQ(tags.Others[0].first, "creation_time");
}

// What each muxer is handed for the same track: the names its writer turns
// into the fields its players read.
TEST(MusicTags, EachStyleHandsItsMuxerTheKeysItsPlayersRead) {
  TMusicTags tags;
  tags.Fields = {kTrack.begin(), kTrack.end()};
  tags.Others = {{"copyright", "(c) 2004"}};
  // Vorbis splits number and total and writes the comment as DESCRIPTION. MP4 joins them as
  // "3/12". ASF passes only the track number and cuts the date to the year "2004". Matroska uses
  // PART_NUMBER and TOTAL_PARTS. RIFF INFO takes a subset, and ID3v2 is handed no entries. Others
  // come last under their own key.
  const struct {
    TTagStyle style;
    TTagEntries expected;
  } cases[] = {
      {TTagStyle::VorbisComment,
       {{"TITLE", "Intro"}, {"ARTIST", "The Band"}, {"ALBUM", "Live"}, {"ALBUMARTIST", "Various"},
        {"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}, {"DISCNUMBER", "1"}, {"DISCTOTAL", "2"},
        {"DATE", "2004-05-06"}, {"GENRE", "Rock"}, {"COMPOSER", "A. Writer"}, {"DESCRIPTION", "Recorded live"},
        {"LYRICS", "La la la"}, {"copyright", "(c) 2004"}}},
      {TTagStyle::Mp4,
       {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"album_artist", "Various"},
        {"track", "3/12"}, {"disc", "1/2"}, {"date", "2004-05-06"}, {"genre", "Rock"}, {"composer", "A. Writer"},
        {"comment", "Recorded live"}, {"lyrics", "La la la"}, {"copyright", "(c) 2004"}}},
      {TTagStyle::Asf,
       {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"album_artist", "Various"},
        {"track", "3"}, {"disc", "1/2"}, {"WM/Year", "2004"}, {"genre", "Rock"}, {"composer", "A. Writer"},
        {"comment", "Recorded live"}, {"WM/Lyrics", "La la la"}, {"copyright", "(c) 2004"}}},
      {TTagStyle::Matroska,
       {{"title", "Intro"}, {"ARTIST", "The Band"}, {"ALBUM", "Live"}, {"ALBUM_ARTIST", "Various"},
        {"PART_NUMBER", "3"}, {"TOTAL_PARTS", "12"}, {"DISC", "1/2"}, {"DATE_RELEASED", "2004-05-06"},
        {"GENRE", "Rock"}, {"COMPOSER", "A. Writer"}, {"COMMENT", "Recorded live"}, {"LYRICS", "La la la"},
        {"copyright", "(c) 2004"}}},
      {TTagStyle::RiffInfo,
       {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"track", "3"}, {"date", "2004-05-06"},
        {"genre", "Rock"}, {"comment", "Recorded live"}, {"copyright", "(c) 2004"}}},
      {TTagStyle::Id3v2, {}},
  };
  // The style is cast to int so that gtest can print it on failure.
  for (const auto &c : cases) EXPECT_EQ(MusicTagEntries(c.style, tags), c.expected) << static_cast<int>(c.style);
}

TEST(MusicTags, MuxersAreKnownByTheirShortNames) {
  // Short muxer names pick the style. mp3 gives Id3v2, and adts and ac3, which have no tag layout
  // of their own here, get Generic.
  const std::pair<const char *, TTagStyle> cases[] = {
      {"mp3", TTagStyle::Id3v2},        {"flac", TTagStyle::VorbisComment}, {"ogg", TTagStyle::VorbisComment},
      {"opus", TTagStyle::VorbisComment}, {"ipod", TTagStyle::Mp4},       {"mp4", TTagStyle::Mp4},
      {"asf", TTagStyle::Asf},          {"matroska", TTagStyle::Matroska}, {"wav", TTagStyle::RiffInfo},
      {"adts", TTagStyle::Generic},     {"ac3", TTagStyle::Generic}};
  for (const auto &[name, style] : cases) EXPECT_EQ(TagStyleOfMuxer(name), style) << name;
}

TEST(MusicTags, NumbersAndYears) {
  TMusicTags tags;
  tags.Fields = {{"track", "3"}, {"disctotal", "2"}};
  // A number without a total stays bare; a total without a number gets 0 in front, as in "0/2".
  EXPECT_EQ(NumberWithTotal(tags, "track", "tracktotal"), "3");
  EXPECT_EQ(NumberWithTotal(tags, "disc", "disctotal"), "0/2");
  EXPECT_EQ(YearOfDate("2004-05-06"), "2004");
  // A value with no leading year comes back unchanged.
  EXPECT_EQ(YearOfDate("spring"), "spring");
}

}  // namespace
}  // namespace kelvaro
