/*
 * Tests a probe that either opens a media file itself or borrows a format context someone else
 * opened, then reports stream counts, first stream indices and per-stream audio and video facts.
 * Test files come from the media generator in a temporary folder, and LogCapture hooks the
 * libraries' log so each case can check the exact context-free lines the probe wrote. Cases load,
 * query, then close the file or keep only its facts. A failed load, a bad stream request, a probe
 * that is not enabled and one whose libraries are unbound must all leave -1 counts and initial
 * info values. The last case unloads the libraries process-wide and binds the full set again, so
 * tests after it still find them.
 */
#include "probe/av_probe.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "binding/av_ptr.h"
#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

using testmedia::TempDir;

// Lines the libraries' log received without a context object: the probe's
// own messages (the libraries' internal messages always carry a context).
class LogCapture {
 public:
  // Old lines are cleared before the callback is installed, so a test sees only what was logged
  // after its own SetUp.
  static void Start() {
    Clear();
    LibAVUtil.av_log_set_callback(&Callback);
  }
  // Restores the library's default callback so tests outside this fixture log normally again.
  static void Stop() { LibAVUtil.av_log_set_callback(LibAVUtil.av_log_default_callback); }
  static void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Returns a copy taken under the lock, so the caller can compare it while the callback may still
  // append.
  static std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Levels above AV_LOG_INFO are the more verbose ones, so only info, warning and error lines are
  // kept. Text is formatted into a fixed 1024-byte buffer, so vsnprintf cuts off anything longer.
  static void Callback(void *context, int level, const char *format, va_list args) {
    // The libraries' own detection traces are context-free too, but below
    // the levels the probe uses.
    if (context || level > AV_LOG_INFO) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, text);
  }
  // Static members because the library takes a plain function pointer with no slot for an object;
  // the mutex guards lines_ between the callback and the reading test.
  static inline std::mutex mutex_;
  static inline std::vector<std::pair<int, std::string>> lines_;
};

using LogLines = std::vector<std::pair<int, std::string>>;

// True when every field still has the value a default-constructed info holds; StartTime is
// compared against a fresh object rather than a literal.
bool IsInitial(const TAVAudioInfo &info) {
  const TAVAudioInfo fresh;
  return std::string(info.Language).empty() && std::string(info.CodecName).empty() &&
         info.StartTime == fresh.StartTime && info.StartTimeUs == -1 && info.Duration == -1 &&
         info.DurationUs == -1 && info.BitRate == -1 && info.Channels == -1 && info.SampleRate == -1 &&
         info.SampleFormat == -1;
}

// DisplayAspect is compared bit for bit against an all-ones pattern, which as an IEEE float is a
// NaN, and a NaN never compares equal with ==.
bool IsInitial(const TAVVideoInfo &info) {
  return std::string(info.Language).empty() && std::string(info.CodecName).empty() && info.StartTime == -1 &&
         info.StartTimeUs == -1 && info.Duration == -1 && info.DurationUs == -1 && info.BitRate == -1 &&
         info.Height == -1 && info.Width == -1 && std::bit_cast<uint32_t>(info.DisplayAspect) == 0xFFFFFFFFu &&
         info.PixelFormat == -1 && info.FrameRateNum == -1 && info.FrameRateDen == -1;
}

// The probe's empty state: no context, no ownership, an empty format name, and -1 for every count
// and every first-stream index.
void ExpectEmpty(const TAVProbe &probe) {
  EXPECT_EQ(probe.FormatContext(), nullptr);
  EXPECT_FALSE(probe.OwnsContext());
  EXPECT_EQ(probe.FormatName(), "");
  for (int32_t counter : {probe.StreamCount(), probe.ProgramCount(), probe.AudioStreamCount(),
                          probe.VideoStreamCount(), probe.SubtitleStreamCount(), probe.FirstAudioStream(),
                          probe.FirstVideoStream(), probe.FirstSubtitleStream()})
    EXPECT_EQ(counter, -1);
}

