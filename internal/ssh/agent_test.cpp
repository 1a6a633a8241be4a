/*
 * Tests the agent client against a real ssh-agent process and against no agent at all. AgentPeer
 * runs the agent in a temporary folder, and AuthSock points the environment at its socket, which
 * has to happen before openLocalSSHAgent reads the variable. The first test lists a key, signs
 * with it, checks the signature through OpenSSL and then closes the connection; the second
 * compares the error texts.
 */
#include "internal/ssh/agent.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/core/encoding.h"
#include "internal/ssh/openssh_key.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace ssh {
namespace {

namespace fs = std::filesystem;

// Sets SSH_AUTH_SOCK for one test and restores it afterwards.
class AuthSock {
 public:
  // nullopt removes the variable while an empty string sets it to empty, two states the tests tell
  // apart.
  explicit AuthSock(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("SSH_AUTH_SOCK")) old_ = old;
    if (value) {
      setenv("SSH_AUTH_SOCK", value->c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
  }
  ~AuthSock() {
    // old_ has no value if the variable was unset before, and then it is unset again rather than
    // left empty.
    if (old_) {
      setenv("SSH_AUTH_SOCK", old_->c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A real ssh-agent on a socket in a temporary folder.
class AgentPeer {
 public:
  AgentPeer() {
    socket_ = dir_ / "agent.sock";
    // -D keeps ssh-agent in the foreground, so proc_ is the agent itself and not a parent that
    // forks and exits.
    proc_ = testsupport::Process({"/usr/bin/ssh-agent", "-D", "-a", socket_.string()}, dir_ / "agent.log");
    // The socket file shows that the agent is up. 100 tries of 50 ms give it about 5 seconds.
    for (int i = 0; i < 100 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(socket_)) {
      throw std::runtime_error("ssh-agent peer did not start: " + testsupport::ReadFile(dir_ / "agent.log"));
    }
  }
  const fs::path& socket() const { return socket_; }
  // Adds a private key file (copied with mode 0600, as ssh-add demands).
  void Add(const fs::path& key) {
    const fs::path copy = dir_ / key.filename();
    testsupport::WriteFile(copy, testsupport::ReadFile(key), 0600);
    std::string out;
    // The variable is set for this command alone, so Add works before any AuthSock exists.
    if (testsupport::RunCommand("SSH_AUTH_SOCK=" + socket_.string() + " ssh-add " + copy.string(), &out) != 0) {
      throw std::runtime_error("ssh-add failed: " + out);
    }
  }

 private:
  // Declared first and therefore destroyed last: the folder with the socket and log outlives
  // proc_.
  testsupport::TempDir dir_{"velmora-agent"};
  fs::path socket_;
  testsupport::Process proc_;
};

fs::path testdata(const std::string& name) { return fs::path(VELMORA_SSH_TESTDATA) / name; }

// A .pub line holds the key type, the base64 blob and a comment; the second field is decoded. Text
// that does not decode gives an empty blob.
core::Bytes pubBlob(const std::string& pubFile) {
  std::istringstream in(testsupport::ReadFile(testdata(pubFile)));
  std::string type, b64;
  in >> type >> b64;
  return core::Base64Decode(b64).value_or(core::Bytes{});
}

TEST(LocalAgent, ListsAndSignsWithARealAgent) {
  AgentPeer agent;
  agent.Add(testdata("ed25519_openssh"));
  AuthSock env(agent.socket().string());

  auto opened = openLocalSSHAgent();
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto ids = opened->client->List();
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  const core::Bytes blob = pubBlob("ed25519_openssh.pub");
  EXPECT_EQ(ids->front().blob, blob);

  const std::string challenge = "velmora agent challenge";
  auto sig = opened->client->Sign(blob, core::AsBytes(challenge));
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  // The signature is two strings, the algorithm name and the raw bytes, which are 64 for Ed25519.
  WireReader r(*sig);
  std::string_view alg;
  std::span<const std::uint8_t> raw;
  ASSERT_TRUE(r.ReadString(alg) && r.ReadString(raw));
  EXPECT_EQ(alg, "ssh-ed25519");
  ASSERT_EQ(raw.size(), 64u);

  // Verify the signature with the public key from the fixture.
  WireReader pr(blob);
  // The public blob has the same shape: a name, then the raw key that OpenSSL takes directly.
  std::span<const std::uint8_t> name, pub;
  ASSERT_TRUE(pr.ReadString(name) && pr.ReadString(pub));
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing; for the same reason the message is
  // verified in one call.
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, raw.data(), raw.size(), reinterpret_cast<const unsigned char*>(challenge.data()),
                             challenge.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);

  // Asking for a key the agent lacks is refused; closing ends the connection.
  auto other = opened->client->Sign(pubBlob("ecdsa521_openssh.pub"), core::AsBytes(challenge));
  EXPECT_FALSE(other.has_value());
  // Taken before close, since HandOverFd returns -1 afterwards.
  const int handed = opened->client->HandOverFd();
  EXPECT_GE(handed, 0);
  opened->close();
  EXPECT_FALSE(opened->client->List().has_value());
  // The copy handed over for libssh is shut down too.
  char b;
  // Zero is end of stream, the effect of the shutdown in Close. If the socket were still open,
  // MSG_DONTWAIT would give -1 at once instead of hanging the test.
  EXPECT_EQ(recv(handed, &b, 1, MSG_DONTWAIT), 0);
  // The duplicate belongs to whoever asked for it, so the test closes it.
  close(handed);
}

// Without an agent the error says what this system looked for: the variable
// unset or empty, or the socket it names with nobody listening.
TEST(LocalAgent, MissingAgentNamesTheSocketOrTheVariable) {
  testsupport::TempDir dir;
  // Nothing creates this file in the fresh folder, so the connect fails.
  const std::string path = (dir / "nobody-listens.sock").string();
  // These texts repeat the ones in agent.cpp word for word; a change there must be made here too.
  const std::string start = "请启动 ssh-agent（eval \"$(ssh-agent -s)\"）并用 ssh-add 加入密钥";
  const std::string unset = "未检测到 SSH Agent：环境变量 SSH_AUTH_SOCK 未设置，" + start;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {path, "无法连接 SSH Agent：SSH_AUTH_SOCK 指向的套接字 " + path + " 不存在或没有 agent 在监听，" + start},
      {std::string(), unset},
      {std::nullopt, unset},
  };
  for (const auto& [sock, want] : cases) {
    // Its destructor restores the variable at the end of each pass, so no case sees the value of
    // the one before.
    AuthSock env(sock);
    auto opened = openLocalSSHAgent();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), want);
    EXPECT_EQ(opened.error().Message().find("pipe"), std::string::npos);
  }
}

}  // namespace
}  // namespace ssh
