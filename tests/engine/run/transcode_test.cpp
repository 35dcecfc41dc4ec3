// End-to-end conversions through the engine's own API: options, input and
// output files, then Transcode; the results are decoded and checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using testmedia::DecodeFile;
using testmedia::MediaFacts;

// Fixture for end-to-end runs. Each test gets a fresh temporary folder, a prepared engine, and a
// log of every OnLog call with its level.
class Transcode : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test's SetUp calls Prepare.
  static void SetUpTestSuite() { testmedia::EnsureLibraries(); }

  void SetUp() override {
    engine.Prepare();
    // Transcode can run on another thread (see StoppedTranscode), so appends to the log are
    // guarded by logMutex.
    engine.OnLog = [this](TCustomFFmpeg *, int level, const std::string &text) {
      std::lock_guard lock(logMutex);
      log.push_back({level, text});
    };
  }

  // Sets up the task as the component does: input options, input, output
  // options, output.
  void Open(const std::string &input, const std::string &inputOptions, const std::string &output,
            const std::string &outputOptions) {
    // Each open takes the options applied before it, so this order decides which file an option
    // belongs to.
    engine.ApplyOptionText(inputOptions);
    ASSERT_TRUE(engine.OpenInputFile(input)) << engine.SetupErrorText;
    engine.ApplyOptionText(outputOptions);
    ASSERT_TRUE(engine.OpenOutputFile(output)) << engine.SetupErrorText;
  }

  void Convert(const std::string &input, const std::string &inputOptions, const std::string &output,
               const std::string &outputOptions) {
    Open(input, inputOptions, output, outputOptions);
    engine.Transcode();
    engine.ReleaseTaskResources();  // closes the output as the component does
  }

  // Substring search over every captured line; an empty log gives false.
  bool Logged(const std::string &part) const {
    for (const auto &line : log)
      if (line.text.find(part) != std::string::npos) return true;
    return false;
  }

  struct Line {
    int level;
    std::string text;
  };
  testmedia::TempDir dir;
  TCustomFFmpeg engine;
  std::mutex logMutex;
  std::vector<Line> log;
};

// One MP3 frame of 1152 samples at 44.1 kHz, plus a little for rounding.
constexpr double Mp3FrameSeconds = 1152.0 / 44100.0 + 0.001;

TEST_F(Transcode, OggVorbisToMp3KeepsDurationFormatAndTags) {
  const std::string input = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  const std::string output = (dir / "tone.mp3").string();
  // map_meta_data=0:0 carries the input's tags over; they are compared with DefaultTags at the
  // end.
  Convert(input, "", output, "acodec=libmp3lame\nab=192k\nar=44100\nac=2\nmap_meta_data=0:0");

  // Completed is true only for a run that ended normally; stopped runs leave it false (see
  // StoppedTranscode).
  EXPECT_TRUE(engine.Completed);
  const MediaFacts in = DecodeFile(input);
  const MediaFacts out = DecodeFile(output);
  ASSERT_EQ(out.Count(AVMEDIA_TYPE_AUDIO), 1);
  const auto &audio = out.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.codecName, "mp3");
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.bitRate, 192000);
  EXPECT_EQ(audio.decodeErrors, 0);
  // The MP3 length may differ from the source by up to one 1152-sample frame.
  EXPECT_NEAR(audio.DecodedSeconds(), in.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), Mp3FrameSeconds);
  for (const auto &[key, value] : testmedia::DefaultTags()) EXPECT_EQ(out.Tag(key), value) << key;
}

TEST_F(Transcode, MonoTo44100StereoResamples) {
  const std::string input = testmedia::WriteTone(dir / "mono.ogg", testmedia::MonoOggTone());
  const std::string output = (dir / "stereo.mp3").string();
  // ar and ac force a 44.1 kHz stereo output from the mono source.
  Convert(input, "", output, "acodec=libmp3lame\nab=128k\nar=44100\nac=2");

  const MediaFacts in = DecodeFile(input);
  const MediaFacts audioFacts = DecodeFile(output);
  const auto &audio = audioFacts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.decodeErrors, 0);
  EXPECT_NEAR(audio.DecodedSeconds(), in.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), Mp3FrameSeconds);
}

// Lossless targets must give back every bit of the source, 16 or 24 bits.
struct LosslessCase {
  const char *name;
  // A function returning the source tone, so each case writes a fresh spec it can then shorten.
  testmedia::ToneSpec (*source)();
  // Expected bitsPerRawSample of the decoded FLAC stream.
  int bits;
};

// Lets gtest print the case name instead of raw bytes in failure messages.
void PrintTo(const LosslessCase &c, std::ostream *out) { *out << c.name; }

class LosslessTranscode : public Transcode, public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(LosslessTranscode, WavToFlacIsBitExact) {
  const LosslessCase &c = GetParam();
  testmedia::ToneSpec spec = c.source();
  spec.seconds = 1.5;  // not a whole number of FLAC frames: the short last one matters
  const std::string input = testmedia::WriteTone(dir / "source.wav", spec);
  const std::string output = (dir / "copy.flac").string();
  Convert(input, "", output, "acodec=flac");

  // keepSamples keeps the decoded samples, so the two files can be compared sample by sample.
  const MediaFacts in = DecodeFile(input, {.keepSamples = true});
  const MediaFacts out = DecodeFile(output, {.keepSamples = true});
  const auto &source = in.First(AVMEDIA_TYPE_AUDIO);
  const auto &result = out.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(result.codecName, "flac");
  EXPECT_EQ(result.bitsPerRawSample, c.bits);
  EXPECT_EQ(result.sampleRate, source.sampleRate);
  EXPECT_EQ(result.channels, source.channels);
  // Comparing the sizes first gives a clear message on a length mismatch before the full
  // comparison.
  ASSERT_EQ(result.samples.size(), source.samples.size());
  EXPECT_TRUE(result.samples == source.samples);
}

