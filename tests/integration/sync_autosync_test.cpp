// Automatic sync's event watcher against the cloud test service and its
// event queue: the reconnect back-off, the folding of a burst of events into
// one trigger, and this device's own events left alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/ui/sync/sync.h"
#include "tests/support/cloud_service.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using testsupport::CloudTestService;

std::shared_ptr<velsync::DodiRuvazProvider> signedIn(const CloudTestService& svc) {
  auto p = velsync::DodiRuvazProvider::New(svc.url(), nullptr);
  EXPECT_TRUE(p);
  EXPECT_TRUE((*p)->Register(core::Context::Background(), "watch@example.com", "pw", "W", "laptop",
                             velsync::kCloudOSName));
  return *p;
}

// What the watcher did, in order: waits ("w<ms>") and triggers ("t<rev>").
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return steps;
  }
  // Waits until `n` steps are in (at most a minute).
  bool await(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return steps.size() >= n; });
  }
};

// Failed connections wait 1, 2, 4, 8 and then 15 seconds; a connection that
// opens triggers a sync and, once its stream ends, the wait is 1 second
// again. The waits are recorded, not slept.
TEST(SyncWatcher, ReconnectBackOff) {
  CloudTestService svc;
  auto cloud = signedIn(svc);
  svc.faults().wrongEventType = true;  // every connection fails (wrong media type)
  Recorder rec;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  int waits = 0;
  auto wait = [&](const core::Context&, std::chrono::milliseconds d) {
    rec.add("w" + std::to_string(d.count()));
    ++waits;
    if (waits == 7) {
      // From now on the stream opens once, sends nothing and ends.
      svc.ScriptEvents(": hello\n\n");
      svc.faults().wrongEventType = false;
    }
    if (waits == 8) svc.faults().wrongEventType = true;
    if (waits == 9) cancel();
    return false;
  };
  auto st = watchDodiRuvazEvents(ctx, *cloud, [&](std::int64_t rev) { rec.add("t" + std::to_string(rev)); }, wait);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrCanceled()));
  const std::vector<std::string> want = {"w1000", "w2000",  "w4000", "w8000", "w15000", "w15000",
                                         "w15000", "t0",    "w1000", "w2000"};
  EXPECT_EQ(rec.get(), want);
}

// An expired sign-in ends the watcher at once, without a wait.
TEST(SyncWatcher, AnExpiredSignInEndsTheWatcher) {
  CloudTestService svc;
  auto cloud = signedIn(svc);
  svc.faults().unauthorized = 1000;
  Recorder rec;
  auto st = watchDodiRuvazEvents(
      core::Context::Background(), *cloud, [&](std::int64_t rev) { rec.add("t" + std::to_string(rev)); },
      [&](const core::Context&, std::chrono::milliseconds d) {
        rec.add("w" + std::to_string(d.count()));
        return true;
      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(velsync::ErrAuthExpired()));
  EXPECT_TRUE(rec.get().empty());
}

// A burst of foreign events gives one trigger with the highest revision;
// this device's own events neither trigger nor raise the revision.
TEST(SyncWatcher, BurstsFoldIntoOneTriggerAndOwnEventsAreIgnored) {
  auto cloud = *velsync::DodiRuvazProvider::New("http://127.0.0.1:9", nullptr);
  velsync::AuthSession session;
  session.AccessToken = vault::SecretString("t");
  session.DeviceID = "dev-me";
  cloud->SetSession(session);
  auto queue = std::make_shared<velsync::SyncEventQueue>();
  Recorder rec;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // A long window, so that the whole burst surely lands inside it.
  std::thread watcher([&] {
    auto st = debounceSyncEvents(ctx, *queue, *cloud, [&](std::int64_t rev) { rec.add("t" + std::to_string(rev)); },
                                 3s);
    rec.add(st ? "end" : "cancelled");
  });
  const core::Context bg = core::Context::Background();
  for (std::int64_t rev : {7, 12, 9, 8, 11, 10, 5, 6, 4, 3}) {
    ASSERT_TRUE(queue->Send(bg, {rev, "dev-other"}));
    if (rev == 9) {
      ASSERT_TRUE(queue->Send(bg, {99, "dev-me"}));
    }
  }
  ASSERT_TRUE(rec.await(1));
  EXPECT_EQ(rec.get(), std::vector<std::string>{"t12"});
  // Own events alone arm nothing: the next trigger is the foreign one's.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->Send(bg, {100 + i, "dev-me"}));
  ASSERT_TRUE(queue->Send(bg, {20, "dev-other"}));
  ASSERT_TRUE(rec.await(2));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"t12", "t20"}));
  // A stream that ends drops the trigger it had not fired yet.
  ASSERT_TRUE(queue->Send(bg, {21, "dev-other"}));
  queue->Close();
  watcher.join();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"t12", "t20", "end"}));
  cancel();
}

}  // namespace
}  // namespace workspace
