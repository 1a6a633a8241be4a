#include "internal/core/hugepages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace core {
namespace {

// The flags the kernel shows for the mapping holding `p` ("hg": huge
// pages advised); empty when no mapping holds it.
std::string vmFlagsAt(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line.substr(8) + " ";
  }
  return {};
}

bool kernelGivesHugePages() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(f, modes);
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

TEST(ReserveHuge, KeepsTheTextAndAsksForHugePagesOverTheRoom) {
  // Small room is ordinary room.
  std::string small = "abc";
  ReserveHuge(small, 1000);
  EXPECT_GE(small.capacity(), 1000u);
  EXPECT_EQ(small, "abc");

  std::string big(70000, 'x');
  big[0] = 'a';
  const std::size_t n = std::size_t{4} << 20;
  ReserveHuge(big, n);
  ASSERT_GE(big.capacity(), n);
  EXPECT_EQ(big.size(), 70000u);
  EXPECT_EQ(big.front(), 'a');
  EXPECT_EQ(big.find_first_not_of('x', 1), std::string::npos);
  const char* const before = big.data();
  big.resize(n, 'y');
  EXPECT_EQ(big.data(), before) << "the room was not enough";
  if (!kernelGivesHugePages()) GTEST_SKIP() << "this kernel gives no transparent huge pages";
  // Whether the kernel had a huge page at hand when the room was written is
  // its own affair; that it was asked for them, over all of the room, is
  // the buffer's.
  for (const char* p : {big.data(), big.data() + n / 2, big.data() + n - 1}) {
    EXPECT_NE(vmFlagsAt(p).find(" hg "), std::string::npos) << vmFlagsAt(p);
  }
}

}  // namespace
}  // namespace core
