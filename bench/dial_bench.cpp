// Time from the start of a dial to the first shell prompt, for a direct host
// and a 3-hop jump chain, against OpenSSH's `ssh -tt` and `ssh -J` to the same
// sshd peers in the same run. Prints the ratio ours / OpenSSH (goal: <= 1.2).
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "internal/ssh/dial.h"
#include "internal/ssh/pty.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Three sshd peers that accept one client key, the first peer's, so both sides log in to any hop
// with the same identity. Peer 2 is the destination in every run here; peers 0 and 1 serve as the
// jumps of the 3-hop chain.
struct Peers {
  std::vector<std::unique_ptr<testsupport::SshdPeer>> sshd;
  testsupport::TempDir dir{"velmora-dial-bench"};
  std::string config;  // OpenSSH client configuration for the runs
  Peers() {
    for (int i = 0; i < 3; ++i) sshd.push_back(std::make_unique<testsupport::SshdPeer>());
    config = (dir / "ssh_config").string();
    // The settings go into a file because ssh -J reads the -F file for its jump connections too,
    // while options given on the command line apply to the destination. BatchMode makes a failed
    // key login end with an error instead of waiting at a password prompt, and /dev/null as the
    // known-hosts file keeps the peers' keys out of the user's own.
    testsupport::WriteFile(config,
                           "Host *\n  IdentityFile " + sshd[0]->clientKey().string() +
                               "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n"
                               "  BatchMode yes\n",
                           0600);
    // Every peer authorises the same client key.
    for (int i = 1; i < 3; ++i) sshd[i]->Authorize(sshd[0]->clientPublicKey());
  }
};
// Built on the first call and kept until the process ends; the std::exit calls below run its
// destructor too.
Peers& peers() {
  static Peers p;
  return p;
}

std::map<std::string, std::vector<double>> samples;  // seconds

// The first "$ " anywhere in the output counts as the prompt, so whatever the shell prints before
// it must not contain that pair.
bool hasPrompt(const std::string& out) { return out.find("$ ") != std::string::npos; }

