/*
 * Decides by a file lock whether this process is the primary instance or passes its arguments to
 * the one that is. A primary binds a Unix socket in Acquire, and Listen starts a thread that takes
 * one connection at a time, checks the peer's user, reads a length-prefixed JSON message, answers
 * "ok" and calls the handler. A later start sends that message and waits for the answer. Close
 * wakes the thread through a pipe, joins it and gives up the lock last.
 */
#include "internal/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/core/json.h"
#include "internal/platform/folders.h"

namespace platform {

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

core::Status ensurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(errnoText(("mkdir " + dir).c_str()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test
  // below instead of leading elsewhere.
  if (::lstat(dir.c_str(), &st) != 0) return core::Fail(errnoText(("stat " + dir).c_str()));
  if (!S_ISDIR(st.st_mode)) return core::Fail("instance folder " + dir + " is not a directory");
  if (st.st_uid != ::getuid()) return core::Fail("instance folder " + dir + " belongs to another user");
  // Any group or other bit triggers the chmod: 0755 & 0077 leaves 0055, while 0700 leaves 0.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::Fail(errnoText(("chmod " + dir).c_str()));
  }
  return core::Ok();
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero, which the memset above has already put
  // there.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // A peer that has gone away gives an error here instead of a SIGPIPE that would end the
    // process. send may also take fewer than n bytes, hence the loop.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// Reads exactly n bytes within the deadline.
bool readFull(int fd, char* p, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    // The time left is worked out anew on each round, so neither interruptions nor a peer that
    // trickles single bytes can stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= std::size_t(got);
  }
  return true;
}

}  // namespace

core::Result<std::string> InstanceDir(const std::string& runtimeDir) {
  std::string dir;
  // An empty or relative path falls through to the cache folder. "/run/x" gives "/run/x/velmora",
  // and both levels are made private.
  if (!runtimeDir.empty() && runtimeDir[0] == '/') {
    auto st = ensurePrivateDir(runtimeDir);
    if (!st) return core::Fail(st.error());
    dir = runtimeDir + "/velmora";
  } else {
    // No runtime folder: a folder of the user's own, so that no other user
    // can take the name first.
    const std::string cache = UserCacheDir();
    if (cache.empty())
      return core::Fail("no private folder for the instance socket: XDG_RUNTIME_DIR and HOME are unset");
    // mkdir creates one level at a time, so the parents are made in order, outermost first.
    for (const std::string& parent : {cache, cache + "/velmora"}) {
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        return core::Fail(errnoText(("mkdir " + parent).c_str()));
      }
    }
    dir = cache + "/velmora/instance";
  }
  auto st = ensurePrivateDir(dir);
  if (!st) return core::Fail(st.error());
  return dir;
}

std::string EncodeInstanceMessage(const InstanceMessage& msg) {
  core::JsonWriter w;
  w.BeginObject().Key("args").StringList(msg.Args).Str("cwd", msg.WorkingDir).EndObject();
  std::string body = w.Take();
  std::string out(4, '\0');
  std::uint32_t n = std::uint32_t(body.size());
  // The length goes out highest byte first: a body of 300 bytes is sent as 0, 0, 1, 44 (1 * 256 +
  // 44).
  out[0] = char(n >> 24);
  out[1] = char(n >> 16);
  out[2] = char(n >> 8);
  out[3] = char(n);
  return out + body;
}

core::Result<InstanceMessage> DecodeInstanceMessage(std::string_view body) {
  auto j = core::ParseJSON(body);
  if (!j) return core::Fail(j.error());
  if (!j->is_object()) return core::Fail("instance message: not an object");
  InstanceMessage m;
  auto args = j->find("args");
  // A missing or null list means no arguments, but a single entry that is not a string rejects the
  // whole message.
  if (args != j->end() && !args->is_null()) {
    if (!args->is_array()) return core::Fail("instance message: args is not a list");
    for (const auto& a : *args) {
      if (!a.is_string()) return core::Fail("instance message: argument is not a string");
      m.Args.push_back(a.get<std::string>());
    }
  }
  m.WorkingDir = core::JStr(*j, "cwd");
  return m;
}

