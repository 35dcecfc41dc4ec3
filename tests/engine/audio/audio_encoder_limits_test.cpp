// Encoders that list no rates, layouts or bit rates still refuse some; the
// profiles must convert unusual sources all the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "binding/media_libraries.h"
#include "engine/audio/audio_encoder_limits.h"
#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::limits {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

// True when the encoder opens with these settings (the rate moved to the
// nearest listed one first, as stream creation does).
bool Opens(const AVCodec *codec, const TAudioEncoderSettings &settings) {
  AVCodecContext *context = LibAVCodec.avcodec_alloc_context3(codec);
  context->sample_rate = settings.SampleRateHz;
  LibAVUtil.av_channel_layout_default(&context->ch_layout, settings.Channels);
  context->sample_fmt = codec->sample_fmts[0];
  context->bit_rate = settings.BitRateBps;
  context->time_base = AVRational{1, settings.SampleRateHz};
  const bool opened = LibAVCodec.avcodec_open2(context, codec, nullptr) >= 0;
  LibAVCodec.avcodec_free_context(&context);
  return opened;
}

TEST(EncoderLimits, FittedSettingsOpenTheEncoder) {
  tm::EnsureLibraries();
  LibAVUtil.av_log_set_level(AV_LOG_QUIET);
  const int64_t bitRates[] = {0, 8000, 12800, 40000, 100000, 2147483000};
  for (const char *name : {"wmav1", "wmav2", "mp2"}) {
    const AVCodec *codec = LibAVCodec.avcodec_find_encoder_by_name(name);
    ASSERT_NE(codec, nullptr) << name;
    // The rates stream creation may hand over: any for WMA, listed for MP2.
    std::vector<int> rates = {8000, 22050, 44100, 96000, 192000};
    if (codec->supported_samplerates) {
      rates.clear();
      for (const int *rate = codec->supported_samplerates; *rate; ++rate) rates.push_back(*rate);
    }
    const int maxChannels = codec->ch_layouts ? 2 : 8;
    for (const int rate : rates)
      for (int channels = 1; channels <= maxChannels; channels += 5)
        for (const int64_t bitRate : bitRates) {
          const TAudioEncoderSettings fitted = FitAudioEncoderLimits(name, {rate, channels, bitRate});
          EXPECT_TRUE(Opens(codec, fitted)) << name << " " << rate << " Hz " << channels << " ch " << bitRate
                                            << " bit/s -> " << fitted.SampleRateHz << " Hz " << fitted.Channels
                                            << " ch " << fitted.BitRateBps << " bit/s";
          // What the encoder already takes stays as asked.
          if (Opens(codec, {rate, channels, bitRate})) {
            EXPECT_EQ(fitted.SampleRateHz, rate) << name;
            EXPECT_EQ(fitted.Channels, channels) << name;
          }
        }
  }
  // Encoders without known limits are left alone.
  const TAudioEncoderSettings wanted{96000, 6, 12800};
  const TAudioEncoderSettings same = FitAudioEncoderLimits("aac", wanted);
  EXPECT_EQ(same.SampleRateHz, 96000);
  EXPECT_EQ(same.Channels, 6);
  EXPECT_EQ(same.BitRateBps, 12800);
}

struct SourceCase {
  const char *name;
  const char *file;
  tm::ToneSpec spec;
  int expectedRate;
  int expectedChannels;
  const char *logged;  // the change the engine reports
};

tm::ToneSpec Tone(const char *codec, int rate, int channels, int64_t bitRate = 0) {
  tm::ToneSpec spec = tm::WavTone();
  spec.codec = codec;
  spec.sampleRate = rate;
  spec.channels = channels;
  spec.bitRate = bitRate;
  spec.seconds = 1.0;
  return spec;
}

class WmaProfile : public ::testing::TestWithParam<SourceCase> {
 protected:
  static void SetUpTestSuite() { tm::EnsureLibraries(); }
  tm::TempDir dir_;
};

