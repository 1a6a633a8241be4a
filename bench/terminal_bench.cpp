// Terminal throughput at equal CPUs: 100 MB of mixed text (plain lines,
// colours, wide CJK characters, combining marks, cursor moves and erases)
// goes through a local PTY into a terminal, on an X server of the
// benchmark's own (Xvfb). Every side runs as a person runs it: the desktop is
// the program itself (cmd/velmora, a fresh data directory, --local-shell),
// rxvt-unicode and st run at the desktop terminal's size in cells. In each
// terminal the "shell" is this binary (--tail): it cats the file, then fills
// the screen with four bands of colour (chosen anew for every run), asks for
// the cursor position (DSR) and waits for the answer, which a terminal sends
// only once it has read everything before it. A run ends when a screenshot of
// the X server shows the four bands in their order: every terminal's final
// screen is checked the same way. Floors from the same run: a bare read loop
// on a PTY master (4 KiB reads, no terminal at all) and `script`.
//
// Pinning: every side (the X server, each terminal with its "shell" and cat,
// the floors) runs on the same CPUs, `--cpus LIST` (a `taskset -c` list; by
// default the machine's last two), set in each process as `taskset -c` sets
// it; the driver (this process: it starts the sides and takes the
// screenshots) runs on the other CPUs. Runs interleave (the order rotates), at least five of each; the
// median and the best time, MB/s, and CPU seconds per MB of the terminal's
// own process and of the X server during its run (cat's is the same for all
// and not counted). Goals: at least 1.0x urxvt's throughput, 0.8x the bare
// loop's, and the desktop's CPU per MB (with the X server's) at most 1.5x
// urxvt's (with the X server's). A first case parses the same bytes from
// memory, without PTY or window.
// `--baseline PATH` adds another build of the desktop program (an earlier
// one, say) as a side of its own in the same interleaved runs.
// Usage: terminal_bench [--runs N] [--cpus LIST] [--velmora PATH] [--baseline PATH] [--mb MB]
#include <benchmark/benchmark.h>

#if __has_include(<imgui.h>) && __has_include(<vterm.h>) && __has_include(<X11/Xlib.h>)

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pty.h>

#include "internal/ui/widgets/terminal/terminal.h"
#include "tests/support/tempdir.h"
#include "bench/common.h"

// After our headers: Xlib defines names such as CursorShape as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

std::size_t kTotal = 100u * 1000 * 1000;  // --mb changes it (a quick look, a profile)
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

// ---- the marker: four bands of colour filling the screen ----

// The colour cube of the 256-colour palette, as xterm, urxvt, st and ours
// define it.
struct RGB {
  int r, g, b;
};
RGB cubeColour(int idx) {
  static constexpr int kLevel[6] = {0, 95, 135, 175, 215, 255};
  idx -= 16;
  return RGB{kLevel[idx / 36], kLevel[(idx / 6) % 6], kLevel[idx % 6]};
}

// Four cube colours far apart from each other (and from the themes' black and
// white), drawn from `seed`.
std::vector<int> bandColours(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> picked;
  while (picked.size() < 4) {
    const int idx = 16 + int(rng() % 216);
    const RGB c = cubeColour(idx);
    const int sum = c.r + c.g + c.b;
    if (sum < 200 || sum > 600) continue;
    bool far = true;
    for (int p : picked) {
      const RGB o = cubeColour(p);
      if (std::abs(o.r - c.r) + std::abs(o.g - c.g) + std::abs(o.b - c.b) < 150) far = false;
    }
    if (far) picked.push_back(idx);
  }
  return picked;
}

// The bytes that paint the bands over the whole screen of `cols` by `rows`.
std::string markerScreen(const std::vector<int>& colours, int cols, int rows) {
  std::string s = "\x1b[0m\x1b[H\x1b[2J";
  for (int r = 0; r < rows; r++) {
    const int band = std::min(3, r * 4 / rows);
    s += "\x1b[" + std::to_string(r + 1) + ";1H\x1b[48;5;" + std::to_string(colours[std::size_t(band)]) + "m";
    s += std::string(std::size_t(cols), ' ');
  }
  s += "\x1b[0m";
  return s;
}

