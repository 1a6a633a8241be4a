/*
 * Derives a key from a passphrase or a recovery key and uses it to wrap the random data key that
 * record encryption runs on. CreateKeyEnvelope draws the random values and seals the same data key
 * twice; each unlock function rebuilds one of the two wrapping keys and hands it to unwrapDEK,
 * which opens its wrap through openCiphertext. The associated data built here must be the same
 * when sealing and when opening, or authentication fails. recoveryKEK, contentHash and wireIDHash
 * all go through keyedHash and are kept apart by their labels.
 */
#include "internal/sync/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>

#include <cstdlib>

#include "internal/core/encoding.h"
#include "internal/core/strings.h"
#include "internal/sync/crypto_labels.h"
#include "internal/vault/crypto.h"

namespace velsync {

namespace {

// 25 bytes are 200 bits, exactly 40 base32 characters of 5 bits, so no padding arises and the text
// splits evenly into ten groups of four. recoveryKEK relies on that 40.
constexpr std::size_t kRecoveryBytes = 25;
constexpr std::string_view kRecoveryPrefix = "VELM";

std::string recoveryLabel() { return std::string(labels::kPrefix) + std::string(labels::kRecoveryKey); }

}  // namespace

core::Status SystemRandom(std::span<std::uint8_t> out) { return vault::FillRandom(out); }

const core::Error& errKeyLength() {
  static const core::Error e("sync: AES-256 密钥长度无效");
  return e;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Unequal lengths return at once, so the timing can show a difference in length but not where
  // the contents differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<core::SecretBytes> DeriveKeyArgon2id(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                                   std::uint32_t passes, std::uint32_t memoryKiB,
                                                   std::uint8_t parallelism) {
  // Checked before any work because UnlockWithPassphrase passes in numbers read from an envelope,
  // which could otherwise ask for unbounded memory or time. The memory floor moves with
  // parallelism: 4 lanes need at least 32 KiB, so 31 is refused.
  if (salt.size() < 8 || salt.size() > 64 || passes < 1 || passes > 12 || parallelism < 1 || parallelism > 16 ||
      memoryKiB < 8u * parallelism || memoryKiB > 262144) {
    return std::nullopt;
  }
  core::SecretBytes scratch(passphrase);  // zeroed when it goes
  auto key = vault::DeriveArgon2id(scratch.view(), salt, passes, memoryKiB, parallelism);
  if (!key) return std::nullopt;
  return std::move(*key);
}

core::Result<core::SecretBytes> randomBytes(std::size_t count, const RandomSource& rnd) {
  core::SecretBytes out(count);
  if (auto st = rnd(out.mutable_span()); !st) return core::Fail(st.error());
  return out;
}

core::Result<std::string> GenerateRecoveryKey(const RandomSource& rnd) {
  auto raw = randomBytes(kRecoveryBytes, rnd);
  if (!raw) return core::Fail(raw.error());
  std::string b32 = core::Base32Encode(raw->span(), false);
  std::string out(kRecoveryPrefix);
  // 40 characters give ten rounds of "-" plus four, which with the prefix makes 4 + 50 = 54.
  for (std::size_t i = 0; i < b32.size(); i += 4) {
    out += '-';
    out.append(b32, i, 4);
  }
  core::Wipe(b32);
  return out;
}

core::Result<core::SecretBytes> recoveryKEK(std::string_view recoveryKey) {
  core::SecretBytes norm;
  // Accepts the key as people retype it: outer white space is trimmed, hyphens are dropped
  // wherever they stand and lower case is raised. A space inside the key is kept and so fails the
  // length check below.
  for (char c : core::TrimSpace(recoveryKey)) {
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    norm.append(std::string_view(&c, 1));
  }
  const std::string_view text = norm.view();
  if (text.size() != kRecoveryPrefix.size() + 40 || !text.starts_with(kRecoveryPrefix)) {
    return core::Fail(ErrWrongSyncKey());
  }
  auto raw = core::Base32Decode(text.substr(kRecoveryPrefix.size()), false);
  if (!raw || raw->size() != kRecoveryBytes) {
    if (raw) core::Wipe(*raw);
    return core::Fail(ErrWrongSyncKey());
  }
  // The decoded bytes serve as the HMAC key and the label as its message, giving 32 bytes. No slow
  // derivation is involved, as the input is 200 random bits and not a chosen phrase.
  auto h = keyedHash(*raw, recoveryLabel(), {});
  core::Wipe(*raw);
  core::SecretBytes kek{std::span<const std::uint8_t>(h)};
  core::Wipe(h.data(), h.size());
  return kek;
}

core::Result<SealedText> seal(std::span<const std::uint8_t> key, std::string_view aad,
                              std::span<const std::uint8_t> plaintext, const RandomSource& rnd) {
  if (key.size() != 32) return core::Fail(errKeyLength());
  // Drawn anew for each call. GCM loses its protection when a nonce repeats under one key, so
  // `rnd` must not repeat itself outside fixed test vectors.
  std::uint8_t nonce[vault::kGCMNonceSize];
  if (auto st = rnd(nonce); !st) return core::Fail(st.error());
  auto sealed = vault::AeadSealWithNonce(key, nonce, plaintext, aad);
  if (!sealed) return core::Fail(sealed.error());
  return SealedText{core::Base64Encode(sealed->Nonce), core::Base64Encode(sealed->Ciphertext)};
}

core::Result<core::SecretBytes> openCiphertext(std::span<const std::uint8_t> key, std::string_view aad,
                                               std::string_view nonceB64, std::string_view ciphertextB64) {
  if (key.size() != 32) return core::Fail(errKeyLength());
  // 12 bytes are exactly 16 Base64 characters. The size check after decoding is still needed,
  // since 16 characters ending in "=" decode to only 11 bytes.
  if (nonceB64.size() != 16) return core::Fail(ErrIntegrity());
  auto nonce = core::Base64Decode(nonceB64);
  if (!nonce || nonce->size() != vault::kGCMNonceSize) return core::Fail(ErrIntegrity());
  auto ct = core::Base64Decode(ciphertextB64);
  if (!ct) return core::Fail(ErrIntegrity());
  auto plain = vault::AeadOpen(key, *nonce, *ct, aad);
  // A wrong key, other associated data and altered bytes all look the same here; unwrapDEK turns
  // the result into its own error.
  if (!plain) return core::Fail(ErrIntegrity());
  return std::move(*plain);
}

// Role and version are authenticated with the wrap, so a passphrase wrap does not open in the
// recovery role, nor any wrap after its key version is changed.
std::string envelopeAAD(std::string_view role, std::int64_t keyVersion) {
  std::string out(labels::kPrefix);
  out += labels::kEnvelope;
  out += ':';
  out += role;
  out += ':';
  out += std::to_string(keyVersion);
  return out;
}

// Binds a ciphertext to its record: moved under another type or wire id, it no longer opens.
std::string entityAAD(std::string_view entityType, std::string_view wireID) {
  std::string out(labels::kPrefix);
  out += entityType;
  out += ':';
  out += wireID;
  return out;
}

core::Result<CreatedEnvelope> CreateKeyEnvelope(std::string_view passphrase) {
  return CreateKeyEnvelope(passphrase, SystemRandom, Time::Now());
}

core::Result<CreatedEnvelope> CreateKeyEnvelope(std::string_view passphrase, const RandomSource& rnd, const Time& now) {
  // Only this blank test trims. The derivation below gets the passphrase as typed, so outer spaces
  // count.
  if (core::TrimSpace(passphrase).empty()) return core::Fail("sync: 请输入同步口令");
  // The order of the draws fixes the result for a given source: 16 bytes of salt, 32 of data key,
  // 25 of recovery key, then two 12-byte nonces. Reordering them breaks the pinned test vector.
  auto salt = randomBytes(16, rnd);
  if (!salt) return core::Fail(salt.error());
  auto dek = randomBytes(32, rnd);
  if (!dek) return core::Fail(dek.error());
  auto recovery = GenerateRecoveryKey(rnd);
  if (!recovery) return core::Fail(recovery.error());
  // Derived from the finished text, the same way UnlockWithRecoveryKey will do it later.
  auto recoveryKey = recoveryKEK(*recovery);
  if (!recoveryKey) return core::Fail(recoveryKey.error());
  auto passKey = DeriveKeyArgon2id(passphrase, salt->span(), kArgon2Passes, kArgon2MemoryKiB, kArgon2Parallelism);
  if (!passKey) return core::Fail("sync: 无法派生同步口令密钥");

  CreatedEnvelope out;
  KeyEnvelope& env = out.Envelope;
  env.KeyVersion = 1;
  env.KDF = "argon2id";
  env.SaltB64 = core::Base64Encode(salt->span());
  env.Argon2Time = kArgon2Passes;
  env.Argon2MemoryKiB = kArgon2MemoryKiB;
  env.Argon2Threads = kArgon2Parallelism;
  env.UpdatedAt = now.UTC();
  // The version given here must equal env.KeyVersion, because unlocking builds the associated data
  // from the envelope.
  auto wrapped = seal(passKey->span(), envelopeAAD(labels::kRolePassphrase, 1), dek->span(), rnd);
  if (!wrapped) return core::Fail(wrapped.error());
  env.DEKNonceB64 = std::move(wrapped->NonceB64);
  env.WrappedDEKB64 = std::move(wrapped->CiphertextB64);
  auto recWrapped = seal(recoveryKey->span(), envelopeAAD(labels::kRoleRecovery, 1), dek->span(), rnd);
  if (!recWrapped) return core::Fail(recWrapped.error());
  env.RecoveryNonceB64 = std::move(recWrapped->NonceB64);
  env.RecoveryWrappedDEKB64 = std::move(recWrapped->CiphertextB64);
  // The data key is moved out only now, after both seals have read it.
  out.DataKey = std::move(*dek);
  out.RecoveryKey = std::move(*recovery);
  return out;
}

core::Result<core::SecretBytes> unwrapDEK(std::span<const std::uint8_t> key, std::string_view aad,
                                          std::string_view nonceB64, std::string_view wrappedB64) {
  // A 32-byte key and its 16-byte tag are 48 bytes, which is 64 Base64 characters without padding.
  if (wrappedB64.size() != 64) return core::Fail(ErrInvalidEnvelope());
  auto plain = openCiphertext(key, aad, nonceB64, wrappedB64);
  if (!plain || plain->size() != 32) return core::Fail(ErrWrongSyncKey());  // a wrong size wipes itself
  return std::move(*plain);
}

core::Result<core::SecretBytes> UnlockWithPassphrase(std::string_view passphrase, const KeyEnvelope& env) {
  // 88 characters is the Base64 length of the largest salt allowed, 64 bytes, and bounds the
  // decoding. A 65-byte salt also fits in 88 and is refused by DeriveKeyArgon2id instead.
  if (env.KeyVersion <= 0 || env.KDF != "argon2id" || env.SaltB64.size() > 88) {
    return core::Fail(ErrInvalidEnvelope());
  }
  auto salt = core::Base64Decode(env.SaltB64);
  if (!salt) return core::Fail(ErrInvalidEnvelope());
  auto key = DeriveKeyArgon2id(passphrase, *salt, env.Argon2Time, env.Argon2MemoryKiB, env.Argon2Threads);
  if (!key) return core::Fail(ErrInvalidEnvelope());
  return unwrapDEK(key->span(), envelopeAAD(labels::kRolePassphrase, env.KeyVersion), env.DEKNonceB64,
                   env.WrappedDEKB64);
}

core::Result<core::SecretBytes> UnlockWithRecoveryKey(std::string_view recoveryKey, const KeyEnvelope& env) {
  // The KDF name, salt and Argon2 numbers are not looked at, so damage to them does not stop the
  // recovery key from working.
  if (env.KeyVersion <= 0) return core::Fail(ErrInvalidEnvelope());
  auto key = recoveryKEK(recoveryKey);
  if (!key) return core::Fail(key.error());
  return unwrapDEK(key->span(), envelopeAAD(labels::kRoleRecovery, env.KeyVersion), env.RecoveryNonceB64,
                   env.RecoveryWrappedDEKB64);
}

std::array<std::uint8_t, 32> keyedHash(std::span<const std::uint8_t> key, std::string_view label,
                                       std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  // An empty key still needs a non-null pointer, since EVP_MAC_init takes a null key to mean that
  // none is being set.
  static const std::uint8_t kEmpty = 0;
  // Fetched once: the algorithm object is read-only and shared by all threads.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // Marks where the label ends, so "ab" with "c" and "a" with "bc" hash differently, as long as
  // labels hold no zero byte themselves.
  const std::uint8_t zero = 0;
  std::size_t len = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const std::uint8_t*>(label.data()), label.size()) == 1 &&
                  EVP_MAC_update(ctx, &zero, 1) == 1 &&
                  (data.empty() || EVP_MAC_update(ctx, data.data(), data.size()) == 1) &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  // HMAC-SHA256 fails only when OpenSSL itself cannot run; nothing here can
  // go on without it.
  if (!ok) std::abort();
  return out;
}

