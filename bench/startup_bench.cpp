// Desktop start-up at size: the time from exec to the first frame on the
// screen of the desktop's own start-up (RunDesktop with --data-dir: the
// Controller and InstallFeatures on their thread, the toolkit, the font atlas,
// the window), with no saved hosts and with 100,000, each profile started N
// times (default 7) in interleaved order, each start a fresh process (under
// xvfb-run when no display is set). Every start says whether Mesa's shader
// cache was warm (it gained no entries). Also the resident memory after an
// idle wait: all of it, and our own apart from the software GL driver's
// mappings. First runs show the machine's floors (gl_floor_bench): a bare
// window and GL context, and the least any GL-drawn interface does before its
// first frame. Goal: the first frame at 100,000 hosts within 10 % of the
// empty profile's (medians). Also the moment the first frame showing every
// host is drawn, and at every size above the first page of hosts, the host
// page driven through the window's input (keys in the search box, wheel
// steps over the filtered list) with the UI thread's longest frame per step,
// median and 95th percentile: as its own CPU time (the work of the UI thread,
// which the goal is about) and as wall time (which adds the software GL
// driver's rasteriser threads and the load of a busy machine). Goal: the UI
// thread's work for each step within one 16.7 ms frame.
// Every start runs on the same CPUs, `--cpus LIST` (a `taskset -c` list; by
// default the machine's last two), set in each started process as `taskset
// -c` sets it: the desktop with the software GL driver's threads, and the X
// server xvfb-run starts.
// Usage: startup_bench [--runs N] [--idle S] [--cpus LIST] [HOSTS...] (default 0 100000);
// startup_bench --seed DIR HOSTS and --measure DIR IDLE [--host-page] run one
// step alone (e.g. the second under a profiler).
#include <SDL.h>
#include <imgui.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/timer.h"
#include "internal/storage/store.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/shell/startup.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/tempdir.h"
#include "bench/common.h"
#include "bench/since_exec.h"

namespace {

// Resident KiB by mapping from /proc/self/smaps: the total and the part in
// mappings of the GL driver (Mesa's drivers, LLVM, the GL dispatch, its X image).
struct Resident {
  double totalMiB = 0, driverMiB = 0;
  std::map<std::string, double> oursByMapping;  // MiB by file (or "[heap]", "anonymous")
};

bool driverMapping(const std::string& path) {
  // The software driver presents each frame through an X shared-memory image
  // of the window's size ("/SYSV..."); we make no such segment of our own.
  if (path.rfind("/SYSV", 0) == 0) return true;
  for (const char* part :
       {"/dri/", "libLLVM", "libgallium", "libGLX_mesa", "libglapi", "libEGL_mesa", "libGL.so", "libGLX.so",
        "libGLdispatch", "libdrm", "libvulkan", "libelf", "libsensors", "libz3", "libedit", "libxml2"}) {
    if (path.find(part) != std::string::npos) return true;
  }
  return false;
}

Resident residentByMapping() {
  std::ifstream f("/proc/self/smaps");
  Resident r;
  bool driver = false;
  std::string name;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      // A mapping's header: address range, flags, offset, device, inode, path.
      auto slash = line.find('/');
      auto bracket = line.find('[');
      name = slash != std::string::npos     ? line.substr(slash)
             : bracket != std::string::npos ? line.substr(bracket)
                                            : std::string("anonymous");
      driver = slash != std::string::npos && driverMapping(name);
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) {
      double mib = std::stod(line.substr(4)) / 1024.0;
      r.totalMiB += mib;
      if (driver)
        r.driverMiB += mib;
      else
        r.oursByMapping[name] += mib;
    }
  }
  return r;
}

double peakMiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

int seed(const std::string& dir, int hosts) {
  auto s = storage::Store::Open(core::Context::Background(), dir + "/velmora.db");
  if (!s) {
    std::fprintf(stderr, "open store: %s\n", s.error().what());
    return 1;
  }
  std::vector<storage::Statement> stmts;
  for (int i = 0; i < hosts; ++i) {
    core::Connection c;
    c.Name = "host-" + std::to_string(i);
    c.Host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    c.Username = "ops";
    c.AuthType = "agent";
    c.Tags = std::vector<std::string>{"prod", "zone-" + std::to_string(i % 7)};
    c.Favorite = i % 50 == 0;
    stmts.push_back((*s)->connectionStatement(std::move(c)).second);
  }
  if (auto st = (*s)->db().ExecTx(core::Context::Background(), stmts); !st) {
    std::fprintf(stderr, "seed: %s\n", st.error().what());
    return 1;
  }
  (void)(*s)->Close();
  return 0;
}

