// What the benchmarks share: medians, the machine's load average, and
// running again under a virtual display.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
