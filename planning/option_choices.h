// The output option choices that override parts of a profile, as plain
// data: the options dialog's items and checks, and the values a run uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

// The quality of lossy audio and video, for users who think in "good enough
// for the car" rather than bit rates; each profile says what a level means
// for its encoders (profiles.h).
enum class TQuality { High, Standard, Small };

// "high", "standard", "small" (letter case ignored), or nothing.
std::optional<TQuality> QualityFromName(std::string_view name);
const char *QualityName(TQuality quality);

// What a run applies on top of the profile. Each empty, zero or unset value
// means "Default": the profile's value, else the input's own (else, for the
// video bit rate, 1500000 bit/s).
struct TOptionChoices {
  int32_t AudioChannels = 0;              // 1 mono, 2 stereo
  int32_t AudioSampleRateHz = 0;
  std::string FrameAspectRatio;           // "4:3", "16:9", ...
  std::string FrameRate;                  // frames per second as text
  std::optional<int32_t> AudioBitrateBps;
  std::optional<int32_t> VideoBitrateBps;
  std::optional<int32_t> FrameWidth;      // set together with FrameHeight
  std::optional<int32_t> FrameHeight;
  // Unset: the profile's own (Standard for today's formats). An explicit
  // bit rate wins over it, for its own kind of stream.
  std::optional<TQuality> Quality;
  // The largest picture a row that keeps the source's size writes (both
  // set or neither) and the highest frame rate (0: the profile's own).
  std::optional<int32_t> MaxFrameWidth;
  std::optional<int32_t> MaxFrameHeight;
  double MaxFrameRate = 0;
};

// The options dialog's items, index 0 being "Default" in each.
inline constexpr std::array<const char *, 3> kAudioChannelItems = {"Default", "Mono", "Stereo"};
inline constexpr std::array<const char *, 5> kAudioSampleRateItems = {"Default", "8000Hz", "11025Hz", "22050Hz",
                                                                      "44100Hz"};
inline constexpr std::array<const char *, 5> kVideoAspectRatioItems = {"Default", "4:3", "16:9", "37:20", "47:20"};
inline constexpr std::array<const char *, 5> kVideoFrameRateItems = {"Default", "10", "15", "25", "30"};
inline constexpr std::array<const char *, 4> kQualityItems = {"Default", "High", "Standard", "Small"};
// The largest picture for rows that keep the source's size; "Source" keeps it.
inline constexpr std::array<const char *, 5> kLargestPictureItems = {"Source", "3840x2160", "1920x1080", "1280x720",
                                                                     "854x480"};
inline constexpr std::array<const char *, 8> kResolutionWidthSuggestions = {"128", "176", "320", "480",
                                                                            "640", "720", "1280", "1920"};
inline constexpr std::array<const char *, 8> kResolutionHeightSuggestions = {"96",  "144", "240", "320",
                                                                             "480", "406", "720", "1080"};

// The dialog's stored values, with their start values. Texts are kept even
// while their "Default Value" box is checked.
struct TDialogChoices {
  int AudioChannelIndex = 0;
  int AudioSampleRateIndex = 0;
  int VideoAspectRatioIndex = 0;
  int VideoFrameRateIndex = 0;
  std::string VideoBitRateText;  // kbit/s
  std::string AudioBitRateText;  // kbit/s
  bool VideoBitRateSame = true;
  bool AudioBitRateSame = true;
  std::string ResolutionWidthText;
  std::string ResolutionHeightText;
  bool ResolutionSame = true;
  int QualityIndex = 0;
  int LargestPictureIndex = 0;
  // Not a choice for the next run only: the window keeps it in its settings.
  bool SkipUpToDate = false;
};

// The control the dialog focuses after a refused OK.
enum class TDialogField { None, ResolutionSame, VideoBitRate, AudioBitRate };

struct TDialogCheck {
  TDialogField Field = TDialogField::None;
  std::string Message;  // empty when every check passed
  bool Passed() const { return Field == TDialogField::None; }
};

// The OK checks in the dialog's order; the first failure wins.
TDialogCheck CheckDialogChoices(const TDialogChoices &choices);
// The values a run applies. Meant for choices that passed the checks; a
// value that does not convert is left at "Default".
TOptionChoices OptionChoicesFromDialog(const TDialogChoices &choices);

// A whole decimal integer with an optional sign that fits 32 bits.
bool ParseInt32(std::string_view text, int32_t &value);
// kbit/s text to bit/s; false when it is not an integer or the bit rate
// does not fit the record's 32-bit field.
bool ParseKbitsToBps(std::string_view text, int32_t &bitsPerSecond);
// "640x480" into its two numbers, both greater than 0.
bool ParseFrameSize(std::string_view text, int32_t &width, int32_t &height);
// The number at the start of a sample-rate item ("8000Hz" gives 8000), or
// 44100 when it has none.
int32_t SampleRateOfItem(std::string_view item);

}  // namespace kelvaro
