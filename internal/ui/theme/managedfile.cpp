/*
 * Reads files through raw descriptors and writes them through the atomic writer in core, with one
 * error form for both. ReadUpTo passes a failed call's errno straight to OSError, while
 * SaveViaTemp hands OSError to the writer as a callback. SHA256Hex and ModTimeNs are plain
 * conversions that share no state with them.
 */
#include "internal/ui/theme/managedfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/core/atomicfile.h"

namespace theme {

core::Error OSError(std::string_view op, const std::string& path, int err) {
  const std::string reason = std::strerror(err);
  return core::WrapText(core::Error(reason), std::string(op) + " " + path + ": " + reason);
}

core::Result<std::string> ReadUpTo(const std::string& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(OSError("open", path, errno));
  std::string out;
  char buf[1 << 16];
  while (out.size() < limit) {
    // The request shrinks near the limit: with a limit of 70000, a full first read of 65536 leaves
    // 4464 to ask for.
    const std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    // A signal that interrupts the read is no failure, so the same request is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return core::Fail(OSError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

std::int64_t ModTimeNs(const struct ::stat& st) {
  return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

core::Status SaveViaTemp(const std::string& dest, std::string_view bytes) {
  core::AtomicWriteOptions opts;
  opts.TempStem = "import";
  opts.MakeError = [](std::string_view op, const std::string& path, int err) { return OSError(op, path, err); };
  if (auto written = core::WriteFileAtomic(dest, bytes, opts); !written) return core::Fail(written.error());
  return core::Ok();
}

}  // namespace theme