class ProbeTest : public ::testing::Test {
 protected:
  // Called again in SetUp so each test finds the libraries bound, whatever an earlier test did.
  static void SetUpTestSuite() { testmedia::EnsureLibraries(); }
  void SetUp() override {
    testmedia::EnsureLibraries();
    // A probe that is not enabled refuses every load, so this must come before any LoadFile.
    probe.Enable();
    LogCapture::Start();
  }
  void TearDown() override { LogCapture::Stop(); }

  TempDir dir;
  TAVProbe probe;  // destroyed before `dir`
};

// ---------------------------------------------------------------------------
// Files the generator wrote, and what the probe must report about them.

struct GeneratedCase {
  const char *name;
  std::function<std::string(const TempDir &)> write;
  int streams, audioStreams, videoStreams, firstAudio, firstVideo;
  // Audio checks are skipped for the video-only row.
  const char *audioCodec;  // nullptr: no audio to check
  int sampleRate, channels;
  AVSampleFormat sampleFormat;
  bool startKnown;  // WAV has no start time of its own
  const char *videoCodec;  // nullptr: no video to check
  float displayAspect;
};

// Lets gtest print the row's name instead of its raw bytes when a case fails.
void PrintTo(const GeneratedCase &c, std::ostream *out) { *out << c.name; }

class ProbeGenerated : public ProbeTest, public ::testing::WithParamInterface<GeneratedCase> {};

