// Session tabs for saved hosts, driven through the Controller against real
// sshd, SOCKS5 and HTTP CONNECT peers: the dial's progress steps, the PTY
// size, the connect-time questions, cancel, disconnect and reconnect, and the
// release of every resource when a tab closes.

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support/peers.h"
#include "tests/support/process_counts.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

#if defined(VELMORA_HAVE_WORKSPACE)

#include "internal/storage/store.h"
#include "internal/ui/workspace/controller.h"
#include "internal/core/id.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/stage/stage_view.h"
#include "internal/ui/chrome/topbar.h"
#include "internal/vault/vault.h"
#include "tests/integration/connect_support.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// The test thread plays the UI thread: posted steps run when it pumps.
struct Harness : connecttest::UIThread {
  std::vector<std::string> steps;  // every StepText seen while pumping

  Harness() : UIThread("velmora-connect") {}
  ~Harness() {
    if (c) c->Close();
    pumpFor(100ms);
  }
  void pumpOnce() {
    RunPosted();
    for (auto& t : c->Sessions) {
      if (steps.empty() || steps.back() != t->StepText) steps.push_back(t->StepText);
    }
  }
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pumpOnce();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  void pumpFor(std::chrono::milliseconds d) {
    pumpUntil([] { return false; }, d);
  }
  QuestionGate& gate() { return *connectState(*c).Gate; }
  // Answers every host-key question with `decision` until `pred` holds.
  bool connectWith(const SessionTabPtr& tab, ssh::HostKeyDecision decision = ssh::kHostKeyAcceptAndSave) {
    return pumpUntil([&] {
      if (gate().PendingHostKey) gate().answerHostKey(decision);
      return tab->State != SessionState::Connecting;
    });
  }

  core::Connection save(core::Connection conn, const std::string& password) {
    auto r = c->Store->SaveConnectionWithCredentials(
        core::Context::Background(), c->Vault.get(),
        {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, conn, {});
    if (!r) throw std::runtime_error("save connection: " + r.error().Message());
    c->LoadCatalogNow(core::Context::Background());
    return *r;
  }
  std::string proxy(const std::string& protocol, int port) {
    core::ProxyConfig p;
    p.Name = protocol;
    p.Protocol = protocol;
    p.Host = "127.0.0.1";
    p.Port = port;
    auto r = c->Store->SaveProxyWithPassword(core::Context::Background(), c->Vault.get(), {}, p);
    if (!r) throw std::runtime_error("save proxy: " + r.error().Message());
    return r->ID;
  }
};

core::Connection hostOf(const SshdPeer& peer, const std::string& name) {
  core::Connection c;
  c.Name = name;
  c.Host = peer.host();
  c.Port = peer.port();
  c.Username = kUser1;
  c.AuthType = std::string(core::AuthPassword);
  return c;
}

// Runs `stty size` in the tab's terminal and waits for the answer.
bool sttySize(Harness& h, const SessionTabPtr& tab, const std::string& want) {
  tab->Term->QueueInput("stty size\r");
  return h.pumpUntil([&] { return tab->Term->AllText().find(want) != std::string::npos; }, 20s);
}

TEST(ConnectSSH, DirectHostReachesConnectedWithPTY110x32) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "direct"), kUser1Password);
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->State, SessionState::Connecting);
  EXPECT_EQ(tab->StepText, "正在建立 SSH 连接…");
  EXPECT_FLOAT_EQ(tab->ConnectProgress, 0.25f);
  EXPECT_TRUE(IsConnectionDialing(*h.c, conn.ID));
  ASSERT_TRUE(h.connectWith(tab)) << tab->ErrorMsg;
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  EXPECT_FLOAT_EQ(tab->ConnectProgress, 1.0f);
  EXPECT_NE(std::find(h.steps.begin(), h.steps.end(), "认证通过，正在初始化终端与 SFTP 通道..."), h.steps.end());
  EXPECT_EQ(std::find(h.steps.begin(), h.steps.end(), "正在通过 0 级 SSH 跳板…"), h.steps.end());
  EXPECT_TRUE(tab->RTTText.ends_with("ms"));
  EXPECT_EQ(h.c->Toasts.front().Text, "已连接 direct (" + tab->RTTText + ")");
  ASSERT_TRUE(tab->Dial && tab->Dial->SFTPSvc);
  EXPECT_TRUE(tab->Dial->SFTPError.empty()) << tab->Dial->SFTPError;
  EXPECT_FALSE(tab->RemoteCWD.empty());
  EXPECT_TRUE(sttySize(h, tab, "32 110")) << tab->Term->AllText();
  // Connecting again focuses the same tab.
  EXPECT_EQ(connectSSH(*h.c, conn, false), tab);
  EXPECT_EQ(h.c->Sessions.size(), 1u);
  // Marked connected in the store.
  auto stored = h.c->Store->ListConnections(core::Context::Background());
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_GT(stored->front().LastConnectedAt, 0);
}

