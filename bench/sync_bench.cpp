// Sync collection and commit at size: 10,000 hosts (with a password secret
// each) collected from velmora.db, and a commit of 10,000 entities.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <memory>

#include "internal/core/id.h"
#include "internal/storage/store.h"
#include "tests/support/tempdir.h"

namespace {

// Times reading all syncable entities out of a filled store, and committing them to a second one.
// source() builds the filled store once, with kEntities / 2 hosts and as many password secrets,
// sealed by its own BenchSealer. The commit benchmark collects from it outside the timed loop,
// wraps each entity in a SyncChange and writes the batch to a store of its own with another
// sealer.
constexpr int kEntities = 10000;

// AES-256-GCM under a random key with "id:kind" as associated data, as the
// vault seals.
class BenchSealer : public core::SecretSealer {
 public:
  core::Result<core::SealedSecret> Seal(std::string_view id, std::string_view kind,
                                        std::span<const std::uint8_t> plaintext) override {
    // The nonce is 12 random bytes, fresh for each call. GCM ciphertext is as long as the
    // plaintext, and the extra 16 bytes hold the tag: "password-0" takes 10 + 16 = 26 bytes.
    core::SealedSecret out{core::RandomBytes(12), core::Bytes(plaintext.size() + 16)};
    std::string aad = std::string(id) + ":" + std::string(kind);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), out.Nonce.data());
    // A null output buffer marks the input as associated data, which has to go in before any
    // plaintext.
    EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(c, out.Ciphertext.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(c, out.Ciphertext.data() + len, &len);
    // The tag exists only once the final call has run; it is stored right behind the ciphertext,
    // where Open looks for it.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.Ciphertext.data() + plaintext.size());
    EVP_CIPHER_CTX_free(c);
    return out;
  }
  core::Result<core::SecretBytes> Open(std::string_view id, std::string_view kind, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> ct) override {
    // Without the length check, ct.size() - 16 would wrap around to a huge size for a short input.
    if (nonce.size() != 12 || ct.size() < 16) return core::Fail("integrity");
    // Must be built exactly as in Seal: a ciphertext presented under another id or kind fails the
    // tag check.
    std::string aad = std::string(id) + ":" + std::string(kind);
    core::SecretBytes out(ct.size() - 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data());
    EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_DecryptUpdate(c, out.data(), &len, ct.data(), static_cast<int>(ct.size() - 16));
    // The expected tag has to be set before the final call, which compares it. The cast is there
    // because the control call takes a non-const pointer; the tag is only read.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ct.data() + ct.size() - 16));
    // out already holds decrypted bytes here, but they are returned only if this call confirms the
    // tag.
    int ok = EVP_DecryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_free(c);
    if (ok != 1) return core::Fail("integrity");
    return out;
  }

 private:
  // Drawn per instance, so what one sealer seals another cannot open.
  core::Bytes key_ = core::RandomBytes(32);
};

std::unique_ptr<storage::Store> openStore(const testsupport::TempDir& dir) {
  auto s = storage::Store::Open(core::Context::Background(), (dir / "velmora.db").string());
  if (!s) throw std::runtime_error(s.error().Message());
  return std::move(*s);
}

struct Source {
  // Member order matters: store's initializer uses dir, and destruction runs in reverse, store
  // first.
  testsupport::TempDir dir{"velmora-bench"};
  BenchSealer vault;
  std::unique_ptr<storage::Store> store = openStore(dir);

  Source() {
    std::vector<storage::Statement> stmts;
    for (int i = 0; i < kEntities / 2; ++i) {
      core::Connection c;
      c.Name = "host-" + std::to_string(i);
      c.Host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      c.Tags = std::vector<std::string>{"prod"};
      // Set before c is moved away below, because the secret's statement and the host must carry
      // the same ID.
      c.CredentialSecretID = core::NewID("sec");
      auto secret = store->encryptedSecretStatement(&vault, c.CredentialSecretID, core::SecretKind::Password,
                                                    core::AsBytes("password-" + std::to_string(i)));
      if (!secret) throw std::runtime_error(secret.error().Message());
      stmts.push_back(std::move(*secret));
      stmts.push_back(store->connectionStatement(std::move(c)).second);
    }
    auto st = store->db().ExecTx(core::Context::Background(), stmts);
    if (!st) throw std::runtime_error(st.error().Message());
  }
};

Source& source() {
  static Source s;
  return s;
}

void BM_CollectSyncableEntities(benchmark::State& state) {
  auto& s = source();
  for (auto _ : state) {
    auto list = s.store->CollectSyncableEntities(core::Context::Background(), &s.vault);
    if (!list || list->size() < static_cast<std::size_t>(kEntities)) state.SkipWithError("collect failed");
    benchmark::DoNotOptimize(list);
  }
  state.counters["entities"] = kEntities;
}
BENCHMARK(BM_CollectSyncableEntities)->Unit(benchmark::kMillisecond);

// Writes every collected entity (half of them secrets, re-sealed under the
// target's key) with its metadata into a second store in one commit.
void BM_CommitSyncChanges(benchmark::State& state) {
  auto& s = source();
  auto list = s.store->CollectSyncableEntities(core::Context::Background(), &s.vault);
  if (!list) {
    state.SkipWithError("collect failed");
    return;
  }
  std::vector<storage::SyncChange> changes;
  for (const auto& e : *list) {
    storage::SyncChange c;
    c.Entity = e;
    // Type, ID and update time come from the entity; the other fields are the same for every
    // change.
    c.Meta = storage::SyncEntityMeta{e.EntityType, e.EntityID, 1, "hash", false, e.UpdatedAt};
    changes.push_back(std::move(c));
  }
  testsupport::TempDir dir("velmora-bench");
  auto target = openStore(dir);
  BenchSealer targetVault;
  for (auto _ : state) {
    // The first iteration writes into a newly opened store; later ones commit the same changes
    // over the rows already there.
    auto st = target->CommitSyncChanges(core::Context::Background(), &targetVault, std::nullopt, changes);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  // Counts what was really collected, which the check-free loop above takes over one to one.
  state.counters["entities"] = static_cast<double>(changes.size());
}
BENCHMARK(BM_CommitSyncChanges)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
