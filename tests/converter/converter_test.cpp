#include "converter/component.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "converter/task.h"
#include "platform/processors.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace tm = testmedia;
using namespace std::chrono_literals;

struct TerminateRecord {
  int index;
  bool finished;
  bool exception;
  std::string message;
  uint32_t thread;
};

// Collects the component's events; the test thread waits for the final one.
class EventLog {
 public:
  void Attach(TCustomFFmpegVCL &component) {
    component.OnTerminate = [this](int index, bool finished, bool exception, const std::string &message) {
      std::lock_guard lock(mutex_);
      terminates_.push_back({index, finished, exception, message, CurrentThreadId()});
      changed_.notify_all();
    };
    component.OnProgress = [this](int index, int, int, int durationMs, float, float, int64_t, int) {
      std::lock_guard lock(mutex_);
      progress_.push_back({index, durationMs, std::chrono::steady_clock::now()});
    };
    component.OnLog = [this](int index, TLogLevel level, const std::string &text) {
      std::lock_guard lock(mutex_);
      logs_.push_back({index, level, text});
    };
  }
  bool WaitForEnd(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !terminates_.empty() && terminates_.back().index == -1; });
  }
  std::vector<TerminateRecord> Terminates() {
    std::lock_guard lock(mutex_);
    return terminates_;
  }
  struct Progress {
    int index;
    int durationMs;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Progress> ProgressReports() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  struct Line {
    int index;
    TLogLevel level;
    std::string text;
  };
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return logs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TerminateRecord> terminates_;
  std::vector<Progress> progress_;
  std::vector<Line> logs_;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ConverterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tm::EnsureLibraries();
    ASSERT_TRUE(component_.LoadLibraries(DefaultLibraryFolder(), true)) << component_.LastErrorText();
    component_.SetLogLevel(llError);
    events_.Attach(component_);
  }

  std::string Tone(const std::string &name, double seconds) {
    tm::ToneSpec spec = tm::WavTone();
    spec.seconds = seconds;
    return tm::WriteTone(dir_.Path() / name, spec);
  }

  // Adds one WAV → FLAC task; FLAC output is deterministic, so runs can be
  // compared byte for byte.
  int AddFlacTask(const std::string &input, const std::string &output, const std::string &extOptions = {}) {
    const int index = component_.AddInput(input);
    EXPECT_GE(index, 0) << component_.LastErrorText();
    TOutputOptions options;
    options.AudioCodec = "flac";
    options.ExtOptions = extOptions;
    EXPECT_TRUE(component_.SetOutput(index, output, &options)) << component_.LastErrorText();
    return index;
  }

  tm::TempDir dir_;
  VARUDAradivaze component_;
  EventLog events_;
};

TEST_F(ConverterRun, ThreeTasksEndInOrderThenTheRunEnds) {
  for (int i = 0; i < 3; ++i)
    AddFlacTask(Tone("in" + std::to_string(i) + ".wav", 0.5), (dir_.Path() / ("out" + std::to_string(i) + ".flac")).string());
  component_.Start(1);
  ASSERT_TRUE(events_.WaitForEnd());
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(terminates[i].index, i);
    EXPECT_TRUE(terminates[i].finished);
    EXPECT_FALSE(terminates[i].exception) << terminates[i].message;
  }
  EXPECT_EQ(terminates[3].index, -1);
  EXPECT_TRUE(terminates[3].finished);
  for (int i = 0; i < 3; ++i) {
    const auto facts = tm::DecodeFile(dir_.Path() / ("out" + std::to_string(i) + ".flac"));
    EXPECT_EQ(facts.First(AVMEDIA_TYPE_AUDIO).codecName, "flac");
  }
}

