/*
 * Exercises the store's handling of secrets and of the rows that point at them: vault metadata,
 * SSH keys and their groups, hosts with credentials, and proxies. A typical case seals data
 * through the store with a TestSealer, reads it back through the store, then checks the stored
 * columns with SQL run by RawDB. That second path shows details the store's own results hide, such
 * as NULL against empty text, or rows left behind by a failed write. Setting the sealer's locked
 * flag midway drives the failure cases, where row counts taken afterwards must not have moved.
 * Within a case the steps build on each other, so inserting or removing a write shifts the later
 * expected counts.
 */
#include <thread>

#include "internal/storage/testutil_test.h"

namespace storage::testing {
namespace {

using SecretsTest = StoreTest;

// Copies the secret into an ordinary string so that it can be compared and printed by the
// assertions.
std::string text(const core::SecretBytes& b) { return std::string(b.view()); }

// ID, GroupID and both secret IDs stay unset, so a test that cares about one of them sets it
// itself and the others show what the store fills in.
core::SSHKeyRecord keyRecord(std::string name) {
  core::SSHKeyRecord r;
  r.Name = std::move(name);
  r.Algorithm = "Ed25519";
  r.Bits = 256;
  r.FingerprintSHA256 = "SHA256:fp";
  r.PublicKey = "ssh-ed25519 AAAA test";
  return r;
}

// Covers the three states in order: nothing saved yet, a first save, and a save over it. Loading
// before any save is a success that holds no value, not an error.
TEST_F(SecretsTest, VaultMetaRoundTrip) {
  auto none = store().LoadVaultMeta(Bg());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  core::VaultMeta device;
  device.Mode = "device";
  device.WrappedDEK = core::RandomBytes(48);
  device.DEKNonce = core::RandomBytes(12);
  ASSERT_TRUE(store().SaveVaultMeta(Bg(), device));
  auto got = store().LoadVaultMeta(Bg());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, device);
  RawDB raw(path());
  // In SQL, joining with NULL gives NULL, so the text 0/0/0 also proves that the three unset
  // parameters are stored as real zeros.
  EXPECT_EQ(raw.One("SELECT argon2_time || '/' || argon2_memory || '/' || argon2_threads FROM vault_meta"), "0/0/0");

  // Starting from the device record keeps the wrapped key and nonce the same, so the comparison
  // below also shows that the fields added for password mode were all stored.
  core::VaultMeta pw = device;
  pw.Mode = "password";
  pw.Argon2Salt = core::RandomBytes(16);
  pw.Argon2Time = 3;
  pw.Argon2Memory = 65536;
  pw.Argon2Threads = 4;
  pw.LockTimeoutSec = 300;
  ASSERT_TRUE(store().SaveVaultMeta(Bg(), pw));
  got = store().LoadVaultMeta(Bg());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, pw);
  // The second save replaced the first; a plain insert would have left two rows.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM vault_meta"), "1");
}

// Follows one secret through its life: created under a generated ID, hidden by a deletion mark,
// then written again under the same ID.
TEST_F(SecretsTest, PutGetReplaceAndRevive) {
  TestSealer vault;
  auto id = store().PutSecret(Bg(), &vault, "", core::SecretKind::Password, core::AsBytes("hunter2"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(IsID(*id, "sec")) << *id;
  auto got = store().GetSecret(Bg(), &vault, *id, core::SecretKind::Password);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "hunter2");

  RawDB raw(path());
  // The plaintext hunter2 is 7 bytes and the stored ciphertext 23, so sealing adds 16 bytes here.
  // A change in the sealed layout shows up in this check first.
  EXPECT_EQ(raw.One("SELECT length(nonce) || '/' || length(ciphertext) || '/' || cipher_version FROM secrets"),
            "12/23/1");
  // The plaintext is never stored.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets WHERE instr(ciphertext, CAST('hunter2' AS BLOB)) > 0"), "0");

  // Marks the row as deleted behind the store's back. The row still exists, but a non-zero
  // deleted_at must make GetSecret answer as if it did not.
  ASSERT_EQ(raw.Exec("UPDATE secrets SET deleted_at = 5"), "");
  EXPECT_TRUE(core::Is(store().GetSecret(Bg(), &vault, *id, core::SecretKind::Password).error(), ErrNotFound()));
  ASSERT_TRUE(store().PutSecret(Bg(), &vault, *id, core::SecretKind::Password, core::AsBytes("new")));
  // One row with deleted_at back at 0 means that PutSecret updated the marked row and revived it,
  // rather than adding a second one.
  EXPECT_EQ(raw.One("SELECT COUNT(*) || '/' || deleted_at FROM secrets"), "1/0");
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, *id, core::SecretKind::Password)), "new");
}

