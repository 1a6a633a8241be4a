/*
 * Checks a Controller running on a real store in a temporary directory: start-up defaults, toasts,
 * the host catalogue and its staged loading, and the posting of work to the UI queue. Background
 * reads run on Tasks and hand their results over through UI, so the tests call Tasks.Wait and then
 * UI.Drain, or pump the queue until a condition holds. The other order could drain before the
 * result was posted. Where a test needs stored data or a failing read, helpers open the same
 * database through a store of their own.
 */
#include "internal/ui/workspace/controller.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/store.h"
#include "internal/ui/workspace/session.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/ui_pump.h"

namespace workspace {
namespace {
using TmpDir = testsupport::TempDir;

using testsupport::PostQueue;

std::shared_ptr<Controller> newController(const TmpDir& d, PostQueue* posts) {
  return testsupport::NewTestController(d, posts);
}

TEST(Controller, StartsWithPrivateDataDirAndDefaults) {
  // Declared before the controller so that it is destroyed after it, since locals go in reverse
  // order.
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "data").c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries, leaving the permissions: owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(d.path() / "data" / "velmora.db"));
  EXPECT_EQ(c->Prefs.ColorScheme, "jade");
  EXPECT_TRUE(c->ShowWing);
  EXPECT_EQ(c->StageMode, 1);
  EXPECT_EQ(c->HomeFilter, "全部主机");
  EXPECT_EQ(c->VaultCfg.Mode, "device");
  EXPECT_TRUE(c->VaultErrorMsg.empty());
  c->Close();
}

TEST(Controller, ToastsKeepFiveAndExpire) {
  TmpDir d;
  PostQueue posts;
  auto c = newController(d, &posts);
  ASSERT_TRUE(c);
  // Pushed first, so it is the oldest entry. With t0 to t3 it fills the list to five, newest at
  // the front, and the next push has to drop it, although it is still loading.
  std::string loading = c->PushToast(ToastKind::Loading, "正在恢复会话标签…");
  for (int i = 0; i < 4; i++) c->PushToast(ToastKind::Info, "t" + std::to_string(i));
  ASSERT_EQ(c->Toasts.size(), 5u);
  EXPECT_EQ(c->Toasts.front().Text, "t3");
  EXPECT_EQ(c->Toasts.back().ID, loading);
  c->PushToast(ToastKind::Error, "sixth");
  ASSERT_EQ(c->Toasts.size(), 5u);
  EXPECT_EQ(c->Toasts.front().Text, "sixth");
  for (const auto& t : c->Toasts) EXPECT_NE(t.ID, loading);  // oldest dropped
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // length of 20 leaves 16 characters after "tst_".
  EXPECT_EQ(c->Toasts.front().ID.rfind("tst_", 0), 0u);
  EXPECT_EQ(c->Toasts.front().ID.size(), 20u);

  // Finishing a toast that is gone pushes a new one.
  c->FinishToast(loading, ToastKind::Success, "已恢复 1 个会话标签");
  EXPECT_EQ(c->Toasts.front().Text, "已恢复 1 个会话标签");
  EXPECT_EQ(c->Toasts.size(), 5u);

  // After 2.6 s every non-loading toast is dismissed through the UI queue.
  c->Toasts.clear();
  std::string keep = c->PushToast(ToastKind::Loading, "busy");
  // Taken before the push, so the measured span can't be shorter than the toast's own timer. The
  // limit of 2500 ms leaves 100 ms of slack below the 2.6 s.
  const auto pushed = std::chrono::steady_clock::now();
  c->PushToast(ToastKind::Info, "a");
  ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return c->Toasts.size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - pushed, std::chrono::milliseconds(2500));
  EXPECT_EQ(c->Toasts[0].ID, keep);
  // Finishing starts the timer even when the new kind is "loading".
  c->FinishToast(keep, ToastKind::Loading, "still");
  EXPECT_TRUE(testsupport::PumpUntil(c->UI, [&] { return c->Toasts.empty(); }));
  // An unknown ID has to be tolerated; there is nothing to assert beyond the call returning.
  c->DismissToast("tst_unknown");
  c->Close();
}

