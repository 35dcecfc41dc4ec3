// Video conversions through the engine's own API: the frame hooks, the hook
// modules and their gate, the picture operations and the clock decisions,
// each checked on the decoded result.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/module_loader.h"
#include "converter/component.h"
#include "engine/engine.h"
#include "engine/video/video_bitmap.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

tm::VideoSpec SmallClip(double seconds, int fps = 25) {
  tm::VideoSpec spec = tm::VideoOnly();
  spec.width = 160;
  spec.height = 120;
  spec.fps = fps;
  spec.seconds = seconds;
  return spec;
}

class VideoPath : public ::testing::Test {
 protected:
  // The codecs' frame threads hand pictures over with atomics inside the
  // uninstrumented media libraries, which ThreadSanitizer cannot see and
  // would report as races in our reads of those pictures. Under it the
  // codecs run on the run's own thread; our threads (workers, events) are
  // what it checks here.
  void OneCodecThreadUnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    engine.Settings.ThreadCount = 1;
#endif
  }

  static void SetUpTestSuite() { tm::EnsureLibraries(); }

  void SetUp() override {
    engine.Prepare();
    OneCodecThreadUnderThreadSanitizer();
    engine.OnLog = [this](TCustomFFmpeg *, int level, const std::string &text) {
      std::lock_guard lock(logMutex);
      log.push_back({level, text});
    };
  }

  std::string Source(const tm::VideoSpec &spec, const std::string &name = "clip.avi") {
    return tm::WriteVideo(dir / name, spec);
  }

  void Open(const std::string &input, const std::string &output, const std::string &outputOptions) {
    ASSERT_TRUE(engine.OpenInputFile(input)) << engine.SetupErrorText;
    engine.ApplyOptionText(outputOptions);
    ASSERT_TRUE(engine.OpenOutputFile(output)) << engine.SetupErrorText;
  }

  // Converts into an AVI with MPEG-4 video unless the options say otherwise
  // and decodes the result with its pictures.
  tm::StreamFacts Convert(const std::string &input, const std::string &outputOptions,
                          const std::string &output = "out.avi") {
    const std::string path = (dir / output).string();
    Open(input, path, "vcodec=mpeg4\nqscale=2\n" + outputOptions);
    engine.Transcode();
    engine.ReleaseTaskResources();
    tm::DecodeOptions options;
    options.keepPictures = true;
    return tm::DecodeFile(path, options).First(AVMEDIA_TYPE_VIDEO);
  }

  // A fresh task for the next case of a table.
  void Restart() {
    engine.ReleaseTaskResources();
    engine.Prepare();
    OneCodecThreadUnderThreadSanitizer();
    std::lock_guard lock(logMutex);
    log.clear();
  }

  // Runs the task and releases it; the engine's error, empty when none.
  std::string TranscodeAndRelease() {
    std::string error;
    try {
      engine.Transcode();
    } catch (const FFMpegException &e) {
      error = e.what();
    }
    engine.ReleaseTaskResources();
    return error;
  }

  int CountLogged(const std::string &text) {
    std::lock_guard lock(logMutex);
    int count = 0;
    for (const auto &line : log) count += line.text == text;
    return count;
  }

  struct Line {
    int level;
    std::string text;
  };
  tm::TempDir dir;
  TCustomFFmpeg engine;
  std::mutex logMutex;
  std::vector<Line> log;
};

// Paints the whole bitmap black.
void PaintBlack(THookBitmap &bitmap) {
  for (int row = 0; row < bitmap.Height(); ++row) std::fill_n(bitmap.ScanLine(row), bitmap.Width() * 3, 0);
}

