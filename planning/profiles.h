// The fixed table of output profiles behind the format choice. A profile is
// selected by its display text (exact, case-sensitive); the command-line
// converter also accepts a short alias per profile.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "converter/option_records.h"
#include "planning/option_choices.h"

namespace kelvaro {

// One row. Empty texts and -1 leave the record's field alone so that the
// option choices and the input's own values can fill it later.
struct TOutputProfile {
  const char *DisplayText;
  // Short, unique and stable: scripts name formats by it, so never rename.
  const char *Alias;
  const char *VideoCodec;
  const char *AudioCodec;
  const char *FrameSize;
  const char *FrameRate;
  const char *FrameAspectRatio;
  int AudioChannels;
  int AudioSampleRate;  // Hz
  int AudioBitrate;     // bit/s
  int VideoBitrate;     // bit/s
  // What the target's decoder plays. Every video profile here aims at a
  // consumer player, which takes 8-bit 4:2:0; a device's H.264 profile
  // ("baseline", "main", "high"; empty: the encoder's choice for the pixel
  // format) and level (31 for 3.1; 0: the encoder's choice); the highest
  // frame rate the device shows (0: none), for rows that keep the source's.
  const char *PixelFormat = "yuv420p";
  const char *H264Profile = "";
  int H264Level = 0;
  double MaxFrameRate = 0;
  // Option lines for the encoder and muxer (speed preset, codec tag, format
  // version), one "name=value" per line; a line the user gives wins.
  const char *EncoderOptions = "";
};

// Every profile, in lookup order: the original rows, then today's audio
// formats for converting a music library, then today's video formats.
std::span<const TOutputProfile> OutputProfiles();

// True for today's audio formats: M4A (AAC, ALAC), Opus, Ogg Vorbis, WAV and
// MP3 VBR.
bool IsMusicLibraryProfile(const TOutputProfile &profile);
// True for today's video formats: H.265, AV1, VP9 in WebM, H.264 for the
// web and the FFV1 archive. They keep the source's size and rate and are
// driven by quality rather than bit rate.
bool IsTodayVideoProfile(const TOutputProfile &profile);

// The option lines ("vb=0" and the encoder's constant-quality setting) a
// quality level means for the profile's video encoder, or nothing where
// the profile's video is driven by bit rate or is lossless.
std::optional<std::string> VideoQualityLines(const TOutputProfile &profile, TQuality quality);

// What a quality level means for a profile's audio encoder: a bit rate, or
// the encoder's VBR scale (the "aq" option: LAME's V level, Vorbis quality).
struct TAudioQualitySetting {
  int32_t BitrateBps = -1;  // -1: none
  int VbrQuality = -1;      // -1: none
};
// The setting of `quality` for the profile, or nothing where quality means
// nothing (lossless formats, video and device profiles, whose audio the
// device fixes).
std::optional<TAudioQualitySetting> AudioQualitySetting(const TOutputProfile &profile, TQuality quality);
// The level a profile uses when none is chosen: Standard for today's lossy
// formats; none for the original rows, which keep their own values.
std::optional<TQuality> DefaultQuality(const TOutputProfile &profile);

// The display text of the format offered first, the MP3 profile.
inline constexpr const char *kDefaultFormatText = "MP3 MPEG Layer-3 (*.mp3)";

// The first profile whose display text equals `displayText` exactly, or
// nullptr.
const TOutputProfile *FindProfile(std::string_view displayText);
// The profile with this alias (exact), or nullptr.
const TOutputProfile *FindProfileByAlias(std::string_view alias);
// A display text first, then an alias.
const TOutputProfile *FindProfileByTextOrAlias(std::string_view textOrAlias);

// Profiles whose display text or alias resembles `query` (letter case
// ignored, substrings and small typos allowed), best first, at most
// `maxCount`. Empty when nothing is close.
std::vector<const TOutputProfile *> CloseProfileMatches(std::string_view query, std::size_t maxCount = 8);

// Assigns each field the profile gives; the others keep their values.
void ApplyProfile(const TOutputProfile &profile, TOutputOptions &options);

}  // namespace kelvaro
