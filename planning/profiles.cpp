#include "planning/profiles.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

namespace kelvaro {

namespace {

// Codec names are the older library generation's encoder names; the engine
// maps the ones this generation lacks onto their successors.
constexpr TOutputProfile kProfiles[] = {
    {"iPod 320*240 (*.mp4)", "ipod-320x240", "mpeg4", "libfaac", "320x240", "", "", 2, 44100, 64000, 1200000},
    {"iPod Video 2 640*480 (*.mp4)", "ipod-video2-640x480", "mpeg4", "libfaac", "640x480", "", "", 2, 44100, 128000, 2500000},
    {"iPod Touch 320*240 (*.mp4)", "ipod-touch-320x240", "mpeg4", "libfaac", "320x240", "", "", 2, 44100, 80000, 1000000},
    {"iPod Touch 480*320 (*.mp4)", "ipod-touch-480x320", "mpeg4", "libfaac", "480x320", "", "", 2, 44100, 80000, 1200000},
    {"iPod Touch 640*480 (*.mp4)", "ipod-touch-640x480", "mpeg4", "libfaac", "640x480", "", "", 2, 44100, 128000, 1500000},
    {"iPod Touch Wide Screen 720*406 (*.mp4)", "ipod-touch-wide-720x406", "mpeg4", "libfaac", "720x406", "", "", 2, 44100, 80000, 1500000},
    {"iPhone 320*240 (*.mp4)", "iphone-320x240", "mpeg4", "libfaac", "320x240", "", "", 2, 44100, 80000, 1000000},
    {"iPhone 480*320 (*.mp4)", "iphone-480x320", "mpeg4", "libfaac", "480x320", "", "", 2, 44100, 80000, 1200000},
    {"iPhone 640*480 (*.mp4)", "iphone-640x480", "mpeg4", "libfaac", "640x480", "", "", 2, 44100, 128000, 1500000},
    {"iPhone Wide Screen 720*406 (*.mp4)", "iphone-wide-720x406", "mpeg4", "libfaac", "720x406", "", "", 2, 44100, 128000, 1500000},
    {"Apple TV MPEG-4 640*480 (*.mp4)", "appletv-mpeg4-640x480", "mpeg4", "libfaac", "640x480", "", "", 2, 44100, 128000, 1500000},
    {"Apple TV H.264 1280*720 (*.mp4)", "appletv-h264-1280x720", "libx264", "libfaac", "1280x720", "23.97", "", 2, 48000, 64000, 2500000, "yuv420p", "main", 31},
    {"Apple TV H.264 640*480 (*.mp4)", "appletv-h264-640x480", "libx264", "libfaac", "640x480", "29.97", "", 2, 48000, 64000, 2000000, "yuv420p", "baseline", 30},
    {"Apple TV H.264 320*240 (*.mp4)", "appletv-h264-320x240", "libx264", "libfaac", "320x240", "29.97", "", 2, 48000, 64000, 1200000, "yuv420p", "baseline", 30},
    {"3GPP 128*96 (*.3gp)", "3gp-128x96", "h263", "libamr_nb", "128x96", "", "", 1, 8000, 10200, 120000},
    {"3GPP 176*144 (*.3gp)", "3gp-176x144", "h263", "libamr_nb", "176x144", "", "", 1, 8000, 10200, 120000},
    {"3GPP2 128*96 (*.3g2)", "3g2-128x96", "mpeg4", "libfaac", "128x96", "", "", 1, 8000, 48000, 120000},
    {"3GPP2 160*120 (*.3g2)", "3g2-160x120", "mpeg4", "libfaac", "160x120", "", "", 1, 8000, 48000, 120000},
    {"3GPP2 176*144 (*.3g2)", "3g2-176x144", "mpeg4", "libfaac", "176x144", "", "", 1, 8000, 48000, 120000},
    {"3GPP2 320*240 (*.3g2)", "3g2-320x240", "mpeg4", "libfaac", "320x240", "", "", 1, 8000, 48000, 120000},
    {"PS3 1920*1080 (*.mp4)", "ps3-1920x1080", "libx264", "libfaac", "1920x1080", "29.97", "", 2, 44100, 128000, 2000000, "yuv420p", "high", 41},
    {"PS3 1280*720 (*.mp4)", "ps3-1280x720", "libx264", "libfaac", "1280x720", "29.97", "", 2, 44100, 128000, 2000000, "yuv420p", "high", 41},
    {"PS3 720*480 (*.mp4)", "ps3-720x480", "libx264", "libfaac", "720x480", "29.97", "", 2, 44100, 80000, 1200000, "yuv420p", "high", 41},
    {"PSP 368*208 (*.mp4)", "psp-368x208", "libxvid", "libfaac", "368x208", "29.97", "", 2, 24000, 64000, 768000},
    {"PSP 480*272 (*.mp4)", "psp-480x272", "libx264", "libfaac", "480x272", "29.97", "", 2, 44100, 96000, 768000, "yuv420p", "main", 30},
    {"PSP 720*480 (*.mp4)", "psp-720x480", "libx264", "libfaac", "720x480", "29.97", "", 2, 44100, 80000, 2000000, "yuv420p", "main", 30},
    {"Xbox360 H.264 640*480 (*.mp4)", "xbox360-h264-640x480", "libx264", "libfaac", "640x480", "", "", 2, 48000, 80000, 1500000, "yuv420p", "high", 41, 30},
    {"Xbox360 H.264 1280*720 (*.mp4)", "xbox360-h264-1280x720", "libx264", "libfaac", "1280x720", "", "16:9", 2, 48000, 80000, 1500000, "yuv420p", "high", 41, 30},
    {"Xbox360 H.264 1920*1080 (*.mp4)", "xbox360-h264-1920x1080", "libx264", "libfaac", "1920x1080", "", "16:9", 2, 48000, 80000, 1500000, "yuv420p", "high", 41, 30},
    {"Xbox360 MCE 640*480 (*.avi)", "xbox360-mce-640x480", "msmpeg4v2", "pcm_s16le", "640x480", "", "16:9", 2, 48000, 128000, 3000000},
    {"Xbox360 MCE 1280*720 (*.avi)", "xbox360-mce-1280x720", "msmpeg4v2", "pcm_s16le", "1280x720", "", "16:9", 2, 48000, 128000, 3000000},
    {"Xbox360 MCE 1920*1080 (*.avi)", "xbox360-mce-1920x1080", "msmpeg4v2", "pcm_s16le", "1920x1080", "", "16:9", 2, 48000, 128000, 3000000},
    {"Pocket PC 320*240 (*.wmv)", "pocketpc-320x240", "wmv2", "wmav2", "320x240", "", "", 2, 48000, 128000, 1200000},
    {"Pocket PC 640*480 (*.wmv)", "pocketpc-640x480", "wmv2", "wmav2", "640x480", "", "", 2, 48000, 128000, 1200000},
    {"Zune MPEG-4 320*240 (*.mp4)", "zune-mpeg4-320x240", "mpeg4", "libfaac", "320x240", "", "", 2, 44100, 96000, 768000},
    {"Zune WMV 320*240 (*.wmv)", "zune-wmv-320x240", "wmv2", "wmav2", "320x240", "", "", 2, 48000, 128000, 1500000},
    {"iRiver PMP-100 320*240 (*.avi)", "iriver-pmp100-320x240", "mpeg4", "libmp3lame", "320x240", "", "", 2, 48000, 128000, 1200000},
    {"ASF Video (*.asf)", "asf", "msmpeg4v2", "libmp3lame", "", "", "", 2, 48000, 128000, 1200000},
    {"AVI Video (*.avi)", "avi", "msmpeg4v2", "pcm_s16le", "", "", "", 2, 44100, 128000, 1200000},
    {"DivX Video (*.avi)", "divx", "mpeg4", "libmp3lame", "", "", "", -1, -1, -1, -1},
    {"XviD Video (*.avi)", "xvid", "libxvid", "libmp3lame", "", "", "", -1, -1, -1, -1},
    {"FLV Video (*.flv)", "flv", "flv", "libmp3lame", "", "", "", 2, 44100, 128000, 1200000},
    {"SWF Video (*.swf)", "swf", "", "", "", "", "", 2, 44100, 128000, 1200000},
    {"MOV Video (*.mov)", "mov", "mpeg4", "libfaac", "", "", "", -1, -1, -1, -1},
    {"MKV Video (*.mkv)", "mkv", "libx264", "", "", "", "", 2, 48000, 128000, 2000000},
    {"MPEG-1 Video (*.mpg)", "mpeg1", "mpeg1video", "mp2", "", "22", "", 2, 44100, 224000, 1600000},
    {"MPEG-2 Video (*.mpg)", "mpeg2", "mpeg2video", "mp2", "", "30", "", 2, 48000, 224000, 3000000},
    {"MPEG-4 Video (*.mp4)", "mp4", "libx264", "libfaac", "", "29.97", "", 2, 44100, 64000, 1500000},
    {"VOB Video (*.vob)", "vob", "mpeg2video", "mp2", "", "25", "", 2, 44100, 192000, 2000000},
    {"RM Real Media Video (*.rm)", "rm", "rv10", "", "", "", "", -1, -1, -1, -1},
    {"Windows Media Video (*.wmv)", "wmv", "wmv2", "wmav2", "", "", "", -1, -1, -1, -1},
    {"Windows Media Audio (*.wma)", "wma", "", "wmav2", "", "", "", -1, -1, -1, -1},
    {"MP3 MPEG Layer-3 (*.mp3)", "mp3", "", "libmp3lame", "", "", "", -1, -1, -1, -1},
    {"RA Real Media Audio (*.ra)", "ra", "rv10", "", "", "", "", -1, -1, -1, -1},
    {"FLAC Free Lossless Audio Codec (*.flac)", "flac", "", "flac", "", "", "", -1, -1, -1, -1},
    {"AAC Advanced Audio Coding (*.aac)", "aac", "", "libfaac", "", "", "", 2, -1, -1, -1},
    {"AC3 Dolby Digital AC-3 (*.ac3)", "ac3", "", "ac3", "", "", "", -1, 48000, 192000, -1},
    // Today's audio formats for a music library: the source's channels and
    // rate (Opus codes at 48 kHz only); bit rates come from the quality.
    {"M4A AAC Audio (*.m4a)", "m4a", "", "aac", "", "", "", -1, -1, -1, -1},
    {"Opus Audio (*.opus)", "opus", "", "libopus", "", "", "", -1, 48000, -1, -1},
    {"Ogg Vorbis Audio (*.ogg)", "ogg", "", "libvorbis", "", "", "", -1, -1, -1, -1},
    {"M4A ALAC Apple Lossless (*.m4a)", "alac", "", "alac", "", "", "", -1, -1, -1, -1},
    {"WAV Waveform Audio (*.wav)", "wav", "", "pcm_s16le", "", "", "", -1, -1, -1, -1},
    {"MP3 VBR MPEG Layer-3 (*.mp3)", "mp3-vbr", "", "libmp3lame", "", "", "", -1, -1, -1, -1},
    // Today's video formats: the source's size, rate and channels; the
    // picture's quality and the sound's bit rate come from the quality
    // level. Speed presets suit a desktop: x265 "fast", SVT-AV1 8 and
    // libvpx-vp9 "good" at cpu-used 4 each encode 720p at several times
    // the speed of their defaults for a few per cent in size.
    {"H.265 HEVC Video (*.mp4)", "mp4-h265", "libx265", "aac", "", "", "", -1, -1, -1, -1, "yuv420p", "", 0, 0,
     // Apple's players take H.265 in MP4 only under the "hvc1" tag.
     "preset=fast\nvtag=hvc1"},
    {"AV1 Video (*.mkv)", "mkv-av1", "libsvtav1", "libopus", "", "", "", -1, 48000, -1, -1, "yuv420p", "", 0, 0,
     "preset=8"},
    {"AV1 Video (*.mp4)", "mp4-av1", "libsvtav1", "aac", "", "", "", -1, -1, -1, -1, "yuv420p", "", 0, 0, "preset=8"},
    {"WebM VP9 Video (*.webm)", "webm-vp9", "libvpx-vp9", "libopus", "", "", "", -1, 48000, -1, -1, "yuv420p", "", 0, 0,
     "deadline=good\ncpu-used=4\nrow-mt=1"},
    {"MP4 for Web H.264 (*.mp4)", "mp4-web", "libx264", "aac", "", "", "", -1, -1, -1, -1, "yuv420p", "high", 0, 0,
     "preset=medium"},
    // Lossless: the source's pixels and pixel format, FFV1 version 3 with
    // a checksum per slice and every picture a key picture, as archives
    // keep them.
    {"FFV1 Lossless Archive (*.mkv)", "mkv-ffv1", "ffv1", "flac", "", "", "", -1, -1, -1, -1, "", "", 0, 0,
     "vlevel=3\nslicecrc=1\ng=1"},
};

// The original rows come first, then today's audio formats, then today's
// video formats.
constexpr size_t kOriginalProfileCount = 57;
constexpr size_t kMusicLibraryProfileEnd = kOriginalProfileCount + 6;

// Each lossy audio profile's levels, High / Standard / Small. LAME and
// Vorbis have a VBR scale worth using; the libraries' own AAC encoder has
// no VBR mode fit for music, so AAC gets bit rates; Opus is VBR at the
// rate it is given.
struct TQualityLadder {
  const char *Alias;
  std::array<TAudioQualitySetting, 3> Levels;
};
constexpr TQualityLadder kQualityLadders[] = {
    {"mp3-vbr", {{{-1, 0}, {-1, 2}, {-1, 5}}}},                          // LAME V0 / V2 / V5
    {"ogg", {{{-1, 6}, {-1, 5}, {-1, 3}}}},                              // Vorbis q6 / q5 / q3
    {"opus", {{{160000, -1}, {128000, -1}, {96000, -1}}}},
    {"m4a", {{{256000, -1}, {192000, -1}, {128000, -1}}}},
    // The original lossy audio rows, when a quality is chosen for them.
    {"mp3", {{{320000, -1}, {192000, -1}, {128000, -1}}}},
    {"aac", {{{256000, -1}, {192000, -1}, {128000, -1}}}},
    {"wma", {{{192000, -1}, {160000, -1}, {128000, -1}}}},
    {"ac3", {{{448000, -1}, {384000, -1}, {192000, -1}}}},
    // The sound of today's video formats.
    {"mp4-h265", {{{192000, -1}, {160000, -1}, {128000, -1}}}},
    {"mp4-av1", {{{192000, -1}, {160000, -1}, {128000, -1}}}},
    {"mp4-web", {{{192000, -1}, {160000, -1}, {128000, -1}}}},
    {"mkv-av1", {{{160000, -1}, {128000, -1}, {96000, -1}}}},
    {"webm-vp9", {{{160000, -1}, {128000, -1}, {96000, -1}}}},
};

// Each of today's video encoders' constant-quality value (CRF) for High /
// Standard / Small. Chosen so that a level looks alike whichever codec
// carries it: on the test clip each level lands in one PSNR band for all
// four encoders (docs/quality.md has the figures).
struct TVideoQualityLadder {
  const char *Encoder;
  std::array<int, 3> Crf;
};
constexpr TVideoQualityLadder kVideoQualityLadders[] = {
    {"libx264", {{18, 22, 25}}},
    {"libx265", {{22, 26, 29}}},
    {"libsvtav1", {{37, 46, 54}}},
    {"libvpx-vp9", {{30, 37, 44}}},
};

std::string Lowercase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// The display text without its " (*.ext)" part, e.g. "ipod 320*240".
std::string LowercaseLabel(std::string_view displayText) {
  const size_t paren = displayText.find(" (");
  return Lowercase(displayText.substr(0, paren));
}

// Edits between two texts, a swap of neighbours counting as one.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> beforePrevious(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], beforePrevious[j - 2] + 1);
    }
    beforePrevious.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

// Lower is closer; npos means not close at all.
size_t MatchScore(const std::string &query, const TOutputProfile &profile) {
  constexpr size_t kNotClose = std::string::npos;
  const std::string alias = Lowercase(profile.Alias);
  const std::string text = Lowercase(profile.DisplayText);
  const std::string label = LowercaseLabel(profile.DisplayText);
  if (query == alias || query == text || query == label) return 0;
  // Typos: up to one edit in four characters, at least one.
  const size_t allowed = std::max<size_t>(1, query.size() / 4);
  size_t best = kNotClose;
  for (const std::string *candidate : {&alias, &label, &text}) {
    const size_t distance = EditDistance(query, *candidate);
    if (distance <= allowed) best = std::min(best, 1 + distance);
  }
  if (best != kNotClose) return best;
  // Fragments such as "ipod" or "1280x720"; a single letter says too little.
  if (query.size() >= 2 && (alias.find(query) != std::string::npos || text.find(query) != std::string::npos))
    return 10;
  return kNotClose;
}

}  // namespace

