#include "internal/backup/bundle.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

// Records are built with designated initialisers; the fields left out are meant
// to be empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/backup/file.h"
#include "internal/core/encoding.h"
#include "internal/storage/store.h"
#include "internal/vault/vault.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace backup {
namespace {

using testsupport::TempDir;

core::Context Bg() { return core::Context::Background(); }

// A data directory with its store and an unlocked vault.
struct Data {
  TempDir dir{"velmora-backup"};
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<vault::EnvelopeVault> vault = std::make_unique<vault::EnvelopeVault>();

  Data() {
    auto s = storage::Store::Open(Bg(), (dir / "velmora.db").string());
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    store = std::move(*s);
    auto meta = vault->InitDeviceMode(dir.path());
    EXPECT_TRUE(meta) << (meta ? "" : meta.error().Message());
  }

  std::string put(std::string_view id, core::SecretKind kind, std::string_view plain) {
    auto r = store->PutSecret(Bg(), vault.get(), id, kind, core::AsBytes(plain));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : "";
  }
  std::string secret(std::string_view id, core::SecretKind kind) {
    auto r = store->GetSecret(Bg(), vault.get(), id, kind);
    return r ? std::string(r->view()) : "<" + r.error().Message() + ">";
  }
  // The raw sealed row of a secret, to see that it was not touched.
  std::string rawSecret(std::string_view id) {
    auto rows = store->db().Query(
        Bg(), storage::Statement{"SELECT kind, hex(nonce), hex(ciphertext), deleted_at FROM secrets WHERE id=?",
                                 {storage::Text(id)}});
    if (!rows || rows->empty()) return "";
    const auto& r = rows->front();
    return storage::AsString(r[0]) + "|" + storage::AsString(r[1]) + "|" + storage::AsString(r[2]) + "|" +
           std::to_string(storage::AsInt64(r[3]));
  }
};

// Fills a catalogue with one of every record, secrets of every kind included.
void fillCatalogue(Data& d) {
  auto folder = d.store->SaveFolder(Bg(), core::Folder{"fld_1", "", "生产", 3, 1000});
  ASSERT_TRUE(folder);
  auto group = d.store->SaveSSHKeyGroup(Bg(), "keygrp_1", "运维");
  ASSERT_TRUE(group);
  auto key = d.store->CreateSSHKey(Bg(), d.vault.get(), core::AsBytes("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"),
                                   core::SSHKeyRecord{.GroupID = "keygrp_1",
                                                      .Name = "deploy",
                                                      .Algorithm = "Ed25519",
                                                      .Bits = 256,
                                                      .FingerprintSHA256 = "SHA256:abc",
                                                      .PublicKey = "ssh-ed25519 AAAA"},
                                   core::AsBytes("key-pass"));
  ASSERT_TRUE(key) << key.error().Message();
  d.put("sec_pw", core::SecretKind::Password, "hunter2");
  d.put("sec_totp", core::SecretKind::TOTPSeed, "JBSWY3DPEHPK3PXP");
  d.put("sec_proxy", core::SecretKind::ProxyPassword, "proxy-pass");
  d.put("sec_ai", core::SecretKind::AIAPIKey, "sk-test");
  for (auto kind : {core::SecretKind::SyncS3Secret, core::SecretKind::SyncWebDAVPass, core::SecretKind::SyncAccessToken,
                    core::SecretKind::SyncRefreshToken, core::SecretKind::SyncKeyMaterial}) {
    d.put("sec_" + std::string(core::SecretKindName(kind)), kind, "device-only");
  }
  ASSERT_TRUE(d.store->SaveProxy(Bg(), core::ProxyConfig{.ID = "prx_1",
                                                        .Name = "office",
                                                        .Protocol = "socks5",
                                                        .Host = "10.0.0.1",
                                                        .Port = 1080,
                                                        .Username = "u",
                                                        .PasswordSecretID = "sec_proxy"}));
  core::Connection c{.ID = "conn_1",
                     .FolderID = "fld_1",
                     .GroupName = "web",
                     .Name = "web-1",
                     .Host = "192.168.1.10",
                     .Port = 2222,
                     .Username = "root",
                     .AuthType = "password",
                     .CredentialSecretID = "sec_pw",
                     .KeyID = key->ID,
                     .TOTPSecretID = "sec_totp",
                     .TOTPPromptHint = "Verification code",
                     .JumpChain = std::vector<std::string>{"conn_2"},
                     .ProxyID = "prx_1",
                     .Tags = std::vector<std::string>{"prod", "web"},
                     .Favorite = true,
                     .SortOrder = 7,
                     .InitialDir = "/srv",
                     .KeepAliveSec = 30,
                     .AllowLegacyCrypto = true,
                     .MonitorEnabled = true,
                     .AllowMCP = true,
                     .LastConnectedAt = 12345};
  ASSERT_TRUE(d.store->SaveConnection(Bg(), c));
  core::Connection jump{.ID = "conn_2", .Name = "jump", .Host = "jump.example", .Port = 22, .AuthType = "agent"};
  ASSERT_TRUE(d.store->SaveConnection(Bg(), jump));
  ASSERT_TRUE(d.store->UpsertKnownHost(
      Bg(), core::KnownHostRecord{"192.168.1.10:2222", "ssh-ed25519", "SHA256:host", "AAAAC3Nz", 500, 600}));
  ASSERT_TRUE(d.store->SavePortForward(Bg(), core::PortForwardRule{.ID = "fwd_1",
                                                                  .ConnectionID = "conn_1",
                                                                  .Name = "db",
                                                                  .Kind = "L",
                                                                  .BindAddr = "127.0.0.1",
                                                                  .BindPort = 15432,
                                                                  .TargetHost = "db.internal",
                                                                  .TargetPort = 5432,
                                                                  .AutoStart = true}));
  ASSERT_TRUE(d.store->SaveSnippet(Bg(), core::Snippet{.ID = "snp_1",
                                                      .Category = "运维",
                                                      .Title = "disk",
                                                      .Template = "df -h {{path=/}}",
                                                      .RequireConfirm = true,
                                                      .SortOrder = 2}));
}

// Record lists with the times a save sets to now cleared, in id order (a
// list ordered by update time ties after a restore).
template <typename T>
std::vector<T> noTimes(std::vector<T> v) {
  for (auto& r : v) {
    if constexpr (requires { r.UpdatedAt; }) r.UpdatedAt = 0;
  }
  if constexpr (requires(T t) { t.ID; }) {
    std::ranges::sort(v, {}, &T::ID);
  }
  return v;
}

std::string errorOf(const auto& r) { return r ? "<ok>" : r.error().Message(); }

TEST(BackupBundle, RoundTripIntoAFreshDataDirectory) {
  Data a;
  fillCatalogue(a);
  auto file = ExportBundle(Bg(), *a.store, a.vault.get(), "口令1234");
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_GT(file->size(), kHeaderSize + 16);
  EXPECT_EQ(core::AsText(std::span<const std::uint8_t>(*file).first(5)), std::string_view("VLB1\x01", 5));

  Data b;
  auto stats = ImportBundle(Bg(), *b.store, b.vault.get(), *file, "口令1234");
  ASSERT_TRUE(stats) << stats.error().Message();

  auto la = [&](Data& d) { return noTimes(*d.store->ListConnections(Bg())); };
  EXPECT_EQ(la(a), la(b));
  EXPECT_EQ(*a.store->ListFolders(Bg()), *b.store->ListFolders(Bg()));
  EXPECT_EQ(*a.store->ListSSHKeyGroups(Bg()), *b.store->ListSSHKeyGroups(Bg()));
  EXPECT_EQ(noTimes(*a.store->ListSSHKeys(Bg())), noTimes(*b.store->ListSSHKeys(Bg())));
  EXPECT_EQ(noTimes(*a.store->ListKnownHosts(Bg())), noTimes(*b.store->ListKnownHosts(Bg())));
  EXPECT_EQ(noTimes(*a.store->ListPortForwards(Bg())), noTimes(*b.store->ListPortForwards(Bg())));
  EXPECT_EQ(noTimes(*a.store->ListProxies(Bg())), noTimes(*b.store->ListProxies(Bg())));
  EXPECT_EQ(noTimes(*a.store->ListSnippets(Bg())), noTimes(*b.store->ListSnippets(Bg())));

  // Secrets open under the new device's own vault key.
  auto key = b.store->ListSSHKeys(Bg())->front();
  EXPECT_EQ(b.secret(key.PrivateKeySecretID, core::SecretKind::PrivateKey),
            "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
  EXPECT_EQ(b.secret(key.PassphraseSecretID, core::SecretKind::KeyPassphrase), "key-pass");
  EXPECT_EQ(b.secret("sec_pw", core::SecretKind::Password), "hunter2");
  EXPECT_EQ(b.secret("sec_totp", core::SecretKind::TOTPSeed), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(b.secret("sec_proxy", core::SecretKind::ProxyPassword), "proxy-pass");
  EXPECT_EQ(b.secret("sec_ai", core::SecretKind::AIAPIKey), "sk-test");
  // Nothing kept on the device only travels.
  for (auto kind : {core::SecretKind::SyncS3Secret, core::SecretKind::SyncWebDAVPass, core::SecretKind::SyncAccessToken,
                    core::SecretKind::SyncRefreshToken, core::SecretKind::SyncKeyMaterial}) {
    EXPECT_EQ(b.rawSecret("sec_" + std::string(core::SecretKindName(kind))), "") << core::SecretKindName(kind);
  }

  EXPECT_EQ(stats->Connections, 2);
  EXPECT_EQ(stats->Folders, 1);
  EXPECT_EQ(stats->SSHKeyGroups, 1);
  EXPECT_EQ(stats->SSHKeys, 1);
  EXPECT_EQ(stats->PortForwards, 1);
  EXPECT_EQ(stats->Proxies, 1);
  EXPECT_EQ(stats->Snippets, static_cast<std::int64_t>(a.store->ListSnippets(Bg())->size()));
  EXPECT_EQ(stats->SkippedSecrets, 0);

  // Restoring the same bundle again gives the same catalogue.
  auto again = ImportBundle(Bg(), *b.store, b.vault.get(), *file, "口令1234");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(la(a), la(b));
  EXPECT_EQ(b.store->ListSSHKeys(Bg())->size(), 1u);
}

TEST(BackupBundle, ExportRefusesShortPassphrasesAndLockedVault) {
  Data d;
  struct Case {
    std::string pass;
    bool ok;
  } cases[] = {{"abc", false}, {"", false}, {"abcd", true}, {"中文", true}};
  for (const auto& c : cases) {
    auto r = ExportBundle(Bg(), *d.store, d.vault.get(), c.pass);
    EXPECT_EQ(bool(r), c.ok) << c.pass << ": " << errorOf(r);
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "请设置至少 4 位备份加密口令");
    }
  }
  d.vault->Lock();
  auto locked = ExportBundle(Bg(), *d.store, d.vault.get(), "abcd");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(core::Is(locked.error(), core::ErrVaultLocked()));
  auto imp = ImportBundle(Bg(), *d.store, d.vault.get(), core::Bytes(40, 'x'), "abcd");
  ASSERT_FALSE(imp);
  EXPECT_TRUE(core::Is(imp.error(), core::ErrVaultLocked()));
}

TEST(BackupBundle, TwoExportsDifferInSaltNonceAndCiphertext) {
  Data d;
  auto x = ExportBundle(Bg(), *d.store, d.vault.get(), "abcd");
  auto y = ExportBundle(Bg(), *d.store, d.vault.get(), "abcd");
  ASSERT_TRUE(x && y);
  auto sx = std::span<const std::uint8_t>(*x), sy = std::span<const std::uint8_t>(*y);
  EXPECT_FALSE(std::ranges::equal(sx.subspan(5, 16), sy.subspan(5, 16)));
  EXPECT_FALSE(std::ranges::equal(sx.subspan(21, 12), sy.subspan(21, 12)));
  EXPECT_FALSE(std::ranges::equal(sx.subspan(33, 16), sy.subspan(33, 16)));
}

TEST(BackupBundle, NotABundleAndWrongPassphrase) {
  Data d;
  auto good = ExportBundle(Bg(), *d.store, d.vault.get(), "right-pass");
  ASSERT_TRUE(good);
  const core::Bytes& g = *good;

  core::Bytes exactly33(g.begin(), g.begin() + 33);
  // Cut short of a sealed body: damaged, whatever the passphrase.
  core::Bytes thirtyFour(g.begin(), g.begin() + 34);
  core::Bytes tagOnly(g.begin(), g.begin() + 33 + 16);
  core::Bytes otherMagic = g;
  otherMagic[0] = 'X';
  core::Bytes version0 = g;
  version0[4] = 0x00;
  for (const auto* f : {&exactly33, &thirtyFour, &tagOnly, &otherMagic, &version0}) {
    auto r = ImportBundle(Bg(), *d.store, d.vault.get(), *f, "right-pass");
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrNotBackupFile())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "backup: 不是有效的 Velmora .vlb 加密备份文件");
  }
  // A later format version says so, whatever follows its header, and
  // changes nothing.
  core::Bytes version2 = g;
  version2[4] = 0x02;
  core::Bytes version9Short(g.begin(), g.begin() + 5);
  version9Short[4] = 0x09;
  for (const auto* f : {&version2, &version9Short}) {
    auto r = ImportBundle(Bg(), *d.store, d.vault.get(), *f, "right-pass");
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrNewerBackupVersion())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "backup: 此备份由更新版本的 Velmora 制作，请升级后再恢复");
  }
  EXPECT_TRUE(d.store->ListConnections(Bg())->empty());

  auto wrongPass = [&](const core::Bytes& f, std::string_view pass) {
    auto r = ImportBundle(Bg(), *d.store, d.vault.get(), f, pass);
    return !r && core::Is(r.error(), ErrWrongBackupPassphrase()) &&
           r.error().Message() == "backup: 备份解锁口令错误或备份文件已被篡改";
  };
  // One byte of body: a seal that does not open, as a wrong passphrase.
  EXPECT_TRUE(wrongPass(core::Bytes(g.begin(), g.begin() + 33 + 17), "right-pass"));
  EXPECT_TRUE(wrongPass(g, "wrong-pass"));
  EXPECT_TRUE(wrongPass(g, "abc"));  // import checks no length
  // One changed byte in the salt, the nonce, the ciphertext or the tag.
  for (std::size_t pos : {std::size_t{5}, std::size_t{20}, std::size_t{21}, std::size_t{33}, g.size() - 1}) {
    core::Bytes t = g;
    t[pos] ^= 0x01;
    EXPECT_TRUE(wrongPass(t, "right-pass")) << "byte " << pos;
  }
  EXPECT_TRUE(ImportBundle(Bg(), *d.store, d.vault.get(), g, "right-pass"));
}