// The custom hook gets every picture in the decoder's size, numbered from 1;
// what it paints reaches the output only when it leaves AUpdate set and does
// not raise.
TEST_F(VideoPath, CustomHookSeesEveryPictureAndItsChangesAreTakenBackOnlyWithUpdate) {
  struct Case {
    const char *name;
    bool keepUpdate;
    bool raise;
    bool paintedInOutput;
  };
  const Case cases[] = {
      {"update", true, false, true},
      {"no update", false, false, false},
      {"raises", true, true, false},
  };
  tm::VideoSpec spec = SmallClip(0.8);
  spec.width = 176;
  spec.height = 144;
  const std::string input = Source(spec);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    std::vector<int> numbers;
    engine.OnCustomHook = [&](TCustomFFmpeg *, THookBitmap *bitmap, int frameNumber, int64_t, bool &update,
                              bool &) {
      EXPECT_EQ(bitmap->Width(), 176);
      EXPECT_EQ(bitmap->Height(), 144);
      numbers.push_back(frameNumber);
      EXPECT_TRUE(update);
      // The first ten pictures go black.
      if (frameNumber <= 10) PaintBlack(*bitmap);
      if (!c.keepUpdate) update = false;
      if (c.raise && frameNumber <= 10) throw std::runtime_error("painting failed");
    };
    const tm::StreamFacts video = Convert(input, "", std::string("out-") + (c.keepUpdate ? "u" : "n") +
                                                         (c.raise ? "r" : "") + ".avi");
    engine.OnCustomHook = nullptr;
    ASSERT_EQ(video.pictures.size(), 20u);
    ASSERT_EQ(numbers.size(), 20u);
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    EXPECT_EQ(video.pictures[3].meanLuma < 20, c.paintedInOutput) << video.pictures[3].meanLuma;
    EXPECT_GT(video.pictures[15].meanLuma, 20);
    EXPECT_EQ(CountLogged("Error occurs OnCustomHook: painting failed"), c.raise ? 10 : 0);
  }
}

TEST_F(VideoPath, CustomHookThatAsksToStopIsNotCalledAgain) {
  const std::string input = Source(SmallClip(0.8));
  int calls = 0;
  engine.OnCustomHook = [&](TCustomFFmpeg *, THookBitmap *, int frameNumber, int64_t, bool &, bool &stop) {
    ++calls;
    stop = frameNumber == 5;
  };
  const tm::StreamFacts video = Convert(input, "");
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(video.decodedFrames, 20);
}

// A watcher's hook (an interval) is called for a picture only when its
// interval has passed: the first picture at once, then none within a long
// interval, and every picture still reaches the output unchanged in count.
// It only looks, so a copied stream is no reason to fail the run.
TEST_F(VideoPath, AWatchersHookIsCalledOncePerIntervalAndToleratesACopy) {
  const std::string input = Source(SmallClip(0.8));
  int calls = 0;
  std::vector<int> frames;
  engine.OnCustomHook = [&](TCustomFFmpeg *, THookBitmap *, int frameNumber, int64_t, bool &update, bool &) {
    update = false;
    ++calls;
    frames.push_back(frameNumber);
  };
  engine.Settings.CustomHookIntervalUs = 3600LL * 1000000;
  const tm::StreamFacts video = Convert(input, "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(frames, std::vector<int>{1});
  EXPECT_EQ(video.decodedFrames, 20);

  Restart();
  engine.OnCustomHook = [&](TCustomFFmpeg *, THookBitmap *, int, int64_t, bool &, bool &) { ++calls; };
  engine.Settings.CustomHookIntervalUs = 250000;
  Open(input, (dir / "watched-copy.avi").string(), "vcodec=copy");
  engine.Transcode();
  EXPECT_TRUE(engine.Completed);
}

// Frames are not decoded for a copied stream, so nothing could be hooked.
TEST_F(VideoPath, CopiedVideoRefusesTheHooks) {
  const std::string input = Source(SmallClip(0.4));
  engine.OnCustomHook = [](TCustomFFmpeg *, THookBitmap *, int, int64_t, bool &, bool &) {};
  Open(input, (dir / "copy.avi").string(), "vcodec=copy");
  try {
    engine.Transcode();
    FAIL() << "the run started";
  } catch (const FFMpegException &error) {
    EXPECT_STREQ(error.what(), "-vcodec copy and CustomHook are incompatible (frames are not decoded)");
  }
}

// The test hook module (tests/options/hook_module.c) logs every picture it
// sees; its "black" argument paints the picture black.
struct HookModuleLog {
  HookModuleLog() {
    handle = dlopen(KELVARO_TEST_HOOK, RTLD_NOW);
    if (!handle) return;
    read = reinterpret_cast<const char *(*)()>(dlsym(handle, "HookCallLog"));
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "HookResetLog"));
    if (reset) reset();
  }
  ~HookModuleLog() {
    if (handle) dlclose(handle);
  }
  // The picture times the module saw, in microseconds.
  std::vector<int64_t> Times() const {
    std::vector<int64_t> times;
    const std::string text = read ? read() : "";
    static const std::regex picture(R"(P\d+@(-?\d+)/)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), picture); it != std::sregex_iterator(); ++it)
      times.push_back(std::stoll((*it)[1]));
    return times;
  }
  void *handle = nullptr;
  const char *(*read)() = nullptr;
  void (*reset)() = nullptr;
};

