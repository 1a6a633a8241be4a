// Writing a remote file in order with many WRITE requests in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "internal/sftp/client.h"
#include "internal/sftp/pipeline.h"

namespace sftp {

// Writes a remote file from an offset in order, with up to `depth` WRITE
// requests of `chunk` bytes in flight (fewer on a short link: see
// PipelineDepth). A failed write is reported by the next Write or by Flush.
class RemoteWriter {
 public:
  RemoteWriter(Handle h, std::uint64_t offset, std::uint32_t chunk = 32768, std::size_t depth = 64);
  ~RemoteWriter();
  // Queues all of `data`; blocks while `depth` writes are unanswered.
  core::Result<std::size_t> Write(std::span<const char> data);
  // Waits for every write in flight.
  core::Status Flush();
  void Abort();
  // End of the bytes the server confirmed without a gap.
  std::uint64_t Acked() const { return acked_; }

 private:
  struct Req {
    std::uint64_t off;
    std::size_t len;
    std::shared_ptr<Call> call;
  };
  core::Status reapOne();
  Handle h_;
  std::uint64_t next_;
  std::uint64_t acked_;
  std::uint32_t chunk_;
  PipelineDepth depth_;
  std::mutex mu_;
  std::deque<Req> q_;
  std::optional<core::Error> failed_;
  std::atomic<bool> aborted_{false};
};

}  // namespace sftp
