#include "internal/platform/filelock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace {

// F_OFD_* locks: per-process POSIX record locks (F_SETLKW) would let every
// thread of the process through and drop the lock when any descriptor of the
// file is closed, so they must not be used here.
core::Status ofdLock(int fd, short type, const char* what) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by F_OFD_*
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLKW, &fl);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) return core::Fail(std::string(what) + ": " + std::strerror(errno));
  return core::Ok();
}

}  // namespace

core::Status LockFile(int fd, LockMode mode) {
  return ofdLock(fd, mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK, "lock file");
}

core::Status UnlockFile(int fd) { return ofdLock(fd, F_UNLCK, "unlock file"); }

}  // namespace platform