// Hook modules run inside the time ranges only and stop for good after the
// last one; pictures between ranges pass untouched.
TEST_F(VideoPath, HookRangesGateTheModulesAndTheirChangesShow) {
  const std::string input = Source(SmallClip(7.0, 10));
  HookModuleLog module;
  ASSERT_TRUE(module.read) << dlerror();
  engine.Settings.HookTimeRanges = {{1000000, 2000000}, {5000000, 6000000}};
  const tm::StreamFacts video = Convert(input, std::string("vhook=") + KELVARO_TEST_HOOK + " black");
  const std::vector<int64_t> times = module.Times();
  ASSERT_EQ(times.size(), 22u);  // 1.0 .. 2.0 s and 5.0 .. 6.0 s at 10 fps
  for (int64_t t : times) EXPECT_TRUE((t >= 1000000 && t <= 2000000) || (t >= 5000000 && t <= 6000000)) << t;
  ASSERT_EQ(video.pictures.size(), 70u);
  for (size_t i = 0; i < video.pictures.size(); ++i) {
    const bool inRange = (i >= 10 && i <= 20) || (i >= 50 && i <= 60);
    EXPECT_EQ(video.pictures[i].meanLuma < 20, inRange) << "picture " << i;
  }
}

// A before-hook handler decides per picture instead of the ranges; a raise
// is logged and stops the modules.
TEST_F(VideoPath, BeforeHookDecidesForTheModules) {
  const std::string input = Source(SmallClip(2.0, 10));
  HookModuleLog module;
  ASSERT_TRUE(module.read) << dlerror();
  std::vector<int64_t> asked;
  engine.OnBeforeHook = [&](TCustomFFmpeg *, int64_t pts, THookAction &action) {
    asked.push_back(pts);
    if (pts >= 1500000) throw std::runtime_error("enough");
    action = asked.size() % 2 ? haContinue : haIgnore;
  };
  Convert(input, std::string("vhook=") + KELVARO_TEST_HOOK);
  EXPECT_EQ(asked.size(), 16u);  // asked until the raise at 1.5 s, never after
  EXPECT_EQ(module.Times().size(), 8u);
  EXPECT_EQ(CountLogged("Error occurs OnBeforeHook: enough"), 1);
}

