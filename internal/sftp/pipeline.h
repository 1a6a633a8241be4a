// What the pipelined reader and writer of a remote file share: how many
// requests to keep unanswered, and how an abort ends those in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/sftp/client.h"

namespace sftp {

// How many requests of a pipelined transfer to keep unanswered: enough to
// cover what the link holds (its rate times its shortest round trip), twice
// over and at least `floor`, at most `cap`. More than that only piles the
// bytes up in the server's buffers: an OpenSSH server grows its channel
// buffer a packet at a time, copying all of it each time, so a deep queue
// on a short link costs it far more than the data itself.
class PipelineDepth {
 public:
  using Clock = std::chrono::steady_clock;
  PipelineDepth(std::size_t floor, std::size_t cap, std::uint32_t chunk);
  std::size_t Limit() const { return limit_; }
  // One request answered, confirming `bytes`: its reply came in at `at`,
  // `rtt` after the request was sent.
  void Answered(std::size_t bytes, std::chrono::microseconds rtt, Clock::time_point at);

 private:
  std::size_t floor_, cap_;
  std::uint32_t chunk_;
  std::size_t limit_;
  std::chrono::microseconds base_ = std::chrono::microseconds::max();
  std::optional<Clock::time_point> roundStart_;
  std::size_t roundBytes_ = 0;
};

// The abort of a reader or writer, once: every request still in flight
// ends with ErrAborted, so whoever waits on one wakes at once.
template <typename Queue>
void abortQueued(std::atomic<bool>& aborted, std::mutex& mu, Queue& queue) {
  if (aborted.exchange(true)) return;
  Queue q;
  {
    std::lock_guard lock(mu);
    q.swap(queue);
  }
  for (auto& r : q) r.call->Complete(0, {}, ErrAborted());
}

}  // namespace sftp
