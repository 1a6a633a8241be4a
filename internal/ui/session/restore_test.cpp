/*
 * Checks the snapshot helpers on plain values and then whole restores against a real store in a
 * temporary directory. Each restore test saves a snapshot, starts the restore and drains the queue
 * of posted UI steps on the test thread until the returned signal ends. Nothing is installed
 * unless the queue is drained, which lets a test open a tab or close the controller in between.
 */
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/session/restore.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"

#include "internal/platform/folders.h"
#include "internal/storage/store.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/vault.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using Dir = testsupport::TempDir;

using Posts = testsupport::PostQueue;

// The queue may be none, as in the block that just writes to the store.
std::shared_ptr<Controller> open(const Dir& d, Posts* posts) { return testsupport::NewTestController(d, posts); }

// Runs posted steps until the restore's signal ends (generous limit).
bool runUntilDone(Posts& posts, const core::Context& done) {
  // At most 1000 rounds of 20 ms, so about 20 seconds before a stuck restore fails the test
  // instead of hanging it.
  for (int i = 0; i < 1000 && !done.Done(); i++) {
    posts.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last drain, for steps that were posted by the time the signal ended.
  posts.Drain();
  return done.Done();
}

// Matches the whole text. The pointer refers into the toast list and holds until that list
// changes; none when no toast matches.
const ToastNotice* toastWith(const Controller& c, const std::string& text) {
  for (const auto& t : c.Toasts) {
    if (t.Text == text) return &t;
  }
  return nullptr;
}

TEST(Restore, SnapshotHelpers) {
  EXPECT_EQ(restoredPaneCount(0), 1);
  EXPECT_EQ(restoredPaneCount(-3), 1);
  EXPECT_EQ(restoredPaneCount(3), 3);
  EXPECT_EQ(restoredPaneCount(9), 4);
  struct Case {
    std::string in, out;
  } dirs[] = {{"/var/log", "/var/log"},
              {"~/项目 一", "~/项目 一"},
              {"-rf", ""},
              {"/a\nb", ""},
              {"/a\tb", ""},
              {"/a\x7f", ""},
              {"/a\xc2\x85", ""},
              {"", ""},
              {"/caf\xc3\xa9", "/caf\xc3\xa9"}};
  // The pair C2 85 is a control character in UTF-8 and empties the path, while C3 A9 is an
  // ordinary letter and passes.
  for (const auto& c : dirs) EXPECT_EQ(safeSnapshotRemoteDir(c.in), c.out) << c.in;
  Dir d;
  EXPECT_EQ(restoreLocalDirectory((d.path() / "gone").string(), d.path().string()), d.path().string());
  EXPECT_EQ(restoreLocalDirectory(d.path().string(), "/"), d.path().string());
  // An empty wanted path and a missing fallback leave the home directory.
  EXPECT_EQ(restoreLocalDirectory("", (d.path() / "gone").string()), platform::UserHomeDir());
}

TEST(Restore, ReopensLocalAndSavedHostTabsAndSkipsTheRest) {
  Dir d;
  const auto bg = core::Context::Background();
  std::string connID;
  {
    // This controller just fills the store. It is closed before the second one opens the same
    // directory, so the restore reads what was really written.
    auto c0 = open(d, nullptr);
    ASSERT_TRUE(c0);
    core::Connection conn;
    conn.Name = "恢复测试";
    conn.Host = "192.0.2.7";
    conn.Port = 22;
    conn.Username = "ops";
    conn.AuthType = "agent";
    conn.InitialDir = "/srv";
    auto saved = c0->Store->SaveConnection(bg, conn);
    ASSERT_TRUE(saved);
    connID = saved->ID;
    storage::WorkspaceSnapshot snap;
    // Counts from 1, so this names the remote tab, the second entry.
    snap.ActiveTabIdx = 2;
    snap.ShowWing = false;
    snap.SftpRightSide = true;
    snap.StageMode = 2;  // the editor stage is not restored
    // One entry per outcome: nine panes clamp to four, a saved host with a refused directory is
    // restored, and an unknown connection id and an empty one are skipped. That gives the two
    // restored and two skipped of the final toast.
    snap.Tabs = std::vector<storage::SnapshotTab>{
        {true, "", d.path().string(), d.path().string(), 9},
        {false, connID, "", "-rf /", 0},
        {false, "conn_0000000000000000", "", "/tmp", 1},
        {false, "", "", "", 1},
    };
    ASSERT_TRUE(c0->Store->SaveWorkspaceSnapshot(bg, snap));
    c0->Close();
  }
  Posts posts;
  auto c = open(d, &posts);
  ASSERT_TRUE(c);
  c->Vault->Lock();  // remote tabs are listed, not dialled
  core::Context done = RestoreWorkspaceTabs(*c);
  // The loading toast is pushed by the call itself, before any posted step has run.
  ASSERT_EQ(c->Toasts.size(), 1u);
  EXPECT_EQ(c->Toasts[0].Kind, ToastKind::Loading);
  EXPECT_EQ(c->Toasts[0].Text, "正在恢复会话标签…");
  ASSERT_TRUE(runUntilDone(posts, done));

  ASSERT_EQ(c->Sessions.size(), 2u);
  const auto& local = c->Sessions[0];
  EXPECT_TRUE(local->IsLocal);
  EXPECT_EQ(local->Title, "本机终端");
  EXPECT_EQ(local->LocalCWD, d.path().string());
  ASSERT_TRUE(local->RootPane);
  EXPECT_EQ(local->RootPane->LeafCount(), 4);
  const auto& remote = c->Sessions[1];
  EXPECT_FALSE(remote->IsLocal);
  EXPECT_EQ(remote->ConnCfg.ID, connID);
  EXPECT_EQ(remote->Title, "恢复测试");
  EXPECT_EQ(remote->State, SessionState::Disconnected);
  EXPECT_EQ(remote->ErrorMsg, "请先解锁凭据保险箱");
  EXPECT_EQ(remote->RemoteCWD, "/srv");  // the unsafe saved directory gives way
  EXPECT_EQ(remote->LocalCWD, c->Prefs.LocalDefaultDir);
  // The saved count of 0 is raised to 1.
  EXPECT_EQ(remote->restorePanes, 1);
  EXPECT_TRUE(remote->InBroadcast);
  // Both entries before and at the active one were restored, so the position equals the saved
  // index.
  EXPECT_EQ(c->ActiveTabIdx, 2);
  EXPECT_FALSE(c->ShowWing);
  EXPECT_TRUE(c->SftpRightSide);
  EXPECT_EQ(c->StageMode, 0);
  const ToastNotice* t = toastWith(*c, "已恢复 2 个会话标签，跳过 2 个");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Kind, ToastKind::Info);
  // With this set, a later restore would no longer count as the first and would leave layout and
  // active tab alone.
  EXPECT_TRUE(c->snapshotTouched);
  c->Close();
}