// The component forwards both hook events with the task's index.
TEST_F(VideoPath, ComponentForwardsTheHooksWithTheTaskIndex) {
  const std::string first = Source(SmallClip(0.4), "a.avi");
  const std::string second = Source(SmallClip(0.4), "b.avi");
  VARUDAradivaze component;
  ASSERT_TRUE(component.LoadLibraries(DefaultLibraryFolder(), true)) << component.LastErrorText();
#if defined(__SANITIZE_THREAD__)
  component.CodecThreads = 1;  // as in the fixture
#endif
  std::mutex mutex;
  std::vector<std::pair<int, int>> custom;  // task, frame number
  std::vector<int> before;
  bool ended = false;
  std::condition_variable endedSignal;
  component.OnCustomHook = [&](int index, THookBitmap *, int frameNumber, int64_t, bool &, bool &) {
    std::lock_guard lock(mutex);
    custom.emplace_back(index, frameNumber);
  };
  component.OnBeforeHook = [&](int index, int64_t, THookAction &) {
    std::lock_guard lock(mutex);
    before.push_back(index);
  };
  component.OnTerminate = [&](int index, bool, bool, const std::string &) {
    std::lock_guard lock(mutex);
    if (index == -1) ended = true;
    endedSignal.notify_all();
  };
  for (int i = 0; i < 2; ++i) {
    const int index = component.AddInput(i == 0 ? first : second);
    ASSERT_EQ(index, i) << component.LastErrorText();
    TOutputOptions options;
    options.VideoCodec = "mpeg4";
    options.CustomHook = i == 0;
    options.BeforeHook = i == 1;
    options.ExtOptions = i == 1 ? std::string("vhook=") + KELVARO_TEST_HOOK : std::string();
    ASSERT_TRUE(component.SetOutput(index, (dir / ("o" + std::to_string(i) + ".avi")).string(), &options))
        << component.LastErrorText();
  }
  component.Start(1);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(endedSignal.wait_for(lock, std::chrono::seconds(60), [&] { return ended; }));
  ASSERT_EQ(custom.size(), 10u);
  for (size_t i = 0; i < custom.size(); ++i) EXPECT_EQ(custom[i], std::make_pair(0, static_cast<int>(i) + 1));
  ASSERT_EQ(before.size(), 10u);
  for (int index : before) EXPECT_EQ(index, 1);
}

// Deinterlacing rebuilds every odd line: the woven fields of moving content
// are gone. Sizes that are not multiples of 4 are refused and the pictures
// pass as they are.
TEST_F(VideoPath, DeinterlaceRemovesCombingAndRefusesOddSizes) {
  tm::VideoSpec spec = SmallClip(0.8);
  spec.interlaced = true;
  spec.width = 320;
  spec.height = 240;
  const std::string input = Source(spec);
  const tm::StreamFacts woven = Convert(input, "", "woven.avi");
  Restart();
  const tm::StreamFacts clean = Convert(input, "deinterlace=1", "clean.avi");
  ASSERT_EQ(clean.pictures.size(), woven.pictures.size());
  double wovenComb = 0, cleanComb = 0;
  for (size_t i = 0; i < clean.pictures.size(); ++i) {
    wovenComb += woven.pictures[i].combing;
    cleanComb += clean.pictures[i].combing;
  }
  EXPECT_LT(cleanComb, wovenComb * 0.8);
  EXPECT_EQ(CountLogged("Deinterlacing failed."), 0);

  spec.width = 162;
  spec.height = 122;
  const std::string odd = Source(spec, "odd.avi");
  Restart();
  const tm::StreamFacts passed = Convert(odd, "deinterlace=1", "odd-out.avi");
  EXPECT_EQ(passed.decodedFrames, 20);
  EXPECT_EQ(CountLogged("Deinterlacing failed."), 20);
}

// Crop, scale and pad in that order; the bands take the pad colour.
TEST_F(VideoPath, CropScaleAndPadGiveTheRequestedGeometryAndColour) {
  struct Case {
    const char *options;
    int width, height;
    int topLeftY;  // -1: not checked
  };
  const Case cases[] = {
      {"croptop=20\ncropleft=40", 120, 100, -1},
      {"s=80x60", 80, 60, -1},
      {"s=80x60\npadtop=10\npadbottom=10\npadleft=8\npadright=8\npadcolor=16777215", 96, 80, 255},
      {"padtop=16\npadleft=16\npadcolor=0", 176, 136, 0},
  };
  const std::string input = Source(SmallClip(0.4));
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    Restart();
    const tm::StreamFacts video = Convert(input, c.options, "geometry" + std::to_string(n++) + ".avi");
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    ASSERT_FALSE(video.pictures.empty());
    if (c.topLeftY >= 0) {
      EXPECT_NEAR(video.pictures[0].topLeft[0], c.topLeftY, 8);
    }
  }
}