// With type and wire id in the label, equal contents in two records give different hashes.
std::string contentHash(std::span<const std::uint8_t> dataKey, std::string_view entityType, std::string_view wireID,
                        std::span<const std::uint8_t> plaintext) {
  std::string label(labels::kPrefix);
  label += labels::kContent;
  label += ':';
  label += entityType;
  label += ':';
  label += wireID;
  return core::HexEncode(keyedHash(dataKey, label, plaintext));
}

// The same data key, type and local id give the same wire id on every device, with no table to
// exchange. The type in the label keeps equal local ids of two types apart.
std::string wireIDHash(std::span<const std::uint8_t> dataKey, std::string_view entityType, std::string_view localID) {
  std::string label(labels::kPrefix);
  label += labels::kEntityID;
  label += ':';
  label += entityType;
  return core::HexEncode(keyedHash(dataKey, label, core::AsBytes(localID)));
}

core::Result<core::SecretBytes> DecryptEntity(std::span<const std::uint8_t> dataKey, std::string_view entityType,
                                              std::string_view wireID, std::string_view nonceB64,
                                              std::string_view ciphertextB64) {
  return openCiphertext(dataKey, entityAAD(entityType, wireID), nonceB64, ciphertextB64);
}

// Hashes the verifier's text, not the bytes it encodes. 32 bytes of SHA-256 become 43 characters
// without padding.
std::string pkceChallenge(std::string_view verifier) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return core::Base64Encode(std::span<const std::uint8_t>(md, len), core::B64::URLRaw);
}

core::Result<PKCE> GeneratePKCE(const RandomSource& rnd) {
  auto v = randomBytes(32, rnd);
  if (!v) return core::Fail(v.error());
  // A second, independent draw: State travels openly through the browser, and so must reveal
  // nothing about the verifier.
  auto s = randomBytes(32, rnd);
  if (!s) return core::Fail(s.error());
  PKCE out;
  out.Verifier = core::Base64Encode(v->span(), core::B64::URLRaw);
  out.State = core::Base64Encode(s->span(), core::B64::URLRaw);
  out.Challenge = pkceChallenge(out.Verifier);
  return out;
}

}  // namespace velsync
