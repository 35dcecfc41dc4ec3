// Whole-run progress: the share of the run's media time converted so far and
// the time left, from the files' durations. Time spent paused counts for
// nothing, so the estimate stays right across a pause.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kelvaro {

class TRunProgress {
 public:
  // A new run; `totalsMs` by task index, 0 or less where unknown.
  void Start(const std::map<int, int64_t> &totalsMs, int64_t nowMs);
  // The task's first progress starts its own clock (its speed, its time left).
  void Progress(int task, int64_t doneMs, int64_t totalMs, int64_t nowMs = -1);
  // The task is over, whatever its result: nothing of it is left to do.
  void Ended(int task);
  void Pause(int64_t nowMs);
  void Resume(int64_t nowMs);

  // 0..100; 0 while no duration is known.
  int Percent() const;
  // Milliseconds left at this rate, or -1 before anything is done.
  int64_t RemainingMs(int64_t nowMs) const;

  // One task: 0..100, media time converted per second of its own running
  // time (0 before it is known), and milliseconds left at that speed (-1
  // before it is known).
  int TaskPercent(int task) const;
  double TaskSpeed(int task, int64_t nowMs) const;
  int64_t TaskRemainingMs(int task, int64_t nowMs) const;

 private:
  struct Task {
    int64_t totalMs = 0;
    int64_t doneMs = 0;
    int64_t startedAtMs = -1;  // first progress; -1 before
    bool ended = false;
  };
  void Sums(int64_t &doneMs, int64_t &totalMs) const;
  int64_t ActiveMs(int64_t nowMs) const;

  std::map<int, Task> tasks_;
  int64_t activeBeforeMs_ = 0;  // running time up to the last pause
  int64_t resumedAtMs_ = 0;
  bool paused_ = false;
};

// "m:ss", or "h:mm:ss" from one hour; "--:--" when unknown (negative).
std::string FormatClock(int64_t ms);

}  // namespace kelvaro
