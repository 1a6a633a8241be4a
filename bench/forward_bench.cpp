// Throughput of a local ("L") forward moving 1 GiB, against OpenSSH's
// `ssh -L` to the same sshd in the same run. Prints the ratio (ours / ssh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/tunnel/manager.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace {

using namespace std::chrono_literals;

// The source sends this many bytes and timeDrains expects exactly as many, so a cut-off stream is
// not mistaken for a fast one.
constexpr std::int64_t kBytes = std::int64_t{1} << 30;

// Sends kBytes to every client, then closes.
class SourceServer {
 public:
  SourceServer() {
    // Sets fd_ and port_ before the thread starts, since the thread reads fd_ and callers read
    // port_ without a lock.
    fd_ = testsupport::ListenLoopback(16, &port_, "source server");
    thread_ = std::thread([this] {
      std::vector<char> buf(256 * 1024, 'v');
      for (;;) {
        // Clients are served one after another on this thread. accept fails once the destructor
        // shuts the socket down, and that ends the thread.
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::int64_t left = kBytes;
        while (left > 0) {
          // send may take fewer bytes than offered, so left drops by what was really sent.
          // MSG_NOSIGNAL turns a client that has gone away into an error return; a SIGPIPE would
          // end the whole benchmark.
          ssize_t n = send(c, buf.data(), static_cast<size_t>(std::min<std::int64_t>(left, buf.size())), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= n;
        }
        // Closing is what tells the reader that the stream is complete: Drain reads until the end
        // and knows no length.
        close(c);
      }
    });
  }
  ~SourceServer() {
    // The order matters: shutdown wakes the thread blocked in accept, join waits for it to leave,
    // and close then frees a descriptor that no thread uses any more.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Connects to 127.0.0.1:port and reads to the end; returns the bytes read.
std::int64_t Drain(int port) {
  int fd = testsupport::ConnectLoopback(port);
  // -1 can never equal kBytes, so a failed connection is reported by timeDrains like a short
  // transfer.
  if (fd < 0) return -1;
  std::vector<char> buf(256 * 1024);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // The end of the stream and an error both stop the loop; the caller tells them apart by the
    // total.
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  return total;
}

struct Fixture {
  testsupport::SshdPeer peer;
  SourceServer source;
};

Fixture& Shared() {
  // Held by pointer so that main decides when the sshd and the source server go away.
  static Fixture* f = new Fixture();
  return *f;
}

// Stay 0 until a full transfer has succeeded, and main prints the comparison when both are set.
double gOursSeconds = 0;
double gSshSeconds = 0;

// Reads the whole stream through the forward at `port` once per iteration
// and keeps the seconds in `*seconds`.
void timeDrains(benchmark::State& state, int port, const std::string& who, double* seconds) {
  for (auto _ : state) {
    // The clock covers connecting to the forward as well as reading the stream.
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t got = Drain(port);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Checked before the time is stored, so a broken run leaves *seconds alone. A refused
    // connection reads "forward moved -1 bytes".
    if (got != kBytes) {
      state.SkipWithError((who + " moved " + std::to_string(got) + " bytes").c_str());
      break;
    }
    state.SetIterationTime(secs);
    *seconds = secs;
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_ForwardVelmora(benchmark::State& state) {
  auto& f = Shared();
  auto dialed = testsupport::DialPassword(f.peer);
  if (!dialed) {
    state.SkipWithError(("dial: " + dialed.error().Message()).c_str());
    return;
  }
  tunnel::Manager m;
  core::PortForwardRule rule;
  rule.ID = "bench";
  rule.Kind = "L";
  rule.BindPort = testsupport::FreePort();
  rule.TargetHost = "127.0.0.1";
  rule.TargetPort = f.source.port();
  if (auto st = m.Start(dialed->Client, rule); !st) {
    state.SkipWithError(("start: " + st.error().Message()).c_str());
    return;
  }
  timeDrains(state, static_cast<int>(rule.BindPort), "forward", &gOursSeconds);
  // Stops the forward before closing the connection that carries it.
  m.StopAll();
  (void)dialed->CloseAll();
}

void BM_ForwardOpenSSH(benchmark::State& state) {
  auto& f = Shared();
  const int port = testsupport::FreePort();
  // -N opens no shell, just the forward. -F none keeps the user's own ssh settings out of the
  // comparison, and ExitOnForwardFailure makes ssh quit instead of staying connected without its
  // listener.
  testsupport::Process ssh({"/usr/bin/ssh",
                            "-N",
                            "-F",
                            "none",
                            "-o",
                            "BatchMode=yes",
                            "-o",
                            "StrictHostKeyChecking=no",
                            "-o",
                            "UserKnownHostsFile=/dev/null",
                            "-o",
                            "LogLevel=ERROR",
                            "-o",
                            "ExitOnForwardFailure=yes",
                            "-i",
                            f.peer.clientKey().string(),
                            "-p",
                            std::to_string(f.peer.port()),
                            "-L",
                            "127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(f.source.port()),
                            std::string(testsupport::kUser1) + "@127.0.0.1"},
                           f.peer.dir() / "ssh-L.log");
  // ssh starts listening after it has logged in, so waiting here keeps its set-up out of the time,
  // just as the dial is outside it for our side.
  if (!testsupport::WaitForPort(port, 15000)) {
    state.SkipWithError("ssh -L did not listen");
    return;
  }
  timeDrains(state, port, "ssh -L", &gSshSeconds);
  ssh.Stop();
}

BENCHMARK(BM_ForwardVelmora)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardOpenSSH)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    Shared();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forward bench: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both sides move the same 1024 MiB, so ssh's seconds over ours is our throughput over ssh's:
  // 2.0 s against 1.6 s is 512 against 640 MiB/s, 0.80x, which just meets the goal.
  if (gOursSeconds > 0 && gSshSeconds > 0) {
    const double mib = static_cast<double>(kBytes) / (1 << 20);
    std::printf("L forward, 1 GiB: velmora %.0f MiB/s, ssh -L %.0f MiB/s, ratio %.2fx (goal >= 0.80x)\n",
                mib / gOursSeconds, mib / gSshSeconds, gSshSeconds / gOursSeconds);
  }
  // Runs the fixture's destructor, which joins the source server's thread; nothing may call
  // Shared() after this.
  delete &Shared();
  return 0;
}
