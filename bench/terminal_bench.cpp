// Terminal throughput: 100 MB of mixed text (plain lines, colours, wide CJK
// characters, combining marks, cursor moves and erases) goes through a local
// PTY ("cat" in the shell's place) into a terminal, under xvfb-run when no
// display is set. Every side is started alike: a whole process from its start
// to its exit, window and GL start included, its CPU time with that of "cat"
// (its child). Ours is the desktop itself (this binary re-run with
// --desktop: RunDesktop with a fresh data directory and --local-shell, the
// local tab's shell being "cat"), which ends once the tab's shell has exited
// and the screen shows the file's last line; rxvt-unicode and st run at the
// desktop terminal's size in cells. Floors from the same run: a bare read
// loop on a PTY master (4 KiB reads, no terminal at all) and `script`. At
// least seven interleaved runs each (the order rotates); prints the median
// and the best of each, MB/s, CPU seconds per MB, the desktop's frames and
// the load. Goals: at least 1.0x urxvt's throughput and 0.9x the bare loop's
// (medians). A first case parses the same bytes from memory, without PTY or
// window. Usage: terminal_bench [--runs N].
#include <benchmark/benchmark.h>

#if __has_include(<imgui.h>) && __has_include(<vterm.h>)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pty.h>

#include "internal/core/timer.h"
#include "internal/ui/shell/startup.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"
#include "bench/common.h"

namespace {

constexpr std::size_t kTotal = 100u * 1000 * 1000;
constexpr int kCols = 110, kRows = 32;

std::string mixedChunk() {
  std::string s;
  for (int i = 0; i < 200; i++) {
    switch (i % 8) {
      case 0: s += "drwxr-xr-x  2 user group  4096 Dec 14 15:00 some-directory-name-" + std::to_string(i) + "\n"; break;
      case 1:
        s += "\x1b[1;32mok\x1b[0m   \x1b[38;5;208mbuild/step " + std::to_string(i) + "\x1b[0m finished in 12ms\n";
        break;
      case 2: s += "日志：服务已启动，监听端口 8080，耗时 35 毫秒 — 正常\n"; break;
      case 3: s += "cafe\xcc\x81 na\xc3\xafve re\xcc\x81sume\xcc\x81 \x1b[48;2;30;60;90m truecolor \x1b[0m\n"; break;
      case 4: s += "\x1b[2K\r[#####.....] 50% progress \x1b[1A\x1b[1B\n"; break;
      case 5: s += "    at com.example.Service.handle(Service.java:" + std::to_string(100 + i) + ")\n"; break;
      case 6:
        s += "GET /api/v1/items?page=" + std::to_string(i) + " 200 0.004s \x1b[33mWARN\x1b[0m slow cache\n";
        break;
      default: s += std::string(120, 'x') + "\n"; break;
    }
  }
  return s;
}

struct Run {
  bool ok = false;
  double secs = 0, cpu = 0;
};

// Runs a program to its end; wall time and the CPU time of it and the
// children it waited for (the "cat" it started among them).
// With `out`, its standard output is kept there (read after its exit: the
// desktop prints one short line).
Run runProgram(std::vector<std::string> argv, std::string* out = nullptr) {
  std::FILE* keep = out != nullptr ? std::tmpfile() : nullptr;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(keep != nullptr ? fileno(keep) : null, 1);
      dup2(null, 2);
    }
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  Run r;
  if (pid < 0) return r;
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid) return r;
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (keep != nullptr) {
    std::rewind(keep);
    char b[4096];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, keep)) > 0;) out->append(b, n);
    std::fclose(keep);
  }
  return r;
}

