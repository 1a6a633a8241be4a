// One process-wide timer thread: callbacks scheduled for a point in time run
// on it in order. Used for context deadlines and other delayed work, so that
// no timer needs a thread of its own. Callbacks must be short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace core {

using Clock = std::chrono::steady_clock;

// The steady clock's time in nanoseconds, as an atomic holds it.
inline std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class TimerQueue {
 public:
  using Id = std::uint64_t;
  // The process's queue. Its thread is joined when the process exits; a
  // timer scheduled after that never runs.
  static TimerQueue& Shared();

  // A queue of its own, whose thread the destructor joins (after the
  // callback that runs, if any); timers still pending are dropped.
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Id Schedule(Clock::time_point when, std::function<void()> fn);
  Id After(std::chrono::milliseconds delay, std::function<void()> fn) {
    return Schedule(Clock::now() + delay, std::move(fn));
  }
  // Removes a pending timer; returns false when it already ran or is running.
  bool Cancel(Id id);

 private:
  struct Impl;
  explicit TimerQueue(bool keepState);
  Impl* impl_;
  bool keepState_;
};

}  // namespace core
