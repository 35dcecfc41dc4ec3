// The converter component: the one door between a front end and the
// transcoding engine. It keeps the task list, runs it on worker threads and
// reports through five events, raised on the thread that runs the task.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/log_bridge.h"
#include "converter/option_records.h"
#include "platform/system.h"
#include "engine/events.h"
#include "platform/temporary_outputs.h"
#include "probe/av_probe.h"

namespace kelvaro {

enum TLogLevel { llQuiet, llError, llInfo, llDebug, llAll };
using TBeforeHookEvent = std::function<void(int AIndex, int64_t APTS, THookAction &AHookAction)>;
using TCustomHookEvent = std::function<void(int AIndex, THookBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                                            bool &AUpdate, bool &AStopHook)>;
using TLogEvent = std::function<void(int AIndex, TLogLevel ALogLevel, const std::string &AMsg)>;
using TProgressEvent = std::function<void(int AIndex, int AFrameNumber, int AFPS, int ACurrentDuration,
                                          float AQuality, float ABitRate, int64_t ACurrentSize,
                                          int ATotalOutputDuration)>;
// AMessage: the error of a failed task; for a finished one, a warning that
// its result is short of what was asked ("input ended at 0:07 of 0:30"),
// else empty.
using TTerminateEvent =
    std::function<void(int AIndex, bool AFinished, bool AException, const std::string &AMessage)>;

// One range of presentation times, in microseconds, in which the video hook
// modules run.
using THookRange = THookTimeRange;

class TCustomFFmpegVCL;
// One task of the component (converter/task.h): an engine with its place in
// the list and its own probe.
class TFFmpeg;
struct TFFmpegOutputPlan;
class TCustomFFmpeg;

class TFFmpegList {
 public:
  TFFmpegList();
  ~TFFmpegList();
  int Count() const { return static_cast<int>(items_.size()); }
  TFFmpeg *Items(int index) const;  // throws std::out_of_range
  void Add(std::unique_ptr<TFFmpeg> task);
  void Clear();
  void Delete(int index);
  TFFmpeg *FindByThreadID(uint32_t id) const;

 private:
  std::vector<std::unique_ptr<TFFmpeg>> items_;
};

// Converts a date-time (days since 1899-12-30, local time) to whole seconds
// since 1970-01-01 UTC for a bias in minutes (UTC = local time + bias).
int64_t DateTimeToUnixSeconds(double dateTime, int biasMinutes);
// Parses hook ranges ("1000-2000, 500-800") into microsecond ranges sorted
// by their end.
std::vector<THookRange> ParseHookRanges(const std::string &text);

// Whether `name` is an option of the engine's vocabulary (or a library
// option of any codec, format or the scaler), for front ends that check
// option lines before any task exists. Needs the libraries loaded.
bool IsKnownOptionName(const std::string &name);

// The converter component's behaviour (the name is the one its users know);
// VARUDAradivaze below is the class they create.
class TCustomFFmpegVCL : private LibraryLogSink {
 public:
  TCustomFFmpegVCL();
  virtual ~TCustomFFmpegVCL();
  TCustomFFmpegVCL(const TCustomFFmpegVCL &) = delete;
  TCustomFFmpegVCL &operator=(const TCustomFFmpegVCL &) = delete;

  bool LoadLibraries(const std::string &folder, bool versioned);
  int AddInput(const std::string &fileName, TInputOptions *options = nullptr);
  // `nameRule` gives the names to try, in order, when the output is
  // published and its name has been taken meanwhile (none: the name only).
  // With `replaceOlderResult` the file under the name is an older result of
  // the same source and the finished output replaces it instead.
  bool SetOutput(int index, const std::string &fileName, TOutputOptions *options = nullptr,
                 TOutputNameRule nameRule = {}, bool replaceOlderResult = false);

  void Start(int threadCount);
  void Stop();
  // Holds the running tasks at their next safe point; tasks that start while
  // the run is paused (also when paused before Start) wait before their
  // first pass. Stop ends a pause.
  void Pause();
  void Resume();

  int TaskCount() const { return TasksList.Count(); }
  TFFmpeg *Tasks(int index) const { return TasksList.Items(index); }
  // The engine a task would start with, set up now if the task let its
  // files go; for tools and tests that look into a task before it runs.
  // Null when the files cannot be opened again.
  TCustomFFmpeg *TaskEngine(int index);
  // What front ends read of a task without the engine's headers: its
  // expected output duration in ms (-1 unknown) and its probe.
  int TaskTotalDuration(int index) const;
  TAVProbe &TaskProbe(int index) const;
  // The name of the task's first opened input file.
  std::string InputFile(int index) const;
  // The name the task's output was written under; its planned name until
  // the task has published it. Safe from the task's terminate event on.
  std::string OutputFile(int index) const;
  std::string LastErrorText() const;
  void DeleteTask(int index);
  void ClearTasks();
  // True while a run has tasks pending or not yet finished.
  bool IsRunning() const;

