// Threads and descriptors of this process, for tests that check that a piece
// of work leaves none of either behind.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

struct ProcessCounts {
  int fds = 0;
  int sockets = 0;
  int threads = 0;
  // Each count at or below the other's.
  bool Within(const ProcessCounts& base) const {
    return fds <= base.fds && sockets <= base.sockets && threads <= base.threads;
  }
  std::string Text() const;  // "N fds (M sockets), T threads"
};

// The counts once they have held still over several readings. One listing
// of /proc/self/task is cut short when a thread in it exits meanwhile, so a
// single reading taken while earlier work winds down can be too low; a base
// taken that way makes a later, correct reading look like a leak. Gives up
// after `limit` with the last reading.
ProcessCounts SteadyProcessCounts(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether the steady counts come back within `base` before `limit`.
bool CountsSettleTo(const ProcessCounts& base, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testsupport
