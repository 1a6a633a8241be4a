// The host catalogue at size: listing and saving with 10,000 saved hosts in
// velmora.db on a real file.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/storage/store.h"
#include "tests/support/tempdir.h"

namespace {

// Times listing, re-saving and inserting connections against one store that already holds kHosts
// rows. The three benchmarks share the store behind catalogue(), which the first caller builds
// before its timed loop starts. Rows inserted by BM_SaveNewConnection stay there for whatever runs
// afterwards, so the size check in the listing is a lower bound.
constexpr int kHosts = 10000;

struct Catalogue {
  // Declared before store, so it is destroyed after it: the store is gone before the directory
  // object.
  testsupport::TempDir dir{"velmora-bench"};
  std::unique_ptr<storage::Store> store;

  Catalogue() {
    auto s = storage::Store::Open(core::Context::Background(), (dir / "velmora.db").string());
    if (!s) throw std::runtime_error(s.error().Message());
    store = std::move(*s);
    // One transaction for the fill; the benchmarks measure single calls.
    std::vector<storage::Statement> stmts;
    for (int i = 0; i < kHosts; ++i) {
      core::Connection c;
      c.Name = "host-" + std::to_string(i);
      // Splitting i at 250 keeps both octets in range and each address distinct: i = 9999 gives
      // 10.0.39.249.
      c.Host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      c.Username = "ops";
      c.Tags = std::vector<std::string>{"prod", "zone-" + std::to_string(i % 7)};
      c.JumpChain = std::vector<std::string>{"conn_bastion"};
      c.Favorite = i % 50 == 0;
      c.KeepAliveSec = 15;
      c.MonitorEnabled = true;
      stmts.push_back(store->connectionStatement(std::move(c)).second);
    }
    auto st = store->db().ExecTx(core::Context::Background(), stmts);
    if (!st) throw std::runtime_error(st.error().Message());
  }
};

Catalogue& catalogue() {
  // Built on the first call; if the constructor throws, the next call tries again.
  static Catalogue c;
  return c;
}

void BM_ListConnections(benchmark::State& state) {
  auto& c = catalogue();
  for (auto _ : state) {
    auto list = c.store->ListConnections(core::Context::Background());
    if (!list || list->size() < static_cast<std::size_t>(kHosts)) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  state.counters["hosts"] = static_cast<double>(kHosts);
}
BENCHMARK(BM_ListConnections)->Unit(benchmark::kMillisecond);

void BM_SaveConnection(benchmark::State& state) {
  auto& c = catalogue();
  auto list = c.store->ListConnections(core::Context::Background());
  if (!list) {
    state.SkipWithError("list failed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // A copy, so the snapshot keeps its old SortOrder: after one pass over the list the index
    // wraps and the same values are saved again.
    core::Connection conn = (*list)[i++ % list->size()];
    conn.SortOrder++;
    auto saved = c.store->SaveConnection(core::Context::Background(), std::move(conn));
    if (!saved) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveConnection)->Unit(benchmark::kMicrosecond);

void BM_SaveNewConnection(benchmark::State& state) {
  auto& c = catalogue();
  // Restarts at 0 whenever the library calls this function again, so names can repeat.
  int i = 0;
  for (auto _ : state) {
    core::Connection conn;
    conn.Name = "new-" + std::to_string(i++);
    conn.Host = "192.0.2.1";
    auto saved = c.store->SaveConnection(core::Context::Background(), std::move(conn));
    if (!saved) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveNewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
