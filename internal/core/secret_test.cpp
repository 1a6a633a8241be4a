#include "internal/core/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

// True when every byte of [p, p + n) is zero.
bool allZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// A secret cut short keeps its tail in the buffer past the new end; Wipe
// clears the whole buffer, in a string's own small buffer and on the heap,
// and keeps the buffer for reuse.
TEST(Wipe, ClearsTheWholeBufferNotOnlyTheBytesInUse) {
  for (const std::string secret : {"pw-in-place", "a password far longer than the small-string buffer"}) {
    std::string s = secret;
    s.resize(2);
    const char* buf = s.data();
    const std::size_t cap = s.capacity();
    ASSERT_GE(cap, secret.size());
    Wipe(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), buf) << secret;
    EXPECT_TRUE(allZero(buf, cap)) << secret;
  }

  std::vector<std::uint8_t> v(64, 0x5a);
  v.resize(3);
  const auto* vbuf = v.data();
  const std::size_t vcap = v.capacity();
  Wipe(v);
  EXPECT_TRUE(v.empty());
  ASSERT_EQ(v.data(), vbuf);
  EXPECT_TRUE(allZero(vbuf, vcap));
}

}  // namespace
}  // namespace core
