// The sync engine over the in-memory remote: the first sync of a catalogue
// of 1,000 and 10,000 entities (pushed by one device, pulled by another) and
// a sync with nothing to do. Half of the entities are hosts, half their
// password secrets. The remote costs next to nothing, so the times are the
// engine's and the store's.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/core/id.h"
#include "internal/storage/store.h"
#include "internal/sync/engine.h"
#include "internal/vault/vault.h"
#include "tests/support/sync/memory_remote.h"
#include "tests/support/tempdir.h"

namespace {

core::Context Bg() { return core::Context::Background(); }

void check(const core::Status& st) {
  if (!st) throw std::runtime_error(st.error().Message());
}

struct Device {
  explicit Device(std::shared_ptr<testsupport::MemoryRemote> remote) {
    auto s = storage::Store::Open(Bg(), (dir / "velmora.db").string());
    if (!s) throw std::runtime_error(s.error().Message());
    store = std::move(*s);
    check(store->db().Exec(Bg(), "DELETE FROM snippets"));
    auto m = vault.InitDeviceMode(dir.path());
    if (!m) throw std::runtime_error(m.error().Message());
    engine = std::make_unique<velsync::Engine>(store.get(), &vault, "s3", "", std::move(remote));
  }

  void fill(int entities) {
    std::vector<storage::Statement> stmts;
    for (int i = 0; i < entities / 2; ++i) {
      core::Connection c;
      c.Name = "host-" + std::to_string(i);
      c.Host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      c.Username = "deploy";
      c.AuthType = "password";
      c.Tags = std::vector<std::string>{"prod"};
      c.CredentialSecretID = core::NewID("sec");
      auto secret = store->encryptedSecretStatement(&vault, c.CredentialSecretID, core::SecretKind::Password,
                                                    core::AsBytes("password-" + std::to_string(i)));
      if (!secret) throw std::runtime_error(secret.error().Message());
      stmts.push_back(std::move(*secret));
      stmts.push_back(store->connectionStatement(std::move(c)).second);
    }
    check(store->db().ExecTx(Bg(), stmts));
  }

  testsupport::TempDir dir{"velmora-bench"};
  vault::EnvelopeVault vault;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<velsync::Engine> engine;
};

// One remote with a set-up envelope, and the recovery key that opens it
// without the passphrase derivation.
struct Remote {
  std::shared_ptr<testsupport::MemoryRemote> remote = std::make_shared<testsupport::MemoryRemote>();
  std::string recovery;
  Remote() {
    Device first(remote);
    check(first.engine->Initialize(Bg(), "bench passphrase", &recovery));
  }
};

void BM_FirstSyncPush(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Remote r;
    Device d(r.remote);
    d.fill(n);
    check(d.engine->UnlockWithRecoveryKey(Bg(), r.recovery));
    state.ResumeTiming();
    check(d.engine->SyncOnce(Bg()));
  }
  state.counters["entities"] = n;
}
BENCHMARK(BM_FirstSyncPush)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstSyncPull(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Remote r;
  {
    Device source(r.remote);
    source.fill(n);
    check(source.engine->UnlockWithRecoveryKey(Bg(), r.recovery));
    check(source.engine->SyncOnce(Bg()));
  }
  for (auto _ : state) {
    state.PauseTiming();
    Device d(r.remote);
    check(d.engine->UnlockWithRecoveryKey(Bg(), r.recovery));
    state.ResumeTiming();
    check(d.engine->SyncOnce(Bg()));
  }
  state.counters["entities"] = n;
}
BENCHMARK(BM_FirstSyncPull)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NoOpSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Remote r;
  Device d(r.remote);
  d.fill(n);
  check(d.engine->UnlockWithRecoveryKey(Bg(), r.recovery));
  check(d.engine->SyncOnce(Bg()));
  const auto pushes = r.remote->PushBatches().size();
  for (auto _ : state) check(d.engine->SyncOnce(Bg()));
  if (r.remote->PushBatches().size() != pushes) state.SkipWithError("a no-op sync pushed");
  state.counters["entities"] = n;
}
BENCHMARK(BM_NoOpSync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The store's share of a no-op sync: reading every synchronisable row (the
// secrets opened) and the tracking rows, as the engine's push does once.
void BM_NoOpStoreReads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Remote r;
  Device d(r.remote);
  d.fill(n);
  for (auto _ : state) {
    auto entities = d.store->CollectSyncableEntities(Bg(), &d.vault);
    auto meta = d.store->ListSyncEntityMeta(Bg());
    if (!entities || !meta) state.SkipWithError("store read failed");
    benchmark::DoNotOptimize(entities);
  }
  state.counters["entities"] = n;
}
BENCHMARK(BM_NoOpStoreReads)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
