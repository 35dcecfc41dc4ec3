#include "converter/component.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "binding/media_libraries.h"
#include "converter/record_fields.h"
#include "converter/task.h"
#include "engine/codec_threads.h"
#include "engine/settings/option_names.h"

namespace kelvaro {

bool IsKnownOptionName(const std::string &name) { return IsKnownEngineOptionName(name); }

// ---- Helpers -----------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// The second pass reads the statistics the first one leaves under a name
// of its own in the temporary folder; the task removes them when it ends.
void SetUpTwoPasses(TFFmpeg &task, const std::string &fileName, const TOutputOptions &options) {
  static std::atomic<unsigned> counter{0};
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  if (error) folder = fs::path(fileName).parent_path();
  const std::string prefix =
      (folder / ("kelvaro-pass-" + std::to_string(getpid()) + "-" + std::to_string(counter++))).string();
  auto firstPass = std::make_unique<TFFmpeg::TFirstPass>();
  firstPass->LogPrefix = prefix;
  firstPass->OutputName = "first-pass";
  TOutputOptions &first = firstPass->Output;
  first = options;
  first.TwoPass = false;
  first.FileFormat = "null";
  first.DisableAudio = true;
  first.DisableSubtitle = true;
  first.DisableCoverPictures = true;
  first.CustomHook = first.BeforeHook = false;
  first.ExtOptions += "\npass=1\npasslogfile=" + prefix;
  task.FirstPass = std::move(firstPass);
}


// A record as a task keeps it: without its file name (the task has it), and
// the same copy as the task before when they are equal, so that a queue of
// files given one format holds one record, not one per file.
template <typename TRecord>
std::shared_ptr<const TRecord> SharedRecord(const TRecord &given, std::shared_ptr<const TRecord> &last) {
  TRecord record = given;
  record.FileName.clear();
  if (!last || !(*last == record)) last = std::make_shared<const TRecord>(std::move(record));
  return last;
}

// Reads a whole 64-bit decimal integer; -1 when the text is not one.
int64_t ReadMilliseconds(const std::string &text) {
  if (text.empty()) return -1;
  size_t position = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    position = 1;
  }
  if (position == text.size()) return -1;
  int64_t value = 0;
  for (; position < text.size(); ++position) {
    if (!std::isdigit(static_cast<unsigned char>(text[position]))) return -1;
    const int digit = text[position] - '0';
    if (value > (INT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

int64_t MillisecondsToMicroseconds(int64_t ms) {
  if (ms > INT64_MAX / 1000) return INT64_MAX;
  if (ms < INT64_MIN / 1000) return INT64_MIN;
  return ms * 1000;
}

// Engine level to the component's level: below 0 quiet, 0..3 error..all.
TLogLevel MapEngineLevel(int level) {
  if (level < 0) return llQuiet;
  if (level >= 4) return llAll;
  return static_cast<TLogLevel>(level + 1);
}

}  // namespace

int64_t DateTimeToUnixSeconds(double dateTime, int biasMinutes) {
  return static_cast<int64_t>(std::nearbyint((dateTime - 25569.0 + biasMinutes / 1440.0) * 86400.0));
}

std::vector<THookRange> ParseHookRanges(const std::string &input) {
  std::string text = TrimText(input);
  std::vector<THookRange> ranges;
  ranges.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string part = TrimText(text.substr(0, comma));
    text = comma == std::string::npos ? std::string() : text.substr(comma + 1);
    const size_t dash = part.find('-');
    const std::string start = TrimText(part.substr(0, dash));
    const std::string end = dash == std::string::npos ? std::string() : TrimText(part.substr(dash + 1));
    const THookRange range{MillisecondsToMicroseconds(ReadMilliseconds(start)),
                           MillisecondsToMicroseconds(ReadMilliseconds(end))};
    if (range.EndUs >= range.StartUs && range.EndUs >= 0) ranges.push_back(range);
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const THookRange &a, const THookRange &b) { return a.EndUs < b.EndUs; });
  return ranges;
}

// ---- Set-up thread ------------------------------------------------------------

namespace {
// How deep the calling thread is in events the component raises under its
// lock; set-up work asked for from inside one runs on the caller's thread.
thread_local int EventDepth = 0;
struct TInEvent {
  TInEvent() { ++EventDepth; }
  ~TInEvent() { --EventDepth; }
  TInEvent(const TInEvent &) = delete;
  TInEvent &operator=(const TInEvent &) = delete;
};
}  // namespace

// Opening files and building engines for the set-up calls happens on a
// thread of its own, so that the allocator keeps the freed engines' memory
// apart from the small records every queued task keeps: interleaved, the
// freed pages could not be handed back and a long queue's set-up would grow
// the heap by several kilobytes per file.
class TCustomFFmpegVCL::TSetUpWorker {
 public:
  TSetUpWorker() : thread_([this] { Loop(); }) {}
  ~TSetUpWorker() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // Runs `job` there and waits for it; what it throws is thrown here.
  void Run(const std::function<void()> &job) {
    std::lock_guard serial(callers_);
    std::exception_ptr failure;
    {
      std::unique_lock lock(mutex_);
      job_ = [&job, &failure] {
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
      };
      changed_.notify_all();
      changed_.wait(lock, [this] { return !job_; });
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || job_; });
      if (quit_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;
};

void TCustomFFmpegVCL::RunSetUp(const std::function<void()> &job) {
  if (EventDepth > 0) {
    job();
    return;
  }
  {
    std::lock_guard guard(Lock);
    if (!SetUpWorker) SetUpWorker = std::make_unique<TSetUpWorker>();
  }
  SetUpWorker->Run(job);
}

// ---- Task list -------------------------------------------------------------------

TFFmpegList::TFFmpegList() = default;
TFFmpegList::~TFFmpegList() = default;

void TFFmpegList::Clear() { items_.clear(); }

TFFmpeg *TFFmpegList::Items(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)].get();
}

