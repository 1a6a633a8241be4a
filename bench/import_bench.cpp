// Reading ~/.ssh/config at size: 10,000, 20,000 and 100,000 hosts (the last
// about 11 MB) through the reader, with the time per host, which stays flat
// as the file grows (the reader is linear in the file); and estate files
// whose wildcard and Match blocks grow with them, from 10,000 to 100,000
// hosts (4,000 such blocks), which stay linear too.
//
// The UI thread while the multi-source dialog scans and imports 100,000
// hosts: its longest single step stays within a frame (16.7 ms).
//
// Importing hosts into the catalogue at size: 20,000 hosts into an empty
// velmora.db, and 200 more into a catalogue of 20,000, as the import dialogs
// store them now (one lookup pass, one transaction) and as they used to (one
// merge call per host, each listing the whole catalogue). The per-host path
// is quadratic, so it runs at the sizes given by VELMORA_IMPORT_BENCH_SLOW
// (a comma-separated list, default 1000,4000); setting it to 20000 measures
// the old way at full size (minutes).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <sstream>

#include "bench/headless_window.h"
#include "internal/importer/sshconfig.h"
#include "internal/storage/store.h"
#include "internal/ui/importer/imports.h"
#include "tests/support/sshconfig_corpus.h"
#include "tests/support/tempdir.h"

