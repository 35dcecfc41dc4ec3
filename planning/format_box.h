// What the window's format box offers, as plain data: every profile, the
// MP3 profile first, then audio formats, video formats, devices, today's
// audio formats for a music library and today's video formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "planning/profiles.h"

namespace kelvaro {

enum class TProfileGroup { Audio, Video, Device, MusicLibrary, TodayVideo };

// Today's audio formats and today's video formats form groups of their
// own; of the older rows, audio
// when the output extension is an audio one, a device when the profile
// fixes a picture size, a video format otherwise.
TProfileGroup ProfileGroup(const TOutputProfile &profile);

// The heading `--list-formats` prints before the music library's group.
inline constexpr const char *kMusicLibraryGroupTitle = "Today's audio formats, for a music library:";
// And before today's video formats.
inline constexpr const char *kTodayVideoGroupTitle = "Today's video formats, by quality (--quality):";

// The box's prompt, item 0.
inline constexpr const char *kFormatPrompt = "请选择要转换的格式";

struct TFormatBoxGroup {
  TProfileGroup Group;
  std::vector<const TOutputProfile *> Profiles;  // table order
};

// The groups in the box's order; the first holds only the MP3 profile so
// that it stays item 1, as users of the old box expect, and the older
// groups keep their places ahead of the music library's.
std::vector<TFormatBoxGroup> FormatBoxGroups();

// Extensions (lower case, no dot) of the media files worth adding from a
// dropped folder or the "all media" filter: the demuxers' own extensions
// when the libraries are loaded, always with a fixed list of common ones.
std::vector<std::string> MediaFileExtensions();
// True when the file name's extension (any letter case) is in `extensions`.
bool HasMediaExtension(std::string_view fileName, const std::vector<std::string> &extensions);

}  // namespace kelvaro
