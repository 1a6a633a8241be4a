/*
 * Writes a file through a temporary neighbour that takes the final name only once its content is
 * flushed. WriteFileAtomic goes through create, chmod, write, sync and close in that order, then
 * commits by a plain rename or, when replacing is forbidden, by trying names through placeNew. A
 * guard object undoes an unfinished attempt on each early return.
 */
#include "internal/core/atomicfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace core {

// Read from /proc because umask(2) can report the mask only by setting it, which would disturb
// files other threads create meanwhile. "Umask: 0022" is parsed as octal, and a plain create then
// gives 0666 & ~022 = 0644.
mode_t CurrentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

namespace {

// Gives `tmp` the name `target` unless that name exists: 0, EEXIST or
// another errno.
int placeNew(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link never
  // replaces a file either.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// Best effort: the file already has its name by now, so a failure here is not reported.
void syncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Result<std::string> WriteFileAtomic(const std::string& path, std::string_view bytes, const AtomicWriteOptions& opts) {
  auto fail = [&](std::string_view op, const std::string& at, int err) -> Error {
    if (opts.MakeError) return opts.MakeError(op, at, err);
    return Error(std::string(op) + " " + at + ": " + std::strerror(err));
  };
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  const std::string stem = opts.TempStem.empty() ? target.filename().string() : opts.TempStem;
  std::string tmp = (std::filesystem::path(dir) / ("." + stem + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fail("create", tmp, errno));
  // Holds references, not copies, so it sees `fd` set to -1 below and the name mkostemp filled
  // into `tmp`.
  struct cleanup {
    int& fd;
    const std::string& tmp;
    bool placed = false;
    ~cleanup() {
      if (fd >= 0) ::close(fd);
      if (!placed) ::unlink(tmp.c_str());
    }
  } guard{fd, tmp};
  const mode_t mode = opts.Mode ? *opts.Mode : static_cast<mode_t>(0666 & ~CurrentUmask());
  if (::fchmod(fd, mode) != 0) return Fail(fail("chmod", tmp, errno));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; EIO stands in for it, and the loop cannot spin.
    if (n <= 0) return Fail(fail("write", tmp, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return Fail(fail("sync", tmp, errno));
  const int closed = ::close(fd);
  // Cleared even when close failed: Linux has released the number by then, and a second close
  // could hit another thread's file.
  fd = -1;
  if (closed != 0) return Fail(fail("close", tmp, errno));
  if (opts.BeforeCommit) {
    if (auto st = opts.BeforeCommit(); !st) return Fail(st.error());
  }
  std::string name = path;
  if (opts.Replace) {
    if (::rename(tmp.c_str(), name.c_str()) != 0) return Fail(fail("rename", name, errno));
  } else {
    for (int n = 2;; ++n) {
      const int err = placeNew(tmp, name);
      if (err == 0) break;
      // Only EEXIST moves on to another name; other errors leave `next` empty and end the loop.
      std::string next = err == EEXIST && opts.Alternative ? opts.Alternative(n) : std::string();
      if (next.empty()) return Fail(fail("rename", name, err));
      name = (std::filesystem::path(dir) / next).string();
    }
  }
  guard.placed = true;
  syncDir(dir);
  return name;
}

}  // namespace core