// Open descriptors of this process.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A queued task keeps names, records and facts, not its files or engine:
// a long queue neither holds a descriptor per file nor an engine per task,
// and each task opens its input again when its turn comes.
TEST_F(ConverterRun, QueuedTasksHoldNoFilesAndOpenThemAgainAtTheirTurn) {
  const size_t before = OpenDescriptors();
  const int count = 40;
  for (int i = 0; i < count; ++i)
    AddFlacTask(Tone("q" + std::to_string(i) + ".wav", 0.2), (dir_.Path() / ("q" + std::to_string(i) + ".flac")).string());
  EXPECT_LE(OpenDescriptors(), before + 4) << "queued tasks keep their inputs open";
  int withEngine = 0;
  for (int i = 0; i < count; ++i) withEngine += component_.Tasks(i)->Engine != nullptr;
  EXPECT_LE(withEngine, 1) << "only the task set up last keeps its engine";
  // What the front ends read of a queued task is still there.
  EXPECT_EQ(component_.TaskProbe(3).AudioStreamCount(), 1);
  EXPECT_NEAR(component_.TaskTotalDuration(3), 200, 30);
  EXPECT_EQ(component_.InputFile(3), (dir_.Path() / "q3.wav").string());

  // A file gone before its turn fails its own task with the reason.
  std::filesystem::remove(dir_.Path() / "q5.wav");
  component_.Start(2);
  ASSERT_TRUE(events_.WaitForEnd());
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), static_cast<size_t>(count + 1));
  for (const TerminateRecord &end : terminates) {
    if (end.index < 0) continue;
    SCOPED_TRACE(end.index);
    if (end.index == 5) {
      EXPECT_TRUE(end.exception);
      EXPECT_NE(end.message.find("q5.wav"), std::string::npos) << end.message;
      EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "q5.flac"));
      continue;
    }
    EXPECT_TRUE(end.finished);
    EXPECT_FALSE(end.exception) << end.message;
    EXPECT_NEAR(tm::DecodeFile(dir_.Path() / ("q" + std::to_string(end.index) + ".flac")).First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(),
                0.2, 0.03);
  }
  for (int i = 0; i < count; ++i) EXPECT_EQ(component_.Tasks(i)->Engine, nullptr) << "task " << i << " kept its engine";
  EXPECT_LE(OpenDescriptors(), before + 4);
}

TEST_F(ConverterRun, StopWhileTheFirstTaskRunsEndsEveryTaskUnfinished) {
  for (int i = 0; i < 3; ++i)
    AddFlacTask(Tone("in" + std::to_string(i) + ".wav", 2.0), (dir_.Path() / ("out" + std::to_string(i) + ".flac")).string());
  component_.Pause();  // holds task 0 at its first pass, so the stop finds it running
  component_.Start(1);
  std::this_thread::sleep_for(50ms);
  component_.Stop();
  ASSERT_TRUE(events_.WaitForEnd());
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 4u);
  std::vector<int> order;
  for (const auto &record : terminates) {
    order.push_back(record.index);
    EXPECT_FALSE(record.exception) << record.message;
    if (record.index >= 0) {
      EXPECT_FALSE(record.finished) << "task " << record.index;
    }
  }
  EXPECT_EQ(order.back(), -1);
  EXPECT_EQ(std::count(order.begin(), order.end(), 1), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), 2), 1);
  // The never-started tasks report from notifier threads, not from ours.
  for (const auto &record : terminates) {
    if (record.index == 1 || record.index == 2) {
      EXPECT_NE(record.thread, CurrentThreadId());
    }
  }

  // Stop after the end raises nothing more.
  component_.Stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events_.Terminates().size(), 4u);
}

TEST_F(ConverterRun, PauseResumeGivesTheSameOutputAsAnUninterruptedRun) {
  const std::string input = Tone("in.wav", 60.0);
  const std::string plain = (dir_.Path() / "plain.flac").string();
  AddFlacTask(input, plain);
  component_.Start(1);
  ASSERT_TRUE(events_.WaitForEnd());
  component_.ClearTasks();

  EventLog second;
  second.Attach(component_);
  component_.SetProgressInterval(100);
  const std::string paused = (dir_.Path() / "paused.flac").string();
  AddFlacTask(input, paused);
  component_.Pause();  // the task waits before its first pass
  component_.Start(1);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(30ms);
    const size_t reports = second.ProgressReports().size();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(second.ProgressReports().size(), reports) << "a paused task reports nothing";
    EXPECT_TRUE(component_.IsRunning());
    component_.Resume();
    std::this_thread::sleep_for(3ms);
    component_.Pause();
  }
  component_.Resume();
  ASSERT_TRUE(second.WaitForEnd());
  ASSERT_TRUE(second.Terminates().front().finished);
  EXPECT_EQ(ReadFile(plain), ReadFile(paused));
}