TEST(Controller, NoSnapshotBeforeAnyTab) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  c->SaveWorkspaceSnapshotAsync();
  c->Close();
  // A second controller on the same directory shows what really reached the database, not what the
  // first one held in memory.
  auto c2 = newController(d, nullptr);
  auto snap = c2->Store->LoadWorkspaceSnapshot(core::Context::Background());
  // Two layers: the read itself has to succeed, and the optional inside has to be empty because no
  // snapshot was ever written.
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->has_value());
  c2->Close();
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
  // The copy carries KeyID over, which is why key_1 ends up referenced by both a and b.
  core::Connection b = a;
  b.Name = "b";
  b.Tags = std::vector<std::string>{"prod", "  ", "web"};
  c->applyHostCatalog({a, b}, {});
  // Tags are trimmed before they are compared, so " prod " and "prod" merge. Blank ones vanish,
  // and the order is that of first appearance across the hosts.
  EXPECT_EQ(c->AllUniqueTags(), (std::vector<std::string>{"prod", "db", "web"}));
  EXPECT_EQ(c->KeyRefCounts["key_1"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ConnMenus.size(), 2u);
  c->Close();
}

// Saves n hosts straight into the store of a data directory not yet opened.
void seedHosts(const TmpDir& d, int n) {
  std::filesystem::create_directories(d.path() / "data");
  auto s = storage::Store::Open(core::Context::Background(), (d.path() / "data" / "velmora.db").string());
  // A fatal assertion returns from this helper only; the calling test carries on.
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<storage::Statement> stmts;
  for (int i = 0; i < n; ++i) {
    core::Connection c;
    c.Name = "host-" + std::to_string(i);
    // The remainder keeps the last octet within range: host 251 gets 192.0.2.1. Addresses may
    // therefore repeat, while names stay unique.
    c.Host = "192.0.2." + std::to_string(i % 250);
    c.Tags = std::vector<std::string>{"zone-" + std::to_string(i % 3)};
    // Rising sort orders make the listing order predictable, so the last host created is also the
    // last one listed.
    c.SortOrder = i;
    stmts.push_back((*s)->connectionStatement(std::move(c)).second);
  }
  // One transaction writes the whole batch instead of one for each host.
  ASSERT_TRUE((*s)->db().ExecTx(core::Context::Background(), stmts));
  (void)(*s)->Close();
}

TEST(Controller, LargeCatalogueStartsWithItsFirstPageAndCompletesInTheBackground) {
  TmpDir d;
  const int n = int(Controller::kFirstHostPage) + 44;
  seedHosts(d, n);
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Connections.size(), Controller::kFirstHostPage);
  EXPECT_FALSE(c->CatalogComplete());
  int ran = 0;
  c->WhenCatalogComplete([&] { ran++; });
  EXPECT_EQ(ran, 0);
  // A copy, because Connections is about to grow to the full list and the comparison below needs
  // the page as it was.
  const auto firstPage = c->Connections;
  // Nothing reads the rest before it is asked for.
  c->Tasks.Wait();
  c->UI.Drain();
  EXPECT_FALSE(c->CatalogComplete());
  c->ReadRestOfCatalog();
  c->ReadRestOfCatalog();  // once
  c->Tasks.Wait();
  c->UI.Drain();
  EXPECT_TRUE(c->CatalogComplete());
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(c->Connections.size(), std::size_t(n));
  EXPECT_EQ(c->ConnMenus.size(), std::size_t(n));
  // The first page is the head of the whole list, in the same order.
  for (std::size_t i = 0; i < firstPage.size(); ++i) EXPECT_EQ(c->Connections[i], firstPage[i]);
  EXPECT_EQ(c->Connections.back().Name, "host-" + std::to_string(n - 1));
  // Registered after completion, the callback runs inside the call: ran reaches 2 without another
  // drain.
  c->WhenCatalogComplete([&] { ran++; });  // at once now
  EXPECT_EQ(ran, 2);
  c->Close();
}

TEST(Controller, AReloadBeforeTheBackgroundReadCompletesTheCatalogueOnce) {
  TmpDir d;
  // One host more than a page is the smallest catalogue that starts out incomplete.
  seedHosts(d, int(Controller::kFirstHostPage) + 1);
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CatalogComplete());
  int ran = 0;
  c->WhenCatalogComplete([&] { ran++; });
  c->ReadRestOfCatalog();
  // The UI queue isn't drained between the two calls, so the background result is still
  // undelivered when this synchronous load completes the catalogue and fires the waiting callback.
  c->LoadCatalogNow(core::Context::Background());
  EXPECT_TRUE(c->CatalogComplete());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(c->Connections.size(), Controller::kFirstHostPage + 1);
  c->Tasks.Wait();
  c->UI.Drain();  // the background result is dropped
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(c->Connections.size(), Controller::kFirstHostPage + 1);
  c->Close();
}

