/*
 * Checks the test-media generators by writing each kind of file into a temporary directory and
 * reading it back with DecodeFile, then comparing the decoded facts (container, codec, rate,
 * channels, length, tags, frames) with what the spec asked for. The audio cases run as a
 * parameterised suite with one instance per AudioCase row, while the video and file-level tests
 * loop over local tables and use SCOPED_TRACE to name the failing file. Further tests pin exact
 * 24-bit samples, check broken and empty files, check error messages for bad requests, and check
 * that TempDir deletes its whole tree when it goes out of scope.
 */
#include "tests/media/test_media.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>

namespace kelvaro::testmedia {
namespace {

// One row of the audio table: the generator to call, the file name written in the temp directory,
// and what the decoder must report back for it.
struct AudioCase {
  const char *name;
  const char *file;
  // A function rather than a ToneSpec value, so each test instance builds a fresh spec when the
  // body calls it.
  std::function<ToneSpec()> spec;
  // Matched as a prefix of the decoder's format name (find must return 0), so a reported name that
  // only starts with this text still passes.
  const char *formatName;
  const char *codecName;
  int sampleRate;
  int channels;
  // When true, every DefaultTags entry must read back unchanged; MonoOgg and Wav24 skip that
  // check.
  bool tagged;
};

// Empty fixture that only binds AudioCase as the test parameter.
class GeneratedAudio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(GeneratedAudio, DecodesToWhatWasAskedFor) {
  const AudioCase &c = GetParam();
  TempDir dir;
  // Only the write is timed; the duration is recorded in the test report as write_seconds and is
  // never asserted.
  const auto start = std::chrono::steady_clock::now();
  const std::string path = WriteTone(dir / c.file, c.spec());
  const double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("write_seconds", std::to_string(writeSeconds));