TEST_P(ProbeGenerated, ReportsWhatTheGeneratorWrote) {
  const GeneratedCase &c = GetParam();
  // Each row writes its own file into this test's folder only when the test runs.
  const std::string path = c.write(dir);
  ASSERT_TRUE(probe.LoadFile(path)) << probe.LastError();
  // The same answers from the open file and from the facts kept after it
  // was let go.
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept facts" : "open file");
    if (kept) {
      probe.KeepFacts();
      EXPECT_EQ(probe.FormatContext(), nullptr);
    }
    EXPECT_EQ(probe.OwnsContext(), !kept);
    // Empty because no format was forced when loading; the forced-format case below shows the
    // other side.
    EXPECT_EQ(probe.FormatName(), "");
    if (!kept) {
      // The file name is checked only while the file is open.
      EXPECT_EQ(probe.GetFileName(), path);
    }
    EXPECT_EQ(probe.StreamCount(), c.streams);
    EXPECT_EQ(probe.ProgramCount(), 0);
    EXPECT_EQ(probe.AudioStreamCount(), c.audioStreams);
    EXPECT_EQ(probe.VideoStreamCount(), c.videoStreams);
    EXPECT_EQ(probe.SubtitleStreamCount(), 0);
    EXPECT_EQ(probe.FirstAudioStream(), c.firstAudio);
    EXPECT_EQ(probe.FirstVideoStream(), c.firstVideo);
    EXPECT_EQ(probe.FirstSubtitleStream(), -1);

    if (c.audioCodec) {
      TAVAudioInfo audio;
      // An index of -1 asks for the first audio stream; the answer is compared below with the one
      // for that stream's explicit index.
      probe.GetAudioInfo(-1, audio);
      EXPECT_STREQ(audio.CodecName, c.audioCodec);
      EXPECT_EQ(audio.SampleRate, c.sampleRate);
      EXPECT_EQ(audio.Channels, c.channels);
      EXPECT_EQ(audio.SampleFormat, c.sampleFormat);
      EXPECT_GT(audio.BitRate, 0);
      // The generator writes two seconds; a tenth of a second either way is allowed.
      EXPECT_NEAR(audio.DurationUs, 2'000'000, 100'000);
      // WAV has no start time of its own, so its start reads AV_NOPTS_VALUE and -1 microseconds.
      if (c.startKnown) {
        EXPECT_NE(audio.StartTime, AV_NOPTS_VALUE);
        EXPECT_GE(audio.StartTimeUs, 0);
      } else {
        EXPECT_EQ(audio.StartTime, AV_NOPTS_VALUE);
        EXPECT_EQ(audio.StartTimeUs, -1);
      }
      TAVAudioInfo byIndex;
      probe.GetAudioInfo(c.firstAudio, byIndex);
      EXPECT_STREQ(byIndex.CodecName, audio.CodecName);
    }
    if (c.videoCodec) {
      TAVVideoInfo video;
      probe.GetVideoInfo(-1, video);
      EXPECT_STREQ(video.CodecName, c.videoCodec);
      EXPECT_EQ(video.Width, 320);
      EXPECT_EQ(video.Height, 240);
      EXPECT_EQ(video.PixelFormat, AV_PIX_FMT_YUV420P);
      // Cross-multiplied so any fraction equal to 25 passes, such as 25/1 or 50/2, without
      // dividing.
      EXPECT_EQ(video.FrameRateNum * 1, video.FrameRateDen * 25) << video.FrameRateNum << "/" << video.FrameRateDen;
      // Display aspect is width over height times the sample aspect: 320/240 = 4/3, and with 3/2
      // pixels 4/3 × 3/2 = 2.
      EXPECT_NEAR(video.DisplayAspect, c.displayAspect, 0.001);
      EXPECT_NEAR(video.DurationUs, 2'000'000, 100'000);
      EXPECT_GT(video.BitRate, 0);
    }
  }
  probe.CloseFile();
  // Closing must drop the kept facts too, not only the open context.
  EXPECT_EQ(probe.StreamCount(), -1) << "closing drops the kept facts";
  // A successful load and query write no context-free log line at all.
  EXPECT_EQ(LogCapture::Lines(), LogLines{});
}

// Wrap a writer and its spec in a callable, so a table row can hold how to make its file before
// any folder exists.
std::function<std::string(const TempDir &)> Tone(const char *file, testmedia::ToneSpec (*spec)()) {
  return [=](const TempDir &dir) { return testmedia::WriteTone(dir / file, spec()); };
}
std::function<std::string(const TempDir &)> Video(const char *file, std::function<testmedia::VideoSpec()> spec) {
  return [=](const TempDir &dir) { return testmedia::WriteVideo(dir / file, spec()); };
}

testmedia::VideoSpec WideMp4() {
  testmedia::VideoSpec spec = testmedia::Mp4Video();
  spec.sampleAspect = AVRational{3, 2};
  return spec;
}

constexpr AVSampleFormat kNoFormat = AV_SAMPLE_FMT_NONE;

// The last argument names each instance after its row, so failures read as
// ProbeFiles/ProbeGenerated.Mp3 and so on.
INSTANTIATE_TEST_SUITE_P(
    ProbeFiles, ProbeGenerated,
    ::testing::Values(
        GeneratedCase{"OggVorbis", Tone("tone.ogg", testmedia::OggTone), 1, 1, 0, 0, -1, "vorbis", 44100, 2,
                      AV_SAMPLE_FMT_FLTP, true, nullptr, 0},
        GeneratedCase{"MonoOgg", Tone("mono.ogg", testmedia::MonoOggTone), 1, 1, 0, 0, -1, "vorbis", 22050, 1,
                      AV_SAMPLE_FMT_FLTP, true, nullptr, 0},
        GeneratedCase{"Mp3", Tone("tone.mp3", testmedia::Mp3Tone), 1, 1, 0, 0, -1, "mp3", 44100, 2,
                      AV_SAMPLE_FMT_FLTP, true, nullptr, 0},
        GeneratedCase{"Wav", Tone("tone.wav", testmedia::WavTone), 1, 1, 0, 0, -1, "pcm_s16le", 44100, 2,
                      AV_SAMPLE_FMT_S16, false, nullptr, 0},
        GeneratedCase{"Mp4", Video("clip.mp4", testmedia::Mp4Video), 2, 1, 1, 1, 0, "aac", 44100, 2,
                      AV_SAMPLE_FMT_FLTP, true, "mpeg4", 4.0f / 3},
        GeneratedCase{"Avi", Video("clip.avi", testmedia::AviVideo), 2, 1, 1, 1, 0, "mp3", 44100, 2,
                      AV_SAMPLE_FMT_FLTP, true, "mpeg4", 4.0f / 3},
        GeneratedCase{"VideoOnly", Video("silent.avi", testmedia::VideoOnly), 1, 0, 1, -1, 0, nullptr, 0, 0,
                      kNoFormat, true, "mpeg4", 4.0f / 3},
        GeneratedCase{"WidePixels", Video("wide.mp4", WideMp4), 2, 1, 1, 1, 0, "aac", 44100, 2, AV_SAMPLE_FMT_FLTP, true,
                      "mpeg4", 2.0f}),
    [](const auto &p) { return std::string(p.param.name); });

// The two streams are tagged eng and ger. An index of -1 must land on stream 0, the first audio
// stream.
TEST_F(ProbeTest, EachAudioStreamReportsItsOwnLanguage) {
  ASSERT_TRUE(probe.LoadFile(testmedia::WriteTwoAudioStreams(dir / "two.mkv")));
  EXPECT_EQ(probe.StreamCount(), 2);
  EXPECT_EQ(probe.AudioStreamCount(), 2);
  EXPECT_EQ(probe.FirstAudioStream(), 0);
  TAVAudioInfo first, second, byDefault;
  probe.GetAudioInfo(0, first);
  probe.GetAudioInfo(1, second);
  probe.GetAudioInfo(-1, byDefault);
  EXPECT_STREQ(first.Language, "eng");
  EXPECT_STREQ(second.Language, "ger");
  EXPECT_STREQ(byDefault.Language, "eng");
  EXPECT_STREQ(second.CodecName, "vorbis");
  EXPECT_EQ(second.Channels, 2);
}

TEST_F(ProbeTest, ForcedFormatIsUsedAndRemembered) {
  const std::string wav = testmedia::WriteTone(dir / "tone.wav", testmedia::WavTone());
  // A forced format name is remembered and returned by FormatName.
  ASSERT_TRUE(probe.LoadFile(wav, "wav")) << probe.LastError();
  EXPECT_EQ(probe.FormatName(), "wav");
  EXPECT_EQ(probe.StreamCount(), 1);

  // A name the library does not know fails before the file is looked at.
  EXPECT_FALSE(probe.LoadFile((dir / "missing.wav").string(), "nosuchformat"));
  EXPECT_EQ(probe.LastError(), "Unknown input format: nosuchformat");
  ExpectEmpty(probe);

  // A known format that does not fit the file.
  const std::string ogg = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  EXPECT_FALSE(probe.LoadFile(ogg, "mp3"));
  // Messages read as the path, a colon, the failing stage, then the library's own error text.
  EXPECT_EQ(probe.LastError(), ogg + ": Error while parsing header: Invalid data found when processing input");
  ExpectEmpty(probe);
}

TEST_F(ProbeTest, BadInputsFailWithTheirMessageAndLeaveTheProbeEmpty) {
  std::filesystem::create_directory(dir / "folder.ogg");
  testmedia::WriteEmpty(dir / "empty.ogg");
  testmedia::WriteText(dir / "notes.txt");
  testmedia::WriteTruncated(dir / "half.mp4", testmedia::WriteVideo(dir / "clip.mp4", testmedia::Mp4Video()));
  const struct {
    const char *file;
    const char *message;
  } cases[] = {
      {"missing.ogg", ": no such file or directory"},
      {"folder.ogg", ": Error while opening file: Is a directory"},
      {"empty.ogg", ": Unknown format"},
      {"notes.txt", ": Unknown format"},
      // the index sits at the end, cut off
      {"half.mp4", ": Error while parsing header: Invalid data found when processing input"},
  };
  // Each round first loads a good file, so every failure also shows it clears the state left by a
  // successful load.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // Each failure also closes what a previous success left open.
    ASSERT_TRUE(probe.LoadFile((dir / "clip.mp4").string()));
    const std::string path = (dir / c.file).string();
    EXPECT_FALSE(probe.LoadFile(path));
    EXPECT_EQ(probe.LastError(), path + c.message);
    ExpectEmpty(probe);
  }
}

