#include "internal/backup/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "internal/backup/bundle.h"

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

// A temporary file in `dir` holding `bytes`, flushed to disk; its path.
core::Result<std::string> writeTemp(const fs::path& dir, const std::string& name, const std::string& forPath,
                                    std::span<const std::uint8_t> bytes) {
  std::string tmpl = (dir / ("." + name + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created with mode 0600
  if (fd < 0) return core::Fail(osError("open", forPath, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return core::Fail(osError(op, forPath, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    if (n == 0) return fail("write", EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return core::Fail(osError("close", forPath, err));
  }
  return tmpl;
}

void syncDir(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Gives the temporary file the name `target` unless that name is taken:
// 0 on success, EEXIST when taken, another errno on failure.
int placeNew(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link cannot replace
  // a file either.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

core::Status WriteBackupFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = writeTemp(dir, target.filename().string(), path, bytes);
  if (!tmp) return core::Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return core::Fail(osError("rename", path, err));
  }
  syncDir(dir);
  return core::Ok();
}

core::Result<std::string> WriteNewBackupFile(const std::string& dir, const std::string& name,
                                             std::span<const std::uint8_t> bytes) {
  const fs::path folder(dir.empty() ? "." : dir);
  const fs::path base(name);
  const std::string stem = base.stem().string(), ext = base.extension().string();
  const std::string first = (folder / name).string();
  auto tmp = writeTemp(folder, name, first, bytes);
  if (!tmp) return core::Fail(tmp.error());
  for (int n = 1; n <= 9999; ++n) {
    std::string target = n == 1 ? first : (folder / (stem + "-" + std::to_string(n) + ext)).string();
    int err = placeNew(*tmp, target);
    if (err == 0) {
      syncDir(folder);
      return target;
    }
    if (err != EEXIST) {
      ::unlink(tmp->c_str());
      return core::Fail(osError("rename", target, err));
    }
  }
  ::unlink(tmp->c_str());
  return core::Fail(osError("rename", first, EEXIST));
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
  out.resize(done);
  return out;
}

}  // namespace backup
