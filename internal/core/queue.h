// Small channels shared by the workers: a one-slot queue in which the newest
// value replaces one not yet taken, and a reply channel of capacity one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/core/context.h"

namespace core {

// One slot, newest wins. Put never blocks; Take blocks until a value arrives
// or the queue is closed and empty.
template <typename T>
class OneSlotQueue {
 public:
  // Returns false once the queue is closed.
  bool Put(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      slot_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    return takeLocked();
  }
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }
  // Waits up to `d`; nullopt on time-out or when closed and empty.
  std::optional<T> TakeFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return slot_.has_value() || closed_; });
    return takeLocked();
  }
  // After Close, Put refuses and Take drains the last value, then ends.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

// Capacity one: the first Send is kept, later ones are refused (return false).
// Receive waits for the value or for the context to end.
template <typename T>
class ReplyChan {
 public:
  bool Send(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_.has_value() || sent_) return false;
      value_ = std::move(v);
      sent_ = true;
    }
    cv_.notify_all();
    return true;
  }
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || ctx.Done(); });
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool sent_ = false;
};

}  // namespace core