// "vfilters" runs through the library's filter graph; the old positional
// crop arguments (x:y:w:h) keep their meaning.
TEST_F(VideoPath, FilterChainsResizeAndCropAsWritten) {
  struct Case {
    const char *chain;
    int width, height;
  };
  const Case cases[] = {
      {"scale=80:60", 80, 60},
      {"crop=10:20", 150, 100},
      {"crop=0:0:64:48,scale=128:96", 128, 96},
  };
  const std::string input = Source(SmallClip(0.4));
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chain);
    Restart();
    const tm::StreamFacts video =
        Convert(input, std::string("vfilters=") + c.chain, "filtered" + std::to_string(n++) + ".avi");
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    EXPECT_EQ(video.decodedFrames, 10);
  }
}

// "vframes" ends the run at that many pictures; "vsync" 1 repeats or drops
// pictures to keep the output rate, and logs each with verbose 3; with sync
// off every picture is written once.
TEST_F(VideoPath, FrameLimitAndClockDecisions) {
  struct Case {
    const char *options;
    int frames;
    int dups, drops;  // lines "*** 1 dup!" / "*** drop!" expected at least (-1: none)
  };
  const Case cases[] = {
      {"vframes=7", 7, -1, -1},
      {"r=50\nvsync=1\nv=3", 79, 38, -1},
      {"r=10\nvsync=1\nv=3", 16, -1, 23},
      {"r=50\nvsync=0", 40, -1, -1},
  };
  const std::string input = Source(SmallClip(1.6));
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    Restart();
    const tm::StreamFacts video = Convert(input, c.options, "sync" + std::to_string(n++) + ".avi");
    EXPECT_NEAR(video.decodedFrames, c.frames, 1);
    EXPECT_EQ(CountLogged("*** 1 dup!") > 0, c.dups > 0);
    EXPECT_EQ(CountLogged("*** drop!") > 0, c.drops > 0);
    if (c.dups > 0) {
      EXPECT_GE(CountLogged("*** 1 dup!"), c.dups);
    }
    if (c.drops > 0) {
      EXPECT_GE(CountLogged("*** drop!"), c.drops);
    }
  }
}