// The UI thread's frames as the shell reports them (ObserveFrameTimes).
struct FrameLog {
  std::mutex mu;
  std::vector<double> ms;   // each frame's loop turn, wall time
  std::vector<double> cpu;  // the UI thread's CPU time since the frame before
  std::size_t count() {
    std::lock_guard l(mu);
    return ms.size();
  }
  // Waits until no frame came for `quiet`; returns the frames since `from`
  // (their wall times, and their CPU times in `cpuOut`).
  std::vector<double> settleFrom(std::vector<double>* cpuOut, std::size_t from,
                                 std::chrono::milliseconds quiet = std::chrono::milliseconds(250)) {
    std::size_t seen = count();
    auto last = std::chrono::steady_clock::now();
    const auto end = last + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (std::size_t n = count(); n != seen) {
        seen = n;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last >= quiet && n > from) {
        break;
      }
    }
    std::lock_guard l(mu);
    if (cpuOut != nullptr)
      cpuOut->assign(cpu.begin() + std::ptrdiff_t(std::min(from, cpu.size())), cpu.end());
    return std::vector<double>(ms.begin() + std::ptrdiff_t(std::min(from, ms.size())), ms.end());
  }
};

void pushEvent(SDL_Event e) { SDL_PushEvent(&e); }

// A key goes down in one step and up in the next, as a person's does, so the
// frames each step causes are its own.
void keyEvent(SDL_Scancode sc, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  pushEvent(e);
}

void typeText(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
  pushEvent(e);
}

void wheel(int steps) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = steps;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  pushEvent(e);
}

// Runs `fn` on the UI thread and waits for it.
template <typename Fn>
void onUI(workspace::Controller& c, Fn fn) {
  std::promise<void> done;
  c.PostUI([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(30));
}

// The host page at this size, driven through the window's input as a person
// does: a click puts the keyboard in the search box, "host-1" is typed one key at
// a time and taken back with Backspace (each key filters the whole list:
// typing narrows it, Backspace widens it), three times; then, with the list
// filtered to "host-1", the wheel scrolls it down and up. Prints one line
// per kind: "keys <ms>..." and "wheel <ms>..." with the longest frame each
// step caused, the same as the UI thread's CPU time ("keyscpu", "wheelcpu"),
// and whether the list was filtered ("filtered <n> of <total>").
void driveHostPage(workspace::Controller& c, FrameLog& log) {
  std::vector<double> keysCPU, stepsCPU;
  std::vector<double>* cpuSink = nullptr;
  auto step = [&](const std::function<void()>& input) {
    const std::size_t from = log.count();
    input();
    std::vector<double> cpu;
    auto frames = log.settleFrom(&cpu, from);
    if (cpuSink != nullptr) cpuSink->push_back(cpu.empty() ? 0.0 : *std::max_element(cpu.begin(), cpu.end()));
    return frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end());
  };
  // A click into the search box, where the page puts it in the 1360 by 840
  // window (the toolkit reads where the pointer is, not motion events).
  (void)step([&] {
    onUI(c, [] {
      if (SDL_Window* w = SDL_GL_GetCurrentWindow()) SDL_WarpMouseInWindow(w, 600, 150);
    });
  });
  (void)step([] {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.clicks = 1;
    e.button.x = 600;
    e.button.y = 150;
    pushEvent(e);
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    pushEvent(e);
  });
  bool typing = false;
  onUI(c, [&] { typing = ImGui::GetIO().WantTextInput; });
  if (!typing) {
    std::printf("hostpage: the search box did not take the keyboard\n");
    return;
  }
  std::vector<double> keys, steps;
  const std::string query = "host-1";
  for (int round = 0; round < 3; round++) {
    cpuSink = &keysCPU;
    for (char ch : query) {
      const char text[2] = {ch, 0};
      keys.push_back(step([&] { typeText(text); }));
    }
    if (round == 2) break;
    for (std::size_t i = 0; i < query.size(); i++) {
      std::vector<double> pair;
      cpuSink = &pair;
      const double down = step([] { keyEvent(SDL_SCANCODE_BACKSPACE, true); });
      const double up = step([] { keyEvent(SDL_SCANCODE_BACKSPACE, false); });
      keys.push_back(std::max(down, up));
      keysCPU.push_back(std::max(pair[0], pair[1]));
    }
  }
  cpuSink = nullptr;
  std::size_t listed = 0;
  std::string shown;
  std::size_t total = 0;
  onUI(c, [&] {
    total = c.Connections.size();
    listed = workspace::visibleHostIndexes(c).size();
    shown = workspace::hostsState(c).SearchQuery;
  });
  // The pointer over the list (the toolkit reads where it is, not motion events).
  (void)step([&] {
    onUI(c, [] {
      if (SDL_Window* w = SDL_GL_GetCurrentWindow()) SDL_WarpMouseInWindow(w, 800, 600);
    });
  });
  cpuSink = &stepsCPU;
  for (int i = 0; i < 40; i++) steps.push_back(step([i] { wheel(i < 20 ? -1 : 1); }));
  cpuSink = nullptr;
  std::printf("hostpage filtered %zu of %zu by \"%s\"\n", listed, total, shown.c_str());
  std::printf("hostpage keys");
  for (double v : keys) std::printf(" %.2f", v);
  std::printf("\nhostpage wheel");
  for (double v : steps) std::printf(" %.2f", v);
  std::printf("\nhostpage keyscpu");
  for (double v : keysCPU) std::printf(" %.2f", v);
  std::printf("\nhostpage wheelcpu");
  for (double v : stepsCPU) std::printf(" %.2f", v);
  std::printf("\n");
}

