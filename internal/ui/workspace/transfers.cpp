/*
 * Counts and sums the queue under a single lock, so both numbers describe the same moment; paused
 * and ended transfers add nothing.
 */
#include "internal/ui/workspace/transfers.h"

#include "internal/ui/workspace/controller.h"

namespace workspace {

std::pair<int, std::int64_t> transferSummary(Controller& c) {
  auto& q = *c.Transfers;
  std::lock_guard lock(q.Mu);
  int count = 0;
  std::int64_t speed = 0;
  for (const auto& t : q.Items) {
    if (!transferUnderWay(t.Status)) continue;
    count++;
    speed += t.SpeedBps;
  }
  return {count, speed};
}

}  // namespace workspace
