// The transfer queue on many small files: a folder of 2,000 files of 4 KiB
// up and down through a tab's queue (one folder transfer, the UI thread
// pumped by the benchmark), against OpenSSH's `sftp -r` on the same tree and
// the same sshd in the same run. Prints the seconds and the ratios
// (sftp time / ours; goal >= 1.0). VELMORA_QUEUE_BENCH_FILES changes the count.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/ui/files/files.h"
#include "internal/ui/session/dial_worker.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Never below 1: atoi gives 0 for text that is not a number, and max raises that to one file.
int fileCount() {
  if (const char* n = std::getenv("VELMORA_QUEUE_BENCH_FILES")) return std::max(1, std::atoi(n));
  return 2000;
}

// Everything the four benchmarks share: the sshd, the source tree, a controller and one tab with
// an open SFTP service. peer is declared first and so destroyed last, after the client that is
// connected to it.
struct Fixture {
  testsupport::SshdPeer peer;
  testsupport::TempDir local{"velmora-queue-bench"};
  std::string remoteDir;
  int files = fileCount();
  std::shared_ptr<workspace::Controller> c;
  workspace::SessionTabPtr tab;
  std::shared_ptr<ssh::Client> client;

  Fixture() {
    // The server runs on this machine, so the remote directory is also a local path. The fixture
    // and the benchmarks clear it through the file system, without going through SFTP.
    struct passwd* pw = getpwnam(testsupport::kUser1);
    if (pw == nullptr) throw std::runtime_error("test account missing");
    remoteDir = std::string(pw->pw_dir) + "/queue-bench";
    fs::remove_all(remoteDir);
    fs::create_directories(remoteDir);
    // The directory was created by the account running the benchmark, while both sides upload as
    // the test account, which must be able to write here. The colon with no group after it selects
    // that account's login group.
    testsupport::RunCommand("chown -R " + std::string(testsupport::kUser1) + ": " + remoteDir);
    // Random bytes in 20 folders of files.
    std::mt19937_64 g(42);
    std::string buf(4096, '\0');
    for (int i = 0; i < files; i++) {
      // Fills the buffer 8 bytes at a time, 512 draws for 4096 bytes; its size must stay a
      // multiple of 8 or the last copy would run past the end. The generator's fixed seed gives
      // the same tree on every run.
      for (std::size_t k = 0; k < buf.size(); k += 8) {
        std::uint64_t v = g();
        std::memcpy(buf.data() + k, &v, 8);
      }
      // File 45 becomes tree/d5/f45.bin; 2,000 files make 100 in each of the 20 folders.
      fs::path p = local / "tree" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".bin");
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << buf;
    }
    auto r = workspace::NewController(core::Context::Background(), (local / "data").string());
    if (!r) throw std::runtime_error("controller: " + r.error().Message());
    c = *r;
    workspace::InstallFileHooks(*c);
    auto d = testsupport::DialPassword(peer);
    if (!d) throw std::runtime_error("dial: " + d.error().Message());
    client = d->Client;
    auto s = sftp::Service::New(core::Context(), client);
    if (!s) throw std::runtime_error("sftp: " + s.error().Message());
    // The tab is put together by hand around the SFTP service opened above, so connecting is not
    // part of the queue's time.
    tab = std::make_shared<workspace::SessionTab>();
    tab->ID = "sess_bench";
    tab->Title = "bench";
    workspace::tabDial(*tab).SFTPSvc = std::shared_ptr<sftp::Service>(std::move(*s));
    c->Sessions.push_back(tab);
  }
  // Closes from the top down: the controller that runs the transfers, then the SFTP service they
  // use, then the connection beneath it.
  ~Fixture() {
    c->Close();
    (void)workspace::tabDial(*tab).SFTPSvc->Close();
    client->Close();
    fs::remove_all(remoteDir);
  }

  // Pumps the UI thread until the newest transfer ended; its status.
  std::string waitNewest() {
    // Takes the front entry of the snapshot as the newest transfer, so this must be called right
    // after starting one, and the list must not be empty.
    std::string id = workspace::transferSnapshot(*c).front().ID;
    for (;;) {
      // The benchmark thread stands in for the UI thread here: closures queued for it run in this
      // call. The 1 ms sleep below limits how closely the end of a transfer can be timed.
      c->UI.Drain();
      for (const auto& t : workspace::transferSnapshot(*c)) {
        // Gives "done" for a plain success, otherwise the status with any error text after a
        // colon. The callers compare with "done" exactly, so a finished transfer that carries an
        // error text counts as failed.
        if (t.ID == id && t.Status != "running") return t.Status + (t.ErrorMsg.empty() ? "" : ": " + t.ErrorMsg);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // Runs one sftp command from a batch file and returns its wall time, which includes starting the
  // process and logging in. In batch mode sftp stops at a failed put or get and exits non-zero, so
  // rc reveals an incomplete transfer.
  double openssh(const std::string& command) {
    const std::string batch = (local / "batch").string();
    // The temporary stream is closed at the end of this statement, so the command is on disk
    // before sftp reads it.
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

// main makes the first call inside its try block, so a constructor that throws is reported there.
// main also deletes the object at the end, after which this must not be called again.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Seconds of the last run of each side; 0 means it has not run, and main then leaves out that
// line.
double gOurUp = 0, gOurDown = 0, gSshUp = 0, gSshDown = 0;

void BM_QueueUploadVelmora(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    // Cleared before the clock starts, so each upload creates its whole tree anew. The result is
    // left in place, because both download benchmarks read it.
    fs::remove_all(f.remoteDir + "/ours");
    auto t0 = std::chrono::steady_clock::now();
    workspace::StartUploadTreeToTab(*f.c, f.tab, (f.local / "tree").string(), f.remoteDir + "/ours");
    std::string st = f.waitNewest();
    gOurUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st != "done") state.SkipWithError(st.c_str());
    state.SetIterationTime(gOurUp);
  }
}

void BM_QueueUploadOpenSSH(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    // The target must not exist: sftp would put the tree inside an existing directory, as
    // ssh/tree, instead of creating it under this name.
    fs::remove_all(f.remoteDir + "/ssh");
    gSshUp = f.openssh("put -r " + (f.local / "tree").string() + " " + f.remoteDir + "/ssh");
    state.SetIterationTime(gSshUp);
  }
}

void BM_QueueDownloadVelmora(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    fs::remove_all(f.local / "ours-down");
    // Describes the uploaded folder by hand, as a directory entry, in place of one taken from a
    // remote listing.
    sftp::FileEntry e;
    e.Name = "ours";
    e.FullPath = f.remoteDir + "/ours";
    e.IsDir = true;
    auto t0 = std::chrono::steady_clock::now();
    workspace::DownloadRemoteFileFromTab(*f.c, f.tab, (f.local / "ours-down").string(), e);
    std::string st = f.waitNewest();
    gOurDown = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st != "done") state.SkipWithError(st.c_str());
    state.SetIterationTime(gOurDown);
  }
}

