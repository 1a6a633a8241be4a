// Keys and host keys in real logins against OpenSSH sshd: PuTTY files and
// generated keys authenticate, and the verifier records the server's key.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "internal/core/encoding.h"
#include "internal/ssh/dial.h"
#include "internal/ssh/hostkey.h"
#include "internal/ssh/keys.h"
#include "internal/storage/store.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SshdPeer;

// Without VELMORA_SOURCE_DIR the root comes from __FILE__: the three parent_path() calls turn
// <root>/tests/integration/ssh_keys_test.cpp into <root>. Moving this file to another depth means
// changing their number.
fs::path testdata(const std::string& name) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  const fs::path root = src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  return root / "internal" / "ssh" / "testdata" / name;
}

// Keeps the first two whitespace-separated fields and drops a trailing comment, so "ssh-ed25519
// AAAA... me" becomes "ssh-ed25519 AAAA...".
std::string pubLine(const std::string& pubFile) {
  std::istringstream in(testsupport::ReadFile(testdata(pubFile)));
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

// An unencrypted key is passed with an empty passphrase. No password is set on the hop, so the key
// is its only credential.
ssh::ResolvedHop hopWithKey(const SshdPeer& p, std::string_view key, std::string_view passphrase) {
  ssh::ResolvedHop hop;
  hop.Conn.Name = "keys-host";
  hop.Conn.Host = p.host();
  hop.Conn.Port = p.port();
  hop.Conn.Username = testsupport::kUser1;
  hop.Conn.AuthType = std::string(core::AuthKey);
  hop.PrivateKey = core::SecretBytes(key);
  hop.Passphrase = core::SecretBytes(passphrase);
  return hop;
}

TEST(SshKeys, PuTTYAndGeneratedKeysLogIn) {
  testsupport::SshdOptions opts;
  // With password and keyboard-interactive logins off, a successful dial has to come from the key
  // under test.
  opts.password = false;
  opts.keyboardInteractive = false;
  SshdPeer sshd(opts);
  const auto acceptAll = testsupport::AcceptAnyHostKey();
  std::vector<std::pair<std::string, std::string>> keys;  // key file content, passphrase
  // The public half comes from a separate .pub file, not from the PPK, so a login also shows that
  // the PPK was decoded to the matching private key.
  for (const auto& [file, pass, pub] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ed25519_v3_argon2id.ppk", "fixture-pass", "ed25519_openssh.pub"},
           {"rsa2048_v2_enc.ppk", "fixture-pass", "rsa2048_pem.pub"},
           {"ecdsa384_v3_argon2id.ppk", "fixture-pass", "ecdsa384_openssh_enc.pub"},
           {"ecdsa256_v2_none.ppk", "", "ecdsa256_pkcs8.pub"},
       }) {
    sshd.Authorize(pubLine(pub));
    keys.emplace_back(testsupport::ReadFile(testdata(file)), pass);
  }
  for (const char* alg : {"ecdsa-p256", "rsa-4096"}) {
    auto g = ssh::GenerateKeyPair(alg, "generated", "gen-pass");
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    sshd.Authorize(g->PublicKey);
    // The PEM text is copied into a std::string because g is destroyed at the end of each
    // iteration, while the logins run in the next loop.
    keys.emplace_back(std::string(g->PrivateKeyPEM.view()), "gen-pass");
  }
  for (const auto& [key, pass] : keys) {
    // Only the first 40 characters of the key text go into a failure message, enough to show its
    // header.
    SCOPED_TRACE(key.substr(0, 40));
    std::vector<ssh::ResolvedHop> hops;
    hops.push_back(hopWithKey(sshd, key, pass));
    auto r = ssh::DialChain(core::Context(), hops, acceptAll, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << sshd.log();
    EXPECT_TRUE(r->CloseAll().has_value());
  }
}

TEST(SshKeys, VerifierRecordsTheServerKeyOnce) {
  testsupport::SshdOptions opts;
  // With a single host key type, the key met in the handshake is the one that
  // hostPublicKey("ecdsa") returns further down.
  opts.hostKeyTypes = {"ecdsa"};
  SshdPeer sshd(opts);
  // Declared before the store, so it is destroyed after it and the database file's directory
  // outlives the open store.
  testsupport::TempDir dir;
  auto store = storage::Store::Open(core::Context(), (dir / "velmora.db").string());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  std::atomic<int> asked{0};
  ssh::HostKeyPrompt seen;
  ssh::HostKeyVerifier verifier(
      store->get(), [&](const core::Context&, const ssh::HostKeyPrompt& p) -> core::Result<ssh::HostKeyDecision> {
        ++asked;
        seen = p;
        return ssh::kHostKeyAcceptAndSave;
      });
  std::vector<ssh::ResolvedHop> hops;
  hops.push_back(hopWithKey(sshd, testsupport::ReadFile(sshd.clientKey()), ""));
  // The first dial finds no stored key, asks and saves the answer. The second must match the saved
  // row without asking, so the count stays at 1.
  for (int i = 0; i < 2; ++i) {
    auto r = ssh::DialChain(core::Context(), hops, &verifier, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(r->CloseAll().has_value());
  }
  EXPECT_EQ(asked, 1);
  const std::string hostPort = "127.0.0.1:" + std::to_string(sshd.port());
  EXPECT_EQ(seen.HostPort, hostPort);
  auto row = (*store)->GetKnownHost(core::Context(), hostPort);
  // Two layers are checked: the outer one fails when the lookup itself fails, the inner one is
  // empty when no row exists.
  ASSERT_TRUE(row.has_value() && row->has_value());
  std::istringstream in(sshd.hostPublicKey("ecdsa"));
  std::string type, b64;
  in >> type >> b64;
  EXPECT_EQ((*row)->KeyType, type);
  EXPECT_EQ((*row)->PublicKeyBase64, b64);
  // The fingerprint is taken over the decoded key blob, not over its base64 text.
  EXPECT_EQ((*row)->FingerprintSHA256, ssh::FingerprintSHA256(core::Base64Decode(b64).value()));

  // A changed server key is refused without a question function.
  ASSERT_TRUE(
      (*store)->UpsertKnownHost(core::Context(), core::KnownHostRecord{hostPort, type, "SHA256:old", "AAAA", 1, 1}));
  // The row now holds the same address and key type but a different key, so the refusal comes from
  // the key itself.
  ssh::HostKeyVerifier strict(store->get(), nullptr);
  auto r = ssh::DialChain(core::Context(), hops, &strict, nullptr);
  ASSERT_FALSE(r.has_value());
  // The expected text stops just before the new fingerprint, which belongs to the running server's
  // own key.
  EXPECT_NE(r.error().Message().find("远端主机公钥指纹不匹配 (" + hostPort + ": 旧 SHA256:old != 新 "),
            std::string::npos)
      << r.error().Message();
}

}  // namespace