// Separates the ways a read can fail, since callers tell them apart with core::Is: no such row, a
// row that does not open, and a vault that cannot open anything.
TEST_F(SecretsTest, GetSecretErrors) {
  TestSealer vault;
  auto id = store().PutSecret(Bg(), &vault, "", core::SecretKind::Password, core::AsBytes("pw"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(core::Is(store().GetSecret(Bg(), &vault, "", core::SecretKind::Password).error(), ErrNotFound()));
  EXPECT_TRUE(core::Is(store().GetSecret(Bg(), &vault, "sec_nope", core::SecretKind::Password).error(), ErrNotFound()));
  // The ID exists but the kind is wrong. The answer is the sealer's integrity error and not
  // ErrNotFound, so the requested kind takes part in opening the secret, not just in finding the
  // row.
  EXPECT_TRUE(
      core::Is(store().GetSecret(Bg(), &vault, *id, core::SecretKind::TOTPSeed).error(), TestSealer::Integrity()));
  // A null sealer is reported the same way as a locked one, so callers need a single check for
  // both.
  EXPECT_TRUE(
      core::Is(store().GetSecret(Bg(), nullptr, *id, core::SecretKind::Password).error(), core::ErrVaultLocked()));
  vault.locked = true;
  EXPECT_TRUE(
      core::Is(store().GetSecret(Bg(), &vault, *id, core::SecretKind::Password).error(), core::ErrVaultLocked()));
  auto put = store().PutSecret(Bg(), &vault, "", core::SecretKind::Password, core::AsBytes("x"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(core::Is(put.error(), core::ErrVaultLocked()));
  RawDB raw(path());
  // The one row is from the first PutSecret; the attempt made while locked added nothing.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "1");
}

// Deleting with the right ID but the wrong kind still reports success, so the status alone does
// not tell a caller that a row went away. The read after it proves the secret survived.
TEST_F(SecretsTest, DeleteSecretMatchesIdAndKind) {
  TestSealer vault;
  auto id = store().PutSecret(Bg(), &vault, "", core::SecretKind::Password, core::AsBytes("pw"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(store().DeleteSecret(Bg(), *id, core::SecretKind::TOTPSeed));
  EXPECT_TRUE(store().GetSecret(Bg(), &vault, *id, core::SecretKind::Password));
  ASSERT_TRUE(store().DeleteSecret(Bg(), *id, core::SecretKind::Password));
  RawDB raw(path());
  // The count has no filter on deleted_at, so zero means that the row was really removed and not
  // just marked.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "0");
}

// Five secrets of two kinds are listed intact, then one row at a time is spoiled. A single bad row
// must fail the whole call, so a caller never mistakes a partial list for a complete one.
TEST_F(SecretsTest, ListDecryptedSecretsIsAllOrNothing) {
  TestSealer vault;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // Odd numbers become sync tokens and even ones passwords, so ids[1] and ids[3] are tokens. The
    // value v3 belongs to ids[3], which lets the loop below work out the expected text from the
    // position.
    auto id =
        store().PutSecret(Bg(), &vault, "", i % 2 ? core::SecretKind::SyncAccessToken : core::SecretKind::Password,
                          core::AsBytes("v" + std::to_string(i)));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto list = store().ListDecryptedSecrets(Bg(), &vault);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 5u);
  for (const auto& r : *list) {
    // Looking the ID up keeps the test free of any assumption about the order of the list.
    auto at = std::find(ids.begin(), ids.end(), r.ID);
    ASSERT_NE(at, ids.end());
    EXPECT_EQ(text(r.Plaintext), "v" + std::to_string(at - ids.begin()));
    EXPECT_GT(r.UpdatedAt, 0);
  }
  RawDB raw(path());
  // Replaces one ciphertext with 20 zero bytes, which the sealer cannot open; the other four rows
  // remain good.
  ASSERT_EQ(raw.Exec("UPDATE secrets SET ciphertext = zeroblob(20) WHERE id = '" + ids[3] + "'"), "");
  auto broken = store().ListDecryptedSecrets(Bg(), &vault);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(core::Is(broken.error(), TestSealer::Integrity()));

  // A row whose kind this program does not know is a clear error, never a
  // secret of some other kind.
  ASSERT_EQ(raw.Exec("DELETE FROM secrets WHERE id = '" + ids[3] + "'"), "");
  // The damaged row was deleted just before, so its integrity error cannot come up first and hide
  // the error for the unknown kind.
  ASSERT_EQ(raw.Exec("UPDATE secrets SET kind = 'webauthn_key' WHERE id = '" + ids[1] + "'"), "");
  auto unknown = store().ListDecryptedSecrets(Bg(), &vault);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), core::ErrUnknownSecretKind()));
  // The message has to quote the stored kind, so that whoever reads it can tell which value was
  // not understood.
  EXPECT_NE(unknown.error().Message().find("\"webauthn_key\""), std::string::npos) << unknown.error().Message();
}

// Creates one key without a passphrase and one with, then tries a third against a locked vault.
// Counting both tables after each step shows that the secrets and the key row appear together or
// not at all.
TEST_F(SecretsTest, CreateSSHKeyWritesSecretsAndRowTogether) {
  TestSealer vault;
  auto rec = keyRecord("plain");
  // Both IDs are set on purpose to show that CreateSSHKey does not take them over: it assigns its
  // own key ID, and with no passphrase given the passphrase reference ends up empty.
  rec.ID = "key_from_caller";
  rec.PassphraseSecretID = "sec_from_caller";
  auto k = store().CreateSSHKey(Bg(), &vault, core::AsBytes("PRIVATE"), rec, {});
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_NE(k->ID, "key_from_caller");
  EXPECT_TRUE(k->ID.starts_with("key_"));
  EXPECT_EQ(k->PassphraseSecretID, "");
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "1");
  EXPECT_EQ(raw.One("SELECT passphrase_secret_id FROM ssh_keys"), "");
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, k->PrivateKeySecretID, core::SecretKind::PrivateKey)), "PRIVATE");

  // Gives the two keys different creation times; with equal times the order checked below would
  // not be settled by age.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto k2 =
      store().CreateSSHKey(Bg(), &vault, core::AsBytes("PRIVATE2"), keyRecord("with pass"), core::AsBytes("phrase"));
  ASSERT_TRUE(k2);
  // One secret from the first key plus a private key and a passphrase from the second makes three.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "3");
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, k2->PassphraseSecretID, core::SecretKind::KeyPassphrase)), "phrase");

  auto list = store().ListSSHKeys(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], *k2);  // created later, listed first
  EXPECT_EQ((*list)[1].GroupID, "");
  // The column holds NULL where the record shows an empty GroupID. A foreign key ignores NULL, but
  // would look up an empty string as the ID of a group and reject the row.
  EXPECT_EQ(raw.One("SELECT group_id FROM ssh_keys WHERE id = '" + k->ID + "'"), "NULL");

  // A locked vault writes nothing at all.
  vault.locked = true;
  auto locked = store().CreateSSHKey(Bg(), &vault, core::AsBytes("x"), keyRecord("x"), core::AsBytes("y"));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(core::Is(locked.error(), core::ErrVaultLocked()));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "3");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM ssh_keys"), "2");
}