core::Result<SingleInstance::Outcome> SingleInstance::Acquire(const std::string& dir, const InstanceMessage& msg) {
  const std::string lockPath = dir + "/instance.lock";
  const std::string sockPath = dir + "/instance.sock";
  sockaddr_un addr{};
  // Checked before the lock is taken, so a path that cannot be bound leaves no lock file behind.
  if (!fillAddr(sockPath, addr)) return core::Fail("instance socket path too long: " + sockPath);

  // O_CLOEXEC matters for the lock: a flock lives as long as its open file does, so a program
  // started from here that inherited the descriptor could hold the lock after this process has
  // ended.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return core::Fail(errnoText(("open " + lockPath).c_str()));
  // The kernel drops the lock when its holder dies, even in a crash. Getting it therefore means
  // that a socket file still present is a leftover, which must be removed or bind would fail with
  // EADDRINUSE.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    // From here on the object owns the descriptors, so each failing return below runs Close
    // through the destructor and releases the lock.
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->dir_ = dir;
    self->lockFd_ = lockFd;
    ::unlink(sockPath.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::Fail(errnoText("socket"));
    self->listenFd_ = fd;
    // bind creates the socket file under the umask: 0777 without 0177 leaves 0600. The umask
    // belongs to the whole process, so it is put back at once.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0) return core::Fail(errnoText(("bind " + sockPath).c_str()));
    if (::listen(fd, 8) != 0) return core::Fail(errnoText("listen"));
    if (::pipe2(self->wakePipe_, O_CLOEXEC) != 0) return core::Fail(errnoText("pipe"));
    Outcome out;
    out.primary = std::move(self);
    return out;
  }
  ::close(lockFd);

  // Another instance holds the lock: hand the arguments over. It may still be
  // starting, so the socket gets a few seconds to appear.
  const std::string frame = EncodeInstanceMessage(msg);
  std::string lastErr = "no answer";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::Fail(errnoText("socket"));
    // This succeeds once the primary has called listen, even before its thread accepts. The wait
    // for the answer then covers that gap with 5 seconds of its own.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char ack[2];
      bool ok = writeAll(fd, frame.data(), frame.size()) &&
                readFull(fd, ack, 2, std::chrono::steady_clock::now() + std::chrono::seconds(5)) &&
                std::memcmp(ack, "ok", 2) == 0;
      ::close(fd);
      if (ok) {
        Outcome out;
        out.handedOver = true;
        return out;
      }
      // Only connecting is retried; once connected, a refusal or a missing answer is final.
      return core::Fail("the running instance did not accept the hand-over");
    }
    // Saved before close, which may change errno.
    lastErr = std::strerror(errno);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return core::Fail("the running instance cannot be reached: " + lastErr);
}

// Call this once: assigning to a thread that is still joinable ends the program. The handler is
// stored before the thread starts, so serve can read it without a lock.
void SingleInstance::Listen(Handler onMessage) {
  handler_ = std::move(onMessage);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  while (!closed_) {
    pollfd pfds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int r = ::poll(pfds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfds[1].revents != 0 || closed_) return;
    if ((pfds[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records the peer's user id at connect time, so the client cannot choose it.
    bool sameUser = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (!sameUser) {
      ::close(c);
      continue;
    }
    // One deadline covers header and body, so a stalled client holds up the others for about 3
    // seconds at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    unsigned char hdr[4];
    if (!readFull(c, reinterpret_cast<char*>(hdr), 4, deadline)) {
      ::close(c);
      continue;
    }
    // The bytes are unsigned so that values above 127 do not turn negative: 0, 0, 0, 200 must give
    // 200.
    std::size_t n = std::size_t(hdr[0]) << 24 | std::size_t(hdr[1]) << 16 | std::size_t(hdr[2]) << 8 | hdr[3];
    // Tested before the body is allocated, since the length is whatever the client sent.
    if (n > kMaxInstanceMessage) {
      ::close(c);
      continue;
    }
    std::string body(n, '\0');
    if (!readFull(c, body.data(), n, deadline)) {
      ::close(c);
      continue;
    }
    auto msg = DecodeInstanceMessage(body);
    if (!msg) {
      ::close(c);
      continue;
    }
    // The answer means that the message was decoded, not that it was handled. It goes out first so
    // the other process need not wait for the handler.
    writeAll(c, "ok", 2);
    ::close(c);
    if (handler_) handler_(std::move(*msg));
  }
}

// Must not be called from the handler, as it joins the thread the handler runs on.
void SingleInstance::Close() {
  // Only the first call does the work, so the destructor after an explicit Close does nothing.
  if (closed_.exchange(true)) return;
  if (wakePipe_[1] >= 0) {
    // The byte ends a poll that has no timeout; setting closed_ alone would not wake it.
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wakePipe_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  // The socket file is removed while the lock is still held. The other way round, a new primary
  // could already have bound its own socket, and this unlink would delete it.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink((dir_ + "/instance.sock").c_str());
  }
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  listenFd_ = lockFd_ = -1;
}

SingleInstance::~SingleInstance() { Close(); }

}  // namespace platform
