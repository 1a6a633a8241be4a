// The host editor, proxy dialog and folder dialog driven through the
// Controller against a real sshd and a real SOCKS5 proxy: a test dial reports
// its handshake time, a new host is stored with its sealed password and TOTP
// seed and connects, and a proxy created from the editor carries the dial.
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

#if defined(VELMORA_HAVE_WORKSPACE)

#include "internal/storage/store.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/vault/vault.h"
#include "tests/integration/connect_support.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// The test thread plays the UI thread: posted closures run when it pumps;
// every host-key question is trusted.
struct Harness : connecttest::UIThread {
  Harness() : UIThread("velmora-hosts") {}
  ~Harness() {
    if (c) c->Close();
    pumpUntil([] { return false; }, 100ms);
  }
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
  HostFormState& form() { return hostsState(*c).HostForm; }
  void fillHost(const SshdPeer& peer, const std::string& password) {
    OpenNewHostModal(*c);
    auto& f = form();
    f.Name = "editor-host";
    f.Host = peer.host();
    f.Port = std::to_string(peer.port());
    f.User = kUser1;
    f.Auth = HostAuthChoice::Password;
    f.PasswordInput = password;
  }
  std::string secret(const std::string& id, core::SecretKind kind) {
    auto r = c->Store->GetSecret(core::Context::Background(), c->Vault.get(), id, kind);
    if (!r) return "error: " + r.error().Message();
    return std::string(r->span().begin(), r->span().end());
  }
};

// Established TCP connections from this machine to 127.0.0.1:`port`.
int establishedTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, state;
    ls >> sl >> local >> remote >> state;
    n += remote == want && state == "01";
  }
  return n;
}

TEST(HostEditorPeer, TestThenSaveAndConnectWithSealedSecrets) {
  SshdPeer peer;
  Harness h;
  auto& f = h.form();

  // A wrong password: the dialer's error, not a success.
  h.fillHost(peer, "wrong-password");
  runHostFormAction(*h.c, true, false);
  ASSERT_TRUE(f.Testing);
  ASSERT_TRUE(h.pumpUntil([&] { return !f.Testing; })) << "test of sshd on port " << peer.port() << " never ended";
  EXPECT_FALSE(f.TestOK);
  EXPECT_FALSE(f.TestMsg.empty());
  EXPECT_TRUE(h.c->HostModalOpen);

  // The right one: "连接成功 · N ms"; nothing is stored by a test.
  f.PasswordInput = kUser1Password;
  runHostFormAction(*h.c, true, false);
  ASSERT_TRUE(h.pumpUntil([&] { return !f.Testing; }));
  EXPECT_TRUE(f.TestOK) << f.TestMsg;
  EXPECT_TRUE(std::regex_match(f.TestMsg, std::regex("连接成功 · [1-9][0-9]* ms"))) << f.TestMsg;
  EXPECT_TRUE(h.c->Connections.empty());

  // Save and connect with a TOTP seed: record and both secrets stored, then a connected tab.
  f.TOTPSeedInput = "JBSWY3DPEHPK3PXP";
  runHostFormAction(*h.c, false, true);
  EXPECT_TRUE(f.Saving);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.c->HostModalOpen; }));
  EXPECT_TRUE(f.TestMsg.empty()) << "form not reset";
  ASSERT_EQ(h.c->Connections.size(), 1u);
  const auto conn = h.c->Connections[0];
  EXPECT_EQ(conn.Name, "editor-host");
  EXPECT_EQ(conn.AuthType, "password");
  EXPECT_EQ(conn.KeepAliveSec, 15);
  EXPECT_EQ(h.secret(conn.CredentialSecretID, core::SecretKind::Password), kUser1Password);
  EXPECT_EQ(h.secret(conn.TOTPSecretID, core::SecretKind::TOTPSeed), "JBSWY3DPEHPK3PXP");
  ASSERT_EQ(h.c->Sessions.size(), 1u);
  auto tab = h.c->Sessions[0];
  ASSERT_TRUE(h.pumpUntil([&] { return tab->State != SessionState::Connecting; })) << "dial never ended";
  EXPECT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  EXPECT_EQ(tab->ConnCfg.ID, conn.ID);

  // Editing it never shows the stored secrets; an empty password keeps the stored one.
  OpenEditHostModal(*h.c, conn);
  EXPECT_TRUE(f.PasswordInput.empty());
  EXPECT_TRUE(f.TOTPSeedInput.empty());
  f.Name = "renamed";
  runHostFormAction(*h.c, false, false);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.c->HostModalOpen; }));
  ASSERT_EQ(h.c->Connections.size(), 1u);
  EXPECT_EQ(h.c->Connections[0].Name, "renamed");
  EXPECT_EQ(h.c->Connections[0].CredentialSecretID, conn.CredentialSecretID);
  EXPECT_EQ(h.secret(conn.CredentialSecretID, core::SecretKind::Password), kUser1Password);
  EXPECT_EQ(h.c->Toasts.front().Text, "已保存主机：renamed");
}

TEST(HostEditorPeer, ProxyCreatedInItsDialogCarriesTheDial) {
  SshdPeer peer;
  SocksPeer socks("velmora-proxy", "proxy-pw");
  Harness h;
  h.fillHost(peer, kUser1Password);
  auto& f = h.form();
  f.Tab = 1;
  cycleHostFormProxy(*h.c);  // no proxies yet: the proxy dialog opens
  auto& d = hostsState(*h.c).ProxyModal;
  ASSERT_TRUE(d.Open);
  d.Name = "microsocks";
  d.Port = std::to_string(socks.port());
  d.Username = "velmora-proxy";
  d.Password = "proxy-pw";
  saveProxyDraft(*h.c);
  ASSERT_TRUE(h.pumpUntil([&] { return !d.Busy; }));
  EXPECT_TRUE(d.Error.empty()) << d.Error;
  ASSERT_EQ(h.c->Proxies.size(), 1u);
  EXPECT_EQ(f.ProxyID, h.c->Proxies[0].ID);
  EXPECT_EQ(hostFormProxyLabel(*h.c), "microsocks (socks5://127.0.0.1:" + std::to_string(socks.port()) + ")");

  const int before = establishedTo(socks.port());
  runHostFormAction(*h.c, false, true);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.c->HostModalOpen; })) << f.TestMsg;
  ASSERT_EQ(h.c->Sessions.size(), 1u);
  auto tab = h.c->Sessions[0];
  ASSERT_TRUE(h.pumpUntil([&] { return tab->State != SessionState::Connecting; }));
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->ErrorMsg;
  EXPECT_EQ(tab->ConnCfg.ProxyID, h.c->Proxies[0].ID);
  EXPECT_GT(establishedTo(socks.port()), before)
      << "the session does not run through the SOCKS5 proxy on port " << socks.port();
}

}  // namespace
}  // namespace workspace

#else
TEST(HostEditorPeer, NeedsTheDesktopWorkspace) { GTEST_SKIP() << "built without the desktop workspace"; }
#endif