const char* const kFrozenHex =
    "564c423101000102030405060708090a0b0c0d0e0fa0a1a2a3a4a5a6a7a8a9aaab10bc0b02e25586b0a066c816df7088"
    "1f48ee434c97fe85ab45074ee46c39f68638ea86264d87bb29473db32482070ac89fc263b86006d955b1d703b991b9ff"
    "222156c56327584bd845fdd843775439874a27df75dfddd9778977855ec1e1edc713ea99ba49efdd116225b02c9e2209"
    "33014daf816c6aa19cf2306b2382b4d53b4aeee479ce3aea0acd6da2224dc3767e479958d97c40fa58d0ea3dc29e1259"
    "59d9f5fc91badf5c1d6599fd2a05805ecd2c7ddddddc7fff6f9fb47aebd2e7fe901f576341acaeb6c1349dfd8801ebc0"
    "8f20225ebcf5680c1c375d8852f6f48818f55695817c9bf6906edd5950364612d14a6badc353ce117555e6cb8e3731db"
    "c2ab46a1cbafb7b1dedbc27f6a705be2eb55";

// The associated-data label and the layout are the file format: this vector
// must never change.
TEST(BackupBundle, FrozenFormatVector) {
  EXPECT_EQ(kBundleLabel, "VLB1:v1");
  EXPECT_EQ(kBundleLabel.size(), 7u);
  core::Bytes salt(16), nonce(12);
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  BundlePayload p;
  p.ExportedAt = 1700000000000;
  p.AppVersion = "2.0.0";
  p.Assets.SSHKeyGroups = std::vector<core::SSHKeyGroup>{};
  p.Assets.Secrets.push_back(core::DecryptedSecretRecord{"sec_1", core::SecretKind::Password, core::SecretBytes("pw"), 5});
  const std::string json = EncodePayload(p);
  EXPECT_EQ(json,
            R"({"exported_at":1700000000000,"app_version":"2.0.0","folders":[],"connections":[],"ssh_key_groups":[],)"
            R"("ssh_keys":[],"known_hosts":[],"port_forwards":[],"proxies":[],"snippets":[],)"
            R"("secrets":[{"id":"sec_1","kind":"password","plaintext":"cHc=","updated_at":5}]})");
  auto file = SealBundle("correct horse", salt, nonce, json);
  ASSERT_TRUE(file);
  EXPECT_EQ(core::HexEncode(*file), kFrozenHex);
  auto opened = OpenBundle(*file, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), json);
}