// SFTP-only accounts refuse the terminal: the tab stays connected for its
// files and says that the server offers no terminal.
TEST(ConnectSSH, AServerThatRefusesATerminalKeepsTheTabForItsFiles) {
  SshdOptions noTTY;
  noTTY.extraConfig = {"PermitTTY no"};
  SshdPeer sshd(noTTY);
  ProftpdSftpPeer proftpd;
  struct Case {
    std::string name;
    std::string host;
    int port;
  };
  for (const Case& k : {Case{"permit-tty-no", sshd.host(), sshd.port()},
                        Case{"proftpd-sftp", proftpd.host(), proftpd.port()}}) {
    Harness h;
    core::Connection host;
    host.Name = k.name;
    host.Host = k.host;
    host.Port = k.port;
    host.Username = kUser1;
    host.AuthType = std::string(core::AuthPassword);
    auto conn = h.save(host, kUser1Password);
    auto tab = connectSSH(*h.c, conn, false);
    ASSERT_TRUE(tab);
    ASSERT_TRUE(h.connectWith(tab)) << k.name;
    ASSERT_EQ(tab->State, SessionState::Connected) << k.name << ": " << tab->ErrorMsg;
    EXPECT_FALSE(tab->Term) << k.name;
    EXPECT_FALSE(tab->RootPane) << k.name;
    ASSERT_TRUE(tab->Dial);
    EXPECT_EQ(tab->Dial->NoTerminal, kNoTerminalText) << k.name;
    ASSERT_TRUE(tab->Dial->SFTPSvc) << k.name << ": " << tab->Dial->SFTPError;
    EXPECT_TRUE(tab->Dial->SFTPError.empty()) << k.name << ": " << tab->Dial->SFTPError;
    EXPECT_FALSE(tab->RemoteCWD.empty()) << k.name;
    EXPECT_EQ(h.c->StageMode, 1) << k.name;
    const bool told = std::any_of(h.c->Toasts.begin(), h.c->Toasts.end(),
                                  [](const ToastNotice& t) { return t.Text == kNoTerminalText; });
    EXPECT_TRUE(told) << k.name;
    // The files work: a listing of the directory the tab shows.
    auto entries = tab->Dial->SFTPSvc->ListRemoteDir(core::Context::Background(), tab->RemoteCWD);
    EXPECT_TRUE(entries) << k.name << ": " << (entries ? "" : entries.error().Message());
    // A split asks for a terminal again and is refused without harm.
    SplitSessionPane(*h.c, tab, SplitAxis::SideBySide);
    h.pumpFor(300ms);
    EXPECT_EQ(tab->State, SessionState::Connected) << k.name;
  }
}

