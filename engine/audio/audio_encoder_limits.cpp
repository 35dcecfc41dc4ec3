#include "engine/audio/audio_encoder_limits.h"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace kelvaro {

namespace {

// The bit rates MPEG audio layer II defines, in kbit/s: one table for the
// full rates (32, 44.1, 48 kHz), one for the half rates (16, 22.05, 24 kHz).
constexpr int kLayer2FullRateKbps[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr int kLayer2HalfRateKbps[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// The table's entry nearest to `bitRate` (the higher on a tie).
int64_t NearestListed(std::span<const int> kbps, int64_t bitRate) {
  int64_t best = 0;
  for (const int entry : kbps) {
    const int64_t candidate = int64_t{entry} * 1000;
    const int64_t distance = std::llabs(candidate - bitRate), bestDistance = std::llabs(best - bitRate);
    if (best == 0 || distance <= bestDistance) best = candidate;
  }
  return best;
}

TAudioEncoderSettings FitWma(TAudioEncoderSettings settings) {
  // The WMA encoders refuse more than 48 kHz and more than two channels,
  // and need 24 kbit/s at least; an unset bit rate is refused as well.
  // Above the 16-bit PCM rate nothing is gained, and far above it the
  // encoder's block size overflows.
  settings.SampleRateHz = std::min(settings.SampleRateHz, 48000);
  settings.Channels = std::clamp(settings.Channels, 1, 2);
  const int64_t minimum = 24000;
  const int64_t maximum = std::max<int64_t>(minimum, int64_t{settings.SampleRateHz} * settings.Channels * 16);
  if (settings.BitRateBps <= 0) settings.BitRateBps = 128000;
  settings.BitRateBps = std::clamp(settings.BitRateBps, minimum, maximum);
  return settings;
}

TAudioEncoderSettings FitLayer2(TAudioEncoderSettings settings) {
  // Only the defined bit rates open; 0 lets the encoder pick its default.
  if (settings.BitRateBps <= 0 || settings.SampleRateHz <= 0) return settings;
  settings.BitRateBps = settings.SampleRateHz >= 32000 ? NearestListed(kLayer2FullRateKbps, settings.BitRateBps)
                                                       : NearestListed(kLayer2HalfRateKbps, settings.BitRateBps);
  return settings;
}

}  // namespace

TAudioEncoderSettings FitAudioEncoderLimits(std::string_view encoderName, const TAudioEncoderSettings &wanted) {
  if (encoderName == "wmav1" || encoderName == "wmav2") return FitWma(wanted);
  if (encoderName == "mp2" || encoderName == "mp2fixed") return FitLayer2(wanted);
  return wanted;
}

}  // namespace kelvaro