// The key derivation agrees with Debian's argon2 command.
TEST(BackupBundle, KeyDerivationMatchesTheArgon2Command) {
  std::string out;
  const int rc = testsupport::RunCommand(
      "printf %s 'correct horse' | argon2 0123456789abcdef -id -t 3 -k 65536 -p 4 -l 32 -r", &out);
  ASSERT_EQ(rc, 0) << "the argon2 command (Debian package argon2) is needed: " << out;
  const std::string salt = "0123456789abcdef";
  auto key = DeriveBundleKey("correct horse", core::AsBytes(salt));
  ASSERT_TRUE(key);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(core::HexEncode(key->span()), out);
}

core::Bytes sealPayload(const BundlePayload& p, std::string_view pass) {
  core::Bytes salt(16, 1), nonce(12, 2);
  auto f = SealBundle(pass, salt, nonce, EncodePayload(p));
  EXPECT_TRUE(f);
  return f ? *f : core::Bytes{};
}

TEST(BackupBundle, HostileBundleCannotTouchDeviceLocalSecrets) {
  Data d;
  d.put("sec_token", core::SecretKind::SyncAccessToken, "device-token");
  d.put("sec_cache", core::SecretKind::SyncKeyMaterial, "key-cache");
  const std::string tokenRow = d.rawSecret("sec_token"), cacheRow = d.rawSecret("sec_cache");

  BundlePayload p;
  p.Assets.Secrets.push_back(
      core::DecryptedSecretRecord{"sec_token", core::SecretKind::Password, core::SecretBytes("evil"), 0});
  p.Assets.Secrets.push_back(
      core::DecryptedSecretRecord{"sec_cache", core::SecretKind::SyncKeyMaterial, core::SecretBytes("evil"), 0});
  p.Assets.Secrets.push_back(core::DecryptedSecretRecord{"sec_odd", std::nullopt, core::SecretBytes("x"), 0});
  p.Assets.Secrets.push_back(
      core::DecryptedSecretRecord{"sec_ok", core::SecretKind::Password, core::SecretBytes("fine"), 0});
  auto stats = ImportBundle(Bg(), *d.store, d.vault.get(), sealPayload(p, "pass"), "pass");
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->SkippedSecrets, 2);  // the token's id and the unknown kind; the key cache was dropped
  EXPECT_EQ(d.rawSecret("sec_token"), tokenRow);
  EXPECT_EQ(d.rawSecret("sec_cache"), cacheRow);
  EXPECT_EQ(d.secret("sec_token", core::SecretKind::SyncAccessToken), "device-token");
  EXPECT_EQ(d.rawSecret("sec_odd"), "");
  EXPECT_EQ(d.secret("sec_ok", core::SecretKind::Password), "fine");
}