TEST(Controller, ASmallCatalogueIsCompleteAtOnce) {
  TmpDir d;
  seedHosts(d, 3);
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  // Three hosts fit into the first page, so completeness needs no ReadRestOfCatalog call.
  EXPECT_TRUE(c->CatalogComplete());
  EXPECT_EQ(c->Connections.size(), 3u);
  c->Close();
}

core::Connection agentHost(std::string name) {
  core::Connection conn;
  conn.Name = std::move(name);
  conn.Host = "192.0.2.7";
  conn.AuthType = "agent";
  return conn;
}

// Runs a statement on the data directory's database through a connection of
// its own.
void rawExec(const TmpDir& d, const char* sql) {
  // Opens the file a second time while the controller still has it open, which lets a test change
  // the schema behind the controller's back.
  auto s = storage::Store::Open(core::Context::Background(), (d.path() / "data" / "velmora.db").string());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->db().Exec(core::Context::Background(), sql));
  (void)(*s)->Close();
}

TEST(Controller, HubRefreshReadsInTheBackgroundAndReportsWhatItRead) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Store->SaveConnection(core::Context::Background(), agentHost("n")));
  c->TriggerHubRefresh();
  c->TriggerHubRefresh();  // ignored while refreshing
  EXPECT_TRUE(c->RefreshingHub);
  EXPECT_TRUE(c->Connections.empty()) << "nothing is read on the calling thread";
  ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return !c->RefreshingHub; }));
  EXPECT_EQ(c->Connections.size(), 1u);
  // Exactly one toast also proves that the second trigger started no refresh of its own.
  ASSERT_EQ(c->Toasts.size(), 1u);
  EXPECT_EQ(c->Toasts.front().Text, "列表已刷新");
  EXPECT_EQ(c->Toasts.front().Kind, ToastKind::Success);

  // A read that fails keeps every list as it was and says so.
  ASSERT_TRUE(c->Store->SaveProxy(core::Context::Background(), core::ProxyConfig{"", "p", "socks5", "127.0.0.1", 1080, "", "", 0}));
  // Brings the proxy into memory, so that the failing refresh has a second list it could wrongly
  // clear.
  c->LoadCatalogNow(core::Context::Background());
  ASSERT_EQ(c->Proxies.size(), 1u);
  // Only the connections table disappears; proxies can still be read. A refresh that applied its
  // lists one by one would show up here as a partial change.
  rawExec(d, "ALTER TABLE connections RENAME TO connections_gone");
  c->TriggerHubRefresh();
  ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return !c->RefreshingHub; }));
  EXPECT_EQ(c->Toasts.front().Kind, ToastKind::Error);
  EXPECT_TRUE(c->Toasts.front().Text.starts_with("列表刷新失败：")) << c->Toasts.front().Text;
  EXPECT_EQ(c->Connections.size(), 1u);
  EXPECT_EQ(c->ConnMenus.size(), 1u);
  EXPECT_EQ(c->Proxies.size(), 1u);

  // After Close a refresh starts nothing.
  c->Close();
  c->TriggerHubRefresh();
  EXPECT_FALSE(c->RefreshingHub);
  EXPECT_FALSE(c->UI.HasPending());
}