// An output asking for two passes runs a first pass that only gathers the
// encoder's statistics: its progress is the first half of the task's, it
// pauses and stops with the task, and its statistics never stay behind.
TEST_F(ConverterRun, TwoPassesRunAsOneTaskThatPausesAndStops) {
  tm::VideoSpec spec = tm::Mp4Video();
  spec.seconds = 3;
  const std::string input = tm::WriteVideo(dir_.Path() / "clip.mp4", spec);
  const std::filesystem::path temporary = dir_.Path() / "tmp";
  std::filesystem::create_directories(temporary);
  setenv("TMPDIR", temporary.c_str(), 1);
  auto addTask = [&](const std::string &name) {
    const int index = component_.AddInput(input);
    EXPECT_GE(index, 0) << component_.LastErrorText();
    TOutputOptions options;
    options.VideoCodec = "mpeg4";
    options.VideoBitrate = 300000;
    options.TwoPass = true;
    EXPECT_TRUE(component_.SetOutput(index, (dir_.Path() / name).string(), &options)) << component_.LastErrorText();
  };

  component_.SetProgressInterval(100);
  // The codecs work on the task's thread: the libraries' frame threads hand
  // pictures over in ways the thread checker cannot see, and this test is
  // about the passes, not about codec threads.
  component_.CodecThreads = 1;
  addTask("whole.avi");
  component_.Start(1);
  ASSERT_TRUE(events_.WaitForEnd());
  ASSERT_TRUE(events_.Terminates().front().finished) << events_.Terminates().front().message;
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "whole.avi"));
  const auto reports = events_.ProgressReports();
  ASSERT_GE(reports.size(), 2u);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].durationMs, reports[i - 1].durationMs) << i;
  EXPECT_GE(reports.back().durationMs, 2500);
  EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "statistics left behind";
  component_.ClearTasks();

  EventLog stopped;
  stopped.Attach(component_);
  addTask("stopped.avi");
  component_.Pause();  // held at the first pass's first step
  component_.Start(1);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stopped.ProgressReports().empty()) << "a paused first pass reports nothing";
  component_.Stop();
  ASSERT_TRUE(stopped.WaitForEnd(10s));
  EXPECT_FALSE(stopped.Terminates().front().finished);
  EXPECT_FALSE(stopped.Terminates().front().exception) << stopped.Terminates().front().message;
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "stopped.avi"));
  EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "statistics left behind";
  unsetenv("TMPDIR");
}

// A file written to while it is read (a download still running) ends the
// task finished, with a warning that says so rather than in silence.
TEST_F(ConverterRun, AnInputThatChangesSizeWhileReadEndsWithAWarning) {
  const std::string input = Tone("growing.wav", 20.0);
  AddFlacTask(input, (dir_.Path() / "out.flac").string());
  component_.SetProgressInterval(100);
  std::atomic<bool> grown{false};
  component_.OnProgress = [&](int, int, int, int, float, float, int64_t, int) {
    if (grown.exchange(true)) return;
    std::ofstream(input, std::ios::binary | std::ios::app) << std::string(4096, '\0');
  };
  component_.Start(1);
  ASSERT_TRUE(events_.WaitForEnd());
  const TerminateRecord ended = events_.Terminates().front();
  ASSERT_TRUE(grown);
  EXPECT_TRUE(ended.finished);
  EXPECT_FALSE(ended.exception);
  EXPECT_NE(ended.message.find("input changed size while it was read"), std::string::npos) << ended.message;
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "out.flac")) << "the result is kept";
}

TEST_F(ConverterRun, PauseThenStopEndsThePausedTask) {
  AddFlacTask(Tone("in.wav", 2.0), (dir_.Path() / "out.flac").string());
  component_.Start(1);
  component_.Pause();
  std::this_thread::sleep_for(50ms);
  component_.Stop();
  ASSERT_TRUE(events_.WaitForEnd(10s));
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 2u);
  EXPECT_EQ(terminates[0].index, 0);
  EXPECT_FALSE(terminates[0].exception);
}

