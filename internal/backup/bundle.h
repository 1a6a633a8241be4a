// The encrypted backup file (.vlb): the whole catalogue with its secrets in
// plain form, as one JSON payload sealed with AES-256-GCM under a key derived
// from the user's passphrase with Argon2id.
//
// File layout: "VLB1", the version byte 0x01, a 16-byte salt, a 12-byte
// nonce, then the ciphertext with its 16-byte tag. The associated data of the
// seal is kBundleLabel, which is stored nowhere in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/core/secret.h"
#include "internal/storage/backup.h"

namespace storage {
class Store;
}
namespace vault {
class EnvelopeVault;
}

namespace backup {

// The associated data of every bundle's seal. Part of the file format: every
// reader and writer of version 1 uses exactly these 7 bytes.
inline constexpr std::string_view kBundleLabel = "VLB1:v1";
inline constexpr std::string_view kBundleMagic = "VLB1";
inline constexpr std::uint8_t kBundleVersion = 0x01;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kHeaderSize = 33;
inline constexpr std::size_t kTagSize = 16;
// Argon2id parameters of the bundle key.
inline constexpr std::uint32_t kKDFTime = 3;
inline constexpr std::uint32_t kKDFMemoryKiB = 65536;
inline constexpr std::uint32_t kKDFLanes = 4;
inline constexpr std::string_view kAppVersion = "2.0.0";

// "backup: 不是有效的 Velmora .vlb 加密备份文件"
const core::Error& ErrNotBackupFile();
// "backup: 备份解锁口令错误或备份文件已被篡改"
const core::Error& ErrWrongBackupPassphrase();
// "backup: 此备份由更新版本的 Velmora 制作，请升级后再恢复": a bundle of a
// later format version, which this reader does not open.
const core::Error& ErrNewerBackupVersion();

// Checks the header at the start of a file of `total` bytes: nothing when it
// begins a bundle this version opens, else ErrNotBackupFile or
// ErrNewerBackupVersion. A file too short to hold a seal with at least one
// byte of payload is damaged, not locked with another passphrase: that too is
// ErrNotBackupFile. Needs only the first 5 bytes.
std::optional<core::Error> CheckBundleHeader(std::span<const std::uint8_t> head, std::uint64_t total);

// The counts of records in a restored bundle (not of rows changed).
struct ImportStats {
  std::int64_t Connections = 0;
  std::int64_t Folders = 0;
  std::int64_t SSHKeyGroups = 0;
  std::int64_t SSHKeys = 0;
  std::int64_t PortForwards = 0;
  std::int64_t Proxies = 0;
  std::int64_t Snippets = 0;
  // Secrets of the bundle that were not written (see storage::RestoreOutcome).
  std::int64_t SkippedSecrets = 0;
};

// The payload: export time, program version and the assets.
struct BundlePayload {
  std::int64_t ExportedAt = 0;
  std::string AppVersion;
  storage::BackupAssets Assets;
};

// Seals the catalogue of `store` into a bundle. The vault must be unlocked.
core::Result<core::Bytes> ExportBundle(const core::Context& ctx, storage::Store& store, vault::EnvelopeVault* vault,
                                       std::string_view passphrase);
// Opens a bundle and merges it into `store` in one transaction.
core::Result<ImportStats> ImportBundle(const core::Context& ctx, storage::Store& store, vault::EnvelopeVault* vault,
                                       std::span<const std::uint8_t> file, std::string_view passphrase);

// Drops the secrets of the kinds kept on the device only, order kept; the
// plaintexts of the dropped ones are wiped.
void omitSyncCredentials(std::vector<core::DecryptedSecretRecord>& secrets);

// The steps below are exposed for tests and the fuzz target.

// The payload as JSON, keys in the file format's order.
std::string EncodePayload(const BundlePayload& p);
// Reads a payload; member names match without regard to case, undeclared
// members are ignored. Errors read "backup json: ...".
core::Result<BundlePayload> DecodePayload(std::string_view json);
// The Argon2id key of a bundle.
core::Result<core::SecretBytes> DeriveBundleKey(std::string_view passphrase, std::span<const std::uint8_t> salt);
// The whole file for a JSON payload with the given salt and nonce.
core::Result<core::Bytes> SealBundle(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> nonce, std::string_view json);
// Checks the header and opens the payload (ErrNotBackupFile,
// ErrNewerBackupVersion, ErrWrongBackupPassphrase).
core::Result<core::SecretBytes> OpenBundle(std::span<const std::uint8_t> file, std::string_view passphrase);
// The same with the key already derived (the salt in the file is not used).
core::Result<core::SecretBytes> OpenBundleWithKey(std::span<const std::uint8_t> file, std::span<const std::uint8_t> key);

}  // namespace backup