std::span<const TOutputProfile> OutputProfiles() { return kProfiles; }

bool IsMusicLibraryProfile(const TOutputProfile &profile) {
  for (size_t i = kOriginalProfileCount; i < kMusicLibraryProfileEnd; ++i)
    if (&profile == &kProfiles[i]) return true;
  return false;
}

bool IsTodayVideoProfile(const TOutputProfile &profile) {
  for (size_t i = kMusicLibraryProfileEnd; i < std::size(kProfiles); ++i)
    if (&profile == &kProfiles[i]) return true;
  return false;
}

std::optional<std::string> VideoQualityLines(const TOutputProfile &profile, TQuality quality) {
  if (!IsTodayVideoProfile(profile)) return std::nullopt;
  for (const TVideoQualityLadder &ladder : kVideoQualityLadders)
    if (std::string_view(ladder.Encoder) == profile.VideoCodec)
      // A bit rate left set would switch the encoders to bit-rate mode.
      return "vb=0\ncrf=" + std::to_string(ladder.Crf[static_cast<size_t>(quality)]);
  return std::nullopt;
}

std::optional<TAudioQualitySetting> AudioQualitySetting(const TOutputProfile &profile, TQuality quality) {
  for (const TQualityLadder &ladder : kQualityLadders)
    if (std::string_view(ladder.Alias) == profile.Alias) return ladder.Levels[static_cast<size_t>(quality)];
  return std::nullopt;
}