  const MediaFacts facts = DecodeFile(path);
  EXPECT_EQ(facts.formatName.find(c.formatName), 0u) << facts.formatName;
  // ASSERT stops the test here, so the per-stream checks never run on a file with the wrong number
  // of streams.
  ASSERT_EQ(facts.streams.size(), 1u);
  const StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.codecName, c.codecName);
  EXPECT_EQ(audio.sampleRate, c.sampleRate);
  EXPECT_EQ(audio.channels, c.channels);
  EXPECT_EQ(audio.decodeErrors, 0);
  // Lossy codecs may add a little priming or padding, never a whole frame more.
  EXPECT_NEAR(audio.DecodedSeconds(), 2.0, 0.06);
  if (c.tagged) {
    for (const auto &[key, value] : DefaultTags()) EXPECT_EQ(facts.Tag(key), value) << key;
  }
}

// The last lambda names each instance after AudioCase::name, so a failure reads as, say,
// GeneratedTones/GeneratedAudio.DecodesToWhatWasAskedFor/Mp3. Every row is held to about 2 s of
// audio, so each generator's default length must be 2 s.
INSTANTIATE_TEST_SUITE_P(
    GeneratedTones, GeneratedAudio,
    ::testing::Values(AudioCase{"OggVorbis", "tone.ogg", OggTone, "ogg", "vorbis", 44100, 2, true},
                      AudioCase{"Wav", "tone.wav", WavTone, "wav", "pcm_s16le", 44100, 2, true},
                      AudioCase{"Mp3", "tone.mp3", Mp3Tone, "mp3", "mp3", 44100, 2, true},
                      AudioCase{"MonoOgg", "mono.ogg", MonoOggTone, "ogg", "vorbis", 22050, 1, false},
                      AudioCase{"Wav24", "tone24.wav", Wav24Tone, "wav", "pcm_s24le", 44100, 2, false},
                      AudioCase{"Flac", "tone.flac", FlacTone, "flac", "flac", 44100, 2, true}),
    [](const auto &p) { return std::string(p.param.name); });

// WAV and FLAC are both lossless, so the same 24-bit spec written through flac must decode to
// bit-identical samples; only the codec differs between the two specs.
TEST(GeneratedAudio, TwentyFourBitWavAndFlacHoldTheSameExactSamples) {
  TempDir dir;
  ToneSpec flac = Wav24Tone();
  flac.codec = "flac";
  // keepSamples makes DecodeFile keep the decoded samples in StreamFacts::samples, which the
  // comparisons below need.
  const MediaFacts wav = DecodeFile(WriteTone(dir / "a.wav", Wav24Tone()), {.keepSamples = true});
  const MediaFacts lossless = DecodeFile(WriteTone(dir / "a.flac", flac), {.keepSamples = true});
  const StreamFacts &a = wav.First(AVMEDIA_TYPE_AUDIO);
  const StreamFacts &b = lossless.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(a.bitsPerRawSample, 24);
  EXPECT_EQ(b.bitsPerRawSample, 24);
  // 2 channels × 88200 frames, i.e. 2 s at 44100 Hz, with the channels interleaved.
  ASSERT_EQ(a.samples.size(), 2u * 88200);
  EXPECT_TRUE(a.samples == b.samples);
  // Sample 100 of the right channel is the 660 Hz sine quantised to 24 bits.
  const double v = 0.5 * std::sin(2.0 * std::numbers::pi * 660.0 * 100 / 44100.0);
  // Index 2 × 100 + 1 is frame 100 of the right channel. The sine is scaled to the 24-bit maximum
  // 8388607 and multiplied by 256, because each decoded value sits in the top 24 bits of an int32.
  EXPECT_EQ(a.samples[2 * 100 + 1], static_cast<int32_t>(std::lround(v * 8388607)) * 256);
  // The low byte of every sample must be zero, while at least one sample must set bits 8 to 15,
  // which shows the content is not 16-bit audio padded out.
  bool usesLowBits = false;
  for (int32_t s : a.samples) {
    EXPECT_EQ(s & 0xff, 0);
    usesLowBits |= (s & 0xff00) != 0;
  }
  EXPECT_TRUE(usesLowBits) << "the content should use all 24 bits";
}

// Changes length, rate and language on three generators; 0.5 s at 48000 Hz gives the 24000 frames
// checked below.
TEST(GeneratedAudio, LengthAndRateFollowTheSpec) {
  TempDir dir;
  // Lossless files hold exactly the samples asked for; Vorbis may lose its
  // first half block in decoding.
  const struct {
    const char *file;
    ToneSpec spec;
    int64_t slack;
  } cases[] = {{"short.wav", WavTone(), 0}, {"short.flac", FlacTone(), 0}, {"short.ogg", OggTone(), 1024}};
  // c is taken by copy because cases is const and its spec is changed below.
  for (auto c : cases) {
    SCOPED_TRACE(c.file);
    c.spec.seconds = 0.5;
    c.spec.sampleRate = 48000;
    c.spec.language = "fra";
    const MediaFacts facts = DecodeFile(WriteTone(dir / c.file, c.spec));
    const StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(audio.sampleRate, 48000);
    // The upper bound is exact, so no case may decode more frames than it asked for, whatever its
    // slack.
    EXPECT_LE(audio.decodedSamples, 24000);
    EXPECT_GE(audio.decodedSamples, 24000 - c.slack);
  }
  // The language is checked separately, on an Ogg file of default length.
  ToneSpec tagged = OggTone();
  tagged.language = "fra";
  EXPECT_EQ(DecodeFile(WriteTone(dir / "lang.ogg", tagged)).First(AVMEDIA_TYPE_AUDIO).language, "fra");
}

// All three containers use the default 320×240, 25 fps, 2 s pattern, which gives the 50 frames
// checked below.
TEST(GeneratedVideo, ContainersCarryTheTestPatternAndTheirAudio) {
  struct Case {
    const char *file;
    VideoSpec spec;
    const char *audioCodec;  // nullptr: no audio
  };
  const Case cases[] = {{"clip.mp4", Mp4Video(), "aac"}, {"clip.avi", AviVideo(), "mp3"}, {"silent.avi", VideoOnly(), nullptr}};
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const MediaFacts facts = DecodeFile(WriteVideo(dir / c.file, c.spec));
    const StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.codecName, "mpeg4");
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    EXPECT_EQ(video.pixelFormat, "yuv420p");
    // Cross-multiplied against 25/1, so an equal fraction such as 50/2 also passes.
    EXPECT_EQ(video.frameRate.num * 1, video.frameRate.den * 25);
    EXPECT_EQ(video.decodedFrames, 50);
    EXPECT_EQ(video.decodeErrors, 0);
    // Only 1 or 0 audio streams are allowed; ASSERT ends this file's checks before the audio block
    // if the count differs.
    ASSERT_EQ(facts.Count(AVMEDIA_TYPE_AUDIO), c.audioCodec ? 1 : 0);
    if (c.audioCodec) {
      const StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
      EXPECT_EQ(audio.codecName, c.audioCodec);
      EXPECT_NEAR(audio.DecodedSeconds(), 2.0, 0.06);
    }
  }
}

