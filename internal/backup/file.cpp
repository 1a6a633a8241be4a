/*
 * Writes a backup bundle through the atomic file writer, and reads one back with its checks placed
 * before the large allocation. A read goes from the open descriptor to the file's type and size,
 * then to its first bytes, then to the size limit, and only then to the whole content. Each step
 * uses the same descriptor, so renaming the path meanwhile cannot swap the file between a check
 * and the read.
 */
#include "internal/backup/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "internal/backup/bundle.h"
#include "internal/core/atomicfile.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

core::Error osError(std::string_view op, const std::string& path, int err) {
  return core::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

core::Status WriteBackupFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  core::AtomicWriteOptions opts;
  // A failed "create" is reported as "open", and errors carry the target path rather than the one
  // the writer passes in.
  opts.MakeError = [&](std::string_view op, const std::string&, int err) {
    return osError(op == "create" ? "open" : op, path, err);
  };
  if (auto written = core::WriteFileAtomic(path, asText(bytes), opts); !written) return core::Fail(written.error());
  return core::Ok();
}

core::Result<core::Bytes> ReadBackupFile(const std::string& path) {
  FD f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return core::Fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return core::Fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Error("read " + path + ": 不是普通文件，无法作为备份读取"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t head[5] = {};
  std::size_t got = 0;
  // pread leaves the descriptor's offset at 0, so the full read below starts at the first byte. A
  // 3-byte file ends the loop with got at 3.
  while (got < sizeof head) {
    ssize_t n = ::pread(f.fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(osError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (auto bad = CheckBundleHeader(std::span<const std::uint8_t>(head, got), size)) return core::Fail(*bad);
  if (size > kMaxBackupFileBytes) {
    return core::Fail(core::Error("backup: 备份文件超过 64 MiB 上限，无法恢复"));
  }
  // One byte more than the size seen, to notice growth: for 10 bytes the buffer holds 11, and a
  // done of 11 means the file grew.
  core::Bytes out(static_cast<std::size_t>(size) + 1);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(osError("read", path, errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that grew while it was read is read only up to the size seen.
  if (done > size) return core::Fail(core::Error("backup: 备份文件在读取时被改动，请重试"));
  // Drops the spare byte, and more if the file became shorter.
  out.resize(done);
  return out;
}

}  // namespace backup
