// Vault costs: a master-password unlock with the stored Argon2id parameters
// (3 passes, 64 MiB, 4 lanes), and sealing and opening 10,000 secrets.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/core/encoding.h"
#include "internal/vault/vault.h"
#include "tests/support/tempdir.h"

namespace {

// Times three vault operations, with set-up kept outside the timed loops. The unlock run reuses
// the metadata from one switch to a master password; the seal and open runs each work on one batch
// of generated secrets, with a device-mode vault in a temporary folder.
constexpr int kSecrets = 10000;

// Device mode has to be set up before the switch to a password. The callback only reports success,
// so the metadata is taken from the result and kept in memory for the unlocks.
struct PasswordVault {
  testsupport::TempDir dir{"vault-bench"};
  vault::Meta meta;
  PasswordVault() {
    vault::EnvelopeVault v;
    if (!v.InitDeviceMode(dir.path())) std::abort();
    auto r = v.SwitchToMasterPassword("bench password", dir.path(), 0, [](const vault::Meta&) { return core::Ok(); });
    if (!r.status) std::abort();
    meta = r.meta;
  }
};

void BM_UnlockWithPassword(benchmark::State& state) {
  static PasswordVault pv;
  for (auto _ : state) {
    // A new vault each round, so no unlock can profit from the state of the one before.
    vault::EnvelopeVault v;
    auto st = v.UnlockWithPassword("bench password", pv.meta);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(v.IsLocked());
  }
}
// Wall time, because the default CPU time counts only the calling thread and would miss work done
// on others.
BENCHMARK(BM_UnlockWithPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

struct Secrets {
  std::vector<std::string> ids;
  std::vector<std::string> values;
  Secrets() {
    for (int i = 0; i < kSecrets; ++i) {
      // The large base keeps each id 20 characters long, from sec_1000000000000000 to
      // sec_1000000000009999.
      ids.push_back("sec_" + std::to_string(1000000000000000 + i));
      values.push_back("password-" + std::to_string(i) + "-0123456789abcdef");
    }
  }
};

void BM_Seal10000(benchmark::State& state) {
  static Secrets s;
  testsupport::TempDir dir("vault-bench");
  vault::EnvelopeVault v;
  if (!v.InitDeviceMode(dir.path())) std::abort();
  for (auto _ : state) {
    for (int i = 0; i < kSecrets; ++i) {
      auto r = v.Seal(s.ids[i], "password", core::AsBytes(s.values[i]));
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration is a whole batch, so 3 iterations count as 30,000 items and the rate is per
  // secret, while the reported time is per batch.
  state.SetItemsProcessed(state.iterations() * kSecrets);
}
BENCHMARK(BM_Seal10000)->Unit(benchmark::kMillisecond);

void BM_Open10000(benchmark::State& state) {
  static Secrets s;
  testsupport::TempDir dir("vault-bench");
  vault::EnvelopeVault v;
  if (!v.InitDeviceMode(dir.path())) std::abort();
  std::vector<core::SealedSecret> sealed;
  // Sealed before the timed loop, in id order, so that sealed[i] belongs to s.ids[i] when it is
  // opened below.
  for (int i = 0; i < kSecrets; ++i) sealed.push_back(*v.Seal(s.ids[i], "password", core::AsBytes(s.values[i])));
  for (auto _ : state) {
    for (int i = 0; i < kSecrets; ++i) {
      auto r = v.Open(s.ids[i], "password", sealed[i].Nonce, sealed[i].Ciphertext);
      if (!r) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSecrets);
}
BENCHMARK(BM_Open10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