TEST(BackupBundle, RestoreMergesRevivesAndHandlesKeyGroups) {
  Data d;
  ASSERT_TRUE(d.store->SaveSSHKeyGroup(Bg(), "keygrp_a", "A"));
  auto key = d.store->CreateSSHKey(Bg(), d.vault.get(), core::AsBytes("k"),
                                   core::SSHKeyRecord{.GroupID = "keygrp_a", .Name = "k1"}, {});
  ASSERT_TRUE(key);
  ASSERT_TRUE(d.store->SaveConnection(Bg(), core::Connection{.ID = "conn_keep", .Name = "keep", .Host = "h1"}));
  ASSERT_TRUE(d.store->SaveConnection(Bg(), core::Connection{.ID = "conn_dead", .Name = "old", .Host = "h2"}));
  ASSERT_TRUE(d.store->DeleteConnection(Bg(), "conn_dead"));

  BundlePayload p;
  auto k = *key;
  k.Name = "k1-restored";
  k.GroupID = "";
  p.Assets.SSHKeys.push_back(k);  // no "ssh_key_groups": the key keeps its group
  p.Assets.Connections.push_back(core::Connection{.ID = "conn_dead", .Name = "revived", .Host = "h2"});
  auto stats = ImportBundle(Bg(), *d.store, d.vault.get(), sealPayload(p, "pass"), "pass");
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->Connections, 1);
  auto keys = *d.store->ListSSHKeys(Bg());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Name, "k1-restored");
  EXPECT_EQ(keys[0].GroupID, "keygrp_a");
  auto conns = *d.store->ListConnections(Bg());
  ASSERT_EQ(conns.size(), 2u);  // the kept one and the revived one

  // An empty group list writes the key's empty group.
  p.Assets.SSHKeyGroups = std::vector<core::SSHKeyGroup>{};
  ASSERT_TRUE(ImportBundle(Bg(), *d.store, d.vault.get(), sealPayload(p, "pass"), "pass"));
  EXPECT_EQ(d.store->ListSSHKeys(Bg())->at(0).GroupID, "");
}

