#include "internal/ui/workspace/controller.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace workspace {
namespace {

struct TmpDir {
  std::filesystem::path path;
  TmpDir() {
    char tmpl[] = "/tmp/velmora-ws-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TmpDir() { std::filesystem::remove_all(path); }
};

// Collects posted closures so a test decides when the "UI thread" runs them.
struct PostQueue {
  std::mutex mu;
  std::deque<std::function<void()>> q;
  void Post(std::function<void()> fn) {
    std::lock_guard l(mu);
    q.push_back(std::move(fn));
  }
  int Size() {
    std::lock_guard l(mu);
    return int(q.size());
  }
  // Waits (generously: test machines may be loaded) until something is posted.
  bool WaitAny(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Size() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Size() > 0;
  }
  int Drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(mu);
      batch.swap(q);
    }
    for (auto& f : batch) f();
    return int(batch.size());
  }
};

std::shared_ptr<Controller> newController(const TmpDir& d, PostQueue* posts) {
  auto c = NewController(core::Context::Background(), (d.path / "data").string());
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) return nullptr;
  if (posts) (*c)->postUITest = [posts](std::function<void()> fn) { posts->Post(std::move(fn)); };
  return *c;
}

TEST(Controller, StartsWithPrivateDataDirAndDefaults) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  struct stat st{};
  ASSERT_EQ(::stat((d.path / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(d.path / "data" / "velmora.db"));
  EXPECT_EQ(c->Prefs.ColorScheme, "jade");
  EXPECT_TRUE(c->ShowWing);
  EXPECT_EQ(c->StageMode, 1);
  EXPECT_EQ(c->HomeFilter, "全部主机");
  EXPECT_EQ(c->KeyGroupView, "*");
  EXPECT_EQ(c->VaultCfg.Mode, "device");
  EXPECT_TRUE(c->VaultErrorMsg.empty());
  c->Close();
}

TEST(Controller, ToastsKeepFiveAndExpire) {
  TmpDir d;
  PostQueue posts;
  auto c = newController(d, &posts);
  ASSERT_TRUE(c);
  std::string loading = c->PushToast("loading", "正在恢复会话标签…");
  for (int i = 0; i < 4; i++) c->PushToast("info", "t" + std::to_string(i));
  ASSERT_EQ(c->Toasts.size(), 5u);
  EXPECT_EQ(c->Toasts.front().Text, "t3");
  EXPECT_EQ(c->Toasts.back().ID, loading);
  c->PushToast("error", "sixth");
  ASSERT_EQ(c->Toasts.size(), 5u);
  EXPECT_EQ(c->Toasts.front().Text, "sixth");
  for (const auto& t : c->Toasts) EXPECT_NE(t.ID, loading);  // oldest dropped
  EXPECT_EQ(c->Toasts.front().ID.rfind("tst_", 0), 0u);
  EXPECT_EQ(c->Toasts.front().ID.size(), 20u);

  // Finishing a toast that is gone pushes a new one.
  c->FinishToast(loading, "success", "已恢复 1 个会话标签");
  EXPECT_EQ(c->Toasts.front().Text, "已恢复 1 个会话标签");
  EXPECT_EQ(c->Toasts.size(), 5u);

  // After 2.6 s every non-loading toast is dismissed through the UI queue.
  c->Toasts.clear();
  std::string keep = c->PushToast("loading", "busy");
  const auto pushed = std::chrono::steady_clock::now();
  c->PushToast("info", "a");
  ASSERT_TRUE(posts.WaitAny());
  EXPECT_GE(std::chrono::steady_clock::now() - pushed, std::chrono::milliseconds(2500));
  posts.Drain();
  ASSERT_EQ(c->Toasts.size(), 1u);
  EXPECT_EQ(c->Toasts[0].ID, keep);
  // Finishing starts the timer even when the new kind is "loading".
  c->FinishToast(keep, "loading", "still");
  ASSERT_TRUE(posts.WaitAny());
  posts.Drain();
  EXPECT_TRUE(c->Toasts.empty());
  c->DismissToast("tst_unknown");
  c->Close();
}

TEST(Controller, WriterCoalescesBurstsAndCloseIsIdempotent) {
  TmpDir d;
  PostQueue posts;
  auto c = newController(d, &posts);
  ASSERT_TRUE(c);
  std::mutex mu;
  std::condition_variable cv;
  bool holdFirst = true, firstArrived = false;
  std::map<std::string, int> writes;
  c->writeObserver = [&](std::string_view key) {
    std::unique_lock l(mu);
    writes[std::string(key)]++;
    if (!firstArrived) {
      firstArrived = true;
      cv.notify_all();
      cv.wait(l, [&] { return !holdFirst; });
    }
  };
  c->OpenLocalShellTab("/tmp");  // makes snapshots worth saving
  for (int i = 0; i < 100; i++) {
    c->Prefs.TermFontSize = 11 + float(i % 10);
    c->Prefs.ClipboardClearSec = 100 + i;
    c->SavePrefsAsync();
    c->SaveWorkspaceSnapshotAsync();
    if (i == 0) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return firstArrived; });
    }
  }
  {
    std::lock_guard l(mu);
    holdFirst = false;
  }
  cv.notify_all();
  c->Close();
  c->Close();  // second call returns at once
  EXPECT_LE(writes["ui_prefs"], 2);
  EXPECT_GE(writes["ui_prefs"], 1);
  EXPECT_LE(writes["snapshot"], 2);
  EXPECT_GE(writes["snapshot"], 1);
  EXPECT_TRUE(c->Closed());

  // The newest record is what was stored; saves after Close are refused.
  c->SavePrefsAsync();
  auto c2 = newController(d, nullptr);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->Prefs.ClipboardClearSec, 199);
  auto snap = c2->Store->LoadWorkspaceSnapshot(core::Context::Background());
  ASSERT_TRUE(snap && snap->has_value());
  ASSERT_TRUE((*snap)->Tabs);
  ASSERT_EQ((*snap)->Tabs->size(), 1u);
  EXPECT_TRUE((*snap)->Tabs->at(0).IsLocal);
  EXPECT_EQ((*snap)->Tabs->at(0).PaneCount, 1);
  auto layout = c2->Store->GetPreferenceText(core::Context::Background(), "workbench_layout");
  ASSERT_TRUE(layout && layout->has_value());
  EXPECT_EQ(**layout, R"({"show_wing":true,"sftp_right_side":false})");
  c2->Close();
}

