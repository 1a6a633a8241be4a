// The sync engine through the real storage peers: the first sync of a
// catalogue of 1,000 and 10,000 entities (half hosts, half their password
// secrets) pushed by one device and pulled by another, and a sync with
// nothing to do, through the S3 test server (every request's signature
// checked with botocore) and through Apache mod_dav.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "internal/core/id.h"
#include "internal/storage/store.h"
#include "internal/sync/engine.h"
#include "internal/sync/s3.h"
#include "internal/sync/webdav.h"
#include "internal/vault/vault.h"
#include "tests/support/sync_peers.h"
#include "tests/support/tempdir.h"

namespace {

core::Context Bg() { return core::Context::Background(); }

void check(const core::Status& st) {
  if (!st) throw std::runtime_error(st.error().Message());
}

using MakeRemote = std::function<std::shared_ptr<velsync::RemoteProvider>(const std::string& device)>;

struct Peer {
  std::string backend;
  MakeRemote make;
  std::function<void()> settle;  // lets a fresh manifest's ETag become strong
  std::shared_ptr<void> keep;
};

Peer s3Peer(const std::string& prefix) {
  static auto peer = std::make_shared<testsupport::S3TestPeer>();
  velsync::S3Config cfg;
  cfg.Endpoint = peer->endpoint();
  cfg.Bucket = peer->options().bucket;
  cfg.Prefix = prefix;
  cfg.PathStyle = true;
  cfg.AccessKeyID = peer->options().accessKey;
  cfg.SecretKey = vault::SecretString(peer->options().secretKey);
  return {"s3", [cfg](const std::string& device) { return *velsync::NewS3Provider(device, nullptr, cfg); }, [] {},
          peer};
}

Peer davPeer(const std::string& prefix) {
  static auto dav = std::make_shared<testsupport::ApacheDavPeer>();
  velsync::WebDAVConfig cfg;
  cfg.Endpoint = dav->url("/dav/");
  cfg.Prefix = prefix;
  cfg.Username = dav->user();
  cfg.Password = vault::SecretString(dav->password());
  auto manifest = dav->root() / "dav" / prefix / "manifest.json";
  return {"webdav", [cfg](const std::string& device) { return *velsync::NewWebDAVProvider(device, nullptr, cfg); },
          [manifest] {
            std::error_code ec;
            std::filesystem::last_write_time(manifest,
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ec);
          },
          dav};
}

struct Device {
  Device(const Peer& peer, const std::string& name) {
    auto s = storage::Store::Open(Bg(), (dir / "velmora.db").string());
    if (!s) throw std::runtime_error(s.error().Message());
    store = std::move(*s);
    check(store->db().Exec(Bg(), "DELETE FROM snippets"));
    auto m = vault.InitDeviceMode(dir.path());
    if (!m) throw std::runtime_error(m.error().Message());
    engine = std::make_unique<velsync::Engine>(store.get(), &vault, peer.backend, "", peer.make(name));
  }

  void fill(int entities) {
    std::vector<storage::Statement> stmts;
    for (int i = 0; i < entities / 2; ++i) {
      core::Connection c;
      c.Name = "host-" + std::to_string(i);
      c.Host = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      c.Username = "ops";
      c.AuthType = "password";
      c.CredentialSecretID = core::NewID("sec");
      auto secret = store->encryptedSecretStatement(&vault, c.CredentialSecretID, core::SecretKind::Password,
                                                    core::AsBytes("pw-" + std::to_string(i)));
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

int run = 0;

// A sync that a fresh manifest's weak ETag refused (Apache, within a second
// of its last write: every batch after the first) is run again a second
// later, as the automatic sync would; the retries are counted.
int syncUntilDone(velsync::Engine& e) {
  for (int retries = 0;; ++retries) {
    auto st = e.SyncOnce(Bg());
    if (st) return retries;
    if (!st.error().Is(velsync::ErrWeakETag()) || retries > 1000) throw std::runtime_error(st.error().Message());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
}

// One device pushes the catalogue (first sync), a second pulls it (its first
// sync), then the second syncs again with nothing to do. The phases are
// reported as counters in milliseconds.
void firstAndNoOp(benchmark::State& state, const std::function<Peer(const std::string&)>& makePeer) {
  const int n = static_cast<int>(state.range(0));
  using ms = std::chrono::duration<double, std::milli>;
  for (auto _ : state) {
    Peer peer = makePeer("run" + std::to_string(++run));
    Device a(peer, "device-a");
    a.fill(n);
    std::string recovery;
    check(a.engine->Initialize(Bg(), "bench passphrase", &recovery));
    Device b(peer, "device-b");
    check(b.engine->UnlockWithRecoveryKey(Bg(), recovery));
    auto t0 = std::chrono::steady_clock::now();
    int retries = syncUntilDone(*a.engine);
    auto t1 = std::chrono::steady_clock::now();
    check(b.engine->SyncOnce(Bg()));
    auto t2 = std::chrono::steady_clock::now();
    peer.settle();
    auto t3 = std::chrono::steady_clock::now();
    check(b.engine->SyncOnce(Bg()));
    auto t4 = std::chrono::steady_clock::now();
    state.counters["push_ms"] = ms(t1 - t0).count();
    state.counters["pull_ms"] = ms(t2 - t1).count();
    state.counters["noop_ms"] = ms(t4 - t3).count();
    state.counters["weak_etag_retries"] = retries;
    state.SetIterationTime(std::chrono::duration<double>((t2 - t0) + (t4 - t3)).count());
  }
  state.counters["entities"] = n;
}

void BM_S3(benchmark::State& s) { firstAndNoOp(s, s3Peer); }
void BM_WebDAV(benchmark::State& s) { firstAndNoOp(s, davPeer); }

BENCHMARK(BM_S3)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_WebDAV)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