// The file is cut short, yet its headers at the start are enough to open it, count two streams and
// read the picture width.
TEST_F(ProbeTest, TruncatedInterleavedFileStillOpens) {
  // AVI keeps its index at the end but its stream headers at the start.
  const std::string half =
      testmedia::WriteTruncated(dir / "half.avi", testmedia::WriteVideo(dir / "clip.avi", testmedia::AviVideo()));
  ASSERT_TRUE(probe.LoadFile(half)) << probe.LastError();
  EXPECT_EQ(probe.StreamCount(), 2);
  TAVVideoInfo video;
  probe.GetVideoInfo(-1, video);
  EXPECT_EQ(video.Width, 320);
}

// Spaces, quotes, non-ASCII letters, a percent sign, a colon, a semicolon and an ampersand must
// all round-trip unchanged through the load and through GetFileName and LastError.
TEST_F(ProbeTest, AwkwardFileNamesAreOpenedAndReportedUnchanged) {
  const char *names[] = {"with  two spaces.ogg", "it's \"quoted\".ogg", "ünïcødé 音楽 файл.ogg", "100% done.ogg",
                         "colon:name.ogg", "semi;colon&amp.ogg"};
  testmedia::ToneSpec spec = testmedia::MonoOggTone();
  spec.seconds = 0.3;
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string path = testmedia::WriteTone(dir / name, spec);
    ASSERT_TRUE(probe.LoadFile(path)) << probe.LastError();
    EXPECT_EQ(probe.GetFileName(), path);
    EXPECT_EQ(probe.AudioStreamCount(), 1);
    const std::string missing = (dir / ("missing " + std::string(name))).string();
    EXPECT_FALSE(probe.LoadFile(missing));
    EXPECT_EQ(probe.LastError(), missing + ": no such file or directory");
  }
}

