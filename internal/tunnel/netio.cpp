/*
 * Puts TCP sockets and SSH channels behind the Stream interface, and makes the sockets by
 * listening or dialling. Closing a socket or listener object only shuts it down, which wakes
 * threads blocked on it; the descriptor is released in the destructor, so an object must outlive
 * the calls running on it. Interrupted system calls are retried. Failures come back as text naming
 * the operation, except that DialTCP returns the context's own error when the context ended it.
 */
#include "internal/tunnel/netio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/ssh/connection.h"

namespace tunnel {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Gives the numeric form, with the port turned from network to host byte order. A family other
// than IPv4 or IPv6 yields ":0".
std::string sockAddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(host, port);
}

// One thread may block in Accept while another calls Close; the atomic flag tells the first why
// its accept failed.
class TCPListener : public Listener {
 public:
  TCPListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TCPListener() override {
    Close();
    close(fd_);
  }
  core::Result<std::unique_ptr<Stream>> Accept() override {
    for (;;) {
      if (closed_) return core::Fail("accept tcp " + addr_ + ": use of closed network connection");
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int one = 1;
        // Sends small writes at once instead of holding them back to merge, which matters for
        // interactive traffic.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_unique<SocketStream>(c);
      }
      int e = errno;
      // Looked at again because Close's shutdown makes the blocked accept fail; the caller should
      // see a closed listener, not that errno.
      if (closed_) return core::Fail("accept tcp " + addr_ + ": use of closed network connection");
      // Here a signal arrived or one incoming connection failed before it was accepted; the
      // listener itself still works.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      return core::Fail("accept tcp " + addr_ + ": " + errnoText(e));
    }
  }
  void Close() override {
    if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
  }
  std::string Addr() const override { return addr_; }

 private:
  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// The port is wide and unchecked so that error texts can show a bad one, such as 70000, as it was
// given.
std::string JoinHostPort(std::string_view host, long long port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// ---- SocketStream ----

SocketStream::SocketStream(int fd) : fd_(fd) {}
SocketStream::~SocketStream() {
  Close();
  close(fd_);
}

// 0 means the peer finished sending or Close was called here. An empty `buf` gives 0 as well, so
// callers must pass room for at least one byte.
core::Result<std::size_t> SocketStream::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return core::Fail("read: " + errnoText(errno));
  }
}

core::Status SocketStream::Write(std::span<const char> data) {
  while (!data.empty()) {
    // send may take only part: of 10,000 bytes with 4,000 taken, the next round sends the other
    // 6,000. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail("write: " + errnoText(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return core::Ok();
}

void SocketStream::CloseWrite() { shutdown(fd_, SHUT_WR); }

void SocketStream::Close() {
  // The descriptor itself is closed with the object, so a racing reader never
  // sees a number that was reused.
  if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

// The socket is blocking, so each recv waits for poll to report data first. Bytes read before a
// failure are already gone from the stream, so a caller cannot simply retry the same read.
core::Status SocketStream::ReadFull(std::span<char> buf, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // Worked out afresh each round, so slow arrivals do not extend the deadline. Rounding down to
    // milliseconds can end the wait up to one millisecond early.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Fail("read: i/o timeout");
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::Fail("read: " + errnoText(errno));
    if (r == 0) return core::Fail("read: i/o timeout");
    ssize_t n = recv(fd_, buf.data() + got, buf.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail("read: " + errnoText(errno));
    if (n == 0) return core::Fail("EOF");
    got += static_cast<std::size_t>(n);
  }
  return core::Ok();
}

// ---- ChannelStream ----

ChannelStream::ChannelStream(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {}
// The channel is shared, so dropping this reference alone might leave it open.
ChannelStream::~ChannelStream() { Close(); }

core::Result<std::size_t> ChannelStream::Read(std::span<char> buf) { return ch_->Read(buf); }

core::Status ChannelStream::Write(std::span<const char> data) { return ch_->Write(data); }

// EOF announces the end of our data; the channel can still be read.
void ChannelStream::CloseWrite() { (void)ch_->SendEof(); }

void ChannelStream::Close() { (void)ch_->Close(); }

// The channel sends its EOF only after its queue is empty, and the far side
// closes the channel only after that EOF: a remote close proves delivery.
void ChannelStream::Drain(const core::Context& ctx) { (void)ch_->WaitRemoteClosed(ctx); }

// ---- listening and dialling ----

core::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, int port) {
  const std::string addr = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE selects the wildcard address. AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return core::Fail("listen tcp " + addr + ": lookup " + host + ": " + gai_strerror(rc));
  std::string lastErr = "no address";
  // The first address that binds and listens wins, so a name with several addresses is served on
  // one of them. If none works, the error tells of the last one tried.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = "socket: " + errnoText(errno);
      continue;
    }
    int one = 1;
    // Lets a port be bound again while old connections on it linger in TIME_WAIT; a port with a
    // live listener is still refused.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      lastErr = "bind: " + errnoText(errno);
      close(fd);
      continue;
    }
    if (listen(fd, SOMAXCONN) != 0) {
      lastErr = "listen: " + errnoText(errno);
      close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks for the bound address because port 0 is replaced by a port the system picked.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    freeaddrinfo(res);
    return std::make_unique<TCPListener>(fd, sockAddrText(reinterpret_cast<sockaddr*>(&ss)));
  }
  freeaddrinfo(res);
  return core::Fail("listen tcp " + addr + ": " + lastErr);
}

