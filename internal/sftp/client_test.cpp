// Unit tests of the SFTP client's local logic: the reading of server packets.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/sftp/client.h"

namespace sftp {
namespace {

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