// ---------------------------------------------------------------------------
// Requests the probe cannot answer.

TEST_F(ProbeTest, BadStreamRequestsLogAndLeaveInitialValues) {
  const std::string mp4 = testmedia::WriteVideo(dir / "clip.mp4", testmedia::Mp4Video());  // 0 video, 1 audio
  const std::string silent = testmedia::WriteVideo(dir / "silent.avi", testmedia::VideoOnly());
  const std::string ogg = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  const struct {
    const std::string &file;
    bool audio;
    int index;
    const char *line;
  } cases[] = {
      {mp4, false, 5, "stream index #5 is invalid.\n"},
      {mp4, true, 2, "stream index #2 is invalid.\n"},
      {mp4, true, -7, "stream index #-7 is invalid.\n"},
      {mp4, true, 0, "stream #0 is not audio stream.\n"},
      {mp4, false, 1, "stream #1 is not video stream.\n"},
      {silent, true, -1, "no audio stream.\n"},
      {ogg, false, -1, "no video stream.\n"},
  };
  // Each row is tried once with the file open and once with only the kept facts.
  for (const auto &c : cases)
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(c.line);
      SCOPED_TRACE(kept ? "kept facts" : "open file");
      ASSERT_TRUE(probe.LoadFile(c.file));
      if (kept) probe.KeepFacts();
      // Cleared after the load so only the lines from this one request are compared.
      LogCapture::Clear();
      if (c.audio) {
        TAVAudioInfo info;
        info.Channels = 99;  // must be reset, not left as the caller had it
        probe.GetAudioInfo(c.index, info);
        EXPECT_TRUE(IsInitial(info));
      } else {
        TAVVideoInfo info;
        info.Width = 99;
        probe.GetVideoInfo(c.index, info);
        EXPECT_TRUE(IsInitial(info));
      }
      // Exactly one error-level line, with the trailing newline the probe writes.
      EXPECT_EQ(LogCapture::Lines(), (LogLines{{AV_LOG_ERROR, c.line}}));
    }
}

