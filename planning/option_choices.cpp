/*
 * Checks the options dialog's stored values on OK and turns them into the TOptionChoices a run
 * applies, using the number parsers defined here. Index 0 of every item list means Default, so
 * ItemAt returns null for it and the field keeps its default. The check and the conversion parse
 * the same texts with the same functions, so each text that passes the check also converts.
 */
#include "planning/option_choices.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace kelvaro {

namespace {

// Null for index 0, for negative indexes and for indexes past the end. Any of these leaves the
// caller's field at Default.
template <size_t N>
const char *ItemAt(const std::array<const char *, N> &items, int index) {
  return index > 0 && static_cast<size_t>(index) < N ? items[static_cast<size_t>(index)] : nullptr;
}

}  // namespace

std::optional<TQuality> QualityFromName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "high") return TQuality::High;
  if (lower == "standard") return TQuality::Standard;
  if (lower == "small") return TQuality::Small;
  return std::nullopt;
}

const char *QualityName(TQuality quality) {
  switch (quality) {
    case TQuality::High: return "high";
    case TQuality::Standard: return "standard";
    case TQuality::Small: return "small";
  }
  // Only reached for a value outside the enum's three cases.
  return "standard";
}

bool ParseInt32(std::string_view text, int32_t &value) {
  // from_chars accepts a leading '-' but not '+', so a plus is stripped here first; "+-5" is still
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  int32_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
  // The number must use the whole text, so "12a" and " 12" are refused. A number too large for 32
  // bits comes back as result_out_of_range and is refused too.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

bool ParseKbitsToBps(std::string_view text, int32_t &bitsPerSecond) {
  int32_t kbits = 0;
  if (!ParseInt32(text, kbits)) return false;
  // The multiplication is done in 64 bits, so 3,000,000 kbit/s gives 3,000,000,000. That is
  // refused below instead of wrapping around.
  const int64_t bps = static_cast<int64_t>(kbits) * 1000;
  if (bps > std::numeric_limits<int32_t>::max() || bps < std::numeric_limits<int32_t>::min()) return false;
  bitsPerSecond = static_cast<int32_t>(bps);
  return true;
}

bool ParseFrameSize(std::string_view text, int32_t &width, int32_t &height) {
  // The text is split at the first 'x', so "640x480x2" fails because "480x2" is not a whole
  // number.
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  int32_t w = 0, h = 0;
  if (!ParseInt32(text.substr(0, x), w) || !ParseInt32(text.substr(x + 1), h) || w <= 0 || h <= 0) return false;
  width = w;
  height = h;
  return true;
}

int32_t SampleRateOfItem(std::string_view item) {
  size_t digits = 0;
  while (digits < item.size() && item[digits] >= '0' && item[digits] <= '9') ++digits;
  int32_t rate = 0;
  if (digits == 0 || !ParseInt32(item.substr(0, digits), rate)) return 44100;
  return rate;
}

// Only texts whose "Default Value" box is unchecked are checked. The order is resolution, then
// video, then audio, and the first failure is returned.
TDialogCheck CheckDialogChoices(const TDialogChoices &choices) {
  int32_t ignored = 0;
  if (!choices.ResolutionSame &&
      (!ParseInt32(choices.ResolutionWidthText, ignored) || !ParseInt32(choices.ResolutionHeightText, ignored)))
    return {TDialogField::ResolutionSame, "The width and height of the video must be integers"};
  // A bit rate whose bit/s value overflows the record is refused with the
  // same words: it cannot be used as given.
  if (!choices.VideoBitRateSame && !ParseKbitsToBps(choices.VideoBitRateText, ignored))
    return {TDialogField::VideoBitRate, "The video bit rate must be an integer value"};
  if (!choices.AudioBitRateSame && !ParseKbitsToBps(choices.AudioBitRateText, ignored))
    return {TDialogField::AudioBitRate, "The audio bit rate must be an integer value"};
  return {};
}

TOptionChoices OptionChoicesFromDialog(const TDialogChoices &choices) {
  TOptionChoices result;
  // The index doubles as the channel count, since "Mono" sits at 1 and "Stereo" at 2.
  if (ItemAt(kAudioChannelItems, choices.AudioChannelIndex)) result.AudioChannels = choices.AudioChannelIndex;
  if (const char *item = ItemAt(kAudioSampleRateItems, choices.AudioSampleRateIndex))
    result.AudioSampleRateHz = SampleRateOfItem(item);
  if (const char *item = ItemAt(kVideoAspectRatioItems, choices.VideoAspectRatioIndex))
    result.FrameAspectRatio = item;
  if (const char *item = ItemAt(kVideoFrameRateItems, choices.VideoFrameRateIndex)) result.FrameRate = item;
  int32_t value = 0;
  if (!choices.AudioBitRateSame && ParseKbitsToBps(choices.AudioBitRateText, value)) result.AudioBitrateBps = value;
  if (!choices.VideoBitRateSame && ParseKbitsToBps(choices.VideoBitRateText, value)) result.VideoBitrateBps = value;
  // The items' capitalised names still match, because QualityFromName ignores letter case.
  if (const char *item = ItemAt(kQualityItems, choices.QualityIndex))
    result.Quality = QualityFromName(item);
  int32_t maxWidth = 0, maxHeight = 0;
  // "Source" at index 0 gives null, so no largest picture is set.
  if (const char *item = ItemAt(kLargestPictureItems, choices.LargestPictureIndex);
      item && ParseFrameSize(item, maxWidth, maxHeight)) {
    result.MaxFrameWidth = maxWidth;
    result.MaxFrameHeight = maxHeight;
  }
  int32_t width = 0, height = 0;
  // Both sides must parse, or neither is applied.
  if (!choices.ResolutionSame && ParseInt32(choices.ResolutionWidthText, width) &&
      ParseInt32(choices.ResolutionHeightText, height)) {
    result.FrameWidth = width;
    result.FrameHeight = height;
  }
  return result;
}

}  // namespace kelvaro
