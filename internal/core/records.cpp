/*
 * Ties each secret kind to its stored name and its sync flag through one constant table. Lookups
 * by kind index the table, lookups by name scan it, and the SQL list is built from the same rows,
 * so one edit changes them together. The two error sentinels are created on first use and shared
 * by reference.
 */
#include "internal/core/records.h"

#include <array>

#include "internal/core/quote.h"

namespace core {

namespace {

struct secretKindEntry {
  SecretKind kind;
  std::string_view name;
  bool syncable;
};

// Every kind with its stored name, in the order of the enum.
constexpr std::array<secretKindEntry, 11> kSecretKinds = {{
    {SecretKind::Password, "password", true},
    {SecretKind::TOTPSeed, "totp_seed", true},
    {SecretKind::PrivateKey, "private_key", true},
    {SecretKind::KeyPassphrase, "key_passphrase", true},
    {SecretKind::ProxyPassword, "proxy_password", true},
    {SecretKind::AIAPIKey, "ai_api_key", true},
    {SecretKind::SyncKeyMaterial, "sync_key_material", false},
    {SecretKind::SyncAccessToken, "sync_access_token", false},
    {SecretKind::SyncRefreshToken, "sync_refresh_token", false},
    {SecretKind::SyncS3Secret, "sync_s3_secret", false},
    {SecretKind::SyncWebDAVPass, "sync_webdav_pass", false},
}};

// entryOf uses the enum value as the row index, so a misplaced row would give another kind's name.
// A row left out is zero-filled, reads as kind 0 and fails here too.
constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < kSecretKinds.size(); ++i)
    if (static_cast<std::size_t>(kSecretKinds[i].kind) != i) return false;
  return true;
}
static_assert(inEnumOrder());

const secretKindEntry& entryOf(SecretKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return kSecretKinds.at(i < kSecretKinds.size() ? i : 0);
}

}  // namespace

std::string_view SecretKindName(SecretKind kind) { return entryOf(kind).name; }

const Error& ErrUnknownSecretKind() {
  static const Error e("core: 未知的凭据类型");
  return e;
}

Result<SecretKind> ParseSecretKind(std::string_view name) {
  for (const auto& e : kSecretKinds)
    if (e.name == name) return e.kind;
  // Wraps the sentinel so that Is() still finds it.
  return Fail(WrapText(ErrUnknownSecretKind(), ErrUnknownSecretKind().Message() + " " + Quote(name)));
}

bool IsSyncableSecretKind(SecretKind kind) { return entryOf(kind).syncable; }

std::string SyncableSecretKindsSQL() {
  std::string out = "(";
  for (const auto& e : kSecretKinds) {
    if (!e.syncable) continue;
    // Size 1 is the bracket alone, so the first name gets no comma.
    if (out.size() > 1) out += ",";
    out += "'" + std::string(e.name) + "'";
  }
  return out + ")";
}

const Error& ErrVaultLocked() {
  static const Error e("vault: 凭据保险箱处于锁定状态");
  return e;
}

}  // namespace core