TEST_F(ProbeTest, EmptyProbeAnswersWithInitialValues) {
  ExpectEmpty(probe);
  TAVAudioInfo audio;
  TAVVideoInfo video;
  probe.GetAudioInfo(-1, audio);
  probe.GetVideoInfo(0, video);
  EXPECT_EQ(probe.GetFileName(), "");
  EXPECT_TRUE(IsInitial(audio));
  EXPECT_TRUE(IsInitial(video));
  // Three lines: one each for the audio request, the video request and the file-name request; the
  // counters read by ExpectEmpty log nothing.
  const LogLines notLoaded(3, {AV_LOG_INFO, "file not loaded.\n"});
  EXPECT_EQ(LogCapture::Lines(), notLoaded);

  // After a load and a close the probe is empty again.
  ASSERT_TRUE(probe.LoadFile(testmedia::WriteTone(dir / "tone.wav", testmedia::WavTone()), "wav"));
  probe.CloseFile();
  ExpectEmpty(probe);
  // A second close on an already empty probe still leaves it empty.
  probe.CloseFile();  // twice is harmless
  ExpectEmpty(probe);
}

// A probe that is not enabled fails to load but sets no error text; once enabled, the same file
// loads.
TEST_F(ProbeTest, ProbeThatIsNotEnabledLoadsNothing) {
  const std::string ogg = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  TAVProbe disabled;
  EXPECT_FALSE(disabled.Enabled());
  EXPECT_FALSE(disabled.LoadFile(ogg));
  EXPECT_EQ(disabled.LastError(), "");
  ExpectEmpty(disabled);
  disabled.Enable();
  EXPECT_TRUE(disabled.LoadFile(ogg));
}

// ---------------------------------------------------------------------------
// A context that belongs to someone else.

TEST_F(ProbeTest, AttachedContextIsDescribedButNeverClosed) {
  const std::string mp4 = testmedia::WriteVideo(dir / "clip.mp4", testmedia::Mp4Video());
  const std::string ogg = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  // The file is opened directly through the library. InputFormatContextPtr owns it; the probe only
  // borrows it.
  AVFormatContext *raw = nullptr;
  ASSERT_GE(LibAVFormat.avformat_open_input(&raw, mp4.c_str(), nullptr, nullptr), 0);
  InputFormatContextPtr input(raw);
  ASSERT_GE(LibAVFormat.avformat_find_stream_info(input.get(), nullptr), 0);

  // The owner still reads its packets after each way the probe lets go.
  PacketPtr packet(LibAVCodec.av_packet_alloc());
  // Reads and releases one packet; a failure would mean the owner's context was closed or
  // disturbed by the probe.
  auto ownerCanRead = [&] {
    const int code = LibAVFormat.av_read_frame(input.get(), packet.get());
    LibAVCodec.av_packet_unref(packet.get());
    return code >= 0;
  };

  probe.AttachContext(input.get());
  EXPECT_FALSE(probe.OwnsContext());
  EXPECT_EQ(probe.FormatContext(), input.get());
  EXPECT_EQ(probe.StreamCount(), 2);
  EXPECT_EQ(probe.FirstVideoStream(), 0);
  EXPECT_EQ(probe.FirstAudioStream(), 1);
  EXPECT_EQ(probe.GetFileName(), mp4);
  TAVVideoInfo video;
  probe.GetVideoInfo(-1, video);
  EXPECT_EQ(video.Width, 320);

  // The first way to let go: CloseFile empties the probe but leaves the borrowed context open.
  probe.CloseFile();
  ExpectEmpty(probe);
  EXPECT_TRUE(ownerCanRead());

  probe.AttachContext(input.get());
  // The second way: a load of its own replaces the borrowed context without closing it.
  ASSERT_TRUE(probe.LoadFile(ogg));  // replaces the attached input
  EXPECT_TRUE(probe.OwnsContext());
  EXPECT_TRUE(ownerCanRead());

  {
    // The third way: a borrower's destructor must not close what it borrowed.
    TAVProbe borrower;
    borrower.AttachContext(input.get());
  }
  EXPECT_TRUE(ownerCanRead());
}

