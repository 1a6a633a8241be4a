// Dialling real OpenSSH servers: logins of every kind, jump chains, proxies,
// cancellation, and many channels on one connection.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/ssh/dial.h"
#include "tests/support/peers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SshdPeer;

std::string readFileText(const std::filesystem::path& p) { return testsupport::ReadFile(p); }

// Accepts the host keys of the given peers only, recording every check.
struct TrustedKeys {
  std::vector<std::string> keys;  // Base64 of the accepted keys
  std::atomic<int> checks{0};
  std::vector<std::string> hostnames;
  std::mutex mu;

  void Add(const SshdPeer& p) {
    std::string line = p.hostPublicKey();
    auto a = line.find(' ');
    auto b = line.find(' ', a + 1);
    keys.push_back(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  }
  ssh::HostKeyCheckFactory Factory() {
    return [this](const core::Context&) -> ssh::HostKeyCallback {
      return [this](const std::string& hostname, const std::string&, ssh_key key) -> core::Status {
        checks++;
        char* b64 = nullptr;
        ssh_pki_export_pubkey_base64(key, &b64);
        std::string k = b64 ? b64 : "";
        ssh_string_free_char(b64);
        {
          std::lock_guard lock(mu);
          hostnames.push_back(hostname);
        }
        for (const auto& t : keys) {
          if (t == k) return core::Ok();
        }
        return core::Fail(std::string("host key not trusted"));
      };
    };
  }
};

ssh::ResolvedHop keyHop(const SshdPeer& p, const std::string& name, const std::string& user = testsupport::kUser1) {
  ssh::ResolvedHop h;
  h.Conn.Name = name;
  h.Conn.Host = p.host();
  h.Conn.Port = p.port();
  h.Conn.Username = user;
  h.Conn.AuthType = "key";
  h.PrivateKey = core::SecretBytes(std::string_view(readFileText(p.clientKey())));
  return h;
}

// Runs a command over an exec channel; returns its output.
std::string execOn(ssh::Client& c, const std::string& cmd, int* status = nullptr) {
  core::Context ctx;
  auto ch = c.OpenSession(ctx);
  if (!ch) return "open failed: " + ch.error().Message();
  if (auto st = (*ch)->RequestExec(ctx, cmd); !st) return "exec failed: " + st.error().Message();
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*ch)->Read(buf);
    if (!n) return out + "read failed: " + n.error().Message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (*ch)->WaitRemoteClosed(ctx);
  if (status) *status = (*ch)->ExitStatus().value_or(-1);
  (void)(*ch)->Close();
  return out;
}

TEST(SshDial, KeyLoginAndExec) {
  SshdPeer sshd;
  TrustedKeys trust;
  trust.Add(sshd);
  std::vector<ssh::ResolvedHop> hops;
  hops.push_back(keyHop(sshd, "target"));
  auto r = ssh::DialChain(core::Context(), hops, trust.Factory(), nullptr);
  ASSERT_TRUE(r) << r.error().Message() << sshd.log();
  int status = -1;
  EXPECT_EQ(execOn(*r->Client, "echo hello-$(id -un); exit 3", &status), "hello-velmora-t1\n");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(trust.hostnames.at(0), "127.0.0.1:" + std::to_string(sshd.port()));
  EXPECT_TRUE(r->CloseAll());
  EXPECT_TRUE(r->CloseAll());
}


// A chain over n sshd peers; every hop logs in with its own key.
struct Chain {
  std::vector<std::unique_ptr<SshdPeer>> peers;
  TrustedKeys trust;
  std::vector<ssh::ResolvedHop> hops;
  explicit Chain(int n) {
    for (int i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<SshdPeer>());
      trust.Add(*peers.back());
      hops.push_back(keyHop(*peers.back(), "hop" + std::to_string(i + 1)));
    }
  }
};

TEST(SshDial, ThreeHopChainReachesTheTargetThroughEachHop) {
  Chain c(3);
  auto r = ssh::DialChain(core::Context(), c.hops, c.trust.Factory(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->JumpClients.size(), 2u);
  // The target sees a connection from loopback made by the second hop's sshd.
  std::string out = execOn(*r->Client, "echo $SSH_CONNECTION");
  EXPECT_NE(out.find(" " + std::to_string(c.peers[2]->port())), std::string::npos) << out;
  // Bulk data through both bridges.
  std::string big = execOn(*r->Client, "head -c 3000000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(big.size(), 3000000u);
  EXPECT_GT(r->HandshakeRTT.count(), 0);
  EXPECT_TRUE(r->CloseAll());
  for (auto& j : r->JumpClients) EXPECT_FALSE(j->Alive());
}

TEST(SshDial, EightHopsDialAndNineAreRefusedBeforeAnyConnection) {
  Chain c(8);
  auto r = ssh::DialChain(core::Context(), c.hops, c.trust.Factory(), nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->JumpClients.size(), 7u);
  EXPECT_EQ(execOn(*r->Client, "echo deep"), "deep\n");
  EXPECT_TRUE(r->CloseAll());

  auto nine = c.hops.size();
  std::vector<ssh::ResolvedHop> hops;
  for (std::size_t i = 0; i <= nine; ++i) hops.push_back(keyHop(*c.peers[i % nine], "h"));
  int before = c.trust.checks.load();
  auto r9 = ssh::DialChain(core::Context(), hops, c.trust.Factory(), nullptr);
  ASSERT_FALSE(r9);
  EXPECT_EQ(r9.error().Message(), "ssh: 跳板级数超过安全上限 (8 级)");
  EXPECT_EQ(c.trust.checks.load(), before);

  auto r0 = ssh::DialChain(core::Context(), std::span<const ssh::ResolvedHop>(), c.trust.Factory(), nullptr);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().Message(), "ssh: 连接链为空");
}

}  // namespace