// Our side: dial, open a PTY, read until the prompt.
double oursOnce(int hops) {
  auto& P = peers();
  std::vector<ssh::ResolvedHop> route;
  std::string key = testsupport::ReadFile(P.sshd[0]->clientKey());
  // Counts back from the last peer, so the destination stays the same: hops = 1 gives peer 2
  // alone, hops = 3 gives peers 0, 1 and 2 in dialling order.
  for (int i = 3 - hops; i < 3; ++i) {
    ssh::ResolvedHop h;
    h.Conn.Name = "bench" + std::to_string(i);
    h.Conn.Host = "127.0.0.1";
    h.Conn.Port = P.sshd[static_cast<std::size_t>(i)]->port();
    h.Conn.Username = testsupport::kUser1;
    h.PrivateKey = core::SecretBytes(std::string_view(key));
    route.push_back(std::move(h));
  }
  // The key is read and the route built before the clock starts; the dial, the PTY and the shell's
  // start are what is timed.
  auto start = Clock::now();
  auto dr = ssh::DialChain(core::Context(), route, testsupport::AcceptAnyHostKey(), nullptr);
  if (!dr) {
    std::fprintf(stderr, "dial failed: %s\n", dr.error().Message().c_str());
    std::exit(1);
  }
  auto pty = ssh::OpenPTYSession(dr->Client, 110, 32, "");
  if (!pty) std::exit(1);
  std::string out;
  char buf[4096];
  // Searches all output so far, not just the last chunk, so a "$ " split over two reads is still
  // found. An error or a zero-byte read before the prompt ends the whole program.
  while (!hasPrompt(out)) {
    auto n = (*pty)->Read(buf);
    if (!n || *n == 0) std::exit(1);
    out.append(buf, *n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*pty)->Close();
  (void)dr->CloseAll();
  return secs;
}

// OpenSSH: run ssh -tt (with -J for the chain) and read until the prompt.
double opensshOnce(int hops) {
  auto& P = peers();
  std::vector<std::string> argv = {"/usr/bin/ssh", "-tt", "-F", P.config};
  if (hops > 1) {
    std::string jumps;
    for (int i = 3 - hops; i < 2; ++i) {
      jumps += (jumps.empty() ? "" : ",") + std::string(testsupport::kUser1) +
               "@127.0.0.1:" + std::to_string(P.sshd[static_cast<std::size_t>(i)]->port());
    }
    argv.insert(argv.end(), {"-J", jumps});
  }
  argv.insert(argv.end(), {"-p", std::to_string(P.sshd[2]->port()), std::string(testsupport::kUser1) + "@127.0.0.1"});
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  // Taken before fork, so starting the ssh process counts as part of OpenSSH's time.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own lets the parent's kill(-pid) reach the helper ssh processes that
    // -J starts, not just this one.
    setpgid(0, 0);
    dup2(out[1], 1);
    // Error output shares the pipe with stdout, so the reason for a failed login lands in got and
    // is printed below.
    dup2(out[1], 2);
    int in[2];
    if (pipe(in) == 0) dup2(in[0], 0);  // stdin stays open, never written
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails. _exit skips the static destructors, which would otherwise tear
    // down the parent's peers and temporary directory from the child.
    _exit(127);
  }
  // While the parent held this write end, read could not report the end of output after ssh had
  // died, and the loop would sit out the poll timeout instead.
  close(out[1]);
  std::string got;
  char buf[4096];
  while (!hasPrompt(got)) {
    pollfd p{out[0], POLLIN, 0};
    // The 20 s limit applies to each wait for more output, not to the whole login. A timeout, an
    // error or the end of output leaves the loop, and the prompt check after the clean-up decides
    // whether the run failed.
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  if (!hasPrompt(got)) {
    std::fprintf(stderr, "ssh gave no prompt: %s\n", got.c_str());
    std::exit(1);
  }
  return secs;
}

// Runs fn once per iteration, reports the seconds it returns as the iteration's time and stores
// them under name. main looks the samples up by the same strings, so a name changed here must
// change there too; an unmatched one yields an empty list and no ratio line.
void run(benchmark::State& state, const std::string& name, double (*fn)(int), int hops) {
  for (auto _ : state) {
    double s = fn(hops);
    samples[name].push_back(s);
    state.SetIterationTime(s);
  }
}

void BM_OursDirect(benchmark::State& s) { run(s, "ours direct", oursOnce, 1); }
void BM_OpenSSHDirect(benchmark::State& s) { run(s, "ssh -tt direct", opensshOnce, 1); }
void BM_OursThreeHops(benchmark::State& s) { run(s, "ours 3 hops", oursOnce, 3); }
void BM_OpenSSHThreeHops(benchmark::State& s) { run(s, "ssh -J 3 hops", opensshOnce, 3); }
// UseManualTime is needed because run sets the time itself: the clean-up after each prompt would
// otherwise be counted. The fixed iteration counts give the medians 15 direct and 10 chained
// samples.
BENCHMARK(BM_OursDirect)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSHDirect)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursThreeHops)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSHThreeHops)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Raw channel throughput: 256 MiB of a remote command's output read through
// one channel, against OpenSSH's client doing the same. Shows what the owner
// thread and the channel buffers cost the services that ride on them.
constexpr std::int64_t kBulk = 256LL << 20;

