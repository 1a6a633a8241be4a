/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL, derives keys from passwords with
 * Argon2id and fills buffers with random bytes. AeadSeal draws a nonce and passes it to
 * AeadSealWithNonce, which returns the nonce next to the ciphertext and its tag. AeadOpen needs
 * that nonce, the same key and the same associated data, and hands out plaintext only after the
 * tag has matched. Failures come back as error results.
 */
#include "internal/vault/crypto.h"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

namespace vault {
namespace {

// Lets CtxPtr free the context on every early return; EVP_CIPHER_CTX_free also clears the key
// material held in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Empties the thread's OpenSSL error queue, so that a stale entry is not taken for the failure of
// a later, unrelated call.
core::Error CipherError(std::string_view what) {
  ERR_clear_error();
  return core::Error("cipher: " + std::string(what));
}

// An empty span may have a null data(); this gives the C call a valid address, from which nothing
// is read at length 0.
const std::uint8_t* DataOrEmpty(std::span<const std::uint8_t> s) {
  static const std::uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace

core::Status FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so larger buffers are filled in pieces. An empty buffer
    // never enters the loop and succeeds.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return core::Fail("random source failed");
    }
    done += chunk;
  }
  return core::Ok();
}

core::Result<core::SealedSecret> AeadSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                                          std::string_view aad) {
  std::uint8_t nonce[kGCMNonceSize];
  // Without a random nonce nothing is sealed, since a repeated nonce under one key breaks GCM.
  if (auto st = FillRandom(nonce); !st) return core::Fail(st.error());
  return AeadSealWithNonce(key, nonce, plaintext, aad);
}

core::Result<core::SealedSecret> AeadSealWithNonce(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> plaintext, std::string_view aad) {
  if (key.size() != 32) return core::Fail(CipherError("invalid key size"));
  if (nonce.size() != kGCMNonceSize) return core::Fail("invalid nonce length");
  // OpenSSL takes int lengths. Subtracting the tag from the limit, instead of adding it to the
  // size, cannot overflow: the largest plaintext is 2147483647 - 16 = 2147483631 bytes.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kGCMTagSize || aad.size() > INT_MAX) {
    return core::Fail(CipherError("message too large"));
  }
  core::SealedSecret out;
  out.Nonce.assign(nonce.begin(), nonce.end());

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Fail(CipherError("out of memory"));
  // The order matters: choose the cipher, set the nonce length, and only then load key and nonce,
  // which are read according to that length.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGCMNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.Nonce.data()) != 1) {
    return core::Fail(CipherError("setup failed"));
  }
  int len = 0;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted. It has to go in before any plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1) {
    return core::Fail(CipherError("seal failed"));
  }
  // Ciphertext and tag share one buffer: 5 bytes of plaintext give 21, with the tag at offsets 5
  // to 20. An empty plaintext gives the tag alone.
  out.Ciphertext.resize(plaintext.size() + kGCMTagSize);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.Ciphertext.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return core::Fail(CipherError("seal failed"));
    }
    written = len;
  }
  // GCM adds no padding, so this writes no bytes, but it completes the tag, which can be fetched
  // only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out.Ciphertext.data() + written, &len) != 1) {
    return core::Fail(CipherError("seal failed"));
  }
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, out.Ciphertext.data() + written) != 1) {
    return core::Fail(CipherError("seal failed"));
  }
  return out;
}

core::Result<core::SecretBytes> AeadOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> ciphertext, std::string_view aad) {
  if (nonce.size() != kGCMNonceSize) return core::Fail("invalid nonce length");
  if (key.size() != 32) return core::Fail(CipherError("invalid key size"));
  // Anything shorter than the tag cannot be genuine, and without this check the subtraction for
  // `body` would wrap around.
  if (ciphertext.size() < kGCMTagSize) return core::Fail(CipherError("message authentication failed"));
  if (ciphertext.size() > INT_MAX || aad.size() > INT_MAX) return core::Fail(CipherError("message too large"));
  const std::size_t body = ciphertext.size() - kGCMTagSize;

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Fail(CipherError("out of memory"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGCMNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return core::Fail(CipherError("setup failed"));
  }
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1) {
    return core::Fail(CipherError("message authentication failed"));
  }
  // Holds unverified plaintext until the final step succeeds, so it must not leave the function
  // before then.
  core::SecretBytes plain(body);
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1) {
      return core::Fail(CipherError("message authentication failed"));
    }
    written = len;
  }
  // The tag is set from a copy because the API takes a non-const pointer.
  std::uint8_t tag[kGCMTagSize];
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag);
  // With an empty body `plain` has no bytes to point at, so the final call gets this buffer
  // instead.
  std::uint8_t end_scratch[16];
  // The expected tag must be set before the final call, which compares it. A wrong key, nonce,
  // associated data or ciphertext all end here with the same message.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), body > 0 ? plain.data() + written : end_scratch, &len) != 1) {
    return core::Fail(CipherError("message authentication failed"));  // `plain` wipes itself
  }
  return plain;
}

core::Result<core::SecretBytes> DeriveArgon2id(std::string_view password, std::span<const std::uint8_t> salt,
                                               std::uint32_t time, std::uint32_t memory_kib, std::uint32_t threads) {
  // 32 bytes is the key size that AeadSeal and AeadOpen require.
  core::SecretBytes key(32);
  // Memory is counted in KiB, so 65536 means 64 MiB. Argon2 checks the parameters itself and
  // refuses, for example, a salt shorter than 8 bytes.
  const int rc = argon2id_hash_raw(time, memory_kib, threads, password.data(), password.size(), DataOrEmpty(salt),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return core::Fail(std::string("argon2id: ") + argon2_error_message(rc));
  return key;
}

}  // namespace vault