TEST_F(ConverterRun, AFailingTaskReportsItsErrorAndTheNextOneStillRuns) {
  AddFlacTask(Tone("a.wav", 0.3), (dir_.Path() / "a.flac").string());
  // A map to a stream the input lacks fails when the run is prepared.
  AddFlacTask(Tone("b.wav", 0.3), (dir_.Path() / "b.flac").string(), "map=0:7");
  AddFlacTask(Tone("c.wav", 0.3), (dir_.Path() / "c.flac").string());
  component_.Start(1);
  ASSERT_TRUE(events_.WaitForEnd());
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 4u);
  EXPECT_FALSE(terminates[0].exception);
  EXPECT_TRUE(terminates[1].exception);
  EXPECT_FALSE(terminates[1].message.empty());
  EXPECT_FALSE(terminates[2].exception);
  EXPECT_TRUE(terminates[2].finished);
  EXPECT_EQ(terminates[3].index, -1);
  // The error also arrives as a log line of the failing task.
  bool logged = false;
  for (const auto &line : events_.Lines())
    if (line.index == 1 && line.level == llQuiet && line.text == terminates[1].message) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(ConverterRun, ProgressComesNoMoreOftenThanTheIntervalPlusTheLastReport) {
  component_.SetProgressInterval(100);
  AddFlacTask(Tone("long.wav", 120.0), (dir_.Path() / "long.flac").string());
  component_.Start(1);
  ASSERT_TRUE(events_.WaitForEnd());
  const auto reports = events_.ProgressReports();
  ASSERT_GE(reports.size(), 1u);
  for (size_t i = 1; i + 1 < reports.size(); ++i)
    EXPECT_GE(reports[i].at - reports[i - 1].at, 95ms) << "report " << i;
  EXPECT_NEAR(reports.back().durationMs, 120000, 100);
}

TEST_F(ConverterRun, StartWithNoTasksRaisesNothing) {
  component_.Start(1);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(events_.Terminates().empty());
  component_.Stop();
  component_.Stop();
  EXPECT_TRUE(events_.Terminates().empty());
}

TEST_F(ConverterRun, SeveralThreadsRunTasksAtOnce) {
  for (int i = 0; i < 4; ++i)
    AddFlacTask(Tone("in" + std::to_string(i) + ".wav", 0.5), (dir_.Path() / ("out" + std::to_string(i) + ".flac")).string());
  component_.Start(2);
  ASSERT_TRUE(events_.WaitForEnd());
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 5u);
  EXPECT_EQ(terminates.back().index, -1);
  for (size_t i = 0; i + 1 < terminates.size(); ++i) EXPECT_TRUE(terminates[i].finished);
}

// The processors a run may use, narrowed for one test and given back after.
class PinnedProcessors {
 public:
  explicit PinnedProcessors(int count) {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrowed);
        ++taken;
      }
    pinned_ = taken == count && sched_setaffinity(0, sizeof(narrowed), &narrowed) == 0;
  }
  ~PinnedProcessors() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  bool Pinned() const { return pinned_; }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