// The terminal's "shell" (the --tail process): cats the file, paints the
// marker, asks for the cursor position and waits for the answer, reports
// "<cols> <rows> <answer row> <answer col>" into the FIFO `done` and waits to
// be ended with its terminal.
int tail(const std::string& path, const std::string& done, unsigned seed) {
  termios saved{};
  if (tcgetattr(0, &saved) == 0) {
    termios raw = saved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
  }
  const pid_t cat = fork();
  if (cat == 0) {
    execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (cat < 0 || waitpid(cat, &status, 0) != cat || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  // The size now: a window may have set it after the shell started.
  winsize ws{};
  if (ioctl(0, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return 1;
  const std::string marker = markerScreen(bandColours(seed), ws.ws_col, ws.ws_row) + "\x1b[6n";
  for (std::size_t at = 0; at < marker.size();) {
    const ssize_t n = ::write(1, marker.data() + at, marker.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    at += std::size_t(n);
  }
  // The answer: ESC [ row ; col R (anything the terminal sent before it is skipped).
  std::string in;
  int row = 0, col = 0;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 600 * 1000) <= 0) return 1;
    char b[256];
    const ssize_t n = ::read(0, b, sizeof b);
    if (n <= 0) return 1;
    in.append(b, std::size_t(n));
    const auto esc = in.rfind("\x1b[");
    if (esc != std::string::npos && std::sscanf(in.c_str() + esc, "\x1b[%d;%dR", &row, &col) == 2) break;
  }
  char line[128];
  const int len = std::snprintf(line, sizeof line, "%d %d %d %d\n", ws.ws_col, ws.ws_row, row, col);
  const int fd = ::open(done.c_str(), O_WRONLY);
  if (fd < 0 || ::write(fd, line, std::size_t(len)) != len) return 1;
  ::close(fd);
  for (;;) pause();  // until the terminal goes (SIGHUP) or is ended
}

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
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && total >= std::size_t(sb.st_size) && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// ---- processes ----

// The CPUs every side runs on, and those of this process (the driver that
// starts the sides and reads the screen): the others where there are any.
cpu_set_t gSides, gDriver;

bool setupPinning(const std::string& list) {
  auto p = pinningFor(list);
  if (!p) return false;
  gSides = p->sides;
  gDriver = p->driver;
  return true;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
            int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  sched_setaffinity(0, sizeof gSides, &gSides);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
  std::vector<char*> av;
  for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
  av.push_back(nullptr);
  execvp(av[0], av.data());
  _exit(127);
}

// CPU seconds (user and system, every thread) a live process has used.
double processCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string allowedCPUs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      line.erase(0, 18);
      line.erase(0, line.find_first_not_of(" \t"));
      return line;
    }
  }
  return "?";
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      kill(-pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The benchmark's own X server (Xvfb) on a free display.
struct XServer {
  pid_t pid = -1;
  std::string display;
  Display* dpy = nullptr;
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {},
                fds[1]);
    ::close(fds[1]);
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    ::close(fds[0]);
    if (num.empty()) return false;
    display = ":" + num;
    dpy = XOpenDisplay(display.c_str());
    return dpy != nullptr;
  }
  ~XServer() {
    if (dpy != nullptr) XCloseDisplay(dpy);
    stop(pid);
  }
  // Whether the screen shows the four bands, top to bottom, each a sizeable area.
  bool ShowsBands(const std::vector<int>& colours) {
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy, root, &wa);
    XImage* img = XGetImage(dpy, root, 0, 0, unsigned(wa.width), unsigned(wa.height), AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    std::vector<RGB> want;
    for (int c : colours) want.push_back(cubeColour(c));
    std::vector<double> count(4, 0), sumY(4, 0);
    for (int y = 0; y < img->height; y += 2) {
      for (int x = 0; x < img->width; x += 2) {
        const unsigned long px = XGetPixel(img, x, y);
        const int r = int((px >> 16) & 0xff), g = int((px >> 8) & 0xff), b = int(px & 0xff);
        for (std::size_t k = 0; k < 4; k++) {
          if (std::abs(r - want[k].r) + std::abs(g - want[k].g) + std::abs(b - want[k].b) <= 12) {
            count[k]++;
            sumY[k] += y;
          }
        }
      }
    }
    XDestroyImage(img);
    for (std::size_t k = 0; k < 4; k++) {
      if (count[k] < 2000) return false;  // 8,000 pixels (every other row and column)
      if (k > 0 && sumY[k] / count[k] <= sumY[k - 1] / count[k - 1]) return false;
    }
    return true;
  }
};

