// Sync cryptography: Argon2id with bounded parameters, the recovery key,
// AES-256-GCM sealing of Base64 texts, the key envelope that carries the data
// key wrapped under the passphrase and under the recovery key, the keyed
// hashes that turn ids and contents into values a remote may store, and the
// PKCE values of the browser sign-in. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/encoding.h"
#include "internal/core/secret.h"
#include "internal/sync/provider.h"

namespace velsync {

// Fills its argument with random bytes, or fails. The production source is
// the system's cryptographic generator; fixed test vectors pass their own.
using RandomSource = std::function<core::Status(std::span<std::uint8_t>)>;
core::Status SystemRandom(std::span<std::uint8_t> out);

// Parameters a new envelope is made with.
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2MemoryKiB = 65536;
inline constexpr std::uint8_t kArgon2Parallelism = 4;

// The 32-byte key, or nothing (and no work done) when the salt is not 8 to 64
// bytes, passes not 1 to 12, parallelism not 1 to 16, or memory below 8 times
// the parallelism or above 262,144 KiB.
std::optional<core::SecretBytes> DeriveKeyArgon2id(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                                   std::uint32_t passes, std::uint32_t memoryKiB,
                                                   std::uint8_t parallelism);

core::Result<core::SecretBytes> randomBytes(std::size_t count, const RandomSource& rnd = SystemRandom);

// "VELM" and ten groups of "-" and four base32 characters (54 characters).
core::Result<std::string> GenerateRecoveryKey(const RandomSource& rnd = SystemRandom);
// The recovery key's key; ErrWrongSyncKey for a text of the wrong form.
core::Result<core::SecretBytes> recoveryKEK(std::string_view recoveryKey);

// A sealed text pair: standard padded Base64 of the 12-byte nonce and of the
// ciphertext with its tag.
struct SealedText {
  std::string NonceB64;
  std::string CiphertextB64;
};
// "sync: AES-256 密钥长度无效" when the key is not 32 bytes.
const core::Error& errKeyLength();
core::Result<SealedText> seal(std::span<const std::uint8_t> key, std::string_view aad,
                              std::span<const std::uint8_t> plaintext, const RandomSource& rnd = SystemRandom);
// ErrIntegrity for a malformed nonce or ciphertext text or a failed
// authentication.
core::Result<core::SecretBytes> openCiphertext(std::span<const std::uint8_t> key, std::string_view aad,
                                               std::string_view nonceB64, std::string_view ciphertextB64);

// The associated data of a wrapped data key and of a record.
std::string envelopeAAD(std::string_view role, std::int64_t keyVersion);
std::string entityAAD(std::string_view entityType, std::string_view wireID);

struct CreatedEnvelope {
  core::SecretBytes DataKey;
  std::string RecoveryKey;
  KeyEnvelope Envelope;
};
// First set-up of a remote: a new data key wrapped under the passphrase
// (as typed) and under a new recovery key.
core::Result<CreatedEnvelope> CreateKeyEnvelope(std::string_view passphrase);
core::Result<CreatedEnvelope> CreateKeyEnvelope(std::string_view passphrase, const RandomSource& rnd, const Time& now);
core::Result<core::SecretBytes> UnlockWithPassphrase(std::string_view passphrase, const KeyEnvelope& env);
core::Result<core::SecretBytes> UnlockWithRecoveryKey(std::string_view recoveryKey, const KeyEnvelope& env);
core::Result<core::SecretBytes> unwrapDEK(std::span<const std::uint8_t> key, std::string_view aad,
                                          std::string_view nonceB64, std::string_view wrappedB64);

// HMAC-SHA256 under `key` over the label, one zero byte, then `data`.
std::array<std::uint8_t, 32> keyedHash(std::span<const std::uint8_t> key, std::string_view label,
                                       std::span<const std::uint8_t> data);
// 64 lower-case hexadecimal digits.
std::string contentHash(std::span<const std::uint8_t> dataKey, std::string_view entityType, std::string_view wireID,
                        std::span<const std::uint8_t> plaintext);
std::string wireIDHash(std::span<const std::uint8_t> dataKey, std::string_view entityType, std::string_view localID);
core::Result<core::SecretBytes> DecryptEntity(std::span<const std::uint8_t> dataKey, std::string_view entityType,
                                              std::string_view wireID, std::string_view nonceB64,
                                              std::string_view ciphertextB64);

// RFC 7636 S256 values for the browser sign-in.
struct PKCE {
  std::string Verifier;
  std::string Challenge;
  std::string State;
};
core::Result<PKCE> GeneratePKCE(const RandomSource& rnd = SystemRandom);
// The S256 challenge of a verifier.
std::string pkceChallenge(std::string_view verifier);

// Constant-time equality of two byte strings (lengths first).
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(core::AsBytes(a), core::AsBytes(b));
}

}  // namespace velsync
