#include "internal/ssh/channel_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ssh {
namespace {

using namespace std::chrono_literals;

// Fills a queue to `bytes` in packets and drains it, as a burst does, so
// that its emptied chunks stay behind as spares.
void burst(ChunkQueue& q, std::size_t bytes) {
  const std::string packet(32 * 1024, 'x');
  while (q.size() < bytes) q.append(packet.data(), packet.size());
  while (!q.empty()) q.drop(q.front().size());
}

// A burst's chunks stay while the channel keeps moving, however long, and
// go (all but one a queue) once it has rested for kSpareHold; a channel that
// never kept more than one a queue is not timed at all.
TEST(ReleaseRestingSpares, KeepsABurstsChunksWhileTheStreamRunsAndFreesThemOnceItRests) {
  Channel::State st;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

  burst(st.in[0], 64 * 1024);
  ReleaseRestingSpares(st, t0, true);
  EXPECT_FALSE(st.quietSince) << "one chunk a queue is kept anyway: nothing to wait for";

  burst(st.out, kOutboundCap);
  burst(st.in[0], kInboundCap);
  const std::size_t outSpares = st.out.spares(), inSpares = st.in[0].spares();
  ASSERT_GT(outSpares, 1u);
  ASSERT_GT(inSpares, 1u);

  struct Turn {
    std::chrono::milliseconds at;
    bool moved;
    bool kept;
  };
  // Moving at 1.5 s starts the wait again; 2 s after that, with nothing
  // moved in between, the chunks go.
  for (const Turn& t : {Turn{0ms, true, true}, Turn{1000ms, false, true}, Turn{1500ms, true, true},
                        Turn{3400ms, false, true}, Turn{3500ms, false, false}}) {
    ReleaseRestingSpares(st, t0 + t.at, t.moved);
    EXPECT_EQ(st.out.spares() == outSpares && st.in[0].spares() == inSpares, t.kept) << "at " << t.at.count() << " ms";
  }
  EXPECT_EQ(st.out.spares(), 1u);
  EXPECT_EQ(st.in[0].spares(), 1u);
  EXPECT_FALSE(st.quietSince) << "nothing left to let go: the loop has no reason to wake";

  // The queues work as before, and a new burst keeps its chunks again.
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += std::string(10000, static_cast<char>('a' + i % 26));
  for (std::size_t at = 0; at < bytes.size(); at += 10000) st.out.append(bytes.data() + at, 10000);
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(st.out.take(back.data(), back.size()), bytes.size());
  EXPECT_EQ(back, bytes);
  EXPECT_GT(st.out.spares(), 1u);
}

}  // namespace
}  // namespace ssh
