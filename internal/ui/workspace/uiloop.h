// The main loop's hand-off queue: background tasks post closures that the UI
// thread runs at the start of the next frame, in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace workspace {

class UILoop {
 public:
  // Queues `fn`; never blocks. Dropped once the loop has stopped.
  void Post(std::function<void()> fn);
  // Runs `fn` on the UI thread and waits for it; runs it directly when called
  // there. Returns false (without running it) when the loop has stopped.
  bool RunOnUI(std::function<void()> fn);
  // Runs every queued closure; UI thread only. Returns how many ran.
  std::size_t Drain();
  // Makes the calling thread the UI thread.
  void BindToThisThread();
  bool OnUIThread() const;
  // Called after each Post so a sleeping loop wakes up.
  void SetWake(std::function<void()> wake);
  // Drops queued and later closures; wakes waiters of RunOnUI.
  void Stop();
  bool Stopped() const;
  bool HasPending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wake_;
  std::thread::id uiThread_;
  bool stopped_ = false;
  std::uint64_t ran_ = 0;
};

}  // namespace workspace