INSTANTIATE_TEST_SUITE_P(Depths, LosslessTranscode,
                         ::testing::Values(LosslessCase{"pcm16", &testmedia::WavTone, 16},
                                           LosslessCase{"pcm24", &testmedia::Wav24Tone, 24}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST_F(Transcode, StreamCopyMp4IntoMatroskaKeepsEveryFrame) {
  const std::string input = testmedia::WriteVideo(dir / "clip.mp4", testmedia::Mp4Video());
  const std::string output = (dir / "clip.mkv").string();
  // Both streams are copied without re-encoding, so the video frame counts must match exactly.
  Convert(input, "", output, "vcodec=copy\nacodec=copy");

  EXPECT_TRUE(engine.Completed);
  const MediaFacts in = DecodeFile(input);
  const MediaFacts out = DecodeFile(output);
  // This is the demuxer name libavformat reports for a Matroska file.
  EXPECT_EQ(out.formatName, "matroska,webm");
  ASSERT_EQ(out.Count(AVMEDIA_TYPE_VIDEO), 1);
  ASSERT_EQ(out.Count(AVMEDIA_TYPE_AUDIO), 1);
  const auto &video = out.First(AVMEDIA_TYPE_VIDEO);
  const auto &audio = out.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(video.codecName, in.First(AVMEDIA_TYPE_VIDEO).codecName);
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.height, 240);
  EXPECT_EQ(video.decodedFrames, in.First(AVMEDIA_TYPE_VIDEO).decodedFrames);
  EXPECT_EQ(video.decodeErrors, 0);
  EXPECT_EQ(audio.codecName, in.First(AVMEDIA_TYPE_AUDIO).codecName);
  // Matroska keeps no priming delay for AAC: the decoder gives at most one
  // frame more than the MP4's edit list let through.
  EXPECT_GE(audio.decodedSamples, in.First(AVMEDIA_TYPE_AUDIO).decodedSamples);
  // 1024 samples is one AAC frame, the bound the comment above allows.
  EXPECT_LE(audio.decodedSamples, in.First(AVMEDIA_TYPE_AUDIO).decodedSamples + 1024);
  EXPECT_EQ(audio.decodeErrors, 0);
}

// One input stream feeding a copy and an encoding: the copy gets every
// packet once, including those that decode to nothing (Vorbis' first).
TEST_F(Transcode, CopyAndEncodeFromOneInputStreamBothKeepEverySample) {
  const std::string input = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  const std::string output = (dir / "both.mkv").string();
  Open(input, "", output, "acodec=copy");
  // The second option text adds a FLAC stream with newaudio=1 to the already opened output, fed
  // from the same input stream as the copy.
  engine.ApplyOptionText("acodec=flac\nnewaudio=1");
  engine.Transcode();
  engine.ReleaseTaskResources();

  const MediaFacts in = DecodeFile(input);
  const MediaFacts out = DecodeFile(output);
  ASSERT_EQ(out.Count(AVMEDIA_TYPE_AUDIO), 2);
  // Stream order follows creation: the copy first, then the added stream.
  EXPECT_EQ(out.streams[0].codecName, "vorbis");
  EXPECT_EQ(out.streams[1].codecName, "flac");
  for (const auto &stream : out.streams) {
    EXPECT_EQ(stream.decodedSamples, in.First(AVMEDIA_TYPE_AUDIO).decodedSamples) << stream.codecName;
    EXPECT_EQ(stream.decodeErrors, 0) << stream.codecName;
  }
}

// Decoded samples of one channel, as doubles in -1..1.
std::vector<double> Channel(const testmedia::StreamFacts &facts, int channel) {
  std::vector<double> values;
  // Samples are interleaved, so stepping by the channel count from the channel index picks one
  // channel. With 2 channels and channel 0 that gives indices 0, 2, 4, and so on. Dividing by 2^31
  // maps the 32-bit integer samples to -1..1.
  for (size_t i = channel; i < facts.samples.size(); i += facts.channels) values.push_back(facts.samples[i] / 2147483648.0);
  return values;
}

// "async" 1 fills or drops; 2 and more also stretch through the resampler,
// which they switch on even at equal rates.
class AudioSync : public Transcode, public ::testing::WithParamInterface<int> {};

TEST_P(AudioSync, FillsAGapAtTheStartWithSilence) {
  testmedia::ToneSpec spec = testmedia::WavTone();
  spec.seconds = 1.0;
  const std::string input = testmedia::WriteTone(dir / "late.wav", spec);
  const std::string output = (dir / "synced.wav").string();
  // The input's clock starts at 0.5 s; the output's at 0.
  Convert(input, "itsoffset=0.5", output, "async=" + std::to_string(GetParam()) + "\nv=3");

  const MediaFacts audioFacts = DecodeFile(output, {.keepSamples = true});
  const auto &audio = audioFacts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_NEAR(audio.DecodedSeconds(), 1.5, 0.01);
  const std::vector<double> left = Channel(audio, 0);
  // 66150 is 1.5 s at 44100 samples per second, one channel's whole expected length.
  ASSERT_GE(left.size(), 66150u);
  double gapPeak = 0, tonePeak = 0;
  // The join lies at sample 22050, which is 0.5 s. Samples 22000 to 22300 are skipped on both
  // sides of it.
  for (size_t i = 0; i < 22000; ++i) gapPeak = std::max(gapPeak, std::fabs(left[i]));
  for (size_t i = 22300; i < 66150; ++i) tonePeak = std::max(tonePeak, std::fabs(left[i]));
  // Exactly 0.0: the filled gap must be digital silence, not merely quiet.
  EXPECT_EQ(gapPeak, 0.0);
  EXPECT_GT(tonePeak, 0.4);
  EXPECT_TRUE(Logged("audio samples of silence"));
}

// Parameter 1 covers filling and dropping alone; parameter 2 also goes through the resampler.
INSTANTIATE_TEST_SUITE_P(Methods, AudioSync, ::testing::Values(1, 2));

TEST_F(Transcode, WithoutAudioSyncTheGapIsNotFilled) {
  testmedia::ToneSpec spec = testmedia::WavTone();
  spec.seconds = 1.0;
  const std::string input = testmedia::WriteTone(dir / "late.wav", spec);
  const std::string output = (dir / "plain.wav").string();
  // Without async the output holds only the input's own 1.0 s.
  Convert(input, "itsoffset=0.5", output, "");

  EXPECT_NEAR(DecodeFile(output).First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 1.0, 0.001);
}

// "vol" in 1/256 steps on the decoded samples, rounded, and clamped at full scale.
class VolumeTranscode : public Transcode, public ::testing::WithParamInterface<int> {};

TEST_P(VolumeTranscode, ScalesEverySample) {
  const int volume = GetParam();
  testmedia::ToneSpec spec = testmedia::WavTone();
  spec.seconds = 0.5;
  spec.amplitude = 0.9;
  const std::string input = testmedia::WriteTone(dir / "tone.wav", spec);
  const std::string output = (dir / "scaled.wav").string();
  Convert(input, "", output, "vol=" + std::to_string(volume));

  const MediaFacts in = DecodeFile(input, {.keepSamples = true});
  const MediaFacts out = DecodeFile(output, {.keepSamples = true});
  const auto &source = in.First(AVMEDIA_TYPE_AUDIO).samples;
  const auto &result = out.First(AVMEDIA_TYPE_AUDIO).samples;
  ASSERT_EQ(result.size(), source.size());
  int clamped = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    // Samples are kept as 32-bit values; shifting by 16 gives the 16-bit value the WAV holds.
    const int64_t sample = source[i] >> 16;
    // Adding 128 before the shift by 8 rounds to the nearest step. Example: sample 1000 at volume
    // 128 gives (128000 + 128) >> 8 = 500. int64_t keeps 32767 × 100000 from overflowing.
    const int64_t expected = std::clamp<int64_t>((sample * volume + 128) >> 8, -32768, 32767);
    // Counts the samples whose value the clamp changed.
    clamped += expected != (sample * volume + 128) >> 8;
    ASSERT_EQ(result[i] >> 16, expected) << "sample " << i;
  }
  // 256 / 0.9 is about 284.4, so volumes 512 and 100000 must clip and 128 must not.
  EXPECT_EQ(clamped > 0, volume > 284);  // 0.9 of full scale overflows above 256 / 0.9
}

