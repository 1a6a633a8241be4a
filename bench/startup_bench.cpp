// Desktop start-up at size: the time from exec to the first drawn frame of
// the main window with no saved hosts, 10,000 and 100,000, and the resident
// memory after 10 s idle: all of it, and our own apart from the software GL
// driver's mappings (its libraries, which no choice of ours changes). The
// catalogue is written first; each measured run is a fresh process (under
// xvfb-run when no display is set); first runs show the machine's floors
// (gl_floor_bench): a bare window and GL context, and the least any GL-drawn
// interface does before its first frame. Goals: first frame < 200 ms empty and
// < 300 ms with 100,000 hosts; our own memory <= 60 MiB empty and <= 120 MiB
// with 100,000 hosts. Usage: startup_bench [HOSTS...] (default 0 10000 100000);
// startup_bench --seed DIR HOSTS and --measure DIR HOSTS run one step alone
// (e.g. the second under a heap profiler).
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
#include <future>
#include <map>
#include <string>
#include <vector>

#include "internal/core/timer.h"
#include "internal/storage/store.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/shell/app.h"
#include "internal/ui/root/views.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/tempdir.h"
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

int measure(const std::string& dir, int saved) {
  const double t0 = sinceExec();
  workspace::RegisterFonts();
  const double t1 = sinceExec();
  // As the program does: the Controller builds on its own thread while the
  // toolkit starts and the window gets its GL context.
  auto building =
      std::async(std::launch::async, [&dir] { return workspace::NewController(core::Context::Background(), dir); });
  auto app = workspace::App::Create();
  if (!app) {
    std::fprintf(stderr, "app: %s\n", app.error().what());
    return 1;
  }
  const double t2 = sinceExec();
  double t3 = 0, t4 = 0;
  std::shared_ptr<workspace::Controller> c;
  workspace::App& a = **app;
  std::atomic<int> frames{0};
  double firstFrame = 0;
  std::size_t hosts = 0;
  auto st = a.Run([&] {
    workspace::WindowOptions wo;
    wo.Hidden = true;
    auto win = a.CreateMainWindow(
        wo,
        [&](workspace::Frame& f) {
          if (!c) return;
          // The view runs once per frame: its second call follows the first swap.
          if (frames.fetch_add(1) == 1) {
            firstFrame = sinceExec();
            hosts = c->Connections.size();
            core::TimerQueue::Shared().After(std::chrono::seconds(10), [&] {
              Resident r = residentByMapping();
              std::printf(
                  "startup: exec to first frame %.0f ms with %d saved hosts, %zu at the first frame, "
                  "%zu after 10 s (goal < %d ms)\n",
                  firstFrame * 1000, saved, hosts, c->Connections.size(), saved >= 100000 ? 300 : 200);
              std::printf(
                  "startup: phases: exec %.0f ms, fonts %.0f ms, toolkit %.0f ms, window and GL %.0f ms, "
                  "waiting for the controller %.0f ms, first frame %.0f ms\n",
                  t0 * 1000, (t1 - t0) * 1000, (t2 - t1) * 1000, (t3 - t2) * 1000, (t4 - t3) * 1000,
                  (firstFrame - t4) * 1000);
              std::printf(
                  "startup: resident memory after 10 s idle %.1f MiB: ours %.1f MiB (goal <= %d MiB), GL driver's "
                  "mappings %.1f MiB; peak %.1f MiB\n",
                  r.totalMiB, r.totalMiB - r.driverMiB, saved >= 100000 ? 120 : 60, r.driverMiB, peakMiB());
              std::vector<std::pair<double, std::string>> top;
              for (const auto& [file, mib] : r.oursByMapping) top.emplace_back(mib, file);
              std::sort(top.rbegin(), top.rend());
              std::printf("startup: ours by mapping:");
              for (std::size_t i = 0; i < top.size() && i < 6; ++i)
                std::printf(" %s %.1f MiB%s", top[i].second.c_str(), top[i].first, i + 1 < 6 ? "," : "");
              std::printf("\n");
              std::fflush(stdout);
              a.Quit();
            });
          }
          View(*c, f);
        },
        [&] {
          if (c) c->Close();
        });
    t3 = sinceExec();
    auto ctrl = building.get();
    t4 = sinceExec();
    if (!ctrl) {
      std::fprintf(stderr, "controller: %s\n", ctrl.error().what());
      a.Quit();
      return;
    }
    if (!win) {
      std::fprintf(stderr, "window: %s\n", win.error().what());
      a.Quit();
      return;
    }
    c = *ctrl;
    c->Win = *win;
    c->AttachToLoop(a.Loop());
    c->Win->Show();
  });
  if (!c) return 1;
  c->Close();
  return st ? 0 : 1;
}

// Runs this binary again with `extra` (under xvfb-run when no display is set).
int runSelf(const std::string& self, const std::vector<std::string>& extra);

int run(const std::string& self, int hosts) {
  testsupport::TempDir dir("velmora-startup-bench");
  if (int rc = seed(dir.path().string(), hosts); rc != 0) return rc;
  return runSelf(self, {"--measure", dir.path().string(), std::to_string(hosts)});
}

int runSelf(const std::string& self, const std::vector<std::string>& extra) {
  std::vector<std::string> args;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) {
    args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"};
  }
  args.push_back(self);
  args.insert(args.end(), extra.begin(), extra.end());
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    execvp(av[0], av.data());
    std::perror("exec");
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], std::atoi(argv[3]));
  // A profile to run --measure on under a profiler.
  if (argc == 4 && std::string(argv[1]) == "--seed") return seed(argv[2], std::atoi(argv[3]));
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {0, 10000, 100000};
  // The floors run in a binary of their own that links only the toolkit and
  // GL, so that they show the machine and not our binary's loading.
  const std::string floor = (std::filesystem::path(argv[0]).parent_path() / "gl_floor_bench").string();
  int rc = runSelf(floor, {"--floor"});
  rc |= runSelf(floor, {"--ui-floor"});
  for (int n : counts) rc |= run(argv[0], n);
  return rc;
}
