// The tags of a music library, mapped on purpose: each field a player shows
// has one canonical name here, is read from whatever spelling the source's
// container and the libraries' demuxer gave it, and is written under the key
// the target container's muxer turns into the field its players read.
// Plain text work, no library calls, so that the mapping is tested alone.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro {

// Tags as the libraries' dictionaries hold them: key and value, in order.
using TTagEntries = std::vector<std::pair<std::string, std::string>>;

// How a muxer spells its tags.
enum class TTagStyle {
  Generic,        // the libraries' own names (track "3/12")
  Id3v2,          // MP3: an ID3v2.3 tag the engine writes itself (id3v2_tag.h)
  VorbisComment,  // FLAC, Ogg, Opus: TRACKNUMBER, TRACKTOTAL, ALBUMARTIST, ...
  Mp4,            // M4A/MP4/MOV atoms: trkn and disk take "3/12"
  Asf,            // WMA/WMV attributes: WM/TrackNumber, WM/Year, WM/Lyrics, ...
  Matroska,       // simple tags: PART_NUMBER, TOTAL_PARTS, DATE_RELEASED, ...
  RiffInfo,       // WAV/AVI INFO chunk: only the fields it has
};

// The style of the muxer with this short name ("mp3", "ipod", "ogg", ...).
TTagStyle TagStyleOfMuxer(std::string_view muxerName);

// The fields mapped on purpose, by canonical name. "track" and "disc" hold
// the number alone, the totals their own field.
inline constexpr std::array<std::string_view, 13> kMusicTagFields = {
    "title", "artist",    "album", "album_artist", "track",    "tracktotal", "disc",
    "disctotal", "date", "genre", "composer",     "comment", "lyrics"};

struct TMusicTags {
  std::map<std::string, std::string, std::less<>> Fields;  // canonical name -> value
  TTagEntries Others;  // every other tag worth keeping, as found, in order
  std::string Field(std::string_view name) const;
};

// Reads entries of any container's spelling. Keys compare without case; of
// two spellings of one field the more specific wins ("tracktotal" over the
// total in "track=3/12"). Tags that describe the source file rather than the
// music (its encoder, brand, length, gapless info) are left out.
TMusicTags ReadMusicTags(const TTagEntries &entries);

// `winning`'s fields and other tags replace those of `tags`.
void OverlayMusicTags(TMusicTags &tags, const TMusicTags &winning);

// The dictionary entries that make the muxer of `style` write every field
// the container can hold; empty for Id3v2, whose tag the engine builds.
TTagEntries MusicTagEntries(TTagStyle style, const TMusicTags &tags);

// Which fields a container of this style keeps (the INFO chunk has no album
// artist, disc or composer; ASF has no attribute for the total tracks).
bool StyleHoldsField(TTagStyle style, std::string_view field);

// A number with its total as most containers write it: "3/12", "3" without
// a total, "0/12" without a number; empty without either.
std::string NumberWithTotal(const TMusicTags &tags, std::string_view number, std::string_view total);

// The year of a date text ("2004-05-06" gives "2004"); the text itself when
// it does not start with four digits.
std::string YearOfDate(std::string_view date);

}  // namespace kelvaro