// A context built by hand reaches the values no generated file has.
TEST_F(ProbeTest, HandBuiltStreamsCoverCountingAndOddValues) {
  // Streams are added in the order data, subtitle, video, audio, subtitle, video, at indices 0 to
  // 5, which gives the counts and first indices asserted below.
  FormatContextPtr context(LibAVFormat.avformat_alloc_context());
  ASSERT_TRUE(context);
  auto add = [&](AVMediaType type, AVCodecID codec) {
    AVStream *stream = LibAVFormat.avformat_new_stream(context.get(), nullptr);
    stream->codecpar->codec_type = type;
    stream->codecpar->codec_id = codec;
    stream->time_base = AVRational{1, 1000};
    return stream;
  };
  add(AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE);
  add(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP);
  AVStream *flat = add(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4);
  flat->codecpar->width = 320;
  flat->codecpar->height = 0;
  flat->codecpar->sample_aspect_ratio = AVRational{1, 1};
  AVStream *audio = add(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_VORBIS);
  // 5 × 2^32 does not fit in 32 bits; the probe must clamp it to INT32_MAX rather than keep only
  // the low bits.
  audio->codecpar->bit_rate = int64_t{5} << 32;
  // With a 1/1000 time base, 1500 ticks is 1.5 s, or 1,500,000 µs, and 2000 ticks is 2,000,000 µs.
  audio->start_time = 1500;
  audio->duration = 2000;
  // The full word "english" is stored, so the report shows the cut to three letters.
  LibAVUtil.av_dict_set(&audio->metadata, "language", "english", 0);
  add(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_ASS);
  AVStream *empty = add(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4);
  empty->codecpar->sample_aspect_ratio = AVRational{1, 1};

  probe.AttachContext(context.get());
  EXPECT_EQ(probe.StreamCount(), 6);
  EXPECT_EQ(probe.ProgramCount(), 0);
  EXPECT_EQ(probe.AudioStreamCount(), 1);
  EXPECT_EQ(probe.VideoStreamCount(), 2);
  EXPECT_EQ(probe.SubtitleStreamCount(), 2);
  EXPECT_EQ(probe.FirstAudioStream(), 3);
  EXPECT_EQ(probe.FirstVideoStream(), 2);
  EXPECT_EQ(probe.FirstSubtitleStream(), 1);
  EXPECT_EQ(probe.GetFileName(), "");

  TAVAudioInfo a;
  probe.GetAudioInfo(-1, a);
  EXPECT_STREQ(a.Language, "eng");  // three letters at most
  EXPECT_STREQ(a.CodecName, "vorbis");
  EXPECT_EQ(a.BitRate, INT32_MAX);  // saturated, not wrapped
  EXPECT_EQ(a.StartTime, 1500);
  EXPECT_EQ(a.StartTimeUs, 1'500'000);
  EXPECT_EQ(a.Duration, 2000);
  EXPECT_EQ(a.DurationUs, 2'000'000);

  TAVVideoInfo v;
  probe.GetVideoInfo(-1, v);
  // Width 320 over height 0 gives infinity. The stream's start and duration were never set, so
  // they read as unknown.
  EXPECT_TRUE(std::isinf(v.DisplayAspect));
  EXPECT_EQ(v.StartTime, AV_NOPTS_VALUE);
  EXPECT_EQ(v.StartTimeUs, -1);
  EXPECT_EQ(v.DurationUs, -1);
  // The last stream has width and height 0, so 0/0 gives NaN.
  probe.GetVideoInfo(5, v);
  EXPECT_TRUE(std::isnan(v.DisplayAspect));
  EXPECT_EQ(v.Width, 0);
  // Nothing was logged: odd values are reported, not treated as errors.
  EXPECT_EQ(LogCapture::Lines(), LogLines{});
  probe.CloseFile();
}

