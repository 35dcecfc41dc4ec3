// What the file list says about a file before converting it: its length,
// size and a short stream summary from the probe, and an estimate of the
// result's size in the chosen format. Shared by both front ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "converter/option_records.h"
#include "planning/run_planning.h"

namespace kelvaro {

class TAVProbe;

struct TMediaFacts {
  int64_t DurationMs = -1;  // -1: unknown
  int64_t SizeBytes = -1;
  // First video stream; empty codec when the file has none.
  std::string VideoCodec;  // the library's codec name ("h264")
  int32_t VideoWidth = -1;
  int32_t VideoHeight = -1;
  int32_t VideoBitrate = -1;  // bit/s
  // First audio stream.
  std::string AudioCodec;
  int32_t AudioChannels = -1;
  int32_t AudioSampleRate = -1;  // Hz
  int32_t AudioBitrate = -1;     // bit/s
};

// Reads the facts of the file the probe holds; `path` gives its size.
TMediaFacts ReadMediaFacts(const TAVProbe &probe, const std::string &path);

// "1280×720 H.264 · AAC 2ch"; the parts the file has, empty text for none.
std::string StreamSummary(const TMediaFacts &facts);
// A codec's name as people write it ("h264" -> "H.264"); unknown names in
// capitals.
std::string CodecDisplayName(std::string_view codecName);
// "850 B", "12.4 KB", "3.2 MB", "1.25 GB" (powers of 1024); "" when unknown.
std::string FormatByteSize(int64_t bytes);

// The expected size of the result of converting a file with these facts
// under `options` (the record the run would use), in bytes; -1 when it
// cannot be told (unknown length, or a codec whose size follows the
// content). Streams the record disables count for nothing.
int64_t EstimateOutputBytes(const TMediaFacts &facts, const TOutputOptions &options,
                            std::string_view outputExtension);

// The input's values for run planning, from its facts.
TInputStreamValues InputValuesOf(const TMediaFacts &facts);
// The estimate for converting `inputPath` with the run's settings: the
// record the run would build, in its format's extension.
int64_t EstimateRunOutputBytes(const TMediaFacts &facts, const std::string &inputPath, const TRunSettings &settings);

}  // namespace kelvaro
