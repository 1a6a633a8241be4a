// Audit log: the latency of one Append as the log grows. Every append checks
// the chain under the lock and flushes it. A process that has not seen the
// file yet verifies it whole (BM_AppendOneShot: what one `cli exec` does,
// the check before the command and the append after it); a long-running
// process (`mcp serve`, the desktop) remembers the verified file and checks
// only what changed since (BM_Append). VerifyChain shows a whole check alone.
// Goals: a one-shot append at 100,000 records within 150 ms, a remembered
// one within 10 ms.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/audit/audit.h"
#include "tests/support/auditlog.h"

namespace {

namespace fs = std::filesystem;

// A valid log of n typical records, written directly (building it through
// Append would take quadratic time).
std::map<std::int64_t, std::string> made;  // size -> log path

std::string makeLog(std::int64_t n) {
  if (auto it = made.find(n); it != made.end()) return it->second;
  std::string dir = (fs::temp_directory_path() / "velmora-audit-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return {};
  std::string path = dir + "/mcp-audit.jsonl";
  std::ofstream out(path, std::ios::binary);
  std::string prev(audit::kGenesisHash);
  for (std::int64_t i = 1; i <= n; ++i) {
    audit::Entry e;
    e.Seq = static_cast<std::uint64_t>(i);
    e.Timestamp = audit::FormatTimestamp(1772352000 + i, 123456789);
    e.Source = "mcp";
    e.Action = "exec";
    e.SessionID = "sess_0123456789abcdef";
    e.Host = "web-" + std::to_string(i % 50);
    e.Summary = "systemctl status nginx --no-pager && journalctl -u nginx -n 50";
    e.EnvKeys = std::vector<std::string>{"LANG", "TERM"};
    e.StdinBytes = 0;
    e.ExitCode = 0;
    testsupport::WriteChainedEntry(out, e, &prev);
  }
  out.close();
  made[n] = path;
  return path;
}

// Works on a copy so every size starts from exactly n records.
std::string freshCopy(std::int64_t n) {
  std::string src = makeLog(n);
  std::string dst = src + ".run";
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  return dst;
}

void BM_Append(benchmark::State& state) {
  std::string path = freshCopy(state.range(0));
  audit::Logger log(path);
  audit::Entry e;
  e.Source = "mcp";
  e.Action = "exec";
  e.Host = "web-1";
  e.Summary = "uptime";
  // The first call verifies the file whole; the loop measures the calls after it.
  if (auto first = log.Append(e); !first) state.SkipWithError(first.error().Message().c_str());
  for (auto _ : state) {
    auto r = log.Append(e);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Append)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppendOneShot(benchmark::State& state) {
  std::string path = freshCopy(state.range(0));
  audit::Logger log(path);
  audit::Entry e;
  e.Source = "cli";
  e.Action = "exec";
  e.Host = "web-1";
  e.Summary = "uptime";
  for (auto _ : state) {
    audit::ForgetVerifiedFiles();
    auto ok = log.CheckAppend();
    if (!ok) state.SkipWithError(ok.error().Message().c_str());
    auto r = log.Append(e);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AppendOneShot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyChain(benchmark::State& state) {
  std::string path = makeLog(state.range(0));
  for (auto _ : state) {
    audit::ForgetVerifiedFiles();
    auto v = audit::VerifyChain(path);
    if (!v.Result.Valid) state.SkipWithError("chain not valid");
  }
}
BENCHMARK(BM_VerifyChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [n, path] : made) fs::remove_all(fs::path(path).parent_path());
  return 0;
}
