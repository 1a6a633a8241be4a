// The UI thread's share of saving one host with 20,000 hosts in the catalogue
// (the host editor's save, from the click to the closed editor). Only the time
// the UI thread spends in the save's own code and in its queued closures is
// counted; the store write runs in the Controller's task group meanwhile.
// BM_FullReload is what a save cost the UI thread when it read the whole
// catalogue again there. One frame at 60 Hz is 16.7 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/storage/store.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/tempdir.h"

namespace {

constexpr int kHosts = 20000;
using Clock = std::chrono::steady_clock;

struct Desktop {
  testsupport::TempDir dir{"velmora-catalog-bench"};
  std::shared_ptr<workspace::Controller> c;

  Desktop() {
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    {
      auto s = storage::Store::Open(core::Context::Background(), (data / "velmora.db").string());
      if (!s) throw std::runtime_error(s.error().Message());
      std::vector<storage::Statement> stmts;
      for (int i = 0; i < kHosts; ++i) {
        core::Connection conn;
        conn.Name = "host-" + std::to_string(i);
        conn.Host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        conn.Username = "ops";
        conn.AuthType = "agent";
        conn.Tags = std::vector<std::string>{"prod", "zone-" + std::to_string(i % 7)};
        conn.Favorite = i % 50 == 0;
        conn.SortOrder = i % 5;
        stmts.push_back((*s)->connectionStatement(std::move(conn)).second);
      }
      if (auto st = (*s)->db().ExecTx(core::Context::Background(), stmts); !st)
        throw std::runtime_error(st.error().Message());
      (void)(*s)->Close();
    }
    auto r = workspace::NewController(core::Context::Background(), data.string());
    if (!r) throw std::runtime_error(r.error().Message());
    c = *r;
    c->LoadCatalogNow(core::Context::Background());
  }
  ~Desktop() { c->Close(); }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_SaveHostUIThread(benchmark::State& state) {
  auto& d = desktop();
  auto& c = *d.c;
  std::size_t i = 0;
  for (auto _ : state) {
    core::Connection conn = c.Connections[(i++ * 7919) % c.Connections.size()];
    workspace::OpenEditHostModal(c, conn);
    workspace::hostsState(c).HostForm.Name = conn.Name + "-x";
    auto t0 = Clock::now();
    workspace::runHostFormAction(c, false, false);
    auto ui = Clock::now() - t0;
    while (c.HostModalOpen) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      t0 = Clock::now();
      c.UI.Drain();
      ui += Clock::now() - t0;
    }
    state.SetIterationTime(std::chrono::duration<double>(ui).count());
  }
  state.counters["hosts"] = double(c.Connections.size());
}
BENCHMARK(BM_SaveHostUIThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_FullReload(benchmark::State& state) {
  auto& c = *desktop().c;
  for (auto _ : state) c.LoadCatalogNow(core::Context::Background());
  state.counters["hosts"] = double(c.Connections.size());
}
BENCHMARK(BM_FullReload)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
