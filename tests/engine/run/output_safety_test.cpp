// Where a task's files exist and under which names: inputs hold a descriptor
// only while their run reads them, outputs appear under their final name
// only once complete and never over an existing file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

std::string ReadAll(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int OpenDescriptors() {
  int count = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class OutputSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tm::EnsureLibraries(); }
  void SetUp() override {
    engine.Prepare();
    engine.Settings.Verbose = -1;
  }
  void Open(const std::string &input, const std::string &output, const std::string &outputOptions = {}) {
    ASSERT_TRUE(engine.OpenInputFile(input)) << engine.SetupErrorText;
    engine.ApplyOptionText(outputOptions);
    ASSERT_TRUE(engine.OpenOutputFile(output)) << engine.SetupErrorText;
  }
  // The run's failure message, or empty text when it succeeded.
  std::string Run() {
    std::string message;
    try {
      engine.Transcode();
    } catch (const FFMpegException &error) {
      message = error.what();
    }
    return message;
  }
  tm::TempDir dir;
  TCustomFFmpeg engine;
};

TEST_F(OutputSafety, ANameTakenAfterSetUpIsNeverOverwritten) {
  const std::string input = tm::WriteTone(dir / "in.wav", tm::WavTone());
  const fs::path planned = dir / "out.flac";
  struct Case {
    const char *name;
    bool withRule;
    std::string written;  // empty: the run fails
  };
  for (const Case &c : {Case{"next name of the rule", true, (dir / "out [1].flac").string()},
                        Case{"no rule", false, ""}}) {
    SCOPED_TRACE(c.name);
    engine.Prepare();
    engine.Settings.Verbose = -1;
    Open(input, planned.string(), "acodec=flac");
    if (c.withRule)
      engine.Files.OutputFiles[0].NameRule = [&](int attempt) {
        return attempt == 0 ? planned.string() : (dir / ("out [" + std::to_string(attempt) + "].flac")).string();
      };
    // Another program takes the name while this task waits for its turn.
    std::ofstream(planned) << "someone else's file";
    const std::string message = Run();
    const std::string written = engine.OutputFileName(0);
    engine.ReleaseTaskResources();

    EXPECT_EQ(ReadAll(planned), "someone else's file");
    if (c.withRule) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(written, c.written);
      EXPECT_NEAR(tm::DecodeFile(written).First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 2.0, 0.01);
      EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"in.wav", "out [1].flac", "out.flac"}));
      fs::remove(written);
    } else {
      EXPECT_EQ(message, "Could not open '" + planned.string() + "': File exists");
      EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"in.wav", "out.flac"})) << "temporary file left";
    }
    fs::remove(planned);
  }
}

TEST_F(OutputSafety, AFailedRunLeavesNoFileAndAStoppedOneKeepsAWholeFileMarkedPartial) {
  const std::string input = tm::WriteTone(dir / "in.wav", tm::WavTone());
  const std::string output = (dir / "out.flac").string();
  // A muxer that refuses its stream once the file exists: FLAC in MP3.
  Open(input, (dir / "out.mp3").string(), "acodec=flac");
  EXPECT_EQ(Run().rfind("Could not write header for output file #0 (incorrect codec parameters ?): ", 0), 0u);
  engine.ReleaseTaskResources();
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"in.wav"});

  // Stopped after its first packets: trailer written, file published, but
  // never under the name a finished file has.
  engine.Prepare();
  engine.Settings.Verbose = -1;
  Open(input, output, "acodec=flac");
  engine.OnProgress = [this](TCustomFFmpeg *, int, int, int, float, float, int64_t, int) { engine.Stop(); };
  engine.ProgressInterval = 0;
  EXPECT_EQ(Run(), "");
  engine.ReleaseTaskResources();
  EXPECT_FALSE(engine.Completed);
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"in.wav", "out (partial).flac"}));
  const tm::StreamFacts audio = tm::DecodeFile((dir / "out (partial).flac").string()).First(AVMEDIA_TYPE_AUDIO);
  EXPECT_GT(audio.DecodedSeconds(), 0.0);
  EXPECT_LT(audio.DecodedSeconds(), 2.0);
  EXPECT_NEAR(audio.containerSeconds, audio.DecodedSeconds(), 0.01) << "the trailer was written";

  // A caller that will run the conversion again wants nothing under any
  // name until it is complete.
  std::filesystem::remove(dir / "out (partial).flac");
  engine.Prepare();
  engine.Settings.Verbose = -1;
  engine.KeepStoppedOutputs = false;
  Open(input, output, "acodec=flac");
  engine.OnProgress = [this](TCustomFFmpeg *, int, int, int, float, float, int64_t, int) { engine.Stop(); };
  engine.ProgressInterval = 0;
  EXPECT_EQ(Run(), "");
  engine.ReleaseTaskResources();
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"in.wav"});
}

