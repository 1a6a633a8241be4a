// Reader of PuTTY private-key files (PPK versions 2 and 3): header parsing,
// the MAC check, AES-256-CBC decryption with the version 2 SHA-1 key or the
// version 3 Argon2 key, and rebuilding the RSA, ECDSA or Ed25519 key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/secret.h"
#include "internal/ssh/keys.h"

namespace ssh {

struct PPKKey {
  SignerPtr signer;
  std::int64_t bits = 0;
};

core::Result<PPKKey> parsePuTTYPPK(std::span<const std::uint8_t> data, std::span<const std::uint8_t> passphrase);

// Five SSH strings: key type, encryption, comment, public blob, private blob.
core::SecretBytes buildPPKMACInput(std::string_view keyType, std::string_view encryption, std::string_view comment,
                                   std::span<const std::uint8_t> publicBlob, std::span<const std::uint8_t> privateBlob);
// HMAC of `input` under `key` with `md`, compared in constant time with `expected`.
bool verifyPPKMAC(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> expected,
                  std::span<const std::uint8_t> input);
// SHA-1(00000000 ‖ pass) followed by the first 12 bytes of SHA-1(00000001 ‖ pass).
core::SecretBytes derivePPKv2AESKey(std::span<const std::uint8_t> passphrase);

}  // namespace ssh