// Both a private key and a passphrase are supplied, so two secrets are at stake when the key row
// is refused. Zero rows in both tables shows that they share the transaction of the key row.
TEST_F(SecretsTest, FailedKeyTransactionLeavesNoSecretBehind) {
  TestSealer vault;
  auto rec = keyRecord("grouped");
  rec.GroupID = "keygrp_missing";  // the reference is enforced: the row fails
  auto k = store().CreateSSHKey(Bg(), &vault, core::AsBytes("PRIVATE"), rec, core::AsBytes("p"));
  ASSERT_FALSE(k);
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM ssh_keys"), "0");
}

// Three hosts use one key and one of them is then deleted. The key may go once no live host names
// it, and deleting it does not take its private key secret along.
TEST_F(SecretsTest, DeleteSSHKeyRefusesKeysInUse) {
  TestSealer vault;
  auto k = store().CreateSSHKey(Bg(), &vault, core::AsBytes("PRIVATE"), keyRecord("k"), {});
  ASSERT_TRUE(k);
  core::Connection live;
  live.Name = "b-live";
  live.Host = "h";
  live.KeyID = k->ID;
  auto c1 = store().SaveConnection(Bg(), live);
  live.Name = "a-live";
  // With the ID cleared, the reused struct is saved as a separate host and not as a rename of the
  // previous one.
  live.ID.clear();
  auto c2 = store().SaveConnection(Bg(), live);
  live.Name = "gone";
  live.ID.clear();
  auto c3 = store().SaveConnection(Bg(), live);
  ASSERT_TRUE(c1 && c2 && c3);
  ASSERT_TRUE(store().DeleteConnection(Bg(), c3->ID));

  auto refs = store().CountKeyReferences(Bg(), k->ID);
  ASSERT_TRUE(refs);
  // The names come back sorted, since b-live was saved first, and the deleted host is left out.
  EXPECT_EQ(*refs, (std::vector<std::string>{"a-live", "b-live"}));
  EXPECT_TRUE(store().CountKeyReferences(Bg(), "")->empty());

  auto del = store().DeleteSSHKey(Bg(), k->ID);
  ASSERT_FALSE(del);
  EXPECT_TRUE(core::Is(del.error(), ErrKeyInUse()));
  EXPECT_EQ(del.error().Message(), "密钥仍被主机引用");
  EXPECT_EQ(store().ListSSHKeys(Bg())->size(), 1u);

  ASSERT_TRUE(store().DeleteConnection(Bg(), c1->ID));
  ASSERT_TRUE(store().DeleteConnection(Bg(), c2->ID));
  EXPECT_TRUE(store().DeleteSSHKey(Bg(), k->ID));  // only deleted hosts use it now
  EXPECT_TRUE(store().ListSSHKeys(Bg())->empty());
  // An unknown ID counts as already deleted, so repeating a delete is harmless.
  EXPECT_TRUE(store().DeleteSSHKey(Bg(), "key_unknown"));
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, k->PrivateKeySecretID, core::SecretKind::PrivateKey)), "PRIVATE");
}

