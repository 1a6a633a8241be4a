/*
 * Tests the tray menu, the quit confirmation and the close guard against a Controller from the
 * test support and a window that only counts calls. Most cases call the functions directly and
 * then look at the pending confirmation, the window's counters and the quit counter. The last one
 * runs a real tray on a private D-Bus bus and reads it back as a tray host would, so it also
 * covers the way from a click on the bus to the UI thread.
 */
#include "internal/ui/chrome/systray.h"

#include <gtest/gtest.h>

#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/vault.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/sni_host.h"

namespace workspace {
namespace {

struct RecordingWindow : Window {
  int shown = 0, hidden = 0, focused = 0;
  bool destroyed = false;
  // Keeps the installed guard so that a test can call it in place of the user closing the window.
  std::function<bool()> closeRequest;
  void Invalidate() override {}
  void Show() override { shown++; }
  void Hide() override { hidden++; }
  void Focus() override { focused++; }
  bool Visible() const override { return hidden == 0 || shown > 0; }
  bool Minimized() const override { return false; }
  bool Destroyed() const override { return destroyed; }
  void Destroy() override { destroyed = true; }
  void SetCloseRequest(std::function<bool()> fn) override { closeRequest = std::move(fn); }
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
};

// Each test gets a fresh Controller wired to the recording window. The quit hook only counts, so
// reaching the end of quitApplication shows up as quits == 1 without ending the test process.
struct SysTray : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c;
  std::shared_ptr<RecordingWindow> win = std::make_shared<RecordingWindow>();
  int quits = 0;
  void SetUp() override {
    c = testsupport::NewTestController(dir);
    ASSERT_TRUE(c);
    c->Win = win;
    c->Hooks.quitApplication = [this] { quits++; };
  }
  // Also runs after tests whose quit has already closed the Controller, so Close has to stand a
  // second call.
  void TearDown() override { c->Close(); }
  void addHosts(int n) {
    for (int i = 0; i < n; i++) {
      core::Connection h;
      h.Name = "host" + std::to_string(i);
      h.Host = "192.0.2." + std::to_string(i + 1);
      h.Port = 22;
      h.Username = "ops";
      h.AuthType = "agent";
      h.Favorite = i == 1;
      h.SortOrder = i;
      ASSERT_TRUE(c->Store->SaveConnection(core::Context::Background(), h));
    }
    c->LoadCatalogNow(core::Context::Background());
  }
  void addTransfer(TransferStatus status) {
    // The same mutex that runningTransfersAll takes to count the items.
    std::lock_guard l(c->Transfers->Mu);
    TransferItem t;
    t.SessionID = "sess_x";
    t.Status = status;
    c->Transfers->Items.push_back(t);
  }
};

TEST_F(SysTray, MenuHasEightEntriesAndTheFirstEightHosts) {
  auto empty = buildTrayMenu(*c);
  ASSERT_EQ(empty.size(), 8u);
  std::vector<std::string> labels;
  // Separators carry no label, so they become "-" to let one comparison check both the texts and
  // their order.
  for (const auto& e : empty) labels.push_back(e.Separator ? "-" : e.Label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"显示 Velmora 主工作台", "新建本机终端标签", "快捷连接服务器", "-",
                                      "后台活跃隧道：0 条", "锁定凭据保险箱 (Vault)", "-", "断开全部连接并退出"}));
  ASSERT_EQ(empty[2].Children.size(), 1u);
  EXPECT_EQ(empty[2].Children[0].Label, "暂无已保存主机");
  EXPECT_TRUE(empty[2].Children[0].Disabled);
  EXPECT_TRUE(empty[4].Disabled);
  EXPECT_FALSE(empty[5].Disabled);
  EXPECT_EQ(trayTooltip(*c), "Velmora · 0 会话 · 0 活跃隧道");

  // Ten hosts are more than the submenu takes, so the cut at eight shows.
  addHosts(10);
  auto menu = buildTrayMenu(*c);
  ASSERT_EQ(menu[2].Children.size(), 8u);
  // Compares only the end of the label, because a favourite has a star in front of its name.
  for (int i = 0; i < 8; i++) EXPECT_EQ(menu[2].Children[i].Label.ends_with(c->Connections[i].Name), true);
  // Catalogue order puts the favourite first.
  ASSERT_EQ(c->Connections[0].Name, "host1");
  EXPECT_EQ(menu[2].Children[0].Label, "★ host1");
  // The detail leaves out port 22.
  EXPECT_EQ(menu[2].Children[0].Detail, "ops@192.0.2.2");
  EXPECT_EQ(menu[2].Children[1].Label, "host0");
  c->PrivacyMask = true;
  EXPECT_EQ(buildTrayMenu(*c)[2].Children[0].Detail.find("192.0.2.2"), std::string::npos);

  // The vault entry locks, and is disabled while locked.
  int locked = 0;
  c->Hooks.vaultLocked = [&] { locked++; };
  // This menu was built before the mask was switched on; its actions still work because they look
  // up the Controller at the click.
  menu[5].OnClick();
  EXPECT_TRUE(c->Vault->IsLocked());
  EXPECT_EQ(locked, 1);
  EXPECT_TRUE(buildTrayMenu(*c)[5].Disabled);
}

