/*
 * Checks the guard's counting against a fake backend that records each call, then runs it once
 * over the platform's own. The counters live in a shared struct, because the guard takes ownership
 * of the backend and the tests still need to read them. The cases cover repeated releases, closing
 * while held, creation on demand, a failing backend and concurrent holders.
 */
#include "internal/sftp/keepawake.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace sftp {
namespace {

struct Counts {
  int acquires = 0, releases = 0, closes = 0;
  bool failAcquire = false;
};

class FakeBackend : public platform::WakeBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  core::Status Acquire() override {
    c_->acquires++;
    if (c_->failAcquire) return core::Fail(std::string("platform: keep-awake unavailable: test"));
    return core::Ok();
  }
  core::Status Release() override {
    c_->releases++;
    return core::Ok();
  }
  core::Status Close() override {
    c_->closes++;
    return core::Ok();
  }

 private:
  std::shared_ptr<Counts> c_;
};

TEST(KeepAwakeGuard, FirstHolderSwitchesOnLastSwitchesOff) {
  auto c = std::make_shared<Counts>();
  KeepAwakeGuard g(std::make_unique<FakeBackend>(c));
  auto r1 = g.Acquire();
  auto r2 = g.Acquire();
  EXPECT_EQ(c->acquires, 1);
  r1();
  r1();  // a second call of the same function does nothing
  EXPECT_EQ(g.Count(), 1);
  EXPECT_EQ(c->releases, 0);
  r2();
  EXPECT_EQ(c->releases, 1);
  EXPECT_EQ(g.Count(), 0);
  auto r3 = g.Acquire();
  EXPECT_EQ(c->acquires, 2);
  r3();
}

TEST(KeepAwakeGuard, CloseWhileHeldAndAfterwards) {
  auto c = std::make_shared<Counts>();
  auto g = std::make_unique<KeepAwakeGuard>(std::make_unique<FakeBackend>(c));
  auto r = g->Acquire();
  g->Close();
  EXPECT_EQ(c->closes, 1);
  r();  // does nothing after Close
  EXPECT_EQ(c->releases, 0);
  // Acquire on a closed guard hands back an empty action, so the acquire count stays at 1.
  auto late = g->Acquire();
  late();
  EXPECT_EQ(c->acquires, 1);
  g->Close();
  EXPECT_EQ(c->closes, 1);
  g.reset();
  r();  // even after the guard is gone
}

TEST(KeepAwakeGuard, BackendCreatedOnDemandAndErrorsOnlyRecorded) {
  auto c = std::make_shared<Counts>();
  int made = 0;
  KeepAwakeGuard g(KeepAwakeGuard::BackendFactory([&] {
    ++made;
    return std::make_unique<FakeBackend>(c);
  }));
  g.Close();
  EXPECT_EQ(made, 0);  // never acquired: nothing created, nothing sent

  KeepAwakeGuard h(KeepAwakeGuard::BackendFactory([&] {
    ++made;
    // Set inside the factory, which the first Acquire runs just before it calls the new backend,
    // so that very call fails.
    c->failAcquire = true;
    return std::make_unique<FakeBackend>(c);
  }));
  auto r = h.Acquire();
  ASSERT_TRUE(h.LastError().has_value());
  EXPECT_EQ(h.LastError()->Message(), "platform: keep-awake unavailable: test");
  EXPECT_EQ(h.Count(), 1);
  r();
  // The one backend belongs to h; g was closed before any Acquire.
  EXPECT_EQ(made, 1);
}

TEST(KeepAwakeGuard, ConcurrentHolders) {
  auto c = std::make_shared<Counts>();
  KeepAwakeGuard g(std::make_unique<FakeBackend>(c));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto r = g.Acquire();
        r();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(g.Count(), 0);
  // How often the count leaves zero depends on scheduling, so acquires can be anything from 1 to
  // 1600 (8 threads by 200 rounds); only the match with releases is certain. Plain int counters
  // suffice because the guard calls the backend under its mutex and the joins come before these
  // reads.
  EXPECT_EQ(c->acquires, c->releases);
}

TEST(KeepAwakeGuard, PlatformBackendWorksOrReportsUnavailable) {
  // Here logind may or may not run; either way the holder is not affected.
  auto g = KeepAwakeGuard::New();
  auto r = g->Acquire();
  EXPECT_EQ(g->Count(), 1);
  if (auto e = g->LastError()) {
    EXPECT_NE(e->Message().find("keep-awake unavailable"), std::string::npos) << e->Message();
  }
  r();
  g->Close();
}

}  // namespace
}  // namespace sftp
