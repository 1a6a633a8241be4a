// Unit tests of the SFTP client's local logic: how deep a write pipeline
// runs on links of different lengths, and the reading of server packets.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/sftp/client.h"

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

// Packets arrive in pieces of any size and come out whole; a malformed
// length ends the stream for good.
TEST(Wire, FramerJoinsPiecesAndStopsAtABadLength) {
  auto pkt = [](std::uint8_t type, std::uint32_t id, std::string_view body) {
    std::string p;
    const std::uint32_t len = static_cast<std::uint32_t>(body.size() + 5);
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(len >> (8 * i)));
    p.push_back(static_cast<char>(type));
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(id >> (8 * i)));
    return p + std::string(body);
  };
  const std::string stream = pkt(101, 1, std::string(8, '\0')) + pkt(103, 2, std::string(70000, 'd')) + pkt(102, 3, "");
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096), stream.size()}) {
    SCOPED_TRACE(piece);
    wire::Framer f;
    std::vector<std::pair<std::uint32_t, std::size_t>> got;
    for (std::size_t off = 0; off < stream.size(); off += piece) {
      ASSERT_TRUE(f.Feed(std::string_view(stream).substr(off, piece), [&](std::string_view p) {
        auto r = wire::SplitReply(p);
        ASSERT_TRUE(r.ok);
        got.emplace_back(r.id, r.body.size());
      }));
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::size_t>>{{1, 8}, {2, 70000}, {3, 0}}));
  }
  for (std::string bad : {std::string("\0\0\0\x04xxxx", 8), std::string("\x00\x40\x00\x01", 4)}) {
    wire::Framer f;
    int seen = 0;
    EXPECT_FALSE(f.Feed(pkt(101, 1, "ok") + bad, [&](std::string_view) { ++seen; }));
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(f.Feed(pkt(101, 2, "ok"), [&](std::string_view) { ++seen; }));
    EXPECT_EQ(seen, 1);
  }
}

// A count of names far beyond what the reply holds is refused without
// taking memory for it.
TEST(Wire, NamesCountBeyondTheBodyIsMalformed) {
  const std::string body("\xff\xff\xff\xff\0\0\0\x01" "a\0\0\0\0\0\0\0\0", 17);
  auto names = wire::ParseNames(body);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Message(), "sftp: malformed reply from the server");
  auto one = wire::ParseNames(std::string("\0\0\0\x01", 4) + body.substr(4));
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "a");
}

}  // namespace
}  // namespace sftp