// tinysshd allows one session channel per connection: the terminal takes
// it, and the files and telemetry ride on a second connection to the host,
// which goes when the tab closes.
TEST(ConnectSSH, OneSessionChannelPerConnectionGivesTheFilesAConnectionOfTheirOwn) {
  TinysshPeer tiny;
  Harness h;
  const std::string key = ReadFile(tiny.clientKey());
  core::SSHKeyRecord rec;
  rec.Name = "tiny-key";
  rec.Algorithm = "ed25519";
  auto saved = h.c->Store->CreateSSHKey(core::Context::Background(), h.c->Vault.get(),
                                        {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, rec, {});
  ASSERT_TRUE(saved) << saved.error().Message();
  core::Connection host;
  host.Name = "tinysshd";
  host.Host = tiny.host();
  host.Port = tiny.port();
  host.Username = kUser1;
  host.AuthType = std::string(core::AuthKey);
  host.KeyID = saved->ID;
  auto conn = h.save(host, "");
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(tab);
  int asked = 0;
  ASSERT_TRUE(h.pumpUntil([&] {
    if (h.gate().PendingHostKey) {
      ++asked;
      h.gate().answerHostKey(ssh::kHostKeyAcceptOnce);  // trusted for this connection only
    }
    return tab->State != SessionState::Connecting;
  }));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg << "\n" << tiny.log();
  EXPECT_EQ(asked, 1) << "the second connection asked about the same key again";
  ASSERT_TRUE(tab->Term);
  ASSERT_TRUE(tab->Dial && tab->Dial->FilesRes && tab->Dial->SFTPSvc) << tab->Dial->SFTPError;
  EXPECT_TRUE(tab->Dial->SFTPError.empty()) << tab->Dial->SFTPError;
  EXPECT_FALSE(tab->Dial->RemoteFiles.empty());
  EXPECT_NE(tab->Dial->FilesRes->Client, tab->Dial->DialRes->Client);
  // The terminal works on its own connection.
  EXPECT_TRUE(sttySize(h, tab, "32 110")) << tab->Term->AllText();
  auto files = tab->Dial->FilesRes->Client;
  CloseTabForce(*h.c, sessionTabIndex(*h.c, tab.get()));
  h.pumpFor(200ms);
  core::Context bg;
  auto [ctx, cancel] = core::WithTimeout(bg, 10s);
  EXPECT_TRUE(files->Wait(ctx)) << "the files' connection outlived its tab";
}

TEST(ConnectSSH, RefusedInitialDirectoryOpensTheHomeDirectoryWithANotice) {
  SshdPeer peer;
  Harness h;
  auto host = hostOf(peer, "odd-dir");
  host.InitialDir = "/tmp/a\x01b";
  auto conn = h.save(host, kUser1Password);
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(h.connectWith(tab)) << tab->ErrorMsg;
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  const bool noticed = std::any_of(h.c->Toasts.begin(), h.c->Toasts.end(), [](const ToastNotice& t) {
    return t.Kind == ToastKind::Info && t.Text == "初始目录包含控制字符，已忽略";
  });
  EXPECT_TRUE(noticed);
  // The file list shows where the shell is: the home directory.
  EXPECT_EQ(tab->RemoteCWD, "/home/" + std::string(kUser1));
  tab->Term->QueueInput("pwd\r");
  EXPECT_TRUE(
      h.pumpUntil([&] { return tab->Term->AllText().find("/home/" + std::string(kUser1)) != std::string::npos; }, 20s))
      << tab->Term->AllText();
}

TEST(ConnectSSH, ThroughSocksAndHttpProxies) {
  SshdPeer peer;
  SocksPeer socks;
  HttpConnectPeer http;
  Harness h;
  for (auto [proto, port] : {std::pair<std::string, int>{"socks5", socks.port()}, {"http", http.port()}}) {
    SCOPED_TRACE(proto);
    auto conn = hostOf(peer, "via-" + proto);
    conn.ProxyID = h.proxy(proto, port);
    conn = h.save(conn, kUser1Password);
    auto tab = connectSSH(*h.c, conn, false);
    ASSERT_TRUE(tab);
    ASSERT_TRUE(h.connectWith(tab));
    ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
    EXPECT_TRUE(sttySize(h, tab, "32 110")) << tab->Term->AllText();
  }
}

TEST(ConnectSSH, ThreeHopChainShowsJumpStep) {
  SshdPeer peer;
  Harness h;
  auto a = h.save(hostOf(peer, "hop-a"), kUser1Password);
  auto bconn = hostOf(peer, "hop-b");
  bconn.JumpChain = std::vector<std::string>{a.ID};
  auto b = h.save(bconn, kUser1Password);
  auto t = hostOf(peer, "target");
  t.JumpChain = std::vector<std::string>{"hop-b"};
  t = h.save(t, kUser1Password);
  auto tab = connectSSH(*h.c, t, false);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(h.connectWith(tab));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  EXPECT_NE(std::find(h.steps.begin(), h.steps.end(), "正在通过 2 级 SSH 跳板…"), h.steps.end());
  EXPECT_EQ(tab->Dial->DialRes->JumpClients.size(), 2u);
  EXPECT_TRUE(sttySize(h, tab, "32 110")) << tab->Term->AllText();
}

TEST(ConnectSSH, HostKeyQuestionsAndChangedKeys) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "keys"), kUser1Password);
  auto known = [&] {
    auto r = h.c->Store->ListKnownHosts(core::Context::Background());
    return r ? r->size() : 0u;
  };
  // Rejected: the dial fails with the handshake toast, nothing stored.
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(h.connectWith(tab, ssh::kHostKeyReject));
  EXPECT_EQ(tab->State, SessionState::Disconnected);
  EXPECT_EQ(h.c->Toasts.front().Text, "握手失败：keys");
  EXPECT_EQ(known(), 0u);
  // Trusted once: connected, still nothing stored.
  ReconnectSessionInPlace(*h.c, tab);
  EXPECT_EQ(tab->StepText, "正在重新建立 SSH 连接…");
  ASSERT_TRUE(h.connectWith(tab, ssh::kHostKeyAcceptOnce));
  EXPECT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  EXPECT_EQ(known(), 0u);
  // Trusted and stored: asked once; the next dial asks nothing.
  ReconnectSessionInPlace(*h.c, tab);
  int asked = 0;
  ASSERT_TRUE(h.pumpUntil([&] {
    if (h.gate().PendingHostKey) {
      ++asked;
      EXPECT_FALSE(h.gate().PendingHostKey->Prompt.Mismatch);
      h.gate().answerHostKey(ssh::kHostKeyAcceptAndSave);
    }
    return tab->State != SessionState::Connecting;
  }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(known(), 1u);
  // The keys page's list has it too, without a refresh.
  ASSERT_TRUE(h.pumpUntil([&] { return h.c->KnownHosts.size() == 1; }));
  ReconnectSessionInPlace(*h.c, tab);
  ASSERT_TRUE(h.pumpUntil([&] {
    EXPECT_FALSE(h.gate().PendingHostKey.has_value());
    return tab->State != SessionState::Connecting;
  }));
  EXPECT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  // A changed key is put as a mismatch and refused unless acknowledged.
  auto rows = h.c->Store->ListKnownHosts(core::Context::Background());
  ASSERT_TRUE(rows && rows->size() == 1);
  auto changed = rows->front();
  changed.FingerprintSHA256 = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  changed.PublicKeyBase64 = "AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(h.c->Store->UpsertKnownHost(core::Context::Background(), changed));
  ReconnectSessionInPlace(*h.c, tab);
  bool mismatch = false;
  ASSERT_TRUE(h.pumpUntil([&] {
    if (h.gate().PendingHostKey) {
      mismatch = h.gate().PendingHostKey->Prompt.Mismatch;
      h.gate().answerHostKey(ssh::kHostKeyReject);
    }
    return tab->State != SessionState::Connecting;
  }));
  EXPECT_TRUE(mismatch);
  EXPECT_EQ(tab->State, SessionState::Disconnected);
}

TEST(ConnectSSH, KeyboardInteractivePromptReachesDialog) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "kbd"), "");  // no saved password
  auto tab = connectSSH(*h.c, conn, false);
  std::string label;
  bool offered = false;
  ASSERT_TRUE(h.pumpUntil([&] {
    if (h.gate().PendingHostKey) h.gate().answerHostKey(ssh::kHostKeyAcceptAndSave);
    if (h.gate().PendingAuth) {
      label = h.gate().PendingAuth->PromptLabel;
      offered = h.gate().PendingAuth->SaveToVault && h.gate().PendingAuth->ConnID == conn.ID;
      h.gate().PendingAuth->InputValue->value = kUser1Password;
      answerInteractivePrompt(*h.c, true);  // "保存至本地保险箱" is ticked
    }
    return tab->State != SessionState::Connecting;
  }));
  EXPECT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  EXPECT_NE(label.find("assword"), std::string::npos) << label;
  EXPECT_TRUE(offered);
  ASSERT_TRUE(h.pumpUntil([&] {
    for (const auto& t : h.c->Toasts) {
      if (t.Text == "已将登录密码存入保险箱") return true;
    }
    return false;
  }));
  // The saved password is used by the next dial: no prompt.
  ReconnectSessionInPlace(*h.c, tab);
  ASSERT_TRUE(h.pumpUntil([&] {
    EXPECT_FALSE(h.gate().PendingAuth.has_value());
    return tab->State != SessionState::Connecting;
  }));
  EXPECT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  // Without the saved password, dismissing the prompt fails the dial.
  conn = h.save(hostOf(peer, "kbd2"), "");
  tab = connectSSH(*h.c, conn, false);
  // Dismissing the prompt fails the dial as a handshake error.
  ASSERT_TRUE(h.pumpUntil([&] {
    if (h.gate().PendingAuth) h.gate().answerAuth(false);
    return tab->State != SessionState::Connecting;
  }));
  EXPECT_EQ(tab->State, SessionState::Disconnected);
  EXPECT_EQ(h.c->Toasts.front().Text, "握手失败：kbd2");
}