// The unused parameter makes the signature fit run.
double oursBulk(int) {
  auto& P = peers();
  std::vector<ssh::ResolvedHop> route(1);
  route[0].Conn.Name = "bulk";
  route[0].Conn.Host = "127.0.0.1";
  route[0].Conn.Port = P.sshd[2]->port();
  route[0].Conn.Username = testsupport::kUser1;
  route[0].PrivateKey = core::SecretBytes(std::string_view(testsupport::ReadFile(P.sshd[0]->clientKey())));
  auto dr = ssh::DialChain(core::Context(), route, testsupport::AcceptAnyHostKey(), nullptr);
  if (!dr) std::exit(1);
  // Starts after the dial, so the connection set-up is left out, as opensshBulk does by
  // subtraction. Opening the channel and starting the command still count.
  auto start = Clock::now();
  auto ch = dr->Client->OpenSession(core::Context());
  if (!ch || !(*ch)->RequestExec(core::Context(), "head -c " + std::to_string(kBulk) + " /dev/zero")) std::exit(1);
  std::int64_t got = 0;
  static char buf[1 << 16];
  for (;;) {
    auto n = (*ch)->Read(buf);
    // An error and a normal end both leave the loop; the byte count checked below tells them
    // apart.
    if (!n || *n == 0) break;
    got += static_cast<std::int64_t>(*n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*ch)->Close();
  (void)dr->CloseAll();
  if (got != kBulk) std::exit(1);
  return secs;
}

double opensshBulk(int) {
  auto& P = peers();
  std::string cmd = "/usr/bin/ssh -F " + P.config + " -p " + std::to_string(P.sshd[2]->port()) + " " +
                    testsupport::kUser1 + "@127.0.0.1 'head -c " + std::to_string(kBulk) + " /dev/zero' > /dev/null";
  // Connection set-up is timed too; subtract a no-op run to leave the transfer.
  auto t0 = Clock::now();
  if (testsupport::RunCommand("/usr/bin/ssh -F " + P.config + " -p " + std::to_string(P.sshd[2]->port()) + " " +
                              testsupport::kUser1 + "@127.0.0.1 true") != 0) {
    std::exit(1);
  }
  double setup = std::chrono::duration<double>(Clock::now() - t0).count();
  auto t1 = Clock::now();
  if (testsupport::RunCommand(cmd) != 0) std::exit(1);
  // With 0.08 s for the no-op run and 0.50 s for the transfer run this returns 0.42 s. The floor
  // of 1 ms keeps jitter between the two runs from giving zero or a negative time, which main
  // would treat as not measured.
  return std::max(0.001, std::chrono::duration<double>(Clock::now() - t1).count() - setup);
}

void BM_OursChannel256MiB(benchmark::State& s) { run(s, "ours channel", oursBulk, 1); }
void BM_OpenSSHChannel256MiB(benchmark::State& s) { run(s, "ssh channel", opensshBulk, 1); }
BENCHMARK(BM_OursChannel256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSHChannel256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Sorts its own copy, so the samples keep their order. An even count takes the upper middle value:
// 10 samples give index 5, the sixth smallest. An empty list gives 0, which main reads as "did not
// run".
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)peers();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Prints nothing unless both sides have samples, as when a filter leaves one out. Below 1 means
  // ours is faster: 90 ms against 80 ms prints 1.12 or 1.13 and meets the goal.
  auto ratio = [](const char* ours, const char* theirs) {
    double a = median(samples[ours]), b = median(samples[theirs]);
    if (a > 0 && b > 0) {
      std::printf("%-12s median %7.1f ms vs %-16s %7.1f ms  ratio %.2f (goal <= 1.20)\n", ours, a * 1000, theirs,
                  b * 1000, a / b);
    }
  };
  ratio("ours direct", "ssh -tt direct");
  ratio("ours 3 hops", "ssh -J 3 hops");
  double a = median(samples["ours channel"]), b = median(samples["ssh channel"]);
  // The samples are seconds per 256 MiB, so dividing 256 by them gives MiB/s and b / a is our rate
  // over ssh's: 0.5 s against 0.4 s is 512 against 640 MiB/s, ratio 0.80. Here higher is better,
  // the reverse of the dial ratios.
  if (a > 0 && b > 0) {
    std::printf("channel read: ours %.0f MiB/s vs ssh %.0f MiB/s  ratio %.2f (higher is better)\n", 256 / a, 256 / b,
                b / a);
  }
  return 0;
}
