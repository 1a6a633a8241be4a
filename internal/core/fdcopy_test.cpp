/*
 * Runs the copy on real temporary files, once to success and then with descriptors opened in the
 * wrong mode to make each side fail. The destination is read back last, which also shows that the
 * failed copies left it unchanged.
 */
#include "internal/core/fdcopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace core {
namespace {

std::string tempFile(const std::string& content) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/velmora-fdcopy-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

TEST(CopyFdToEnd, CopiesEverythingAndNamesTheFailingSide) {
  // Larger than the 65536-byte copy buffer, so the loop needs at least five reads.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string src = tempFile(big), dst = tempFile("");
  int in = ::open(src.c_str(), O_RDONLY), out = ::open(dst.c_str(), O_WRONLY | O_TRUNC);
  EXPECT_FALSE(CopyFdToEnd(in, out).has_value());
  ::close(out);
  ::lseek(in, 0, SEEK_SET);
  // Writing to a read-only descriptor fails on the writing side.
  int ro = ::open(dst.c_str(), O_RDONLY);
  auto e = CopyFdToEnd(in, ro);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->reading);
  EXPECT_EQ(e->err, EBADF);
  // Reading a write-only descriptor fails on the reading side.
  int wo = ::open(src.c_str(), O_WRONLY);
  // Both descriptors are unusable here; the read comes first, so its side is reported.
  e = CopyFdToEnd(wo, ro);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->reading);
  ::close(in);
  ::close(ro);
  ::close(wo);
  // The spare byte lets a destination that is one byte too long show up in the comparison.
  std::string got(big.size() + 1, '\0');
  int check = ::open(dst.c_str(), O_RDONLY);
  ssize_t total = 0;
  for (ssize_t n; (n = ::read(check, got.data() + total, got.size() - static_cast<std::size_t>(total))) > 0;)
    total += n;
  ::close(check);
  got.resize(static_cast<std::size_t>(total));
  EXPECT_EQ(got, big);
  ::unlink(src.c_str());
  ::unlink(dst.c_str());
}

}  // namespace
}  // namespace core
