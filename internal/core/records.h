// The catalogue's records as the store keeps them: saved hosts, folders,
// trusted host keys, forward rules, proxies, snippets, SSH keys and their
// groups, secrets in plain form, and the vault's persisted parameters. Plain
// data with the zero value as the empty record; the store fills in ids, times
// and defaults when it saves one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/encoding.h"
#include "internal/core/error.h"
#include "internal/core/secret.h"
#include "internal/core/sparsetext.h"

namespace core {

// How a connection logs in: one of the words below.
using AuthMethod = std::string;
inline constexpr std::string_view AuthKey = "key";
inline constexpr std::string_view AuthPassword = "password";
inline constexpr std::string_view AuthAgent = "agent";

// The kinds of secret. Each is stored as its name (SecretKindName), which is
// also part of the secret's associated data, so a secret opens only under the
// kind it was sealed with. The names are in users' vaults, databases, backups
// and sync payloads: they never change.
enum class SecretKind {
  Password,
  TOTPSeed,
  PrivateKey,
  KeyPassphrase,
  ProxyPassword,
  AIAPIKey,
  // Kept on this device only: never synchronised nor backed up.
  SyncKeyMaterial,
  SyncAccessToken,
  SyncRefreshToken,
  SyncS3Secret,
  SyncWebDAVPass,
};

// The stored name of `kind` ("password", "sync_s3_secret", ...).
std::string_view SecretKindName(SecretKind kind);
// The kind stored as `name`, exactly as written; any other text fails with
// ErrUnknownSecretKind ("core: 未知的凭据类型" and the quoted name).
Result<SecretKind> ParseSecretKind(std::string_view name);
const Error& ErrUnknownSecretKind();

// True for the six kinds that are synchronised and backed up.
bool IsSyncableSecretKind(SecretKind kind);
// The stored names of those six kinds as an SQL list: ('password', ...).
std::string SyncableSecretKindsSQL();

// A saved host (table connections). The ids and texts that most hosts leave
// empty are SparseText, so that a large catalogue stays small in memory.
struct Connection {
  std::string ID;
  SparseText FolderID;
  std::string GroupName;
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  AuthMethod AuthType;
  SparseText CredentialSecretID;
  SparseText KeyID;
  SparseText TOTPSecretID;
  SparseText TOTPPromptHint;
  std::optional<std::vector<std::string>> JumpChain;  // first hop first; absent = null
  SparseText ProxyID;
  std::optional<std::vector<std::string>> Tags;  // absent = null
  bool Favorite = false;
  std::int64_t SortOrder = 0;
  SparseText InitialDir;
  std::int64_t KeepAliveSec = 0;
  bool AllowLegacyCrypto = false;
  bool MonitorEnabled = false;
  bool AllowMCP = false;
  std::int64_t LastConnectedAt = 0;  // Unix ms
  std::int64_t UpdatedAt = 0;        // Unix ms

  bool operator==(const Connection&) const = default;
};

// A folder of the host directory (table folders); ParentID empty = top level.
struct Folder {
  std::string ID;
  std::string ParentID;
  std::string Name;
  std::int64_t SortOrder = 0;
  std::int64_t CreatedAt = 0;  // Unix ms

  bool operator==(const Folder&) const = default;
};

// A trusted host key (table known_hosts), keyed by the verifier's host-and-port
// text. The store compares nothing and keeps the texts as given.
struct KnownHostRecord {
  std::string HostPort;
  std::string KeyType;
  std::string FingerprintSHA256;
  std::string PublicKeyBase64;
  std::int64_t FirstSeenAt = 0;  // Unix ms
  std::int64_t UpdatedAt = 0;    // Unix ms

  bool operator==(const KnownHostRecord&) const = default;
};

// A port-forward rule (table port_forwards). Kind is "L", "R" or "D".
struct PortForwardRule {
  std::string ID;
  std::string ConnectionID;
  std::string Name;
  std::string Kind;
  std::string BindAddr;
  std::int64_t BindPort = 0;
  std::string TargetHost;
  std::int64_t TargetPort = 0;
  bool AutoStart = false;
  bool Standalone = false;
  std::int64_t UpdatedAt = 0;  // Unix ms

