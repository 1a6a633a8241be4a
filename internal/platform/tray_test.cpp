/*
 * Runs the tray against a private message bus, so no desktop panel is needed. One test expects
 * Create to fail where no watcher was started; the other starts a watcher, publishes a menu and
 * reads it back over a second connection, as a panel would. Clicks go from that connection to the
 * tray, through Dispatch into an inbox, and run on the test thread when it asks for them, so the
 * counters the callbacks change need no lock.
 */
#include "internal/platform/tray.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include "tests/support/sni_host.h"

namespace platform {
namespace {

using testsupport::connectBus;
using testsupport::Host;
using testsupport::Node;
using testsupport::PrivateBus;
using testsupport::Watcher;

// Callbacks reach the test through its own queue, as they reach the UI thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  void post(std::function<void()> fn) {
    std::lock_guard l(mu);
    q.push_back(std::move(fn));
    cv.notify_all();
  }
  bool runOne() {
    std::unique_lock l(mu);
    // The limit turns a callback that never arrives into a failed assertion instead of a hung
    // test.
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return !q.empty(); })) return false;
    auto fn = std::move(q.front());
    q.pop_front();
    // Released before the call, so that a callback may post again without locking mu twice.
    l.unlock();
    fn();
    return true;
  }
};

TEST(Tray, NoWatcherMeansNoTray) {
  PrivateBus bus;
  ASSERT_GT(bus.pid, 0) << "dbus-daemon is needed";
  TrayOptions o;
  o.BusAddress = bus.address;
  auto t = Tray::Create(o);
  ASSERT_FALSE(t);
  // The error has to name the absent service, not just report some bus failure.
  EXPECT_NE(t.error().Message().find("StatusNotifierWatcher"), std::string::npos);
}

TEST(Tray, RegistersAndServesTooltipAndMenu) {
  PrivateBus bus;
  ASSERT_GT(bus.pid, 0) << "dbus-daemon is needed";
  Watcher watcher(bus.address);
  ASSERT_TRUE(watcher.loop.joinable());
  Inbox inbox;
  int activated = 0;
  std::vector<std::string> clicks;
  TrayOptions o;
  o.BusAddress = bus.address;
  o.ID = "velmora-tray";
  o.Title = "Velmora";
  o.Tooltip = "first";
  o.IconSize = 2;
  // Two by two pixels at four bytes each make the 16 bytes.
  o.IconRGBA.assign(16, 200);
  o.OnActivate = [&] { activated++; };
  o.Dispatch = [&](std::function<void()> fn) { inbox.post(std::move(fn)); };
  auto tray = Tray::Create(o);
  ASSERT_TRUE(tray) << tray.error().Message();
  {
    // The watcher has its own loop thread, so its list is read under its lock.
    std::lock_guard l(watcher.mu);
    ASSERT_EQ(watcher.items, std::vector<std::string>{(*tray)->BusName()});
  }

  std::vector<TrayMenuItem> menu(3);
  menu[0].Label = "打开";
  menu[0].OnClick = [&] { clicks.push_back("open"); };
  menu[1].Label = "主机";
  menu[1].Children.resize(2);
  menu[1].Children[0].Label = "web_1";
  menu[1].Children[0].Detail = "ops@192.0.2.7";
  menu[1].Children[0].OnClick = [&] { clicks.push_back("web"); };
  menu[1].Children[1].Label = "off";
  menu[1].Children[1].Disabled = true;
  menu[1].Children[1].OnClick = [&] { clicks.push_back("off"); };
  menu[2].Separator = true;
  (*tray)->SetMenu(menu);
  (*tray)->SetTooltip("Velmora · 1 会话 · 0 活跃隧道");

  DBusConnection* hc = connectBus(bus.address);
  ASSERT_NE(hc, nullptr);
  Host host{hc, (*tray)->BusName()};
  EXPECT_EQ(host.tooltip(), "Velmora · 1 会话 · 0 活跃隧道");
  Node root = host.layout();
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].label, "打开");
  EXPECT_EQ(root.children[1].label, "主机");
  ASSERT_EQ(root.children[1].children.size(), 2u);
  // A single underscore marks an access key in a dbusmenu label, so the one in web_1 is doubled to
  // be shown as text. The detail follows after a middle dot.
  EXPECT_EQ(root.children[1].children[0].label, "web__1  ·  ops@192.0.2.7");
  EXPECT_FALSE(root.children[1].children[1].enabled);
  EXPECT_EQ(root.children[2].type, "separator");

  // Clicked before the enabled entry: were its callback posted, runOne would take it first and
  // clicks would hold "off" instead of "web".
  host.click(root.children[1].children[1].id);  // disabled: nothing
  host.click(root.children[1].children[0].id);
  ASSERT_TRUE(inbox.runOne());
  host.activate();
  ASSERT_TRUE(inbox.runOne());
  EXPECT_EQ(clicks, std::vector<std::string>{"web"});
  EXPECT_EQ(activated, 1);

  // A panel that asks for every property at once gets them in one answer.
  auto getAll = [&](const std::string& path, const std::string& iface) {
    // Error output is folded into the result, so a failed expectation below prints why the call
    // gave nothing.
    const std::string cmd = "gdbus call --address '" + bus.address + "' --dest " + (*tray)->BusName() +
                            " --object-path " + path + " --method org.freedesktop.DBus.Properties.GetAll " + iface +
                            " 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  };
  const std::string item = getAll("/StatusNotifierItem", "org.kde.StatusNotifierItem");
  EXPECT_NE(item.find("'Id': <'velmora-tray'>"), std::string::npos) << item;
  EXPECT_NE(item.find("'Title': <'Velmora'>"), std::string::npos) << item;
  EXPECT_NE(item.find("'Category': <'ApplicationStatus'>"), std::string::npos) << item;
  const std::string menuProps = getAll("/MenuBar", "com.canonical.dbusmenu");
  EXPECT_NE(menuProps.find("'Version': <uint32 3>"), std::string::npos) << menuProps;
  EXPECT_NE(menuProps.find("'TextDirection': <'ltr'>"), std::string::npos) << menuProps;

  tray->reset();
  // libdbus wants a private connection closed before its last reference is dropped.
  dbus_connection_close(hc);
  dbus_connection_unref(hc);
}

}  // namespace
}  // namespace platform
