#include "internal/core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> pending;
  std::map<Id, Clock::time_point> index;
  Id next = 1;
  bool stopped = false;
  std::thread worker;

  void Run() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (pending.empty()) {
        cv.wait(lock);
        continue;
      }
      auto it = pending.begin();
      if (it->first > Clock::now()) {
        // A copy: Cancel may erase the node (and its key) while we wait.
        const Clock::time_point when = it->first;
        cv.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(it->second.second);
      index.erase(it->second.first);
      pending.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // what the callback held goes before the next one runs
      lock.lock();
    }
  }
};

TimerQueue::TimerQueue() : TimerQueue(false) {}

TimerQueue::TimerQueue(bool keepState) : impl_(new Impl), keepState_(keepState) {
  impl_->worker = std::thread([impl = impl_] { impl->Run(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  // A callback that ends the process runs this on the timer's own thread,
  // which cannot wait for itself.
  if (impl_->worker.get_id() == std::this_thread::get_id()) {
    impl_->worker.detach();
  } else {
    impl_->worker.join();
  }
  // The shared queue's state outlives it: a thread that is still running
  // while the process exits may schedule or cancel a timer after this, and
  // finds a stopped queue rather than freed memory; the callbacks left in it
  // are not destroyed either, as what they hold may be gone.
  if (!keepState_) delete impl_;
}

TimerQueue& TimerQueue::Shared() {
  static TimerQueue q(true);
  return q;
}

TimerQueue::Id TimerQueue::Schedule(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  Id id = impl_->next++;
  impl_->pending.emplace(when, std::make_pair(id, std::move(fn)));
  impl_->index.emplace(id, when);
  impl_->cv.notify_one();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->index.find(id);
  if (it == impl_->index.end()) return false;
  auto range = impl_->pending.equal_range(it->second);
  for (auto p = range.first; p != range.second; ++p) {
    if (p->second.first == id) {
      impl_->pending.erase(p);
      break;
    }
  }
  impl_->index.erase(it);
  return true;
}

}  // namespace core