TEST(Controller, NoSnapshotBeforeAnyTab) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  c->SaveWorkspaceSnapshotAsync();
  c->Close();
  auto c2 = newController(d, nullptr);
  auto snap = c2->Store->LoadWorkspaceSnapshot(core::Context::Background());
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->has_value());
  c2->Close();
}

TEST(Controller, NavigationRules) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  c->SwitchHubSection(3);
  EXPECT_TRUE(c->SettingsOpen);
  EXPECT_EQ(c->HubSection, 0);
  EXPECT_EQ(c->PageSlideDir, 1);
  c->SwitchHubSection(2);
  EXPECT_EQ(c->PageSlideDir, 1);
  c->SwitchHubSection(1);
  EXPECT_EQ(c->PageSlideDir, -1);
  c->SwitchHubSection(1);
  EXPECT_EQ(c->PageSlideDir, -1);

  c->OpenLocalShellTab("/tmp");
  c->OpenLocalShellTab("/tmp");
  EXPECT_EQ(c->ActiveTabIdx, 2);
  EXPECT_EQ(c->Sessions[0]->ID.rfind("local_", 0), 0u);
  EXPECT_EQ(c->Sessions[0]->Title, "本机终端");
  c->FocusMode = true;
  c->SwitchActiveTab(1);
  EXPECT_TRUE(c->FocusMode);  // another main-window session keeps focus mode
  EXPECT_EQ(c->TabSlideDir, -1);
  c->SwitchActiveTab(0);
  EXPECT_FALSE(c->FocusMode);  // the hub leaves it
  EXPECT_EQ(c->ActiveSession(), nullptr);
  c->ActiveTabIdx = 9;
  EXPECT_EQ(c->ActiveSession(), nullptr);
  c->Close();
}

TEST(Controller, CatalogueTagsAndKeyReferences) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  core::Connection a;
  a.Name = "a";
  a.Host = "192.0.2.1";
  a.KeyID = "key_1";
  a.Tags = std::vector<std::string>{" prod ", "db", ""};
  core::Connection b = a;
  b.Name = "b";
  b.Tags = std::vector<std::string>{"prod", "  ", "web"};
  c->applyHostCatalog({a, b}, {});
  EXPECT_EQ(c->AllUniqueTags(), (std::vector<std::string>{"prod", "db", "web"}));
  EXPECT_EQ(c->KeyRefCounts["key_1"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ConnMenus.size(), 2u);
  c->Close();
}

TEST(Controller, HubRefreshReloadsOnceAndNeverAfterClose) {
  TmpDir d;
  PostQueue posts;
  auto c = newController(d, &posts);
  ASSERT_TRUE(c);
  core::Connection conn;
  conn.Name = "n";
  conn.Host = "192.0.2.7";
  conn.AuthType = "agent";
  ASSERT_TRUE(c->Store->SaveConnection(core::Context::Background(), conn));
  c->TriggerHubRefresh();
  c->TriggerHubRefresh();  // ignored while refreshing
  ASSERT_TRUE(posts.WaitAny());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(posts.Drain(), 1);
  EXPECT_FALSE(c->RefreshingHub);
  EXPECT_EQ(c->Connections.size(), 1u);
  ASSERT_FALSE(c->Toasts.empty());
  EXPECT_EQ(c->Toasts.front().Text, "列表已刷新");

  // A refresh whose reload runs after Close leaves the closed database alone.
  c->TriggerHubRefresh();
  ASSERT_TRUE(posts.WaitAny());
  c->Close();
  c->Connections.clear();
  posts.Drain();
  EXPECT_TRUE(c->Connections.empty());
}

TEST(Controller, PostUIWithoutWindowRunsAtOnce) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  bool ran = false;
  c->PostUI([&] { ran = true; });
  EXPECT_TRUE(ran);
  c->Close();
}

}  // namespace
}  // namespace workspace