void BM_QueueDownloadOpenSSH(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    fs::remove_all(f.local / "ssh-down");
    // Fetches the tree our own upload made, not the one sftp uploaded, so both downloads read the
    // same files.
    gSshDown = f.openssh("get -r " + f.remoteDir + "/ours " + (f.local / "ssh-down").string());
    state.SetIterationTime(gSshDown);
  }
}

// The order matters: benchmarks run as registered, and the downloads need the tree that this first
// one leaves on the server.
BENCHMARK(BM_QueueUploadVelmora)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueUploadOpenSSH)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueDownloadVelmora)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueDownloadOpenSSH)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    Shared();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "queue bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int n = Shared().files;
  // The ratio is sftp's time over ours, so above 1 means ours is faster: 4.0 s against our 2.0 s
  // prints 2.00x.
  if (gOurUp > 0 && gSshUp > 0)
    std::printf("upload %d x 4 KiB: velmora %.2f s, sftp -r %.2f s, ratio %.2fx (goal >= 1.00x)\n", n, gOurUp, gSshUp,
                gSshUp / gOurUp);
  if (gOurDown > 0 && gSshDown > 0)
    std::printf("download %d x 4 KiB: velmora %.2f s, sftp -r %.2f s, ratio %.2fx (goal >= 1.00x)\n", n, gOurDown,
                gSshDown, gSshDown / gOurDown);
  // The fixture hangs on a plain pointer, so without this its destructor would not run and the
  // remote directory would stay behind.
  delete &Shared();
  return 0;
}