TEST(ConnectSSH, RestoredPanesAndRouteFailures) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "panes"), kUser1Password);
  // A tab restored with three panes: 110x32 first, then two at 90x28.
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "sess_restore";
  tab->Title = conn.Name;
  tab->ConnCfg = conn;
  tab->InBroadcast = true;
  tab->restorePanes = 3;
  h.c->Sessions.push_back(tab);
  startSSHDial(*h.c, tab, "正在恢复 SSH 连接…");
  EXPECT_EQ(tab->StepText, "正在恢复 SSH 连接…");
  ASSERT_TRUE(h.connectWith(tab));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  ASSERT_TRUE(tab->RootPane);
  auto leaves = tab->RootPane->AllLeaves();
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(tab->restorePanes, 0);
  // First pane top left, the third below it, the second on the right.
  EXPECT_TRUE(tab->RootPane->IsSplit);
  EXPECT_EQ(tab->RootPane->Axis, SplitAxis::SideBySide);
  EXPECT_TRUE(tab->RootPane->Left->IsSplit);
  EXPECT_EQ(tab->RootPane->Left->Axis, SplitAxis::Stacked);
  EXPECT_EQ(leaves[0]->Term, tab->Term);
  leaves[1]->Term->QueueInput("stty size\r");
  EXPECT_TRUE(h.pumpUntil([&] { return leaves[1]->Term->AllText().find("28 90") != std::string::npos; }, 20s))
      << leaves[1]->Term->AllText();

  // A host whose proxy was removed fails before dialling.
  auto gone = hostOf(peer, "no-proxy");
  gone.ProxyID = h.proxy("socks5", 1);
  gone = h.save(gone, kUser1Password);
  ASSERT_TRUE(h.c->Store->DeleteProxy(core::Context::Background(), gone.ProxyID));
  h.c->LoadCatalogNow(core::Context::Background());
  auto bad = connectSSH(*h.c, gone, false);
  ASSERT_TRUE(h.pumpUntil([&] { return bad->State != SessionState::Connecting; }));
  EXPECT_EQ(bad->ErrorMsg, "连接使用的出站代理已移除，请重新选择");
  EXPECT_EQ(h.c->Toasts.front().Text, "连接失败：连接使用的出站代理已移除，请重新选择");
}

