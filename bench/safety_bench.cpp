// Command rating, sanitising and context building on large inputs. Each
// benchmark runs at 1x, 2x and 4x its base size; a steady bytes/second rate
// across the three shows linear cost.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/ai/safety/redact.h"
#include "internal/ai/safety/risk.h"

namespace {

// One line of about `bytes` bytes, made of many short commands joined by
// pipes and lists, with quoting and substitutions along the way.
std::string longLine(std::size_t bytes) {
  static const char* pieces[] = {
      "ls -la /var/log | grep -v debug && ",
      "cat /etc/hosts; ",
      "echo \"$(date +%F) `uptime`\" | tee -a out.log || ",
      "awk -F: '{print $1}' /etc/passwd | sort -u | head -n 5; ",
      "sudo -u root systemctl status nginx --no-pager & ",
      "find . -name '*.log' -mtime +7 -exec ls -l {} \\; ; ",
      "git -C /srv/app log --oneline -n 3 && ",
      "$'\\x6c\\x73' -l ; ",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += pieces[i % (sizeof pieces / sizeof pieces[0])];
  out += "uptime";
  return out;
}

// A shell script of `count` commands, one per line.
std::string script(int count) {
  static const char* lines[] = {
      "set -euo pipefail",
      "export PATH=/usr/local/bin:$PATH",
      "if [ -d /srv/app ]; then cd /srv/app; fi",
      "for f in *.conf; do cp \"$f\" \"$f.bak\"; done",
      "curl -fsSL https://example.com/check | grep -q ok || exit 1",
      "docker ps -a --format '{{.Names}}' | sort",
      "psql -c 'SELECT count(*) FROM users WHERE active'",
      "rm -rf /tmp/build-cache",
      "sed -n '1,20p' /var/log/syslog",
      "kubectl -n prod get pods -o wide",
      "cat <<EOF > /etc/app.conf\nkey=value\nEOF",
      "timeout 5 ping -c 1 10.0.0.1 >/dev/null 2>&1 && echo up",
  };
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += lines[i % (sizeof lines / sizeof lines[0])];
    out += '\n';
  }
  return out;
}

// Realistic terminal output of about `bytes` bytes: prompts with titles and
// colours, coloured listings, log lines with addresses, now and then a secret.
std::string terminalText(std::size_t bytes) {
  static const char* chunks[] = {
      "\x1b[?2004h\x1b]0;dev@web-1: ~/srv\a\x1b[01;32mdev@web-1\x1b[00m:\x1b[01;34m~/srv\x1b[00m$ ls --color\r\n"
      "\x1b[?2004l\r\x1b[0m\x1b[01;34mapp\x1b[0m  \x1b[01;32mrun.sh\x1b[0m  config.yml  \x1b[01;36mlogs\x1b[0m\r\n",
      "2026-12-14T10:00:01Z INFO  request from 10.20.30.40:51234 GET /api/v1/items 200 12ms\r\n",
      "2026-12-14T10:00:02Z WARN  upstream fe80::1%eth0 slow, retrying (attempt 2/5)\r\n",
      "2026-12-14T10:00:03Z ERROR db connect postgres://app:s3cretPass@db.internal:5432/app refused\r\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl\r\n",
      "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\r\n"
      "\x1b[1m 1234 www-data  20   0  812345  45678  12345 R  12.5   1.1   0:42.17 nginx\x1b[m\r\n",
      "export API_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789 # do not share\r\n",
      "std::vector<std::string> names; // 127.0.0.1 stays, 192.168.1.20 is masked\r\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += chunks[i % (sizeof chunks / sizeof chunks[0])];
  return out;
}

constexpr std::size_t kLineBytes = 100 * 1024;
constexpr int kScriptCommands = 10000;
constexpr std::size_t kTerminalBytes = 10 * 1024 * 1024;

void BM_ClassifyLongLine(benchmark::State& state) {
  const std::string line = longLine(kLineBytes * static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(safety::ClassifyCommand(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["input_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ClassifyLongLine)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_ClassifyScript(benchmark::State& state) {
  const std::string text = script(kScriptCommands * static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(safety::ClassifyCommand(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["commands"] = static_cast<double>(kScriptCommands * state.range(0));
}
BENCHMARK(BM_ClassifyScript)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_SanitizeContext(benchmark::State& state) {
  const std::string text = terminalText(kTerminalBytes * static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> secrets = {"s3cretPass", "hunter2hunter2"};
  benchmark::DoNotOptimize(safety::SanitizeContext(text, true, secrets));  // warm the pattern caches
  for (auto _ : state) benchmark::DoNotOptimize(safety::SanitizeContext(text, true, secrets));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeContext)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildContext(benchmark::State& state) {
  safety::ContextSnapshot snap;
  snap.SessionTitle = "web-1";
  snap.HostLabel = "dev@web-1";
  snap.OSInfo = "Debian GNU/Linux 12";
  snap.CWD = "/srv/app";
  snap.TerminalTail = terminalText(kTerminalBytes * static_cast<std::size_t>(state.range(0)));
  snap.PrivacyMask = true;
  const std::vector<std::string> secrets = {"s3cretPass"};
  benchmark::DoNotOptimize(safety::BuildContext(snap, secrets));  // warm the pattern caches
  for (auto _ : state) benchmark::DoNotOptimize(safety::BuildContext(snap, secrets));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snap.TerminalTail.size()));
}
BENCHMARK(BM_BuildContext)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