// Codec threads: every task running at once gets its share of the processors,
// so N jobs never ask for more threads than there are processors, and a lone
// conversion gets them all.
TEST_F(ConverterRun, EachRunningTaskGetsItsShareOfTheProcessorsForCodecThreads) {
  struct Case {
    int processors, jobs, tasks, threadsEach;
  } const cases[] = {
      {2, 1, 2, 2},  // one after another: each has the machine to itself
      {2, 2, 2, 1},  // two at once share two processors
      {2, 4, 1, 2},  // more jobs than tasks: the lone task gets both
      {2, 3, 3, 1},  // more jobs than processors: never below one
      {1, 1, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors, --jobs " << c.jobs << ", " << c.tasks << " tasks");
    PinnedProcessors pin(c.processors);
    if (!pin.Pinned()) GTEST_SKIP() << "this machine has fewer than " << c.processors << " processors";
    EXPECT_EQ(ProcessorCount(), c.processors);
    component_.ClearTasks();
    EventLog events;
    events.Attach(component_);
    for (int i = 0; i < c.tasks; ++i)
      AddFlacTask(Tone("in" + std::to_string(i) + ".wav", 0.2), (dir_.Path() / ("share" + std::to_string(c.jobs) + "_" + std::to_string(i) + ".flac")).string());
    for (int i = 0; i < c.tasks; ++i) EXPECT_EQ(component_.Tasks(i)->ThreadCount, 0) << "before the run";
    component_.Start(c.jobs);
    const bool ended = events.WaitForEnd();
    events_.Attach(component_);  // the local log goes with this case
    ASSERT_TRUE(ended);
    for (int i = 0; i < c.tasks; ++i) EXPECT_EQ(component_.Tasks(i)->ThreadCount, c.threadsEach) << "task " << i;
  }
  // A fixed count from the caller holds whatever runs at once.
  component_.ClearTasks();
  component_.CodecThreads = 3;
  AddFlacTask(Tone("fixed.wav", 0.2), (dir_.Path() / "fixed.flac").string());
  component_.Start(1);
  ASSERT_TRUE(events_.WaitForEnd());
  EXPECT_EQ(component_.Tasks(0)->ThreadCount, 3);
}

// The caller's event loop, reduced to a queue the test pumps.
class QueueScheduler : public IMainThreadScheduler {
 public:
  void PostDelayed(std::function<void()> work, int delayMs) override {
    delays.push_back(delayMs);
    queue.push_back(std::move(work));
  }
  void Pump() {
    while (!queue.empty()) {
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
    }
  }
  std::deque<std::function<void()>> queue;
  std::vector<int> delays;
};

TEST_F(ConverterRun, TimerModeRunsTasksOnTheCallersThreadThroughItsScheduler) {
  QueueScheduler scheduler;
  component_.SetScheduler(&scheduler);
  for (int i = 0; i < 2; ++i)
    AddFlacTask(Tone("in" + std::to_string(i) + ".wav", 0.3), (dir_.Path() / ("out" + std::to_string(i) + ".flac")).string());
  component_.Start(0);
  EXPECT_TRUE(events_.Terminates().empty()) << "nothing runs before the event loop does";
  scheduler.Pump();
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 3u);
  for (const auto &record : terminates) EXPECT_EQ(record.thread, CurrentThreadId());
  EXPECT_EQ(terminates[2].index, -1);
  EXPECT_EQ(scheduler.delays, (std::vector<int>{100, 100}));
}

TEST_F(ConverterRun, TimerModeWithoutASchedulerRunsBeforeStartReturns) {
  AddFlacTask(Tone("in.wav", 0.3), (dir_.Path() / "out.flac").string());
  component_.Start(0);
  ASSERT_EQ(events_.Terminates().size(), 2u);
}

// The caller's event loop may run a posted start after the tasks were
// cleared or the component destroyed; it must then do nothing.
TEST_F(ConverterRun, TimerModeStartsPostedBeforeAClearOrDestructionDoNothing) {
  QueueScheduler scheduler;
  component_.SetScheduler(&scheduler);
  AddFlacTask(Tone("old.wav", 0.3), (dir_.Path() / "old.flac").string());
  component_.Start(0);
  component_.ClearTasks();
  AddFlacTask(Tone("new.wav", 0.3), (dir_.Path() / "new.flac").string());
  const size_t before = events_.Terminates().size();
  scheduler.Pump();
  EXPECT_EQ(events_.Terminates().size(), before) << "the old run's start ran a task of the new list";
  EXPECT_FALSE(component_.Tasks(0)->Terminated);

  auto other = std::make_unique<VARUDAradivaze>();
  other->SetScheduler(&scheduler);
  ASSERT_GE(other->AddInput(Tone("other.wav", 0.3)), 0);
  other->Start(0);
  other.reset();
  scheduler.Pump();  // must not touch the destroyed component
}

TEST_F(ConverterRun, DestroyingAComponentDuringARunStopsItQuietly) {
  auto component = std::make_unique<VARUDAradivaze>();
  EventLog events;
  events.Attach(*component);
  tm::ToneSpec spec = tm::WavTone();
  spec.seconds = 30;
  const std::string input = tm::WriteTone(dir_.Path() / "in.wav", spec);
  for (int i = 0; i < 2; ++i) {
    const int index = component->AddInput(input);
    ASSERT_GE(index, 0);
    TOutputOptions options;
    options.AudioCodec = "flac";
    ASSERT_TRUE(component->SetOutput(index, (dir_.Path() / ("o" + std::to_string(i) + ".flac")).string(), &options));
  }
  component->Start(1);
  std::this_thread::sleep_for(30ms);
  component.reset();  // must stop, wait and free without a crash
  EXPECT_TRUE(events.Terminates().empty() || events.Terminates().size() <= 3u);
}

// ---- Calls back into the component and across its locks -------------------------