// 100000 would overflow 32-bit arithmetic on loud samples.
INSTANTIATE_TEST_SUITE_P(Levels, VolumeTranscode, ::testing::Values(128, 512, 100000));

TEST_F(Transcode, RateEmulationReadsAtTheNativeRate) {
  testmedia::ToneSpec spec = testmedia::WavTone();
  spec.seconds = 1.0;
  const std::string input = testmedia::WriteTone(dir / "tone.wav", spec);
  // re=1 on the input paces reading to the audio's own speed.
  Open(input, "re=1", (dir / "paced.wav").string(), "");
  const auto start = std::chrono::steady_clock::now();
  engine.Transcode();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Paced to within one block of its own length, never much faster.
  EXPECT_GT(seconds, 0.85);
  EXPECT_LT(seconds, 2.0);
}

// "t" cuts the output and ends the reading: a 1 s cut of a 10 s source read
// at its native rate reads little more than its first second, however long
// the encoder holds samples back, and still finishes normally.
struct RecordingTimeCase {
  const char *name;
  const char *input;
  const char *output;
  const char *outputOptions;
  // Examples: MP3 frames end up to Mp3FrameSeconds past the cut; the copied MP4 streams up to 0.07
  // s.
  double toleranceSeconds;  // how far past 1 s the last whole packet or frame may reach
};

void PrintTo(const RecordingTimeCase &c, std::ostream *out) { *out << c.name; }

class RecordingTime : public Transcode, public ::testing::WithParamInterface<RecordingTimeCase> {};

