/*
 * Turns a source file's tag entries into named fields, and turns fields back into the key
 * spellings each output style expects. ReadMusicTags skips keys that describe the source file and
 * maps each remaining key through kSpellings to a field, keeping the most specific spelling seen.
 * Keys it cannot map are collected in Others, and "3/12" numbers are split into a number and a
 * total. OverlayMusicTags lets a second set win field by field. MusicTagEntries, for the style
 * TagStyleOfMuxer picks, writes the fields under that style's keys and then the Others. Key
 * comparisons ignore ASCII letter case.
 */
#include "engine/tags/music_tags.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace kelvaro {

namespace {

// "Artist" matches "ARTIST"; keys of different lengths never match.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithKey(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && SameKey(key.substr(0, prefix.size()), prefix);
}

// Strips spaces, tabs and line breaks at both ends; a text that is all blanks gives an empty
// string.
std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Each field's spellings, most specific first. The libraries' demuxers
// already turn most container keys into their own names (TPE2 into
// "album_artist", ALBUMARTIST too); the rest are the keys they pass through.
struct TFieldSpellings {
  const char *Field;
  std::initializer_list<const char *> Keys;
};

// A rank is the position in Keys. For date, "date" ranks 0 and "ICRD" ranks 6, and the lower rank
// wins when both appear.
const TFieldSpellings kSpellings[] = {
    {"title", {"title", "TIT2"}},
    {"artist", {"artist", "author", "TPE1"}},
    {"album", {"album", "WM/AlbumTitle", "TALB"}},
    {"album_artist", {"album_artist", "ALBUMARTIST", "ALBUM ARTIST", "WM/AlbumArtist", "TPE2"}},
    {"track", {"track", "TRACKNUMBER", "WM/TrackNumber", "PART_NUMBER", "ITRK", "IPRT", "TRCK"}},
    {"tracktotal", {"tracktotal", "TOTALTRACKS", "TOTAL_PARTS", "WM/TrackTotal"}},
    {"disc", {"disc", "DISCNUMBER", "WM/PartOfSet", "TPOS"}},
    {"disctotal", {"disctotal", "TOTALDISCS", "TOTAL_DISCS"}},
    {"date", {"date", "DATE_RELEASED", "year", "WM/Year", "TDRC", "TYER", "ICRD"}},
    {"genre", {"genre", "WM/Genre", "IGNR", "TCON"}},
    {"composer", {"composer", "WM/Composer", "TCOM"}},
    {"comment", {"comment", "description", "ICMT", "COMM"}},
    {"lyrics", {"lyrics", "UNSYNCEDLYRICS", "UNSYNCED LYRICS", "WM/Lyrics", "USLT"}},
};

// Tags of the source file, not of the music: a converted file gets its own.
bool DescribesSourceFile(std::string_view key) {
  static const char *const kKeys[] = {"encoder",       "major_brand", "minor_version", "compatible_brands",
                                      "handler_name",  "vendor_id",   "iTunSMPB",      "iTunNORM",
                                      "TLEN",          "duration",    "encoding_tool", "METADATA_BLOCK_PICTURE",
                                      "COVERART",      "COVERARTMIME", "WM/EncodingSettings", "Xing"};
  // The comparison goes through SameKey, so "ENCODER" is dropped as well.
  return std::any_of(std::begin(kKeys), std::end(kKeys), [key](const char *k) { return SameKey(key, k); });
}

// The spelling index of `key` for `field`, or -1. A key "lyrics-eng" (the
// ID3 reader's name for an unsynchronised lyrics frame) is lyrics.
int SpellingRank(const TFieldSpellings &spellings, std::string_view key) {
  // A "lyrics-" key ranks one past the last listed spelling (5), so any listed lyrics spelling
  // beats it.
  int rank = 0;
  for (const char *candidate : spellings.Keys) {
    if (SameKey(key, candidate)) return rank;
    ++rank;
  }
  if (std::string_view(spellings.Field) == "lyrics" && StartsWithKey(key, "lyrics-")) return rank;
  return -1;
}

// "3/12" into "3" and "12"; a text without a slash is the number alone.
std::pair<std::string, std::string> SplitNumberPair(std::string_view text) {
  // Only the first slash splits: "3/12/x" gives "3" and "12/x".
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {Trimmed(text), {}};
  return {Trimmed(text.substr(0, slash)), Trimmed(text.substr(slash + 1))};
}

}  // namespace

std::string NumberWithTotal(const TMusicTags &tags, std::string_view number, std::string_view total) {
  std::string text = tags.Field(number);
  const std::string of = tags.Field(total);
  // An empty number becomes "0/12", a missing total leaves the number alone, and both missing give
  // an empty string.
  if (!of.empty()) text += (text.empty() ? "0/" : "/") + of;
  return text;
}

