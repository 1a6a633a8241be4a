// A byte queue kept as a list of chunks, for a channel's input and output.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

// Appended at the back, consumed at the front, never moving bytes already
// queued. Emptied chunks are kept for reuse, so a steady stream allocates
// nothing. Not thread-safe: the channel's lock guards it.
class ChunkQueue {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;
  // Emptied chunks kept for reuse: enough for a queue that fills to its
  // owner's cap and drains again, with the chunk being filled and the one
  // being sent (the channel's caps are checked against it). A chunk freed
  // here would give the allocator room to hand pages back to the kernel,
  // and a stream that fills and drains the queue would then fault in every
  // page of it again on each round.
  static constexpr std::size_t kSpares = 6;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The contiguous bytes at the front.
  std::string_view front() const {
    if (chunks_.empty()) return {};
    return std::string_view(chunks_.front()).substr(head_);
  }
  void append(const char* p, std::size_t n);
  // Drops the first n bytes.
  void drop(std::size_t n);
  // Copies up to n bytes to `dst` and drops them; returns how many.
  std::size_t take(char* dst, std::size_t n);
  void clear();
  // Emptied chunks kept for reuse, and those beyond the newest `keep` taken
  // out (for the caller to free outside its lock).
  std::size_t spares() const { return spares_.size(); }
  std::vector<std::string> takeSpares(std::size_t keep);

  // The front chunk taken out whole, so that its bytes can be written while
  // others append to the queue; `head` is where its queued bytes start.
  struct Piece {
    std::string chunk;
    std::size_t head = 0;
    std::string_view bytes() const { return std::string_view(chunk).substr(head); }
  };
  Piece takeFront();
  // Puts what is left of a taken piece back in front of whatever was
  // appended meanwhile (only the consumer drops bytes, so the front has
  // none dropped); an emptied piece's memory is kept for reuse.
  void putFront(Piece p);

 private:
  void popFront();
  std::string takeSpare();
  std::deque<std::string> chunks_;
  std::vector<std::string> spares_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ssh
