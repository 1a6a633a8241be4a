/*
 * Copies one descriptor to another through a 64 KiB stack buffer, writing each block out fully
 * before the next read and reporting which side failed.
 */
#include "internal/core/fdcopy.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace core {

std::optional<FdCopyError> CopyFdToEnd(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FdCopyError{true, errno};
    }
    if (n == 0) return std::nullopt;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return FdCopyError{false, errno};
      }
      // A short write advances the offset, so the next pass sends only the rest.
      off += w;
    }
  }
}

}  // namespace core
