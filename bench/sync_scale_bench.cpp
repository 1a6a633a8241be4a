// 10,000 hosts through storage servers nobody here wrote: Ceph's S3 gateway
// and lighttpd's WebDAV. One device pushes them all (its first sync), through
// a counting hop that tells how many bytes the push sent and how many of them
// were records; a fresh device pulls them straight from the server; then the
// first device syncs with nothing changed. Goals: the push sends at most 1.2
// times the records' bytes (the manifest is written once per sync), the pull
// from Ceph takes at most twice lighttpd's time, and a sync with nothing
// changed sends no write at all.
//
//   taskset -c 0-3 build/bench/sync_scale_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>

#include "internal/core/id.h"
#include "internal/storage/store.h"
#include "internal/sync/engine.h"
#include "internal/sync/s3.h"
#include "internal/sync/webdav.h"
#include "internal/vault/vault.h"
#include "tests/support/sync_peers.h"
#include "tests/support/tempdir.h"

namespace {

// Each run builds a Target, a recipe for making remotes on one server, and gives it to two
// Devices, each with its own store, vault and engine. Hosts go from the first device's store
// through the hop to the server, then from there into the second device's store. The servers and
// hops live as long as the process and are shared by later runs, so each run works under a new
// prefix and reads the hop's counters as differences. A failed step throws, which ends the
// benchmark.
core::Context Bg() { return core::Context::Background(); }

void check(const core::Status& st) {
  if (!st) throw std::runtime_error(st.error().Message());
}

using MakeRemote = std::function<std::shared_ptr<velsync::RemoteProvider>(const std::string& device, bool viaHop)>;

// `hop` is a borrowed pointer; the static shared_ptr in ceph() or lighttpd() owns the object, so
// it outlives every Target.
struct Target {
  std::string backend;
  MakeRemote make;
  testsupport::RetryingProxyPeer* hop = nullptr;
};

// The statics start the server and its hop on the first call and keep them for later ones; only
// `prefix` differs between calls. The lambda can use `hop` without capturing it because it is
// static, while `cfg` is copied in.
Target ceph(const std::string& prefix) {
  static auto peer = std::make_shared<testsupport::CephS3Peer>();
  static auto hop = std::make_shared<testsupport::RetryingProxyPeer>(peer->port());
  velsync::S3Config cfg;
  cfg.Endpoint = peer->endpoint();
  cfg.Bucket = testsupport::CephS3Peer::kBucket;
  cfg.Prefix = prefix;
  cfg.PathStyle = true;
  cfg.AccessKeyID = testsupport::CephS3Peer::kAccessKey;
  cfg.SecretKey = vault::SecretString(testsupport::CephS3Peer::kSecretKey);
  return {"s3",
          [cfg](const std::string& device, bool viaHop) {
            velsync::S3Config c = cfg;
            if (viaHop) c.Endpoint = hop->hopEndpoint();
            return std::shared_ptr<velsync::RemoteProvider>(*velsync::NewS3Provider(device, nullptr, c));
          },
          hop.get()};
}

Target lighttpd(const std::string& prefix) {
  static auto peer = std::make_shared<testsupport::LighttpdDavPeer>();
  static auto hop = std::make_shared<testsupport::RetryingProxyPeer>(peer->port());
  velsync::WebDAVConfig cfg;
  cfg.Endpoint = peer->url("/dav/");
  cfg.Prefix = prefix;
  cfg.Username = peer->user();
  cfg.Password = vault::SecretString(peer->password());
  return {"webdav",
          [cfg](const std::string& device, bool viaHop) {
            velsync::WebDAVConfig c = cfg;
            // The hop's endpoint gets the same /dav/ path as the direct URL, so both routes reach
            // the same collection.
            if (viaHop) c.Endpoint = hop->hopEndpoint() + "/dav/";
            return std::shared_ptr<velsync::RemoteProvider>(*velsync::NewWebDAVProvider(device, nullptr, c));
          },
          hop.get()};
}

// Member order matters: the engine holds raw pointers to the store and the vault, so it is
// declared last and destroyed first, and `dir` is declared first so that the directory outlives
// the open database.
struct Device {
  Device(const Target& t, const std::string& name, bool viaHop) {
    auto s = storage::Store::Open(Bg(), (dir / "velmora.db").string());
    if (!s) throw std::runtime_error(s.error().Message());
    store = std::move(*s);
    // Clears any snippets a new store holds, so they add nothing to the bytes being measured.
    check(store->db().Exec(Bg(), "DELETE FROM snippets"));
    auto m = vault.InitDeviceMode(dir.path());
    if (!m) throw std::runtime_error(m.error().Message());
    engine = std::make_unique<velsync::Engine>(store.get(), &vault, t.backend, "", t.make(name, viaHop));
  }