// Group names are trimmed and sorted, and removing a group must release its keys rather than
// delete them or be blocked by them.
TEST_F(SecretsTest, KeyGroupsTrimSortMoveAndDelete) {
  TestSealer vault;
  auto g1 = store().SaveSSHKeyGroup(Bg(), "", "  Beta  ");
  auto g2 = store().SaveSSHKeyGroup(Bg(), "", "alpha");
  auto g3 = store().SaveSSHKeyGroup(Bg(), "", "gamma");
  ASSERT_TRUE(g1 && g2 && g3);
  EXPECT_EQ(g1->Name, "Beta");
  EXPECT_TRUE(g1->ID.starts_with("keygrp_"));
  auto blank = store().SaveSSHKeyGroup(Bg(), "", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "请输入分组名称");
  // Saved with the b ID first, so that neither the name nor the order of creation can explain the
  // result: groups with equal names are ordered by ID.
  auto twinA = store().SaveSSHKeyGroup(Bg(), "keygrp_b", "same");
  auto twinB = store().SaveSSHKeyGroup(Bg(), "keygrp_a", "same");
  ASSERT_TRUE(twinA && twinB);
  auto list = store().ListSSHKeyGroups(Bg());
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& g : *list) order.push_back(g.Name + "@" + g.ID);
  // Beta falls between alpha and gamma, so the sort ignores case. A plain byte comparison would
  // put it first, because capital letters come before small ones in ASCII.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha@" + g2->ID, "Beta@" + g1->ID, "gamma@" + g3->ID, "same@keygrp_a",
                                             "same@keygrp_b"}));

  auto k = store().CreateSSHKey(Bg(), &vault, core::AsBytes("P"), keyRecord("k"), {});
  ASSERT_TRUE(k);
  ASSERT_TRUE(store().MoveSSHKey(Bg(), k->ID, g1->ID));
  EXPECT_EQ(store().ListSSHKeys(Bg())->front().GroupID, g1->ID);
  ASSERT_TRUE(store().DeleteSSHKeyGroup(Bg(), g1->ID));
  EXPECT_EQ(store().ListSSHKeys(Bg())->front().GroupID, "");
  RawDB raw(path());
  // The reference was cleared to NULL along with the group; moving a key to no group further down
  // must end in the same stored form.
  EXPECT_EQ(raw.One("SELECT group_id FROM ssh_keys"), "NULL");
  ASSERT_TRUE(store().MoveSSHKey(Bg(), k->ID, g2->ID));
  ASSERT_TRUE(store().MoveSSHKey(Bg(), k->ID, ""));
  EXPECT_EQ(raw.One("SELECT group_id FROM ssh_keys"), "NULL");

  ASSERT_TRUE(store().DeleteSSHKey(Bg(), k->ID));
  // Unlike deleting, moving a key that is gone is an error, so the user learns that nothing was
  // moved.
  auto moved = store().MoveSSHKey(Bg(), k->ID, g2->ID);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "密钥已移除");
}