TEST(Controller, ASingleSavedRecordTakesItsPlaceInTheStoresOrder) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  const auto bg = core::Context::Background();
  std::vector<core::Connection> saved;
  for (int i = 0; i < 6; ++i) {
    auto conn = agentHost("h" + std::to_string(i));
    // The fields vary independently: h3 is the favourite, sort orders alternate between 0 and 1,
    // connection times rise from 0 to 50, and h0 and h1 share key_a.
    conn.Favorite = i == 3;
    conn.SortOrder = i % 2;
    conn.LastConnectedAt = i * 10;
    conn.KeyID = i < 2 ? "key_a" : "";
    auto r = c->Store->SaveConnection(bg, conn);
    ASSERT_TRUE(r);
    // Keeps the record the store returned, since the later edits and the deletion have to address
    // the same stored host by its ID.
    saved.push_back(*r);
  }
  c->LoadCatalogNow(bg);
  // Compares the list patched in memory with a fresh listing from the store, so the test follows
  // the store's ordering without spelling it out.
  auto check = [&](const char* what) {
    auto listed = c->Store->ListConnections(bg);
    ASSERT_TRUE(listed);
    EXPECT_EQ(c->Connections, *listed) << what;
    EXPECT_EQ(c->ConnMenus.size(), c->Connections.size()) << what;
    // Rebuilt in listing order, so the names under a key must follow the list too. A key without
    // hosts must have no entry at all, as the maps are compared whole.
    std::map<std::string, std::vector<std::string>> refs;
    for (const auto& x : *listed)
      if (!x.KeyID.empty()) refs[x.KeyID].push_back(x.Name);
    EXPECT_EQ(c->KeyRefCounts, refs) << what;
  };
  check("loaded");
  // The cases build on each other in one controller. Each edit of a saved host starts from a
  // different one (4, 0, 1), so none undoes an earlier case. After the last, key_a lists h0 and
  // key_b lists "renamed".
  struct Case {
    const char* what;
    std::function<core::Connection()> edit;
  } cases[] = {
      {"a new host",
       [&] {
         auto x = agentHost("new");
         x.LastConnectedAt = 5;
         return x;
       }},
      {"favourite moves to the top",
       [&] {
         auto x = saved[4];
         x.Favorite = true;
         return x;
       }},
      {"sort order moves it down",
       [&] {
         auto x = saved[0];
         x.SortOrder = 5;
         return x;
       }},
      {"a key reference moves",
       [&] {
         auto x = saved[1];
         x.KeyID = "key_b";
         x.Name = "renamed";
         return x;
       }},
  };
  for (auto& tc : cases) {
    auto r = c->Store->SaveConnection(bg, tc.edit());
    ASSERT_TRUE(r) << tc.what;
    c->PutConnection(*r);
    check(tc.what);
  }
  ASSERT_TRUE(c->Store->DeleteConnection(bg, saved[2].ID));
  c->DropConnection(saved[2].ID);
  check("deleted");
  c->Close();
}

TEST(Controller, AReadOlderThanARecordTakenInPlaceIsReadAgain) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  const auto bg = core::Context::Background();
  int done = 0;
  // This read may finish before "late" is saved. Applying its empty result after PutConnection
  // would lose the host, so the controller has to read again before reporting done.
  c->ReloadCatalog([&](const std::optional<core::Error>& err) {
    EXPECT_FALSE(err);
    done++;
  });
  // Saved and taken in place while the read may have run already.
  auto r = c->Store->SaveConnection(bg, agentHost("late"));
  ASSERT_TRUE(r);
  c->PutConnection(*r);
  ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return done == 1; }));
  // Lets leftover work finish and deliver, to show that nothing arriving late removes the host.
  c->Tasks.Wait();
  c->UI.Drain();
  ASSERT_EQ(c->Connections.size(), 1u);
  EXPECT_EQ(c->Connections[0].Name, "late");
  c->Close();
}

TEST(Controller, PostUIQueuesForTheUIThreadAndDropsAfterClose) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  c->UI.Drain();  // what the start-up posted
  std::vector<int> ran;
  c->PostUI([&] { ran.push_back(1); });
  // Joining before the drain fixes the order: the second callback is queued after the first, so
  // {1, 2} is certain.
  std::thread([&] { c->PostUI([&] { ran.push_back(2); }); }).join();
  EXPECT_TRUE(ran.empty());  // never on the caller's thread, with or without a window
  c->UI.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  c->Close();
  c->PostUI([&] { ran.push_back(3); });
  c->UI.Drain();
  EXPECT_EQ(ran.size(), 2u);
}

TEST(Controller, CheckThatChangesNothingRedrawsNoWindow) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  auto main = std::make_shared<testsupport::FakeWindow>();
  auto popOut = std::make_shared<testsupport::FakeWindow>();
  c->Win = main;
  auto tab = std::make_shared<SessionTab>();
  tab->DetachedWin = popOut;
  c->UI.Drain();
  // Start-up posts may already have redrawn the window, so counting starts from zero after the
  // drain.
  main->invalidated = 0;
  int ran = 0;
  c->PostUIWhenChanged(tab, [&] {
    ran++;
    return false;
  });
  c->UI.Drain();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(main->invalidated, 0);
  EXPECT_EQ(popOut->invalidated, 0);
  // Returning true redraws the main window and the tab's detached one. The next call has no tab
  // and reaches the main window only, hence 2 and 1.
  c->PostUIWhenChanged(tab, [&] { return ++ran > 0; });
  c->PostUIWhenChanged(nullptr, [] { return true; });
  c->UI.Drain();
  EXPECT_EQ(main->invalidated, 2);
  EXPECT_EQ(popOut->invalidated, 1);
  // PostUI itself always redraws.
  c->PostUI([] {});
  c->UI.Drain();
  EXPECT_EQ(main->invalidated, 3);
  c->Win = nullptr;
  c->Close();
}

}  // namespace
}  // namespace workspace