void TFFmpegList::Add(std::unique_ptr<TFFmpeg> task) {
  task->Index = Count();
  items_.push_back(std::move(task));
}

void TFFmpegList::Delete(int index) {
  Items(index);  // range check
  items_.erase(items_.begin() + index);
  for (int i = index; i < Count(); ++i) items_[static_cast<size_t>(i)]->Index = i;
}

TFFmpeg *TFFmpegList::FindByThreadID(uint32_t id) const {
  for (const auto &task : items_)
    if (task->ThreadID == id) return task.get();
  return nullptr;
}

// ---- Component -------------------------------------------------------------------

TCustomFFmpegVCL::TCustomFFmpegVCL() { RegisterLogSink(this); }

TCustomFFmpegVCL::~TCustomFFmpegVCL() { ShutDown(); }

void TCustomFFmpegVCL::ShutDown() {
  if (ShutDownDone) return;
  ShutDownDone = true;
  UnregisterLogSink(this);
  {
    std::lock_guard guard(Lock);
    Destroying = true;  // no event reaches a component being destroyed
  }
  Stop();
  WaitForRunToEnd();
  SetUpWorker.reset();
  std::lock_guard guard(Lock);
  SetUpTask = nullptr;
  TasksList.Clear();
}

bool TCustomFFmpegVCL::LoadLibraries(const std::string &folder, bool versioned) {
  if (!LoadMediaLibraries(folder, versioned)) {
    LastErrorText_ = MediaLibrariesError();
    return false;
  }
  InstallLibraryLogBridge(static_cast<int>(LogLevel_) - 1);
  return true;
}

void TCustomFFmpegVCL::SetLogLevel(TLogLevel level) {
  LogLevel_ = level;
  if (MediaLibrariesLoaded()) InstallLibraryLogBridge(static_cast<int>(level) - 1);
}

std::string TCustomFFmpegVCL::LastErrorText() const {
  std::lock_guard guard(Lock);
  return LastErrorText_;
}

