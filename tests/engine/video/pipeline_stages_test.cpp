// Runs with the encode+mux stage on its own thread against the same runs on
// the run thread alone ("stages=0"): the same bytes, the same hook calls,
// and stop, pause and the recording time behaving as they do without it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/video/video_bitmap.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

std::string Bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PipelineStages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tm::EnsureLibraries(); }

  void SetUp() override { Restart(); }
  void TearDown() override { engine.ReleaseTaskResources(); }

  // A fresh task.
  void Restart() {
    engine.ReleaseTaskResources();
    engine.Prepare();
    engine.Settings.Verbose = 2;  // the stages' busy line
    // A report every pass: it reads what the stage publishes while it runs.
    engine.ProgressInterval = 0;
    engine.OnLog = [this](TCustomFFmpeg *, int, const std::string &text) {
      std::lock_guard lock(logMutex);
      if (text.rfind("stages:", 0) == 0) ++stageLines;
    };
    std::lock_guard lock(logMutex);
    stageLines = 0;
  }

  // Converts with the options given and the stages on or off; the engine's
  // error, empty when none. One thread per codec either way, so that the
  // encoders are deterministic (and under ThreadSanitizer the codecs' own
  // hand-overs, inside the uninstrumented libraries, stay out of its
  // sight): a share of one processor without the stages, of two with them,
  // one of which the stage takes.
  std::string Run(const std::string &input, const std::string &output, const std::string &options, bool stages) {
    engine.Settings.ThreadCount = stages ? 2 : 1;
    if (!engine.OpenInputFile(input)) return engine.SetupErrorText;
    engine.ApplyOptionText(options + (stages ? "\nstages=1" : "\nstages=0"));
    if (!engine.OpenOutputFile(output)) return engine.SetupErrorText;
    std::string error;
    try {
      engine.Transcode();
    } catch (const FFMpegException &e) {
      error = e.what();
    }
    engine.ReleaseTaskResources();
    return error;
  }

  int StageLines() {
    std::lock_guard lock(logMutex);
    return stageLines;
  }

  tm::TempDir dir;
  TCustomFFmpeg engine;
  std::mutex logMutex;
  int stageLines = 0;
};

// Paints a square whose place moves with the picture number, so that a
// picture reaching the wrong slot changes the bytes.
void PaintMarker(THookBitmap &bitmap, int frameNumber) {
  const int size = 16;
  const int x0 = (frameNumber * 7) % std::max(1, bitmap.Width() - size);
  for (int y = 0; y < size && y < bitmap.Height(); ++y)
    std::memset(bitmap.ScanLine(y) + x0 * 3, frameNumber * 13 % 256, size * 3);
}