TEST(ConnectSSH, CancelWhileAskingGivesCancelled) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "cancel"), kUser1Password);
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(h.pumpUntil([&] { return h.gate().PendingHostKey.has_value(); }));
  CancelSSHDial(*h.c, tab);
  ASSERT_TRUE(h.pumpUntil([&] { return tab->State != SessionState::Connecting && !h.gate().PendingHostKey; }));
  EXPECT_EQ(tab->State, SessionState::Disconnected);
  EXPECT_EQ(tab->ErrorMsg, "已取消连接");
  EXPECT_EQ(h.c->Toasts.front().Kind, ToastKind::Info);
  EXPECT_EQ(h.c->Toasts.front().Text, "已取消连接：cancel");
}

TEST(ConnectSSH, DisconnectReconnectAndCloseFreesEverything) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "life"), kUser1Password);
  // Warm up once so lazily started library threads are counted in the base.
  {
    auto warm = connectSSH(*h.c, conn, false);
    ASSERT_TRUE(h.connectWith(warm));
    RequestCloseTab(*h.c, 1);
    h.pumpFor(500ms);
  }
  const auto base = testsupport::SteadyProcessCounts();
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(h.connectWith(tab));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  // End the server side of the session: the watcher marks the tab.
  connecttest::KillDescendants(peer.process().pid());
  ASSERT_TRUE(h.pumpUntil([&] { return tab->State == SessionState::Disconnected; }, 30s));
  EXPECT_EQ(tab->ErrorMsg, "SSH 连接已断开");
  ReconnectSessionInPlace(*h.c, tab);
  ASSERT_TRUE(h.connectWith(tab));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  EXPECT_TRUE(sttySize(h, tab, "32 110"));
  auto res = tab->Dial->DialRes;
  RequestCloseTab(*h.c, 1);
  EXPECT_TRUE(h.c->Sessions.empty());
  EXPECT_EQ(h.c->ActiveTabIdx, 0);
  EXPECT_EQ(h.c->Toasts.front().Text, "已断开并关闭会话：life");
  EXPECT_FALSE(res->Client->Alive());
  // Other files (the store's) may come and go; threads and sockets may not stay.
  EXPECT_TRUE(h.pumpUntil(
      [&] {
        const auto now = testsupport::SteadyProcessCounts(300ms);
        return now.threads <= base.threads && now.sockets <= base.sockets;
      },
      30s))
      << testsupport::SteadyProcessCounts().Text() << ", against " << base.Text() << " before";
}

TEST(ConnectSSH, RemoteSplitsOpenLivePanesOnTheTabsConnectionUpToFour) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "split"), kUser1Password);
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(h.connectWith(tab));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  auto client = tab->Dial->DialRes->Client;
  const int channels0 = client->OpenChannelCount();
  SplitSessionPane(*h.c, tab, SplitAxis::SideBySide);
  ASSERT_TRUE(h.pumpUntil([&] { return tab->RootPane->LeafCount() == 2; }, 30s));
  EXPECT_GT(client->OpenChannelCount(), channels0);
  // Both panes are live: each answers its own command.
  auto leaves = tab->RootPane->AllLeaves();
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(tab->Term, leaves[1]->Term);
  ASSERT_TRUE(leaves[1]->PTY);
  for (int i = 0; i < 2; i++) leaves[i]->Term->QueueInput("echo pane-$((40+" + std::to_string(i) + "))\r");
  for (int i = 0; i < 2; i++) {
    const std::string want = "pane-" + std::to_string(40 + i);
    EXPECT_TRUE(h.pumpUntil([&] { return leaves[i]->Term->AllText().find(want) != std::string::npos; }, 20s))
        << leaves[i]->Term->AllText();
  }
  // Two more requested at once, a fifth refused.
  SplitSessionPane(*h.c, tab, SplitAxis::Stacked);
  SplitSessionPane(*h.c, tab, SplitAxis::Stacked);
  ASSERT_TRUE(h.pumpUntil([&] { return tab->RootPane->LeafCount() == 4; }, 30s));
  SplitSessionPane(*h.c, tab, SplitAxis::Stacked);
  EXPECT_EQ(h.c->Toasts.front().Text, "单标签最多支持 4 个分屏");
  h.pumpFor(300ms);
  EXPECT_EQ(tab->RootPane->LeafCount(), 4);
  // The controller's close ends every pane's channel and the connection.
  h.c->Close();
  EXPECT_FALSE(client->Alive());
  for (auto* l : tab->RootPane->AllLeaves()) EXPECT_TRUE(l->Term->Closed());
}