// The video sources a converter meets: other codecs, containers, rates,
// shapes and interlaced material.
TEST(GeneratedVideo, RatesSizesCodecsAndFieldsAreWhatWasAskedFor) {
  // frames is the rate times 2 s, for example 60 for 30000/1001 (about 59.94 frames in 2 s).
  struct Case {
    const char *file;
    const char *codec;
    int width, height;
    AVRational rate;
    bool interlaced;
    int64_t frames;  // in 2 s
  };
  const Case cases[] = {
      {"wide.mkv", "libx264", 640, 360, {30000, 1001}, false, 60},
      {"slow.mp4", "libx264", 320, 240, {15, 1}, false, 30},
      {"odd.avi", "mpeg4", 321, 241, {25, 1}, false, 50},
      {"fields.mkv", "mpeg2video", 352, 288, {25, 1}, true, 50},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // Starts from Mp4Video so that audio and length keep their defaults; the audio start time is
    // checked below, so the spec must still carry audio.
    VideoSpec spec = Mp4Video();
    spec.codec = c.codec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameRate = c.rate;
    spec.interlaced = c.interlaced;
    const MediaFacts facts = DecodeFile(WriteVideo(dir / c.file, spec));
    const StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
    // libx264 is an encoder name, and the decoder reports that stream as h264.
    EXPECT_EQ(video.codecName, std::string(c.codec) == "libx264" ? "h264" : c.codec);
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    // Widened to int64_t before multiplying, so 30000 times a denominator cannot overflow int.
    EXPECT_EQ(int64_t{video.frameRate.num} * c.rate.den, int64_t{video.frameRate.den} * c.rate.num);
    EXPECT_EQ(video.decodedFrames, c.frames);
    EXPECT_EQ(video.decodeErrors, 0);
    EXPECT_EQ(video.interlacedFrames, c.interlaced);
    // Both the video stream and the audio stream must start within 0.1 s of zero.
    EXPECT_NEAR(video.firstSeconds, 0.0, 0.1);
    EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).firstSeconds, 0.0, 0.1);
  }
}

TEST(GeneratedFiles, TwoAudioStreamsKeepTheirLanguages) {
  TempDir dir;
  // The streams must come back in the order they were written: eng first, then ger.
  const MediaFacts facts = DecodeFile(WriteTwoAudioStreams(dir / "two.mkv"));
  ASSERT_EQ(facts.streams.size(), 2u);
  EXPECT_EQ(facts.streams[0].language, "eng");
  EXPECT_EQ(facts.streams[1].language, "ger");
  for (const StreamFacts &s : facts.streams) {
    EXPECT_EQ(s.codecName, "vorbis");
    EXPECT_NEAR(s.DecodedSeconds(), 2.0, 0.06);
  }
}

TEST(GeneratedFiles, BrokenFilesAreWhatTheyClaim) {
  TempDir dir;
  const std::string whole = WriteTone(dir / "whole.mp3", Mp3Tone());
  // WriteTruncated keeps the first half of the bytes, using integer division of the size.
  const std::string half = WriteTruncated(dir / "half.mp3", whole);
  EXPECT_EQ(std::filesystem::file_size(half), std::filesystem::file_size(whole) / 2);
  EXPECT_EQ(std::filesystem::file_size(WriteEmpty(dir / "empty.ogg")), 0u);
  EXPECT_GT(std::filesystem::file_size(WriteText(dir / "notes.ogg")), 0u);
  // Both the empty file and a path that was never written must throw MediaError rather than return
  // facts.
  EXPECT_THROW(DecodeFile(dir / "empty.ogg"), MediaError);
  EXPECT_THROW(DecodeFile(dir / "missing.ogg"), MediaError);
}

TEST(GeneratedFiles, BadRequestsThrowClearErrors) {
  TempDir dir;
  ToneSpec noEncoder = OggTone();
  noEncoder.codec = "no-such-encoder";
  // FAIL is reached only when WriteTone does not throw; the catch requires that the message name
  // the bad encoder.
  try {
    WriteTone(dir / "x.ogg", noEncoder);
    FAIL() << "expected an error";
  } catch (const MediaError &e) {
    EXPECT_NE(std::string(e.what()).find("no-such-encoder"), std::string::npos) << e.what();
  }
  // An unknown extension and a missing parent folder must both throw MediaError instead of writing
  // anything.
  EXPECT_THROW(WriteTone(dir / "x.unknownextension", OggTone()), MediaError);
  EXPECT_THROW(WriteTone(dir / "no-folder" / "x.ogg", OggTone()), MediaError);
}

TEST(TestMediaTempDir, RemovesEverythingItHolds) {
  // Declared outside the block so the path can still be checked after TempDir's destructor has
  // run.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.Path();
    std::filesystem::create_directories(dir / "a" / "b");
    WriteText(dir / "a" / "b" / "c.txt");
    EXPECT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace kelvaro::testmedia
