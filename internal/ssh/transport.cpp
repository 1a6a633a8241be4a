/*
 * Opens TCP connections under a deadline and a context, and moves exact byte counts over the
 * resulting sockets. DialTCP has the host resolved on a background task, then tries the addresses
 * in turn with a non-blocking connect, polling the socket together with an eventfd that the
 * context's end signals. One deadline spans the lookup and the connection attempts. The descriptor
 * it returns is blocking and belongs to the caller; WriteAll and ReadExact loop over partial
 * transfers on such a socket, with SetSocketDeadline limiting how long a single call may block.
 */
#include "internal/ssh/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/scopedfd.h"
#include "internal/core/taskgroup.h"

namespace ssh {

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string JoinHostPort(std::string_view host, int port) {
  // Brackets come off first, so "::1" and "[::1]" with port 22 both give "[::1]:22" and are not
  // bracketed twice.
  std::string_view h = StripBrackets(host);
  std::string out;
  if (h.find(':') != std::string_view::npos) {
    out.append("[").append(h).append("]");
  } else {
    out.append(h);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

namespace {

// Lets system texts such as "Connection refused" read on after a prefix like "connect: ".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

core::Error dialError(const std::string& addr, const std::string& reason) {
  return core::Error("dial tcp " + addr + ": " + reason);
}

// `addrs` and `lens` run in parallel: lens[i] is the length of addrs[i]. `err` stays empty when
// the lookup succeeded.
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  std::string err;
};

// Lookups run in this group: name resolution cannot be interrupted, so a
// caller whose context ends stops waiting, and the lookup finishes here
// (within the system resolver's own time limits). The group joins every
// lookup when the program ends.
core::TaskGroup& lookups() {
  static core::TaskGroup group;
  return group;
}

// Resolves on a task of `lookups`; the caller stops waiting when its context
// ends.
core::Result<Resolved> resolve(const core::Context& ctx, const std::string& host, int port,
                               std::chrono::steady_clock::time_point deadline, const std::string& addr) {
  Resolved r;
  // Literal addresses need no lookup.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    sockaddr_storage ss{};
    std::memcpy(&ss, &v4, sizeof v4);
    r.addrs.push_back(ss);
    r.lens.push_back(sizeof v4);
    return r;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    sockaddr_storage ss{};
    std::memcpy(&ss, &v6, sizeof v6);
    r.addrs.push_back(ss);
    r.lens.push_back(sizeof v6);
    return r;
  }
  // Shared by the task, the context callback and the waiting caller, so a lookup that ends after
  // the caller has left still writes to live memory.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Resolved r;
  };
  auto sh = std::make_shared<Shared>();
  const bool started = lookups().Go([sh, host, port](const core::Context&) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo could list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    Resolved out;
    if (rc != 0) {
      out.err = std::string("lookup ") + host + ": " + gai_strerror(rc);
    } else {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        out.addrs.push_back(ss);
        out.lens.push_back(a->ai_addrlen);
      }
      freeaddrinfo(res);
    }
    std::lock_guard lock(sh->mu);
    sh->r = std::move(out);
    sh->done = true;
    sh->cv.notify_all();
  });
  if (!started) return core::Fail(dialError(addr, "lookup stopped"));
  auto reg = ctx.OnDone([sh] {
    // Taking the mutex before notifying keeps the wake-up from slipping in between the waiter's
    // check of its condition and its sleep.
    std::lock_guard lock(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock lock(sh->mu);
  bool done = sh->cv.wait_until(lock, deadline, [&] { return sh->done || ctx.Done(); });
  // A lookup that has finished is used even if the context has ended meanwhile; DialTCP notices
  // the end later if it has to poll.
  if (ctx.Done() && !sh->done) return core::Fail(ctx.Err());
  if (!done) return core::Fail(dialError(addr, "i/o timeout"));
  if (!sh->r.err.empty()) return core::Fail(dialError(addr, sh->r.err));
  return std::move(sh->r);
}

}  // namespace

core::Result<int> DialTCP(const core::Context& ctx, std::string_view hostIn, int port,
                          std::chrono::milliseconds timeout) {
  const std::string host(StripBrackets(hostIn));
  const std::string addr = JoinHostPort(host, port);
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto res = resolve(ctx, host, port, deadline, addr);
  if (!res) return core::Fail(res.error());

  // An eventfd that the context's end makes readable, so poll wakes at once.
  int cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancelFd < 0) return core::Fail(dialError(addr, "eventfd failed"));
  // Declared before `reg` and therefore destroyed after it, so the eventfd is still open when the
  // registration goes away.
  core::ScopedFd closer(cancelFd);
  auto reg = ctx.OnDone([cancelFd] {
    std::uint64_t one = 1;
    (void)!write(cancelFd, &one, sizeof one);
  });

  // Reported as it stands when the address list is empty; otherwise the last failed address
  // supplies the reason.
  std::string lastErr = "no address";
  for (std::size_t i = 0; i < res->addrs.size(); ++i) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&res->addrs[i]);
    int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = lowerFirst(std::strerror(errno));
      continue;
    }
    int rc = connect(fd, sa, res->lens[i]);
    if (rc != 0 && errno != EINPROGRESS) {
      lastErr = "connect: " + lowerFirst(std::strerror(errno));
      close(fd);
      continue;
    }
    if (rc != 0) {
      for (;;) {
        // Worked out afresh on each round, so interrupted polls do not extend the deadline. Less
        // than 1 ms left truncates to 0 and counts as a timeout, which ends the whole dial and not
        // just this address.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          close(fd);
          return core::Fail(dialError(addr, "i/o timeout"));
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        int n = poll(p, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // Looked at before the socket, so a cancelled dial fails even if the connection came up at
        // the same moment.
        if (ctx.Done()) {
          close(fd);
          return core::Fail(ctx.Err());
        }
        // Error and hang-up events leave the loop too; SO_ERROR below tells a made connection from
        // a failed one. A poll that timed out goes round again and meets the deadline check.
        if (n > 0 && (p[0].revents != 0)) break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastErr = "connect: " + lowerFirst(std::strerror(soErr));
        close(fd);
        continue;
      }
    }
    // ReadExact and WriteAll take EAGAIN for an expired timeout; on a non-blocking socket they
    // would report one as soon as no data or buffer space was ready.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    // Turns off Nagle's algorithm, so small writes are not held back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return core::Fail(dialError(addr, lastErr));
}