std::string TMusicTags::Field(std::string_view name) const {
  const auto found = Fields.find(name);
  // A missing field reads as empty, which the writers here skip.
  return found == Fields.end() ? std::string() : found->second;
}

// Muxer names are compared exactly and with case; any other name is Generic.
TTagStyle TagStyleOfMuxer(std::string_view muxerName) {
  if (muxerName == "mp3") return TTagStyle::Id3v2;
  if (muxerName == "flac" || muxerName == "ogg" || muxerName == "oga" || muxerName == "opus" || muxerName == "spx")
    return TTagStyle::VorbisComment;
  if (muxerName == "mp4" || muxerName == "ipod" || muxerName == "mov" || muxerName == "3gp" || muxerName == "3g2" ||
      muxerName == "psp" || muxerName == "ismv" || muxerName == "f4v")
    return TTagStyle::Mp4;
  if (muxerName == "asf" || muxerName == "asf_stream") return TTagStyle::Asf;
  if (muxerName == "matroska" || muxerName == "webm") return TTagStyle::Matroska;
  if (muxerName == "wav" || muxerName == "avi") return TTagStyle::RiffInfo;
  return TTagStyle::Generic;
}

TMusicTags ReadMusicTags(const TTagEntries &entries) {
  TMusicTags tags;
  // A later entry replaces a field only with a strictly lower rank: TPE1 followed by artist ends
  // with artist's value, and two "artist" entries keep the first.
  std::map<std::string, int, std::less<>> bestRank;
  for (const auto &[key, value] : entries) {
    if (DescribesSourceFile(key)) continue;
    bool mapped = false;
    for (const TFieldSpellings &spellings : kSpellings) {
      const int rank = SpellingRank(spellings, key);
      if (rank < 0) continue;
      mapped = true;
      const std::string text = Trimmed(value);
      // A blank value still counts as mapped, so it neither sets the field nor falls through to
      // Others.
      if (text.empty()) break;
      const auto best = bestRank.find(spellings.Field);
      if (best != bestRank.end() && best->second <= rank) break;
      bestRank[spellings.Field] = rank;
      tags.Fields[spellings.Field] = text;
      break;
    }
    if (mapped) continue;
    // A named copy: structured bindings cannot be captured by every compiler
    // the fuzz build uses.
    const std::string &name = key;
    // An unmapped key seen again in another case replaces the earlier value but keeps the first
    // spelling and position.
    const auto same = std::find_if(tags.Others.begin(), tags.Others.end(),
                                   [&name](const auto &entry) { return SameKey(entry.first, name); });
    if (same != tags.Others.end())
      same->second = value;
    else
      tags.Others.emplace_back(key, value);
  }
  // "3/12" carries the total where no field of its own does.
  for (const auto &[number, total] : {std::pair{"track", "tracktotal"}, std::pair{"disc", "disctotal"}}) {
    const auto found = tags.Fields.find(number);
    if (found == tags.Fields.end()) continue;
    auto [alone, of] = SplitNumberPair(found->second);
    // A number that is empty or "0" is dropped, yet "0/12" still supplies a total of 12.
    if (alone.empty() || alone == "0")
      tags.Fields.erase(found);
    else
      found->second = alone;
    // A total that came from its own key wins over the one taken from the slash form.
    if (!of.empty() && of != "0" && !tags.Fields.count(total)) tags.Fields[total] = of;
  }
  return tags;
}

void OverlayMusicTags(TMusicTags &tags, const TMusicTags &winning) {
  // The fields of `winning` replace same-named fields; fields it lacks are kept.
  for (const auto &[field, value] : winning.Fields) tags.Fields[field] = value;
  for (const auto &[key, value] : winning.Others) {
    const auto same = std::find_if(tags.Others.begin(), tags.Others.end(),
                                   [&key = key](const auto &entry) { return SameKey(entry.first, key); });
    if (same != tags.Others.end())
      same->second = value;
    else
      tags.Others.emplace_back(key, value);
  }
}

bool StyleHoldsField(TTagStyle style, std::string_view field) {
  switch (style) {
    case TTagStyle::RiffInfo:
      // RIFF INFO holds only these seven fields.
      return field == "title" || field == "artist" || field == "album" || field == "track" || field == "date" ||
             field == "genre" || field == "comment";
    case TTagStyle::Asf:
      // ASF holds every field except tracktotal; all other styles hold every field.
      return field != "tracktotal";
    default:
      return true;
  }
}

