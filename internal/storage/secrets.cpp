// Sealed secrets, SSH keys and key groups, credential saves and the vault's
// metadata row. Sealing always happens before a transaction starts, so no
// vault lock is held across database work.
#include "internal/storage/store.h"
#include "internal/storage/text.h"

namespace storage {

namespace {

// Stores sealed secrets together with the records that refer to them by id: SSH keys, connections
// and proxies, besides key groups and the vault's metadata. Multi-part saves follow one path:
// choose the secret's id, seal the bytes under that id and kind, put the id into the record, build
// the record's row, then run the statements in one transaction. Reads look the row up first and
// then hand nonce and ciphertext to the vault with the same id and kind. Without a vault, sealing
// and opening fail with the locked error.
core::Error plain(const char* text) { return core::Error(text); }

// ListSSHKeys fills its records by position, so this order must match the member order of
// core::SSHKeyRecord. COALESCE turns the NULL of a key without a group into an empty group id.
const char* const kKeyColumns =
    "id, COALESCE(group_id, ''), name, algorithm, bits, fingerprint_sha256, public_key, private_key_secret_id, "
    "passphrase_secret_id, created_at, updated_at";

// Lets an absent value be stored as NULL instead of a blob of length zero.
Value bytesOrNull(const core::Bytes& b) { return b.empty() ? Null() : BlobOf(b); }

}  // namespace

// Vault metadata.

namespace {

// Shared by LoadVaultMeta and CreateVaultMetaIfAbsent; vaultMetaOf relies on this column order.
// The table is used as a single row with id 1.
constexpr std::string_view kVaultMetaQuery =
    "SELECT mode, wrapped_dek, dek_nonce, argon2_salt, argon2_time, argon2_memory, "
    "argon2_threads, lock_timeout_sec FROM vault_meta WHERE id = 1";

std::optional<core::VaultMeta> vaultMetaOf(const std::vector<Row>& rows) {
  // No row means that no vault has been set up yet, which is a normal answer rather than an error.
  if (rows.empty()) return std::nullopt;
  const Row& r = rows.front();
  core::VaultMeta m;
  m.Mode = AsString(r[0]);
  m.WrappedDEK = AsBytes(r[1]);
  m.DEKNonce = AsBytes(r[2]);
  m.Argon2Salt = AsBytes(r[3]);
  m.Argon2Time = static_cast<std::uint32_t>(AsInt64(r[4]));
  m.Argon2Memory = static_cast<std::uint32_t>(AsInt64(r[5]));
  m.Argon2Threads = static_cast<std::uint8_t>(AsInt64(r[6]) & 0xff);
  m.LockTimeoutSec = AsInt64(r[7]);
  return m;
}

// The caller supplies the conflict clause, and that is the sole difference between overwriting the
// metadata and keeping what is already there. The text is appended to the SQL as it is, so it must
// be a fixed literal, never outside input.
Statement vaultMetaInsert(const core::VaultMeta& m, std::string_view onConflict) {
  return Statement{
      "INSERT INTO vault_meta (id, mode, wrapped_dek, dek_nonce, argon2_salt, argon2_time, "
      "argon2_memory, argon2_threads, lock_timeout_sec) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?) " +
          std::string(onConflict),
      {Text(m.Mode), BlobOf(m.WrappedDEK), BlobOf(m.DEKNonce), bytesOrNull(m.Argon2Salt), Int(m.Argon2Time),
       Int(m.Argon2Memory), Int(m.Argon2Threads), Int(m.LockTimeoutSec)}};
}

}  // namespace

core::Result<std::optional<core::VaultMeta>> Store::LoadVaultMeta(const core::Context& ctx) {
  auto rows = db_->Query(ctx, kVaultMetaQuery);
  if (!rows) return core::Fail(rows.error());
  return vaultMetaOf(*rows);
}

// Overwrites the whole row, including the wrapped key, so m must be complete: a field left at its
// default replaces the stored value.
core::Status Store::SaveVaultMeta(const core::Context& ctx, const core::VaultMeta& m) {
  return db_->Exec(ctx, vaultMetaInsert(m,
                                        "ON CONFLICT(id) DO UPDATE SET mode=excluded.mode, "
                                        "wrapped_dek=excluded.wrapped_dek, dek_nonce=excluded.dek_nonce, "
                                        "argon2_salt=excluded.argon2_salt, argon2_time=excluded.argon2_time, "
                                        "argon2_memory=excluded.argon2_memory, "
                                        "argon2_threads=excluded.argon2_threads, "
                                        "lock_timeout_sec=excluded.lock_timeout_sec"));
}

// Returns the metadata that is in the database afterwards, which is not necessarily m. A caller
// must continue with the returned value, because if a row already existed, the key material in m
// was not stored.
core::Result<core::VaultMeta> Store::CreateVaultMetaIfAbsent(const core::Context& ctx, const core::VaultMeta& m) {
  std::optional<core::VaultMeta> stored;
  auto st = db_->WriteTx(ctx, [&](DB::Tx& tx) -> core::Status {
    // The insert does nothing when row 1 exists. Reading in the same transaction then yields the
    // one row that counts, whether it was just written or was there before.
    if (auto e = tx.Exec(vaultMetaInsert(m, "ON CONFLICT(id) DO NOTHING")); !e) return e;
    auto rows = tx.Query(Statement{std::string(kVaultMetaQuery), {}});
    if (!rows) return core::Fail(rows.error());
    stored = vaultMetaOf(*rows);
    if (!stored) return core::Fail("storage: 写入后未读到保险箱元数据");
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return std::move(*stored);
}

// Sealed secrets.

core::Result<Statement> Store::encryptedSecretStatement(core::SecretSealer* vault, std::string_view id,
                                                        core::SecretKind kind,
                                                        std::span<const std::uint8_t> plaintext) const {
  // A missing vault is reported as locked, before anything is built, so callers need no check of
  // their own.
  if (vault == nullptr) return core::Fail(core::ErrVaultLocked());
  // The id and kind are given to the vault along with the bytes, and the read side passes the same
  // two to Open. The id must therefore be final before sealing, which is why callers generate it
  // first.
  auto sealed = vault->Seal(id, core::SecretKindName(kind), plaintext);
  if (!sealed) return core::Fail(sealed.error());
  return Statement{
      "INSERT INTO secrets (id, kind, cipher_version, nonce, ciphertext, updated_at, deleted_at) "
      "VALUES (?, ?, 1, ?, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, nonce=excluded.nonce, "
      "ciphertext=excluded.ciphertext, updated_at=excluded.updated_at, deleted_at=0",
      {Text(id), Text(core::SecretKindName(kind)), BlobOf(sealed->Nonce), BlobOf(sealed->Ciphertext),
       Int(NowMillis())}};
}

// An empty id creates a new secret and an existing one replaces that secret's content. The
// returned id is what the caller has to store in its own record.
core::Result<std::string> Store::PutSecret(const core::Context& ctx, core::SecretSealer* vault, std::string_view id,
                                           core::SecretKind kind, std::span<const std::uint8_t> plaintext) {
  std::string sid = id.empty() ? NewID("sec") : std::string(id);
  auto st = encryptedSecretStatement(vault, sid, kind, plaintext);
  if (!st) return core::Fail(st.error());
  if (auto e = db_->Exec(ctx, *st); !e) return core::Fail(e.error());
  return sid;
}

core::Result<core::SecretBytes> Store::GetSecret(const core::Context& ctx, core::SecretSealer* vault,
                                                 std::string_view id, core::SecretKind kind) {
  // An empty reference is treated like a missing row, so callers can pass an unset id and handle
  // one error.
  if (id.empty()) return core::Fail(ErrNotFound());
  auto rows =
      db_->Query(ctx, Statement{"SELECT nonce, ciphertext FROM secrets WHERE id = ? AND deleted_at = 0", {Text(id)}});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(ErrNotFound());
  // Checked after the lookup, so a secret that does not exist is reported as not found even while
  // the vault is locked.
  if (vault == nullptr) return core::Fail(core::ErrVaultLocked());
  const Row& r = rows->front();
  // The kind is not part of the query; it only reaches the vault here, with the id, as it did when
  // the secret was sealed.
  return vault->Open(id, core::SecretKindName(kind), AsBytes(r[0]), AsBytes(r[1]));
}

// Removes the row for good, unlike the deletion of connections and keys, which only stamps them.
// The kind must match as well, otherwise nothing is deleted.
core::Status Store::DeleteSecret(const core::Context& ctx, std::string_view id, core::SecretKind kind) {
  return db_->Exec(
      ctx, Statement{"DELETE FROM secrets WHERE id = ? AND kind = ?", {Text(id), Text(core::SecretKindName(kind))}});
}

// All or nothing: the first unknown kind or secret that does not open ends the call with an error,
// and no partial list is returned.
core::Result<std::vector<DecryptedSecretRecord>> Store::ListDecryptedSecrets(const core::Context& ctx,
                                                                             core::SecretSealer* vault) {
  auto rows =
      db_->Query(ctx, "SELECT id, kind, nonce, ciphertext, updated_at FROM secrets WHERE deleted_at = 0 ORDER BY id");
  if (!rows) return core::Fail(rows.error());
  std::vector<DecryptedSecretRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Tested inside the loop, so an empty table gives an empty list even without a vault.
    if (vault == nullptr) return core::Fail(core::ErrVaultLocked());
    DecryptedSecretRecord rec;
    rec.ID = AsString(r[0]);
    auto kind = core::ParseSecretKind(AsString(r[1]));
    if (!kind) return core::Fail(core::Wrap(kind.error(), "storage: 凭据 " + rec.ID));
    rec.Kind = *kind;
    auto plain = vault->Open(rec.ID, core::SecretKindName(*kind), AsBytes(r[2]), AsBytes(r[3]));
    if (!plain) return core::Fail(plain.error());  // `out` wipes what it holds
    rec.Plaintext = std::move(*plain);
    rec.UpdatedAt = AsInt64(r[4]);
    out.push_back(std::move(rec));
  }
  return out;
}

// SSH keys.

core::Result<std::vector<core::SSHKeyRecord>> Store::ListSSHKeys(const core::Context& ctx) {
  auto rows = db_->Query(ctx, std::string("SELECT ") + kKeyColumns +
                                  " FROM ssh_keys WHERE deleted_at = 0 ORDER BY created_at DESC, id ASC");
  if (!rows) return core::Fail(rows.error());
  std::vector<core::SSHKeyRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(core::SSHKeyRecord{AsString(r[0]), AsString(r[1]), AsString(r[2]), AsString(r[3]), AsInt64(r[4]),
                                     AsString(r[5]), AsString(r[6]), AsString(r[7]), AsString(r[8]), AsInt64(r[9]),
                                     AsInt64(r[10])});
  }
  return out;
}

// With keepGroup the group is neither written on update nor taken from the record: an existing key
// stays where it is and a new one starts without a group. The returned record then has an empty
// group id, so it does not tell which group an existing row is in.
std::pair<Statement, core::SSHKeyRecord> Store::sshKeyStatement(bool keepGroup, core::SSHKeyRecord rec) const {
  if (keepGroup) rec.GroupID.clear();
  if (rec.ID.empty()) rec.ID = NewID("key");
  std::int64_t now = NowMillis();
  if (rec.CreatedAt == 0) rec.CreatedAt = now;
  rec.UpdatedAt = now;
  std::string sql =
      "INSERT INTO ssh_keys (id, group_id, name, algorithm, bits, fingerprint_sha256, public_key, "
      "private_key_secret_id, passphrase_secret_id, created_at, updated_at, deleted_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
      "algorithm=excluded.algorithm, bits=excluded.bits, fingerprint_sha256=excluded.fingerprint_sha256, "
      "public_key=excluded.public_key, private_key_secret_id=excluded.private_key_secret_id, "
      "passphrase_secret_id=excluded.passphrase_secret_id, updated_at=excluded.updated_at, ";
  // The clause brings its own comma and the fixed deleted_at part closes the list, so the SQL is
  // well formed with or without it.
  if (!keepGroup) sql += "group_id=excluded.group_id, ";
  sql += "deleted_at=0";
  Statement st{std::move(sql),
               {Text(rec.ID), rec.GroupID.empty() ? Null() : Text(rec.GroupID), Text(rec.Name), Text(rec.Algorithm),
                Int(rec.Bits), Text(rec.FingerprintSHA256), Text(rec.PublicKey), Text(rec.PrivateKeySecretID),
                Text(rec.PassphraseSecretID), Int(rec.CreatedAt), Int(rec.UpdatedAt)}};
  return {std::move(st), std::move(rec)};
}

core::Result<core::SSHKeyRecord> Store::CreateSSHKey(const core::Context& ctx, core::SecretSealer* vault,
                                                     std::span<const std::uint8_t> privateKey, core::SSHKeyRecord rec,
                                                     std::span<const std::uint8_t> passphrase) {
  // Clearing the id makes this an insert of a new key whatever the caller passed, and the secret
  // ids are replaced so the new key cannot point at another key's secrets.
  rec.ID.clear();
  rec.PassphraseSecretID.clear();
  rec.PrivateKeySecretID = NewID("sec");
  std::vector<Statement> stmts;
  auto keySecret = encryptedSecretStatement(vault, rec.PrivateKeySecretID, core::SecretKind::PrivateKey, privateKey);
  if (!keySecret) return core::Fail(keySecret.error());
  stmts.push_back(std::move(*keySecret));
  // Without a passphrase no secret row is written and the reference stays empty.
  if (!passphrase.empty()) {
    rec.PassphraseSecretID = NewID("sec");
    auto pass = encryptedSecretStatement(vault, rec.PassphraseSecretID, core::SecretKind::KeyPassphrase, passphrase);
    if (!pass) return core::Fail(pass.error());
    stmts.push_back(std::move(*pass));
  }
  auto [row, done] = sshKeyStatement(false, std::move(rec));
  stmts.push_back(std::move(row));
  // The secrets and the key row are committed together, so a failure leaves neither a key without
  // its secret nor a secret that nothing refers to.
  if (auto e = db_->ExecTx(ctx, stmts); !e) return core::Fail(e.error());
  return done;
}

// The check for live connections is part of the UPDATE itself, so no connection can start using
// the key between check and deletion. Deleting a key that is already gone succeeds.
core::Status Store::DeleteSSHKey(const core::Context& ctx, std::string_view id) {
  std::int64_t now = NowMillis();
  ExecInfo info;
  auto st = db_->Exec(ctx,
                      Statement{"UPDATE ssh_keys SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at = 0 "
                                "AND NOT EXISTS (SELECT 1 FROM connections WHERE key_id = ssh_keys.id AND "
                                "deleted_at = 0)",
                                {Int(now), Int(now), Text(id)}},
                      &info);
  if (!st) return st;
  if (info.changes > 0) return core::Ok();
  // Zero changed rows has two causes: the key is missing or already deleted, or a connection uses
  // it. The references decide which one to report.
  auto refs = CountKeyReferences(ctx, id);
  if (!refs) return core::Fail(refs.error());
  if (refs->empty()) return core::Ok();
  return core::Fail(ErrKeyInUse());
}

// Returns the names of the live connections that use the key, not a number, so they can be shown
// to the user.
core::Result<std::vector<std::string>> Store::CountKeyReferences(const core::Context& ctx, std::string_view id) {
  std::vector<std::string> names;
  // Connections without a key have an empty key_id, so an empty id would otherwise list them as
  // users of a key.
  if (id.empty()) return names;
  auto rows = db_->Query(
      ctx, Statement{"SELECT name FROM connections WHERE key_id = ? AND deleted_at = 0 ORDER BY name COLLATE BINARY",
                     {Text(id)}});
  if (!rows) return core::Fail(rows.error());
  for (const auto& r : *rows) names.push_back(AsString(r[0]));
  return names;
}

// Key groups.

core::Result<std::pair<core::SSHKeyGroup, Statement>> Store::keyGroupStatement(std::string_view id,
                                                                               std::string_view name) const {
  // Trimming comes before the test, so a name made only of blanks is refused and surrounding
  // blanks are not stored.
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return core::Fail(plain("请输入分组名称"));
  core::SSHKeyGroup g{id.empty() ? NewID("keygrp") : std::string(id), std::move(trimmed)};
  Statement st{"INSERT INTO ssh_key_groups (id, name) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET name=excluded.name",
               {Text(g.ID), Text(g.Name)}};
  return std::pair<core::SSHKeyGroup, Statement>{std::move(g), std::move(st)};
}

// An empty id creates a group, while an existing id renames it. A refused name returns before the
// database is touched.
core::Result<core::SSHKeyGroup> Store::SaveSSHKeyGroup(const core::Context& ctx, std::string_view id,
                                                       std::string_view name) {
  auto built = keyGroupStatement(id, name);
  if (!built) return core::Fail(built.error());
  if (auto e = db_->Exec(ctx, built->second); !e) return core::Fail(e.error());
  return std::move(built->first);
}

core::Result<std::vector<core::SSHKeyGroup>> Store::ListSSHKeyGroups(const core::Context& ctx) {
  // Names sort without regard to ASCII case, and the id settles ties, so the order is the same on
  // each call.
  auto rows = db_->Query(ctx, "SELECT id, name FROM ssh_key_groups ORDER BY name COLLATE NOCASE ASC, id ASC");
  if (!rows) return core::Fail(rows.error());
  std::vector<core::SSHKeyGroup> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(core::SSHKeyGroup{AsString(r[0]), AsString(r[1])});
  return out;
}

core::Status Store::DeleteSSHKeyGroup(const core::Context& ctx, std::string_view id) {
  // The reference on ssh_keys.group_id (ON DELETE SET NULL, enforced on this
  // connection) leaves the group's keys without a group.
  return db_->Exec(ctx, Statement{"DELETE FROM ssh_key_groups WHERE id = ?", {Text(id)}});
}

// An empty groupID takes the key out of its group by storing NULL.
core::Status Store::MoveSSHKey(const core::Context& ctx, std::string_view keyID, std::string_view groupID) {
  ExecInfo info;
  auto st = db_->Exec(ctx,
                      Statement{"UPDATE ssh_keys SET group_id = ?, updated_at = ? WHERE id = ? AND deleted_at = 0",
                                {groupID.empty() ? Null() : Text(groupID), Int(NowMillis()), Text(keyID)}},
                      &info);
  if (!st) return st;
  // SQLite counts matched rows even when the value stays the same, so zero means the key is
  // missing or deleted, not that it was already in this group.
  if (info.changes == 0) return core::Fail(plain("密钥已移除"));
  return core::Ok();
}

// Credential saves.

core::Result<core::Connection> Store::SaveConnectionWithCredentials(const core::Context& ctx, core::SecretSealer* vault,
                                                                    std::span<const std::uint8_t> password,
                                                                    core::Connection c,
                                                                    std::span<const std::uint8_t> totpSeed) {
  std::vector<Statement> stmts;
  struct Pair {
    core::SparseText* id;
    core::SecretKind kind;
    std::span<const std::uint8_t> bytes;
  };
  for (Pair p : {Pair{&c.CredentialSecretID, core::SecretKind::Password, password},
                 Pair{&c.TOTPSecretID, core::SecretKind::TOTPSeed, totpSeed}}) {
    // Empty bytes mean "leave this credential alone": the reference in c stays as it is and no
    // secret is written or deleted.
    if (p.bytes.empty()) continue;
    // A connection that already has a secret keeps its id, so the upsert replaces the content in
    // place and no old row is left behind.
    std::string newID = p.id->empty() ? NewID("sec") : p.id->str();
    auto st = encryptedSecretStatement(vault, newID, p.kind, p.bytes);
    if (!st) return core::Fail(st.error());
    *p.id = std::move(newID);
    stmts.push_back(std::move(*st));
  }
  // Must follow the loop, because the row binds the secret ids that the loop has just put into c.
  auto [done, row] = connectionStatement(std::move(c));
  stmts.push_back(std::move(row));
  if (auto e = db_->ExecTx(ctx, stmts); !e) return core::Fail(e.error());
  return done;
}

core::Result<core::Connection> Store::CloneConnection(const core::Context& ctx, core::SecretSealer* vault,
                                                      core::Connection copy) {
  // Without an id connectionStatement generates a new one; otherwise the upsert would overwrite
  // the original.
  copy.ID.clear();
  std::vector<Statement> stmts;
  struct Ref {
    core::SparseText* id;
    core::SecretKind kind;
  };
  for (Ref r : {Ref{&copy.CredentialSecretID, core::SecretKind::Password},
                Ref{&copy.TOTPSecretID, core::SecretKind::TOTPSeed}}) {
    if (r.id->empty()) continue;
    auto plain = GetSecret(ctx, vault, *r.id, r.kind);
    // A reference whose secret no longer exists is dropped and the clone goes on without it. Other
    // errors, such as a locked vault, stop the clone before anything is written.
    if (!plain && core::Is(plain.error(), ErrNotFound())) {
      r.id->clear();
      continue;
    }
    if (!plain) return core::Fail(plain.error());
    // The clone gets a secret row of its own, sealed under the new id. Sharing the original's id
    // would let a password change on one connection alter the other.
    std::string newID = NewID("sec");
    auto st = encryptedSecretStatement(vault, newID, r.kind, plain->span());
    if (!st) return core::Fail(st.error());
    *r.id = std::move(newID);
    stmts.push_back(std::move(*st));
  }
  auto [done, row] = connectionStatement(std::move(copy));
  stmts.push_back(std::move(row));
  if (auto e = db_->ExecTx(ctx, stmts); !e) return core::Fail(e.error());
  return done;
}

core::Result<core::ProxyConfig> Store::SaveProxyWithPassword(const core::Context& ctx, core::SecretSealer* vault,
                                                             std::span<const std::uint8_t> password,
                                                             core::ProxyConfig p) {
  // No new password, so p goes to the plain save with its secret reference unchanged and the vault
  // is not needed.
  if (password.empty()) return SaveProxy(ctx, std::move(p));
  std::string sid = p.PasswordSecretID.empty() ? NewID("sec") : p.PasswordSecretID;
  auto secret = encryptedSecretStatement(vault, sid, core::SecretKind::ProxyPassword, password);
  if (!secret) return core::Fail(secret.error());
  // The id is moved only after sealing has used it, and before proxyStatement binds it into the
  // proxy's row.
  p.PasswordSecretID = std::move(sid);
  auto [done, row] = proxyStatement(std::move(p));
  if (auto e = db_->ExecTx(ctx, {std::move(*secret), std::move(row)}); !e) return core::Fail(e.error());
  return done;
}

}  // namespace storage
