// The completion of one operation queued to a connection's owner thread,
// waited for by the thread that queued it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace ssh {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting (its context ended)
  std::optional<core::Error> err;

  // Hands over the outcome (none: success); only the first call counts.
  void Finish(std::optional<core::Error> e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  // Waits for the result or the context; on the context's end marks the
  // operation abandoned and returns the context's error.
  core::Status Wait(const core::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done(); });
    if (!done) {
      abandoned = true;
      return core::Fail(ctx.Err());
    }
    if (err) return core::Fail(*err);
    return core::Ok();
  }
  bool Abandoned() {
    std::lock_guard lock(mu);
    return abandoned;
  }
};

}  // namespace ssh