bool TCustomFFmpegVCL::BuildTaskInput(TCustomFFmpeg &engine, TFFmpeg *task) {
  engine.OnLog = [this, task](TCustomFFmpeg *, int level, const std::string &text) { DoLog(task, level, text); };
  engine.Settings.Verbose = static_cast<int>(LogLevel_) - 1;
  if (task->InputRecord) kelvaro::ApplyInputRecord(engine, *task->InputRecord);
  if (!engine.OpenInputFile(task->InputName)) return false;
  engine.OnProgress = [this, task](TCustomFFmpeg *, int frame, int fps, int durationMs, float quality, float bitRate,
                                   int64_t size, int totalMs) {
    DoProgress(task, frame, fps, durationMs, quality, bitRate, size, totalMs);
  };
  return true;
}

bool TCustomFFmpegVCL::BuildTaskOutput(TCustomFFmpeg &engine, TFFmpeg *task, const TFFmpeg::TOutputPlan &plan) {
  if (plan.Record) {
    const TOutputOptions &options = *plan.Record;
    engine.ApplyOptionText(options.ExtOptions);
    if (task->FirstPass) engine.ApplyOptionText("pass=2\npasslogfile=" + task->FirstPass->LogPrefix);
    kelvaro::ApplyOutputRecord(engine, options);
    engine.Settings.HookTimeRanges.clear();
    engine.Settings.CustomHookIntervalUs =
        options.CustomHook ? std::max<int64_t>(0, options.CustomHookInterval) * 1000 : 0;
    engine.OnCustomHook = nullptr;
    engine.OnBeforeHook = nullptr;
    if (options.CustomHook) {
      engine.OnCustomHook = [this, task](TCustomFFmpeg *, THookBitmap *bitmap, int frameNumber, int64_t pts,
                                         bool &update, bool &stopHook) {
        DoCustomHook(task, bitmap, frameNumber, pts, update, stopHook);
      };
    } else if (options.BeforeHook) {
      engine.OnBeforeHook = [this, task](TCustomFFmpeg *, int64_t pts, THookAction &action) {
        DoBeforeHook(task, action, pts);
      };
    } else {
      engine.Settings.HookTimeRanges = ParseHookRanges(options.HookRanges);
    }
  }
  if (!engine.OpenOutputFile(plan.FileName)) return false;
  TOutputFile &file = engine.Files.OutputFiles[engine.Files.OutputFileCount - 1];
  file.NameRule = plan.NameRule;
  file.ReplacesOlderResult = plan.ReplacesOlderResult;
  return true;
}

bool TCustomFFmpegVCL::BuildTask(TCustomFFmpeg &engine, TFFmpeg *task) {
  if (!BuildTaskInput(engine, task)) return false;
  for (const TFFmpegOutputPlan &plan : task->Outputs)
    if (!BuildTaskOutput(engine, task, plan)) return false;
  return true;
}

std::shared_ptr<TCustomFFmpeg> TCustomFFmpegVCL::NewTaskEngine(TFFmpeg *task, bool &built) {
  auto engine = std::make_shared<TCustomFFmpeg>();
  engine->Prepare();
  built = BuildTask(*engine, task);
  return engine;
}

void TCustomFFmpegVCL::KeepSetUp(TFFmpeg *task, std::shared_ptr<TCustomFFmpeg> engine) {
  std::shared_ptr<TCustomFFmpeg> letGo;
  {
    std::lock_guard guard(Lock);
    task->Engine = std::move(engine);
    task->EngineSetUp = true;
    // One task at a time keeps its engine between set-up calls; the one
    // before lets its files go and builds them again when it starts.
    if (SetUpTask && SetUpTask != task && !SetUpTask->Running) {
      letGo = std::move(SetUpTask->Engine);
      SetUpTask->EngineSetUp = false;
    }
    SetUpTask = task;
  }
  if (letGo) FreeSetUpEngine(std::move(letGo));
}