TEST(ConnectSSH, TheTabShowsTheHostTheDialUses) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "moved"), kUser1Password);
  // The tab was opened from an older copy of the host (an address since changed).
  auto stale = conn;
  stale.Host = "10.255.255.1";
  auto tab = connectSSH(*h.c, stale, false);
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->ConnCfg.Host, peer.host());
  ASSERT_TRUE(h.connectWith(tab));
  EXPECT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
}

// A remote tab's paste uploads a pasted picture and pasted files, a drop
// uploads what still exists, and a clicked "path:line:col" opens the
// server's file in the editor.
TEST(ConnectSSH, RemotePasteDropAndFileLinks) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "files"), kUser1Password);
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(h.connectWith(tab));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  auto svc = tab->Dial->SFTPSvc;
  ASSERT_TRUE(svc);
  const std::string remoteDir = "/tmp/velmora-paste-" + core::NewID("t");
  ASSERT_TRUE(svc->MkdirAllRemote(core::Context::Background(), remoteDir));
  // The server is this machine: what the test pasted goes with it.
  struct removeAfter {
    std::string dir;
    ~removeAfter() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remoteGuard{remoteDir};
  tab->RemoteCWD = remoteDir;
  auto term = widgets::Terminal::NewDetached({});
  tab->RootPane->Term->Close();
  tab->RootPane->Term = term;  // what the user pastes into is read back here
  tab->Term = term;
  // A picture.
  ASSERT_TRUE(handleTerminalPaste(*h.c, tab, {{"image/png", "\x89PNG fake"}}));
  ASSERT_TRUE(h.pumpUntil([&] { return h.c->Toasts.front().Text.starts_with("已上传截图 clipboard-"); }, 30s))
      << h.c->Toasts.front().Text;
  const std::string pasted = term->TakeOutput();
  EXPECT_TRUE(pasted.starts_with(remoteDir + "/clipboard-") && pasted.ends_with(".png")) << pasted;
  EXPECT_EQ(pasted, sftp::ShellQuotePOSIX(pasted));  // a safe name pasted as it is
  // Files: one still there, one gone; the upload itself is the transfer
  // queue's (a hook), here a direct upload.
  TempDir local("velmora-paste-local");
  { std::ofstream(local / "a b.txt") << "hello"; }
  std::vector<std::string> uploaded;
  h.c->Hooks.uploadToTab = [&](const SessionTabPtr&, const std::string& path, bool folder, const std::string& dir,
                               std::function<void(const std::string&)> done) {
    EXPECT_FALSE(folder);
    const std::string remote = dir + "/" + std::filesystem::path(path).filename().string();
    ASSERT_TRUE(svc->UploadFile(core::Context::Background(), path, remote, nullptr));
    uploaded.push_back(remote);
    done(remote);
  };
  const std::string uri =
      "file://" + (local / "a%20b.txt").string() + "\r\nfile://" + (local / "gone").string() + "\r\n";
  ASSERT_TRUE(handleTerminalPaste(*h.c, tab, {{"text/plain", "x"}, {"text/uri-list", uri}}));
  ASSERT_TRUE(h.pumpUntil([&] { return !uploaded.empty(); }, 30s));
  EXPECT_EQ(uploaded, std::vector<std::string>{remoteDir + "/a b.txt"});
  EXPECT_EQ(term->TakeOutput(), "'" + remoteDir + "/a b.txt' ");
  EXPECT_TRUE(handleTerminalDrop(*h.c, tab, {(local / "a b.txt").string()}));
  ASSERT_TRUE(h.pumpUntil([&] { return uploaded.size() == 2; }, 30s));
  // A relative file reference with a line and column.
  std::promise<std::tuple<bool, std::string, int, int, std::int64_t>> opened;
  h.c->Hooks.openFileInEditorAt = [&](const SessionTabPtr&, bool remote, const std::string& path, int line, int col,
                                      std::int64_t size) {
    opened.set_value({remote, path, line, col, size});
  };
  ASSERT_TRUE(handleTerminalOpenLink(*h.c, tab, "a b.txt:42:7"));
  auto got = opened.get_future();
  ASSERT_TRUE(h.pumpUntil([&] { return got.wait_for(0s) == std::future_status::ready; }, 30s));
  EXPECT_EQ(got.get(), std::make_tuple(true, remoteDir + "/a b.txt", 42, 7, std::int64_t(5)));
  // Web links stay the widget's.
  EXPECT_FALSE(handleTerminalOpenLink(*h.c, tab, "Mailto:ops@example.com"));
}

