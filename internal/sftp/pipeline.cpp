// How deep a pipelined transfer runs.
#include "internal/sftp/pipeline.h"

#include <algorithm>
#include <cmath>

namespace sftp {

PipelineDepth::PipelineDepth(std::size_t floor, std::size_t cap, std::uint32_t chunk)
    : floor_(std::min(floor, cap)), cap_(cap), chunk_(chunk), limit_(floor_) {}

void PipelineDepth::Answered(std::size_t bytes, std::chrono::microseconds rtt, Clock::time_point at) {
  if (rtt.count() > 0) base_ = std::min(base_, rtt);
  if (!roundStart_) {
    // The first reply starts the clock: the rate is what came back after it.
    roundStart_ = at;
    return;
  }
  roundBytes_ += bytes;
  // One round: as many bytes as the limit keeps unanswered.
  if (roundBytes_ < limit_ * chunk_) return;
  const double seconds = std::chrono::duration<double>(at - *roundStart_).count();
  roundStart_ = at;
  const std::size_t moved = roundBytes_;
  roundBytes_ = 0;
  if (seconds <= 0 || base_ == std::chrono::microseconds::max()) return;
  const double held = static_cast<double>(moved) / seconds * std::chrono::duration<double>(base_).count();
  const double requests = std::ceil(held / chunk_);
  // Grows by half at most per round, so that one round whose replies came
  // in a burst does not fill the server's buffers at once.
  const double grown = std::max(static_cast<double>(limit_) * 1.5, static_cast<double>(floor_));
  limit_ = static_cast<std::size_t>(
      std::clamp(std::min(2 * requests + 8, grown), static_cast<double>(floor_), static_cast<double>(cap_)));
}

}  // namespace sftp
