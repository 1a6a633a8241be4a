/*
 * Hands closures from other threads to the UI thread. Post appends under mu_ and wakes the loop,
 * Drain runs what has gathered, and RunOnUI posts and then waits on cv_ for its closure or for
 * Stop. BindToThisThread must come first: without it RunOnUI cannot recognise the UI thread and
 * would block the thread that drains.
 */
#include "internal/ui/workspace/uiloop.h"

#include <memory>

namespace workspace {

void UILoop::Post(std::function<void()> fn) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(fn));
    // Copied so that it runs after mu_ is released; a wake callback that re-enters the loop would
    // otherwise deadlock.
    wake = wake_;
  }
  if (wake) wake();
}

bool UILoop::RunOnUI(std::function<void()> fn) {
  if (OnUIThread()) {
    fn();
    return true;
  }
  // Shared, because Stop can release the waiter while Drain still holds the closure.
  auto done = std::make_shared<bool>(false);
  auto fnPtr = std::make_shared<std::function<void()>>(std::move(fn));
  Post([this, done, fnPtr] {
    (*fnPtr)();
    {
      std::lock_guard lock(mu_);
      *done = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return *done || stopped_; });
  return *done;
}

std::size_t UILoop::Drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Closures run unlocked and may Post; what they post waits for the next Drain.
    batch.swap(queue_);
  }
  for (auto& fn : batch) fn();
  return batch.size();
}

void UILoop::BindToThisThread() {
  std::lock_guard lock(mu_);
  uiThread_ = std::this_thread::get_id();
}

bool UILoop::OnUIThread() const {
  std::lock_guard lock(mu_);
  return uiThread_ == std::this_thread::get_id();
}

void UILoop::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void UILoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

bool UILoop::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool UILoop::HasPending() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

}  // namespace workspace
