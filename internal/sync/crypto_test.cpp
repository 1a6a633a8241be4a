/*
 * Checks sync cryptography in two ways: against fixed outputs that must never change, and by
 * properties that hold for any random input. The fixed envelope is reproducible because a counting
 * source replaces the random generator and the time is passed in. The other tests make envelopes
 * or seals with system randomness, then damage one part at a time and check which error comes
 * back. That error matters as much as the failure, since it separates a malformed envelope from a
 * wrong key and from altered data.
 */
#include "internal/sync/crypto.h"

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "internal/sync/crypto_labels.h"

namespace velsync {
namespace {

// Successive byte values 0, 1, 2, ... across calls: fixed "random" input for
// the pinned vectors.
RandomSource counterRandom() {
  // Held by shared pointer because a std::function may be copied on its way down; all copies then
  // go on with one sequence instead of each starting again at 0. The byte wraps to 0 after 255.
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*next)++;
    return core::Ok();
  };
}

// Counts up from `from`, wrapping past 255: seq(32, 0x10) is 10 to 2f in hexadecimal.
core::Bytes seq(std::size_t n, std::uint8_t from = 0) {
  core::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

std::string hexOf(const core::SecretBytes& b) { return core::HexEncode(b.span()); }

// The texts every device must share; changing any of them cuts devices off
// from each other's data.
TEST(SyncCrypto, PinnedLabelsAndAssociatedData) {
  EXPECT_EQ(envelopeAAD(labels::kRolePassphrase, 1), "velmora.sync:envelope:passphrase:1");
  // A two-digit version shows that the number is written in plain decimal.
  EXPECT_EQ(envelopeAAD(labels::kRoleRecovery, 12), "velmora.sync:envelope:recovery:12");
  EXPECT_EQ(entityAAD("connection", "ab12"), "velmora.sync:connection:ab12");
  EXPECT_EQ(labels::kConflictCopyKind, "sync_conflict_copy");
  EXPECT_EQ(labels::kConflictLocalTag, "#local");
  EXPECT_EQ(labels::kConflictRemoteTag, "#remote");
  EXPECT_EQ(labels::kSnapshotLabel, "snapshot-label");
  EXPECT_EQ(labels::kSnapshotLabelVersion, "m1");
  EXPECT_EQ(labels::kSnapshotBody, "snapshot-body");

  // Keyed hashes under the key 00 01 .. 1f, computed independently as
  // HMAC-SHA256(key, label || 0x00 || data).
  const core::Bytes key = seq(32);
  const std::string wire = wireIDHash(key, "connection", "conn_1");
  EXPECT_EQ(wire, "3e9d805aaac09d8fc346b8d65d58823ec52f2a92f722891fadf298f160e90f47");
  // Uses the wire id computed just above in its label, so a change to the id hash breaks this
  // value too.
  EXPECT_EQ(contentHash(key, "connection", wire,
                        core::AsBytes(R"({"deleted":false,"id":"conn_1","payload":{"id":"conn_1"}})")),
            "c802e189a42ff4bfd8c586dce0211eeff6393d5eff39265feead34fab134c970");
  auto kek = recoveryKEK("VELM-AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY");
  ASSERT_TRUE(kek);
  EXPECT_EQ(hexOf(*kek), "f65b06d95ad1ced79ba3080f61f7ccd2e2155c4160639b593db23bbdd4a0687c");
}

TEST(SyncCrypto, PinnedEnvelopeOpensWithPassphraseAndRecoveryKey) {
  auto made = CreateKeyEnvelope("correct horse battery", counterRandom(), Time::FromUnixMillis(1700000000000));
  ASSERT_TRUE(made) << made.error().Message();
  // Salt 00..0f, data key 10..2f, recovery bytes 30..48, then the two nonces.
  EXPECT_EQ(hexOf(made->DataKey), core::HexEncode(seq(32, 0x10)));
  EXPECT_EQ(made->RecoveryKey, "VELM-GAYT-EMZU-GU3D-OOBZ-HI5T-YPJ6-H5AE-CQSD-IRCU-MR2I");
  // Compared as one text, which pins member names, their order and the time format along with the
  // values. After 16 + 32 + 25 bytes the counter stands at 49 hexadecimal, so the nonces are 49 to
  // 54 and 55 to 60.
  EXPECT_EQ(EncodeJSON(made->Envelope),
            R"({"key_version":1,"kdf":"argon2id","salt_b64":"AAECAwQFBgcICQoLDA0ODw==","argon2_time":3,)"
            R"("argon2_memory_kib":65536,"argon2_threads":4,)"
            R"("wrapped_dek_b64":"3nIZPRqhOl1RcO7ExeGFluQ5Q8vLLqXlgPOL/0UcAVqkvysMHesoIDRP1L+EvmFj",)"
            R"("dek_nonce_b64":"SUpLTE1OT1BRUlNU",)"
            R"("recovery_wrapped_dek_b64":"ADJLtfZoXiv9mM9WaUkUP4gguEk5FuCvj0dy2rRcxZnozdL0UhaUk+/+dcRvFDWh",)"
            R"("recovery_nonce_b64":"VVZXWFlaW1xdXl9g","updated_at":"2023-11-14T22:13:20Z"})");
  auto byRecovery = UnlockWithRecoveryKey(made->RecoveryKey, made->Envelope);
  ASSERT_TRUE(byRecovery);
  EXPECT_EQ(*byRecovery, made->DataKey);

  auto dek = UnlockWithPassphrase("correct horse battery", made->Envelope);
  ASSERT_TRUE(dek) << dek.error().Message();
  EXPECT_EQ(*dek, made->DataKey);
  // A trailing space and a capital letter each count as a different passphrase: nothing is trimmed
  // or case-folded before derivation.
  for (const char* wrong : {"correct horse battery ", "Correct horse battery", "x"}) {
    auto dek = UnlockWithPassphrase(wrong, made->Envelope);
    ASSERT_FALSE(dek) << wrong;
    EXPECT_TRUE(dek.error().Is(ErrWrongSyncKey())) << wrong;
  }
}

TEST(SyncCrypto, RecoveryKeyFormAndParsing) {
  auto made = CreateKeyEnvelope("pass", SystemRandom, Time::Now());
  ASSERT_TRUE(made);
  const std::string& key = made->RecoveryKey;
  ASSERT_EQ(key.size(), 54u);
  ASSERT_TRUE(key.starts_with("VELM"));
  // Hyphens stand at 4, 9 and so on to 49, each followed by four characters of the base32
  // alphabet, A to Z and 2 to 7.
  for (std::size_t i = 4; i < key.size(); i += 5) {
    EXPECT_EQ(key[i], '-');
    for (std::size_t k = i + 1; k < i + 5; ++k) {
      EXPECT_TRUE((key[k] >= 'A' && key[k] <= 'Z') || (key[k] >= '2' && key[k] <= '7')) << key;
    }
  }
  std::string lower = key;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : key) {
    if (c != '-') bare += c;
  }
  // Case, hyphens and outer white space may vary; each form must yield the same data key.
  for (const std::string& ok : {key, lower, bare, "  " + key + "\n", "\t" + lower + " \r\n"}) {
    auto dek = UnlockWithRecoveryKey(ok, made->Envelope);
    ASSERT_TRUE(dek) << ok;
    EXPECT_EQ(*dek, made->DataKey);
  }
  std::string other = key;
  // Swaps the first character after the first hyphen for another valid one. The text keeps a
  // correct form, so only the failed unwrapping can reject it.
  other[5] = other[5] == 'A' ? 'B' : 'A';
  // In order: a space inside, one character short, one too many, a wrong prefix, a well-formed but
  // different key, the digit 1 that base32 lacks, and nothing at all. All give the same error, so
  // a caller cannot tell a typing slip from a wrong key.
  for (const std::string& bad :
       {key.substr(0, 9) + " " + key.substr(9), key.substr(0, 53), key + "A", "VELX" + key.substr(4), other,
        std::string("VELM-1111") + key.substr(9), std::string()}) {
    auto dek = UnlockWithRecoveryKey(bad, made->Envelope);
    ASSERT_FALSE(dek) << bad;
    EXPECT_TRUE(dek.error().Is(ErrWrongSyncKey())) << bad;
  }
}