  bool operator==(const PortForwardRule&) const = default;
};

// An outbound proxy (table proxies); the password lives in the vault as a
// "proxy_password" secret named by PasswordSecretID.
struct ProxyConfig {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string PasswordSecretID;
  std::int64_t UpdatedAt = 0;  // Unix ms

  bool operator==(const ProxyConfig&) const = default;
};

// A command snippet (table snippets) with {{name}} / {{name=default}}
// placeholders in its template.
struct Snippet {
  std::string ID;
  std::string Category;
  std::string Title;
  std::string Template;
  bool RequireConfirm = false;
  bool AutoEnter = false;
  std::int64_t SortOrder = 0;
  std::int64_t UpdatedAt = 0;  // Unix ms

  bool operator==(const Snippet&) const = default;
};

// A named group of SSH keys (table ssh_key_groups).
struct SSHKeyGroup {
  std::string ID;
  std::string Name;

  bool operator==(const SSHKeyGroup&) const = default;
};

// A stored SSH key (table ssh_keys). The private key and its passphrase are
// secrets of kinds "private_key" and "key_passphrase"; GroupID empty means no
// group.
struct SSHKeyRecord {
  std::string ID;
  std::string GroupID;
  std::string Name;
  std::string Algorithm;
  std::int64_t Bits = 0;
  std::string FingerprintSHA256;
  std::string PublicKey;
  std::string PrivateKeySecretID;
  std::string PassphraseSecretID;
  std::int64_t CreatedAt = 0;  // Unix ms
  std::int64_t UpdatedAt = 0;  // Unix ms

  bool operator==(const SSHKeyRecord&) const = default;
};

// One secret in plain form, as the backup bundle and the sync payload of a
// secret carry it. The plaintext wipes itself.
struct DecryptedSecretRecord {
  std::string ID;
  // None for a name this program does not know (read from a backup file,
  // whose restore passes such secrets over).
  std::optional<SecretKind> Kind;
  SecretBytes Plaintext;
  std::int64_t UpdatedAt = 0;  // Unix ms
};

// The vault's persisted protection parameters: row 1 of vault_meta.
// Device mode carries only Mode, WrappedDEK and DEKNonce.
struct VaultMeta {
  std::string Mode;                 // "device" or "password"
  Bytes WrappedDEK;                 // 48 bytes: sealed data key and tag
  Bytes DEKNonce;                   // 12 bytes
  Bytes Argon2Salt;                 // password mode: 16 bytes
  std::uint32_t Argon2Time = 0;     // passes; 0 reads as 3
  std::uint32_t Argon2Memory = 0;   // KiB; 0 reads as 65536
  std::uint8_t Argon2Threads = 0;   // lanes; 0 reads as 4
  std::int64_t LockTimeoutSec = 0;  // idle lock, 0 = off

  bool operator==(const VaultMeta&) const = default;
};

// One sealed secret: the 12-byte nonce and the ciphertext with its tag.
struct SealedSecret {
  Bytes Nonce;
  Bytes Ciphertext;
};

// What the store needs of the vault: seal and open a secret under its id and
// kind (associated data "id:kind"). The envelope vault implements it; the
// store takes it as an argument so that it never depends on the vault.
class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  virtual Result<SealedSecret> Seal(std::string_view id, std::string_view kind,
                                    std::span<const std::uint8_t> plaintext) = 0;
  virtual Result<SecretBytes> Open(std::string_view id, std::string_view kind, std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> ciphertext) = 0;
};

// "vault: 凭据保险箱处于锁定状态": an operation that needs the data key ran
// while the vault is locked, or without a vault at all. The vault returns this
// same sentinel so that callers can compare it with Is() wherever it came from.
const Error& ErrVaultLocked();

}  // namespace core