// One start of the desktop as the program starts it (RunDesktop: options,
// fonts, the Controller with InstallFeatures on its own thread, the toolkit,
// the window), on the seeded profile. Prints one result line:
// "result <first frame ms> <hosts at the first frame> <hosts after the idle
// wait> <resident MiB> <ours MiB> <GL driver MiB> <peak MiB> <all hosts
// listed ms>", then the largest of our mappings; with `interact`, the host
// page's lines after it (driveHostPage).
int measure(const std::string& dir, int idleSec, bool interact) {
  std::atomic<double> firstFrame{0}, allListed{0};
  std::atomic<bool> complete{false};
  auto log = std::make_shared<FrameLog>();
  std::thread driver;
  workspace::ObserveFrameTimes([log, &complete, &allListed](std::chrono::steady_clock::duration d) {
    // The first frame drawn once the whole catalogue is in shows every host.
    if (complete && allListed == 0) allListed = sinceExec();
    // Called on the UI thread: its CPU time since the frame before is the
    // work this frame's turn (and anything posted to it meanwhile) took.
    static double lastCPU = 0;
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    const double cpuMs = double(ts.tv_sec) * 1000 + double(ts.tv_nsec) / 1e6;
    std::lock_guard l(log->mu);
    log->ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    log->cpu.push_back(cpuMs - lastCPU);
    lastCPU = cpuMs;
  });
  workspace::ObserveFirstFrame([&](std::shared_ptr<workspace::Controller> c, std::function<void()> quit) {
    firstFrame = sinceExec();
    const std::size_t atFirst = c->Connections.size();
    c->WhenCatalogComplete([&complete, c] {
      complete = true;
      if (c->Win) c->Win->Invalidate();
    });
    std::weak_ptr<workspace::Controller> weak = c;
    core::TimerQueue::Shared().After(std::chrono::seconds(idleSec), [weak, atFirst, quit, &firstFrame, &allListed,
                                                                     &complete, interact, log, &driver] {
      auto self = weak.lock();
      if (!self) return quit();
      self->PostUI([weak, atFirst, quit, &firstFrame, &allListed, &complete, interact, log, &driver] {
        auto c = weak.lock();
        const std::size_t after = c ? c->Connections.size() : 0;
        Resident r = residentByMapping();
        std::printf("result %.1f %zu %zu %.1f %.1f %.1f %.1f %.1f\n", firstFrame.load() * 1000, atFirst, after,
                    r.totalMiB, r.totalMiB - r.driverMiB, r.driverMiB, peakMiB(), allListed.load() * 1000);
        std::vector<std::pair<double, std::string>> top;
        for (const auto& [file, mib] : r.oursByMapping) top.emplace_back(mib, file);
        std::sort(top.rbegin(), top.rend());
        std::printf("ours by mapping:");
        for (std::size_t i = 0; i < top.size() && i < 6; ++i)
          std::printf(" %s %.1f MiB%s", top[i].second.c_str(), top[i].first, i + 1 < 6 ? "," : "");
        std::printf("\n");
        std::fflush(stdout);
        if (!interact || !c) return quit();
        driver = std::thread([c, log, quit, &complete] {
          // The page is driven over the whole catalogue, not the first page
          // of it that a short idle wait may still show.
          for (int i = 0; i < 1200 && !complete; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          driveHostPage(*c, *log);
          std::fflush(stdout);
          quit();
        });
      });
    });
  });
  int rc = workspace::RunDesktop({"--data-dir", dir});
  if (driver.joinable()) driver.join();
  return rc;
}

// What Mesa's shader cache holds: files and bytes under its folders.
std::pair<std::size_t, std::uintmax_t> shaderCache() {
  std::vector<std::filesystem::path> roots;
  if (const char* d = std::getenv("MESA_SHADER_CACHE_DIR"); d && *d) roots.emplace_back(d);
  std::filesystem::path cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x)
    cache = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    cache = std::filesystem::path(h) / ".cache";
  if (!cache.empty()) {
    roots.push_back(cache / "mesa_shader_cache");
    roots.push_back(cache / "mesa_shader_cache_sf");
  }
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      files++;
      bytes += it->file_size(ec);
    }
  }
  return {files, bytes};
}

