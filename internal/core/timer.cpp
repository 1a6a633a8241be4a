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
  std::thread worker;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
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
      lock.lock();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl) {
  impl_->worker = std::thread([this] { impl_->Run(); });
  impl_->worker.detach();
}

TimerQueue& TimerQueue::Shared() {
  // Never destroyed: timers may still be pending while the process exits.
  static TimerQueue* q = new TimerQueue();
  return *q;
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
