/*
 * Turns the probe's first video and audio streams, plus the file's size on disk, into TMediaFacts.
 * It then formats those facts for the file list and estimates how large a conversion's output will
 * be. EstimateRunOutputBytes passes the facts through InputValuesOf into BuildOutputOptions to get
 * the record the run would use. EstimateOutputBytes then adds up the bit rates that record sets
 * for each stream it keeps. StreamSummary and FormatByteSize only read the facts.
 */
#include "planning/media_facts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "probe/av_probe.h"

namespace kelvaro {

namespace {

// The longer stream gives the length, since a stream's duration is -1 when absent. For example,
// 5,000,000 µs of video and 4,800,000 µs of audio give 5000 ms.
int64_t LongerMs(int64_t aUs, int64_t bUs) {
  const int64_t longest = std::max(aUs, bUs);
  return longest > 0 ? longest / 1000 : -1;
}

// Muxers add a little of their own to the streams' bytes.
constexpr double kContainerOverhead = 1.02;

}  // namespace

TMediaFacts ReadMediaFacts(const TAVProbe &probe, const std::string &path) {
  TMediaFacts facts;
  std::error_code error;
  // The error_code overload is used, so a missing or unreadable file leaves SizeBytes at -1
  // instead of throwing.
  const auto size = std::filesystem::file_size(path, error);
  if (!error) facts.SizeBytes = static_cast<int64_t>(size);
  int64_t videoUs = -1, audioUs = -1;
  if (probe.VideoStreamCount() > 0) {
    TAVVideoInfo video;
    probe.GetVideoInfo(-1, video);
    facts.VideoCodec = video.CodecName;
    facts.VideoWidth = video.Width;
    facts.VideoHeight = video.Height;
    facts.VideoBitrate = video.BitRate;
    videoUs = video.DurationUs;
  }
  if (probe.AudioStreamCount() > 0) {
    TAVAudioInfo audio;
    probe.GetAudioInfo(-1, audio);
    facts.AudioCodec = audio.CodecName;
    facts.AudioChannels = audio.Channels;
    facts.AudioSampleRate = audio.SampleRate;
    facts.AudioBitrate = audio.BitRate;
    audioUs = audio.DurationUs;
  }
  // Stays -1 when neither stream reports a positive duration.
  facts.DurationMs = LongerMs(videoUs, audioUs);
  return facts;
}

std::string CodecDisplayName(std::string_view codecName) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"h264", "H.264"},     {"hevc", "H.265"},    {"mpeg4", "MPEG-4"},   {"mpeg2video", "MPEG-2"},
      {"mpeg1video", "MPEG-1"}, {"msmpeg4v2", "MS MPEG-4"}, {"h263", "H.263"}, {"flv1", "FLV"},
      {"vp8", "VP8"},        {"vp9", "VP9"},       {"av1", "AV1"},        {"theora", "Theora"},
      {"mjpeg", "MJPEG"},    {"rawvideo", "Raw"},  {"wmv2", "WMV"},       {"aac", "AAC"},
      {"mp3", "MP3"},        {"mp2", "MP2"},       {"vorbis", "Vorbis"},  {"opus", "Opus"},
      {"flac", "FLAC"},      {"ac3", "AC-3"},      {"wmav2", "WMA"},      {"amr_nb", "AMR"},
      {"pcm_s16le", "PCM"},  {"pcm_s16be", "PCM"}, {"pcm_u8", "PCM"},     {"pcm_f32le", "PCM"}};
  // A linear search of the table. A name that is not listed is shown in capitals, so "dvvideo"
  // becomes "DVVIDEO".
  for (const auto &[name, shown] : kNames)
    if (name == codecName) return std::string(shown);
  std::string upper(codecName);
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string StreamSummary(const TMediaFacts &facts) {
  std::string video;
  if (!facts.VideoCodec.empty()) {
    // The picture size is shown only when both sides are known. Otherwise only the codec name
    // appears.
    if (facts.VideoWidth > 0 && facts.VideoHeight > 0)
      video = std::to_string(facts.VideoWidth) + "\u00d7" + std::to_string(facts.VideoHeight) + " ";
    video += CodecDisplayName(facts.VideoCodec);
  }
  std::string audio;
  if (!facts.AudioCodec.empty()) {
    audio = CodecDisplayName(facts.AudioCodec);
    if (facts.AudioChannels > 0) audio += " " + std::to_string(facts.AudioChannels) + "ch";
  }
  // The separator goes in only between two parts. With one part it is returned alone, and with
  // none the result is empty.
  if (!video.empty() && !audio.empty()) return video + " \u00b7 " + audio;
  return video + audio;
}