struct Run {
  bool ok = false;
  double secs = 0, cpu = 0, xcpu = 0;
  int cols = 0, rows = 0;
};

// One terminal from its start to the moment its screen shows the marker.
Run runTerminal(XServer& x, const std::vector<std::string>& argv,
                const std::vector<std::pair<std::string, std::string>>& env, const std::string& fifo,
                const std::vector<int>& colours, std::string* why) {
  Run r;
  const int ff = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // never sees a hang-up
  if (ff < 0) return r;
  auto full = env;
  full.emplace_back("DISPLAY", x.display);
  const double x0 = processCPU(x.pid);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv, full);
  std::string line;
  bool ended = false;
  const auto deadline = start + std::chrono::minutes(5);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{ff, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char b[128];
      const ssize_t n = ::read(ff, b, sizeof b);
      if (n > 0) line.append(b, std::size_t(n));
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      ended = true;
      break;
    }
  }
  ::close(ff);
  int row = 0, col = 0;
  if (ended || std::sscanf(line.c_str(), "%d %d %d %d", &r.cols, &r.rows, &row, &col) != 4) {
    *why = ended ? "the terminal ended before its screen showed the end of the stream"
                 : "no answer to the cursor position query within five minutes";
    if (!ended) stop(pid);
    return r;
  }
  if (row != r.rows || col != r.cols) {
    *why = "the cursor is at " + std::to_string(row) + ";" + std::to_string(col) + ", not at the end of the marker (" +
           std::to_string(r.cols) + "x" + std::to_string(r.rows) + ")";
    stop(pid);
    return r;
  }
  // The answer came: the terminal has read everything. Now its screen.
  const auto shotDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool shown = false;
  while (!(shown = x.ShowsBands(colours)) && std::chrono::steady_clock::now() < shotDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = processCPU(pid);
  r.xcpu = processCPU(x.pid) - x0;
  stop(pid);
  if (!shown) {
    *why = "the screen does not show the marker's four bands";
    return r;
  }
  r.ok = true;
  return r;
}

