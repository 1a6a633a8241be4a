// Forward rules driven through the Controller against a real sshd: local,
// remote and dynamic rules started from the runtime carry bytes to a real echo
// server and an HTTP server (checked with curl), over a connection dialled for
// the rule or over a connected session tab; a lost connection stops its rules
// with "SSH 连接已断开" and frees their ports.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

#if defined(VELMORA_HAVE_WORKSPACE)

#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/vault.h"
#include "tests/integration/connect_support.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Echoes what it reads on every connection until the peer closes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ListenLoopback(64, &port_, "echo server");
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[16384];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// Sends `text` to 127.0.0.1:port and reads the same number of bytes back.
std::string echoThrough(int port, const std::string& text) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "<no connection>";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size())) {
    char buf[4096];
    while (out.size() < text.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return out;
}

int portOf(const std::string& listenAddr) { return std::stoi(listenAddr.substr(listenAddr.rfind(':') + 1)); }

bool portFree(int port) {
  int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

struct Harness : connecttest::UIThread {
  Harness() : UIThread("velmora-forwards") {}
  ~Harness() {
    if (c) c->Close();
  }
  // Pumps the UI queue, answering host-key questions, until `pred` holds.
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      RunPosted();
      auto& gate = *connectState(*c).Gate;
      if (gate.PendingHostKey) gate.answerHostKey(ssh::kHostKeyAcceptAndSave);
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  core::Connection saveHost(const SshdPeer& peer) {
    core::Connection conn;
    conn.Name = "forward-host";
    conn.Host = peer.host();
    conn.Port = peer.port();
    conn.Username = kUser1;
    conn.AuthType = std::string(core::AuthPassword);
    const std::string pw = kUser1Password;
    auto r = c->Store->SaveConnectionWithCredentials(core::Context::Background(), c->Vault.get(),
                                                     {reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()},
                                                     conn, {});
    if (!r) throw std::runtime_error(r.error().Message());
    c->LoadCatalogNow(core::Context::Background());
    return *r;
  }
  core::PortForwardRule saveRule(core::PortForwardRule r) {
    auto saved = c->Store->SavePortForward(core::Context::Background(), r);
    if (!saved) throw std::runtime_error(saved.error().Message());
    c->LoadCatalogNow(core::Context::Background());
    return *saved;
  }
  tunnel::ForwardStats stats(const core::PortForwardRule& r) { return ruleStats(*c, r.ID); }
  bool busy(const core::PortForwardRule& r) { return c->ConnectingTunnels.count(r.ID) > 0; }
  // Toggles the rule and waits until its start or stop has reported back.
  void toggle(const core::PortForwardRule& r) {
    ToggleTunnelRule(*c, r);
    ASSERT_TRUE(pumpUntil([&] { return !busy(r); })) << r.Name;
  }
  bool toasted(ToastKind kind, const std::string& text) {
    for (const auto& t : c->Toasts)
      if (t.Kind == kind && t.Text == text) return true;
    return false;
  }
  std::size_t ownConnections() {
    auto& st = forwardsState(*c);
    std::lock_guard lock(st.standaloneMu);
    return st.standaloneConns.size();
  }
};

TEST(ForwardRuntime, RulesOnTheirOwnConnectionCarryBytesAndStopWhenItDrops) {
  SshdPeer peer;
  EchoServer echo;
  httplib::Server web;
  web.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("through socks", "text/plain"); });
  const int webPort = web.bind_to_any_port("127.0.0.1");
  std::thread webThread([&] { web.listen_after_bind(); });
  Harness h;
  auto host = h.saveHost(peer);
  auto local = h.saveRule({"", host.ID, "echo-L", "L", "127.0.0.1", 0, "127.0.0.1", echo.port(), false, false, 0});
  auto socks = h.saveRule({"", host.ID, "socks-D", "D", "127.0.0.1", 0, "", 0, false, false, 0});
  auto remote = h.saveRule({"", host.ID, "echo-R", "R", "127.0.0.1", 0, "127.0.0.1", echo.port(), false, true, 0});

  for (const auto& r : {local, socks, remote}) {
    SCOPED_TRACE(r.Name);
    h.toggle(r);
    ASSERT_TRUE(h.stats(r).running) << h.stats(r).lastError << " / " << h.c->Toasts.front().Text;
    EXPECT_TRUE(h.toasted(ToastKind::Success, "已开启转发：" + r.Name));
    EXPECT_FALSE(h.stats(r).listenAddr.empty());
  }
  // No session tab: each rule dialled a connection of its own.
  EXPECT_EQ(h.ownConnections(), 3u);

  const std::string payload(20000, 'x');
  EXPECT_EQ(echoThrough(portOf(h.stats(local).listenAddr), payload), payload);
  // The "R" listener is on the SSH server, which is this machine.
  EXPECT_EQ(echoThrough(portOf(h.stats(remote).listenAddr), "over R"), "over R");
  std::string body;
  EXPECT_EQ(RunCommand("curl -s --max-time 30 --socks5-hostname " + h.stats(socks).listenAddr +
                           " http://127.0.0.1:" + std::to_string(webPort) + "/",
                       &body),
            0);
  EXPECT_EQ(body, "through socks");

  // The figures reach the row: bytes, then a rate.
  EXPECT_GE(h.stats(local).totalBytes, std::int64_t(2 * payload.size()));
  bool rated = h.pumpUntil(
      [&] {
        auto s = h.stats(local);
        if (s.bps > 0) return true;
        echoThrough(portOf(s.listenAddr), "more");
        return false;
      },
      30s);
  EXPECT_TRUE(rated);
  auto status = forwardRowStatus(*h.c, local, h.stats(local));
  EXPECT_EQ(status.kind, forwardStatus::Running);
  EXPECT_NE(status.text.find(" 连接 · "), std::string::npos) << status.text;
  EXPECT_NE(status.text.find("/s · 累计 "), std::string::npos) << status.text;

  // A stop closes the rule's own connection and frees its port.
  const int socksPort = portOf(h.stats(socks).listenAddr);
  h.toggle(socks);
  EXPECT_FALSE(h.stats(socks).running);
  EXPECT_TRUE(h.stats(socks).lastError.empty());
  EXPECT_TRUE(h.toasted(ToastKind::Info, "已停止转发：socks-D"));
  EXPECT_TRUE(portFree(socksPort));
  EXPECT_EQ(h.ownConnections(), 2u);

  // The server ends the connections: the rules stop with the error text and
  // their ports are free again, without a toast.
  const int localPort = portOf(h.stats(local).listenAddr);
  const std::string newest = h.c->Toasts.empty() ? "" : h.c->Toasts.front().ID;
  connecttest::KillDescendants(peer.process().pid());
  ASSERT_TRUE(h.pumpUntil([&] { return !h.stats(local).running && !h.stats(remote).running; }));
  EXPECT_EQ(h.stats(local).lastError, "SSH 连接已断开");
  EXPECT_EQ(h.stats(remote).lastError, "SSH 连接已断开");
  EXPECT_EQ(forwardRowStatus(*h.c, local, h.stats(local)).text, "SSH 连接已断开");
  EXPECT_TRUE(portFree(localPort));
  EXPECT_TRUE(h.pumpUntil([&] { return h.ownConnections() == 0; }));
  EXPECT_TRUE(h.c->Toasts.empty() || h.c->Toasts.front().ID == newest) << h.c->Toasts.front().Text;

  web.stop();
  webThread.join();
}

