// Shared pieces of the storage tests: a store on a fresh temporary file, a
// sealer with real AES-256-GCM under a random key, and raw SQLite access for
// setting up and inspecting files behind the store's back.
#pragma once

#include <openssl/evp.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/id.h"
#include "internal/storage/store.h"
#include "tests/support/tempdir.h"

namespace storage::testing {

inline core::Context Bg() { return core::Context::Background(); }

// prefix, "_" and 16 lower-case hexadecimal digits.
inline bool IsID(const std::string& id, const std::string& prefix) {
  if (id.size() != prefix.size() + 17 || !id.starts_with(prefix + "_")) return false;
  for (char c : id.substr(prefix.size() + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// AES-256-GCM with associated data "id:kind", like the envelope vault.
class TestSealer : public core::SecretSealer {
 public:
  TestSealer() : key_(core::RandomBytes(32)) {}
  bool locked = false;

  core::Result<core::SealedSecret> Seal(std::string_view id, std::string_view kind,
                                        std::span<const std::uint8_t> plaintext) override {
    if (locked) return core::Fail(core::ErrVaultLocked());
    ++seals;
    core::SealedSecret out;
    out.Nonce = core::RandomBytes(12);
    std::string aad = std::string(id) + ":" + std::string(kind);
    out.Ciphertext.resize(plaintext.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), out.Nonce.data());
    EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(c, out.Ciphertext.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(c, out.Ciphertext.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.Ciphertext.data() + plaintext.size());
    EVP_CIPHER_CTX_free(c);
    return out;
  }

  core::Result<core::SecretBytes> Open(std::string_view id, std::string_view kind, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> ct) override {
    if (locked) return core::Fail(core::ErrVaultLocked());
    if (nonce.size() != 12 || ct.size() < 16) return core::Fail(Integrity());
    std::string aad = std::string(id) + ":" + std::string(kind);
    core::SecretBytes out(ct.size() - 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data());
    EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_DecryptUpdate(c, out.data(), &len, ct.data(), static_cast<int>(ct.size() - 16));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ct.data() + ct.size() - 16));
    int ok = EVP_DecryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_free(c);
    if (ok != 1) return core::Fail(Integrity());
    return out;
  }

  static const core::Error& Integrity() {
    static const core::Error e("vault: 密文完整性或 AAD 校验失败");
    return e;
  }

  int seals = 0;

 private:
  core::Bytes key_;
};

// A raw connection for arranging and inspecting database files: another
// process's, which waits for locks as any program would (without that, its
// COMMIT fails whenever the store's connection holds a read lock for an
// instant while it waits for the write lock, and the raw transaction stays
// open).
class RawDB {
 public:
  explicit RawDB(const std::filesystem::path& p) {
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << p;
    sqlite3_busy_timeout(db_, 30000);
  }
  ~RawDB() { sqlite3_close(db_); }
  // Runs statements; returns the error text or "".
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err != nullptr ? err : "error";
      sqlite3_free(err);
      return e;
    }
    return "";
  }
  // The first column of every row as text ("NULL" for null).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string& sql) {
    auto c = Column(sql);
    return c.empty() ? "" : c.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// A store on a fresh file inside a temporary data directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "data" / "velmora.db").string();
    auto s = Store::Open(Bg(), path_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  Store& store() { return *store_; }
  const std::string& path() const { return path_; }

  testsupport::TempDir dir_{"velmora-storage"};
  std::string path_;
  std::unique_ptr<Store> store_;
};

}  // namespace storage::testing