// A library line logged while the component delivers its final event: the
// bridge holds its own lock and waits for the component's, so the component
// must not wait for the bridge's lock while it holds its own.
TEST_F(ConverterRun, ALibraryLineDuringTheFinalEventDoesNotDeadlock) {
  AddFlacTask(Tone("in.wav", 0.2), (dir_.Path() / "out.flac").string());
  std::thread logger;
  std::atomic<bool> logged{false};
  std::promise<void> ended;
  component_.OnTerminate = [&](int index, bool, bool, const std::string &) {
    if (index != -1) return;
    logger = std::thread([&] {
      LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "late line\n");
      logged = true;
    });
    std::this_thread::sleep_for(200ms);  // the logger now waits for our lock
    ended.set_value();
  };
  component_.Start(1);
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  for (int i = 0; i < 200 && !logged; ++i) std::this_thread::sleep_for(50ms);
  if (!logged) {
    // Two threads are stuck for good; nothing can be joined or destroyed.
    std::fprintf(stderr, "deadlock: the library line never got through\n");
    std::_Exit(1);
  }
  logger.join();
}

// A task run on the caller's thread has nothing to wake it, so a pause must
// not hold it (the caller would wait forever).
TEST_F(ConverterRun, PauseDoesNotHoldTasksRunOnTheCallersThread) {
  AddFlacTask(Tone("in.wav", 0.3), (dir_.Path() / "out.flac").string());
  component_.Pause();
  auto run = std::async(std::launch::async, [this] { component_.Start(0); });
  if (run.wait_for(30s) != std::future_status::ready) {
    component_.Resume();
    run.wait();
    FAIL() << "the timer-mode task waited for a resume";
  }
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 2u);
  EXPECT_TRUE(terminates[0].finished);
}

// Deleting tasks while a run goes on: a task not yet started simply leaves
// the run, a running one is stopped and its event delivered before it is
// freed, and the tasks behind them still run and end the run.
TEST_F(ConverterRun, DeletingTasksDuringARunKeepsTheRestRunning) {
  for (int i = 0; i < 3; ++i)
    AddFlacTask(Tone("in" + std::to_string(i) + ".wav", 0.3), (dir_.Path() / ("out" + std::to_string(i) + ".flac")).string());
  component_.Pause();  // holds task 0 at its first pass
  component_.Start(1);
  std::this_thread::sleep_for(50ms);
  component_.DeleteTask(2);
  component_.DeleteTask(0);
  ASSERT_EQ(component_.TaskCount(), 1);
  component_.Resume();
  ASSERT_TRUE(events_.WaitForEnd(20s)) << "the run never ended";
  const auto terminates = events_.Terminates();
  ASSERT_EQ(terminates.size(), 3u);
  EXPECT_EQ(terminates[0].index, 0);
  EXPECT_FALSE(terminates[0].finished);
  EXPECT_EQ(terminates[1].index, 0) << "the old task 1, renumbered";
  EXPECT_TRUE(terminates[1].finished);
  EXPECT_EQ(terminates[2].index, -1);
  EXPECT_EQ(tm::DecodeFile(dir_.Path() / "out1.flac").First(AVMEDIA_TYPE_AUDIO).codecName, "flac");
}

// ---- Task list and records --------------------------------------------------------

class ConverterTasks : public ConverterRun {};

TEST_F(ConverterTasks, DeleteRenumbersAndFileNamesFillIn) {
  const std::string input = Tone("in.wav", 0.2);
  TInputOptions options;
  for (int i = 0; i < 3; ++i) {
    options.FileName.clear();
    ASSERT_EQ(component_.AddInput(input, &options), i) << component_.LastErrorText();
    EXPECT_EQ(options.FileName, input);
  }
  component_.DeleteTask(0);
  ASSERT_EQ(component_.TaskCount(), 2);
  EXPECT_EQ(component_.Tasks(0)->Index, 0);
  EXPECT_EQ(component_.Tasks(1)->Index, 1);
  EXPECT_EQ(component_.InputFile(0), input);
  EXPECT_THROW(component_.SetOutput(5, "x.flac"), std::out_of_range);
}

