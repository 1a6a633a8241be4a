// Cancellation with an optional deadline. A context ends once, by its cancel
// function, by its deadline or when its parent ends. OnDone callbacks run once
// when it ends; they are how blocked I/O is stopped (closing a socket).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/error.h"
#include "internal/core/timer.h"

namespace core {

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

// Keeps an OnDone callback registered; destroying it unregisters the callback
// and, when the callback is running on another thread, waits for it to finish.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Release();

 private:
  friend class Context;
  struct State;
  DoneRegistration(std::weak_ptr<void> state, std::uint64_t id);
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; ErrCanceled before (callers
  // only ask after Done()).
  Error Err() const;
  // Fails with Err() when done.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends: at once, on this thread, when it
  // already has.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Sleeps up to `d`; returns true when the context ended meanwhile.
  bool WaitFor(std::chrono::milliseconds d) const;
  void Wait() const;

  // Internal: contexts are made by WithCancel and WithDeadline.
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point when);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::milliseconds d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace core
