// Limits of audio encoders that do not list the rates, channel counts or
// bit rates they take, so that a choice the encoder would refuse at open
// time is moved to the nearest one it accepts instead.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvaro {

struct TAudioEncoderSettings {
  int SampleRateHz = 0;
  int Channels = 0;
  int64_t BitRateBps = 0;  // 0: the encoder's own choice
};

// `wanted` moved inside the limits of the encoder called `encoderName`
// (the library's encoder name, "wmav2", "mp2", ...). Encoders without known
// limits get `wanted` back unchanged.
TAudioEncoderSettings FitAudioEncoderLimits(std::string_view encoderName, const TAudioEncoderSettings &wanted);

}  // namespace kelvaro