TEST_F(ConverterTasks, FailuresLeaveTheirTextUntilCleared) {
  EXPECT_EQ(component_.AddInput((dir_.Path() / "missing.wav").string()), -1);
  EXPECT_NE(component_.LastErrorText().find("missing.wav"), std::string::npos);
  EXPECT_EQ(component_.TaskCount(), 0);

  const int index = component_.AddInput(Tone("in.wav", 0.2));
  ASSERT_GE(index, 0);
  EXPECT_FALSE(component_.LastErrorText().empty()) << "a success does not clear the last error";
  TOutputOptions options;
  options.AudioTag = "abc";
  EXPECT_FALSE(component_.SetOutput(index, (dir_.Path() / "o.flac").string(), &options));
  EXPECT_EQ(component_.LastErrorText(), "audio tag parameter must be 4 chars");
  EXPECT_EQ(component_.TaskCount(), 1) << "the task stays for the caller to delete";
  component_.ClearTasks();
  EXPECT_EQ(component_.LastErrorText(), "");
}

TEST_F(ConverterTasks, HookFlagsChooseOneHookOrTheHookRanges) {
  struct Case {
    bool custom, before;
    bool expectCustom, expectBefore;
    size_t ranges;
  };
  const std::vector<Case> cases = {
      {true, true, true, false, 0},    // the custom hook wins; ranges are ignored
      {false, true, false, true, 0},
      {false, false, false, false, 2},
  };
  const std::string input = Tone("in.wav", 0.2);
  int n = 0;
  for (const Case &c : cases) {
    const int index = component_.AddInput(input);
    ASSERT_GE(index, 0);
    TOutputOptions options;
    options.AudioCodec = "flac";
    options.CustomHook = c.custom;
    options.BeforeHook = c.before;
    options.HookRanges = "1000-2000, 500-800";
    ASSERT_TRUE(component_.SetOutput(index, (dir_.Path() / ("h" + std::to_string(n++) + ".flac")).string(), &options));
    const TCustomFFmpeg *task = component_.TaskEngine(index);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(static_cast<bool>(task->OnCustomHook), c.expectCustom);
    EXPECT_EQ(static_cast<bool>(task->OnBeforeHook), c.expectBefore);
    EXPECT_EQ(task->Settings.HookTimeRanges.size(), c.ranges);
  }
}

TEST_F(ConverterTasks, ExtOptionsSplitAtTheFirstEquals) {
  TInputOptions options;
  options.ExtOptions = "itsoffset=1.5\r\nloop_input";
  const int index = component_.AddInput(Tone("in.wav", 0.2), &options);
  ASSERT_GE(index, 0) << component_.LastErrorText();
  EXPECT_EQ(component_.TaskEngine(index)->Settings.InputTsOffset[0], 1500000);
}

TEST(ConverterComponent, ProgressIntervalHasAFloorOf100) {
  VARUDAradivaze component;
  EXPECT_EQ(component.ProgressInterval(), 500);
  EXPECT_EQ(component.Version(), "2.2");
  for (const auto &[given, expected] : std::vector<std::pair<int, int>>{{0, 100}, {50, 100}, {100, 100}, {101, 101}}) {
    component.SetProgressInterval(given);
    EXPECT_EQ(component.ProgressInterval(), expected) << given;
  }
}

TEST(ConverterComponent, HookRangesAreKeptSortedInMicroseconds) {
  struct Case {
    std::string text;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  };
  const std::vector<Case> cases = {
      {"1000-2000, 500-800, 3000-100", {{500000, 800000}, {1000000, 2000000}}},
      {"x-5", {{-1000, 5000}}},
      {"1500", {}},
      {"", {}},
      {" 0 - 0 ", {{0, 0}}},
  };
  for (const Case &c : cases) {
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const THookRange &range : ParseHookRanges(c.text)) got.emplace_back(range.StartUs, range.EndUs);
    EXPECT_EQ(got, c.ranges) << c.text;
  }
}

TEST(ConverterComponent, TimestampBecomesUtcSeconds) {
  EXPECT_EQ(DateTimeToUnixSeconds(25569.0, 0), 0);
  EXPECT_EQ(DateTimeToUnixSeconds(25570.5, 0), 86400 + 43200);
  // Local time one hour ahead of UTC: the bias is -60 minutes.
  EXPECT_EQ(DateTimeToUnixSeconds(25569.5, -60), 43200 - 3600);
}

}  // namespace
}  // namespace kelvaro
