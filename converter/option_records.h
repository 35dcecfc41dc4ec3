// The option records a front end hands to the converter component: one for
// an input, one for an output. Plain data, free of the media libraries, so
// that front ends and their tests compile without them.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaro {

struct TInputOptions {
  std::string FileName;
  std::string FileFormat;
  int32_t StartTime = -1;  // ms
  int32_t ProgramID = -1;
  std::string ExtOptions;

  bool operator==(const TInputOptions &) const = default;
};

struct TOutputOptions {
  std::string FileName;
  std::string Reserved;
  std::string FileFormat;
  int32_t PacketSize = -1;
  int32_t MuxRate = -1;
  float MuxDelay = -1.0f;
  float MuxPreload = -1.0f;
  std::string AudioCodec;
  bool DisableAudio = false;
  int32_t AudioVolume = -1;
  int32_t AudioChannels = -1;
  int32_t AudioSampleRate = -1;
  int32_t AudioBitrate = -1;
  int32_t AudioBitrateTolerance = -1;
  std::string AudioLanguage;
  int32_t AudioSync = 0;
  std::string AudioTag;
  std::string VideoCodec;
  bool DisableVideo = false;
  std::string FrameRate;
  std::string FrameSize;
  std::string FrameAspectRatio;
  int32_t CropTop = -1, CropBottom = -1, CropLeft = -1, CropRight = -1;
  int32_t PadTop = -1, PadBottom = -1, PadLeft = -1, PadRight = -1;
  uint32_t PadColor = 0;  // 0x00BBGGRR
  int32_t GOPSize = -1;
  int32_t VideoBitrate = -1;
  int32_t VideoMaxRate = -1;
  int32_t VideoMinRate = -1;
  int32_t VideoBitrateTolerance = -1;
  int32_t VideoBufSize = -1;
  int32_t VideoSync = -1;
  std::string VideoTag;
  std::string VideoFilters;
  bool DisableSubtitle = false;
  bool DisableCoverPictures = false;  // the sources' covers stay out of the output
  // The video encoded twice: a first pass that only gathers the encoder's
  // statistics, then the result. The component's task runs both.
  bool TwoPass = false;
  std::string SubtitleLanguage;
  bool CopyTimestamps = false;
  int32_t RecordingTime = -1;  // ms
  double Timestamp = -1.0;     // days since 1899-12-30, local time
  int32_t Year = -1;
  int32_t Track = -1;
  std::string Title, Author, Copyright, Comment, Album;  // up to 511 characters
  std::string Genre;                                      // up to 31 characters
  int32_t Target = 0;
  int32_t TargetNorm = 0;
  int32_t TargetFrameRateNorm = 1;
  bool CustomHook = false;
  // Milliseconds between two calls of the custom hook; 0: every picture.
  int32_t CustomHookInterval = 0;
  bool BeforeHook = false;
  std::string HookRanges;
  std::string ExtOptions;

  bool operator==(const TOutputOptions &) const = default;
};

}  // namespace kelvaro
