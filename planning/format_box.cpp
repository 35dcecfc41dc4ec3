/*
 * Sorts the output profiles into the format box's groups and builds the list of file extensions
 * that count as media. ProfileGroup classifies one profile by tests in a fixed order, and
 * FormatBoxGroups uses it to place every profile. FormatBoxGroups takes the default format's
 * profile out as a group of one, then walks the profile table once per group, so each group keeps
 * table order. MediaFileExtensions merges the fixed list with the demuxers' comma-separated lists
 * into one sorted list without duplicates, and HasMediaExtension's binary search depends on that
 * order.
 */
#include "planning/format_box.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "planning/run_planning.h"
#include "probe/av_probe.h"

namespace kelvaro {

namespace {

// Each byte reaches tolower as unsigned char, so bytes above 127 stay within the range tolower
// accepts.
std::string Lowercase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Common media extensions, so that a folder drop works before the libraries
// are loaded and with builds whose demuxers list fewer names.
constexpr const char *kCommonMediaExtensions[] = {
    "3g2", "3gp", "aac", "ac3", "aif", "aiff", "amr", "ape", "asf", "au",  "avi",  "dv",  "flac", "flv",
    "m2ts", "m4a", "m4v", "mka", "mkv", "mov", "mp2", "mp3", "mp4", "mpeg", "mpg", "mts", "oga",  "ogg",
    "ogv", "opus", "ra",  "rm",  "rmvb", "spx", "swf", "ts",  "vob", "wav", "webm", "wma", "wmv", "wv"};

}  // namespace

// The order of the tests decides ties: a music library or today's video profile with an audio
// extension stays in its own group, and Device needs a frame size whose first character is not
// zero.
TProfileGroup ProfileGroup(const TOutputProfile &profile) {
  if (IsMusicLibraryProfile(profile)) return TProfileGroup::MusicLibrary;
  if (IsTodayVideoProfile(profile)) return TProfileGroup::TodayVideo;
  if (IsAudioExtension(ExtensionFromFormat(profile.DisplayText))) return TProfileGroup::Audio;
  if (*profile.FrameSize) return TProfileGroup::Device;
  return TProfileGroup::Video;
}

std::vector<TFormatBoxGroup> FormatBoxGroups() {
  const TOutputProfile *first = FindProfile(kDefaultFormatText);
  std::vector<TFormatBoxGroup> groups;
  // When the default text finds no profile, there is no leading group and first stays null, so the
  // test below excludes nothing.
  if (first) groups.push_back({ProfileGroup(*first), {first}});
  for (TProfileGroup group :
       {TProfileGroup::Audio, TProfileGroup::Video, TProfileGroup::Device, TProfileGroup::MusicLibrary,
        TProfileGroup::TodayVideo}) {
    TFormatBoxGroup entry{group, {}};
    for (const TOutputProfile &profile : OutputProfiles())
      if (&profile != first && ProfileGroup(profile) == group) entry.Profiles.push_back(&profile);
    // Empty groups are dropped, so the box never shows a heading with no rows under it.
    if (!entry.Profiles.empty()) groups.push_back(std::move(entry));
  }
  return groups;
}

std::vector<std::string> MediaFileExtensions() {
  // The set removes duplicates and keeps its items sorted, so the returned vector can be searched
  // with binary_search.
  std::set<std::string> extensions(std::begin(kCommonMediaExtensions), std::end(kCommonMediaExtensions));
  for (const std::string &list : DemuxerExtensionLists()) {
    size_t start = 0;
    // The test uses <= so the part after the last comma is read too. For "mp4,m4a", the first pass
    // gives "mp4" and moves start to 4. The next find fails and the min gives 7, which yields
    // "m4a", and start 8 ends the loop. An empty list gives one empty part, which is skipped.
    while (start <= list.size()) {
      const size_t comma = std::min(list.find(',', start), list.size());
      const std::string extension = Lowercase(list.substr(start, comma - start));
      // Subtitle and text demuxers claim names such as "txt" that would
      // pull every document of a dropped folder into the list.
      if (!extension.empty() && extension != "txt" && extension != "srt" && extension != "ass" &&
          extension != "sub" && extension != "vtt" && extension != "xml" && extension != "json" &&
          extension != "bin")
        extensions.insert(extension);
      start = comma + 1;
    }
  }
  return {extensions.begin(), extensions.end()};
}

// The extension is taken with its leading dot, so one character or fewer means no extension. The
// list must be lower case and sorted, as MediaFileExtensions returns it.
bool HasMediaExtension(std::string_view fileName, const std::vector<std::string> &extensions) {
  const std::string extension = FileExtension(fileName);
  if (extension.size() < 2) return false;
  const std::string wanted = Lowercase(std::string_view(extension).substr(1));
  return std::binary_search(extensions.begin(), extensions.end(), wanted);
}

}  // namespace kelvaro
