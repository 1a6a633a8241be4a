// Automatic sync: one watcher task that queues a silent sync on the UI
// thread at every tick and, with the cloud backend, 350 ms after the first
// foreign event of a burst on the service's event stream.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// The waits double from the first value up to the second, so repeated failures wait 1, 2, 4, 8 and
// then 15 seconds, 16 being cut to the maximum.
constexpr auto kFirstReconnect = std::chrono::seconds(1);
constexpr auto kMaxReconnect = std::chrono::seconds(15);

}  // namespace

core::Status debounceSyncEvents(const core::Context& ctx, velsync::SyncEventQueue& queue,
                                velsync::DodiRuvazProvider& cloud, const syncTrigger& fire,
                                std::chrono::milliseconds window) {
  using Wait = velsync::SyncEventQueue::Wait;
  bool armed = false;
  auto deadline = std::chrono::steady_clock::now();
  std::int64_t highest = 0;
  core::Status result = core::Ok();
  for (;;) {
    if (ctx.Done()) {
      result = core::Fail(ctx.Err());
      break;
    }
    // Checked before the next receive, so a steady flow of events can't push the trigger back. A
    // receive that merely reaches the deadline comes round to this test and fires here.
    if (armed && std::chrono::steady_clock::now() >= deadline) {
      const auto rev = highest;
      armed = false;
      highest = 0;
      fire(rev);
      continue;
    }
    velsync::SyncEvent ev;
    const Wait got = queue.ReceiveUntil(ctx, armed ? std::optional(deadline) : std::nullopt, ev);
    if (got == Wait::Ended) break;  // the stream ended; a pending trigger is dropped
    if (got != Wait::Event) continue;
    if (ev.OriginDeviceID == cloud.SessionDeviceID()) continue;
    highest = std::max(highest, ev.ServerRev);
    // The first event of a burst sets the deadline, and later ones only raise the revision.
    // Revisions 7, 9 and 8 arriving at 0, 100 and 300 ms give one trigger with 9 at 350 ms.
    if (!armed) {
      armed = true;
      deadline = std::chrono::steady_clock::now() + window;
    }
  }
  queue.Close();
  return result;
}

core::Status watchDodiRuvazEvents(const core::Context& ctx, velsync::DodiRuvazProvider& cloud, const syncTrigger& fire,
                                  const syncWaitFn& wait) {
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstReconnect);
  while (!ctx.Done()) {
    auto stream = cloud.SubscribeEvents(ctx);
    if (!stream && stream.error().Is(velsync::ErrAuthExpired())) return core::Fail(stream.error());
    if (stream) {
      // Changes made while no stream was open bring no event, so each connection asks for a sync
      // whatever the revision.
      fire(0);
      if (auto st = debounceSyncEvents(ctx, **stream, cloud, fire); !st) return st;
      delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstReconnect);
    }
    if (wait ? wait(ctx, delay) : ctx.WaitFor(delay)) return core::Fail(ctx.Err());
    delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxReconnect);
  }
  return core::Fail(ctx.Err());
}

// Asked when the watcher starts, when a trigger reaches the UI thread and again before a queued
// sync runs, because the answer can change in between. A recovery key still on display holds
// automatic sync back.
bool canAutoSync(Controller& c) {
  auto& s = syncSide(c);
  return s.syncRemote && s.syncCfg.AutoSync && s.SyncSettings.SyncUnlocked &&
         s.SyncSettings.GeneratedRecoveryKey.empty() && c.Vault && !c.Vault->IsLocked();
}

