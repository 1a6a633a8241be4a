// What the benchmarks share: medians, the machine's load average, the CPUs
// the sides run on, and running again under a virtual display.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The CPUs of a comparison: its sides (the peers and ours alike) on one set,
// the driver that starts and checks them on the others.
struct CpuPinning {
  std::string list;  // the sides' CPUs as taskset -c writes them
  cpu_set_t sides{};
  cpu_set_t driver{};  // the sides' own when no other CPU is left
  bool driverHasOwn = false;
};

// "6,7" or "4-7,9" as taskset -c lists CPUs, comma-joined.
inline std::string cpuListOf(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The pinning for a `taskset -c` list: the listed CPUs this process may use
// for the sides (an empty list: the last two it may use). An error for a
// list that is malformed or names none of them.
inline std::expected<CpuPinning, std::string> pinningFor(std::string list) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return std::unexpected("sched_getaffinity failed");
  std::vector<int> have;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) have.push_back(c);
  if (have.empty()) return std::unexpected("no CPU to run on");
  if (list.empty()) {
    list = have.size() >= 2 ? std::to_string(have[have.size() - 2]) + "," + std::to_string(have.back())
                            : std::to_string(have.back());
  }
  CpuPinning p;
  CPU_ZERO(&p.sides);
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, end - at);
    int lo = -1, hi = -1, used = 0;
    if (std::sscanf(item.c_str(), "%d-%d%n", &lo, &hi, &used) != 2 || used != int(item.size())) {
      used = 0;
      if (std::sscanf(item.c_str(), "%d%n", &lo, &used) != 1 || used != int(item.size())) lo = -1;
      hi = lo;
    }
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return std::unexpected("bad CPU list: " + list);
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &p.sides);
    at = end + 1;
  }
  CPU_AND(&p.sides, &p.sides, &all);
  if (CPU_COUNT(&p.sides) == 0) return std::unexpected("none of the CPUs " + list + " is available");
  p.list = cpuListOf(p.sides);
  CPU_ZERO(&p.driver);
  for (int c : have)
    if (!CPU_ISSET(c, &p.sides)) CPU_SET(c, &p.driver);
  p.driverHasOwn = CPU_COUNT(&p.driver) > 0;
  if (!p.driverHasOwn) p.driver = p.sides;
  return p;
}

// Without a display, runs this binary again under xvfb-run with the same
// arguments and does not return (127 when that cannot start); with one,
// returns -1 at once.
inline int rerunUnderXvfb(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != 0) return -1;
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                                   std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  execvp(av[0], av.data());
  std::perror("exec xvfb-run");
  return 127;
}

}  // namespace
