/*
 * Keeps, for each task index, the media time converted and the total, and turns their sums into a
 * run percentage and an estimate of the time left. Start resets the tasks and the run's clock of
 * active time. Progress and Ended update one task, and Pause and Resume stop and restart the
 * clock. RemainingMs scales that clock by the share still to do. Each task also has its own clock,
 * started by its first Progress with a real time, and TaskSpeed and TaskRemainingMs come from it.
 */
#include "planning/run_progress.h"

#include <algorithm>
#include <cstdio>

#include "planning/run_planning.h"

namespace kelvaro {

void TRunProgress::Start(const std::map<int, int64_t> &totalsMs, int64_t nowMs) {
  tasks_.clear();
  // Unknown totals are clamped to 0, so they add nothing to the run's sum until Progress learns
  // them.
  for (const auto &[index, total] : totalsMs) tasks_[index].totalMs = std::max<int64_t>(total, 0);
  activeBeforeMs_ = 0;
  resumedAtMs_ = nowMs;
  paused_ = false;
}

void TRunProgress::Progress(int task, int64_t doneMs, int64_t totalMs, int64_t nowMs) {
  Task &entry = tasks_[task];
  // Only the first call with a real time sets the clock. Calls that keep the default nowMs of -1
  // leave it unset, and the task then has no speed.
  if (entry.startedAtMs < 0 && nowMs >= 0) entry.startedAtMs = nowMs;
  // A total of 0 or less keeps the one from Start or from an earlier call.
  if (totalMs > 0) entry.totalMs = totalMs;
  entry.doneMs = std::max<int64_t>(doneMs, 0);
}

void TRunProgress::Ended(int task) { tasks_[task].ended = true; }

void TRunProgress::Pause(int64_t nowMs) {
  if (paused_) return;
  activeBeforeMs_ += nowMs - resumedAtMs_;
  paused_ = true;
}

void TRunProgress::Resume(int64_t nowMs) {
  if (!paused_) return;
  resumedAtMs_ = nowMs;
  paused_ = false;
}

void TRunProgress::Sums(int64_t &doneMs, int64_t &totalMs) const {
  doneMs = totalMs = 0;
  for (const auto &[index, task] : tasks_) {
    totalMs += task.totalMs;
    // An ended task counts as wholly done even when it stopped early. Done time is capped at the
    // total so that an overshoot cannot push Percent above 100.
    doneMs += task.ended ? task.totalMs : std::min(task.doneMs, task.totalMs);
  }
}

int64_t TRunProgress::ActiveMs(int64_t nowMs) const {
  return activeBeforeMs_ + (paused_ ? 0 : nowMs - resumedAtMs_);
}

int TRunProgress::Percent() const {
  int64_t done = 0, total = 0;
  Sums(done, total);
  return ProgressPercent(done, total);
}

int64_t TRunProgress::RemainingMs(int64_t nowMs) const {
  int64_t done = 0, total = 0;
  Sums(done, total);
  const int64_t active = ActiveMs(nowMs);
  if (done <= 0 || active <= 0) return -1;
  // Linear extrapolation: 60000 ms active with 30000 of 120000 ms done gives 60000 × 90000 / 30000
  // = 180000 ms left.
  return static_cast<int64_t>(static_cast<double>(active) * static_cast<double>(total - done) /
                              static_cast<double>(done));
}

int TRunProgress::TaskPercent(int task) const {
  const auto found = tasks_.find(task);
  if (found == tasks_.end()) return 0;
  return ProgressPercent(found->second.doneMs, found->second.totalMs);
}

double TRunProgress::TaskSpeed(int task, int64_t nowMs) const {
  const auto found = tasks_.find(task);
  if (found == tasks_.end() || found->second.startedAtMs < 0) return 0;
  const int64_t elapsedMs = nowMs - found->second.startedAtMs;
  return elapsedMs > 0 ? static_cast<double>(found->second.doneMs) / static_cast<double>(elapsedMs) : 0;
}

int64_t TRunProgress::TaskRemainingMs(int task, int64_t nowMs) const {
  const double speed = TaskSpeed(task, nowMs);
  if (speed <= 0) return -1;
  const Task &entry = tasks_.at(task);
  return static_cast<int64_t>(static_cast<double>(entry.totalMs - entry.doneMs) / speed);
}

std::string FormatClock(int64_t ms) {
  // 359999000 ms is 99:59:59, so anything longer shows as unknown.
  if (ms < 0 || ms > 359999000) return "--:--";
  // Rounds to the nearest second: 59500 ms gives 60 s, shown as 1:00.
  const int64_t total = (ms + 500) / 1000;
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(total / 3600), static_cast<int>(total / 60 % 60),
                  static_cast<int>(total % 60));
  else
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(total / 60), static_cast<int>(total % 60));
  return text;
}

}  // namespace kelvaro
