// Reading a remote file in order with many READ requests in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "internal/sftp/client.h"

namespace sftp {

// Reads a remote file from an offset in order, with up to `depth` READ
// requests of `chunk` bytes in flight. Each request reads into a slot of
// the reader's own memory, where the reply's data lands straight from the
// channel; Next hands those bytes out in place. Slots are used in turn
// around the memory, so the replies to consecutive requests lie side by
// side: Next hands out as many of them as have come in (up to kMaxRun) in
// one piece, which the caller writes with one call. Abort() (from any
// thread) makes a blocked Read or Next return ErrAborted at once.
class RemoteReader {
 public:
  // The most replies Next hands out in one piece.
  static constexpr std::size_t kMaxRun = 8;
  RemoteReader(Handle h, std::uint64_t offset, std::uint64_t expectedSize, std::uint32_t chunk = 32768,
               std::size_t depth = 64);
  ~RemoteReader();
  RemoteReader(const RemoteReader&) = delete;
  RemoteReader& operator=(const RemoteReader&) = delete;
  // The next bytes of the file in order (empty at end of file), valid until
  // the next call.
  core::Result<std::string_view> Next();
  // Up to buf.size() bytes copied into `buf`; 0 at end of file.
  core::Result<std::size_t> Read(std::span<char> buf);
  void Abort();

 private:
  struct Req {
    std::uint64_t off;
    std::uint32_t len;
    std::shared_ptr<Call> call;
    char* slot;
  };
  void fill();
  // Sends a READ into a free slot; false when none is free.
  bool send(std::uint64_t off, std::uint32_t len, bool front);
  // Takes the requests after the one just handed out, while each has come
  // in whole, right after it in the file and in memory; returns how many
  // bytes were added to the piece that ends at `end`.
  std::size_t extend(char* slotEnd, std::uint64_t end);
  Handle h_;
  std::uint64_t next_;      // offset of the next request to send
  std::uint64_t expected_;  // where the file is believed to end
  std::uint32_t chunk_;
  std::size_t depth_;
  std::mutex mu_;  // guards q_ against Abort
  std::deque<Req> q_;
  // Slots: one per request in flight, those lent out by Next, and one for
  // a short reply's remainder. Free ones are taken in the order they were
  // freed, which keeps consecutive requests in neighbouring slots.
  std::vector<char> memory_;
  std::deque<char*> free_;
  std::vector<char*> lent_;
  std::string_view cur_;  // bytes Read has not handed out yet
  bool eof_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace sftp