// A 2 fps source at 25 fps repeats each picture a dozen times or so. A stop
// asked for while a picture waits for its copies ends the run there: none
// of its copies are written, the end of the stream does not fill up to the
// input's length, and what was written before is kept as a finished file
// (nothing at all when the stop came before the first picture went out).
TEST_F(VideoPath, StopWhileAPictureIsRepeatedWritesNoMoreOfItsCopies) {
  const std::string input = Source(SmallClip(4.0, 2));  // 8 pictures
  // The hook's picture number that asks for the stop; 0: none.
  for (const int stopAt : {0, 4, 8, 1}) {
    SCOPED_TRACE("stop at picture " + std::to_string(stopAt));
    Restart();
    // Where the log stood when each picture reached the hook: the clock's
    // decision for that picture is logged after it.
    std::vector<size_t> logAtPicture;
    engine.OnCustomHook = [&](TCustomFFmpeg *sender, THookBitmap *, int frameNumber, int64_t, bool &update, bool &) {
      update = false;
      {
        std::lock_guard lock(logMutex);
        logAtPicture.push_back(log.size());
      }
      if (frameNumber == stopAt) sender->Stop();
    };
    const std::string output = (dir / ("stopped" + std::to_string(stopAt) + ".avi")).string();
    engine.Settings.Verbose = 3;  // logs each picture's copies, without the libraries' chatter
    Open(input, output, "vcodec=mpeg4\nqscale=2\nr=25");
    const std::string error = TranscodeAndRelease();
    engine.OnCustomHook = nullptr;
    EXPECT_EQ(error, "");
    EXPECT_EQ(engine.Completed, stopAt == 0);

    // Copies the clock asked for, per picture.
    std::vector<int> copies;
    {
      std::lock_guard lock(logMutex);
      static const std::regex dup(R"(\*\*\* (\d+) dup!)");
      for (size_t i = 0; i < logAtPicture.size(); ++i) {
        const size_t end = i + 1 < logAtPicture.size() ? logAtPicture[i + 1] : log.size();
        int n = 1;
        std::smatch m;
        for (size_t l = logAtPicture[i]; l < end; ++l)
          if (std::regex_match(log[l].text, m, dup)) n = std::stoi(m[1]) + 1;
        copies.push_back(n);
      }
    }
    if (stopAt == 0) {
      EXPECT_EQ(copies.size(), 8u);
      EXPECT_NEAR(tm::DecodeFile(output).First(AVMEDIA_TYPE_VIDEO).decodedFrames, 100, 1);
      continue;
    }
    const std::string kept = (dir / ("stopped" + std::to_string(stopAt) + " (partial).avi")).string();
    // The stop takes effect at the next pass; a threaded decoder may still
    // hand over a picture it had ready, but nothing of it is written.
    ASSERT_GE(copies.size(), static_cast<size_t>(stopAt));
    ASSERT_LE(copies.size(), static_cast<size_t>(stopAt) + 1);
    int before = 0;
    for (int i = 0; i + 1 < stopAt; ++i) before += copies[i];
    if (stopAt == 1) {
      // Stopped before the first picture went out: nothing is kept.
      EXPECT_FALSE(fs::exists(output));
      EXPECT_FALSE(fs::exists(kept));
      for (const auto &entry : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().extension(), ".avi") << entry.path();
      continue;
    }
    EXPECT_GT(copies[stopAt - 1], 5) << "the stop did not come while a picture was repeated";
    EXPECT_FALSE(fs::exists(output)) << "a cut file under a finished file's name";
    const tm::StreamFacts video = tm::DecodeFile(kept).First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.decodedFrames, before);
    EXPECT_EQ(video.decodeErrors, 0);
    EXPECT_NEAR(video.containerSeconds, before / 25.0, 0.05) << "the trailer was written";
  }
}

// Writes a PNM picture: mid-grey ("P5") or bilevel ("P4"), all white.
void WritePnm(const fs::path &file, bool bilevel, int width, int height) {
  std::ofstream out(file, std::ios::binary);
  if (bilevel) {
    out << "P4\n" << width << ' ' << height << '\n';
    out << std::string(static_cast<size_t>((width + 7) / 8) * height, '\0');
  } else {
    out << "P5\n" << width << ' ' << height << "\n255\n";
    out << std::string(static_cast<size_t>(width) * height, static_cast<char>(128));
  }
}

// Raw 160x120 uyyvyy411 pictures (U Y Y V Y Y per four pixels), black with
// the first four columns white; read with kPackedInput.
constexpr const char *kPackedInput = "f=rawvideo\npix_fmt=uyyvyy411\ns=160x120";
std::string WritePacked411(const fs::path &file, int pictures) {
  std::string picture;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; x += 4) {
      const char luma = static_cast<char>(x < 4 ? 235 : 16);
      picture += {static_cast<char>(128), luma, luma, static_cast<char>(128), luma, luma};
    }
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < pictures; ++i) out << picture;
  return file.string();
}