std::string YearOfDate(std::string_view date) {
  // Four leading digits are the year: "2004-05-06" gives "2004", while "May 2004" comes back
  // whole.
  if (date.size() >= 4 && std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(date.substr(0, 4));
  return std::string(date);
}

TTagEntries MusicTagEntries(TTagStyle style, const TMusicTags &tags) {
  TTagEntries entries;
  auto add = [&entries](std::string key, const std::string &value) {
    // Empty values are skipped, so an absent field writes no entry.
    if (!value.empty()) entries.emplace_back(std::move(key), value);
  };
  const std::string date = tags.Field("date");
  switch (style) {
    case TTagStyle::Id3v2:
      // Id3v2 gets no entries, not even Others; BuildId3v23Tag writes those tags from the fields.
      return {};
    case TTagStyle::VorbisComment:
      // The Vorbis comment names players read; the libraries write
      // "comment" as DESCRIPTION, the field Vorbis comments define, in any case.
      add("TITLE", tags.Field("title"));
      add("ARTIST", tags.Field("artist"));
      add("ALBUM", tags.Field("album"));
      add("ALBUMARTIST", tags.Field("album_artist"));
      // Number and total go under separate keys here, unlike the "3/12" form used for Mp4 and
      // Generic.
      add("TRACKNUMBER", tags.Field("track"));
      add("TRACKTOTAL", tags.Field("tracktotal"));
      add("DISCNUMBER", tags.Field("disc"));
      add("DISCTOTAL", tags.Field("disctotal"));
      add("DATE", date);
      add("GENRE", tags.Field("genre"));
      add("COMPOSER", tags.Field("composer"));
      add("DESCRIPTION", tags.Field("comment"));
      add("LYRICS", tags.Field("lyrics"));
      break;
    case TTagStyle::Mp4:
    case TTagStyle::Generic:
      add("title", tags.Field("title"));
      add("artist", tags.Field("artist"));
      add("album", tags.Field("album"));
      add("album_artist", tags.Field("album_artist"));
      add("track", NumberWithTotal(tags, "track", "tracktotal"));
      add("disc", NumberWithTotal(tags, "disc", "disctotal"));
      add("date", date);
      add("genre", tags.Field("genre"));
      add("composer", tags.Field("composer"));
      add("comment", tags.Field("comment"));
      add("lyrics", tags.Field("lyrics"));
      break;
    case TTagStyle::Asf:
      // The muxer turns the libraries' names into Author, WM/AlbumTitle,
      // WM/AlbumArtist, WM/TrackNumber, WM/PartOfSet, WM/Genre,
      // WM/Composer and Description; the year and lyrics need theirs.
      add("title", tags.Field("title"));
      add("artist", tags.Field("artist"));
      add("album", tags.Field("album"));
      add("album_artist", tags.Field("album_artist"));
      // The track goes alone, with no total.
      add("track", tags.Field("track"));
      add("disc", NumberWithTotal(tags, "disc", "disctotal"));
      // Only the year is kept: "2004-05-06" becomes WM/Year "2004".
      add("WM/Year", date.empty() ? std::string() : YearOfDate(date));
      add("genre", tags.Field("genre"));
      add("composer", tags.Field("composer"));
      add("comment", tags.Field("comment"));
      add("WM/Lyrics", tags.Field("lyrics"));
      break;
    case TTagStyle::Matroska:
      add("title", tags.Field("title"));
      add("ARTIST", tags.Field("artist"));
      add("ALBUM", tags.Field("album"));
      add("ALBUM_ARTIST", tags.Field("album_artist"));
      // Matroska gets the track number and total under separate keys, while the disc keeps the
      // "1/2" form.
      add("PART_NUMBER", tags.Field("track"));
      add("TOTAL_PARTS", tags.Field("tracktotal"));
      add("DISC", NumberWithTotal(tags, "disc", "disctotal"));
      add("DATE_RELEASED", date);
      add("GENRE", tags.Field("genre"));
      add("COMPOSER", tags.Field("composer"));
      add("COMMENT", tags.Field("comment"));
      add("LYRICS", tags.Field("lyrics"));
      break;
    case TTagStyle::RiffInfo:
      add("title", tags.Field("title"));
      add("artist", tags.Field("artist"));
      add("album", tags.Field("album"));
      add("track", tags.Field("track"));
      add("date", date);
      add("genre", tags.Field("genre"));
      add("comment", tags.Field("comment"));
      break;
  }
  // Others follow the fields, in first-seen order and under their source spelling.
  for (const auto &[key, value] : tags.Others) add(key, value);
  return entries;
}

}  // namespace kelvaro