// shutdown wakes a thread blocked on the socket but leaves the descriptor open, so its owner still
// has to close it.
SocketWatcher::SocketWatcher(const core::Context& ctx, int fd) : reg_(ctx.OnDone([fd] { shutdown(fd, SHUT_RDWR); })) {}

core::Status WriteAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Fail(std::string("write: i/o timeout"));
      return core::Fail("write: " + lowerFirst(std::strerror(errno)));
    }
    off += static_cast<std::size_t>(n);
  }
  return core::Ok();
}

core::Result<std::string> ReadExact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t off = 0;
  while (off < n) {
    ssize_t r = recv(fd, out.data() + off, n - off, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Fail(std::string("read: i/o timeout"));
      return core::Fail("read: " + lowerFirst(std::strerror(errno)));
    }
    // "EOF" means the peer closed before the first byte, "unexpected EOF" that it closed part-way.
    // With n = 0 the loop is skipped and the socket is not read.
    if (r == 0) return core::Fail(std::string(off == 0 ? "EOF" : "unexpected EOF"));
    off += static_cast<std::size_t>(r);
  }
  return out;
}

// The limit applies to each receive or send call, not to a whole ReadExact or WriteAll, which may
// take longer when data trickles in. 1500 ms becomes 1 s and 500000 µs; zero means no timeout.
void SetSocketDeadline(int fd, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace ssh