// Every profile the stage serves, with and without the hooks and a filter
// chain: the file is byte for byte what the run thread alone writes, the
// hooks see the same pictures, and only the staged run reports its stages.
TEST_F(PipelineStages, OutputIsByteIdenticalWithAndWithoutTheStages) {
  struct Profile {
    const char *name;
    tm::VideoSpec source;
    const char *extension;
    const char *options;
  };
  tm::VideoSpec withMp3 = tm::AviVideo();
  tm::VideoSpec withAac = tm::Mp4Video();
  for (tm::VideoSpec *spec : {&withMp3, &withAac}) {
    spec->width = 176;
    spec->height = 144;
    spec->seconds = 1.6;
  }
  const Profile profiles[] = {
      {"mpeg4 in mp4", withAac, "mp4", "vcodec=mpeg4\nqscale=4\nacodec=aac\ns=160x120"},
      {"mpeg4 in avi", withMp3, "avi", "vcodec=mpeg4\nb=300k\nacodec=libmp3lame\nr=30"},
      {"mpeg4 in avi, sound copied", withMp3, "avi", "vcodec=mpeg4\nqscale=5\nacodec=copy"},
      // libx264 keeps its whole share beside the stage (its own pool does
      // the work): one thread is asked of it here.
      {"h264", withAac, "mp4", "vcodec=libx264\ncrf=30\nx264-params=threads=1\nacodec=aac\ns=128x96"},
      {"wmv", withMp3, "wmv", "vcodec=wmv2\nb=300k\nacodec=wmav2\nar=44100"},
      {"flv", withMp3, "flv", "vcodec=flv\nb=300k\nacodec=libmp3lame\nar=22050"},
  };
  enum class Hooks { None, Custom, Module };
  struct Variant {
    const char *name;
    Hooks hooks;
    bool filters;
  };
  const Variant variants[] = {{"plain", Hooks::None, false},
                              {"custom hook", Hooks::Custom, false},
                              {"hook module", Hooks::Module, false},
                              {"filters", Hooks::None, true},
                              {"custom hook and filters", Hooks::Custom, true}};
  int file = 0;
  for (const Profile &profile : profiles) {
    const std::string input = tm::WriteVideo(dir / (std::to_string(file++) + "-source." +
                                                    (profile.source.audioTrack.codec == "aac" ? "mp4" : "avi")),
                                             profile.source);
    for (const Variant &variant : variants) {
      SCOPED_TRACE(std::string(profile.name) + ", " + variant.name);
      std::string options = profile.options;
      if (variant.hooks == Hooks::Module) options += std::string("\nvhook=") + KELVARO_TEST_HOOK + " black";
      if (variant.filters) options += "\nvfilters=hflip,drawbox=x=10:y=10:w=20:h=20:color=red";
      std::string outputs[2];
      std::vector<int> hookCalls[2];
      for (const bool stages : {false, true}) {
        Restart();
        if (variant.hooks == Hooks::Custom)
          engine.OnCustomHook = [&, stages](TCustomFFmpeg *, THookBitmap *bitmap, int frameNumber, int64_t, bool &,
                                            bool &) {
            hookCalls[stages].push_back(frameNumber);
            PaintMarker(*bitmap, frameNumber);
          };
        const std::string output =
            (dir / (std::to_string(file++) + (stages ? "-on." : "-off.") + profile.extension)).string();
        ASSERT_EQ(Run(input, output, options, stages), "");
        engine.OnCustomHook = nullptr;
        EXPECT_EQ(StageLines(), stages ? 1 : 0);
        outputs[stages] = Bytes(output);
      }
      ASSERT_GT(outputs[0].size(), 1000u);
      EXPECT_TRUE(outputs[0] == outputs[1]) << "sizes " << outputs[0].size() << " and " << outputs[1].size();
      EXPECT_EQ(hookCalls[0], hookCalls[1]);
      if (variant.hooks == Hooks::Custom) {
        EXPECT_FALSE(hookCalls[1].empty());
      }
    }
  }
}

// The recording time ends a staged run where it ends a run without the
// stages (pictures and sound alike), and stages are left out where the
// muxer would have to answer at once (size limit, statistics file).
TEST_F(PipelineStages, LimitsEndTheRunWhereTheyDoWithoutTheStages) {
  tm::VideoSpec spec = tm::AviVideo();
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 4;
  const std::string input = tm::WriteVideo(dir / "source.avi", spec);
  struct Case {
    const char *name;
    const char *options;
    bool staged;
  };
  const Case cases[] = {
      {"recording time", "t=1.2", true},
      {"frame limit", "vframes=17", true},
      {"size limit", "fs=40000", false},
      {"statistics file", "vstats_file=", false},
  };
  int file = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string options = std::string("vcodec=mpeg4\nqscale=3\nacodec=libmp3lame\n") + c.options;
    if (std::string(c.options) == "vstats_file=") options += (dir / "stats.log").string();
    std::string outputs[2];
    for (const bool stages : {false, true}) {
      Restart();
      const std::string output = (dir / (std::to_string(file++) + ".avi")).string();
      ASSERT_EQ(Run(input, output, options, stages), "");
      EXPECT_EQ(StageLines(), stages && c.staged ? 1 : 0);
      outputs[stages] = Bytes(output);
      if (std::string(c.name) == "recording time") {
        const tm::MediaFacts facts = tm::DecodeFile(output);
        EXPECT_EQ(facts.First(AVMEDIA_TYPE_VIDEO).decodedFrames, 30);
        EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 1.2, 0.1);
      }
      if (std::string(c.name) == "frame limit") {
        EXPECT_EQ(tm::DecodeFile(output).First(AVMEDIA_TYPE_VIDEO).decodedFrames, 17);
      }
    }
    // Left out, the run is the one-thread run on a larger share.
    if (c.staged) {
      EXPECT_TRUE(outputs[0] == outputs[1]) << "sizes " << outputs[0].size() << " and " << outputs[1].size();
    }
  }
}