void startSyncSSEWatcher(Controller& c) {
  auto& s = syncSide(c);
  // A set syncSSECancel means that a watcher is already active, which makes a second start do
  // nothing.
  if (s.syncSSECancel || !canAutoSync(c) || !syncCanStart(c)) return;
  auto [wctx, wcancel] = core::WithCancel(deskState(c).syncContext);
  // Built on the background context, so that cancelling the watcher does not mark it as ended.
  // That happens when its task returns, and the next watcher waits for it.
  auto [done, closeDone] = core::WithCancel(core::Context::Background());
  auto previous = s.syncSSEDone;
  s.syncSSECancel = wcancel;
  s.syncSSEDone = done;
  auto cloud = velsync::CloudOf(s.syncRemote);
  const auto interval = std::chrono::seconds(s.syncCfg.SyncIntervalSec > 0 ? s.syncCfg.SyncIntervalSec : 60);
  std::weak_ptr<Controller> weak = c.weak_from_this();

  // Runs on the watcher's tasks and touches SyncSide only after PostUI. The context is tested
  // again there, since the watcher may have been stopped while the call was queued.
  syncTrigger fire = [weak, wctx](std::int64_t rev) {
    if (wctx.Done()) return;
    auto self = weak.lock();
    if (!self) return;
    self->PostUI([weak, wctx, rev] {
      auto self = weak.lock();
      if (!self || wctx.Done() || !canAutoSync(*self)) return;
      auto& s = syncSide(*self);
      // With ServerRev at 12, an event for 12 is skipped and one for 13 queues a sync. Revision 0
      // skips the comparison.
      if (rev != 0 && s.SyncSettings.ServerRev >= rev) return;
      s.syncAutoQueued = true;
      runQueuedAutoSync(*self);
    });
  };

  c.Tasks.Go([weak, wctx, wcancel, closeDone, previous, cloud, interval, fire](const core::Context&) {
    struct onExit {
      core::CancelFunc f;
      ~onExit() { f(); }
    } exit{closeDone};
    // Two watchers must not overlap: this one polls every 50 ms until its predecessor has ended,
    // and gives up if it is stopped first.
    if (previous) {
      while (!previous->Done())
        if (wctx.WaitFor(std::chrono::milliseconds(50))) return;
    }
    // The event stream is watched by a task of its own; this one keeps the
    // interval and waits for it before it ends.
    struct shared {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<core::Status> eventResult;
      bool eventsDone = false;
    };
    auto sh = std::make_shared<shared>();
    bool watching = false;
    if (cloud) {
      auto self = weak.lock();
      watching = self && self->Tasks.Go([sh, wctx, cloud, fire](const core::Context&) {
        auto st = watchDodiRuvazEvents(wctx, *cloud, fire);
        std::lock_guard lock(sh->mu);
        sh->eventResult = st;
        sh->eventsDone = true;
        sh->cv.notify_all();
      });
    } else {
      // Without an event stream there is no connection to set off the first sync, so it is asked
      // for here.
      fire(0);
    }
    // Taking the mutex keeps this wake-up from falling between the loop's test of the context and
    // its wait, where it would be lost until the next tick.
    auto reg = wctx.OnDone([sh] {
      std::lock_guard lock(sh->mu);
      sh->cv.notify_all();
    });
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(sh->mu);
    for (;;) {
      if (sh->eventResult || wctx.Done()) break;
      if (sh->cv.wait_until(lock, next) == std::cv_status::timeout && std::chrono::steady_clock::now() >= next) {
        // Adding to the planned time rather than to the current one keeps late ticks from shifting
        // the later ones. The lock is dropped while firing.
        next += interval;
        lock.unlock();
        fire(0);
        lock.lock();
      }
    }
    // The watcher ends with the context; its result decides what follows.
    if (watching) sh->cv.wait(lock, [&] { return sh->eventsDone; });
    const std::optional<core::Status> eventResult = sh->eventResult;
    lock.unlock();
    reg.Release();
    if (eventResult && !*eventResult && eventResult->error().Is(velsync::ErrAuthExpired()) && !wctx.Done()) {
      if (auto self = weak.lock()) {
        self->PostUI([weak, wctx, wcancel] {
          auto self = weak.lock();
          // After a stop, syncSSECancel may belong to a newer watcher, which this late call must
          // leave alone.
          if (!self || wctx.Done()) return;
          auto& s = syncSide(*self);
          wcancel();
          s.syncSSECancel = nullptr;
          s.syncAutoQueued = false;
          installSyncRemote(*self, s.syncEngine, nullptr);
          s.SyncSettings.SyncUnlocked = false;
          syncFailure(*self, "", velsync::ErrAuthExpired());
        });
      }
    }
  });
}

// When something blocks the sync the flag stays set, so a later call can still run it. However
// many triggers arrive meanwhile, they become one sync.
void runQueuedAutoSync(Controller& c) {
  auto& s = syncSide(c);
  if (!s.syncAutoQueued || s.SyncConflict.Open || c.PendingCloseGuard || !syncCanStart(c) || !canAutoSync(c)) return;
  s.syncAutoQueued = false;
  syncNow(c, true);
}

}  // namespace workspace
