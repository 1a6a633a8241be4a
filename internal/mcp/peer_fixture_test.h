// A data directory with an open operation service and saved sessions on real
// sshd peers, for the service's peer tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/mcp/service.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace mcptest {

using testsupport::SshdPeer;

class ServiceFixture {
 public:
  ServiceFixture() {
    adapter = std::make_shared<mcp::AuditAdapter>(mcp::AuditPath(data()));
    auto s = mcp::OpenService({}, data(), {"", adapter, adapter});
    if (!s) throw std::runtime_error("OpenService: " + s.error().Message());
    svc = std::move(*s);
  }

  std::string data() const { return (dir / "data").string(); }

  // Stores the peer's host key as trusted (as the desktop does after a
  // confirmed first connect).
  void Trust(const SshdPeer& p, const std::string& wrongFingerprint = "") {
    std::string out;
    testsupport::RunCommand("ssh-keygen -E sha256 -lf " + p.hostKey().string() + ".pub", &out);
    // "256 SHA256:xxxx comment (ED25519)"
    auto a = out.find(' ');
    auto b = out.find(' ', a + 1);
    std::string fp = out.substr(a + 1, b - a - 1);
    std::string line = p.hostPublicKey();
    auto k1 = line.find(' ');
    auto k2 = line.find(' ', k1 + 1);
    core::KnownHostRecord r;
    r.HostPort = "127.0.0.1:" + std::to_string(p.port());
    r.KeyType = line.substr(0, k1);
    r.FingerprintSHA256 = wrongFingerprint.empty() ? fp : wrongFingerprint;
    r.PublicKeyBase64 = line.substr(k1 + 1, k2 == std::string::npos ? std::string::npos : k2 - k1 - 1);
    if (!wrongFingerprint.empty()) r.PublicKeyBase64 = "AAAAC3NzaC1lZDI1NTE5AAAAIOnlyAWrongKeyForTheTestXXXXXXXXXXXXXXXXXX";
    auto st = svc->store().UpsertKnownHost({}, r);
    if (!st) throw std::runtime_error(st.error().Message());
  }

  core::Connection base(const std::string& name, const SshdPeer& p, const std::string& user, bool mcp,
                        std::vector<std::string> jumps) {
    core::Connection c;
    c.Name = name;
    c.Host = p.host();
    c.Port = p.port();
    c.Username = user;
    c.AllowMCP = mcp;
    if (!jumps.empty()) c.JumpChain = std::move(jumps);
    return c;
  }

  // A session that logs in with the peer's client key, stored in the vault.
  core::Connection AddKey(const std::string& name, const SshdPeer& p, const std::string& user = testsupport::kUser1,
                          bool mcp = true, std::vector<std::string> jumps = {}) {
    auto key = testsupport::ReadFile(p.clientKey());
    core::SSHKeyRecord rec;
    rec.Name = name + "-key";
    rec.Algorithm = "ed25519";
    auto k = svc->store().CreateSSHKey({}, &svc->vault(), core::AsBytes(key), rec, {});
    if (!k) throw std::runtime_error(k.error().Message());
    keySecrets.push_back(key);
    auto c = base(name, p, user, mcp, std::move(jumps));
    c.AuthType = "key";
    c.KeyID = k->ID;
    auto saved = svc->store().SaveConnection({}, c);
    if (!saved) throw std::runtime_error(saved.error().Message());
    return *saved;
  }

  // A session that logs in with a saved password.
  core::Connection AddPassword(const std::string& name, const SshdPeer& p, const std::string& user,
                               const std::string& password, bool mcp = true, std::vector<std::string> jumps = {}) {
    auto c = base(name, p, user, mcp, std::move(jumps));
    c.AuthType = "password";
    auto saved = svc->store().SaveConnectionWithCredentials({}, &svc->vault(), core::AsBytes(password), c, {});
    if (!saved) throw std::runtime_error(saved.error().Message());
    return *saved;
  }

  std::vector<audit::Entry> Entries() {
    auto q = audit::VerifyAndQuery(adapter->Path(), "", "", 0);
    EXPECT_TRUE(q.Result.Valid) << q.Result.Reason;
    EXPECT_FALSE(q.Err);
    return q.Entries;  // newest first
  }

  // Every file of the data directory, concatenated.
  std::string AllDataBytes() {
    std::string all;
    for (auto& e : std::filesystem::recursive_directory_iterator(data())) {
      if (e.is_regular_file()) all += testsupport::ReadFile(e.path());
    }
    return all;
  }

  testsupport::TempDir dir{"velmora-svc"};
  std::shared_ptr<mcp::AuditAdapter> adapter;
  std::unique_ptr<mcp::Service> svc;
  std::vector<std::string> keySecrets;
};

// A directory the test accounts can read and write (the peers run on this
// machine, so remote paths are local paths).
inline std::filesystem::path SharedDir(const testsupport::TempDir& d) {
  ::chmod(d.path().c_str(), 0777);
  return d.path();
}

}  // namespace mcptest