// Runs the statement built by sshKeyStatement directly, twice for the same key ID. The flag
// decides whether the second write may touch the group already stored.
TEST_F(SecretsTest, KeyStatementKeepGroupKeepsStoredGroup) {
  auto g = store().SaveSSHKeyGroup(Bg(), "", "g");
  ASSERT_TRUE(g);
  auto rec = keyRecord("restored");
  rec.ID = "key_fixed";
  // No secret with this ID exists and the insert still succeeds, so this reference is not enforced
  // the way group_id is.
  rec.PrivateKeySecretID = "sec_x";
  rec.GroupID = g->ID;
  auto [st, done] = store().sshKeyStatement(false, rec);
  ASSERT_TRUE(store().db().Exec(Bg(), st));
  // This group does not exist, so if the second statement wrote it, the foreign key would make the
  // write fail.
  rec.GroupID = "keygrp_other";
  auto [st2, done2] = store().sshKeyStatement(true, rec);
  // The returned record leaves the group blank because the statement does not know which one the
  // row holds; a caller who needs it has to read the row again.
  EXPECT_EQ(done2.GroupID, "");
  ASSERT_TRUE(store().db().Exec(Bg(), st2));
  EXPECT_EQ(store().ListSSHKeys(Bg())->front().GroupID, g->ID);
  EXPECT_EQ(store().ListSSHKeys(Bg())->front().CreatedAt, done.CreatedAt);
}

// The first optional value is the password and the last the TOTP seed. An empty one means no
// change, so a host can be saved again without its secrets being supplied.
TEST_F(SecretsTest, SaveConnectionWithCredentials) {
  TestSealer vault;
  core::Connection c;
  c.Name = "pw host";
  c.Host = "h";
  c.AuthType = "password";
  auto plain = store().SaveConnectionWithCredentials(Bg(), &vault, {}, c, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->KeepAliveSec, 0);  // no keep-alive default here
  EXPECT_EQ(plain->CredentialSecretID, "");
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "0");

  auto saved = store().SaveConnectionWithCredentials(Bg(), &vault, core::AsBytes("pw1"), *plain,
                                                     core::AsBytes("JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->CredentialSecretID.str().starts_with("sec_"));
  EXPECT_TRUE(saved->TOTPSecretID.str().starts_with("sec_"));
  EXPECT_EQ(saved->ID, plain->ID);
  // Only the password is given this time. It is sealed under the existing secret ID, so the count
  // stays at two, and the seed from the previous save must still be readable.
  auto again = store().SaveConnectionWithCredentials(Bg(), &vault, core::AsBytes("pw2"), *saved, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CredentialSecretID, saved->CredentialSecretID);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), "2");
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, saved->CredentialSecretID, core::SecretKind::Password)), "pw2");
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, saved->TOTPSecretID, core::SecretKind::TOTPSeed)),
            "JBSWY3DPEHPK3PXP");

  vault.locked = true;
  core::Connection fresh;
  fresh.Name = "never";
  auto locked = store().SaveConnectionWithCredentials(Bg(), &vault, core::AsBytes("x"), fresh, {});
  ASSERT_FALSE(locked);
  EXPECT_TRUE(core::Is(locked.error(), core::ErrVaultLocked()));
  // The one host is the one saved earlier; the host named never was not written without its
  // password.
  EXPECT_EQ(store().ListConnections(Bg())->size(), 1u);
}

