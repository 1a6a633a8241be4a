/*
 * Loads one regular file into memory under a byte limit and makes paths absolute. System failures
 * go through sysError as "operation path: reason", while a wrong file type or size returns the
 * caller's own text.
 */
#include "internal/importer/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "internal/core/slashpath.h"

namespace importer {

namespace {

// Takes errno as an argument, so the string building here cannot change it first.
core::Error sysError(std::string_view op, const std::string& path, int err) {
  return core::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

core::Result<std::string> readRegularFile(const std::string& path, std::size_t limit, std::string_view notRegular,
                                          std::string_view tooLarge) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return core::Fail(sysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) return core::Fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(std::string(notRegular));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return core::Fail(std::string(tooLarge));
  std::string out;
  // The spare byte lets an unchanged file finish without growing the buffer: 10 bytes get room for
  // 11, and the second read returns 0.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() > limit) return core::Fail(std::string(tooLarge));
      // Stops at limit + 1, since one byte too many is enough to prove the file too large.
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return core::Fail(std::string(tooLarge));
  out.resize(got);
  return out;
}

core::Result<std::string> absolutePath(std::string_view path) {
  // An absolute path needs no working directory, so it cannot fail on that lookup.
  if (path.starts_with("/")) return core::CleanSlashPath(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return core::Fail("getwd: " + ec.message());
  return core::CleanSlashPath(cwd.string() + "/" + std::string(path));
}

}  // namespace importer
