/*
 * Turns a preset into the tab-separated "key=value" text stored in the settings file, and reads
 * that text back. PresetValue writes every field. PresetFromValue splits the text into fields and
 * requires a known format. It then reads each index against the size of its dialog item table,
 * reads flags as 0 or 1, and copies the texts as they are. Finally CheckDialogChoices judges the
 * combined choices. Any failure returns no preset. Fields that are absent keep the defaults of
 * TDialogChoices.
 */
#include "planning/presets.h"

#include <charconv>
#include <map>
#include <string_view>
#include <vector>

#include "planning/profiles.h"

namespace kelvaro {

namespace {

// The parts are views into `text`. With n separators there are n + 1 parts, so "a\t\tb" gives "a",
// "", "b", and empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// For example, "3" with a count of 4 gives 3, while "4", "-1" and "3x" fail. `index` is left
// unchanged on failure.
bool ReadIndex(std::string_view text, size_t count, int &index) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || static_cast<size_t>(value) >= count)
    return false;
  index = value;
  return true;
}

// Only "0" and "1" are flags; "true", "" and the like fail.
bool ReadFlag(std::string_view text, bool &flag) {
  if (text != "0" && text != "1") return false;
  flag = text == "1";
  return true;
}

}  // namespace

// The keys here must match the ones PresetFromValue looks up.
std::string PresetValue(const TPreset &preset) {
  const TDialogChoices &c = preset.Choices;
  const auto flag = [](bool value) { return value ? "1" : "0"; };
  return "format=" + preset.FormatText + "\tchannels=" + std::to_string(c.AudioChannelIndex) +
         "\trate=" + std::to_string(c.AudioSampleRateIndex) + "\taspect=" + std::to_string(c.VideoAspectRatioIndex) +
         "\tfps=" + std::to_string(c.VideoFrameRateIndex) + "\tvbitrate=" + c.VideoBitRateText +
         "\tvbitrate_default=" + flag(c.VideoBitRateSame) + "\tabitrate=" + c.AudioBitRateText +
         "\tabitrate_default=" + flag(c.AudioBitRateSame) + "\twidth=" + c.ResolutionWidthText +
         "\theight=" + c.ResolutionHeightText + "\tsize_default=" + flag(c.ResolutionSame) +
         "\tquality=" + std::to_string(c.QualityIndex) + "\tlargest=" + std::to_string(c.LargestPictureIndex);
}

std::optional<TPreset> PresetFromValue(const std::string &name, const std::string &value) {
  std::map<std::string_view, std::string_view> fields;
  // A value is split at its first '=', so a value may itself contain '='. A field without '='
  // rejects the whole preset, and that includes the single empty field of an empty value. A
  // repeated key keeps its last value.
  for (std::string_view field : Split(value, '\t')) {
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    fields[field.substr(0, equals)] = field.substr(equals + 1);
  }
  TPreset preset;
  preset.Name = name;
  const auto format = fields.find("format");
  // An empty name or an unknown format returns none before any choice is read.
  if (name.empty() || format == fields.end() || !FindProfile(format->second)) return std::nullopt;
  preset.FormatText = std::string(format->second);
  TDialogChoices &c = preset.Choices;
  bool ok = true;
  // `ok` stays false once a read has failed. The && then skips the later reads, so their targets
  // keep their defaults.
  const auto index = [&](std::string_view key, size_t count, int &target) {
    if (const auto found = fields.find(key); found != fields.end()) ok = ok && ReadIndex(found->second, count, target);
  };
  const auto flag = [&](std::string_view key, bool &target) {
    if (const auto found = fields.find(key); found != fields.end()) ok = ok && ReadFlag(found->second, target);
  };
  const auto text = [&](std::string_view key, std::string &target) {
    if (const auto found = fields.find(key); found != fields.end()) target = std::string(found->second);
  };
  index("channels", kAudioChannelItems.size(), c.AudioChannelIndex);
  index("rate", kAudioSampleRateItems.size(), c.AudioSampleRateIndex);
  index("aspect", kVideoAspectRatioItems.size(), c.VideoAspectRatioIndex);
  index("fps", kVideoFrameRateItems.size(), c.VideoFrameRateIndex);
  text("vbitrate", c.VideoBitRateText);
  flag("vbitrate_default", c.VideoBitRateSame);
  text("abitrate", c.AudioBitRateText);
  flag("abitrate_default", c.AudioBitRateSame);
  text("width", c.ResolutionWidthText);
  text("height", c.ResolutionHeightText);
  flag("size_default", c.ResolutionSame);
  // Presets saved before these choices existed have neither: the defaults.
  index("quality", kQualityItems.size(), c.QualityIndex);
  index("largest", kLargestPictureItems.size(), c.LargestPictureIndex);
  // Every field may parse on its own and still form a combination the dialog refuses; that also
  // returns none.
  if (!ok || !CheckDialogChoices(c).Passed()) return std::nullopt;
  return preset;
}

}  // namespace kelvaro