// The input's descriptor is closed after set-up and opened again by the run;
// the demuxer must go on exactly where it stood.
TEST_F(OutputSafety, ARunReadsTheSameDataAfterItsInputWasClosed) {
  struct Case {
    const char *name;
    std::string input;
    std::string inputOptions;
  };
  tm::ToneSpec flac = tm::FlacTone();
  const std::vector<Case> cases = {
      {"wav", tm::WriteTone(dir / "in.wav", tm::WavTone()), ""},
      {"flac", tm::WriteTone(dir / "in.flac", flac), ""},
      {"wav from 0.5 s", (dir / "in.wav").string(), "ss=0.5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = (dir / (std::string(c.name) + " out.wav")).string();
    engine.Prepare();
    engine.Settings.Verbose = -1;
    engine.ApplyOptionText(c.inputOptions);
    Open(c.input, output, "acodec=pcm_s16le");
    EXPECT_EQ(Run(), "");
    engine.ReleaseTaskResources();

    tm::DecodeOptions keep;
    keep.keepSamples = true;
    const auto source = tm::DecodeFile(c.input, keep).First(AVMEDIA_TYPE_AUDIO).samples;
    const auto result = tm::DecodeFile(output, keep).First(AVMEDIA_TYPE_AUDIO).samples;
    const size_t skipped = c.inputOptions.empty() ? 0 : 44100 / 2 * 2;
    ASSERT_EQ(result.size() + skipped, source.size());
    EXPECT_TRUE(std::equal(result.begin(), result.end(), source.begin() + static_cast<long>(skipped)));
  }
}

TEST_F(OutputSafety, TasksWaitingToRunHoldNoDescriptors) {
  const std::string input = tm::WriteTone(dir / "in.ogg", tm::OggTone());
  std::vector<std::unique_ptr<TCustomFFmpeg>> tasks;
  auto addTask = [&](int i) {
    auto task = std::make_unique<TCustomFFmpeg>();
    task->Prepare();
    task->Settings.Verbose = -1;
    ASSERT_TRUE(task->OpenInputFile(input)) << task->SetupErrorText;
    ASSERT_TRUE(task->OpenOutputFile((dir / ("out" + std::to_string(i) + ".mp3")).string())) << task->SetupErrorText;
    tasks.push_back(std::move(task));
  };
  addTask(0);  // the libraries' own one-time set-up
  const int before = OpenDescriptors();
  for (int i = 1; i <= 40; ++i) addTask(i);
  EXPECT_EQ(OpenDescriptors(), before);
  // And each of them still runs.
  tasks.back()->Transcode();
  tasks.back()->ReleaseTaskResources();
  EXPECT_NEAR(tm::DecodeFile(dir / "out40.mp3").First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 2.0, 0.1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(OutputSafety, AnInputThatCannotBeOpenedAgainFailsTheRunWithTheCause) {
  const std::string input = tm::WriteTone(dir / "in.wav", tm::WavTone());
  // Gone between set-up and run: not a silent end of input.
  Open(input, (dir / "gone.flac").string(), "acodec=flac");
  fs::rename(input, dir / "moved.wav");
  EXPECT_EQ(Run(), input + ": no such file or directory");
  engine.ReleaseTaskResources();
  fs::rename(dir / "moved.wav", input);

  // No descriptor left when the run starts.
  engine.Prepare();
  engine.Settings.Verbose = -1;
  Open(input, (dir / "full.flac").string(), "acodec=flac");
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  const std::string message = Run();
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  engine.ReleaseTaskResources();
  EXPECT_EQ(message, input + ": Error while opening file: Too many open files");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"in.wav"});
}


// A folder nobody may change any more, the administrator included
// (immutable when run as root, read-only otherwise); false when the system
// does not allow it.
bool LockFolder(const fs::path &folder, bool locked) {
  if (geteuid() != 0) return chmod(folder.c_str(), locked ? 0555 : 0755) == 0;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = locked ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// The folder turns read-only while the run writes: the complete result can
// be neither published nor removed, and the message says so and where it is.
TEST_F(OutputSafety, AResultThatCannotBePublishedSaysWhyAndWhereItWasLeft) {
  const std::string input = tm::WriteTone(dir / "in.wav", tm::WavTone());
  const fs::path folder = dir / "out";
  fs::create_directories(folder);
  const std::string output = (folder / "out.flac").string();
  Open(input, output, "acodec=flac");
  bool locked = false;
  engine.ProgressInterval = 0;
  engine.OnProgress = [&](TCustomFFmpeg *, int, int, int, float, float, int64_t, int) {
    if (!locked) locked = LockFolder(folder, true);
  };
  const std::string message = Run();
  engine.ReleaseTaskResources();
  const std::vector<std::string> left = Names(folder);
  if (locked) LockFolder(folder, false);
  if (!locked) GTEST_SKIP() << "the folder cannot be made read-only here";

  ASSERT_EQ(left.size(), 1u);
  const std::string temporary = (folder / left[0]).string();
  EXPECT_EQ(message.rfind("Could not publish '" + output + "': ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("; the complete result is left as '" + temporary + "'")) << message;
  EXPECT_NEAR(tm::DecodeFile(temporary).First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 2.0, 0.01);
}

}  // namespace
}  // namespace kelvaro