std::string FormatByteSize(int64_t bytes) {
  if (bytes < 0) return {};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char *kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // Sizes under 1024 were handled above, so the loop runs at least once and unit ends between 0
  // and 3. Sizes past the terabytes stay in TB. Example: 1,300,000 bytes becomes 1269.5 KB, then
  // 1.24 MB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // The precision shrinks as the value grows, giving about three significant digits: 1.24, 12.4,
  // 124.
  std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

int64_t EstimateOutputBytes(const TMediaFacts &facts, const TOutputOptions &options,
                            std::string_view outputExtension) {
  // Example: 60,000 ms with a 128,000 bit/s audio rate and a 1,000,000 bit/s video rate makes
  // 1,128,000 bit/s. Divided by 8 that is 141,000 bytes a second, times 60 is 8,460,000, and with
  // 1.02 overhead it comes to 8,629,200 bytes.
  if (facts.DurationMs <= 0) return -1;
  const double seconds = static_cast<double>(facts.DurationMs) / 1000.0;
  double bitsPerSecond = 0;
  if (!facts.AudioCodec.empty() && !options.DisableAudio) {
    // Where the record leaves a value unset, the source's own is used, with at least 1 channel and
    // at least 8000 Hz.
    const int channels = options.AudioChannels > 0 ? options.AudioChannels : std::max(1, facts.AudioChannels);
    const int rate = options.AudioSampleRate > 0 ? options.AudioSampleRate : std::max(8000, facts.AudioSampleRate);
    // WAV is counted as 16-bit PCM: 2 channels at 44,100 Hz give 1,411,200 bit/s. Any other
    // extension needs the record's own audio bit rate.
    if (outputExtension == ".wav")
      bitsPerSecond += 16.0 * channels * rate;
    else if (outputExtension == ".flac")
      return -1;  // lossless: the size follows the sound
    else if (options.AudioBitrate > 0)
      bitsPerSecond += options.AudioBitrate;
    else
      return -1;
  }
  if (!facts.VideoCodec.empty() && !options.DisableVideo) {
    // Kept video without a bit rate in the record makes the whole size unknown.
    if (options.VideoBitrate <= 0) return -1;
    bitsPerSecond += options.VideoBitrate;
  }
  // Nothing counted, for example when both streams are disabled, means there is no estimate.
  if (bitsPerSecond <= 0) return -1;
  return static_cast<int64_t>(bitsPerSecond / 8.0 * seconds * kContainerOverhead);
}

TInputStreamValues InputValuesOf(const TMediaFacts &facts) {
  TInputStreamValues values;
  values.AudioChannels = facts.AudioChannels;
  values.AudioSampleRate = facts.AudioSampleRate;
  values.AudioBitrate = facts.AudioBitrate;
  values.VideoWidth = facts.VideoWidth;
  values.VideoHeight = facts.VideoHeight;
  return values;
}

int64_t EstimateRunOutputBytes(const TMediaFacts &facts, const std::string &inputPath, const TRunSettings &settings) {
  const TOutputOptions options = BuildOutputOptions(settings.FormatText, inputPath, settings.Choices,
                                                    InputValuesOf(facts), settings.ExtraOutputOptions);
  return EstimateOutputBytes(facts, options, ExtensionFromFormat(settings.FormatText));
}

}  // namespace kelvaro
