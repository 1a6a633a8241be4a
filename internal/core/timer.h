// One process-wide timer thread: callbacks scheduled for a point in time run
// on it in order. Used for context deadlines and other delayed work, so that
// no timer needs a thread of its own. Callbacks must be short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace core {

using Clock = std::chrono::steady_clock;

class TimerQueue {
 public:
  using Id = std::uint64_t;
  static TimerQueue& Shared();

  Id Schedule(Clock::time_point when, std::function<void()> fn);
  Id After(std::chrono::milliseconds delay, std::function<void()> fn) {
    return Schedule(Clock::now() + delay, std::move(fn));
  }
  // Removes a pending timer; returns false when it already ran or is running.
  bool Cancel(Id id);

 private:
  TimerQueue();
  struct Impl;
  Impl* impl_;
};

}  // namespace core
