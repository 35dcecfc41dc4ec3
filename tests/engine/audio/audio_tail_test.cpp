// Encoders that only take whole frames (WMA, AC-3, MP2) must still get the
// source's last samples: the last frame is completed with silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::limits {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

int32_t Peak(const tm::StreamFacts &audio) {
  int64_t peak = 0;
  for (const int32_t sample : audio.samples) peak = std::max<int64_t>(peak, std::llabs(sample));
  return static_cast<int32_t>(std::min<int64_t>(peak, INT32_MAX));
}

struct TailCase {
  const char *name;
  const char *format;  // alias
  const char *extension;
  const char *label;
  double seconds;
  int sampleRate;
  int frameSamples;  // the encoder's frame
};

class AudioTail : public ::testing::TestWithParam<TailCase> {
 protected:
  static void SetUpTestSuite() { tm::EnsureLibraries(); }
  tm::TempDir dir_;
};

TEST_P(AudioTail, EverySourceSampleReachesTheOutput) {
  const TailCase &c = GetParam();
  tm::ToneSpec spec = tm::WavTone();
  spec.seconds = c.seconds;
  spec.sampleRate = c.sampleRate;
  const std::string input = tm::WriteTone(dir_ / "chime.wav", spec);
  const RunResult result = RunConverter({"--format", c.format, input});
  ASSERT_EQ(result.status, 0) << result.output;
  const fs::path output = dir_ / (std::string("chime (") + c.label + ")" + c.extension);
  ASSERT_TRUE(fs::exists(output)) << result.output;

  const tm::MediaFacts in = tm::DecodeFile(input);
  const tm::MediaFacts out = tm::DecodeFile(output, {.keepSamples = true});
  const tm::StreamFacts &source = in.First(AVMEDIA_TYPE_AUDIO);
  const tm::StreamFacts &audio = out.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_EQ(audio.sampleRate, source.sampleRate);
  EXPECT_EQ(audio.decodeErrors, 0);
  // Not a frame short: at least every source sample, at most the padding
  // of the last frame plus the encoder's own start-up delay (one frame).
  EXPECT_GE(audio.decodedSamples, source.decodedSamples);
  EXPECT_LE(audio.decodedSamples, source.decodedSamples + 2 * c.frameSamples);
  // The tone is there (amplitude 0.5 of full scale), not only silence.
  EXPECT_GT(Peak(audio), INT32_MAX / 8);
}

INSTANTIATE_TEST_SUITE_P(
    FixedFrameEncoders, AudioTail,
    ::testing::Values(
        // Shorter than two WMA frames: the old path kept one frame of start-up
        // delay and dropped the rest, leaving no sound at all.
        TailCase{"WmaChime", "wma", ".wma", "Windows Media Audio", 0.061, 44100, 2048},
        TailCase{"Ac3Tone", "ac3", ".ac3", "AC3 Dolby Digital AC-3", 3.01, 48000, 1536}),
    [](const ::testing::TestParamInfo<TailCase> &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelvaro::limits