TEST(SyncCrypto, EnvelopeParameterBounds) {
  auto made = CreateKeyEnvelope("pass", SystemRandom, Time::Now());
  ASSERT_TRUE(made);
  const auto saltOf = [](std::size_t n) { return core::Base64Encode(seq(n)); };
  struct Case {
    const char* name;
    std::function<void(KeyEnvelope&)> edit;
  };
  // Each edit spoils one member of a fresh copy, so a failure points at that member. The 31 KiB
  // case depends on the envelope's parallelism of 4, whose floor is 32.
  const Case cases[] = {
      {"parallelism 0", [](KeyEnvelope& e) { e.Argon2Threads = 0; }},
      {"parallelism 17", [](KeyEnvelope& e) { e.Argon2Threads = 17; }},
      {"memory 262145", [](KeyEnvelope& e) { e.Argon2MemoryKiB = 262145; }},
      {"memory below 8x", [](KeyEnvelope& e) { e.Argon2MemoryKiB = 31; }},
      {"passes 0", [](KeyEnvelope& e) { e.Argon2Time = 0; }},
      {"passes 13", [](KeyEnvelope& e) { e.Argon2Time = 13; }},
      {"salt 7", [&](KeyEnvelope& e) { e.SaltB64 = saltOf(7); }},
      {"salt 65", [&](KeyEnvelope& e) { e.SaltB64 = saltOf(65); }},
      {"salt not Base64", [](KeyEnvelope& e) { e.SaltB64 = "!!!!"; }},
      {"kdf argon2i", [](KeyEnvelope& e) { e.KDF = "argon2i"; }},
  };
  for (const auto& c : cases) {
    KeyEnvelope env = made->Envelope;
    c.edit(env);
    auto dek = UnlockWithPassphrase("pass", env);
    ASSERT_FALSE(dek) << c.name;
    EXPECT_TRUE(dek.error().Is(ErrInvalidEnvelope())) << c.name;
    // The recovery wrap does not depend on those members.
    EXPECT_TRUE(UnlockWithRecoveryKey(made->RecoveryKey, env)) << c.name;
  }
  // The bounds themselves are accepted by the derivation.
  EXPECT_TRUE(DeriveKeyArgon2id("p", seq(8), 1, 8, 1));
  // 16 lanes need 16 * 8 = 128 KiB, so 128 is the lowest value accepted and 127 on the next line
  // is refused.
  EXPECT_TRUE(DeriveKeyArgon2id("p", seq(64), 1, 128, 16));
  EXPECT_FALSE(DeriveKeyArgon2id("p", seq(64), 1, 127, 16));

  KeyEnvelope v0 = made->Envelope;
  v0.KeyVersion = 0;
  EXPECT_TRUE(UnlockWithPassphrase("pass", v0).error().Is(ErrInvalidEnvelope()));
  EXPECT_TRUE(UnlockWithRecoveryKey(made->RecoveryKey, v0).error().Is(ErrInvalidEnvelope()));
  // Another version's associated data does not open the wraps.
  KeyEnvelope v2 = made->Envelope;
  // Version 2 is valid in itself, so the envelope passes its checks and fails only when the wrap
  // is authenticated; hence the wrong-key error and not the invalid-envelope one.
  v2.KeyVersion = 2;
  EXPECT_TRUE(UnlockWithRecoveryKey(made->RecoveryKey, v2).error().Is(ErrWrongSyncKey()));
}