// A clone gets its own copies of the password and seed but shares the SSH key. If it shared secret
// IDs as well, changing one host's password would change the other's.
TEST_F(SecretsTest, CloneConnectionReSealsSecrets) {
  TestSealer vault;
  core::Connection c;
  c.Name = "db";
  c.Host = "h";
  c.AuthType = "password";
  c.KeyID = "key_shared";
  auto orig = store().SaveConnectionWithCredentials(Bg(), &vault, core::AsBytes("pw1"), c, core::AsBytes("JBSWY3DP"));
  ASSERT_TRUE(orig);

  // The copy still carries the original's host ID and secret IDs, which CloneConnection has to
  // replace.
  core::Connection copy = *orig;
  copy.Name = "db (副本)";
  auto clone = store().CloneConnection(Bg(), &vault, copy);
  ASSERT_TRUE(clone);
  EXPECT_NE(clone->ID, orig->ID);
  EXPECT_EQ(clone->KeyID, "key_shared");
  EXPECT_TRUE(clone->CredentialSecretID.str().starts_with("sec_"));
  EXPECT_NE(clone->CredentialSecretID, orig->CredentialSecretID);
  EXPECT_NE(clone->TOTPSecretID, orig->TOTPSecretID);
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, clone->CredentialSecretID, core::SecretKind::Password)), "pw1");
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, clone->TOTPSecretID, core::SecretKind::TOTPSeed)), "JBSWY3DP");

  // Editing the clone's password leaves the original's alone.
  ASSERT_TRUE(store().SaveConnectionWithCredentials(Bg(), &vault, core::AsBytes("pw2"), *clone, {}));
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, clone->CredentialSecretID, core::SecretKind::Password)), "pw2");
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, orig->CredentialSecretID, core::SecretKind::Password)), "pw1");

  // A secret row that is gone is dropped from the copy.
  ASSERT_TRUE(store().DeleteSecret(Bg(), orig->TOTPSecretID, core::SecretKind::TOTPSeed));
  auto second = store().CloneConnection(Bg(), &vault, *orig);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TOTPSecretID, "");

  // A locked vault writes nothing.
  RawDB raw(path());
  // Taken before locking, so the last check compares with the real count and need not know how
  // many secrets the earlier steps left.
  const std::string secrets = raw.One("SELECT COUNT(*) FROM secrets");
  vault.locked = true;
  auto locked = store().CloneConnection(Bg(), &vault, *orig);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(core::Is(locked.error(), core::ErrVaultLocked()));
  // The original and the two clones that succeeded make three.
  EXPECT_EQ(store().ListConnections(Bg())->size(), 3u);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM secrets"), secrets);
}

// Saving with no password keeps the reference already in the record, so a rename does not lose the
// password.
TEST_F(SecretsTest, SaveProxyWithPassword) {
  TestSealer vault;
  core::ProxyConfig p;
  p.Name = "socks";
  p.Protocol = "socks5";
  p.Host = "127.0.0.1";
  p.Port = 1080;
  auto saved = store().SaveProxyWithPassword(Bg(), &vault, core::AsBytes("ppw"), p);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->PasswordSecretID.starts_with("sec_"));
  saved->Name = "renamed";
  auto kept = store().SaveProxyWithPassword(Bg(), &vault, {}, *saved);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->PasswordSecretID, saved->PasswordSecretID);
  EXPECT_EQ(text(*store().GetSecret(Bg(), &vault, saved->PasswordSecretID, core::SecretKind::ProxyPassword)), "ppw");
  // Deleting the proxy leaves its password secret.
  ASSERT_TRUE(store().DeleteProxy(Bg(), saved->ID));
  EXPECT_TRUE(store().GetSecret(Bg(), &vault, saved->PasswordSecretID, core::SecretKind::ProxyPassword));
}

}  // namespace
}  // namespace storage::testing