TEST_F(SysTray, QuitAsksWhenWorkWouldBeLost) {
  addTransfer(TransferStatus::Running);
  addTransfer(TransferStatus::Queued);
  // A finished transfer must not count: three items are queued up here, and the message names 2.
  addTransfer(TransferStatus::Done);
  RequestQuitApplication(*c);
  ASSERT_TRUE(c->PendingCloseGuard);
  EXPECT_EQ(c->PendingCloseGuard->Title, "确认退出 Velmora");
  EXPECT_EQ(c->PendingCloseGuard->Message,
            "当前仍有 2 项进行中的 SFTP 传输任务。立即退出将中断活跃传输并丢弃未保存内容，是否确认退出？");
  EXPECT_EQ(c->PendingCloseGuard->ConfirmLabel, "强制断开并退出");
  EXPECT_EQ(win->shown, 1);
  EXPECT_EQ(quits, 0);

  // An unsaved editor is named in preference to the transfers.
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "sess_x";
  c->Sessions.push_back(tab);
  // Reports the same unsaved file for whichever tab it is asked about; one tab is enough for the
  // search to find it.
  connectState(*c).unsavedEditor = [](const SessionTab&) { return std::string("app.conf"); };
  RequestQuitApplication(*c);
  EXPECT_EQ(c->PendingCloseGuard->Message,
            "文件 app.conf 存在尚未写回保存的修改。立即退出将中断活跃传输并丢弃未保存内容，是否确认退出？");
  // The copy keeps the function alive while it runs, even if closing the Controller drops the
  // pending dialog.
  auto confirm = c->PendingCloseGuard->OnConfirm;
  confirm();
  EXPECT_TRUE(c->Quitting);
  EXPECT_TRUE(c->Closed());
  EXPECT_EQ(quits, 1);
  c->Sessions.clear();
}

// With no transfers and no unsaved editor the quit goes through without leaving a confirmation
// behind.
TEST_F(SysTray, IdleQuitIsImmediate) {
  RequestQuitApplication(*c);
  EXPECT_FALSE(c->PendingCloseGuard);
  EXPECT_TRUE(c->Quitting);
  EXPECT_EQ(quits, 1);
}

