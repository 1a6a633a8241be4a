// Terminal throughput: 100 MB of mixed text (plain lines, colours, wide CJK
// characters, combining marks, cursor moves and erases) goes through a local
// PTY ("cat" in the shell's place) into the terminal view of a real window,
// which draws its frames with OpenGL as the desktop does (glyph quads into
// the window's GL target; under xvfb-run when no display is set). The same
// input, in the same run, goes through rxvt-unicode and st at the same size
// and through `script` (the PTY's own floor: no terminal at all). Prints MB/s
// of each, our CPU seconds per MB (the reader that parses and the frames; the
// GL driver's threads are in it, "cat" and the kernel are not) and our
// resident memory. Goal: at least urxvt's throughput. A last case parses the
// same bytes from memory, without PTY or window.
#include <benchmark/benchmark.h>

#if __has_include(<imgui.h>) && __has_include(<vterm.h>)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <imgui.h>

#include "internal/ui/shell/app.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "tests/support/tempdir.h"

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
// children it waited for.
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
// output invalidates, as a session tab is.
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

int comparison() {
  testsupport::TempDir dir("velmora-term-bench");
  std::string path = (dir / "mixed.txt").string();
  {
    std::ofstream f(path, std::ios::binary);
    std::string chunk = mixedChunk();
    for (std::size_t n = 0; n < kTotal; n += chunk.size()) f << chunk;
  }
  const double mb = double(kTotal) / 1e6;
  auto report = [&](const char* name, const Run& r) {
    if (!r.ok) {
      std::printf("terminal: %-8s failed\n", name);
      return;
    }
    std::printf("terminal: %-8s %6.2f s  %6.1f MB/s  %.3f CPU s/MB\n", name, r.secs, mb / r.secs, r.cpu / mb);
  };
  const std::string geometry = std::to_string(kCols) + "x" + std::to_string(kRows);
  Run floor = runProgram({"script", "-qfc", "cat " + path, "/dev/null"});
  report("script", floor);
  Run urxvt, st;
  if (onPath("urxvt")) {
    urxvt = runProgram({"urxvt", "-geometry", geometry, "-e", "cat", path});
    report("urxvt", urxvt);
  } else {
    std::printf("terminal: urxvt not installed (scripts/setup installs rxvt-unicode)\n");
  }
  const char* stName = onPath("st") ? "st" : onPath("stterm") ? "stterm" : nullptr;
  if (stName != nullptr) {
    st = runProgram({stName, "-g", geometry, "-e", "cat", path});
    report("st", st);
  } else {
    std::printf("terminal: st not installed (scripts/setup installs stterm)\n");
  }
  int frames = 0;
  double rss = 0;
  Run ours = runOurs(path, &frames, &rss);
  report("velmora", ours);
  if (!ours.ok) return 1;
  std::printf("terminal: velmora drew %d frames at %dx%d cells; resident memory %.1f MiB\n", frames, kCols, kRows, rss);
  if (urxvt.ok) {
    const double ratio = urxvt.secs / ours.secs;
    std::printf("terminal: velmora at %.2fx urxvt's throughput (goal >= 1.0)%s\n", ratio,
                ratio >= 1.0 ? "" : " -- GOAL MISSED");
  }
  if (st.ok) std::printf("terminal: velmora at %.2fx st's throughput\n", st.secs / ours.secs);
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
BENCHMARK(BM_TerminalParseFromMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) {
    // A display for the windows: every terminal of the comparison runs on it.
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    std::perror("exec xvfb-run");
    return 127;
  }
  if (int rc = comparison(); rc != 0) return rc;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#else

BENCHMARK_MAIN();

#endif
