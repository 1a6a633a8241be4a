// One synchronising device for the sync tests: a real store and a vault in
// device mode inside a temporary data directory, and engines over a shared
// remote.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/storage/store.h"
#include "internal/sync/crypto.h"
#include "internal/sync/engine.h"
#include "internal/vault/vault.h"
#include "tests/support/sync/memory_remote.h"
#include "tests/support/tempdir.h"

namespace velsync::testing {

inline core::Context Bg() { return core::Context::Background(); }

// A fast passphrase check is not needed: the envelope's Argon2id cost is
// fixed, so tests keep the number of set-ups and unlocks small.
inline constexpr std::string_view kPassphrase = "correct horse battery staple";

struct Device {
  explicit Device(std::shared_ptr<RemoteProvider> r, std::string backend = std::string(BackendS3))
      : remote(std::move(r)), backend(std::move(backend)) {
    auto s = storage::Store::Open(Bg(), (dir.path() / "velmora.db").string());
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    store = std::move(*s);
    // Start from an empty catalogue: the seeded snippets differ per device.
    EXPECT_TRUE(store->db().Exec(Bg(), "DELETE FROM snippets"));
    auto m = vault.InitDeviceMode(dir.path());
    EXPECT_TRUE(m);
    if (m) vaultMeta = *m;
    engine = std::make_unique<Engine>(store.get(), &vault, this->backend, "", remote);
  }

  // A new engine, as the user interface builds one after a change.
  void rebuild(std::shared_ptr<RemoteProvider> r, std::string b) {
    remote = std::move(r);
    backend = std::move(b);
    engine = std::make_unique<Engine>(store.get(), &vault, backend, "", remote);
  }

  // The template of a snippet, or "(none)".
  std::string snippetTemplate(std::string_view id) {
    auto list = store->ListSnippets(Bg());
    EXPECT_TRUE(list);
    if (!list) return "(none)";
    for (const auto& sn : *list) {
      if (sn.ID == id) return sn.Template;
    }
    return "(none)";
  }

  std::vector<storage::SyncEntity> collect() {
    auto list = store->CollectSyncableEntities(Bg(), &vault);
    EXPECT_TRUE(list) << list.error().Message();
    return list ? std::move(*list) : std::vector<storage::SyncEntity>{};
  }

  // One row of every synchronisable type, secrets included.
  void fillCatalogue() {
    core::Folder f;
    f.Name = "Prod <eu> & \"main\"";
    auto folder = store->SaveFolder(Bg(), f);
    ASSERT_TRUE(folder);
    auto group = store->SaveSSHKeyGroup(Bg(), "", "team");
    ASSERT_TRUE(group);
    core::SSHKeyRecord k;
    k.Name = "deploy";
    k.GroupID = group->ID;
    k.Algorithm = "ssh-ed25519";
    k.Bits = 256;
    k.FingerprintSHA256 = "SHA256:abc";
    k.PublicKey = "ssh-ed25519 AAAA deploy";
    auto key = store->CreateSSHKey(Bg(), &vault, core::AsBytes("-----PRIVATE KEY-----"), k, core::AsBytes("kp"));
    ASSERT_TRUE(key) << key.error().Message();
    core::ProxyConfig p;
    p.Name = "jump proxy";
    p.Protocol = "socks5";
    p.Host = "127.0.0.1";
    p.Port = 1080;
    p.Username = "pu";
    auto proxy = store->SaveProxyWithPassword(Bg(), &vault, core::AsBytes("proxy-pw"), p);
    ASSERT_TRUE(proxy);
    core::Connection c;
    c.Name = "db\u2028 01";
    c.FolderID = folder->ID;
    c.Host = "10.0.0.5";
    c.Port = 2222;
    c.Username = "root";
    c.AuthType = "password";
    c.KeyID = key->ID;
    c.ProxyID = proxy->ID;
    c.JumpChain = std::vector<std::string>{"a", "b"};
    c.Tags = std::vector<std::string>{"prod", "\xe6\x95\xb0\xe6\x8d\xae"};
    c.Favorite = true;
    c.KeepAliveSec = 30;
    auto conn = store->SaveConnectionWithCredentials(Bg(), &vault, core::AsBytes("s3cr3t-pass"), c,
                                                     core::AsBytes("JBSWY3DPEHPK3PXP"));
    ASSERT_TRUE(conn);
    connID = conn->ID;
    ASSERT_TRUE(store->UpsertKnownHost(
        Bg(), core::KnownHostRecord{"10.0.0.5:2222", "ssh-ed25519", "SHA256:h", "AAAAhostkey", 0, 0}));
    core::PortForwardRule r;
    r.ConnectionID = conn->ID;
    r.Name = "pg";
    r.Kind = "L";
    r.BindAddr = "127.0.0.1";
    r.BindPort = 15432;
    r.TargetHost = "localhost";
    r.TargetPort = 5432;
    r.AutoStart = true;
    ASSERT_TRUE(store->SavePortForward(Bg(), r));
    core::Snippet sn;
    sn.Category = "ops";
    sn.Title = "disk";
    sn.Template = "df -h {{path=/}}";
    ASSERT_TRUE(store->SaveSnippet(Bg(), sn));
  }

  std::string connID;
  testsupport::TempDir dir{"velmora-sync"};
  vault::EnvelopeVault vault;
  core::VaultMeta vaultMeta;
  std::unique_ptr<storage::Store> store;
  std::shared_ptr<RemoteProvider> remote;
  std::string backend;
  std::unique_ptr<Engine> engine;
};

// A record of `e` sealed as push seals it, with the version counter
// `version` in its body (0: none, as records were written before counters).
inline SyncRecord sealedRecord(std::span<const std::uint8_t> dek, const storage::SyncEntity& e, std::int64_t rev,
                               std::int64_t version = 0) {
  auto plain = entityPlaintext(e, version);
  EXPECT_TRUE(plain) << plain.error().Message();
  SyncRecord r;
  r.EntityType = e.EntityType;
  r.EntityID = wireID(dek, e.EntityType, e.EntityID);
  r.Rev = rev;
  r.Deleted = e.Deleted;
  r.UpdatedAtMS = e.UpdatedAt;
  auto sealed = seal(dek, entityAAD(r.EntityType, r.EntityID), plain->span());
  EXPECT_TRUE(sealed);
  r.NonceB64 = sealed->NonceB64;
  r.CiphertextB64 = sealed->CiphertextB64;
  r.ContentHash = contentHash(dek, r.EntityType, r.EntityID, plain->span());
  return r;
}

}  // namespace velsync::testing
