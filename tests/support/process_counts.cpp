/*
 * Counts this process's open descriptors, sockets and threads from /proc/self. A single listing
 * can catch the process mid-change, so the public functions build on a loop that wants repeated
 * equal readings before a deadline. Nothing is kept between calls: the caller takes a base before
 * the work and passes it back afterwards for comparison.
 */
#include "tests/support/process_counts.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <string_view>
#include <thread>

namespace testsupport {

namespace {

ProcessCounts readOnce() {
  ProcessCounts c;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string name = e->d_name;
      // The listing itself holds a descriptor open, which would add one to the count.
      if (name == std::to_string(own)) continue;
      ++c.fds;
      char target[PATH_MAX];
      const std::string link = "/proc/self/fd/" + name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target);
      // readlink adds no terminating zero, so the view is bounded by n. Socket links read like
      // "socket:[4711]".
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) ++c.sockets;
    }
    closedir(d);
  }
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) c.threads += e->d_name[0] != '.';
    closedir(d);
  }
  return c;
}

bool same(const ProcessCounts& a, const ProcessCounts& b) {
  return a.fds == b.fds && a.sockets == b.sockets && a.threads == b.threads;
}

// Reads until five readings in a row agree, or the deadline passes (false,
// with the last reading in `out`).
bool steady(std::chrono::steady_clock::time_point deadline, ProcessCounts& out) {
  out = readOnce();
  int agreeing = 1;
  while (agreeing < 5) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ProcessCounts now = readOnce();
    // A differing reading is itself the first of a new run: 7, 7, 8, 8, 8, 8, 8 succeeds on the
    // seventh reading.
    agreeing = same(now, out) ? agreeing + 1 : 1;
    out = now;
  }
  return true;
}

}  // namespace

std::string ProcessCounts::Text() const {
  return std::to_string(fds) + " fds (" + std::to_string(sockets) + " sockets), " + std::to_string(threads) +
         " threads";
}

ProcessCounts SteadyProcessCounts(std::chrono::milliseconds limit) {
  ProcessCounts c;
  (void)steady(std::chrono::steady_clock::now() + limit, c);
  return c;
}

bool CountsSettleTo(const ProcessCounts& base, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessCounts c;
  while (std::chrono::steady_clock::now() < deadline) {
    // Steady counts above the base are not final, since threads may still be ending, so sampling
    // goes on until the deadline.
    if (steady(deadline, c) && c.Within(base)) return true;
  }
  return false;
}

}  // namespace testsupport
