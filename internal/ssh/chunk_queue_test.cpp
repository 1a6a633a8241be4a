#include "internal/ssh/chunk_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/ssh/channel_state.h"

namespace ssh {
namespace {

// Everything the queue holds, read through front/drop without changing it.
std::string contents(ChunkQueue q) {
  std::string all;
  while (!q.empty()) {
    std::string_view f = q.front();
    all.append(f);
    q.drop(f.size());
  }
  return all;
}

std::string pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Bytes come out in the order they went in, whatever the sizes of the appends
// and takes relative to the chunk size.
TEST(ChunkQueue, KeepsOrderAcrossChunkBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::size_t> appends;
    std::size_t takeSize;
  };
  const std::size_t K = ChunkQueue::kChunk;
  const Case cases[] = {
      {"small appends, small takes", {1, 2, 3, 100, 4096}, 7},
      {"appends straddling a chunk", {K - 3, 10, K, 1}, 4096},
      {"one append larger than a chunk", {3 * K + 5}, K / 3},
      {"take larger than everything", {K + 1, K + 2}, 4 * K},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkQueue q;
    std::string want;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      std::string part = pattern(c.appends[i], i);
      q.append(part.data(), part.size());
      want += part;
    }
    ASSERT_EQ(q.size(), want.size());
    std::string got;
    std::vector<char> buf(c.takeSize);
    while (!q.empty()) {
      std::size_t n = q.take(buf.data(), buf.size());
      ASSERT_GT(n, 0u);
      got.append(buf.data(), n);
      ASSERT_EQ(q.size(), want.size() - got.size());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(q.take(buf.data(), buf.size()), 0u);
  }
}

TEST(ChunkQueue, DropPastTheEndEmptiesAndTheQueueIsReusable) {
  ChunkQueue q;
  std::string a = pattern(ChunkQueue::kChunk + 10);
  q.append(a.data(), a.size());
  q.drop(5);
  EXPECT_EQ(contents(q), a.substr(5));
  q.drop(a.size());  // more than it holds
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.front(), "");
  q.append("xyz", 3);
  EXPECT_EQ(contents(q), "xyz");
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
}

// The writer's path: the front chunk is taken out, partly sent, and what is
// left goes back in front of what was appended meanwhile.
TEST(ChunkQueue, PieceTakenOutAndPutBackKeepsItsPlace) {
  ChunkQueue q;
  std::string first = pattern(ChunkQueue::kChunk);  // fills one chunk exactly
  std::string second = pattern(100, 3);
  q.append(first.data(), first.size());
  q.append(second.data(), second.size());
  q.drop(10);

  ChunkQueue::Piece p = q.takeFront();
  EXPECT_EQ(p.bytes(), std::string_view(first).substr(10));
  EXPECT_EQ(q.size(), second.size());

  std::string third = "appended while the piece was out";
  q.append(third.data(), third.size());
  p.head += 1000;  // this much left
  q.putFront(std::move(p));
  EXPECT_EQ(q.size(), first.size() - 1010 + second.size() + third.size());
  EXPECT_EQ(contents(q), first.substr(1010) + second + third);

  // A piece sent whole adds nothing when put back.
  ChunkQueue::Piece all = q.takeFront();
  all.head = all.chunk.size();
  const std::size_t rest = q.size();
  q.putFront(std::move(all));
  EXPECT_EQ(q.size(), rest);
  EXPECT_EQ(contents(q), second + third);

  // From an empty queue, an empty piece.
  ChunkQueue empty;
  EXPECT_TRUE(empty.takeFront().bytes().empty());
}

// Allocations of a chunk's size or more made on the counting thread.
thread_local bool tCounting = false;
int gLarge = 0;

// A stream that fills the queue to its owners' cap and drains it again,
// through both ways out (drop, and pieces taken and put back), allocates
// nothing after the first round: a chunk handed back to the allocator lets
// it return pages to the kernel, and every page would fault in again on the
// next round.
TEST(ChunkQueue, RefillingToTheCapAllocatesNothingNew) {
  constexpr std::size_t kCap = std::max(kInboundCap, kOutboundCap);
  const std::string packet = pattern(32 * 1024);
  ChunkQueue q;
  for (int round = 0; round < 4; ++round) {
    if (round == 1) tCounting = true;
    while (q.size() < kCap) q.append(packet.data(), packet.size());
    for (bool pieces = round % 2 == 1; !q.empty();) {
      if (pieces) {
        ChunkQueue::Piece p = q.takeFront();
        p.head = p.chunk.size();
        q.putFront(std::move(p));
      } else {
        q.drop(q.front().size());
      }
    }
  }
  tCounting = false;
  EXPECT_EQ(gLarge, 0);
}

}  // namespace
}  // namespace ssh

// Counts through the test above; otherwise the ordinary allocator. Kept
// out of line: inlined, the compiler pairs the free with its own new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (ssh::tCounting && n >= ssh::ChunkQueue::kChunk) ++ssh::gLarge;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