namespace {

// range(0): hosts in the file.
void BM_ReadSSHConfig(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testsupport::TempDir dir("velmora-sshconfig-bench");
  const auto path = dir / "config";
  const std::string text = testsupport::LargeSSHConfig(n);
  testsupport::WriteFile(path, text);
  const auto env = importer::SSHConfigEnv::Current();
  for (auto _ : state) {
    auto hosts = importer::ParseSSHConfigFile(path.string(), env);
    if (!hosts || hosts->size() != static_cast<std::size_t>(n)) state.SkipWithError("read failed");
  }
  state.counters["hosts"] = n;
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  // Seconds per host (shown with its unit prefix, e.g. 1.5u).
  state.counters["per_host"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadSSHConfig)->Arg(10000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// range(0): hosts in an estate file whose wildcard and Match blocks grow
// with it (one per 25 hosts: 4,000 at 100,000 hosts). The goal: 100,000
// hosts in under 5 s, the time per host flat from 10,000 up.
void BM_ReadEstateSSHConfig(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testsupport::TempDir dir("velmora-sshconfig-bench");
  const auto path = dir / "config";
  const std::string text = testsupport::EstateSSHConfig(n);
  testsupport::WriteFile(path, text);
  const auto env = importer::SSHConfigEnv::Current();
  for (auto _ : state) {
    auto hosts = importer::ParseSSHConfigFile(path.string(), env);
    if (!hosts || hosts->size() != static_cast<std::size_t>(n)) state.SkipWithError("read failed");
  }
  state.counters["hosts"] = n;
  state.counters["blocks"] = n / 25;
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["per_host"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadEstateSSHConfig)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

core::Connection importedHost(int i) {
  core::Connection c;
  c.Name = "host-" + std::to_string(i);
  c.Host =
      "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  c.Port = 22;
  c.Username = "ops";
  c.GroupName = "SSH Config";
  c.AuthType = "agent";
  c.KeepAliveSec = 15;
  return c;
}

std::vector<core::Connection> hosts(int from, int count) {
  std::vector<core::Connection> out;
  for (int i = from; i < from + count; ++i) out.push_back(importedHost(i));
  return out;
}

struct Catalogue {
  testsupport::TempDir dir{"velmora-import-bench"};
  std::unique_ptr<storage::Store> store;
  explicit Catalogue(int existing) {
    auto s = storage::Store::Open(core::Context::Background(), (dir / "velmora.db").string());
    if (!s) throw std::runtime_error(s.error().Message());
    store = std::move(*s);
    if (existing > 0) {
      auto r = store->UpsertImportedConnections(core::Context::Background(), hosts(0, existing));
      if (!r) throw std::runtime_error(r.error().Message());
    }
  }
};

double threadCPUms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

using benchsupport::Window;

// range(0): hosts. The multi-source dialog scanning an estate configuration
// of that many hosts and importing them all, with this thread as the UI
// thread: a frame of the dialog between the steps, as the window draws
// them. Reported: the longest single piece of UI-thread work (a frame, a
// posted result, the click), which must stay within a frame, in time and in
// CPU time, and the UI thread's CPU time in all.
void BM_ImportUIThread(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double longest = 0, longestCPU = 0, cpu = 0;
  for (auto _ : state) {
    testsupport::TempDir dir("velmora-import-ui-bench");
    const auto path = dir / "config";
    testsupport::WriteFile(path, testsupport::EstateSSHConfig(n));
    auto made = workspace::NewController(core::Context::Background(), (dir / "data").string());
    if (!made) {
      state.SkipWithError("no controller");
      break;
    }
    auto c = *made;
    workspace::InstallImports(*c);
    Window ui;
    const theme::Palette palette = c->workspacePalette(true);
    auto& m = workspace::importsState(*c).MultiImport;
    const double start = threadCPUms();
    auto step = [&](const std::function<void()>& fn) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = threadCPUms();
      fn();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      longest = std::max(longest, ms);
      longestCPU = std::max(longestCPU, threadCPUms() - c0);
    };
    auto runUntil = [&](const std::function<bool()>& done) {
      while (!done()) {
        step([&] {
          ui.Draw([&](workspace::Frame& f) { c->Hooks.modalSlots[workspace::ModalSlot::MultiImport](f, palette); });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        step([&] { c->UI.Drain(); });
      }
    };
    step([&] { workspace::OpenMultiImportModal(*c); });
    step([&] { workspace::ScanMultiImportPathAsync(*c, path.string(), std::string(importer::KindSSHConfig)); });
    runUntil([&] { return !m.Scanning; });
    if (m.Candidates.size() != static_cast<std::size_t>(n)) state.SkipWithError("scan failed");
    // The click on 导入所选主机, as the dialog makes it.
    step([&] { workspace::ConfirmMultiImportSelectionAsync(*c); });
    runUntil([&] { return !m.Importing; });
    if (c->Connections.size() != static_cast<std::size_t>(n)) state.SkipWithError("import failed");
    cpu = threadCPUms() - start;
    c->Close();
  }
  state.counters["hosts"] = n;
  state.counters["longest_ui_step_ms"] = longest;
  // The same step's work alone: on a busy machine the time above also
  // holds the waits for a CPU.
  state.counters["longest_ui_step_cpu_ms"] = longestCPU;
  state.counters["ui_cpu_ms"] = cpu;
}
BENCHMARK(BM_ImportUIThread)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// range(0): hosts already stored; range(1): hosts imported.
void BM_ImportBatch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Catalogue c(static_cast<int>(state.range(0)));
    auto batch = hosts(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    state.ResumeTiming();
    auto r = c.store->UpsertImportedConnections(core::Context::Background(), std::move(batch));
    if (!r || r->size() != static_cast<std::size_t>(state.range(1))) state.SkipWithError("import failed");
  }
  state.counters["hosts"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_ImportBatch)->Args({0, 20000})->Args({20000, 200})->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportOneByOne(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Catalogue c(static_cast<int>(state.range(0)));
    auto batch = hosts(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    state.ResumeTiming();
    for (auto& h : batch) {
      auto r = c.store->UpsertImportedConnection(core::Context::Background(), std::move(h));
      if (!r) {
        state.SkipWithError("import failed");
        break;
      }
    }
  }
  state.counters["hosts"] = static_cast<double>(state.range(1));
}

void slowSizes(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("VELMORA_IMPORT_BENCH_SLOW");
  std::stringstream in(env && *env ? env : "1000,4000");
  for (std::string n; std::getline(in, n, ',');) b->Args({0, std::stoi(n)});
}
BENCHMARK(BM_ImportOneByOne)->Apply(slowSizes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