  TLogLevel LogLevel() const { return LogLevel_; }
  void SetLogLevel(TLogLevel level);
  // ms between two progress events of a task (the engine counts in µs).
  int ProgressInterval() const { return ProgressInterval_; }
  void SetProgressInterval(int intervalMs) { ProgressInterval_ = intervalMs <= 100 ? 100 : intervalMs; }
  TConvertPriority ThreadPriority = tpNormal;
  // Library threads of each task's video codecs; 0: each task running at
  // once gets its share of the processors (read when a task starts).
  int32_t CodecThreads = 0;
  // Whether a task cut short by Stop publishes its shorter result (read when
  // a task starts); off for runs that will be repeated to complete them.
  bool KeepStoppedOutputs = true;
  // Where timer-mode tasks (Start with 0 or fewer threads) run. Without a
  // scheduler they run one after another on the caller's thread before Start
  // returns.
  void SetScheduler(IMainThreadScheduler *scheduler) { Scheduler = scheduler; }

  std::string About;
  TBeforeHookEvent OnBeforeHook;
  TCustomHookEvent OnCustomHook;
  TLogEvent OnLog;
  TProgressEvent OnProgress;
  TTerminateEvent OnTerminate;
  TAVProbe Probe;

 protected:
  friend class TFFmpeg;
  // Stops the run, joins its threads and frees the tasks. A class that
  // overrides a dispatcher calls it from its own destructor, so no worker
  // calls into a half-destroyed object. Safe to call more than once.
  void ShutDown();

  virtual void DoBeforeHook(TFFmpeg *task, THookAction &action, int64_t pts);
  virtual void DoCustomHook(TFFmpeg *task, THookBitmap *bitmap, int frameNumber, int64_t pts, bool &update,
                            bool &stopHook);
  virtual void DoLog(TFFmpeg *task, int level, const std::string &text);
  virtual void DoProgress(TFFmpeg *task, int frameNumber, int fps, int currentDurationMs, float quality,
                          float bitRate, int64_t currentSize, int totalDurationMs);
  virtual void DoTerminate(TFFmpeg *task);

 private:
  bool RunsTaskOnThread(uint32_t threadId) override;
  void DeliverLibraryLine(uint32_t threadId, int engineLevel, const std::string &line) override;
  void StartNext();
  void RunTask(int index);
  // Opens the task's input in `engine` and gives it the component's events.
  bool BuildTaskInput(TCustomFFmpeg &engine, TFFmpeg *task);
  // Applies an output's record and opens it in `engine`.
  bool BuildTaskOutput(TCustomFFmpeg &engine, TFFmpeg *task, const TFFmpegOutputPlan &plan);
  // The input and every output set so far.
  bool BuildTask(TCustomFFmpeg &engine, TFFmpeg *task);
  // A new engine with the task built into it; `built` says whether that
  // worked (else the engine's SetupErrorText says why).
  std::shared_ptr<TCustomFFmpeg> NewTaskEngine(TFFmpeg *task, bool &built);
  // Runs set-up work (opening files, building engines) on the set-up thread.
  void RunSetUp(const std::function<void()> &job);
  class TSetUpWorker;
  std::unique_ptr<TSetUpWorker> SetUpWorker;
  // Makes `task`, with `engine` set up, the one task that keeps its engine.
  void KeepSetUp(TFFmpeg *task, std::shared_ptr<TCustomFFmpeg> engine);
  void LetGoOfSetUp(TFFmpeg *task);
  void FreeSetUpEngine(std::shared_ptr<TCustomFFmpeg> engine);
  void HandBackFreedPages();
  void PostToMainThread(std::function<void()> work, int delayMs);
  void DrainInlineQueue();
  void ReapWorkers(bool all);
  void WaitForRunToEnd();

  // Serialises event delivery and the run controls; recursive because an
  // event handler may call a run control on the thread that raised it.
  mutable std::recursive_mutex Lock;
  std::string LastErrorText_;
  int32_t NextTask = -1;
  int32_t ThreadCount = 0;
  TLogLevel LogLevel_ = llInfo;
  int32_t ProgressInterval_ = 500;  // ms
  TFFmpegList TasksList;
  int32_t FinishedCount = 0;
  int32_t PendingCount = 0;
  bool RunActive = false;
  bool Destroying = false;
  bool ShutDownDone = false;
  IMainThreadScheduler *Scheduler = nullptr;
  // Timer-mode starts posted to the scheduler hold it weakly: ClearTasks
  // replaces it and destruction frees it, so a late start does nothing.
  std::shared_ptr<int> TimerToken = std::make_shared<int>(0);
  std::deque<std::function<void()>> InlineQueue;
  bool DrainingInline = false;
  // Worker and notifier threads of the run; joined once they have ended.
  struct Worker {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  void SpawnWorker(std::function<void()> body, TConvertPriority priority);
  std::mutex WorkersLock;
  std::vector<Worker> Workers;
  bool Paused = false;
  // The task whose engine is kept set up (see KeepSetUp); under Lock.
  TFFmpeg *SetUpTask = nullptr;
  std::atomic<unsigned> FreedEngines{0};
  // The records the last tasks were given, shared with the next ones that
  // are given equal records.
  std::shared_ptr<const TInputOptions> LastInputRecord;
  std::shared_ptr<const TOutputOptions> LastOutputRecord;
};

// The converter component as front ends create it; it adds its version.
class VARUDAradivaze final : public TCustomFFmpegVCL {
 public:
  ~VARUDAradivaze() override { ShutDown(); }
  std::string Version() const { return "2.2"; }
};

}  // namespace kelvaro