// A muxer that refuses a packet on the stage's thread (a copied sound packet
// whose time goes back, kept as it is) ends the run with the error the run
// thread alone raises, and leaves no finished file behind.
TEST_F(PipelineStages, AMuxerErrorOnTheStageEndsTheRunWithItsText) {
  tm::VideoSpec spec = tm::AviVideo();
  spec.codec = "flv";
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 3;
  const std::string input = tm::WriteVideo(dir / "source.flv", spec);
  tm::PatchFlvTime(input, AVMEDIA_TYPE_AUDIO, 40, 5.0);
  std::string errors[2];
  for (const bool stages : {false, true}) {
    Restart();
    const std::string output = (dir / (stages ? "on.avi" : "off.avi")).string();
    errors[stages] = Run(input, output, "vcodec=mpeg4\nqscale=3\nacodec=copy\ncopyts", stages);
    EXPECT_FALSE(fs::exists(output));
  }
  EXPECT_NE(errors[0].find("av_interleaved_write_frame()"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], errors[0]);
}

// A stop from the custom hook, and one from another thread while the run
// is paused, both leave a finished file that decodes to the end, shorter
// than the source; a pause holds the run (no picture moves on) until it is
// resumed, and the resumed run completes.
TEST_F(PipelineStages, StopAndPauseLeaveFinishedFiles) {
  tm::VideoSpec spec = tm::AviVideo();
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 8;  // 200 pictures
  const std::string input = tm::WriteVideo(dir / "source.avi", spec);
  const std::string options = "vcodec=mpeg4\nqscale=3\nacodec=libmp3lame";

  {
    SCOPED_TRACE("stop from the hook");
    std::atomic<int> pictures{0};
    engine.OnCustomHook = [&](TCustomFFmpeg *sender, THookBitmap *, int frameNumber, int64_t, bool &update,
                              bool &) {
      update = false;
      ++pictures;
      if (frameNumber == 40) sender->Stop();
    };
    ASSERT_EQ(Run(input, (dir / "hook.avi").string(), options, true), "");
    engine.OnCustomHook = nullptr;
    EXPECT_FALSE(engine.Completed);
    EXPECT_EQ(StageLines(), 1);
    const tm::MediaFacts facts = tm::DecodeFile(dir / "hook (partial).avi");
    const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.decodeErrors, 0);
    EXPECT_EQ(pictures.load(), 40);
    EXPECT_GE(video.decodedFrames, 35);
    EXPECT_LE(video.decodedFrames, 40);
  }

  for (const bool stopWhilePaused : {false, true}) {
    SCOPED_TRACE(stopWhilePaused ? "stop while paused" : "pause and resume");
    Restart();
    std::atomic<int> pictures{0};
    std::mutex mutex;
    std::condition_variable pausedNow;
    bool paused = false;
    engine.OnCustomHook = [&](TCustomFFmpeg *sender, THookBitmap *, int frameNumber, int64_t, bool &update,
                              bool &) {
      update = false;
      ++pictures;
      if (frameNumber != 50) return;
      sender->Gate.Pause();
      std::lock_guard lock(mutex);
      paused = true;
      pausedNow.notify_all();
    };
    const std::string name = stopWhilePaused ? "paused-stop" : "paused";
    std::string error = "not run";
    std::thread worker([&] { error = Run(input, (dir / (name + ".avi")).string(), options, true); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(pausedNow.wait_for(lock, std::chrono::seconds(60), [&] { return paused; }));
    }
    // The picture that paused the run is the last one its hook sees until
    // the gate opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pictures.load(), 50);
    if (stopWhilePaused) {
      engine.Stop();
    } else {
      engine.Gate.Resume();
    }
    worker.join();
    engine.OnCustomHook = nullptr;
    EXPECT_EQ(error, "");
    EXPECT_EQ(engine.Completed, !stopWhilePaused);
    const std::string output =
        (dir / (stopWhilePaused ? name + " (partial).avi" : name + ".avi")).string();
    const tm::MediaFacts facts = tm::DecodeFile(output);
    const tm::StreamFacts &video = facts.First(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.decodeErrors, 0);
    if (stopWhilePaused) {
      EXPECT_GE(video.decodedFrames, 45);
      EXPECT_LE(video.decodedFrames, 50);
    } else {
      EXPECT_NEAR(video.decodedFrames, 200, 1);
      EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 8.0, 0.2);
    }
  }
}

}  // namespace
}  // namespace kelvaro