// The CPUs every started process runs on (see --cpus).
cpu_set_t gPinned;

// Sets gPinned from a `taskset -c` list (see pinningFor); false when the
// list is malformed or names none of the usable CPUs.
bool setupPinning(const std::string& list) {
  auto p = pinningFor(list);
  if (p) gPinned = p->sides;
  return p.has_value();
}

// Runs `self` (or another binary) with `extra`, under xvfb-run when no
// display is set, on the pinned CPUs; returns its exit status and standard
// output.
std::pair<int, std::string> runChild(const std::string& self, const std::vector<std::string>& extra) {
  std::vector<std::string> args;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) {
    args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"};
  }
  args.push_back(self);
  args.insert(args.end(), extra.begin(), extra.end());
  std::fflush(stdout);
  int out[2];
  if (pipe(out) != 0) return {1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    sched_setaffinity(0, sizeof gPinned, &gPinned);
    dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    std::perror("exec");
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 1, text};
}

// The values after `label` on its line of `out`.
std::vector<double> lineValues(const std::string& out, const std::string& label) {
  std::vector<double> v;
  auto at = out.find("\n" + label + " ");
  if (at == std::string::npos) return v;
  std::istringstream in(out.substr(at + label.size() + 2, out.find('\n', at + 1) - at - label.size() - 2));
  for (double x; in >> x;) v.push_back(x);
  return v;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

struct Start {
  double firstMs = 0, allListedMs = 0, totalMiB = 0, oursMiB = 0, driverMiB = 0, peakMiB = 0;
  std::size_t atFirst = 0, after = 0;
  bool warm = false;
};

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--measure") {
    return measure(argv[2], std::atoi(argv[3]), argc == 5 && std::string(argv[4]) == "--host-page");
  }
  // A profile to run --measure on under a profiler.
  if (argc == 4 && std::string(argv[1]) == "--seed") return seed(argv[2], std::atoi(argv[3]));
  int runs = 7, idle = 10;
  std::string cpus;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--idle" && i + 1 < argc) {
      idle = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--cpus" && i + 1 < argc) {
      cpus = argv[++i];
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {0, 100000};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (!setupPinning(cpus)) {
    std::fprintf(stderr, "startup: cannot pin to CPUs %s\n", cpus.c_str());
    return 2;
  }
  std::printf("startup: %d interleaved starts per profile of the desktop's own start-up, each on CPUs %s; load %s\n",
              runs, cpuListOf(gPinned).c_str(), loadAverage().c_str());
  // The floors run in a binary of their own that links only the toolkit and
  // GL, so that they show the machine and not our binary's loading.
  const std::string floor = (std::filesystem::path(self).parent_path() / "gl_floor_bench").string();
  for (const char* which : {"--floor", "--ui-floor"}) {
    auto [rc, out] = runChild(floor, {which});
    std::fputs(out.c_str(), stdout);
  }
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  for (int n : counts) {
    dirs.push_back(std::make_unique<testsupport::TempDir>("velmora-startup-bench"));
    if (int rc = seed(dirs.back()->path().string(), n); rc != 0) return rc;
  }
  std::vector<std::vector<Start>> starts(counts.size());
  // The host page's steps: the longest frame each key or wheel step caused.
  std::vector<std::vector<double>> pageKeys(counts.size()), pageWheel(counts.size());
  std::vector<std::vector<double>> pageKeysCPU(counts.size()), pageWheelCPU(counts.size());
  int rc = 0;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      const std::size_t i = r % 2 == 0 ? k : counts.size() - 1 - k;  // which profile goes first alternates
      const auto before = shaderCache();
      std::vector<std::string> args = {"--measure", dirs[i]->path().string(), std::to_string(idle)};
      const bool hostPage = counts[i] > int(workspace::Controller::kFirstHostPage);
      if (hostPage) args.push_back("--host-page");
      auto [status, out] = runChild(self, args);
      const auto after = shaderCache();
      Start s;
      auto at = out.find("result ");
      if (status != 0 || at == std::string::npos ||
          std::sscanf(out.c_str() + at, "result %lf %zu %zu %lf %lf %lf %lf %lf", &s.firstMs, &s.atFirst, &s.after,
                      &s.totalMiB, &s.oursMiB, &s.driverMiB, &s.peakMiB, &s.allListedMs) != 8) {
        std::fprintf(stderr, "startup: run with %d hosts failed (%d): %s\n", counts[i], status, out.c_str());
        rc = 1;
        continue;
      }
      s.warm = before == after && before.first > 0;
      std::printf(
          "startup: %6d hosts: first frame %.0f ms (%zu hosts at it), all %zu listed at %.0f ms, shader cache %s\n",
          counts[i], s.firstMs, s.atFirst, s.after, s.allListedMs,
          s.warm ? "warm" : (std::to_string(after.first - before.first) + " new entries: cold").c_str());
      if (hostPage) {
        auto keys = lineValues(out, "hostpage keys"), wheelSteps = lineValues(out, "hostpage wheel");
        if (keys.empty() || wheelSteps.empty()) {
          std::fprintf(stderr, "startup: the host page was not driven: %s\n", out.c_str());
          rc = 1;
        }
        if (auto f = out.find("hostpage filtered"); f != std::string::npos)
          std::printf("startup: %6d hosts: %s\n", counts[i], out.substr(f + 9, out.find('\n', f) - f - 9).c_str());
        pageKeys[i].insert(pageKeys[i].end(), keys.begin(), keys.end());
        pageWheel[i].insert(pageWheel[i].end(), wheelSteps.begin(), wheelSteps.end());
        auto keysCPU = lineValues(out, "hostpage keyscpu"), wheelCPU = lineValues(out, "hostpage wheelcpu");
        pageKeysCPU[i].insert(pageKeysCPU[i].end(), keysCPU.begin(), keysCPU.end());
        pageWheelCPU[i].insert(pageWheelCPU[i].end(), wheelCPU.begin(), wheelCPU.end());
      }
      std::fflush(stdout);
      starts[i].push_back(s);
    }
  }
  std::printf("\nstartup: medians of %d (min-max), load at the end %s\n", runs, loadAverage().c_str());
  double emptyMedian = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::vector<double> first, listed, ours, driver, peak;
    int warm = 0;
    for (const auto& s : starts[i]) {
      first.push_back(s.firstMs);
      listed.push_back(s.allListedMs);
      ours.push_back(s.oursMiB);
      driver.push_back(s.driverMiB);
      peak.push_back(s.peakMiB);
      warm += s.warm;
    }
    if (first.empty()) continue;
    const double m = median(first);
    if (counts[i] == 0) emptyMedian = m;
    std::string versus;
    if (counts[i] != 0 && emptyMedian > 0) {
      char b[96];
      std::snprintf(b, sizeof b, ", %.2f of the empty profile's (goal <= 1.10)", m / emptyMedian);
      versus = b;
    }
    std::printf(
        "startup: %6d hosts: first frame %.0f ms (%.0f-%.0f)%s; shader cache warm in %d of %zu; our memory %.1f MiB "
        "after %d s (GL driver %.1f MiB), peak %.1f MiB\n",
        counts[i], m, *std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()),
        versus.c_str(), warm, first.size(), median(ours), idle, median(driver), median(peak));
    std::printf("startup: %6d hosts: all listed at %.0f ms (%.0f-%.0f)\n", counts[i], median(listed),
                *std::min_element(listed.begin(), listed.end()), *std::max_element(listed.begin(), listed.end()));
    struct Row {
      const char* what;
      const std::vector<double>* cpu;
      const std::vector<double>* wall;
    };
    for (const Row& row : {Row{"key in the search box", &pageKeysCPU[i], &pageKeys[i]},
                           Row{"wheel step", &pageWheelCPU[i], &pageWheel[i]}}) {
      if (row.cpu->empty() || row.wall->empty()) continue;
      const double p95 = percentile(*row.cpu, 0.95), med = median(*row.cpu);
      std::printf("startup: %6d hosts: host page, %s: UI thread's work %.2f ms median, %.2f ms p95, %.2f max of %zu "
                  "(goal <= 16.7)%s; wall time %.2f ms median, %.2f ms p95\n",
                  counts[i], row.what, med, p95, *std::max_element(row.cpu->begin(), row.cpu->end()),
                  row.cpu->size(), p95 > 16.7 || med > 16.7 ? " MISSED" : "", median(*row.wall),
                  percentile(*row.wall, 0.95));
    }
  }
  return rc;
}
