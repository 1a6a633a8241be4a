// Terminal throughput: 100 MB of mixed text (plain lines, colours, wide CJK
// characters, combining marks, cursor moves and erases) goes through a local
// PTY ("cat" in the shell's place) into a terminal window that draws its
// frames, under xvfb-run when no display is set. Every side is started alike:
// a whole process from its start to its exit, window and GL start included,
// its CPU time with that of "cat" (its child): ours (this binary re-run with
// --ours: the desktop shell's window with our terminal view, drawn with
// OpenGL as a session tab is), rxvt-unicode and st, at the same size, and
// `script` (the PTY's own floor: no terminal at all). At least five
// interleaved runs each (the order rotates); prints the median and the best
// of each, MB/s, CPU seconds per MB and the load. Goal: at least 1.2x
// urxvt's throughput (medians). A first case parses the same bytes from
// memory, without PTY or window. Usage: terminal_bench [--runs N].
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
#include <map>
#include <string>
#include <vector>

#include <imgui.h>

#include "internal/ui/shell/app.h"
#include "internal/ui/widgets/terminal/terminal.h"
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

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double residentMiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Run {
  bool ok = false;
  double secs = 0, cpu = 0;
};

// Runs a program to its end; wall time and the CPU time of it and the
// children it waited for (the "cat" it started among them).
Run runProgram(std::vector<std::string> argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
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
  return r;
}

bool onPath(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Our terminal in a window of the desktop shell, drawn every frame that
// output invalidates, as a session tab is (the --ours process).
Run runOurs(const std::string& path, int* framesOut, double* rssOut) {
  Run r;
  auto app = workspace::App::Create();
  if (!app) {
    std::fprintf(stderr, "terminal: app: %s\n", app.error().what());
    return r;
  }
  workspace::App& a = **app;
  std::shared_ptr<widgets::Terminal> term;
  std::shared_ptr<workspace::Window> win;
  std::atomic<bool> pending{false};
  int frames = 0;
  std::chrono::steady_clock::time_point start;
  double cpu0 = 0;
  auto st = a.Run([&] {
    workspace::WindowOptions wo;
    wo.Title = "terminal bench";
    // As large as the terminal, as urxvt's and st's windows are: 110 by 32
    // cells of 7.5 by 17 px (12.5 px JetBrains Mono, line height 1.35) and
    // the padding.
    wo.Width = 2 * 18 + int(std::ceil(kCols * 7.5));
    wo.Height = 2 * 14 + kRows * 17;
    auto w = a.CreateMainWindow(
        wo,
        [&](workspace::Frame& f) {
          if (!term) return;
          frames++;
          ImFont* mono = f.MonoFont();
          const widgets::TerminalFont tf;
          const float cellW = mono->CalcTextSizeA(tf.Size, FLT_MAX, 0, "M").x * tf.CellWidth;
          const float lineH = std::round(tf.Size * tf.LineHeight);
          widgets::RenderArgs ra;
          ra.DL = f.DL();
          ra.Min = ImVec2(0, 0);
          ra.Max = ImVec2(2 * 18 + kCols * cellW + 0.5f, 2 * 14 + kRows * lineH + 0.5f);
          ra.Font = mono;
          ra.FallbackFont = f.UIFont();
          ra.Focused = false;
          term->Render(ra);
          if (term->Exited() && r.secs == 0) {
            r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            r.cpu = cpuSeconds() - cpu0;
            r.ok = true;
            *rssOut = residentMiB();
            a.Quit();
          }
        },
        [] {});
    if (!w) {
      std::fprintf(stderr, "terminal: window: %s\n", w.error().what());
      a.Quit();
      return;
    }
    win = *w;
    widgets::TerminalOptions o;
    o.Shell = "/bin/cat";
    o.ShellArgs = {"cat", path};
    o.Cols = kCols;
    o.Rows = kRows;
    workspace::UILoop* loop = &a.Loop();
    o.OnOutput = [&pending, loop, &win] {
      if (pending.exchange(true)) return;
      loop->Post([&pending, &win] {
        pending = false;
        if (win) win->Invalidate();
      });
    };
    start = std::chrono::steady_clock::now();
    cpu0 = cpuSeconds();
    auto t = widgets::Terminal::Create(o);
    if (!t) {
      std::fprintf(stderr, "terminal: %s\n", t.error().Message().c_str());
      a.Quit();
      return;
    }
    term = *t;
    win->Show();
    win->Invalidate();
  });
  if (term) term->Close();
  *framesOut = frames;
  if (!st) r.ok = false;
  return r;
}

int comparison(int runs) {
  testsupport::TempDir dir("velmora-term-bench");
  std::string path = (dir / "mixed.txt").string();
  {
    std::ofstream f(path, std::ios::binary);
    std::string chunk = mixedChunk();
    for (std::size_t n = 0; n < kTotal; n += chunk.size()) f << chunk;
  }
  const double mb = double(kTotal) / 1e6;
  const std::string geometry = std::to_string(kCols) + "x" + std::to_string(kRows);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Side {
    std::string name;
    std::vector<std::string> argv;
    std::vector<Run> runs;
  };
  std::vector<Side> sides = {{"velmora", {self, "--ours", path}, {}},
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
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(k + std::size_t(r)) % sides.size()];  // who goes first rotates
      s.runs.push_back(runProgram(s.argv));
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
    std::printf("terminal: %-8s median %6.2f s (best %6.2f s)  %6.1f MB/s  %.3f CPU s/MB (with cat)\n",
                s.name.c_str(), median(secs), *std::min_element(secs.begin(), secs.end()), mb / median(secs),
                median(cpu) / mb);
  }
  std::printf("terminal: load at the end %s\n", loadAverage().c_str());
  if (!medians.contains("velmora")) return 1;
  const double ours = medians["velmora"];
  if (medians.contains("urxvt")) {
    const double ratio = medians["urxvt"] / ours;
    std::printf("terminal: velmora at %.2fx urxvt's throughput (goal >= 1.2)%s\n", ratio,
                ratio >= 1.2 ? "" : " -- GOAL MISSED");
  }
  if (medians.contains("st")) std::printf("terminal: velmora at %.2fx st's throughput\n", medians["st"] / ours);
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
  if (argc == 3 && std::string(argv[1]) == "--ours") {
    int frames = 0;
    double rss = 0;
    return runOurs(argv[2], &frames, &rss).ok ? 0 : 1;
  }
  int runs = 5;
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
