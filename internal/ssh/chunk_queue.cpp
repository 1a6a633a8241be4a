/*
 * Queues bytes in chunks of reserved memory: append fills the last chunk and starts another when
 * that is full, while drop and take move an offset through the first. A chunk read to its end goes
 * to a spare list, which append draws on before it allocates. size_ counts the unread bytes across
 * the chunks, and head_ belongs to the first chunk alone.
 */
#include "internal/ssh/chunk_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace ssh {

void ChunkQueue::append(const char* p, std::size_t n) {
  size_ += n;
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().size() >= kChunk) {
      chunks_.push_back(takeSpare());
      // A large append goes into one chunk rather than being split.
      chunks_.back().reserve(std::max(kChunk, n));
    }
    std::string& back = chunks_.back();
    // k is above zero here: each chunk is reserved to at least kChunk and this one is shorter than
    // that, so the copy stays within its capacity. 600 KiB appended to an empty queue reserves 600
    // KiB and is copied in one pass.
    std::size_t k = std::min(n, back.capacity() - back.size());
    back.append(p, k);
    p += k;
    n -= k;
  }
}

void ChunkQueue::drop(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    std::string& f = chunks_.front();
    std::size_t k = std::min(n, f.size() - head_);
    head_ += k;
    n -= k;
    if (head_ == f.size()) popFront();
  }
}

std::size_t ChunkQueue::take(char* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !empty()) {
    std::string_view f = front();
    std::size_t k = std::min(n - done, f.size());
    std::memcpy(dst + done, f.data(), k);
    done += k;
    drop(k);
  }
  return done;
}

void ChunkQueue::clear() {
  while (!chunks_.empty()) popFront();
  // popFront leaves size_ alone, so it is reset here.
  size_ = 0;
}

ChunkQueue::Piece ChunkQueue::takeFront() {
  Piece p;
  if (chunks_.empty()) return p;
  p.chunk = std::move(chunks_.front());
  p.head = head_;
  chunks_.pop_front();
  // The next chunk is still unread, so its offset starts at zero.
  head_ = 0;
  size_ -= p.chunk.size() - p.head;
  return p;
}

void ChunkQueue::putFront(Piece p) {
  if (p.head >= p.chunk.size()) {
    if (spares_.size() < kSpares && p.chunk.capacity() > 0) {
      p.chunk.clear();
      spares_.push_back(std::move(p.chunk));
    }
    return;
  }
  size_ += p.chunk.size() - p.head;
  chunks_.push_front(std::move(p.chunk));
  head_ = p.head;
}

void ChunkQueue::popFront() {
  if (spares_.size() < kSpares) {
    spares_.push_back(std::move(chunks_.front()));
    spares_.back().clear();
  }
  chunks_.pop_front();
  head_ = 0;
}

std::vector<std::string> ChunkQueue::takeSpares(std::size_t keep) {
  std::vector<std::string> out;
  if (spares_.size() <= keep) return out;
  // takeSpare hands out from the back: the front ones go.
  const auto n = static_cast<std::ptrdiff_t>(spares_.size() - keep);
  out.assign(std::make_move_iterator(spares_.begin()), std::make_move_iterator(spares_.begin() + n));
  spares_.erase(spares_.begin(), spares_.begin() + n);
  return out;
}

std::string ChunkQueue::takeSpare() {
  if (spares_.empty()) return {};
  std::string s = std::move(spares_.back());
  spares_.pop_back();
  return s;
}

}  // namespace ssh
