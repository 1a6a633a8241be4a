// SFTP throughput: 1 GiB download and upload through our file service,
// against OpenSSH's `sftp -b` on the same file and the same sshd in the same
// run. Prints MiB/s and the ratios (ours / sftp). VELMORA_SFTP_BENCH_MIB
// changes the size.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/sftp/service.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t benchBytes() {
  if (const char* m = std::getenv("VELMORA_SFTP_BENCH_MIB")) return std::atoll(m) << 20;
  return std::int64_t{1} << 30;
}

struct Fixture {
  testsupport::SshdPeer peer;
  testsupport::TempDir local{"velmora-sftp-bench"};
  std::string remoteDir;
  std::int64_t bytes = benchBytes();

  Fixture() {
    struct passwd* pw = getpwnam(testsupport::kUser1);
    if (pw == nullptr) throw std::runtime_error("test account missing");
    remoteDir = std::string(pw->pw_dir) + "/sftp-bench";
    fs::remove_all(remoteDir);
    fs::create_directories(remoteDir);
    // Random bytes, so nothing on the way can compress them.
    std::ofstream f(remoteDir + "/src.bin", std::ios::binary);
    std::mt19937_64 g(42);
    std::vector<std::uint64_t> buf(1 << 17);
    for (std::int64_t left = bytes; left > 0;) {
      for (auto& v : buf) v = g();
      auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size() * 8));
      f.write(reinterpret_cast<const char*>(buf.data()), n);
      left -= n;
    }
    f.close();
    fs::copy_file(remoteDir + "/src.bin", local / "src.bin");
    testsupport::RunCommand("chown -R " + std::string(testsupport::kUser1) + ": " + remoteDir);
  }
  ~Fixture() { fs::remove_all(remoteDir); }

  // Runs `sftp -b` with one command; returns the seconds it took.
  double openssh(const std::string& command) {
    const std::string batch = (local / "batch").string();
    std::ofstream(batch) << command << "\n";
    const std::string cmd = "sftp -q -b " + batch + " -F none -o BatchMode=yes -o StrictHostKeyChecking=no" +
                            " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " + peer.clientKey().string() +
                            " -P " + std::to_string(peer.port()) + " " + testsupport::kUser1 + "@127.0.0.1";
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    int rc = testsupport::RunCommand(cmd + " 2>&1", &out);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) throw std::runtime_error("sftp -b failed: " + out);
    return secs;
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

std::unique_ptr<sftp::Service> open(std::shared_ptr<ssh::Client>* client) {
  auto d = testsupport::DialPassword(Shared().peer);
  if (!d) throw std::runtime_error("dial: " + d.error().Message());
  *client = d->Client;
  auto s = sftp::Service::New(core::Context(), d->Client);
  if (!s) throw std::runtime_error("sftp: " + s.error().Message());
  return std::move(*s);
}

double gOurDown = 0, gOurUp = 0, gSshDown = 0, gSshUp = 0;

// Times `transfer` through our file service once per iteration (after the
// untimed `before`) and keeps the seconds in `*seconds`.
void timeOurs(benchmark::State& state, double* seconds, const std::function<void()>& before,
              const std::function<sftp::TransferResult(sftp::Service&)>& transfer) {
  auto& f = Shared();
  std::shared_ptr<ssh::Client> c;
  auto svc = open(&c);
  for (auto _ : state) {
    before();
    auto t0 = std::chrono::steady_clock::now();
    auto r = transfer(*svc);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.Status.error().Message().c_str());
      break;
    }
    state.SetIterationTime(secs);
    *seconds = secs;
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  svc->Close();
  c->Close();
}

// The same for one `sftp -b` command.
void timeOpenSSH(benchmark::State& state, double* seconds, const std::function<void()>& before,
                 const std::string& command) {
  auto& f = Shared();
  for (auto _ : state) {
    before();
    double secs = f.openssh(command);
    state.SetIterationTime(secs);
    *seconds = secs;
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_DownloadVelmora(benchmark::State& state) {
  auto& f = Shared();
  const std::string target = (f.local / "ours-down.bin").string();
  timeOurs(
      state, &gOurDown, [&] { fs::remove(target); },
      [&](sftp::Service& s) {
        return s.DownloadFileOpts(core::Context(), f.remoteDir + "/src.bin", target, {}, nullptr);
      });
}

void BM_DownloadOpenSSH(benchmark::State& state) {
  auto& f = Shared();
  const std::string target = (f.local / "ssh-down.bin").string();
  timeOpenSSH(
      state, &gSshDown, [&] { fs::remove(target); }, "get " + f.remoteDir + "/src.bin " + target);
}

void BM_UploadVelmora(benchmark::State& state) {
  auto& f = Shared();
  timeOurs(
      state, &gOurUp, [] {},
      [&](sftp::Service& s) {
        return s.UploadFileOpts(core::Context(), (f.local / "src.bin").string(), f.remoteDir + "/ours-up.bin", {},
                                nullptr);
      });
}

void BM_UploadOpenSSH(benchmark::State& state) {
  auto& f = Shared();
  timeOpenSSH(
      state, &gSshUp, [] {}, "put " + (f.local / "src.bin").string() + " " + f.remoteDir + "/ssh-up.bin");
}

BENCHMARK(BM_DownloadVelmora)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadOpenSSH)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadVelmora)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadOpenSSH)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    Shared();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sftp bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double mib = static_cast<double>(Shared().bytes) / (1 << 20);
  if (gOurDown > 0 && gSshDown > 0) {
    std::printf("download %.0f MiB: velmora %.0f MiB/s, sftp -b %.0f MiB/s, ratio %.2fx (goal >= 0.80x)\n", mib,
                mib / gOurDown, mib / gSshDown, gSshDown / gOurDown);
  }
  if (gOurUp > 0 && gSshUp > 0) {
    std::printf("upload %.0f MiB: velmora %.0f MiB/s, sftp -b %.0f MiB/s, ratio %.2fx (goal >= 0.80x)\n", mib,
                mib / gOurUp, mib / gSshUp, gSshUp / gOurUp);
  }
  delete &Shared();
  return 0;
}