TEST(ForwardRuntime, RulesRideAConnectedTabAndStopWithIt) {
  SshdPeer peer;
  EchoServer echo;
  Harness h;
  auto host = h.saveHost(peer);
  auto autoRule = h.saveRule({"", host.ID, "auto-L", "L", "127.0.0.1", 0, "127.0.0.1", echo.port(), true, false, 0});
  auto own = h.saveRule({"", host.ID, "own-L", "L", "127.0.0.1", 0, "127.0.0.1", echo.port(), false, true, 0});

  auto tab = connectSSH(*h.c, host, false);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(h.pumpUntil([&] { return tab->State != SessionState::Connecting; })) << tab->ErrorMsg;
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  // The auto-start rule starts on the tab's client: no connection of its own.
  ASSERT_TRUE(h.pumpUntil([&] { return h.stats(autoRule).running && !h.busy(autoRule); }))
      << h.stats(autoRule).lastError;
  EXPECT_EQ(h.ownConnections(), 0u);
  EXPECT_TRUE(h.c->Hooks.ruleRunning(autoRule.ID));
  EXPECT_EQ(echoThrough(portOf(h.stats(autoRule).listenAddr), "via tab"), "via tab");
  // A standalone rule dials its own even while the tab is connected.
  h.toggle(own);
  ASSERT_TRUE(h.stats(own).running);
  EXPECT_EQ(h.ownConnections(), 1u);
  // A toggle while starting does nothing.
  startTunnelRule(*h.c, autoRule);
  EXPECT_FALSE(h.busy(autoRule));

  // Closing the tab stops the rule that rode on it, not the standalone one.
  const int port = portOf(h.stats(autoRule).listenAddr);
  RequestCloseTab(*h.c, sessionTabIndex(*h.c, tab.get()));
  ASSERT_TRUE(h.pumpUntil([&] { return !h.stats(autoRule).running; }));
  EXPECT_EQ(h.stats(autoRule).lastError, "SSH 连接已断开");
  EXPECT_TRUE(portFree(port));
  EXPECT_TRUE(h.stats(own).running);
  EXPECT_EQ(echoThrough(portOf(h.stats(own).listenAddr), "still"), "still");
  // Shutdown closes the standalone chain and stops the rule.
  const int ownPort = portOf(h.stats(own).listenAddr);
  h.c->Close();
  EXPECT_FALSE(h.stats(own).running);
  EXPECT_TRUE(portFree(ownPort));
}

TEST(ForwardRuntime, AFailedStartReportsTheListenError) {
  SshdPeer peer;
  Harness h;
  auto host = h.saveHost(peer);
  int taken = 0;
  int fd = ListenLoopback(4, &taken, "port holder");
  auto rule = h.saveRule({"", host.ID, "busy-port", "L", "127.0.0.1", taken, "127.0.0.1", 22, false, false, 0});
  h.toggle(rule);
  EXPECT_FALSE(h.stats(rule).running);
  EXPECT_EQ(h.c->Toasts.front().Kind, ToastKind::Error);
  EXPECT_TRUE(h.c->Toasts.front().Text.starts_with("启动转发失败：")) << h.c->Toasts.front().Text;
  EXPECT_TRUE(h.stats(rule).lastError.starts_with("端口 :" + std::to_string(taken) + " 监听失败："))
      << h.stats(rule).lastError;
  EXPECT_EQ(h.ownConnections(), 0u);  // the connection dialled for it is closed
  // Under the privacy mask the toast names only the port.
  h.c->PrivacyMask = true;
  h.toggle(rule);
  EXPECT_EQ(h.c->Toasts.front().Text, "启动转发失败 · 监听端口 " + std::to_string(taken));
  ::close(fd);
}

}  // namespace
}  // namespace workspace

#endif