// ---------------------------------------------------------------------------
// Cost: the window probes every file the user adds.

TEST_F(ProbeTest, ProbingReadsOnlyTheStartOfALongFile) {
  // Thirty seconds of AVI: probing must read under a quarter of the file's bytes, yet still report
  // the audio duration within 0.2 s.
  testmedia::VideoSpec spec = testmedia::AviVideo();
  spec.seconds = 30;
  const std::string avi = testmedia::WriteVideo(dir / "long.avi", spec);
  ASSERT_TRUE(probe.LoadFile(avi));
  const auto size = static_cast<int64_t>(std::filesystem::file_size(avi));
  ASSERT_NE(probe.FormatContext()->pb, nullptr);
  EXPECT_LT(probe.FormatContext()->pb->bytes_read, size / 4);
  TAVAudioInfo audio;
  probe.GetAudioInfo(-1, audio);
  EXPECT_NEAR(audio.DurationUs, 30'000'000, 200'000);
}

// ---------------------------------------------------------------------------
// The probe's own library load and check. Unloading is process-wide, so the
// full set is loaded again before the case ends.

TEST(ProbeLibraries, CheckRaisesUntilTheProbeLoadsItsLibraries) {
  // Loaded here as well, since this test is outside the fixture that binds the libraries.
  testmedia::EnsureLibraries();
  TempDir dir;
  const std::string ogg = testmedia::WriteTone(dir / "tone.ogg", testmedia::OggTone());
  {
    TAVProbe probe;
    probe.Enable();
    ASSERT_TRUE(probe.LoadFile(ogg));
    probe.UnloadLibraries();  // closes its own file first
    ExpectEmpty(probe);
    EXPECT_FALSE(MediaLibrariesLoaded()) << "a later full load must bind again";

    try {
      // Throws EAVProbeError whose text names LibAVCodec as not loaded.
      probe.CheckLibraries();
      FAIL() << "expected EAVProbeError";
    } catch (const EAVProbeError &error) {
      EXPECT_STREQ(error.what(), "LibAVCodec not loaded.");
    }
    // Loading, attaching and querying all throw while the libraries are unbound, and the info
    // passed in keeps its initial values.
    EXPECT_THROW(probe.LoadFile(ogg), EAVProbeError);
    EXPECT_THROW(probe.AttachContext(nullptr), EAVProbeError);
    TAVAudioInfo audio;
    EXPECT_THROW(probe.GetAudioInfo(-1, audio), EAVProbeError);
    EXPECT_TRUE(IsInitial(audio));

    // The probe's own load binds only the libraries it needs; LibAVFilter stays unbound.
    ASSERT_TRUE(probe.LoadLibraries(DefaultLibraryFolder(), true)) << probe.LastError();
    EXPECT_NO_THROW(probe.CheckLibraries());
    EXPECT_FALSE(LibAVFilter.IsBound()) << "the probe loads only its four libraries";
    ASSERT_TRUE(probe.LoadFile(ogg)) << probe.LastError();
    EXPECT_EQ(probe.AudioStreamCount(), 1);
    // Succeeds even with a folder that does not exist, because everything it needs is already
    // bound.
    EXPECT_TRUE(probe.LoadLibraries("/no/such/folder", true)) << "already bound: nothing to load";
  }
  // Binds the full set again so later tests, and the checks below, find LibAVFilter and LibMyUtil
  // bound.
  testmedia::EnsureLibraries();
  EXPECT_TRUE(LibAVFilter.IsBound());
  EXPECT_TRUE(LibMyUtil.IsBound());
}

}  // namespace
}  // namespace kelvaro
