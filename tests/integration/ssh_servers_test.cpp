// Logins against SSH servers nobody here wrote: dropbear, tinysshd, ProFTPD's
// mod_sftp, an asyncssh server and sshd with unusual settings.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "internal/core/encoding.h"
#include "internal/ssh/dial.h"
#include "internal/ssh/hostkey.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/pty.h"
#include "internal/storage/store.h"
#include "internal/tunnel/manager.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

ssh::ResolvedHop keyHop(const testsupport::ServerPeer& p, const std::string& name = "peer") {
  ssh::ResolvedHop hop;
  hop.Conn.Name = name;
  hop.Conn.Host = p.host();
  hop.Conn.Port = p.port();
  hop.Conn.Username = testsupport::kUser1;
  hop.Conn.AuthType = std::string(core::AuthKey);
  hop.PrivateKey = core::SecretBytes(testsupport::ReadFile(p.clientKey()));
  return hop;
}

std::vector<ssh::ResolvedHop> one(ssh::ResolvedHop h) {
  std::vector<ssh::ResolvedHop> v;
  v.push_back(std::move(h));
  return v;
}

core::KnownHostRecord knownHost(const std::string& hostPort, const std::string& keyLine) {
  std::istringstream in(keyLine);
  std::string type, b64;
  in >> type >> b64;
  core::KnownHostRecord r;
  r.HostPort = hostPort;
  r.KeyType = type;
  r.PublicKeyBase64 = b64;
  r.FingerprintSHA256 = ssh::FingerprintSHA256(core::Base64Decode(b64).value());
  r.FirstSeenAt = 1;
  r.UpdatedAt = 1;
  return r;
}

// Dropbear with only an ed25519 host key drops a client whose first host-key
// choice is RSA; the first contact must offer an order it accepts.
TEST(SshServers, DropbearWithOnlyAnEd25519HostKeyConnects) {
  testsupport::DropbearPeer dropbear;
  auto r = ssh::DialChain(core::Context(), one(keyHop(dropbear)), testsupport::AcceptAnyHostKey(), nullptr);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << dropbear.log();
  auto out = r->Client->CombinedOutput(core::Context(), "echo dropbear-ok");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->output, "dropbear-ok\n");
  (void)r->CloseAll();
}

// A server with several host keys presents the one already trusted for its
// host and port, whichever type it is: no question, no mismatch.
TEST(SshServers, TheTrustedKeyTypeIsOfferedFirst) {
  testsupport::DropbearOptions opts;
  opts.hostKeyTypes = {"rsa", "ecdsa", "ed25519"};
  testsupport::DropbearPeer dropbear(opts);
  const auto keys = dropbear.HostPublicKeys();
  ASSERT_EQ(keys.size(), 3u);
  const std::string hostPort = "127.0.0.1:" + std::to_string(dropbear.port());
  for (const std::string& key : keys) {
    testsupport::TempDir dir;
    auto store = storage::Store::Open(core::Context(), (dir / "velmora.db").string());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->UpsertKnownHost(core::Context(), knownHost(hostPort, key)));
    ssh::HostKeyVerifier strict(store->get(), nullptr);  // any other key fails
    auto r = ssh::DialChain(core::Context(), one(keyHop(dropbear)), &strict, nullptr);
    EXPECT_TRUE(r) << key << ": " << (r ? "" : r.error().Message());
    if (r) (void)r->CloseAll();
  }
}

// Stops every process a server forked for its connections (never its
// listener) and lets them go on when the test ends.
struct Stalled {
  pid_t server;
  explicit Stalled(pid_t pid) : server(pid) { EXPECT_GT(testsupport::SignalDescendants(server, SIGSTOP), 0); }
  ~Stalled() { testsupport::SignalDescendants(server, SIGCONT); }
};

// A server that stops answering is given up after three unanswered
// keep-alives, as OpenSSH's client does; one that answers is kept however
// long it stays idle.
TEST(SshServers, AStalledServerIsGivenUpAfterThreeUnansweredKeepAlives) {
  testsupport::SshdPeer sshd;
  ssh::ResolvedHop hop;
  hop.Conn.Name = "stalling";
  hop.Conn.Host = sshd.host();
  hop.Conn.Port = sshd.port();
  hop.Conn.Username = testsupport::kUser1;
  hop.Conn.AuthType = std::string(core::AuthPassword);
  hop.Conn.KeepAliveSec = 1;
  hop.Password = testsupport::kUser1Password;
  auto r = ssh::DialChain(core::Context(), one(std::move(hop)), testsupport::AcceptAnyHostKey(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  auto client = r->Client;
  std::atomic<bool> ended{false};
  client->AddEndHook([&] { ended = true; });

  // Answered keep-alives keep an idle connection.
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 5s);
    EXPECT_FALSE(client->Wait(ctx));
    EXPECT_GE(client->KeepAlivesSent(), 3);
  }

  const int sentBefore = client->KeepAlivesSent();
  const auto stalledAt = std::chrono::steady_clock::now();
  Stalled stalled(sshd.process().pid());
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 60s);
  ASSERT_TRUE(client->Wait(ctx)) << "the connection was kept with the server stopped";
  const auto after = std::chrono::steady_clock::now() - stalledAt;
  // The end hooks (the tab's watcher among them) run right after.
  for (int i = 0; i < 500 && !ended.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load());
  EXPECT_GE(after, 3s);
  EXPECT_GE(client->KeepAlivesSent() - sentBefore, 1);
  EXPECT_FALSE(client->Alive());
  (void)r->CloseAll();
}

// tinysshd never answers a remote forward's listen request: the rule gives
// up after its deadline with a text that says what to do, and is off.
TEST(SshServers, ARemoteForwardTheServerNeverAnswersFailsAfterItsDeadline) {
  testsupport::TinysshPeer tiny;
  auto r = ssh::DialChain(core::Context(), one(keyHop(tiny)), testsupport::AcceptAnyHostKey(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  tunnel::Manager m;
  core::PortForwardRule rule;
  rule.ID = "r-silent";
  rule.Kind = "R";
  rule.BindAddr = "127.0.0.1";
  rule.BindPort = testsupport::FreePort();
  rule.TargetHost = "127.0.0.1";
  rule.TargetPort = 9;
  const auto start = std::chrono::steady_clock::now();
  auto st = m.Start(r->Client, rule);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), tunnel::kErrRemoteListenTimeout);
  EXPECT_GE(took, tunnel::kRemoteListenTimeout);
  EXPECT_LT(took, tunnel::kRemoteListenTimeout + 30s);
  EXPECT_FALSE(m.Stats(rule.ID).running);
  // The connection itself is still usable.
  EXPECT_TRUE(r->Client->Alive());
  (void)r->CloseAll();
}

}  // namespace
