// kelvaro-convert under stress: runs racing into one folder, failures in the
// middle of a file, interrupted and killed runs, long batches under a small
// open-file limit. What must hold: nothing lost, nothing cut or empty under
// an output name, and every file reported under the name it was written to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

// One kelvaro-convert process with its stdout and stderr on one pipe.
class Converter {
 public:
  struct Limits {
    std::optional<rlim_t> openFiles;  // soft and hard
    std::optional<rlim_t> fileSize;   // bytes, soft and hard
  };

  // Holds processes between fork and exec until Open(), so that several
  // start at the same moment.
  class StartGate {
   public:
    StartGate() {
      if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    }
    ~StartGate() { Open(); }
    void Open() {
      for (int &fd : fds_)
        if (fd >= 0) close(std::exchange(fd, -1));
    }
    void WaitInChild() {
      close(fds_[1]);
      char c;
      while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
      }
      close(fds_[0]);
    }

   private:
    int fds_[2] = {-1, -1};
  };

  Converter(const std::vector<std::string> &arguments, const Limits &limits = {}, StartGate *gate = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {KELVARO_CONVERT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = fork();
    if (pid_ == 0) {
      if (gate) gate->WaitInChild();
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (limits.openFiles) {
        const rlimit limit{*limits.openFiles, *limits.openFiles};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (limits.fileSize) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const rlimit limit{*limits.fileSize, *limits.fileSize};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::vector<char *> raw;
      for (std::string &argument : argv) raw.push_back(argument.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Converter() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_) fclose(out_);
  }

  // Reads output until a line contains `text`; false at the end of output.
  bool ReadUntil(const std::string &text) {
    char line[4096];
    while (fgets(line, sizeof line, out_)) {
      output_ += line;
      if (std::strstr(line, text.c_str())) return true;
    }
    return false;
  }
  void Signal(int number) { kill(pid_, number); }
  // Exit status, or 128 + signal.
  int Wait() {
    char buffer[4096];
    size_t read;
    while ((read = fread(buffer, 1, sizeof buffer, out_)) > 0) output_.append(buffer, read);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string &Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  FILE *out_ = nullptr;
  bool waited_ = false;
  std::string output_;
};

// Every "converted: <input> -> <output>" line of a run.
std::vector<std::string> ReportedOutputs(const std::string &output) {
  std::vector<std::string> names;
  const std::regex line("converted: [^\n]* -> ([^\n]*)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

std::vector<fs::path> FilesIn(const fs::path &folder) {
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (const auto &entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

class ConvertSafety : public ::testing::Test {
 protected:
  void SetUp() override { tm::EnsureLibraries(); }
  std::string Tone(const fs::path &file, double seconds, const std::string &codec = "libvorbis") {
    tm::ToneSpec spec = tm::OggTone();
    spec.seconds = seconds;
    spec.codec = codec;
    fs::create_directories(file.parent_path());
    return tm::WriteTone(file, spec);
  }
  // No output name holds an empty or cut file, and no temporary file is
  // left. FLAC tells a finished file from a cut one: its trailer writes the
  // sample count into the header, which a cut file lacks.
  void ExpectOnlyFinishedFlacOutputs(const fs::path &folder, double sourceSeconds) {
    for (const fs::path &file : FilesIn(folder)) {
      SCOPED_TRACE(file.string());
      EXPECT_NE(file.filename().string().front(), '.') << "temporary file left behind";
      const tm::MediaFacts facts = tm::DecodeFile(file);
      const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
      EXPECT_EQ(audio.decodeErrors, 0);
      EXPECT_GT(audio.DecodedSeconds(), 0.0);
      EXPECT_LE(audio.DecodedSeconds(), sourceSeconds + 0.01);
      EXPECT_NEAR(audio.containerSeconds, audio.DecodedSeconds(), 0.01) << "no trailer: a cut file";
    }
  }
  tm::TempDir dir_;
};

TEST_F(ConvertSafety, TwoRunsIntoOneFolderKeepBothResultsUnderTheNamesTheyReport) {
  // Two runs start at the same moment with the same source names, one in
  // the opposite order of the other, so that somewhere in the middle both
  // plan the same name at the same time. Each run's sources have their own
  // length, which tells whose file a name holds. Quick to open (WAV) and
  // quick to write (FLAC), so the runs spend their time planning.
  constexpr int kNames = 100;
  tm::ToneSpec spec = tm::WavTone();
  spec.seconds = 0.05;
  const std::string shortTone = tm::WriteTone(dir_ / "short.wav", spec);
  spec.seconds = 0.1;
  const std::string longTone = tm::WriteTone(dir_ / "long.wav", spec);
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  std::vector<std::string> forward, backward;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "song" + std::to_string(i) + ".wav";
    fs::copy_file(shortTone, dir_ / "a" / name);
    fs::copy_file(longTone, dir_ / "b" / name);
    forward.push_back((dir_ / "a" / name).string());
    backward.insert(backward.begin(), (dir_ / "b" / name).string());
  }
  // Where the two meet varies; the race is run several times.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const fs::path out = dir_ / ("out" + std::to_string(round));
    std::vector<std::string> oneArguments = {"--jobs", "1", "--format", "flac", "--output", out.string()};
    std::vector<std::string> twoArguments = oneArguments;
    oneArguments.insert(oneArguments.end(), forward.begin(), forward.end());
    twoArguments.insert(twoArguments.end(), backward.begin(), backward.end());
    Converter::StartGate gate;
    Converter one(oneArguments, {}, &gate);
    Converter two(twoArguments, {}, &gate);
    gate.Open();
    ASSERT_EQ(one.Wait(), 0) << one.Output();
    ASSERT_EQ(two.Wait(), 0) << two.Output();
    const auto oneNames = ReportedOutputs(one.Output());
    const auto twoNames = ReportedOutputs(two.Output());
    ASSERT_EQ(oneNames.size(), static_cast<size_t>(kNames)) << one.Output();
    ASSERT_EQ(twoNames.size(), static_cast<size_t>(kNames)) << two.Output();
    std::set<std::string> all(oneNames.begin(), oneNames.end());
    all.insert(twoNames.begin(), twoNames.end());
    EXPECT_EQ(all.size(), 2u * kNames) << "two results reported under one name";
    EXPECT_EQ(FilesIn(out).size(), 2u * kNames);
    for (const auto &[names, seconds] : {std::pair{oneNames, 0.05}, std::pair{twoNames, 0.1}})
      for (const std::string &name : names)
        EXPECT_NEAR(tm::DecodeFile(name).First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), seconds, 0.001) << name;
  }
}

// A run that fails in the middle of writing leaves nothing under the output
// name, and says why.
TEST_F(ConvertSafety, AFailedOutputLeavesNoFileAndNamesTheCause) {
  const std::string input = Tone(dir_ / "long.ogg", 30.0);
  struct Case {
    const char *name;
    bool fullDisk;  // a 64 KiB file system; otherwise a 64 KiB file-size limit
    const char *cause;
  };
  for (const Case &c : {Case{"full disk", true, "No space left on device"},
                        Case{"file too large", false, "File too large"}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / (c.fullDisk ? "small-disk" : "limited");
    fs::create_directories(out);
    if (c.fullDisk && mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k") != 0) {
      std::printf("no tmpfs can be mounted here (%s); the full disk is left out\n", std::strerror(errno));
      continue;
    }
    Converter::Limits limits;
    if (!c.fullDisk) limits.fileSize = 64 * 1024;
    Converter run({"--output", out.string(), input}, limits);
    const int status = run.Wait();
    const auto leftover = FilesIn(out);
    if (c.fullDisk) umount(out.c_str());
    EXPECT_EQ(status, 1) << run.Output();
    EXPECT_NE(run.Output().find("0 converted, 1 failed"), std::string::npos) << run.Output();
    EXPECT_NE(run.Output().find(c.cause), std::string::npos) << run.Output();
    EXPECT_TRUE(leftover.empty()) << leftover.front();
  }
}

TEST_F(ConvertSafety, AMuxerThatRefusesTheStreamLeavesNoFile) {
  // Vorbis copied into MP3: the muxer refuses it once the file is open.
  const std::string input = Tone(dir_ / "in.ogg", 1.0);
  Converter run({"--option", "acodec=copy", "--output", (dir_ / "out").string(), input});
  EXPECT_EQ(run.Wait(), 1) << run.Output();
  EXPECT_NE(run.Output().find("Could not write header for output file #0 (incorrect codec parameters ?): "),
            std::string::npos)
      << run.Output();
  EXPECT_TRUE(FilesIn(dir_ / "out").empty());
}

// ASF whose header is complete and whose data object holds no packet.
std::string WriteAsfWithoutPackets(const fs::path &file, const fs::path &whole) {
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t headerSize = 0;
  std::memcpy(&headerSize, bytes.data() + 16, sizeof headerSize);  // little-endian object size
  bytes.resize(static_cast<size_t>(headerSize) + 50);              // and the data object's own header
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

TEST_F(ConvertSafety, NothingDecodedIsAFailureAndLeavesNoFile) {
  const std::string tone = Tone(dir_ / "tone.ogg", 2.0);
  const std::string asf = WriteAsfWithoutPackets(dir_ / "empty.asf", Tone(dir_ / "whole.asf", 1.0, "wmav2"));
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"start past the end", {"--option", "ss=99999", tone}, "the start time is past the end of " + tone},
      {"no packet", {asf}, "no audio or video could be decoded from " + asf},
      {"no packet into AAC", {"--format", "aac", asf}, "no audio or video could be decoded from " + asf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "out";
    std::vector<std::string> arguments = {"--output", out.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Converter run(arguments);
    EXPECT_EQ(run.Wait(), 1) << run.Output();
    EXPECT_EQ(run.Output().find("converted:"), std::string::npos) << run.Output();
    EXPECT_NE(run.Output().find("0 converted, 1 failed, 0 stopped"), std::string::npos) << run.Output();
    EXPECT_NE(run.Output().find("  failed: " + c.arguments.back() + ": " + c.message), std::string::npos)
        << run.Output();
    EXPECT_TRUE(FilesIn(out).empty());
  }
}

class InterruptedRun : public ConvertSafety {
 protected:
  static constexpr double kSeconds = 20.0;
  std::vector<std::string> Batch(int count, const fs::path &out) {
    std::vector<std::string> arguments = {"--jobs", "1", "--format", "flac", "--output", out.string()};
    const fs::path first = dir_ / "in/0.ogg";
    if (!fs::exists(first)) Tone(first, kSeconds);
    arguments.push_back(first.string());
    for (int i = 1; i < count; ++i) {
      const fs::path copy = dir_ / "in" / (std::to_string(i) + ".ogg");
      if (!fs::exists(copy)) fs::copy_file(first, copy);
      arguments.push_back(copy.string());
    }
    return arguments;
  }
};

TEST_F(InterruptedRun, SigtermStopsLikeCtrlCAndKeepsTheStoppedFileWhole) {
  Converter run(Batch(10, dir_ / "out"));
  ASSERT_TRUE(run.ReadUntil("converting: ")) << run.Output();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 1) << run.Output();
  EXPECT_NE(run.Output().find(" stopped\n"), std::string::npos) << run.Output();
  EXPECT_NE(run.Output().find("  stopped: "), std::string::npos) << run.Output();
  // Queued files were never created; finished ones are whole; the one that
  // was running is a valid, shorter file (or absent when nothing was written)
  // under the partial name, which the summary gives.
  EXPECT_LT(FilesIn(dir_ / "out").size(), 10u);
  ExpectOnlyFinishedFlacOutputs(dir_ / "out", kSeconds);
  for (const fs::path &file : FilesIn(dir_ / "out")) {
    const tm::MediaFacts facts = tm::DecodeFile(file);
    if (facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds() >= kSeconds - 0.05) continue;
    SCOPED_TRACE(file.string());
    EXPECT_NE(file.filename().string().find(" (partial).flac"), std::string::npos) << "a cut file named as finished";
    EXPECT_NE(run.Output().find(file.filename().string() + "\n"), std::string::npos) << run.Output();
  }
}

TEST_F(InterruptedRun, ASecondInterruptQuitsAtOnceLeavingNoEmptyOrCutFile) {
  // The second Ctrl-C must arrive before the stopped run has ended by
  // itself; should it come too late, the run is tried again.
  bool quitAtOnce = false;
  for (int attempt = 0; attempt < 5 && !quitAtOnce; ++attempt) {
    SCOPED_TRACE(attempt);
    const fs::path out = dir_ / ("out" + std::to_string(attempt));
    Converter run(Batch(10, out));
    ASSERT_TRUE(run.ReadUntil("converting: ")) << run.Output();
    run.Signal(SIGINT);
    // Two signals sent at once may arrive as one; the second follows the
    // first one's answer.
    ASSERT_TRUE(run.ReadUntil("Ctrl-C again")) << run.Output();
    run.Signal(SIGINT);
    const int status = run.Wait();
    EXPECT_TRUE(status == 130 || status == 1) << status << run.Output();
    quitAtOnce = status == 130;
    ExpectOnlyFinishedFlacOutputs(out, kSeconds);
  }
  EXPECT_TRUE(quitAtOnce);
}

TEST_F(ConvertSafety, ABatchLargerThanTheOpenFileLimitConvertsWhole) {
  // The hard limit too, so that raising the soft one cannot help: only the
  // running tasks may hold files.
  constexpr int kFiles = 80;
  std::vector<std::string> arguments = {"--jobs", "2", "--format", "flac", "--output", (dir_ / "out").string()};
  const std::string first = Tone(dir_ / "in/0.ogg", 0.2);
  arguments.push_back(first);
  for (int i = 1; i < kFiles; ++i) {
    const fs::path copy = dir_ / "in" / (std::to_string(i) + ".ogg");
    fs::copy_file(first, copy);
    arguments.push_back(copy.string());
  }
  Converter::Limits limits;
  limits.openFiles = 48;
  Converter run(arguments, limits);
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_NE(run.Output().find(std::to_string(kFiles) + " converted, 0 failed, 0 stopped"), std::string::npos)
      << run.Output();
  EXPECT_EQ(FilesIn(dir_ / "out").size(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace kelvaro