TEST(BackupBundle, InvalidRecordsWriteNothing) {
  Data d;
  BundlePayload emptyID;
  emptyID.Assets.Connections.push_back(core::Connection{.ID = "conn_x", .Name = "x", .Host = "h"});
  emptyID.Assets.Secrets.push_back(core::DecryptedSecretRecord{"", core::SecretKind::Password, core::SecretBytes("p"), 0});
  auto r = ImportBundle(Bg(), *d.store, d.vault.get(), sealPayload(emptyID, "pass"), "pass");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "恢复凭据缺少标识");

  BundlePayload blankGroup;
  blankGroup.Assets.Connections.push_back(core::Connection{.ID = "conn_x", .Name = "x", .Host = "h"});
  blankGroup.Assets.SSHKeyGroups = std::vector<core::SSHKeyGroup>{{"keygrp_b", "  "}};
  r = ImportBundle(Bg(), *d.store, d.vault.get(), sealPayload(blankGroup, "pass"), "pass");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "准备恢复密钥分组: 请输入分组名称");

  // A key in a group that exists nowhere fails the transaction as a whole.
  BundlePayload orphan;
  orphan.Assets.Connections.push_back(core::Connection{.ID = "conn_x", .Name = "x", .Host = "h"});
  orphan.Assets.SSHKeyGroups = std::vector<core::SSHKeyGroup>{};
  orphan.Assets.SSHKeys.push_back(core::SSHKeyRecord{.ID = "key_x", .GroupID = "keygrp_none", .Name = "x"});
  r = ImportBundle(Bg(), *d.store, d.vault.get(), sealPayload(orphan, "pass"), "pass");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("恢复备份失败: ")) << r.error().Message();

  EXPECT_TRUE(d.store->ListConnections(Bg())->empty());
}

