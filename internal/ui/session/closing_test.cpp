/*
 * Exercises tab closing, command sending and the locked-vault refusal on a real Controller with
 * hand-built tabs. No tab has a connection behind it: input is read back from detached terminals,
 * and session states are set directly. Expected user messages are compared word for word, mostly
 * through the toast at the front of the list, which is the newest.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/workspace/transfers.h"
#include "internal/vault/vault.h"

namespace workspace {
namespace {

using Tmp = testsupport::TempDir;

// Opens a Controller on a temporary directory. dir is declared before c and so is destroyed after
// it, which keeps the data in place while the Controller closes.
struct Fixture {
  Tmp dir;
  std::shared_ptr<Controller> c;
  Fixture() {
    auto r = NewController(core::Context::Background(), (dir.path() / "data").string());
    EXPECT_TRUE(r);
    c = *r;
  }
  ~Fixture() { c->Close(); }
  // Appends a tab without activating it; tests set ActiveTabIdx themselves. The terminal is shared
  // between Term and the root pane, so closing goes through the pane tree.
  SessionTabPtr add(const std::string& title, SessionState state, bool broadcast, bool local = false) {
    auto t = std::make_shared<SessionTab>();
    t->ID = "sess_" + title;
    t->Title = title;
    t->State = state;
    t->InBroadcast = broadcast;
    t->IsLocal = local;
    t->Term = widgets::Terminal::NewDetached({});
    t->RootPane = NewLeafPane("pane_" + title, t->Term, nullptr);
    c->Sessions.push_back(t);
    return t;
  }
};

TEST(ClosingTabs, GuardMessage) {
  EXPECT_EQ(closeGuardMessage(2, "main.go"),
            "当前存在 2 项进行中的传输 与 未保存文件 (main.go)，关闭后未完成内容将丢失。");
  EXPECT_EQ(closeGuardMessage(1, ""), "当前存在 1 项进行中的传输，关闭后未完成内容将丢失。");
  EXPECT_EQ(closeGuardMessage(0, "a.txt"), "当前存在 未保存文件 (a.txt)，关闭后未完成内容将丢失。");

  Fixture f;
  auto t = f.add("web", SessionState::Connected, true);
  {
    auto& q = *f.c->Transfers;
    // The inner block releases this lock before RequestCloseTab, which locks the same mutex to
    // count transfers. Only x1 and x2 count for "web": x3 is done and x4 belongs to another
    // session.
    std::lock_guard l(q.Mu);
    q.Items = {{"x1", "sess_web", "a.tgz", TransferStatus::Running, 0},
               {"x2", "sess_web", "b.tgz", TransferStatus::Queued, 0},
               {"x3", "sess_web", "c.tgz", TransferStatus::Done, 0},
               {"x4", "sess_other", "d.tgz", TransferStatus::Running, 0}};
  }
  RequestCloseTab(*f.c, 1);
  ASSERT_TRUE(f.c->PendingCloseGuard);
  EXPECT_EQ(f.c->PendingCloseGuard->Title, "确认关闭会话 · web");
  EXPECT_EQ(f.c->PendingCloseGuard->ConfirmLabel, "强制关闭");
  EXPECT_EQ(f.c->Sessions.size(), 1u);
  // Confirming closes the tab but leaves PendingCloseGuard set, so the callback can be run again
  // below.
  f.c->PendingCloseGuard->OnConfirm();
  EXPECT_TRUE(f.c->Sessions.empty());
  // Confirming again when the tab is gone does nothing.
  f.c->PendingCloseGuard->OnConfirm();
  EXPECT_EQ(f.c->ActiveTabIdx, 0);
}

TEST(ClosingTabs, ActiveIndexAfterClose) {
  struct Case {
    int tabs, active, close, wantActive;
  };
  const Case cases[] = {
      {3, 3, 3, 2},  // the active last tab: the new last one
      {3, 3, 1, 2},  // a tab before the active one: same tab stays active
      {3, 2, 2, 2},  // the active middle tab: its right neighbour
      {1, 1, 1, 0},  // the only tab: back to the hub
      {3, 1, 3, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.tabs) + "/" + std::to_string(k.active) + "/" + std::to_string(k.close));
    Fixture f;
    for (int i = 0; i < k.tabs; ++i) f.add("t" + std::to_string(i), SessionState::Connected, true);
    f.c->ActiveTabIdx = k.active;
    // Taken before closing, since the vector shifts. Only a close in front of the active tab sets
    // it: in the second case the tab at index 2 must be found at index 1 afterwards.
    auto expected = k.wantActive == 0    ? nullptr
                    : k.close < k.active ? f.c->Sessions[std::size_t(k.active - 1)]
                                         : nullptr;
    CloseTabForce(*f.c, k.close);
    EXPECT_EQ(f.c->ActiveTabIdx, k.wantActive);
    if (expected) {
      EXPECT_EQ(f.c->Sessions[std::size_t(f.c->ActiveTabIdx - 1)], expected);
    }
    EXPECT_EQ(f.c->Toasts.front().Text, "已断开并关闭会话：t" + std::to_string(k.close - 1));
  }
}

// Four tabs cover the filters: two connected broadcast members, one member that is disconnected,
// and a connected local tab outside the broadcast.
TEST(ClosingTabs, SendingCommands) {
  Fixture f;
  auto a = f.add("a", SessionState::Connected, true);
  auto b = f.add("b", SessionState::Connected, true);
  auto down = f.add("down", SessionState::Disconnected, true);
  auto local = f.add("local", SessionState::Connected, false, true);
  // Numbers start at 1, so 2 makes b the active tab.
  f.c->ActiveTabIdx = 2;
  SendCommandToSession(*f.c, "  uptime  ");
  EXPECT_EQ(b->Term->TakeOutput(), "uptime\r");
  EXPECT_EQ(a->Term->TakeOutput(), "");
  SendCommandToSession(*f.c, "pwd", a);  // a pop-out window's own tab
  EXPECT_EQ(a->Term->TakeOutput(), "pwd\r");
  EXPECT_EQ(b->Term->TakeOutput(), "");
  // A blank line is dropped before it reaches the history, which keeps just two entries.
  SendCommandToSession(*f.c, "   ");
  EXPECT_EQ(connectState(*f.c).History.entries, (std::vector<std::string>{"uptime", "pwd"}));

  f.c->BroadcastMode = true;
  EXPECT_EQ(broadcastCount(*f.c), 2);
  SendCommandToSession(*f.c, "df -h");
  EXPECT_EQ(f.c->Toasts.front().Text, "已广播至 2 个会话");
  EXPECT_EQ(a->Term->TakeOutput(), "df -h\r");
  EXPECT_EQ(b->Term->TakeOutput(), "df -h\r");
  EXPECT_EQ(down->Term->TakeOutput(), "");
  EXPECT_EQ(local->Term->TakeOutput(), "");
  // With no members left, the broadcast reports 0 and doesn't fall back to the active tab.
  a->InBroadcast = b->InBroadcast = false;
  SendCommandToSession(*f.c, "ls");
  EXPECT_EQ(f.c->Toasts.front().Text, "已广播至 0 个会话");
}

// A locked vault must stop both a new connection and a reconnect before anything changes, and the
// user is sent to hub section 1 with the reason.
TEST(ClosingTabs, LockedVaultRefusesConnecting) {
  Fixture f;
  ASSERT_TRUE(f.c->Vault);
  f.c->Vault->Lock();
  core::Connection conn;
  conn.ID = "conn_x";
  conn.Name = "web";
  conn.Host = "10.0.0.5";
  EXPECT_EQ(connectSSH(*f.c, conn, false), nullptr);
  EXPECT_TRUE(f.c->Sessions.empty());
  EXPECT_EQ(f.c->ActiveTabIdx, 0);
  EXPECT_EQ(f.c->HubSection, 1);
  EXPECT_EQ(f.c->VaultErrorMsg, "请先解锁凭据保险箱");
  EXPECT_EQ(f.c->Toasts.front().Text, "请先解锁凭据保险箱");
  auto t = f.add("down", SessionState::Disconnected, true);
  t->ConnCfg = conn;
  // Emptied so that the toast checked below can only come from the reconnect.
  f.c->Toasts.clear();
  ReconnectSessionInPlace(*f.c, t);
  EXPECT_EQ(t->State, SessionState::Disconnected);
  EXPECT_EQ(f.c->Toasts.front().Text, "请先解锁凭据保险箱");
  EXPECT_FALSE(IsConnectionDialing(*f.c, ""));
  EXPECT_FALSE(IsConnectionDialing(*f.c, "conn_x"));
  // The same tab now counts as dialing: the check depends on its state as well as on the
  // connection ID.
  t->State = SessionState::Connecting;
  EXPECT_TRUE(IsConnectionDialing(*f.c, "conn_x"));
}

}  // namespace
}  // namespace workspace
