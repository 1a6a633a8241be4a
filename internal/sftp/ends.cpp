/*
 * Carries a transfer's bytes between descriptors, memory and a remote file; the copy loop reads
 * until a count of zero, then calls Finish once.
 */
#include "internal/sftp/ends.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sftp {

core::Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return core::Fail(LocalError("read", path, errno));
  }
}

core::Result<std::size_t> FdWriter::Write(std::span<const char> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already written win over the error: the copy loop sees a short count and fails.
      if (off > 0) return off;
      return core::Fail(LocalError("write", path, errno));
    }
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
  }
  return off;
}

core::Status RemoteWriteEnd::Finish() {
  if (finalMode) {
    FileAttrs mode;
    mode.flags = ATTR_PERMISSIONS;
    mode.perm = *finalMode;
    (void)s.SendFSetStat(h, mode);  // best effort, as chmod after a copy
  }
  // The reply stays unread in `close`; the status returned is Flush's alone.
  close = s.SendClose(h);
  return w.Flush();
}

core::Result<std::size_t> BytesReader::Read(std::span<char> buf) {
  // With 10 bytes, pos 8 and room for 4, this gives 2, then 0.
  std::size_t n = std::min(buf.size(), b.size() - pos);
  std::memcpy(buf.data(), b.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace sftp