TEST_P(RecordingTime, EndsTheOutputAndTheReading) {
  const RecordingTimeCase &c = GetParam();
  std::string input;
  // An .mp4 name gets a 10 s video clip; any other name gets a 10 s tone.
  if (fs::path(c.input).extension() == ".mp4") {
    testmedia::VideoSpec spec = testmedia::Mp4Video();
    spec.seconds = 10.0;
    input = testmedia::WriteVideo(dir / c.input, spec);
  } else {
    testmedia::ToneSpec spec = testmedia::WavTone();
    spec.seconds = 10.0;
    input = testmedia::WriteTone(dir / c.input, spec);
  }
  const std::string output = (dir / c.output).string();
  // Pacing the input makes the byte position reached reflect when reading stopped. The t=1 cut is
  // appended after the case's own options.
  Open(input, "re=1", output, std::string(c.outputOptions) + "\nt=1");
  engine.Transcode();
  // Read before ReleaseTaskResources, while the input's I/O context is still open.
  const int64_t readBytes = AvioTell(engine.Files.InputFiles[0].Context->pb);
  engine.ReleaseTaskResources();

  EXPECT_TRUE(engine.Completed);
  // A second of a ten-second file, plus what the demuxer reads ahead.
  EXPECT_LT(static_cast<double>(readBytes), 0.3 * static_cast<double>(fs::file_size(input)))
      << readBytes << " of " << fs::file_size(input) << " bytes read";
  const MediaFacts facts = DecodeFile(output);
  ASSERT_FALSE(facts.streams.empty());
  for (const auto &stream : facts.streams) {
    EXPECT_NEAR(stream.DecodedSeconds(), 1.0, c.toleranceSeconds) << stream.codecName;
    // Never shorter than the cut, less 1 ms for rounding.
    EXPECT_GE(stream.DecodedSeconds(), 1.0 - 0.001) << stream.codecName;
    EXPECT_EQ(stream.decodeErrors, 0) << stream.codecName;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RecordingTime,
    ::testing::Values(
        // The MP3 encoder keeps samples back, so the muxed end never gets to
        // the cut while the run reads.
        RecordingTimeCase{"ReencodedAudio", "long.wav", "short.mp3", "acodec=libmp3lame", Mp3FrameSeconds},
        RecordingTimeCase{"CopiedVideoAndAudio", "long.mp4", "short.mkv", "vcodec=copy\nacodec=copy", 0.07}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

// Video counts by the pictures sent to its encoder, which holds some back
// before the muxer sees any: 25 pictures of 1/25 s reach a 1 s limit.
TEST_F(Transcode, RecordingTimeCountsVideoByThePicturesSent) {
  TTranscodeRun run(engine);
  // One second in the same unit as the INT64_MAX default.
  engine.Settings.RecordingTime = 1000000;
  // One input file and one input stream state give the output stream an input whose end can be
  // checked.
  run.InputFileStates.emplace_back();
  run.InputStreamStates.push_back(std::make_unique<TInputStreamState>());
  auto ost = std::make_unique<TOutputStreamState>();
  // Marks the stream as encoded, the case the comment above describes.
  ost->EncodingNeeded = 1;
  // A context without a codec is enough to carry the media type and time base.
  ost->Encoder.reset(LibAVCodec.avcodec_alloc_context3(nullptr));
  ASSERT_TRUE(ost->Encoder);
  ost->Encoder->codec_type = AVMEDIA_TYPE_VIDEO;
  ost->Encoder->time_base = {1, 25};
  // The reference is taken before the move; the object stays at the same address inside the
  // unique_ptr, so the reference stays valid.
  TOutputStreamState &video = *ost;
  run.OutputStreamStates.push_back(std::move(ost));

  // 24 pictures of 1/25 s make 0.96 s, under the 1 s limit; 25 make exactly 1 s and reach it.
  video.SyncOpts = 24;
  EXPECT_FALSE(run.LimitReached());
  video.SyncOpts = 25;
  EXPECT_TRUE(run.LimitReached());
  // An output whose input has ended cannot move on and holds nothing up.
  video.SyncOpts = 3;
  // With only 3 pictures, the input's end alone makes the limit count as reached.
  run.InputFileStates[0].EofReached = 1;
  EXPECT_TRUE(run.LimitReached());
}

// Tags given for the output win over the source's, whatever container
// the source keeps them in (Ogg on the stream, the others on the file); the
// source's tags still fill every other key.
struct UserTagsCase {
  const char *name;
  const char *input;
  testmedia::ToneSpec (*source)();
};

void PrintTo(const UserTagsCase &c, std::ostream *out) { *out << c.name; }

class UserTags : public Transcode, public ::testing::WithParamInterface<UserTagsCase> {};

TEST_P(UserTags, WinOverTheSourceTags) {
  testmedia::ToneSpec spec = GetParam().source();
  spec.seconds = 0.5;
  const std::string input = testmedia::WriteTone(dir / GetParam().input, spec);
  const std::string output = (dir / "tagged.mp3").string();
  // author= is expected back under the artist key below.
  Convert(input, "", output, "acodec=libmp3lame\nmap_meta_data=0:0\ntitle=Given Title\nauthor=Given Artist");

  const MediaFacts facts = DecodeFile(output);
  EXPECT_EQ(facts.Tag("title"), "Given Title");
  EXPECT_EQ(facts.Tag("artist"), "Given Artist");
  // Keys not given for the output must still come from the source.
  for (const char *key : {"album", "genre", "date", "track"})
    EXPECT_EQ(facts.Tag(key), testmedia::DefaultTags().at(key)) << key;
}

// Each source keeps its tags in its own place, as the comment above the case type says.
INSTANTIATE_TEST_SUITE_P(Sources, UserTags,
                         ::testing::Values(UserTagsCase{"Ogg", "tagged.ogg", &testmedia::OggTone},
                                           UserTagsCase{"Mp3", "tagged-source.mp3", &testmedia::Mp3Tone},
                                           UserTagsCase{"Wav", "tagged.wav", &testmedia::WavTone},
                                           UserTagsCase{"Flac", "tagged.flac", &testmedia::FlacTone}),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST_F(Transcode, FileSizeLimitEndsTheRunSoonAfterTheLimit) {
  testmedia::ToneSpec spec = testmedia::WavTone();
  spec.seconds = 4.0;
  const std::string input = testmedia::WriteTone(dir / "long.wav", spec);
  const std::string output = (dir / "limited.wav").string();
  // fs=200000 limits the output to 200000 bytes. The 4 s stereo 16-bit source would give 4 × 44100
  // × 4 = 705600 bytes.
  Convert(input, "", output, "fs=200000");

  EXPECT_TRUE(engine.Completed);
  // The limit is checked between packets, so the file ends within a few
  // packets after it, far short of the whole 705 kB.
  const auto size = fs::file_size(output);
  EXPECT_GT(size, 200000u);
  // Up to 64 KiB past the limit is allowed for the packets written before the check sees it.
  EXPECT_LT(size, 200000u + 65536u);
  const MediaFacts facts = DecodeFile(output);
  EXPECT_EQ(facts.First(AVMEDIA_TYPE_AUDIO).decodeErrors, 0);
}

// A stop during the run still leaves a finished, playable, shorter file.
enum class StopFrom { ProgressHandler, OtherThread };

void PrintTo(StopFrom from, std::ostream *out) {
  *out << (from == StopFrom::ProgressHandler ? "progress handler" : "other thread");
}

class StoppedTranscode : public Transcode, public ::testing::WithParamInterface<StopFrom> {};

TEST_P(StoppedTranscode, LeavesAValidShorterFile) {
  testmedia::ToneSpec spec = testmedia::OggTone();
  // 30 s is long enough that an early stop leaves a clearly shorter file.
  spec.seconds = 30.0;
  const std::string input = testmedia::WriteTone(dir / "long.ogg", spec);
  const std::string output = (dir / "stopped.mp3").string();
  Open(input, "", output, "acodec=libmp3lame\nab=128k");

  // A small interval gives several reports before the run could end on its own.
  engine.ProgressInterval = 1000;
  std::mutex mutex;
  std::condition_variable paused;
  bool isPaused = false;
  int reports = 0;
  engine.OnProgress = [&](TCustomFFmpeg *sender, int, int, int durationMs, float, float, int64_t, int) {
    // Acts only on the third report, and only if that report already shows a positive duration.
    if (++reports != 3 || durationMs <= 0) return;
    if (GetParam() == StopFrom::ProgressHandler) {
      // Stop is called on the worker's own thread, from inside its progress callback.
      sender->Stop();
      return;
    }
    // Hold the worker as a pause does; the stop comes from the other thread.
    sender->Gate.Pause();
    std::lock_guard lock(mutex);
    isPaused = true;
    paused.notify_all();
  };
  std::thread worker([&] { engine.Transcode(); });
  if (GetParam() == StopFrom::OtherThread) {
    std::unique_lock lock(mutex);
    // Waits at most 60 s, so a handler that never pauses fails the test instead of hanging it.
    ASSERT_TRUE(paused.wait_for(lock, std::chrono::seconds(60), [&] { return isPaused; }));
    engine.Stop();
  }
  worker.join();
  engine.ReleaseTaskResources();

  EXPECT_FALSE(engine.Completed);
  EXPECT_FALSE(fs::exists(output)) << "a cut file under a finished file's name";
  // The stopped output is kept under the "(partial)" name, not the final one.
  const MediaFacts audioFacts = DecodeFile((dir / "stopped (partial).mp3").string());
  const auto &audio = audioFacts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.decodeErrors, 0);
  EXPECT_GT(audio.DecodedSeconds(), 0.0);
  // Under 20 s of the 30 s source shows the stop took effect early.
  EXPECT_LT(audio.DecodedSeconds(), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Sources, StoppedTranscode,
                         ::testing::Values(StopFrom::ProgressHandler, StopFrom::OtherThread),
                         [](const auto &testInfo) {
                           return testInfo.param == StopFrom::ProgressHandler ? "FromProgressHandler"
                                                                          : "FromOtherThread";
                         });

TEST_F(Transcode, TruncatedInputEndsWithTheDataThatIsThere) {
  testmedia::ToneSpec spec = testmedia::OggTone();
  spec.seconds = 4.0;
  const std::string whole = testmedia::WriteTone(dir / "whole.ogg", spec);
  const std::string input = testmedia::WriteTruncated(dir / "half.ogg", whole);
  const std::string output = (dir / "half.mp3").string();
  Convert(input, "", output, "acodec=libmp3lame");

  EXPECT_TRUE(engine.Completed);
  const MediaFacts audioFacts = DecodeFile(output);
  const auto &audio = audioFacts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.decodeErrors, 0);
  // Between 1 and 3 s of a 4 s source: the run ends normally where the readable data ends.
  EXPECT_GT(audio.DecodedSeconds(), 1.0);
  EXPECT_LT(audio.DecodedSeconds(), 3.0);
}

// Overwrites the middle third of a file with noise.
void Corrupt(const fs::path &file) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::streamoff>(fs::file_size(file));
  // Writes from one third to two thirds of the file. Example: for a 90-byte file, bytes 30 to 59
  // are overwritten.
  stream.seekp(size / 3);
  uint32_t state = 12345;
  for (std::streamoff i = size / 3; i < 2 * size / 3; ++i) {
    // A linear congruential step with a fixed seed, so the damage is the same on every run; the
    // top byte of each state is written.
    state = state * 1103515245u + 12345u;
    stream.put(static_cast<char>(state >> 24));
  }
}

TEST_F(Transcode, CorruptInputIsLoggedOrReportedNeverFatalToTheProcess) {
  testmedia::ToneSpec spec = testmedia::Mp3Tone();
  spec.seconds = 4.0;
  const std::string input = testmedia::WriteTone(dir / "noisy.mp3", spec);
  Corrupt(input);
  const std::string output = (dir / "noisy.wav").string();
  // Without "xerror" the run goes on past the damage.
  Convert(input, "", output, "");
  // Without xerror the damage does not stop the run; it still completes with over a second of
  // audio.
  EXPECT_TRUE(engine.Completed);
  const MediaFacts audioFacts = DecodeFile(output);
  const auto &audio = audioFacts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_GT(audio.DecodedSeconds(), 1.0);
}

TEST_F(Transcode, DecodeErrorEndsTheRunWithXerror) {
  testmedia::ToneSpec spec = testmedia::FlacTone();
  spec.seconds = 4.0;
  const std::string input = testmedia::WriteTone(dir / "noisy.flac", spec);
  Corrupt(input);
  const std::string output = (dir / "noisy.wav").string();
  // xerror=1 turns the first decoding error into an FFMpegException.
  Open(input, "", output, "xerror=1");
  try {
    engine.Transcode();
    // Reached only if Transcode returned without throwing.
    FAIL() << "a damaged FLAC stream decoded without error";
  } catch (const FFMpegException &error) {
    EXPECT_STREQ(error.what(), "Error while decoding stream #0.0");
  }
}

// Settings that cannot run end in the preparation with a clear message.
struct PreparationFailure {
  const char *name;
  const char *outputOptions;
  const char *message;
};

void PrintTo(const PreparationFailure &c, std::ostream *out) { *out << c.name; }

class FailedPreparation : public Transcode, public ::testing::WithParamInterface<PreparationFailure> {};

TEST_P(FailedPreparation, RaisesItsMessage) {
  const std::string input = testmedia::WriteVideo(dir / "clip.avi", testmedia::AviVideo());
  // Each case puts its failing options on the output of the same AVI clip.
  Open(input, "", (dir / "out.mkv").string(), GetParam().outputOptions);
  try {
    engine.Transcode();
    FAIL() << "the run started";
  } catch (const FFMpegException &error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FailedPreparation,
    ::testing::Values(
        PreparationFailure{"MapCount", "vcodec=copy\nacodec=copy\nmap=0:0",
                           "Number of stream maps must match number of output streams"},
        PreparationFailure{"MapStream", "vcodec=copy\nacodec=copy\nmap=0:0\nmap=0:5",
                           "Could not find input stream #0.5"},
        PreparationFailure{"MapType", "vcodec=copy\nacodec=copy\nmap=0:1\nmap=0:0",
                           "Codec type mismatch for mapping #0.1 -> #0.0"},
        PreparationFailure{"CopyWithVolume", "vcodec=copy\nacodec=copy\nvol=512",
                           "-acodec copy and -vol are incompatible (frames are not decoded)"},
        PreparationFailure{"UnknownFilter", "vcodec=mpeg4\nacodec=copy\nvfilters=nosuchfilter",
                           "Error opening filters: Error opening filters!"}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

// The encoder context never frees second-pass statistics; a run that fails
// after reading them, before that encoder was opened, must free them itself.
TEST_F(Transcode, FailedPreparationReleasesTheSecondPassStatistics) {
  const std::string input = testmedia::WriteVideo(dir / "clip.avi", testmedia::AviVideo());
  const std::string stats = (dir / "stats").string();
  // The statistics file is written before the run, under the name passlogfile plus "-0.log", so
  // the second pass has something to read.
  std::ofstream(stats + "-0.log") << "statistics of the first pass\n";
  // vn=1 leaves the output's first stream as FLAC audio only; pass2 makes the run read the
  // statistics file.
  Open(input, "", (dir / "out.mkv").string(), "vn=1\nacodec=flac\nflags=+pass2\npasslogfile=" + stats);
  engine.ApplyOptionText("vcodec=mpeg4\nvfilters=nosuchfilter\nnewvideo=1");  // stream #0.1 cannot be prepared
  EXPECT_THROW(engine.Transcode(), FFMpegException);
  // The run took the encoder over with its statistics and freed both when it
  // failed (the leak checker of the sanitizer build sees a lost buffer).
  EXPECT_FALSE(engine.Files.OutputFiles[0].Encoders[0]);
}

// A bitstream filter that rejects a packet: without "xerror" the failure is
// logged and the packet goes on unfiltered; with it the run ends.
class FailingBitstreamFilter : public Transcode, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingBitstreamFilter, LogsAndWritesUnfilteredOrRaises) {
  const bool exitOnError = GetParam();
  const std::string file = (dir / "packets.txt").string();
  AVFormatContext *raw = nullptr;
  // The framecrc muxer writes one text line per packet, which lets the test count the packets
  // written.
  ASSERT_GE(LibAVFormat.avformat_alloc_output_context2(&raw, nullptr, "framecrc", file.c_str()), 0);
  OutputFormatContextPtr oc(raw);
  AVStream *stream = LibAVFormat.avformat_new_stream(raw, nullptr);
  ASSERT_NE(stream, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = AV_CODEC_ID_AAC;
  stream->codecpar->sample_rate = 44100;
  LibAVUtil.av_channel_layout_default(&stream->codecpar->ch_layout, 2);
  // The stream is declared as stereo 44.1 kHz AAC without extradata.
  stream->time_base = {1, 44100};
  ASSERT_GE(LibAVFormat.avio_open(&raw->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
  // The header must be written before packets can go through WritePacket.
  ASSERT_GE(LibAVFormat.avformat_write_header(raw, nullptr), 0);

  // Without extradata the filter expects ADTS headers, which this packet lacks.
  TTranscodeRun run(engine);
  // A bare output stream state holding only the muxer's stream and the filter.
  TOutputStreamState ost;
  ost.Stream = stream;
  AVBSFContext *bsf = nullptr;
  ASSERT_GE(LibAVCodec.av_bsf_alloc(LibAVCodec.av_bsf_get_by_name("aac_adtstoasc"), &bsf), 0);
  ost.BitstreamFilters.emplace_back(bsf);
  ASSERT_GE(LibAVCodec.avcodec_parameters_copy(bsf->par_in, stream->codecpar), 0);
  bsf->time_base_in = stream->time_base;
  ASSERT_GE(LibAVCodec.av_bsf_init(bsf), 0);
  PacketPtr packet(LibAVCodec.av_packet_alloc());
  ASSERT_GE(LibAVCodec.av_new_packet(packet.get(), 64), 0);
  // 64 bytes of filler, which the filter rejects for lacking an ADTS header.
  std::fill(packet->data, packet->data + 64, 0x11);
  packet->pts = packet->dts = 0;
  packet->duration = 1024;

  // ExitOnError decides between raising the filter's error and logging it.
  engine.Settings.ExitOnError = exitOnError;
  const std::string message =
      "aac_adtstoasc failed for stream 0, codec copy: Error while parsing header: Invalid data found when processing "
      "input";
  if (exitOnError) {
    try {
      run.WritePacket(raw, packet.get(), ost);
      FAIL() << "the failing filter went unnoticed";
    } catch (const FFMpegException &error) {
      EXPECT_EQ(error.what(), message);
    }
    return;
  }
  run.WritePacket(raw, packet.get(), ost);
  ASSERT_GE(LibAVFormat.av_write_trailer(raw), 0);
  // Releases the muxer context before the file is read back.
  oc.reset();
  EXPECT_TRUE(Logged(message));
  std::ifstream lines(file);
  int written = 0;
  // Lines starting with '#' are framecrc's header lines, so only packet lines are counted.
  for (std::string line; std::getline(lines, line);) written += !line.empty() && line[0] != '#';
  // Exactly one packet line: the rejected packet was written unfiltered.
  EXPECT_EQ(written, 1);
}

INSTANTIATE_TEST_SUITE_P(ExitOnError, FailingBitstreamFilter, ::testing::Bool(),
                         [](const auto &testInfo) { return testInfo.param ? "Raises" : "LogsAndWrites"; });

TEST_F(Transcode, ReportAndSummaryLinesShowTheResult) {
  const std::string input = testmedia::WriteTone(dir / "tone.wav", testmedia::WavTone());
  const std::string output = (dir / "tone.wav.wav").string();
  engine.Settings.Verbose = 1;
  // f=wav forces the WAV muxer for an output whose name ends in .wav.wav.
  Open(input, "", output, "f=wav");
  engine.Transcode();
  engine.ReleaseTaskResources();

  const double size = static_cast<double>(fs::file_size(output));
  char expected[256];
  // The last report gives the size in kB and the bit rate over the 2 s tone. Example: 176444 bytes
  // gives 172 kB and 176444 × 8 / 2 / 1000 ≈ 705.8 kbit/s.
  std::snprintf(expected, sizeof(expected), "size=%8.0fkB time=2.00 bitrate=%6.1fkbits/s", size / 1024,
                size * 8 / 2.0 / 1000);
  char summary[256];
  // 2 s × 44100 Hz × 4 bytes per stereo 16-bit sample is 352800 bytes of encoded audio.
  const double audioBytes = 2 * 44100 * 4;
  std::snprintf(summary, sizeof(summary),
                "video:0kB audio:%1.0fkB global headers:0kB muxing overhead %f%%", audioBytes / 1024,
                (size - audioBytes) * 100 / audioBytes);
  ASSERT_GE(log.size(), 2u);
  // The report line comes second to last, at level 1; the summary comes last.
  EXPECT_EQ(log[log.size() - 2].text, expected);
  EXPECT_EQ(log[log.size() - 2].level, 1);
  EXPECT_EQ(log.back().text, summary);
}

TEST_F(Transcode, RunStoppedBeforeItsFirstPacketStillFinishesAndSummarises) {
  const std::string input = testmedia::WriteTone(dir / "tone.wav", testmedia::WavTone());
  const std::string output = (dir / "nothing.wav").string();
  engine.Settings.Verbose = 1;
  Open(input, "", output, "f=wav");
  // Stop before Transcode: the run starts already stopped.
  engine.Stop();
  engine.Transcode();
  engine.ReleaseTaskResources();

  EXPECT_FALSE(engine.Completed);
  ASSERT_FALSE(log.empty());
  // Nothing encoded: the overhead has no base and reads 0.
  EXPECT_EQ(log.back().text, "video:0kB audio:0kB global headers:0kB muxing overhead 0.000000%");
  // Nothing was written: no file, not even a temporary one, stays behind.
  EXPECT_FALSE(std::filesystem::exists(output));
  // Only the input may remain; a leftover with any other extension fails here.
  for (const auto &entry : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().extension(), ".wav") << entry.path();
}

// Subtitles are decoded and encoded again; the cue's start offset moves
// into the packet's timestamp.
TEST_F(Transcode, SubtitlesAreReencodedAtTheirTimes) {
  const std::string input = testmedia::WriteText(dir / "cues.srt",
                                                 "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n"
                                                 "2\n00:00:02,500 --> 00:00:03,000\nsecond\n\n"
                                                 "3\n00:00:04,000 --> 00:00:05,500\nthird\n\n");
  const std::string output = (dir / "cues.mkv").string();
  // scodec=ass re-encodes the SubRip cues into the ASS format inside Matroska.
  Convert(input, "", output, "scodec=ass");

  AVFormatContext *raw = nullptr;
  ASSERT_GE(LibAVFormat.avformat_open_input(&raw, output.c_str(), nullptr, nullptr), 0);
  InputFormatContextPtr file(raw);
  ASSERT_GE(LibAVFormat.avformat_find_stream_info(raw, nullptr), 0);
  ASSERT_EQ(raw->nb_streams, 1u);
  EXPECT_EQ(raw->streams[0]->codecpar->codec_id, AV_CODEC_ID_ASS);
  PacketPtr packet(LibAVCodec.av_packet_alloc());
  std::vector<std::pair<int64_t, int64_t>> cues;  // start and duration, ms
  while (LibAVFormat.av_read_frame(raw, packet.get()) >= 0) {
    const AVRational ms{1, 1000};
    // Converts each packet's pts and duration from the stream's time base to milliseconds.
    cues.emplace_back(LibAVUtil.av_rescale_q(packet->pts, raw->streams[0]->time_base, ms),
                      LibAVUtil.av_rescale_q(packet->duration, raw->streams[0]->time_base, ms));
    LibAVCodec.av_packet_unref(packet.get());
  }
  // The three cues' start times and lengths as given in the SubRip text.
  const std::vector<std::pair<int64_t, int64_t>> expected = {{1000, 1000}, {2500, 500}, {4000, 1500}};
  EXPECT_EQ(cues, expected);
}

TEST_F(Transcode, VideoCopyReportStartsWithTheFramePart) {
  const std::string input = testmedia::WriteVideo(dir / "clip.mp4", testmedia::Mp4Video());
  engine.Settings.Verbose = 1;
  Convert(input, "", (dir / "clip.mkv").string(), "vcodec=copy\nacodec=copy");
  ASSERT_GE(log.size(), 2u);
  const std::string &last = log[log.size() - 2].text;
  // The copied clip's final report must show 50 frames, and q=-1.0 because copying runs no encoder
  // that could give a quality.
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(frame=   50 fps=  ?\d+ q=-1\.0 Lsize= *\d+kB time=\d\.\d\d bitrate= *\d+\.\dkbits/s)")))
      << last;
}

TEST_F(Transcode, ProgressWithoutVideoReportsNoFrames) {
  testmedia::ToneSpec spec = testmedia::WavTone();
  spec.seconds = 3.0;
  const std::string input = testmedia::WriteTone(dir / "tone.wav", spec);
  Open(input, "", (dir / "tone.flac").string(), "acodec=flac");
  struct Report {
    int frame, fps, durationMs;
    float quality;
    int64_t size;
    int total;
  };
  std::vector<Report> reports;
  // Interval 0 lets every progress check report.
  engine.ProgressInterval = 0;
  engine.OnProgress = [&](TCustomFFmpeg *, int frame, int fps, int durationMs, float quality, float, int64_t size,
                          int total) { reports.push_back({frame, fps, durationMs, quality, size, total}); };
  engine.Transcode();

  ASSERT_GE(reports.size(), 3u);
  for (const Report &r : reports) {
    // Without video, frame, fps and quality are reported as -1.
    EXPECT_EQ(r.frame, -1);
    EXPECT_EQ(r.fps, -1);
    EXPECT_EQ(r.quality, -1.0f);
    // The total is the 3 s source's length in milliseconds.
    EXPECT_EQ(r.total, 3000);
  }
  EXPECT_EQ(reports.back().durationMs, 3000);
  EXPECT_GT(reports.back().size, 0);
  // When a progress handler is set, no "size=" report line goes to the log.
  EXPECT_FALSE(Logged("size="));  // a progress handler takes the line instead
}

TEST_F(Transcode, TwoTasksConvertAtTheSameTime) {
  const std::string input = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  // Each thread builds its own TCustomFFmpeg, so the two runs share only the input file.
  auto run = [&](const std::string &output, bool &ok) {
    TCustomFFmpeg task;
    task.Prepare();
    task.Settings.Verbose = -1;
    ok = task.OpenInputFile(input);
    task.ApplyOptionText("acodec=libmp3lame\nab=160k");
    ok = ok && task.OpenOutputFile(output);
    if (ok) task.Transcode();
    ok = ok && task.Completed;
  };
  bool firstOk = false, secondOk = false;
  // std::ref is needed because std::thread copies its arguments; without it the result would land
  // in a copy.
  std::thread first(run, (dir / "a.mp3").string(), std::ref(firstOk));
  std::thread second(run, (dir / "b.mp3").string(), std::ref(secondOk));
  first.join();
  second.join();
  ASSERT_TRUE(firstOk && secondOk);
  const auto a = DecodeFile(dir / "a.mp3").First(AVMEDIA_TYPE_AUDIO);
  const auto b = DecodeFile(dir / "b.mp3").First(AVMEDIA_TYPE_AUDIO);
  // Both encodings of one input must give the same sample count.
  EXPECT_EQ(a.decodedSamples, b.decodedSamples);
  EXPECT_EQ(a.decodeErrors + b.decodeErrors, 0);
}

}  // namespace
}  // namespace kelvaro

namespace kelvaro {
namespace {

// Two Ogg files one after the other make a chained Ogg file; the second link
// here has another rate and channel count.
TEST_F(Transcode, ChainedOggChangingRateAndChannelsIsResampled) {
  testmedia::ToneSpec first = testmedia::OggTone();
  first.seconds = 1.0;
  testmedia::ToneSpec second = testmedia::MonoOggTone();
  second.seconds = 1.0;
  const std::string a = testmedia::WriteTone(dir / "a.ogg", first);
  const std::string b = testmedia::WriteTone(dir / "b.ogg", second);
  const fs::path chained = dir / "chained.ogg";
  {
    std::ofstream out(chained, std::ios::binary);
    // The two files are concatenated byte for byte to form the chained stream.
    for (const std::string &part : {a, b}) {
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
  }
  const std::string output = (dir / "chained.wav").string();
  // ar and ac fix one output rate and channel layout for both links.
  Convert(chained.string(), "", output, "ar=44100\nac=2");

  const MediaFacts facts = DecodeFile(output, {.keepSamples = true});
  const auto &audio = facts.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio.sampleRate, 44100);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_NEAR(audio.DecodedSeconds(), 2.0, 0.02);
  // Both links still sound at 440 Hz: the second was resampled, not sped up.
  const std::vector<double> left = Channel(audio, 0);
  auto frequency = [&](double from, double to) {
    int crossings = 0;
    // The range starts at 0.1 s, so left[i - 1] is always in range.
    for (size_t i = static_cast<size_t>(from * 44100); i < static_cast<size_t>(to * 44100); ++i)
      crossings += (left[i - 1] < 0) != (left[i] < 0);
    // A sine crosses zero twice per cycle. Example: 704 crossings over 0.8 s give 352 / 0.8 = 440
    // Hz. The division by 2 is an integer division.
    return crossings / 2 / (to - from);
  };
  // Guarantees that samples up to 1.9 s exist for the second measurement.
  ASSERT_GE(left.size(), static_cast<size_t>(1.9 * 44100));
  EXPECT_NEAR(frequency(0.1, 0.9), 440, 5);
  EXPECT_NEAR(frequency(1.1, 1.9), 440, 5);
}

}  // namespace
}  // namespace kelvaro
