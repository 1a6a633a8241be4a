// The vault's cryptographic steps: AES-256-GCM sealing with a fresh random
// nonce, Argon2id key derivation and the random source. A fresh cipher
// context is built per call; nothing is cached.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/core/secret.h"

namespace vault {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// Fills `out` from the system's cryptographic random source.
core::Status FillRandom(std::span<std::uint8_t> out);

// AES-256-GCM with a new random 12-byte nonce; the ciphertext carries the
// 16-byte tag at its end. `key` must be 32 bytes.
core::Result<core::SealedSecret> AeadSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                                          std::string_view aad);
// The same with a caller's 12-byte nonce, which must never repeat under one
// key (fixed test vectors).
core::Result<core::SealedSecret> AeadSealWithNonce(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> plaintext, std::string_view aad);

// Opens what AeadSeal produced. A nonce that is not 12 bytes fails with
// "invalid nonce length"; any other failure with a generic error. No partial
// plaintext is ever returned.
core::Result<core::SecretBytes> AeadOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> ciphertext, std::string_view aad);

// A 32-byte Argon2id (version 0x13) key from `password`.
core::Result<core::SecretBytes> DeriveArgon2id(std::string_view password, std::span<const std::uint8_t> salt,
                                               std::uint32_t time, std::uint32_t memory_kib, std::uint32_t threads);

}  // namespace vault