// Pictures the path cannot crop (bilevel decoded pictures) or pad into (a
// bilevel encoder format, which no planar format stands in for), and crop bands that leave
// nothing to scale, or a format the scaler cannot read. Without "xerror" a
// picture that cannot be cropped or padded is logged and left out and the
// run goes on; with it the run fails with that message and leaves no file.
// Nothing left to scale, or no scaler for the format, fails the run either
// way.
TEST_F(VideoPath, PicturesThatCannotBeCroppedPaddedOrScaledAreReported) {
  enum class Input { GreyAndBilevel, Shrinking, Clip, Packed411 };
  struct Case {
    const char *name;
    Input input;
    const char *options;
    bool exitOnError;
    const char *message;
    bool fails;   // the run fails with `message`; else it is logged per picture left out
    int skipped;  // pictures logged and left out
    int frames;   // video pictures in the output; -1: no output file
  };
  const char *const monoPad = "vcodec=png\npix_fmt=monob\npadtop=8";
  const char *const rgbPad = "vcodec=png\npix_fmt=rgb24\npadtop=8";
  // Packed 4:1:1 out as it came in: no scaling, the crop is all there is.
  const char *const packedTwoColumns = "f=rawvideo\nvcodec=rawvideo\npix_fmt=uyyvyy411\ncropleft=2\ncropright=2";
  const Case cases[] = {
      {"crop bilevel", Input::GreyAndBilevel, "cropleft=16", false, "error cropping picture", false, 2, 6},
      {"crop bilevel, xerror", Input::GreyAndBilevel, "cropleft=16", true, "error cropping picture", true, 0, -1},
      // The padded picture is laid out by the crop helper first.
      {"pad bilevel", Input::Clip, monoPad, false, "error padding picture", false, 10, 0},
      {"pad bilevel, xerror", Input::Clip, monoPad, true, "error padding picture", true, 0, -1},
      // Packed RGB is padded in planar YUV and converted after: every
      // picture, the last shown on to the end of the sound as without bands.
      {"pad rgb", Input::Clip, rgbPad, true, "error padding picture", false, 0, 11},
      // Two columns are half a group of four: no offset reaches them.
      {"crop packed 4:1:1 off its grid, xerror", Input::Packed411, packedTwoColumns, true, "error cropping picture",
       true, 0, -1},
      // Crop bands are checked against the size named before them, here
      // larger than the source: nothing of the source is left.
      {"crop beyond the source", Input::Clip, "s=320x240\ncropleft=160", false, "Cannot get resampling context",
       true, 0, -1},
      // Pictures that shrink mid-stream below the crop bands.
      {"picture smaller than the crop", Input::Shrinking, "cropleft=40", false, "Cannot get resampling context", true,
       0, -1},
      {"source the scaler cannot read", Input::Packed411, "", false, "Cannot get resampling context", true, 0, -1},
  };
  for (int i = 0; i < 6; ++i) {
    WritePnm(dir / ("mixed" + std::to_string(i + 1) + ".pnm"), i == 1 || i == 3, 160, 120);
    WritePnm(dir / ("shrink" + std::to_string(i + 1) + ".pnm"), false, i < 3 ? 160 : 32, i < 3 ? 120 : 24);
  }
  // With sound, so that a run that leaves out every picture still writes.
  tm::VideoSpec withSound = tm::AviVideo();
  withSound.width = 160;
  withSound.height = 120;
  withSound.seconds = 0.4;
  const std::string clip = Source(withSound);
  const std::string packed = WritePacked411(dir / "packed.yuv", 5);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const std::string input = c.input == Input::GreyAndBilevel ? (dir / "mixed%d.pnm").string()
                              : c.input == Input::Shrinking    ? (dir / "shrink%d.pnm").string()
                              : c.input == Input::Packed411    ? packed
                                                               : clip;
    const std::string output = (dir / ("refused" + std::to_string(n++) + ".avi")).string();
    engine.Settings.ExitOnError = c.exitOnError;
    if (c.input == Input::Packed411) engine.ApplyOptionText(kPackedInput);
    Open(input, output, std::string("vcodec=mpeg4\nqscale=2\n") + c.options);
    const std::string error = TranscodeAndRelease();
    EXPECT_EQ(error, c.fails ? c.message : "");
    EXPECT_EQ(engine.Completed, !c.fails);
    {
      std::lock_guard lock(logMutex);
      int logged = 0;
      for (const auto &line : log) logged += line.text == c.message && line.level == 0;
      EXPECT_EQ(logged, c.skipped);
    }
    if (c.frames < 0) {
      EXPECT_FALSE(fs::exists(output));
      for (const auto &entry : fs::directory_iterator(dir.Path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
      continue;
    }
    tm::DecodeOptions options;
    options.keepPictures = true;
    const tm::StreamFacts video = tm::DecodeFile(output, options).First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.decodedFrames, c.frames);
    // None of the pictures left out shows: they are white, the rest grey.
    for (const tm::PictureFacts &picture : video.pictures) EXPECT_LT(picture.meanLuma, 200);
  }
}