TEST(Restore, NothingStoredAndTabsOpenedMeanwhile) {
  Dir d;
  Posts posts;
  {
    auto c = open(d, &posts);
    ASSERT_TRUE(c);
    core::Context done = RestoreWorkspaceTabs(*c);
    // With nothing stored the signal must still end, or a caller waiting for it would be stuck.
    ASSERT_TRUE(runUntilDone(posts, done));
    EXPECT_TRUE(c->Sessions.empty());
    EXPECT_TRUE(c->Toasts.empty());  // the loading toast is dismissed
    // A snapshot with a local tab and the hub active.
    storage::WorkspaceSnapshot snap;
    // 0 names no tab. Stage 1 and the hidden wing are values the restore would apply if it counted
    // as the first.
    snap.ActiveTabIdx = 0;
    snap.StageMode = 1;
    snap.ShowWing = false;
    snap.Tabs = std::vector<storage::SnapshotTab>{{true, "", "/", "/", 1}};
    ASSERT_TRUE(c->Store->SaveWorkspaceSnapshot(core::Context::Background(), snap));
    // The user opens a tab before the restore lands: layout, stage and
    // active tab stay as the user left them.
    done = RestoreWorkspaceTabs(*c);
    // The queue has not been drained yet, so this tab is in place when the restored ones are
    // installed.
    auto mine = OpenLocalShellTab(*c, d.path().string());
    ASSERT_TRUE(mine);
    c->StageMode = 0;
    ASSERT_TRUE(runUntilDone(posts, done));
    ASSERT_EQ(c->Sessions.size(), 2u);
    // The restored tab goes behind the user's own, which therefore keeps position 1 and stays
    // active.
    EXPECT_EQ(c->Sessions[0], mine);
    EXPECT_EQ(c->ActiveTabIdx, 1);
    EXPECT_EQ(c->StageMode, 0);
    EXPECT_TRUE(c->ShowWing);
    EXPECT_NE(toastWith(*c, "已恢复 1 个会话标签"), nullptr);
    c->Close();
  }
}

TEST(Restore, CloseDuringRestoreEndsTheSignal) {
  Dir d;
  Posts posts;
  auto c = open(d, &posts);
  ASSERT_TRUE(c);
  storage::WorkspaceSnapshot snap;
  snap.Tabs = std::vector<storage::SnapshotTab>{{true, "", "/", "/", 2}};
  ASSERT_TRUE(c->Store->SaveWorkspaceSnapshot(core::Context::Background(), snap));
  core::Context done = RestoreWorkspaceTabs(*c);
  // Let the snapshot read land, then close before the panes are installed.
  for (int i = 0; i < 500 && posts.Empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Runs the step that receives the snapshot and starts the pane task. The controller closes next,
  // so the result of that task has nowhere to go.
  posts.Drain();
  c->Close();
  // The signal has to end on the abandoned path too, and no tab may have been added by it.
  EXPECT_TRUE(runUntilDone(posts, done));
  EXPECT_TRUE(c->Sessions.empty());
}

}  // namespace
}  // namespace workspace