void TCustomFFmpegVCL::LetGoOfSetUp(TFFmpeg *task) {
  std::shared_ptr<TCustomFFmpeg> letGo;
  {
    std::lock_guard guard(Lock);
    if (SetUpTask != task) return;
    SetUpTask = nullptr;
    if (task->Running) return;
    letGo = std::move(task->Engine);
    task->EngineSetUp = false;
  }
  if (letGo) FreeSetUpEngine(std::move(letGo));
}

void TCustomFFmpegVCL::FreeSetUpEngine(std::shared_ptr<TCustomFFmpeg> engine) {
  // Freed where it was made: memory freed on another thread is handed out
  // again to that thread's small allocations, which would then sit among
  // the set-up's short-lived blocks and keep their pages from going back.
  RunSetUp([&engine] { engine.reset(); });
  HandBackFreedPages();
}

void TCustomFFmpegVCL::HandBackFreedPages() {
  // Every engine freed leaves pages between the small records that queued
  // tasks and the front end keep, which the allocator would hold on to;
  // handing them back now and then keeps a long queue flat.
  if (++FreedEngines % 32 == 0) malloc_trim(0);
}

int TCustomFFmpegVCL::AddInput(const std::string &fileName, TInputOptions *options) {
  auto task = std::make_unique<TFFmpeg>();
  TFFmpeg *raw = task.get();
  std::shared_ptr<TCustomFFmpeg> engine;
  try {
    if (options) {
      if (options->FileName.empty()) options->FileName = fileName;
      task->InputRecord = SharedRecord(*options, LastInputRecord);
    }
    task->InputName = fileName;
    bool built = false;
    RunSetUp([&] { engine = NewTaskEngine(raw, built); });
    if (!built) {
      engine->OnLog = nullptr;
      std::lock_guard guard(Lock);
      LastErrorText_ = engine->SetupErrorText;
      return -1;
    }
  } catch (const std::exception &error) {
    if (engine) engine->OnLog = nullptr;
    std::lock_guard guard(Lock);
    LastErrorText_ = error.what();
    return -1;
  }
  // The probe keeps the input's facts, not the input.
  task->Probe.AttachContext(engine->Files.InputFiles[0].Context.get());
  task->Probe.KeepFacts();
  task->TotalDuration = engine->TotalDuration;
  task->Owner = this;
  {
    std::lock_guard guard(Lock);
    TasksList.Add(std::move(task));
  }
  KeepSetUp(raw, std::move(engine));
  return raw->Index;
}

bool TCustomFFmpegVCL::SetOutput(int index, const std::string &fileName, TOutputOptions *options,
                                 TOutputNameRule nameRule, bool replaceOlderResult) {
  TFFmpeg *task = Tasks(index);  // an index outside the list throws to the caller
  TFFmpeg::TOutputPlan plan;
  plan.FileName = fileName;
  plan.NameRule = std::move(nameRule);
  plan.ReplacesOlderResult = replaceOlderResult;
  if (options) {
    if (options->FileName.empty()) options->FileName = fileName;
    plan.Record = SharedRecord(*options, LastOutputRecord);
  }
  const bool newFirstPass = options && options->TwoPass && !options->DisableVideo && !task->FirstPass;
  try {
    if (newFirstPass) SetUpTwoPasses(*task, fileName, *options);
    std::shared_ptr<TCustomFFmpeg> engine = task->Engine;
    const bool fresh = !engine || !task->EngineSetUp;
    bool built = !fresh, opened = false;
    RunSetUp([&] {
      if (fresh) engine = NewTaskEngine(task, built);
      if (built) opened = BuildTaskOutput(*engine, task, plan);
    });
    if (!built) throw FFMpegException(engine->SetupErrorText);
    KeepSetUp(task, engine);
    if (!opened) throw FFMpegException(engine->SetupErrorText);
    task->TotalDuration = engine->TotalDuration;
    task->OutputName = engine->OutputFileName(engine->Files.OutputFileCount - 1);
    task->Outputs.push_back(std::move(plan));
    return true;
  } catch (const std::exception &error) {
    // What the failed output changed in the engine goes with it; the task
    // stays as it was before the call.
    if (newFirstPass) task->FirstPass.reset();
    LetGoOfSetUp(task);
    std::lock_guard guard(Lock);
    LastErrorText_ = error.what();
    return false;
  }
}