// A video-only run whose every picture is refused writes nothing, and says
// why rather than that nothing could be decoded.
TEST_F(VideoPath, ARunWhoseEveryPictureIsRefusedSaysSo) {
  const std::string input = Source(SmallClip(0.4));
  const std::string output = (dir / "none.avi").string();
  Open(input, output, "vcodec=png\npix_fmt=monob\npadtop=8");
  EXPECT_EQ(TranscodeAndRelease(), "no picture of " + input + " could be cropped or padded for the output");
  EXPECT_EQ(CountLogged("error padding picture"), 10);
  EXPECT_FALSE(fs::exists(output));
}

// Packed 4:1:1 cropped on its grid: whole groups of four columns go, and
// the white first columns with them.
TEST_F(VideoPath, PackedPicturesAreCroppedInWholePixelGroups) {
  const std::string input = WritePacked411(dir / "packed.yuv", 5);
  const std::string output = (dir / "cropped.yuv").string();
  engine.ApplyOptionText(kPackedInput);
  Open(input, output, "f=rawvideo\nvcodec=rawvideo\npix_fmt=uyyvyy411\ncropleft=4\ncropright=4");
  engine.Transcode();
  engine.ReleaseTaskResources();
  std::ifstream in(output, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t pictureSize = 152 * 120 * 3 / 2;
  ASSERT_EQ(bytes.size(), 5 * pictureSize);
  for (size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(bytes[i]), i % 6 == 0 || i % 6 == 3 ? 128 : 16) << "byte " << i;
}

// One statistics line per encoded picture, in the fixed format, written
// once the picture's counters have moved on: the first line is picture 1 at
// the end of its 40 ms.
TEST_F(VideoPath, VideoStatisticsFileHasALinePerPicture) {
  const std::string input = Source(SmallClip(0.4));
  const std::string stats = (dir / "vstats.log").string();
  Convert(input, "vstats_file=" + stats);
  std::ifstream in(stats);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u);
  static const std::regex format(
      R"(frame= +\d+ q= +\d+\.\d f_size= +\d+ s_size= +\d+kB time= \d+\.\d{3} br= +\d+\.\dkbits/s avg_br= +\d+\.\dkbits/s type= [IPB])");
  for (const std::string &l : lines) EXPECT_TRUE(std::regex_search(l, format)) << l;
  EXPECT_EQ(lines[0].rfind("frame=     1 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("time= 0.040"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[9].rfind("frame=    10 ", 0), 0u) << lines[9];
  EXPECT_NE(lines[0].find("type= I"), std::string::npos) << lines[0];
}

// The first pass writes its statistics file, the second reads it; a second
// pass without one fails with the file's name.
TEST_F(VideoPath, TwoPassesShareTheirStatisticsFile) {
  const std::string input = Source(SmallClip(0.8));
  const std::string prefix = (dir / "passes").string();
  Convert(input, "b=200000\npass=1\npasslogfile=" + prefix, "pass1.avi");
  std::ifstream first(prefix + "-0.log");
  const std::string statistics{std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>()};
  EXPECT_GE(std::count(statistics.begin(), statistics.end(), '\n'), 20) << statistics;
  Restart();
  const tm::StreamFacts second = Convert(input, "b=200000\npass=2\npasslogfile=" + prefix, "pass2.avi");
  EXPECT_EQ(second.decodedFrames, 20);

  Restart();
  Open(input, (dir / "pass3.avi").string(), "vcodec=mpeg4\npass=2\npasslogfile=" + prefix + "-missing");
  try {
    engine.Transcode();
    FAIL() << "the run started";
  } catch (const FFMpegException &error) {
    EXPECT_EQ(std::string(error.what()), "creat open fail: " + prefix + "-missing-0.log");
  }
}

}  // namespace
}  // namespace kelvaro
