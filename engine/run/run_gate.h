// Cooperative pause: this platform cannot suspend another thread, so a paused
// worker waits at its next safe point until it is resumed or stopped.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kelvaro {

class RunGate {
 public:
  void Pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lock(mutex_);
      paused_ = false;
    }
    changed_.notify_all();
  }
  // Opens the gate for good until Reset: a stopped task never waits again.
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    released_ = false;
  }
  bool IsPaused() const {
    std::lock_guard lock(mutex_);
    return paused_ && !released_;
  }
  // Called by the worker at the top of each pass of its main loop.
  void WaitWhilePaused() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return !paused_ || released_; });
    --waiting_;
  }
  // Whether the worker is held at the gate now: everything it did before is
  // done and visible to the caller.
  bool IsHolding() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool released_ = false;
  int waiting_ = 0;
};

}  // namespace kelvaro