TEST(ConnectSSH, RoundTripLeavesOutTheHostKeyQuestion) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "rtt"), kUser1Password);
  const auto started = std::chrono::steady_clock::now();
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(h.pumpUntil([&] { return h.gate().PendingHostKey.has_value(); }));
  // The user reads the fingerprint for five seconds.
  h.pumpFor(5s);
  h.gate().answerHostKey(ssh::kHostKeyAcceptOnce);
  ASSERT_TRUE(h.pumpUntil([&] { return tab->State != SessionState::Connecting; }));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  const auto total =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(tab->RTTText.ends_with("ms")) << tab->RTTText;
  // The question stood open for at least five seconds of the whole dial; a
  // figure that counted it could not be five seconds below the total.
  EXPECT_LE(std::stoll(tab->RTTText), total - 5000) << tab->RTTText << " of " << total << " ms";
}

TEST(ConnectSSH, CommandsGoToActiveTabOrBroadcastSet) {
  SshdPeer peer;
  Harness h;
  auto a = h.save(hostOf(peer, "cmd-a"), kUser1Password);
  auto b = h.save(hostOf(peer, "cmd-b"), kUser1Password);
  auto ta = connectSSH(*h.c, a, false);
  ASSERT_TRUE(h.connectWith(ta));
  auto tb = connectSSH(*h.c, b, false);
  ASSERT_TRUE(h.connectWith(tb));
  ASSERT_EQ(h.c->ActiveTabIdx, 2);
  SendCommandToSession(*h.c, "  echo to-active-$((6*7))  ");
  EXPECT_TRUE(h.pumpUntil([&] { return tb->Term->AllText().find("to-active-42") != std::string::npos; }, 20s));
  // A pop-out window's capsule addresses its own tab.
  SendCommandToSession(*h.c, "echo own-$((5*5))", ta);
  EXPECT_TRUE(h.pumpUntil([&] { return ta->Term->AllText().find("own-25") != std::string::npos; }, 20s));
  EXPECT_EQ(tb->Term->AllText().find("own-25"), std::string::npos);
  h.c->BroadcastMode = true;
  EXPECT_EQ(broadcastCount(*h.c), 2);
  SendCommandToSession(*h.c, "echo all-$((3*3))");
  EXPECT_EQ(h.c->Toasts.front().Text, "已广播至 2 个会话");
  EXPECT_TRUE(h.pumpUntil(
      [&] {
        return ta->Term->AllText().find("all-9") != std::string::npos &&
               tb->Term->AllText().find("all-9") != std::string::npos;
      },
      20s));
  SendCommandToSession(*h.c, "   ");
  EXPECT_EQ(connectState(*h.c).History.entries,
            (std::vector<std::string>{"echo to-active-$((6*7))", "echo own-$((5*5))", "echo all-$((3*3))"}));
}