TEST(BackupBundle, PayloadReadingIsCaseBlindAndReportsWrongTypes) {
  auto p = DecodePayload(
      R"({"EXPORTED_AT":5,"extra":{"x":1},"Connections":[{"ID":"conn_1","Host":"h","Port":22,"Tags":["a"]}],)"
      R"("secrets":[{"id":"s","kind":"password","PlainText":"cHc="},{"id":"t","kind":"made_up_kind"},{"id":"u"}]})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ExportedAt, 5);
  ASSERT_EQ(p->Assets.Connections.size(), 1u);
  EXPECT_EQ(p->Assets.Connections[0].Host, "h");
  EXPECT_EQ(p->Assets.Connections[0].Port, 22);
  EXPECT_EQ(p->Assets.Connections[0].Tags, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(p->Assets.SSHKeyGroups.has_value());
  EXPECT_EQ(p->Assets.Secrets.at(0).Plaintext.view(), "pw");
  EXPECT_EQ(p->Assets.Secrets.at(0).Kind, core::SecretKind::Password);
  // A kind this program does not know, or none, is read as none: the restore
  // passes the secret over.
  EXPECT_EQ(p->Assets.Secrets.at(1).Kind, std::nullopt);
  EXPECT_EQ(p->Assets.Secrets.at(2).Kind, std::nullopt);

  for (const char* bad : {R"([1,2])", R"({"connections":[{"port":"22"}]})", R"({"folders":{}})",
                          R"({"secrets":[{"plaintext":"***"}]})", "not json"}) {
    auto r = DecodePayload(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("backup json: ")) << r.error().Message();
  }
}

// A full file system while writing keeps the previous file.
TEST(BackupFile, FailedWriteKeepsThePreviousFile) {
  TempDir tmp("velmora-backup-file");
  std::filesystem::path dir = tmp / "small";
  std::filesystem::create_directories(dir);
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  const std::string target = (dir / "velmora-backup.vlb").string();
  ASSERT_TRUE(WriteBackupFile(target, core::AsBytes(std::string_view("old contents"))));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const core::Bytes big(1 << 20, 0x5a);
  if (mounted) {
    auto r = WriteBackupFile(target, big);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().Message().find(target), std::string::npos);
    }
  } else {
    // Without the right to mount, a file-size limit makes the write short.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {65536, 65536};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      ::_exit(WriteBackupFile(target, big) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }
  EXPECT_EQ(testsupport::ReadFile(target), "old contents");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  if (mounted) ::umount(dir.c_str());
}

// The reader looks at the first bytes and the size before it reads: a FIFO
// is refused without waiting for a writer, a huge sparse file for its
// header, a large one with a good header for its size.
TEST(BackupFile, ReaderRefusesFIFOsAndHugeFilesBeforeReading) {
  TempDir tmp("velmora-backup-file");
  const auto fifo = tmp / "pipe.vlb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = ReadBackupFile(fifo.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("不是普通文件"), std::string::npos) << r.error().Message();

  auto sized = [&](const char* name, std::string_view head, off_t size) {
    const auto p = tmp / name;
    testsupport::WriteFile(p, std::string(head));
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p.string();
  };
  r = ReadBackupFile(sized("sparse.vlb", "", off_t{1} << 40));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNotBackupFile()));
  r = ReadBackupFile(sized("big.vlb", std::string_view("VLB1\x01", 5), off_t{2} << 30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "backup: 备份文件超过 64 MiB 上限，无法恢复");
  r = ReadBackupFile(sized("newer.vlb", std::string_view("VLB1\x02", 5), off_t{2} << 30));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNewerBackupVersion()));
  // At the limit it is read.
  r = ReadBackupFile(sized("limit.vlb", std::string_view("VLB1\x01", 5), static_cast<off_t>(kMaxBackupFileBytes)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), kMaxBackupFileBytes);
}

}  // namespace
}  // namespace backup
