// Unit tests of how deep a write pipeline runs on links of different lengths.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/sftp/pipeline.h"

namespace sftp {
namespace {

using namespace std::chrono_literals;

// Feeds `replies` answers of a link that takes `trip` there and back and
// whose far end takes in `rate` bytes a second, with as many requests
// unanswered as the depth allows: each reply waits behind the requests
// queued before it.
std::size_t settle(std::chrono::microseconds trip, double rate, std::size_t floor, std::size_t cap, int replies,
                   std::size_t* highest = nullptr) {
  constexpr std::uint32_t kChunk = 32768;
  PipelineDepth d(floor, cap, kChunk);
  auto now = PipelineDepth::Clock::time_point{};
  const double perChunk = kChunk / rate;  // seconds
  for (int i = 0; i < replies; ++i) {
    const double queued = static_cast<double>(d.Limit()) * perChunk;
    const double tripS = std::chrono::duration<double>(trip).count();
    // Replies come at the link's pace, or one window per round trip.
    const double gap = std::max(perChunk, tripS / static_cast<double>(d.Limit()));
    now += std::chrono::duration_cast<PipelineDepth::Clock::duration>(std::chrono::duration<double>(gap));
    const double rtt = i == 0 ? tripS + perChunk : std::max(tripS + perChunk, queued);
    d.Answered(kChunk, std::chrono::microseconds(static_cast<long long>(rtt * 1e6)), now);
    if (highest != nullptr) *highest = std::max(*highest, d.Limit());
  }
  return d.Limit();
}

TEST(PipelineDepth, CoversTheLinkAndNoMore) {
  struct Case {
    const char* link;
    std::chrono::microseconds trip;
    double rate;
    std::size_t lo, hi;
  } cases[] = {
      {"loopback", 100us, 600e6, 16, 16},           {"gigabit LAN", 500us, 110e6, 16, 16},
      {"20 ms at 10 MB/s", 20ms, 10e6, 20, 24},     {"100 ms at 20 MB/s", 100ms, 20e6, 64, 64},
      {"300 ms at 100 MB/s", 300ms, 100e6, 64, 64},
  };
  for (const auto& c : cases) {
    std::size_t highest = 0;
    const std::size_t got = settle(c.trip, c.rate, 16, 64, 4000, &highest);
    EXPECT_GE(got, c.lo) << c.link;
    EXPECT_LE(got, c.hi) << c.link;
    EXPECT_LE(highest, 64u) << c.link;
  }
}

TEST(PipelineDepth, ReachesTheCapWithinAFewRoundTrips) {
  // A long fat link: the depth grows by half a round (16, 24, 36, 54, 64),
  // not one request at a time.
  EXPECT_EQ(settle(100ms, 50e6, 16, 64, 16 + 24 + 36 + 54 + 64), 64u);
  EXPECT_LT(settle(100ms, 50e6, 16, 64, 16 + 24), 64u);
}

TEST(PipelineDepth, StaysWithinASmallCap) {
  EXPECT_EQ(settle(100ms, 50e6, 16, 4, 1000), 4u);
  EXPECT_EQ(settle(100us, 600e6, 16, 4, 1000), 4u);
}

}  // namespace
}  // namespace sftp
