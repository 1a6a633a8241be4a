// The telemetry loop and the directory follower of a session tab against a
// real sshd: live figures from the remote probe, a manual refresh, the
// session's end, and `cd` in the terminal moving the remote file list.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/peers.h"

#if defined(VELMORA_HAVE_WORKSPACE)

#include "internal/ssh/hostkey.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/follower.h"
#include "internal/ui/telemetry/telemetry.h"
#include "internal/vault/vault.h"
#include "tests/integration/connect_support.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

struct Harness : connecttest::UIThread {
  Harness() : UIThread("velmora-telemetry") {}
  ~Harness() {
    if (c) c->Close();
  }
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      RunPosted();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  SessionTabPtr connect(const SshdPeer& peer) {
    core::Connection conn;
    conn.Name = "probe";
    conn.Host = peer.host();
    conn.Port = peer.port();
    conn.Username = kUser1;
    conn.AuthType = std::string(core::AuthPassword);
    const std::string pw = kUser1Password;
    auto saved = c->Store->SaveConnectionWithCredentials(core::Context::Background(), c->Vault.get(),
                                                         {reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()},
                                                         conn, {});
    if (!saved) return nullptr;
    c->LoadCatalogNow(core::Context::Background());
    auto tab = connectSSH(*c, *saved, false);
    if (!tab) return nullptr;
    auto& gate = *connectState(*c).Gate;
    pumpUntil([&] {
      if (gate.PendingHostKey) gate.answerHostKey(ssh::kHostKeyAcceptAndSave);
      return tab->State != SessionState::Connecting;
    });
    return tab;
  }
};

TEST(TelemetrySSH, ConnectedTabGetsFiguresAndRefreshes) {
  SshdPeer peer;
  Harness h;
  auto tab = h.connect(peer);
  ASSERT_TRUE(tab);
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  ASSERT_TRUE(tab->metricRefresh) << "the installation starts the metrics loop";
  EXPECT_EQ(metricStatus(*tab), "正在等待采样");
  // On screen (what the root view writes while the side tray shows it).
  const auto shown = std::chrono::steady_clock::now();
  h.c->visibleMetrics.store(tab.get());
  ASSERT_TRUE(h.pumpUntil([&] { return tab->Metrics.UpdatedAt != 0; }, 30s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown);
  RecordProperty("first_sample_ms", int(took.count()));
  const auto& m = tab->Metrics;
  EXPECT_FALSE(m.Unsupported);
  EXPECT_FALSE(m.Hostname.empty());
  EXPECT_GT(m.MemTotalBytes, 0u);
  EXPECT_GT(m.CPUCores, 0);
  EXPECT_EQ(metricStatus(*tab), "");
  // The follow-up 350 ms later has a baseline: CPU and rates are figures.
  ASSERT_TRUE(h.pumpUntil([&] { return tab->Metrics.CPUAvailable && tab->Metrics.NetRateReady; }, 30s));
  EXPECT_NE(sampledCPU(tab->Metrics), "—");
  // A manual refresh: one sample at once and the success toast.
  ASSERT_TRUE(canRefreshMetrics(tab));
  const auto before = tab->Metrics.UpdatedAt;
  RefreshSessionMetricsNow(*h.c, tab);
  ASSERT_TRUE(h.pumpUntil([&] { return !tab->RefreshingVitals; }, 30s));
  EXPECT_EQ(h.c->Toasts.front().Text, "已更新服务器信息");
  EXPECT_GE(tab->Metrics.UpdatedAt, before);
  EXPECT_FALSE(formatServerSummaryText(false, tab.get()).empty());
}

TEST(TelemetrySSH, EndedSessionShowsItsStatusAndCannotRefresh) {
  SshdPeer peer;
  Harness h;
  auto tab = h.connect(peer);
  ASSERT_TRUE(tab);
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  h.c->visibleMetrics.store(tab.get());
  ASSERT_TRUE(h.pumpUntil([&] { return tab->Metrics.UpdatedAt != 0; }, 30s));
  // The server side of the session dies; a refresh asked at that moment
  // fails or is dropped with the session, never reported as a success.
  connecttest::KillDescendants(peer.process().pid());
  RefreshSessionMetricsNow(*h.c, tab);
  ASSERT_TRUE(h.pumpUntil([&] { return tab->State == SessionState::Disconnected && !tab->RefreshingVitals; }, 60s));
  EXPECT_EQ(metricStatus(*tab), "连接已断开");
  EXPECT_FALSE(canRefreshMetrics(tab));
  for (const auto& t : h.c->Toasts) EXPECT_NE(t.Text, "已更新服务器信息");
}

TEST(TelemetrySSH, CdInTheTerminalMovesTheRemoteFileList) {
  SshdPeer peer;
  Harness h;
  auto tab = h.connect(peer);
  ASSERT_TRUE(tab);
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  ASSERT_NE(tab->RemoteCWD, "/tmp");
  // The shell reports its directory with OSC 7 after every command.
  tab->Term->QueueInput("PROMPT_COMMAND='printf \"\\033]7;file://%s%s\\033\\\\\" \"$HOSTNAME\" \"$PWD\"'\r");
  tab->Term->QueueInput("cd /tmp\r");
  ASSERT_TRUE(h.pumpUntil([&] { return tab->RemoteCWD == "/tmp"; }, 30s)) << tab->Term->AllText();
  ASSERT_TRUE(h.pumpUntil([&] { return tab->Term->WorkingDirectory() == "/tmp"; }, 30s));
  // While the path bar is edited the follower waits.
  tab->PathEditMode = true;
  tab->Term->QueueInput("cd /\r");
  ASSERT_TRUE(h.pumpUntil([&] { return tab->Term->WorkingDirectory() == "/"; }, 30s));
  std::string last = "/tmp";
  EXPECT_FALSE(followTerminalDirectory(*h.c, tab, last));
  EXPECT_EQ(tab->RemoteCWD, "/tmp");
  tab->PathEditMode = false;
  // The same directory twice in a row is not followed again.
  last = "/";
  EXPECT_FALSE(followTerminalDirectory(*h.c, tab, last));
  ASSERT_TRUE(h.pumpUntil([&] { return tab->RemoteCWD == "/" && !tab->Dial->RemoteFiles.empty(); }, 30s));
  EXPECT_TRUE(tab->Dial->SFTPError.empty()) << tab->Dial->SFTPError;
}

}  // namespace
}  // namespace workspace

#else

TEST(TelemetrySSH, NeedsTheDesktop) { GTEST_SKIP() << "built without the desktop"; }

#endif
