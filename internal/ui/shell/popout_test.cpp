#include "internal/ui/shell/popout.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ui/dialogs/modal_layer.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

// Stands in for a platform window: it counts calls and keeps the callbacks, so a test can fire
// them at a chosen moment and synchronously.
struct StandInWindow : Window {
  WindowOptions opts;
  std::function<void(Frame&)> view;
  std::function<void()> onClosed;
  std::function<bool()> closeRequest;
  int shown = 0, focused = 0, invalidated = 0;
  bool destroyed = false;
  void Invalidate() override { invalidated++; }
  void Show() override { shown++; }
  void Hide() override {}
  void Focus() override { focused++; }
  bool Visible() const override { return true; }
  bool Minimized() const override { return false; }
  bool Destroyed() const override { return destroyed; }
  void Destroy() override {
    if (destroyed) return;
    // Set before the callback, so a nested Destroy returns at once and the callback runs only
    // once.
    destroyed = true;
    if (onClosed) onClosed();
  }
  void SetCloseRequest(std::function<bool()> fn) override { closeRequest = std::move(fn); }
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
  // The user closes the window: asked first, then closed.
  void userCloses() {
    // A refused request leaves the window as it is, whereas a direct Destroy, as in docking back,
    // skips the question.
    if (!closeRequest || closeRequest()) Destroy();
  }
};

struct PopOut : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c;
  std::vector<std::shared_ptr<StandInWindow>> made;
  // Keeps every window it makes in order, so the size of made tells whether a pop-out created a
  // window or reused one.
  WindowFactory factory = [this](const WindowOptions& o, std::function<void(Frame&)> view,
                                 std::function<void()> onClosed) {
    auto w = std::make_shared<StandInWindow>();
    w->opts = o;
    w->view = std::move(view);
    w->onClosed = std::move(onClosed);
    made.push_back(w);
    return w;
  };
  void SetUp() override {
    c = testsupport::NewTestController(dir);
    ASSERT_TRUE(c);
    c->Win = std::make_shared<StandInWindow>();
    InstallPopOutWindows(*c, factory);
  }
  void TearDown() override { c->Close(); }
  // Gives the session a running transfer, which is what makes the close guard appear in the test
  // below. The list is shared, so it is changed under its mutex.
  void addTransfer(const std::string& session) {
    std::lock_guard l(c->Transfers->Mu);
    TransferItem t;
    t.SessionID = session;
    t.Status = TransferStatus::Running;
    c->Transfers->Items.push_back(t);
  }
};

TEST_F(PopOut, LocalShellKeepsRunningInItsWindowAndDocksBack) {
  auto tab = OpenLocalShellTab(*c, dir.path().string());
  ASSERT_TRUE(tab);
  auto term = tab->PrimaryTerminal();
  ASSERT_TRUE(term);

  // Turned on so that the check below proves the pop-out turned it off, which happens only because
  // the new tab is the active one.
  c->FocusMode = true;
  c->Hooks.popOut(tab);
  ASSERT_EQ(made.size(), 1u);
  auto win = made[0];
  EXPECT_EQ(win->opts.Title, "Velmora · " + tab->Title);
  EXPECT_EQ(win->opts.Width, 1120);
  EXPECT_EQ(win->opts.Height, 720);
  EXPECT_EQ(win->opts.MinWidth, 720);
  EXPECT_EQ(win->opts.MinHeight, 460);
  EXPECT_EQ(tab->DetachedWin, win);
  EXPECT_EQ(c->DetachedMap.at(tab->ID), win);
  EXPECT_FALSE(c->FocusMode);
  EXPECT_FALSE(tabUsesMainWindow(tab));
  // A second pop-out raises the same window.
  c->Hooks.popOut(tab);
  EXPECT_EQ(made.size(), 1u);
  // The first pop-out does not call Focus itself, so the single count comes from the second call
  // finding a live window.
  EXPECT_EQ(win->focused, 1);

  // The session runs on in its own window: same terminal, shell not ended.
  EXPECT_EQ(tab->PrimaryTerminal(), term);
  EXPECT_FALSE(term->Exited());

  c->Hooks.dockBack(tab);
  EXPECT_TRUE(win->destroyed);
  EXPECT_FALSE(tab->DetachedWin);
  EXPECT_TRUE(c->DetachedMap.empty());
  EXPECT_EQ(c->ActiveSession(), tab);
  EXPECT_TRUE(tabUsesMainWindow(tab));
  // The closed callback also runs during docking, but finds the tab's link already cleared and
  // returns before it could close the tab.
  ASSERT_EQ(c->Sessions.size(), 1u);  // docking closes nothing
  EXPECT_EQ(tab->PrimaryTerminal(), term);
  EXPECT_FALSE(term->Exited());
}

TEST_F(PopOut, ClosingTheWindowMergesTheTabBack) {
  auto tab = OpenLocalShellTab(*c, dir.path().string());
  ASSERT_TRUE(tab);
  c->Hooks.popOut(tab);
  // closeWithWindow was not set here, so the request is granted without a guard and the callback
  // takes the merging branch, which raises the toast.
  made[0]->userCloses();
  EXPECT_FALSE(tab->DetachedWin);
  ASSERT_EQ(c->Sessions.size(), 1u);
  EXPECT_EQ(c->Toasts.front().Text, "独立窗口已合并回主工作台：" + tab->Title);
}

TEST_F(PopOut, NewConnectionWindowClosesItsTabBehindTheGuard) {
  auto tab = OpenLocalShellTab(*c, dir.path().string());
  ASSERT_TRUE(tab);
  tab->closeWithWindow = true;
  c->Hooks.popOut(tab);
  auto win = made[0];
  addTransfer(tab->ID);
  // First attempt: the running transfer yields a guard, the request returns false, and Destroy is
  // never reached.
  win->userCloses();
  EXPECT_FALSE(win->destroyed);
  ASSERT_TRUE(tabDial(*tab).closeGuard);  // drawn in the tab's own window
  EXPECT_FALSE(c->PendingCloseGuard);
  {
    std::lock_guard l(c->Transfers->Mu);
    // With the transfer gone the next request finds no guard, even though the earlier one is still
    // stored on the tab, so the window closes and the callback closes the tab.
    c->Transfers->Items.clear();
  }
  win->userCloses();
  EXPECT_TRUE(win->destroyed);
  EXPECT_TRUE(c->Sessions.empty());

  // Docked back first, the tab outlives a later window.
  auto again = OpenLocalShellTab(*c, dir.path().string());
  ASSERT_TRUE(again);
  again->closeWithWindow = true;
  c->Hooks.popOut(again);
  c->Hooks.dockBack(again);
  // Docking clears the flag, which is what keeps a later window from ending the session when it
  // closes.
  EXPECT_FALSE(again->closeWithWindow);
  ASSERT_EQ(c->Sessions.size(), 1u);
}

}  // namespace
}  // namespace workspace
