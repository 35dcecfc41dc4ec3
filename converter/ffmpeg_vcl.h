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
#include "converter/platform.h"
#include "engine/ffmpeg_engine.h"
#include "probe/av_probe.h"

namespace kelvaro {

enum TLogLevel { llQuiet, llError, llInfo, llDebug, llAll };
using TBeforeHookEvent = std::function<void(int AIndex, int64_t APTS, THookAction &AHookAction)>;
using TCustomHookEvent = std::function<void(int AIndex, TBitmap *ABitmap, int AFrameNumber, int64_t APTS,
                                            bool &AUpdate, bool &AStopHook)>;
using TLogEvent = std::function<void(int AIndex, TLogLevel ALogLevel, const std::string &AMsg)>;
using TProgressEvent = std::function<void(int AIndex, int AFrameNumber, int AFPS, int ACurrentDuration,
                                          float AQuality, float ABitRate, int64_t ACurrentSize,
                                          int ATotalOutputDuration)>;
using TTerminateEvent =
    std::function<void(int AIndex, bool AFinished, bool AException, const std::string &AMessage)>;

struct TInputOptions {
  std::string FileName;
  std::string FileFormat;
  int32_t StartTime = -1;  // ms
  int32_t ProgramID = -1;
  std::string ExtOptions;
};

struct TOutputOptions {
  std::string FileName;
  std::string Reserved;
  std::string FileFormat;
  int32_t PacketSize = -1;
  int32_t MuxRate = -1;
  float MuxDelay = -1.0f;
  float MuxPreload = -1.0f;
  std::string AudioCodec;
  bool DisableAudio = false;
  int32_t AudioVolume = -1;
  int32_t AudioChannels = -1;
  int32_t AudioSampleRate = -1;
  int32_t AudioBitrate = -1;
  int32_t AudioBitrateTolerance = -1;
  std::string AudioLanguage;
  int32_t AudioSync = 0;
  std::string AudioTag;
  std::string VideoCodec;
  bool DisableVideo = false;
  std::string FrameRate;
  std::string FrameSize;
  std::string FrameAspectRatio;
  int32_t CropTop = -1, CropBottom = -1, CropLeft = -1, CropRight = -1;
  int32_t PadTop = -1, PadBottom = -1, PadLeft = -1, PadRight = -1;
  uint32_t PadColor = 0;  // 0x00BBGGRR
  int32_t GOPSize = -1;
  int32_t VideoBitrate = -1;
  int32_t VideoMaxRate = -1;
  int32_t VideoMinRate = -1;
  int32_t VideoBitrateTolerance = -1;
  int32_t VideoBufSize = -1;
  int32_t VideoSync = -1;
  std::string VideoTag;
  std::string VideoFilters;
  bool DisableSubtitle = false;
  std::string SubtitleLanguage;
  bool CopyTimestamps = false;
  int32_t RecordingTime = -1;  // ms
  double Timestamp = -1.0;     // days since 1899-12-30, local time
  int32_t Year = -1;
  int32_t Track = -1;
  std::string Title, Author, Copyright, Comment, Album;  // up to 511 characters
  std::string Genre;                                      // up to 31 characters
  int32_t Target = 0;
  int32_t TargetNorm = 0;
  int32_t TargetFrameRateNorm = 1;
  bool CustomHook = false;
  bool BeforeHook = false;
  std::string HookRanges;
  std::string ExtOptions;
};

// One range of presentation times, in microseconds, in which the video hook
// modules run.
struct THookRange {
  int64_t StartUs = 0;
  int64_t EndUs = 0;
};

class TCustomFFmpegVCL;

// One task: an engine with its place in the list, its option copies and
// its own probe.
class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg();
  ~TFFmpeg() override;

  int32_t Index = -1;
  std::atomic<uint32_t> ThreadID{0};
  TInputOptions InputOptions;
  TOutputOptions OutputOptions;
  TAVProbe Probe;
  // The output's planned name, then the name it was written under; kept
  // after the run has released the task's files.
  std::string OutputName;
  std::vector<THookRange> HookRanges;
  size_t CurrentHookRange = 0;

  // Checks and marks the task running. Runs it here when `inThread` is
  // false; returns true when the caller must run Execute on a new thread.
  bool Start(bool inThread);
  void Execute();
  void EndRun();

 private:
  friend class TCustomFFmpegVCL;
  // Set when a stop turned the never-started task into a terminate event.
  bool EndScheduled = false;
  // Set, under the component's lock, when the component takes the task's
  // terminate event; after that no thread touches the task again.
  bool TerminateRaised = false;
};

class TFFmpegList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TFFmpeg *Items(int index) const;  // throws std::out_of_range
  void Add(std::unique_ptr<TFFmpeg> task);
  void Clear() { items_.clear(); }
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
  bool SetOutput(int index, const std::string &fileName, TOutputOptions *options = nullptr,
                 TOutputNameRule nameRule = {});

  void Start(int threadCount);
  void Stop();
  // Holds the running tasks at their next safe point; tasks that start while
  // the run is paused (also when paused before Start) wait before their
  // first pass. Stop ends a pause.
  void Pause();
  void Resume();

  int TaskCount() const { return TasksList.Count(); }
  TFFmpeg *Tasks(int index) const { return TasksList.Items(index); }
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
  int ProgressInterval() const { return ProgressInterval_; }
  void SetProgressInterval(int intervalMs) { ProgressInterval_ = intervalMs <= 100 ? 100 : intervalMs; }
  TConvertPriority ThreadPriority = tpNormal;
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
  // Stops the run, joins its threads and frees the tasks. A class that
  // overrides a dispatcher calls it from its own destructor, so no worker
  // calls into a half-destroyed object. Safe to call more than once.
  void ShutDown();

  virtual void DoBeforeHook(TFFmpeg *task, THookAction &action, int64_t pts);
  virtual void DoCustomHook(TFFmpeg *task, TBitmap *bitmap, int frameNumber, int64_t pts, bool &update,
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
  void ApplyOutputRecord(TFFmpeg &task, TOutputOptions &options);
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
  int32_t ProgressInterval_ = 500;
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
};

class VARUDAradivaze final : public TCustomFFmpegVCL {
 public:
  ~VARUDAradivaze() override { ShutDown(); }
  std::string Version() const { return "2.2"; }
};

}  // namespace kelvaro
