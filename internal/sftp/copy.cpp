// The copy loop of every transfer: bytes from a reader to a writer, with a
// watchdog on the shared timer queue that ends a copy that stalls.
#include "internal/sftp/service.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "internal/core/timer.h"

namespace sftp {

// ---- the copy loop ----------------------------------------------------------------------

namespace {

// The watchdog of one copy, on the shared timer queue: every tick it checks
// that bytes moved within the stall limit, and it stops the copy (through
// `abort`) when they did not or when the context ends. Stop() returns once
// no callback can call `abort` any more.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(std::function<void()> abort, std::int64_t limitNs, std::chrono::nanoseconds tick)
      : abort_(std::move(abort)), limitNs_(limitNs), tick_(tick) {}

  void Start(const core::Context& ctx) {
    std::weak_ptr<StallWatch> weak = weak_from_this();
    {
      std::lock_guard lock(mu_);
      timer_ = core::TimerQueue::Shared().After(std::chrono::duration_cast<std::chrono::milliseconds>(tick_), [weak] {
        if (auto w = weak.lock()) w->check();
      });
    }
    reg_ = ctx.OnDone([this] { fire(); });
  }
  void Moved() { last_.store(core::SteadyNanos(), std::memory_order_relaxed); }
  bool Stalled() const { return stalled_.load(); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      core::TimerQueue::Shared().Cancel(timer_);
    }
    reg_.Release();
  }

 private:
  void check() {
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (core::SteadyNanos() - last_.load(std::memory_order_relaxed) > limitNs_) {
      stalled_ = true;
      finished_ = true;
      if (abort_) abort_();
      return;
    }
    std::weak_ptr<StallWatch> weak = weak_from_this();
    timer_ = core::TimerQueue::Shared().After(std::chrono::duration_cast<std::chrono::milliseconds>(tick_), [weak] {
      if (auto w = weak.lock()) w->check();
    });
  }
  void fire() {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    core::TimerQueue::Shared().Cancel(timer_);
    if (abort_) abort_();
  }

  std::function<void()> abort_;
  const std::int64_t limitNs_;
  const std::chrono::nanoseconds tick_;
  std::atomic<std::int64_t> last_{core::SteadyNanos()};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;  // held while `abort_` runs, so Stop waits for it
  bool finished_ = false;
  core::TimerQueue::Id timer_ = 0;
  core::DoneRegistration reg_;
};

}  // namespace

core::Status copyWithStallWatchdog(const core::Context& ctx, ByteWriter& w, ByteReader& r, std::int64_t done,
                                   std::int64_t total, const std::function<void()>& abort, const ProgressFunc& progress,
                                   StallLimits limits) {
  auto watch = std::make_shared<StallWatch>(
      abort, std::chrono::duration_cast<std::chrono::nanoseconds>(limits.limit).count(), limits.tick);
  watch->Start(ctx);
  auto finish = [&](core::Status st) {
    watch->Stop();
    return st;
  };
  auto failWith = [&](const core::Error& e) -> core::Status {
    if (watch->Stalled()) return core::Fail(ErrTransferStalled());
    return core::Fail(e);
  };

  const bool lends = r.Lends();
  std::vector<char> buf(lends ? 0 : 65536);
  if (progress) progress(done, total);
  for (;;) {
    if (ctx.Done()) return finish(core::Fail(ctx.Err()));
    std::string_view chunk;
    if (lends) {
      auto v = r.Lend();
      if (!v) return finish(failWith(v.error()));
      chunk = *v;
    } else {
      auto n = r.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return finish(failWith(n.error()));
      chunk = std::string_view(buf.data(), *n);
    }
    if (chunk.empty()) break;
    // Never more than the size stated at the start: a source that grew, or
    // a server that sends past its file's end, is cut there and fails.
    const bool past = static_cast<std::int64_t>(chunk.size()) > total - done;
    if (past) chunk = chunk.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(total - done, 0)));
    watch->Moved();
    auto wr = w.Write(std::span<const char>(chunk.data(), chunk.size()));
    watch->Moved();
    std::size_t written = wr ? *wr : 0;
    done += static_cast<std::int64_t>(written);
    if (progress) progress(done, total);
    if (!wr) return finish(failWith(wr.error()));
    if (written < chunk.size()) return finish(core::Fail(std::string("short write")));
    if (past) return finish(core::Fail(ErrSourceSizeChanged()));
  }
  if (auto st = w.Finish(); !st) return finish(failWith(st.error()));
  watch->Moved();
  if (done != total) return finish(core::Fail(ErrSourceSizeChanged()));
  return finish(core::Ok());
}

}  // namespace sftp
