// Shared pieces of the vault's start-up tests: a store and a vault brought up
// from a data directory as a program starts, and a sealed secret used on it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "internal/core/encoding.h"
#include "internal/vault/startup.h"

namespace vault::testing {

struct Started {
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<EnvelopeVault> vault = std::make_unique<EnvelopeVault>();
  StartState state;
  // What failed, prefixed "open: ", "start: " or "unlock: "; empty when the
  // vault is up.
  std::string error;
};

inline Started Start(const std::filesystem::path& data) {
  Started s;
  const auto ctx = core::Context::Background();
  auto store = storage::Store::Open(ctx, (data / "velmora.db").string());
  if (!store) {
    s.error = "open: " + store.error().Message();
    return s;
  }
  s.store = std::move(*store);
  auto st = StartFromStore(ctx, *s.store, *s.vault, data);
  if (!st) {
    s.error = "start: " + st.error().Message();
    return s;
  }
  s.state = std::move(*st);
  if (s.state.unlock_error) s.error = "unlock: " + s.state.unlock_error->Message();
  return s;
}

// Starts on `data`, seals `plain` as secret `id` when `seal` is set, and reads
// it back; returns what failed, or nothing.
inline std::string StartAndUse(const std::filesystem::path& data, const std::string& id, const std::string& plain,
                               bool seal) {
  Started s = Start(data);
  if (!s.error.empty()) return s.error;
  const auto ctx = core::Context::Background();
  if (seal) {
    auto put = s.store->PutSecret(ctx, s.vault.get(), id, core::SecretKind::Password, core::AsBytes(plain));
    if (!put) return "seal: " + put.error().Message();
  }
  auto got = s.store->GetSecret(ctx, s.vault.get(), id, core::SecretKind::Password);
  if (!got) return "read: " + got.error().Message();
  return got->view() == plain ? "" : "wrong secret";
}

}  // namespace vault::testing