  void fillHosts(int n) {
    std::vector<storage::Statement> stmts;
    for (int i = 0; i < n; ++i) {
      core::Connection c;
      c.Name = "host-" + std::to_string(i);
      // Host 9999 gets 10.3.39.249. Addresses stay distinct and valid up to 64,000 hosts, where i
      // / 250 would pass 255.
      c.Host = "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      c.Username = "ops";
      c.AuthType = "agent";
      stmts.push_back(store->connectionStatement(std::move(c)).second);
    }
    check(store->db().ExecTx(Bg(), stmts));
  }

  testsupport::TempDir dir{"velmora-bench"};
  vault::EnvelopeVault vault;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<velsync::Engine> engine;
};

// Shared by both backends, so no two runs in a process use the same prefix.
int run = 0;

void tenThousandHosts(benchmark::State& state, const std::function<Target(const std::string&)>& makeTarget) {
  const int n = static_cast<int>(state.range(0));
  using ms = std::chrono::duration<double, std::milli>;
  for (auto _ : state) {
    Target t = makeTarget("scale" + std::to_string(++run));
    Device a(t, "device-a", true);
    a.fillHosts(n);
    std::string recovery;
    // Runs before the first counter reading, so what it sends is not charged to the push. The
    // recovery key it fills in is what lets the second device unlock the same data.
    check(a.engine->Initialize(Bg(), "bench passphrase", &recovery));
    // The order is fixed, as the code below reads by index: 0 all bytes put, 1 record bytes, 2
    // manifest bytes, 3 number of puts.
    auto counters = [&] {
      return std::array<long long, 4>{t.hop->Counter("put_bytes"), t.hop->Counter("record_put_bytes"),
                                      t.hop->Counter("manifest_put_bytes"), t.hop->Counter("puts")};
    };
    const auto before = counters();
    auto t0 = std::chrono::steady_clock::now();
    check(a.engine->SyncOnce(Bg()));
    auto t1 = std::chrono::steady_clock::now();
    const auto pushed = counters();

    // Goes straight to the server, so the hop adds nothing to the pull time and this device's
    // requests never reach the counters.
    Device b(t, "device-b", false);
    check(b.engine->UnlockWithRecoveryKey(Bg(), recovery));
    auto t2 = std::chrono::steady_clock::now();
    check(b.engine->SyncOnce(Bg()));
    auto t3 = std::chrono::steady_clock::now();
    auto hosts = b.store->ListConnections(Bg());
    if (!hosts || static_cast<int>(hosts->size()) != n) throw std::runtime_error("the fresh device missed hosts");

    // Any put the hop counts between `pushed` and `noop` comes from this sync alone.
    check(a.engine->SyncOnce(Bg()));
    const auto noop = counters();

    const double records = static_cast<double>(pushed[1] - before[1]);
    state.counters["push_ms"] = ms(t1 - t0).count();
    state.counters["pull_ms"] = ms(t3 - t2).count();
    state.counters["push_put_MB"] = static_cast<double>(pushed[0] - before[0]) / 1e6;
    state.counters["record_MB"] = records / 1e6;
    state.counters["manifest_MB"] = static_cast<double>(pushed[2] - before[2]) / 1e6;
    // 12 MB put for 10 MB of records gives 1.2. The run needs at least one record pushed, or this
    // divides by zero.
    state.counters["sent_per_record_byte"] = static_cast<double>(pushed[0] - before[0]) / records;
    state.counters["noop_puts"] = static_cast<double>(noop[3] - pushed[3]);
    // Only the pull becomes the benchmark's reported time, in seconds; this takes effect through
    // UseManualTime() at registration.
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  state.counters["hosts"] = n;
}

void BM_Ceph(benchmark::State& s) { tenThousandHosts(s, ceph); }
void BM_Lighttpd(benchmark::State& s) { tenThousandHosts(s, lighttpd); }

// Interleaved: the two servers take turns.
BENCHMARK(BM_Lighttpd)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Ceph)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// The second pair reuses the servers the first pair started. With one iteration each, the counters
// set in the loop are not overwritten.
BENCHMARK(BM_Lighttpd)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Ceph)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
