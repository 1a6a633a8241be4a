#include "internal/platform/libcurl.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What a block held when it went back to the allocator.
std::string released;

void inspectAndFree(void* p) {
  released.assign(static_cast<const char*>(p), ::malloc_usable_size(p));
  std::free(p);
}

bool allZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

char* copyOf(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A header with a password freed by libcurl, and the old block of a
// reallocation that grows or shrinks, reach the allocator zeroed; the new
// block keeps what fits.
TEST(CurlMemory, BlocksAreZeroedBeforeTheAllocatorGetsThemBack) {
  const std::string header = "Authorization: Basic dmVsbW9yYTpodW50ZXIyLXNlY3JldA==";
  released.clear();
  platform::detail::wipingFree(copyOf(header), inspectAndFree);
  EXPECT_GT(released.size(), header.size());
  EXPECT_TRUE(allZero(released));

  for (std::size_t n : {std::size_t(8), header.size() + 1, std::size_t(64 * 1024)}) {
    released.clear();
    auto* q = static_cast<char*>(platform::detail::wipingRealloc(copyOf(header), n, inspectAndFree));
    ASSERT_NE(q, nullptr);
    EXPECT_GT(released.size(), header.size()) << n;
    EXPECT_TRUE(allZero(released)) << n;
    const std::size_t kept = std::min(n, header.size());
    EXPECT_EQ(std::string(q, kept), header.substr(0, kept)) << n;
    std::free(q);
  }

  released = "untouched";
  platform::detail::wipingFree(nullptr, inspectAndFree);
  EXPECT_EQ(released, "untouched");
  void* fresh = platform::detail::wipingRealloc(nullptr, 16, inspectAndFree);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(released, "untouched");
  std::free(fresh);
}

// libcurl accepts these functions and works with them: its own copies of
// header lines and URL parts are made and freed through them.
TEST(CurlMemory, LibcurlRunsOnTheWipingFunctions) {
  ASSERT_TRUE(platform::LoadCurl());
  curl_slist* l = platform::curl().slist_append(nullptr, "Authorization: Bearer sk-velmora-test");
  ASSERT_NE(l, nullptr);
  l = platform::curl().slist_append(l, "Accept: */*");
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l->data, "Authorization: Bearer sk-velmora-test");
  EXPECT_STREQ(l->next->data, "Accept: */*");
  platform::curl().slist_free_all(l);
}

}  // namespace
