/*
 * Cancellation contexts that form a tree: ending one ends those derived from it. Each derived
 * context shares a State, and deriveContext ties it to its parent through OnDone and to its
 * deadline through the shared timer queue. Cancel functions, timers and parents all go through
 * State::End, which takes effect once, wakes the waiters and runs the callbacks with the lock
 * released. A default-made Context has no State and never ends.
 */
#include "internal/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool deadlineHit = false;
  bool firing = false;
  // Lets a callback release a registration on its own context without waiting for itself.
  std::thread::id firingThread;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because id 0 marks an empty DoneRegistration.
  std::uint64_t nextId = 1;
  // Link to the parent and to the deadline timer, released when this ends.
  DoneRegistration parentReg;
  TimerQueue::Id timer = 0;

  ~State() {
    if (timer != 0 && !done) TimerQueue::Shared().Cancel(timer);
  }

  // The first call wins and fixes the reason: a cancel after the deadline changes nothing.
  // Callbacks are moved out and run without `mu`, in order of registration, so they may use this
  // context again.
  void End(bool byDeadline) {
    std::vector<std::function<void()>> fns;
    TimerQueue::Id t;
    DoneRegistration link;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      deadlineHit = byDeadline;
      for (auto& [id, fn] : callbacks) fns.push_back(std::move(fn));
      callbacks.clear();
      firing = true;
      firingThread = std::this_thread::get_id();
      // Taken under the lock: the context may still be being set up on the
      // thread that derived it when its parent ends it.
      t = timer;
      link = std::move(parentReg);
    }
    cv.notify_all();
    if (t != 0) TimerQueue::Shared().Cancel(t);
    for (auto& fn : fns) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    // The first notify was for waiters on `done`; this one is for Unregister, which waits until
    // `firing` is false.
    cv.notify_all();
    // Left to the end and done without `mu`, as it enters the parent's Unregister. When the
    // parent's own End led here, that is the same thread, so it does not wait.
    link.Release();
  }

  // Once this returns, the callback is not running and will not start, so what it refers to may be
  // destroyed. The exception is a call from within a callback, which cannot wait for its own round
  // to finish.
  void Unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    if (firing && firingThread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return !firing; });
    }
  }
};

DoneRegistration::DoneRegistration(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
DoneRegistration::~DoneRegistration() { Release(); }
void DoneRegistration::Release() {
  if (id_ == 0) return;
  // A context that is already gone took its callbacks with it, so there is nothing to unregister.
  if (auto s = state_.lock()) {
    static_cast<Context::State*>(s.get())->Unregister(id_);
  }
  id_ = 0;
  state_.reset();
}

Context::Context() = default;

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

// Tells the reason only for an ended context; one still running also gives ErrCanceled, so ask
// Done first, as Check does.
Error Context::Err() const {
  if (!state_) return ErrCanceled();
  std::lock_guard lock(state_->mu);
  return state_->deadlineHit ? ErrDeadlineExceeded() : ErrCanceled();
}

Status Context::Check() const {
  if (Done()) return Fail(Err());
  return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// On a context that has already ended, `fn` runs at once on the calling thread, before this
// returns, and the registration is empty.
DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::unique_lock lock(state_->mu);
    if (!state_->done) {
      std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(std::weak_ptr<void>(std::static_pointer_cast<void>(state_)), id);
    }
  }
  fn();
  return {};
}

// True when the context ended, false when `d` passed first.
bool Context::WaitFor(std::chrono::milliseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

namespace {
std::pair<Context, CancelFunc> deriveContext(const std::shared_ptr<Context::State>& parent, const Context& parentCtx,
                                             std::optional<Clock::time_point> when) {
  auto st = std::make_shared<Context::State>();
  if (parent) {
    std::lock_guard lock(parent->mu);
    st->deadline = parent->deadline;
  }
  // The earlier deadline counts: with a parent due in 10 s, asking for 5 s gives 5 s, and asking
  // for 20 s keeps 10 s.
  if (when && (!st->deadline || *when < *st->deadline)) st->deadline = when;
  std::weak_ptr<Context::State> weak = st;
  // The timer and the parent link hold only weak references, so a context
  // that nobody uses any more is freed.
  if (parent) {
    auto reg = parentCtx.OnDone([weak, parent] {
      if (auto s = weak.lock()) {
        bool byDeadline;
        {
          std::lock_guard lock(parent->mu);
          // Copied so that the child reports the same reason as its parent.
          byDeadline = parent->deadlineHit;
        }
        s->End(byDeadline);
      }
    });
    // If the parent ended meanwhile, the link is not stored. `reg` is declared before the lock and
    // so is released after it; releasing may wait for the parent's callbacks, which need this same
    // mutex.
    std::lock_guard lock(st->mu);
    if (!st->done) st->parentReg = std::move(reg);
  }
  if (when) {
    // Under the lock, as the parent may end the context meanwhile. The
    // timer runs its callbacks without its own lock held, so it never
    // waits on this one while holding its own.
    std::lock_guard lock(st->mu);
    if (!st->done) {
      st->timer = TimerQueue::Shared().Schedule(*when, [weak] {
        if (auto s = weak.lock()) s->End(true);
      });
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(false);
  };
  return {Context(st), std::move(cancel)};
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return deriveContext(parent.state(), parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point when) {
  return deriveContext(parent.state(), parent, when);
}

}  // namespace core
