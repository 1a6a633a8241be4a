#include "internal/ui/theme/managedfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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
    const std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  const std::filesystem::path dir = std::filesystem::path(dest).parent_path();
  std::string tmpl = (dir / ".import-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return core::Fail(OSError("create", (dir / ".import-*").string(), errno));
  int err = 0;
  std::string op;
  for (std::size_t off = 0; off < bytes.size() && err == 0;) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno, op = "write";
    else
      off += std::size_t(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno, op = "sync";
  if (::close(fd) != 0 && err == 0) err = errno, op = "close";
  if (err == 0 && ::rename(tmpl.c_str(), dest.c_str()) != 0) err = errno, op = "rename";
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return core::Fail(OSError(op, op == "rename" ? dest : tmpl, err));
  }
  return core::Ok();
}

}  // namespace theme