TCustomFFmpeg *TCustomFFmpegVCL::TaskEngine(int index) {
  TFFmpeg *task = Tasks(index);
  if (task->Engine) return task->Engine.get();
  std::shared_ptr<TCustomFFmpeg> engine;
  bool built = false;
  RunSetUp([&] { engine = NewTaskEngine(task, built); });
  if (!built) return nullptr;
  KeepSetUp(task, engine);
  return engine.get();
}

int TCustomFFmpegVCL::TaskTotalDuration(int index) const { return Tasks(index)->TotalDuration; }

TAVProbe &TCustomFFmpegVCL::TaskProbe(int index) const { return Tasks(index)->Probe; }

std::string TCustomFFmpegVCL::InputFile(int index) const { return Tasks(index)->InputName; }

std::string TCustomFFmpegVCL::OutputFile(int index) const { return Tasks(index)->OutputName; }

void TCustomFFmpegVCL::DeleteTask(int index) {
  std::unique_lock guard(Lock);
  TFFmpeg *task = TasksList.Items(index);
  // Freeing a task whose worker or notifier has still to deliver its
  // terminate event would crash: stop it and wait for that event.
  if (task->Running && task->Engine) task->Engine->Stop();
  if (SetUpTask == task) SetUpTask = nullptr;
  while ((task->Running || task->Terminated || task->EndScheduled) && !task->TerminateRaised) {
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    guard.lock();
  }
  if (RunActive) {
    // The run counts tasks by position: the deleted one leaves it.
    if (index < NextTask)
      --NextTask;
    else if (PendingCount > 0)
      --PendingCount;
    if (task->TerminateRaised) --FinishedCount;
  }
  TasksList.Delete(index);
}

void TCustomFFmpegVCL::ClearTasks() {
  Stop();
  WaitForRunToEnd();
  std::lock_guard guard(Lock);
  SetUpTask = nullptr;
  TasksList.Clear();
  TimerToken = std::make_shared<int>(0);
  LastErrorText_.clear();
  ThreadCount = 0;
  RunActive = false;
}

bool TCustomFFmpegVCL::IsRunning() const {
  std::lock_guard guard(Lock);
  return RunActive;
}

// ---- Runs ------------------------------------------------------------------------

void TCustomFFmpegVCL::Start(int threadCount) {
  ReapWorkers(false);
  // The set-up of a long list leaves freed pages between the records the
  // tasks keep; they go back before the run needs its own.
  malloc_trim(0);
  {
    std::lock_guard guard(Lock);
    ClearLogList();
    NextTask = 0;
    FinishedCount = 0;
    ThreadCount = threadCount;
    PendingCount = TasksList.Count();
    RunActive = PendingCount > 0;
    int slots = ThreadCount;
    while (PendingCount > 0) {
      StartNext();
      if (--slots <= 0) break;
    }
  }
  DrainInlineQueue();
}

void TCustomFFmpegVCL::StartNext() {
  if (PendingCount <= 0) return;
  --PendingCount;
  const int index = NextTask++;
  if (ThreadCount <= 0) {
    std::weak_ptr<int> token = TimerToken;
    PostToMainThread(
        [this, index, token] {
          if (!token.expired()) RunTask(index);
        },
        100);
  } else {
    RunTask(index);
  }
}