std::optional<TQuality> DefaultQuality(const TOutputProfile &profile) {
  if ((IsMusicLibraryProfile(profile) && AudioQualitySetting(profile, TQuality::Standard)) ||
      IsTodayVideoProfile(profile))
    return TQuality::Standard;
  return std::nullopt;
}

const TOutputProfile *FindProfile(std::string_view displayText) {
  for (const TOutputProfile &profile : kProfiles)
    if (displayText == profile.DisplayText) return &profile;
  return nullptr;
}

const TOutputProfile *FindProfileByAlias(std::string_view alias) {
  for (const TOutputProfile &profile : kProfiles)
    if (alias == profile.Alias) return &profile;
  return nullptr;
}

const TOutputProfile *FindProfileByTextOrAlias(std::string_view textOrAlias) {
  if (const TOutputProfile *profile = FindProfile(textOrAlias)) return profile;
  return FindProfileByAlias(textOrAlias);
}

std::vector<const TOutputProfile *> CloseProfileMatches(std::string_view query, std::size_t maxCount) {
  std::string wanted = Lowercase(query);
  // Trim blanks a shell quote may have carried along.
  const size_t first = wanted.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  wanted = wanted.substr(first, wanted.find_last_not_of(" \t") - first + 1);

  struct Scored {
    size_t score;
    const TOutputProfile *profile;
  };
  std::vector<Scored> scored;
  for (const TOutputProfile &profile : kProfiles) {
    const size_t score = MatchScore(wanted, profile);
    if (score != std::string::npos) scored.push_back({score, &profile});
  }
  // Stable: equal scores keep the table's order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored &a, const Scored &b) { return a.score < b.score; });
  std::vector<const TOutputProfile *> result;
  for (const Scored &entry : scored) {
    if (result.size() >= maxCount) break;
    result.push_back(entry.profile);
  }
  return result;
}

void ApplyProfile(const TOutputProfile &profile, TOutputOptions &options) {
  if (*profile.VideoCodec) options.VideoCodec = profile.VideoCodec;
  if (*profile.AudioCodec) options.AudioCodec = profile.AudioCodec;
  if (*profile.FrameSize) options.FrameSize = profile.FrameSize;
  if (*profile.FrameRate) options.FrameRate = profile.FrameRate;
  if (*profile.FrameAspectRatio) options.FrameAspectRatio = profile.FrameAspectRatio;
  if (profile.AudioChannels != -1) options.AudioChannels = profile.AudioChannels;
  if (profile.AudioSampleRate != -1) options.AudioSampleRate = profile.AudioSampleRate;
  if (profile.AudioBitrate != -1) options.AudioBitrate = profile.AudioBitrate;
  if (profile.VideoBitrate != -1) options.VideoBitrate = profile.VideoBitrate;
}

}  // namespace kelvaro