// Tries the resolved addresses in turn under one deadline. It is set before the name lookup, so
// the time spent there comes off the connecting.
core::Result<std::unique_ptr<SocketStream>> DialTCP(const core::Context& ctx, const std::string& host, int port,
                                                    std::chrono::milliseconds timeout) {
  const std::string addr = JoinHostPort(host, port);
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return core::Fail("dial tcp " + addr + ": lookup " + host + ": " + gai_strerror(rc));

  // The context's end wakes the poll below.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto reg = ctx.OnDone([wake] {
    // An eventfd takes writes of exactly eight bytes, hence the 64-bit value.
    std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  std::string lastErr = "no address";
  std::unique_ptr<SocketStream> out;
  for (addrinfo* a = res; a != nullptr && !out; a = a->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the waiting is done in poll,
    // where the deadline and the context can end it.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastErr = "socket: " + errnoText(errno);
      continue;
    }
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      lastErr = "connect: " + errnoText(errno);
      close(fd);
      continue;
    }
    bool ok = r == 0;
    while (!ok) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        lastErr = "i/o timeout";
        break;
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      // Tested before the socket, so a cancelled dial fails even if the connection was made at the
      // same moment.
      if (p[1].revents != 0 || ctx.Done()) {
        lastErr = ctx.Err().Message();
        break;
      }
      if (n > 0 && p[0].revents != 0) {
        // poll also reports the socket when the connect failed. SO_ERROR tells them apart: 0 is
        // connected, ECONNREFUSED a refusal.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0)
          ok = true;
        else
          lastErr = "connect: " + errnoText(soErr);
        if (!ok) break;
      }
    }
    if (!ok) {
      close(fd);
      if (ctx.Done() || lastErr == "i/o timeout") break;
      continue;
    }
    // SocketStream expects a blocking socket: its Read and Write would return EAGAIN as an error.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = std::make_unique<SocketStream>(fd);
  }
  // The watcher must go before the descriptor is closed, or a late cancel could write into a
  // reused number.
  reg = {};
  close(wake);
  freeaddrinfo(res);
  if (out) return out;
  // Returned without a prefix so that callers can recognise a cancellation with core::Is.
  if (ctx.Done()) return core::Fail(ctx.Err());
  return core::Fail("dial tcp " + addr + ": " + lastErr);
}

}  // namespace tunnel