bool onPath(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The line the file ends with: the desktop's screen must show it at the end.
constexpr const char* kLastLine = "velmora terminal bench: end of the stream";

// The bare floor: `cat path` on a PTY whose master is read 4 KiB at a time
// until the child has gone (the --pty-floor process).
int ptyFloor(const std::string& path) {
  int master = -1;
  winsize ws{};
  ws.ws_col = kCols;
  ws.ws_row = kRows;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return 1;
  if (pid == 0) {
    execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  char buf[4096];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      total += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child's side has closed
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ::close(master);
  return total >= kTotal && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The desktop as the program starts it, with a local tab whose shell is
// `cat path` (the --desktop process). Ends once the shell has exited and a
// frame drawn after that shows the file's last line on the tab's screen;
// prints "desktop <cols> <rows> <frames>" first. Fails when the screen does
// not show it within a minute of the exit.
int desktop(const std::string& path, const std::string& dataDir) {
  std::filesystem::create_directories(dataDir);
  const std::string shell = (std::filesystem::path(dataDir) / "bench-shell").string();
  {
    std::ofstream f(shell);
    f << "#!/bin/sh\nexec cat \"$VELMORA_BENCH_FILE\"\n";
  }
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  setenv("SHELL", shell.c_str(), 1);
  setenv("VELMORA_BENCH_FILE", path.c_str(), 1);
  std::atomic<int> frames{0};
  std::atomic<bool> checking{false};
  int rc = 1;
  workspace::ObserveFrameTimes([&frames](std::chrono::steady_clock::duration) { frames++; });
  workspace::ObserveFirstFrame([&](std::shared_ptr<workspace::Controller> c, std::function<void()> quit) {
    // Polls on the UI thread: the shell's end, then the screen of a frame drawn after it.
    auto poll = std::make_shared<std::function<void()>>();
    auto deadline = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point::max());
    auto exitFrame = std::make_shared<int>(-1);
    std::weak_ptr<workspace::Controller> weak = c;
    *poll = [weak, poll, quit, deadline, exitFrame, &frames, &rc] {
      auto c = weak.lock();
      if (!c) return quit();
      std::shared_ptr<widgets::Terminal> term;
      for (const auto& t : c->Sessions)
        if (t->IsLocal && (term = t->PrimaryTerminal())) break;
      const auto now = std::chrono::steady_clock::now();
      if (term && term->Exited()) {
        if (*exitFrame < 0) {
          *exitFrame = frames;
          *deadline = now + std::chrono::seconds(60);
          if (c->Win) c->Win->Invalidate();
        } else if (frames > *exitFrame && term->TextSnapshot().find(kLastLine) != std::string::npos) {
          std::printf("desktop %d %d %d\n", term->Cols(), term->Rows(), frames.load());
          std::fflush(stdout);
          rc = 0;
          return quit();
        }
      }
      if (now > *deadline) {
        std::fprintf(stderr, "terminal: the desktop's screen does not show the end of the stream:\n%s\n",
                     term ? term->TextSnapshot().c_str() : "(no local tab)");
        return quit();
      }
      core::TimerQueue::Shared().After(std::chrono::milliseconds(2), [weak, poll] {
        if (auto c = weak.lock()) c->PostUI([poll] { (*poll)(); });
      });
    };
    (*poll)();
  });
  const int st = workspace::RunDesktop({"--data-dir", dataDir, "--local-shell"});
  return st == 0 ? rc : st;
}

int comparison(int runs) {
  testsupport::TempDir dir("velmora-term-bench");
  std::string path = (dir / "mixed.txt").string();
  {
    std::ofstream f(path, std::ios::binary);
    std::string chunk = mixedChunk();
    for (std::size_t n = 0; n < kTotal; n += chunk.size()) f << chunk;
    f << kLastLine << "\n";
  }
  const double mb = double(kTotal) / 1e6;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string data = (dir / "data").string();
  // A first start makes the data directory and warms the caches; it also
  // gives the desktop terminal's size, at which the others run.
  std::string geometry = std::to_string(kCols) + "x" + std::to_string(kRows);
  {
    std::string out;
    int code = testsupport::RunCommand("'" + self + "' --desktop '" + path + "' '" + data + "'", &out);
    int cols = 0, rows = 0, frames = 0;
    auto at = out.find("desktop ");
    if (code != 0 || at == std::string::npos || std::sscanf(out.c_str() + at, "desktop %d %d %d", &cols, &rows, &frames) != 3) {
      std::printf("terminal: the desktop did not run the stream to its end (%d): %s\n", code, out.c_str());
      return 1;
    }
    geometry = std::to_string(cols) + "x" + std::to_string(rows);
    std::printf("terminal: the desktop's local tab is %s cells; urxvt and st run at that size\n", geometry.c_str());
  }
  struct Side {
    std::string name;
    std::vector<std::string> argv;
    std::vector<Run> runs;
  };
  std::vector<Side> sides = {{"velmora", {self, "--desktop", path, data}, {}},
                             {"pty-loop", {self, "--pty-floor", path}, {}},
                             {"script", {"script", "-qfc", "cat " + path, "/dev/null"}, {}}};
  if (onPath("urxvt")) {
    sides.push_back({"urxvt", {"urxvt", "-geometry", geometry, "-e", "cat", path}, {}});
  } else {
    std::printf("terminal: urxvt not installed (scripts/setup installs rxvt-unicode)\n");
  }
  if (const char* st = onPath("st") ? "st" : onPath("stterm") ? "stterm" : nullptr) {
    sides.push_back({"st", {st, "-g", geometry, "-e", "cat", path}, {}});
  } else {
    std::printf("terminal: st not installed (scripts/setup installs stterm)\n");
  }
  std::printf("terminal: %d interleaved runs of each, whole processes started alike; load %s\n", runs,
              loadAverage().c_str());
  std::vector<double> desktopFrames;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(k + std::size_t(r)) % sides.size()];  // who goes first rotates
      std::string out;
      // Each start of the desktop on a data directory of its own: a second
      // start would restore the first one's tab beside its own.
      if (s.name == "velmora") s.argv.back() = data + "-" + std::to_string(r);
      s.runs.push_back(runProgram(s.argv, s.name == "velmora" ? &out : nullptr));
      if (auto at = out.find("desktop "); at != std::string::npos) {
        int cols = 0, rows = 0, frames = 0;
        if (std::sscanf(out.c_str() + at, "desktop %d %d %d", &cols, &rows, &frames) == 3) desktopFrames.push_back(frames);
      }
      if (!s.runs.back().ok) std::printf("terminal: %s failed in run %d\n", s.name.c_str(), r + 1);
    }
    std::fflush(stdout);
  }
  std::map<std::string, double> medians;
  for (const auto& s : sides) {
    std::vector<double> secs, cpu;
    for (const auto& r : s.runs) {
      if (!r.ok) continue;
      secs.push_back(r.secs);
      cpu.push_back(r.cpu);
    }
    if (secs.empty()) continue;
    medians[s.name] = median(secs);
    std::printf("terminal: %-8s median %6.2f s (best %6.2f s)  %6.1f MB/s  %.3f CPU s/MB (with cat)%s\n",
                s.name.c_str(), median(secs), *std::min_element(secs.begin(), secs.end()), mb / median(secs),
                median(cpu) / mb,
                s.name == "velmora" ? (", " + std::to_string(int(median(desktopFrames))) + " frames").c_str() : "");
  }
  std::printf("terminal: load at the end %s\n", loadAverage().c_str());
  if (!medians.contains("velmora")) return 1;
  const double ours = medians["velmora"];
  if (medians.contains("urxvt")) {
    const double ratio = medians["urxvt"] / ours;
    std::printf("terminal: the desktop at %.2fx urxvt's throughput (goal >= 1.0)%s\n", ratio,
                ratio >= 1.0 ? "" : " -- GOAL MISSED");
  }
  if (medians.contains("pty-loop")) {
    const double ratio = medians["pty-loop"] / ours;
    std::printf("terminal: the desktop at %.2fx the bare PTY loop's throughput (goal >= 0.9)%s\n", ratio,
                ratio >= 0.9 ? "" : " -- GOAL MISSED");
  }
  if (medians.contains("script")) std::printf("terminal: the desktop at %.2fx script's throughput\n", medians["script"] / ours);
  if (medians.contains("st")) std::printf("terminal: the desktop at %.2fx st's throughput\n", medians["st"] / ours);
  std::fflush(stdout);
  return 0;
}

void BM_TerminalParseFromMemory(benchmark::State& state) {
  std::string chunk = mixedChunk();
  for (auto _ : state) {
    widgets::TerminalOptions o;
    o.Cols = kCols;
    o.Rows = kRows;
    auto t = widgets::Terminal::NewDetached(o);
    for (std::size_t n = 0; n < 20u * 1000 * 1000; n += chunk.size()) t->Feed(chunk);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 20 * 1000 * 1000);
}
// Five fresh terminals, each 20 MB: the median tells more than one run
// after the comparison's processes.
BENCHMARK(BM_TerminalParseFromMemory)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // A display for the windows: every terminal of the comparison runs on it.
  if (int rc = rerunUnderXvfb(argc, argv); rc >= 0) return rc;
  if (argc == 4 && std::string(argv[1]) == "--desktop") return desktop(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--pty-floor") return ptyFloor(argv[2]);
  int runs = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") {
      runs = std::max(5, std::atoi(argv[i + 1]));
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  // The parse from memory first, on a machine the comparison's windows and
  // processes have not just left.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return comparison(runs);
}

#else

BENCHMARK_MAIN();

#endif