// A floor process from its start to its exit; CPU of it and its children.
Run runFloor(const std::vector<std::string>& argv) {
  Run r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv);
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return r;
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool onPath(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int comparison(int runs, const std::string& velmora, const std::string& baseline) {
  testsupport::TempDir dir("velmora-term-bench");
  const std::string path = (dir / "mixed.txt").string();
  {
    std::ofstream f(path, std::ios::binary);
    const std::string chunk = mixedChunk();
    for (std::size_t n = 0; n < kTotal; n += chunk.size()) f << chunk;
  }
  const double mb = double(kTotal) / 1e6;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string fifo = (dir / "done").string();
  if (mkfifo(fifo.c_str(), 0600) != 0) return 1;
  // The desktop's shell: the tail process (the local tab runs $SHELL).
  const std::string shell = (dir / "bench-shell").string();
  {
    std::ofstream f(shell);
    f << "#!/bin/sh\nexec '" << self << "' --tail \"$VELMORA_BENCH_FILE\" '" << fifo << "' \"$VELMORA_BENCH_SEED\"\n";
  }
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);

  XServer x;
  if (!x.Start()) {
    std::printf("terminal: Xvfb did not start\n");
    return 1;
  }
  std::printf("terminal: every side on CPUs %s (the X server %s, 1920x1080x24 on %s); the driver on %s\n",
              cpuListOf(gSides).c_str(), allowedCPUs(x.pid).c_str(), x.display.c_str(), allowedCPUs(getpid()).c_str());

  unsigned seed = 1;
  int dataN = 0;
  auto desktopArgv = [&](const std::string& program) {
    // A data directory of its own for every start: a second start would
    // restore the first one's tab beside its own.
    return std::vector<std::string>{program, "--data-dir", (dir / ("data-" + std::to_string(dataN++))).string(),
                                    "--local-shell"};
  };
  auto tailEnv = [&](unsigned s) {
    return std::vector<std::pair<std::string, std::string>>{
        {"SHELL", shell}, {"VELMORA_BENCH_FILE", path}, {"VELMORA_BENCH_SEED", std::to_string(s)}};
  };
  // A first start warms the caches and gives the desktop terminal's size,
  // at which the others run.
  std::string geometry;
  {
    std::string why;
    const unsigned s = seed++;
    Run r = runTerminal(x, desktopArgv(velmora), tailEnv(s), fifo, bandColours(s), &why);
    if (!r.ok) {
      std::printf("terminal: the desktop did not show the end of the stream: %s\n", why.c_str());
      return 1;
    }
    geometry = std::to_string(r.cols) + "x" + std::to_string(r.rows);
    std::printf("terminal: the desktop's local tab is %s cells; urxvt and st run at that size\n", geometry.c_str());
  }

  struct Side {
    std::string name;
    bool terminal = true;
    std::vector<Run> runs;
  };
  std::vector<Side> sides = {{"velmora", true, {}}, {"pty-loop", false, {}}, {"script", false, {}}};
  if (!baseline.empty()) sides.push_back({"baseline", true, {}});
  if (onPath("urxvt")) {
    sides.push_back({"urxvt", true, {}});
  } else {
    std::printf("terminal: urxvt not installed (scripts/setup installs rxvt-unicode)\n");
  }
  const char* st = onPath("st") ? "st" : onPath("stterm") ? "stterm" : nullptr;
  if (st != nullptr) {
    sides.push_back({"st", true, {}});
  } else {
    std::printf("terminal: st not installed (scripts/setup installs stterm)\n");
  }
  std::printf("terminal: %d interleaved runs of each, whole processes started alike; load %s\n", runs,
              loadAverage().c_str());
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[(k + std::size_t(r)) % sides.size()];  // who goes first rotates
      const unsigned sd = seed++;
      const std::vector<std::string> tailArgv = {self, "--tail", path, fifo, std::to_string(sd)};
      std::string why;
      Run run;
      if (s.name == "velmora") {
        run = runTerminal(x, desktopArgv(velmora), tailEnv(sd), fifo, bandColours(sd), &why);
      } else if (s.name == "baseline") {
        run = runTerminal(x, desktopArgv(baseline), tailEnv(sd), fifo, bandColours(sd), &why);
      } else if (s.name == "urxvt") {
        std::vector<std::string> argv = {"urxvt", "-geometry", geometry, "-e"};
        argv.insert(argv.end(), tailArgv.begin(), tailArgv.end());
        run = runTerminal(x, argv, {}, fifo, bandColours(sd), &why);
      } else if (s.name == "st") {
        std::vector<std::string> argv = {st, "-g", geometry, "-e"};
        argv.insert(argv.end(), tailArgv.begin(), tailArgv.end());
        run = runTerminal(x, argv, {}, fifo, bandColours(sd), &why);
      } else if (s.name == "pty-loop") {
        run = runFloor({self, "--pty-floor", path});
      } else {
        run = runFloor({"script", "-qfc", "cat " + path, "/dev/null"});
      }
      if (run.ok && s.terminal && std::to_string(run.cols) + "x" + std::to_string(run.rows) != geometry) {
        why = "ran at " + std::to_string(run.cols) + "x" + std::to_string(run.rows) + " cells";
        run.ok = false;
      }
      if (!run.ok) std::printf("terminal: %s failed in run %d: %s\n", s.name.c_str(), r + 1, why.c_str());
      s.runs.push_back(run);
    }
    std::fflush(stdout);
  }

  std::map<std::string, double> secsOf, cpuOf;
  for (const auto& s : sides) {
    std::vector<double> secs, cpu, xcpu, sum;
    for (const auto& r : s.runs) {
      if (!r.ok) continue;
      secs.push_back(r.secs);
      cpu.push_back(r.cpu);
      xcpu.push_back(r.xcpu);
      sum.push_back(r.cpu + r.xcpu);
    }
    if (secs.empty()) continue;
    secsOf[s.name] = median(secs);
    if (s.terminal) {
      cpuOf[s.name] = median(sum) / mb;
      std::printf(
          "terminal: %-8s median %6.2f s (best %6.2f s) %6.1f MB/s  CPU/MB %.4f s own + %.4f s X server = %.4f s\n",
          s.name.c_str(), median(secs), *std::min_element(secs.begin(), secs.end()), mb / median(secs),
          median(cpu) / mb, median(xcpu) / mb, median(sum) / mb);
    } else {
      std::printf("terminal: %-8s median %6.2f s (best %6.2f s) %6.1f MB/s  CPU/MB %.4f s (with cat)\n",
                  s.name.c_str(), median(secs), *std::min_element(secs.begin(), secs.end()), mb / median(secs),
                  median(cpu) / mb);
    }
  }
  std::printf("terminal: load at the end %s\n", loadAverage().c_str());
  if (!secsOf.contains("velmora")) return 1;
  const double ours = secsOf["velmora"];
  auto goal = [](double v, double want) { return v >= want ? "" : " -- GOAL MISSED"; };
  if (secsOf.contains("urxvt")) {
    const double ratio = secsOf["urxvt"] / ours;
    std::printf("terminal: the desktop at %.2fx urxvt's throughput (goal >= 1.0)%s\n", ratio, goal(ratio, 1.0));
  }
  if (secsOf.contains("pty-loop")) {
    const double ratio = secsOf["pty-loop"] / ours;
    std::printf("terminal: the desktop at %.2fx the bare PTY loop's throughput (goal >= 0.8)%s\n", ratio,
                goal(ratio, 0.8));
  }
  if (secsOf.contains("baseline")) {
    std::printf("terminal: the desktop at %.2fx the baseline's throughput", secsOf["baseline"] / ours);
    if (cpuOf.contains("baseline")) std::printf(", %.2fx its CPU per MB", cpuOf["velmora"] / cpuOf["baseline"]);
    std::printf("\n");
  }
  if (secsOf.contains("script")) std::printf("terminal: the desktop at %.2fx script's throughput\n", secsOf["script"] / ours);
  if (secsOf.contains("st")) std::printf("terminal: the desktop at %.2fx st's throughput\n", secsOf["st"] / ours);
  if (cpuOf.contains("urxvt")) {
    const double ratio = cpuOf["velmora"] / cpuOf["urxvt"];
    std::printf("terminal: the desktop's CPU per MB (with the X server's) at %.2fx urxvt's (goal <= 1.5)%s\n", ratio,
                ratio <= 1.5 ? "" : " -- GOAL MISSED");
  }
  if (cpuOf.contains("st"))
    std::printf("terminal: the desktop's CPU per MB (with the X server's) at %.2fx st's\n", cpuOf["velmora"] / cpuOf["st"]);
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
  if (argc == 5 && std::string(argv[1]) == "--tail") return tail(argv[2], argv[3], unsigned(std::atol(argv[4])));
  if (argc == 3 && std::string(argv[1]) == "--pty-floor") return ptyFloor(argv[2]);
  int runs = 7;
  std::string cpus, velmora, baseline;
  for (int i = 1; i + 1 < argc;) {
    const std::string a = argv[i];
    if (a == "--runs" || a == "--cpus" || a == "--velmora" || a == "--baseline" || a == "--mb") {
      if (a == "--runs") runs = std::max(5, std::atoi(argv[i + 1]));
      if (a == "--mb") kTotal = std::size_t(std::max(1, std::atoi(argv[i + 1]))) * 1000 * 1000;
      if (a == "--cpus") cpus = argv[i + 1];
      if (a == "--velmora") velmora = argv[i + 1];
      if (a == "--baseline") baseline = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      continue;
    }
    ++i;
  }
  if (!setupPinning(cpus)) {
    std::fprintf(stderr, "terminal_bench: cannot pin to CPUs %s\n", cpus.c_str());
    return 2;
  }
  if (velmora.empty()) {
    // build/bench/terminal_bench beside build/cmd/velmora/velmora
    velmora = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "cmd/velmora/velmora")
                  .string();
  }
  if (::access(velmora.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "terminal_bench: no desktop program at %s (--velmora PATH)\n", velmora.c_str());
    return 2;
  }
  // The parse from memory first, on a machine the comparison's windows and
  // processes have not just left.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // On the sides' CPUs, then the driver goes to its own.
  sched_setaffinity(0, sizeof gSides, &gSides);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sched_setaffinity(0, sizeof gDriver, &gDriver);
  if (!baseline.empty() && ::access(baseline.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "terminal_bench: no desktop program at %s (--baseline PATH)\n", baseline.c_str());
    return 2;
  }
  return comparison(runs, velmora, baseline);
}

#else

BENCHMARK_MAIN();

#endif