void TCustomFFmpegVCL::RunTask(int index) {
  std::unique_lock guard(Lock);
  if (index >= TasksList.Count()) return;
  TFFmpeg *task = TasksList.Items(index);
  if (task->Running || task->Terminated || task->EndScheduled) return;
  if (task->Outputs.empty()) {
    const char *missing = "Must supply at least one output file";
    task->Engine.reset();
    task->EngineSetUp = false;
    if (SetUpTask == task) SetUpTask = nullptr;
    DoLog(task, -1, missing);
    task->Failed = true;
    task->ErrorMessage = missing;
    task->EndRun();
    return;
  }
  // The set-up engine is taken as it is; a queued task gets a new one,
  // which opens its files on the worker.
  std::shared_ptr<TCustomFFmpeg> engine = task->Engine;
  if (!engine || !task->EngineSetUp) {
    engine = std::make_shared<TCustomFFmpeg>();
    task->Engine = engine;
    task->EngineSetUp = false;
  }
  if (SetUpTask == task) SetUpTask = nullptr;
  engine->ProgressInterval = static_cast<int64_t>(ProgressInterval_) * 1000;
  engine->Settings.Verbose = static_cast<int>(LogLevel_) - 1;
  // Each task running at once gets its share of the processors for its
  // codecs' threads; a lone task (or one run after another) gets them all.
  const int atOnce = ThreadCount <= 0 ? 1 : std::min(ThreadCount, TasksList.Count() - FinishedCount);
  task->ThreadCount = CodecThreads > 0 ? CodecThreads : CodecThreadsPerJob(atOnce);
  engine->Settings.ThreadCount = task->ThreadCount;
  engine->KeepStoppedOutputs = KeepStoppedOutputs;
  // A task on the caller's thread is never paused: nothing could resume it.
  if (Paused && ThreadCount > 0) engine->Gate.Pause();
  task->Running = true;
  task->Completed = false;
  task->Terminated = false;
  if (ThreadCount <= 0) {
    task->ThreadID = CurrentThreadId();
    guard.unlock();  // the task raises its events, which take the lock themselves
    task->Execute(engine);
    return;
  }
  SpawnWorker(
      [task, engine]() mutable {
        task->ThreadID = CurrentThreadId();
        task->Execute(engine);
        // Let go of the engine here, not when the thread is joined: a join
        // may wait under the component's lock, which closing files can take.
        engine.reset();
      },
      ThreadPriority);
}

void TCustomFFmpegVCL::SpawnWorker(std::function<void()> body, TConvertPriority priority) {
  // An ended thread keeps its stack until it is joined; a long queue run one
  // task after another would otherwise hold one stack per finished task.
  ReapWorkers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard guard(WorkersLock);
  Workers.push_back(Worker{std::thread([body = std::move(body), done, priority] {
                             SetCurrentThreadPriority(priority);
                             body();
                             *done = true;
                           }),
                           done});
}

void TCustomFFmpegVCL::ReapWorkers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard guard(WorkersLock);
    for (auto it = Workers.begin(); it != Workers.end();) {
      const bool self = it->Thread.get_id() == std::this_thread::get_id();
      if (!self && (all || *it->Done)) {
        finished.push_back(std::move(*it));
        it = Workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Worker &worker : finished) worker.Thread.join();
}

void TCustomFFmpegVCL::WaitForRunToEnd() {
  // Joining is done without Lock: a finishing worker takes it to deliver
  // its terminate event. Workers started by finishing workers are joined in
  // later rounds.
  for (;;) {
    {
      std::lock_guard guard(WorkersLock);
      const bool onlySelf = std::all_of(Workers.begin(), Workers.end(), [](const Worker &worker) {
        return worker.Thread.get_id() == std::this_thread::get_id();
      });
      if (onlySelf) break;
    }
    ReapWorkers(true);
  }
}

void TCustomFFmpegVCL::PostToMainThread(std::function<void()> work, int delayMs) {
  if (Scheduler) {
    Scheduler->PostDelayed(std::move(work), delayMs);
    return;
  }
  InlineQueue.push_back(std::move(work));
}

void TCustomFFmpegVCL::DrainInlineQueue() {
  // Runs queued timer-mode tasks in a loop rather than recursively, so a
  // long list does not grow the stack.
  if (DrainingInline) return;
  DrainingInline = true;
  while (!InlineQueue.empty()) {
    auto work = std::move(InlineQueue.front());
    InlineQueue.pop_front();
    work();
  }
  DrainingInline = false;
}

