// Terminal throughput: 100 MB of mixed text (plain lines, colours, wide CJK
// characters, combining marks, cursor moves and erases) is piped through a
// local PTY ("cat" in the shell's place) into the terminal view while the
// view (110 by 32 cells, the size of a new session) draws a frame every 16 ms into an ImGui draw list, as the desktop
// does. Prints MB/s (goal: at least 40), the CPU time of this process (the
// reader that parses and the frames; "cat" and the kernel's PTY work are
// not in it) and the resident memory at the end, which the scrollback limit
// bounds. A second case parses the same bytes from memory without a PTY.
#include <benchmark/benchmark.h>

#if __has_include(<imgui.h>) && __has_include(<vterm.h>)

#include <sys/resource.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <imgui.h>

#include "internal/ui/widgets/terminal/terminal.h"
#include "tests/support/tempdir.h"

namespace {

constexpr std::size_t kTotal = 100u * 1000 * 1000;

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

long residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct ImGuiHeadless {
  ImGuiHeadless() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1360, 840);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->AddFontDefault();
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~ImGuiHeadless() { ImGui::DestroyContext(); }
  void frame(widgets::Terminal& t) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1360, 840));
    ImGui::Begin("term", nullptr, ImGuiWindowFlags_NoDecoration);
    // An area of 110 by 32 cells (the view sizes itself to the area it is given).
    const widgets::TerminalFont f;
    const float cellW = ImGui::GetFont()->CalcTextSizeA(f.Size, FLT_MAX, 0, "M").x * f.CellWidth;
    const float lineH = std::round(f.Size * f.LineHeight);
    widgets::RenderArgs a;
    a.Min = ImVec2(0, 0);
    a.Max = ImVec2(2 * 18 + 110 * cellW + 0.5f, 2 * 14 + 32 * lineH + 0.5f);
    a.Focused = false;
    t.Render(a);
    ImGui::End();
    ImGui::Render();
  }
};

void BM_TerminalThroughLocalPTY(benchmark::State& state) {
  testsupport::TempDir dir("velmora-term-bench");
  std::string path = (dir / "mixed.txt").string();
  {
    std::ofstream f(path, std::ios::binary);
    std::string chunk = mixedChunk();
    for (std::size_t n = 0; n < kTotal; n += chunk.size()) f << chunk;
  }
  ImGuiHeadless ui;
  for (auto _ : state) {
    widgets::TerminalOptions o;
    o.Shell = "/bin/cat";
    o.ShellArgs = {"cat", path};
    o.Cols = 110;
    o.Rows = 32;
    auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    auto t = widgets::Terminal::Create(o);
    if (!t) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    int frames = 0;
    while (!(*t)->Exited()) {
      ui.frame(**t);
      frames++;
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    state.SetIterationTime(secs);
    state.counters["cpu_s"] = cpu;
    state.counters["MB/s"] = double(kTotal) / 1e6 / secs;
    state.counters["frames"] = frames;
    state.counters["scrollback_lines"] = double((*t)->ScrollbackLines());
    state.counters["cols"] = (*t)->Cols();
    state.counters["rows"] = (*t)->Rows();
    state.counters["rss_MiB"] = double(residentKiB()) / 1024;
    std::printf("terminal: %.1f MB through a local PTY in %.2f s = %.1f MB/s (%d frames), %.2f s CPU, RSS %.1f MiB\n",
                double(kTotal) / 1e6, secs, double(kTotal) / 1e6 / secs, frames, cpu, double(residentKiB()) / 1024);
    (*t)->Close();
  }
}
BENCHMARK(BM_TerminalThroughLocalPTY)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_TerminalParseFromMemory(benchmark::State& state) {
  std::string chunk = mixedChunk();
  for (auto _ : state) {
    widgets::TerminalOptions o;
    o.Cols = 110;
    o.Rows = 32;
    auto t = widgets::Terminal::NewDetached(o);
    for (std::size_t n = 0; n < 20u * 1000 * 1000; n += chunk.size()) t->Feed(chunk);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 20 * 1000 * 1000);
}
BENCHMARK(BM_TerminalParseFromMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

#endif

BENCHMARK_MAIN();