// Two folder uploads of one tab meet existing files: their name-conflict
// questions queue first in, first out; the close guard counts the transfer
// still running, and closing the tab answers its question "cancel".
TEST(ConnectSSH, TransferConflictsQueueAndCloseGuard) {
  SshdPeer peer;
  Harness h;
  auto conn = h.save(hostOf(peer, "xfer"), kUser1Password);
  auto tab = connectSSH(*h.c, conn, false);
  ASSERT_TRUE(h.connectWith(tab));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  auto svc = tabDial(*tab).SFTPSvc;
  ASSERT_TRUE(svc);
  auto home = svc->Getwd(core::Context());
  ASSERT_TRUE(home) << home.error().Message();
  TempDir src("velmora-xfer-src");
  testsupport::WriteFile(src.path() / "a.txt", "A-local");
  const std::string base = *home + "/conflict-" + core::NewID("t");
  const std::string roots[2] = {base + "/one", base + "/two"};
  for (const auto& r : roots) {
    auto first = svc->UploadTree(core::Context::Background(), src.path().string(), r, {}, nullptr, nullptr);
    ASSERT_TRUE(first) << first.Status.error().Message();
  }

  // The transfer queue the top bar shows: an entry per upload while it runs.
  auto queue = h.c->Transfers;
  auto setStatus = [queue](const std::string& id, TransferStatus status) {
    std::lock_guard l(queue->Mu);
    for (auto& t : queue->Items) {
      if (t.ID == id) t.Status = status;
    }
  };
  struct Run {
    std::thread th;
    std::optional<sftp::TreeResult> result;
  } runs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string id = "xfer-" + std::to_string(i);
    {
      std::lock_guard l(queue->Mu);
      TransferItem item;
      item.ID = id;
      item.SessionID = tab->ID;
      item.Name = "a.txt";
      item.Status = TransferStatus::Running;
      queue->Items.push_back(std::move(item));
    }
    auto resolver = transferConflictResolver(*h.c, tab);
    runs[i].th = std::thread([&, i, id, resolver] {
      runs[i].result =
          svc->UploadTree(core::Context::Background(), src.path().string(), roots[i], {}, resolver, nullptr);
      setStatus(id, *runs[i].result ? TransferStatus::Done : TransferStatus::Canceled);
    });
    // The second upload starts once the first one asks.
    ASSERT_TRUE(h.pumpUntil([&] { return int(h.gate().PendingConflicts.size()) == i + 1; }, 30s));
  }
  auto& q = h.gate().PendingConflicts;
  EXPECT_EQ(q.front().Prompt.Direction, sftp::TransferDirection::Upload);
  EXPECT_EQ(q.front().Prompt.RelPath, "a.txt");
  EXPECT_EQ(q.front().Prompt.RemotePath, roots[0] + "/a.txt");
  EXPECT_EQ(q.back().Prompt.RemotePath, roots[1] + "/a.txt");
  EXPECT_EQ(q.front().Tab, tab);

  // Both transfers count for the guard.
  RequestCloseTab(*h.c, 1);
  ASSERT_TRUE(h.c->PendingCloseGuard);
  EXPECT_EQ(h.c->PendingCloseGuard->Message, "当前存在 2 项进行中的传输，关闭后未完成内容将丢失。");
  h.c->PendingCloseGuard.reset();

  // The head is answered first; the second question becomes the head.
  h.gate().answerConflict(sftp::kConflictSkip, false);
  runs[0].th.join();
  ASSERT_TRUE(runs[0].result && *runs[0].result) << runs[0].result->Status.error().Message();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front().Prompt.RemotePath, roots[1] + "/a.txt");

  RequestCloseTab(*h.c, 1);
  ASSERT_TRUE(h.c->PendingCloseGuard);
  EXPECT_EQ(h.c->PendingCloseGuard->Message, "当前存在 1 项进行中的传输，关闭后未完成内容将丢失。");
  auto confirm = h.c->PendingCloseGuard->OnConfirm;
  h.c->PendingCloseGuard.reset();
  confirm();
  EXPECT_TRUE(h.c->Sessions.empty());
  EXPECT_TRUE(q.empty());
  runs[1].th.join();
  ASSERT_TRUE(runs[1].result);
  EXPECT_FALSE(*runs[1].result);  // cancelled with the tab
}

// The find strip searches what the remote shell printed.
TEST(ConnectSSH, FindStripOverRemoteTerminal) {
  SshdPeer peer;
  Harness h;
  auto tab = connectSSH(*h.c, h.save(hostOf(peer, "find"), kUser1Password), false);
  ASSERT_TRUE(h.connectWith(tab));
  tab->Term->QueueInput("echo needle-$((2*3)) needle-$((3*3))\r");
  ASSERT_TRUE(h.pumpUntil([&] { return tab->Term->AllText().find("needle-9") != std::string::npos; }, 20s));
  auto term = tab->PrimaryTerminal();
  ASSERT_TRUE(term);
  stageState(*h.c).TermFindOpen = true;
  // Only the output holds the computed numbers.
  connectState(*h.c).TermFindQuery = "needle-9";
  termFindQueryChanged(*h.c, term);
  EXPECT_EQ(h.c->TermFindStatus.Total, 1);
  connectState(*h.c).TermFindQuery = "needle-";
  termFindQueryChanged(*h.c, term);
  EXPECT_GE(h.c->TermFindStatus.Total, 4);  // the command line as typed and its output
  termFindNext(*h.c, term);
  EXPECT_GE(h.c->TermFindStatus.Selected, 1);
  termFindClose(*h.c, term);
  EXPECT_FALSE(stageState(*h.c).TermFindOpen);
  EXPECT_EQ(term->SearchNext().Total, 0);
}

}  // namespace
}  // namespace workspace

#else

TEST(ConnectSSH, NeedsDesktopWorkspace) {
  GTEST_SKIP() << "the desktop workspace is not built here (configure with -DVELMORA_BUILD_GUI=ON)";
}

#endif