TEST_P(WmaProfile, ConvertsAnUnusualSource) {
  const SourceCase &c = GetParam();
  const std::string input = tm::WriteTone(dir_ / c.file, c.spec);
  const RunResult result = RunConverter({"--format", "wma", "--log-level", "info", input});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(Says(result, c.logged)) << result.output;
  const fs::path output = dir_ / (fs::path(c.file).stem().string() + " (Windows Media Audio).wma");
  const tm::MediaFacts facts = tm::DecodeFile(output);
  const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.codecName, "wmav2");
  EXPECT_EQ(audio.sampleRate, c.expectedRate);
  EXPECT_EQ(audio.channels, c.expectedChannels);
  EXPECT_EQ(audio.decodeErrors, 0);
  EXPECT_NEAR(audio.DecodedSeconds(), 1.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, WmaProfile,
    ::testing::Values(
        SourceCase{"HighRate", "high.wav", Tone("pcm_s16le", 96000, 2), 48000, 2, "does not support 96000 Hz"},
        SourceCase{"SixChannels", "surround.wav", Tone("pcm_s16le", 48000, 6), 48000, 2,
                   "does not support 6 channels"},
        // The profile takes the source's 8 kbit/s, below the encoder's minimum.
        SourceCase{"LowBitRate", "speech.mp3", Tone("libmp3lame", 8000, 1, 8000), 8000, 1,
                   "does not support 8000 bit/s"}),
    [](const ::testing::TestParamInfo<SourceCase> &param) { return std::string(param.param.name); });

// A Cryo APC file (IMA ADPCM) whose header claims `sampleRate`: the
// smallest container where a damaged rate reaches the decoder unchecked.
std::string WriteApc(const fs::path &file, uint32_t sampleRate) {
  std::string bytes = "CRYO_APC1.20";
  auto le32 = [&](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  };
  le32(8000);        // samples
  le32(sampleRate);
  le32(0), le32(0);  // predictors
  le32(1);           // stereo
  for (int i = 0; i < 4000; ++i) bytes += static_cast<char>(i * 37 % 251);
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

TEST(DamagedSampleRate, FailsTheFileWithAMessageInsteadOfGrindingOn) {
  tm::EnsureLibraries();
  tm::TempDir dir;
  // Found by the conversion fuzzer: 541 MHz made the resampler build a
  // filter of over a gigabyte for each file.
  const std::string damaged = WriteApc(dir / "damaged.apc", 541144141);
  const std::string sound = WriteApc(dir / "sound.apc", 22050);
  const RunResult result = RunConverter({damaged, sound});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_TRUE(Says(result, "1 converted, 1 failed")) << result.output;
  EXPECT_TRUE(Says(result, "damaged.apc: Input stream #0.0 has an unusable sample rate of 541144141 Hz"))
      << result.output;
}

// Mono IEEE-float WAV of noise at `amplitude` times full scale.
std::string WriteFloatNoiseWav(const fs::path &file, float amplitude, int rate = 44100, int samples = 44100) {
  std::string bytes;
  auto le = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const uint32_t dataBytes = static_cast<uint32_t>(samples) * 4;
  bytes += "RIFF";
  le(36 + dataBytes, 4);
  bytes += "WAVEfmt ";
  le(16, 4), le(3, 2), le(1, 2), le(static_cast<uint32_t>(rate), 4), le(static_cast<uint32_t>(rate) * 4, 4);
  le(4, 2), le(32, 2);
  bytes += "data";
  le(dataBytes, 4);
  uint32_t state = 12345;
  for (int i = 0; i < samples; ++i) {
    state = state * 1664525u + 1013904223u;
    const float sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    uint32_t bits;
    std::memcpy(&bits, &sample, 4);
    le(bits, 4);
  }
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

TEST(FloatPastFullScale, IsClippedInsteadOfAbortingTheBatch) {
  tm::EnsureLibraries();
  tm::TempDir dir;
  // Damaged AAC frames decode to values like these; LAME asserted on them
  // and took the whole batch down (found by the conversion fuzzer).
  const std::string loud = WriteFloatNoiseWav(dir / "loud.wav", 1e8f);
  const std::string tone = tm::WriteTone(dir / "tone.wav", tm::WavTone());
  const RunResult result = RunConverter({loud, tone});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(Says(result, "2 converted, 0 failed")) << result.output;
  const tm::StreamFacts audio =
      tm::DecodeFile(dir / "loud (MP3 MPEG Layer-3).mp3").First(AVMEDIA_TYPE_AUDIO);
  EXPECT_NEAR(audio.DecodedSeconds(), 1.0, 0.1);
}

}  // namespace
}  // namespace kelvaro::limits