TEST(SyncCrypto, DamagedWrapsAndCiphertexts) {
  auto made = CreateKeyEnvelope("pass", SystemRandom, Time::Now());
  ASSERT_TRUE(made);
  KeyEnvelope shortWrap = made->Envelope;
  // 63 characters fail the length check in unwrapDEK, which reports the envelope as invalid.
  shortWrap.WrappedDEKB64.pop_back();
  EXPECT_TRUE(UnlockWithPassphrase("pass", shortWrap).error().Is(ErrInvalidEnvelope()));
  KeyEnvelope tampered = made->Envelope;
  // The replacement is a valid Base64 character and the length stays at 64, so this gets as far as
  // the authentication tag and comes back as a wrong key.
  tampered.WrappedDEKB64[10] = tampered.WrappedDEKB64[10] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(UnlockWithPassphrase("pass", tampered).error().Is(ErrWrongSyncKey()));
  tampered = made->Envelope;
  tampered.RecoveryNonceB64[3] = tampered.RecoveryNonceB64[3] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(UnlockWithRecoveryKey(made->RecoveryKey, tampered).error().Is(ErrWrongSyncKey()));

  const core::Bytes key = seq(32);
  auto sealed = seal(key, "aad", core::AsBytes("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->NonceB64.size(), 16u);
  EXPECT_EQ(openCiphertext(key, "aad", sealed->NonceB64, sealed->CiphertextB64)->view(), "hello");
  // In order: a nonce text one character short, one too long, one of the right length that decodes
  // to 11 bytes, a ciphertext that is not Base64, and associated data that differs in one letter.
  for (auto [nonce, ct, aad] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {sealed->NonceB64.substr(1), sealed->CiphertextB64, "aad"},
           {sealed->NonceB64 + "A", sealed->CiphertextB64, "aad"},
           {"AAAAAAAAAAAAAAA=", sealed->CiphertextB64, "aad"},
           {sealed->NonceB64, "###", "aad"},
           {sealed->NonceB64, sealed->CiphertextB64, "aae"}}) {
    auto r = openCiphertext(key, aad, nonce, ct);
    ASSERT_FALSE(r) << nonce << " " << ct;
    EXPECT_TRUE(r.error().Is(ErrIntegrity()));
  }
  // Key lengths just below and just above 32 have an error of their own, because they are a
  // caller's mistake and not damaged data.
  EXPECT_TRUE(seal(seq(31), "a", {}).error().Is(errKeyLength()));
  EXPECT_TRUE(openCiphertext(seq(33), "a", sealed->NonceB64, sealed->CiphertextB64).error().Is(errKeyLength()));
}

TEST(SyncCrypto, EmptyPassphraseIsRefused) {
  // White space alone counts as empty, although spaces around other text are part of the
  // passphrase.
  for (const char* p : {"", "   ", "\t\n"}) {
    auto made = CreateKeyEnvelope(p);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), "sync: 请输入同步口令");
  }
}

TEST(SyncCrypto, PKCE) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto p = GeneratePKCE();
  ASSERT_TRUE(p);
  // 32 random bytes make 43 characters of unpadded Base64, the shortest verifier RFC 7636 allows.
  EXPECT_EQ(p->Verifier.size(), 43u);
  EXPECT_EQ(p->State.size(), 43u);
  EXPECT_NE(p->Verifier, p->State);
  // The URL alphabet has no "+", "/" or "=", so the values can go into a query string unescaped.
  for (const std::string& s : {p->Verifier, p->State, p->Challenge}) {
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(p->Challenge, pkceChallenge(p->Verifier));
  // A source that fails must stop the call, and its own message must come through unchanged.
  auto failing = GeneratePKCE([](std::span<std::uint8_t>) { return core::Status(core::Fail("no randomness")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "no randomness");
}

}  // namespace
}  // namespace velsync