TEST_F(SysTray, CloseGuardWithoutATray) {
  AttachMainWindowGuards(*c, win);
  ASSERT_TRUE(win->closeRequest);
  // Idle: the window closes.
  EXPECT_TRUE(win->closeRequest());
  // Running tunnel but no tray: falls through to the transfer check.
  core::PortForwardRule r;
  r.ID = "tun_1";
  c->ForwardRules.push_back(r);
  // Makes every rule count as running, so ActiveTunnelCount gives 1 for the single rule above.
  c->Hooks.ruleRunning = [](const std::string&) { return true; };
  addTransfer(TransferStatus::Running);
  EXPECT_FALSE(win->closeRequest());
  // The window must not hide here, since without a tray icon the user would have no way to bring
  // it back.
  EXPECT_EQ(win->hidden, 0);
  ASSERT_TRUE(c->PendingCloseGuard);
  EXPECT_EQ(c->PendingCloseGuard->Title, "关闭窗口前请确认");
  EXPECT_EQ(c->PendingCloseGuard->Message,
            "当前仍有 1 项进行中的 SFTP 传输。关闭将中断连接并丢失未保存更改，确定要退出吗？");
  EXPECT_EQ(c->PendingCloseGuard->ConfirmLabel, "仍然退出");
  // Once quitting, every close goes through.
  c->Quitting = true;
  // The running transfer is still in the queue, so only the Quitting flag can explain the
  // different answer.
  EXPECT_TRUE(win->closeRequest());
}

TEST_F(SysTray, TrayOnASessionBusHidesTheWindowWhileTunnelsRun) {
  testsupport::PrivateBus bus;
  ASSERT_GT(bus.pid, 0) << "dbus-daemon is needed";
  // No watcher yet: no tray, and the workspace goes on without one.
  InitSystemTray(*c, {}, 0, bus.address);
  EXPECT_FALSE(c->Tray);

  testsupport::Watcher watcher(bus.address);
  ASSERT_TRUE(watcher.loop.joinable());
  addHosts(2);
  // Two by two pixels of four bytes each make the 16 bytes of the icon.
  InitSystemTray(*c, std::vector<std::uint8_t>(16, 255), 2, bus.address);
  ASSERT_TRUE(c->Tray);
  DBusConnection* hc = testsupport::connectBus(bus.address);
  ASSERT_NE(hc, nullptr);
  // Talks to the tray over a connection of its own, so what it reads has gone across the bus.
  testsupport::Host host{hc, c->Tray->BusName()};
  EXPECT_EQ(host.tooltip(), "Velmora · 0 会话 · 0 活跃隧道");
  auto root = host.layout();
  ASSERT_EQ(root.children.size(), 8u);
  EXPECT_EQ(root.children[2].children.size(), 2u);
  EXPECT_EQ(root.children[2].children[0].label, "★ host1  ·  ops@192.0.2.2");

  // The menu's first entry shows the window, on the UI thread.
  host.click(root.children[0].id);
  // The click arrives on the tray's bus thread and is posted to the UI queue, so the test has to
  // run that queue before the window shows.
  ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return win->shown > 0; }));

  // A running tunnel with minimise-to-tray on hides the window, even with transfers.
  core::PortForwardRule r;
  r.ID = "tun_1";
  c->ForwardRules.push_back(r);
  c->Hooks.ruleRunning = [](const std::string&) { return true; };
  addTransfer(TransferStatus::Running);
  c->Prefs.MinimizeToTray = true;
  AttachMainWindowGuards(*c, win);
  EXPECT_FALSE(win->closeRequest());
  EXPECT_EQ(win->hidden, 1);
  EXPECT_FALSE(c->PendingCloseGuard);
  // The hide path sets this text itself; no menu refresh has happened yet.
  EXPECT_EQ(host.tooltip(), "Velmora · 后台保活 1 条端口转发隧道");
  // With the preference off the transfers ask.
  c->Prefs.MinimizeToTray = false;
  EXPECT_FALSE(win->closeRequest());
  EXPECT_TRUE(c->PendingCloseGuard);

  // A change is put into the tray once the frame sees it.
  RefreshTrayIfChanged(*c);
  // The last refresh was in InitSystemTray with 0 tunnels; the signature now has 1, so the refresh
  // replaces the background text.
  EXPECT_EQ(host.tooltip(), "Velmora · 0 会话 · 1 活跃隧道");
  EXPECT_EQ(host.layout().children[4].label, "后台活跃隧道：1 条");

  c->Close();
  EXPECT_FALSE(c->Tray);
  // libdbus wants a private connection closed before its last reference is dropped.
  dbus_connection_close(hc);
  dbus_connection_unref(hc);
}

}  // namespace
}  // namespace workspace
