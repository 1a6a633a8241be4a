// MCP server latency: 200 sequential run_command calls ("true") through one
// `velmora mcp serve` process on one sshd host, with an audit log that starts
// empty and one that starts with 10,000 records, beside the OpenSSH client
// running `ssh host true` 200 times. Every MCP call dials the host, runs the
// command, closes the connection and appends (after verifying) the audit log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/audit/audit.h"
#include "internal/mcp/server.h"
#include "internal/mcp/service.h"
#include "tests/support/auditlog.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SshdPeer;

// The sshd peer starts on the first call and lives until the process exits. Both benchmarks and
// makeDataDir go through here, so they share one port, host key and client key.
SshdPeer& peer() {
  static SshdPeer p;
  return p;
}

// VELMORA_BINARY_DIR, when set, names the build root. Otherwise the root is two levels above this
// executable: /b/bench/mcp_bench gives /b, hence /b/cmd/velmora/velmora.
std::string velmoraBinary() {
  if (const char* d = std::getenv("VELMORA_BINARY_DIR")) return std::string(d) + "/cmd/velmora/velmora";
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cmd" / "velmora" / "velmora").string();
}

// A data directory with one trusted, key-authenticated MCP host, MCP exec on,
// and an audit log of `records` entries written directly.
std::string makeDataDir(testsupport::TempDir& dir, std::int64_t records) {
  std::string data = (dir / "data").string();
  auto s = mcp::OpenService({}, data, {});
  if (!s) throw std::runtime_error(s.error().Message());
  auto& store = (*s)->store();
  std::string out;
  testsupport::RunCommand("ssh-keygen -E sha256 -lf " + peer().hostKey().string() + ".pub", &out);
  // ssh-keygen prints "bits fingerprint comment (type)", so the fingerprint is what lies between
  // the first and second space.
  auto a = out.find(' ');
  auto b = out.find(' ', a + 1);
  std::string line = peer().hostPublicKey();
  auto k1 = line.find(' ');
  auto k2 = line.find(' ', k1 + 1);
  core::KnownHostRecord kh;
  kh.HostPort = "127.0.0.1:" + std::to_string(peer().port());
  kh.KeyType = line.substr(0, k1);
  kh.FingerprintSHA256 = out.substr(a + 1, b - a - 1);
  // A public key line may end without a comment. Then k2 is npos and the key runs to the end of
  // the line.
  kh.PublicKeyBase64 = line.substr(k1 + 1, k2 == std::string::npos ? std::string::npos : k2 - k1 - 1);
  (void)store.UpsertKnownHost({}, kh);
  std::string key = testsupport::ReadFile(peer().clientKey());
  core::SSHKeyRecord rec;
  rec.Name = "bench";
  rec.Algorithm = "ed25519";
  auto kr = store.CreateSSHKey({}, &(*s)->vault(), core::AsBytes(key), rec, {});
  core::Connection c;
  c.Name = "bench";
  c.Host = "127.0.0.1";
  c.Port = peer().port();
  c.Username = testsupport::kUser1;
  c.AuthType = "key";
  c.KeyID = kr ? kr->ID : "";
  c.AllowMCP = true;
  (void)store.SaveConnection({}, c);
  mcp::Settings set;
  set.Enabled = true;
  set.AllowExec = true;
  set.AllowSavedCredentials = true;
  (void)mcp::SaveSettings({}, store, set);
  (void)(*s)->Close();

  // Opening the log creates it even for 0 records. prev starts at the genesis hash and is passed
  // by address, so the chain carries on from one entry to the next.
  std::ofstream log(mcp::AuditPath(data), std::ios::binary);
  std::string prev(audit::kGenesisHash);
  for (std::int64_t i = 1; i <= records; ++i) {
    audit::Entry e;
    e.Seq = static_cast<std::uint64_t>(i);
    e.Timestamp = audit::FormatTimestamp(1772352000 + i, 123456789);
    e.Source = "mcp";
    e.Action = "exec";
    e.SessionID = "conn_0123456789abcdef";
    e.Host = "127.0.0.1";
    e.Summary = "执行远端命令";
    testsupport::WriteChainedEntry(log, e, &prev);
  }
  return data;
}

// Owns the server process and this side's pipe ends: requests go into `in`, replies come from
// `out`, and buf keeps bytes read past the last returned line.
struct Server {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buf;

  explicit Server(const std::string& data) {
    int i[2], o[2];
    if (::pipe(i) != 0 || ::pipe(o) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      // The pipe ends are first copied to descriptors 10 or higher. If o[1] were itself 0, the
      // dup2 onto 0 would otherwise destroy it before it was used.
      int i0 = ::fcntl(i[0], F_DUPFD, 10), o1 = ::fcntl(o[1], F_DUPFD, 10);
      ::dup2(i0, 0);
      ::dup2(o1, 1);
      ::close(i0);
      ::close(o1);
      // 0 and 1 are now the server's own input and output, so they stay open. A leftover copy of
      // i[1] would keep the server from ever seeing its input end.
      for (int fd : {i[0], i[1], o[0], o[1]}) {
        if (fd > 1) ::close(fd);
      }
      std::string bin = velmoraBinary();
      ::execl(bin.c_str(), bin.c_str(), "--data-dir", data.c_str(), "mcp", "serve", nullptr);
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = o[0];
  }
  // Closing `in` ends the server's input and must come before waitpid, which blocks until the
  // process has exited.
  ~Server() {
    ::close(in);
    ::close(out);
    ::waitpid(pid, nullptr, 0);
  }
  // Sends one line and blocks for one line back, without matching ids, so calls must not overlap.
  // A failed or short write, a read error or end of output all give an empty string.
  std::string roundTrip(const std::string& msg) {
    std::string m = msg + "\n";
    if (::write(in, m.data(), m.size()) != static_cast<ssize_t>(m.size())) return "";
    for (;;) {
      // With "A\nB" in buf this returns "A" and leaves "B" for the next call.
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

void BM_McpRunCommand(benchmark::State& state) {
  testsupport::TempDir dir("velmora-mcp-bench");
  std::string data = makeDataDir(dir, state.range(0));
  Server srv(data);
  // Runs before the timed loop, so process start and handshake are not measured. Reading this
  // reply also keeps each later call paired with its own.
  srv.roundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  int id = 1;
  for (auto _ : state) {
    auto r = srv.roundTrip(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
        R"(,"method":"tools/call","params":{"name":"run_command","arguments":{"session":"bench","command":"true"}}})");
    // An empty reply from a dead server lacks this marker too, so it also stops the run.
    if (r.find(R"("isError":false)") == std::string::npos) {
      state.SkipWithError(("run_command failed: " + r).c_str());
      break;
    }
  }
  state.counters["audit_records"] = static_cast<double>(state.range(0));
}
// Wall time is reported because the work happens in other processes, whose CPU time this thread's
// clock does not count.
BENCHMARK(BM_McpRunCommand)->Arg(0)->Arg(10000)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSshTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (peer().Ssh(testsupport::kUser1, "true") != 0) {
      state.SkipWithError("ssh host true failed");
      break;
    }
  }
}
BENCHMARK(BM_OpenSshTrue)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