void TCustomFFmpegVCL::Stop() {
  std::lock_guard guard(Lock);
  PendingCount = 0;
  Paused = false;
  for (int i = 0; i < TasksList.Count(); ++i) {
    TFFmpeg *task = TasksList.Items(i);
    if (task->Running) {
      if (task->Engine) task->Engine->Stop();
    } else if (!task->Terminated && !task->EndScheduled && RunActive) {
      task->EndScheduled = true;
      SpawnWorker([task] { task->EndRun(); }, tpIdle);
    }
  }
}

void TCustomFFmpegVCL::Pause() {
  std::lock_guard guard(Lock);
  Paused = true;
  for (int i = 0; i < TasksList.Count(); ++i) {
    TFFmpeg *task = TasksList.Items(i);
    if (task->Running && ThreadCount > 0 && task->Engine) task->Engine->Gate.Pause();
  }
}

void TCustomFFmpegVCL::Resume() {
  std::lock_guard guard(Lock);
  Paused = false;
  for (int i = 0; i < TasksList.Count(); ++i)
    if (TFFmpeg *task = TasksList.Items(i); task->Engine) task->Engine->Gate.Resume();
}

// ---- Dispatchers -----------------------------------------------------------------

void TCustomFFmpegVCL::DoBeforeHook(TFFmpeg *task, THookAction &action, int64_t pts) {
  if (OnBeforeHook && !Destroying) OnBeforeHook(task->Index, pts, action);
}

void TCustomFFmpegVCL::DoCustomHook(TFFmpeg *task, THookBitmap *bitmap, int frameNumber, int64_t pts, bool &update,
                                    bool &stopHook) {
  if (OnCustomHook && !Destroying) OnCustomHook(task->Index, bitmap, frameNumber, pts, update, stopHook);
}

void TCustomFFmpegVCL::DoLog(TFFmpeg *task, int level, const std::string &text) {
  std::lock_guard guard(Lock);
  if (!OnLog || Destroying) return;
  TInEvent inEvent;
  OnLog(task ? task->Index : -1, MapEngineLevel(level), text);
}

void TCustomFFmpegVCL::DoProgress(TFFmpeg *task, int frameNumber, int fps, int currentDurationMs, float quality,
                                  float bitRate, int64_t currentSize, int totalDurationMs) {
  std::lock_guard guard(Lock);
  if (!OnProgress || Destroying) return;
  TInEvent inEvent;
  OnProgress(task->Index, frameNumber, fps, currentDurationMs, quality, bitRate, currentSize, totalDurationMs);
}

void TCustomFFmpegVCL::DoTerminate(TFFmpeg *task) {
  std::lock_guard guard(Lock);
  TInEvent inEvent;
  auto raiseEnd = [this] {
    RunActive = false;
    if (OnTerminate && !Destroying) OnTerminate(-1, true, false, std::string());
    ClearLogList();
  };
  if (!task) {
    raiseEnd();
    return;
  }
  task->TerminateRaised = true;
  // The worker that ran the task holds the engine until it has returned;
  // the task keeps only its outcome.
  task->Engine.reset();
  task->EngineSetUp = false;
  // A completed task's message is its warning, if any.
  if (OnTerminate && !Destroying)
    OnTerminate(task->Index, task->Completed, task->Failed,
                task->Completed && !task->Failed ? task->WarningMessage : task->ErrorMessage);
  ++FinishedCount;
  // The task's engine is freed on its worker.
  HandBackFreedPages();
  if (PendingCount > 0)
    StartNext();
  else if (FinishedCount >= TasksList.Count() && RunActive)
    raiseEnd();
}

bool TCustomFFmpegVCL::RunsTaskOnThread(uint32_t threadId) {
  std::lock_guard guard(Lock);
  return TasksList.FindByThreadID(threadId) != nullptr;
}

void TCustomFFmpegVCL::DeliverLibraryLine(uint32_t threadId, int engineLevel, const std::string &line) {
  TFFmpeg *task = nullptr;
  {
    std::lock_guard guard(Lock);
    task = TasksList.FindByThreadID(threadId);
  }
  DoLog(task, engineLevel, line);
}

}  // namespace kelvaro
