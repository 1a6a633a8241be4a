// The transfer queue that the top bar, the tray and the close guards read.
// Transfer workers change it while holding Mu; they keep the shared pointer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace workspace {

class Controller;

// One entry of the transfer queue.
struct TransferItem {
  std::string ID;
  std::string SessionID;
  std::string Name;
  // "queued", "running", "paused", "done", "failed" or "canceled".
  std::string Status;
  std::int64_t SpeedBps = 0;
};

struct TransferQueue {
  std::mutex Mu;
  std::vector<TransferItem> Items;
};

// Number of running or queued transfers and their summed speed in bytes per
// second, counted in one pass under the queue's lock.
std::pair<int, std::int64_t> transferSummary(Controller& c);

}  // namespace workspace
