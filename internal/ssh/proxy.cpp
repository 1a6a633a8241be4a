/*
 * Opens a TCP connection to a proxy, has the proxy connect onward to the target, and hands back
 * the bare socket. Both dialers take the same path: a guard owns the descriptor, a watcher ties it
 * to the context, the request and reply are exchanged, then the watcher is disarmed and the guard
 * released. Each return before that release closes the socket. Replies are consumed to their exact
 * end, because the bytes that follow belong to the tunnelled session.
 */
#include "internal/ssh/proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/core/encoding.h"
#include "internal/core/secret.h"
#include "internal/ssh/transport.h"

namespace ssh {

namespace {

// Closes the socket unless released.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) close(fd);
  }
  // Leaves -1 behind, so the destructor no longer closes the descriptor the caller now owns.
  int release() { return std::exchange(fd, -1); }
};

std::string replyText(unsigned char code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown code: " + std::to_string(code);
  }
}

}  // namespace

core::Result<int> DialSOCKS5(const core::Context& ctx, std::string_view proxyHost, int proxyPort,
                             const std::string& user, const std::string& password, std::string_view targetHostIn,
                             int targetPort) {
  const std::string proxyAddr = JoinHostPort(proxyHost, proxyPort);
  const std::string targetHost(StripBrackets(targetHostIn));
  const std::string targetAddr = JoinHostPort(targetHost, targetPort);
  auto fdr = DialTCP(ctx, proxyHost, proxyPort);
  if (!fdr) return core::Fail(fdr.error());
  SocketGuard guard{*fdr};
  const int fd = *fdr;
  // Declared after the guard and so destroyed before it: the watcher is gone by the time the
  // descriptor is closed and its number can be reused.
  SocketWatcher watch(ctx, fd);
  // A finished context takes precedence, so a cancelled dial reports the cancellation and not the
  // I/O error it led to.
  auto fail = [&](const std::string& why) -> std::unexpected<core::Error> {
    if (ctx.Done()) return core::Fail(ctx.Err());
    return core::Fail("socks connect tcp " + proxyAddr + "->" + targetAddr + ": " + why);
  };
  auto ioFail = [&](const core::Error& e) { return fail(e.Message()); };

  // Greeting: no authentication, plus user name/password when a user is set.
  std::string greet = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  // The greeting needs its explicit length: it contains a NUL, which would end an ordinary C
  // string.
  if (auto st = WriteAll(fd, greet); !st) return ioFail(st.error());
  auto m = ReadExact(fd, 2);
  if (!m) return ioFail(m.error());
  if ((*m)[0] != 0x05)
    return fail("unexpected protocol version " + std::to_string(static_cast<unsigned char>((*m)[0])));
  const unsigned char method = static_cast<unsigned char>((*m)[1]);
  if (method == 0xff) return fail("no acceptable authentication methods");
  if (method == 0x02) {
    // Each length travels in one byte, hence the limit of 255. The empty-user test catches a proxy
    // that picks this method although it was not offered. For "user" and "secret" the message is
    // 01 04 user 06 secret, 13 bytes.
    if (user.empty() || user.size() > 255 || password.size() > 255) return fail("invalid username/password");
    std::string auth;
    auth.push_back(0x01);
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(password.size()));
    auth += password;
    auto st = WriteAll(fd, auth);
    // Wiped before the status is examined, so the early return on a failed write leaves no
    // password here either.
    core::Wipe(auth);
    if (!st) return ioFail(st.error());
    auto a = ReadExact(fd, 2);
    if (!a) return ioFail(a.error());
    if ((*a)[1] != 0x00) return fail("username/password authentication failed");
  } else if (method != 0x00) {
    return fail("unsupported authentication method " + std::to_string(method));
  }

  // CONNECT.
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, targetHost.c_str(), &v4) == 1) {
    req.push_back(0x01);
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, targetHost.c_str(), &v6) == 1) {
    req.push_back(0x04);
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (targetHost.empty() || targetHost.size() > 255) return fail("FQDN too long");
    req.push_back(0x03);
    req.push_back(static_cast<char>(targetHost.size()));
    req += targetHost;
  }
  // The port goes high byte first: 8080 is 0x1f90, sent as 1f 90.
  req.push_back(static_cast<char>((targetPort >> 8) & 0xff));
  req.push_back(static_cast<char>(targetPort & 0xff));
  if (auto st = WriteAll(fd, req); !st) return ioFail(st.error());
  auto head = ReadExact(fd, 4);
  if (!head) return ioFail(head.error());
  if ((*head)[0] != 0x05)
    return fail("unexpected protocol version " + std::to_string(static_cast<unsigned char>((*head)[0])));
  if ((*head)[1] != 0x00) return fail("unknown error " + replyText(static_cast<unsigned char>((*head)[1])));
  // Length of the bound address in the reply; a name carries its own length byte, which has to be
  // read first.
  std::size_t skip = 0;
  switch ((*head)[3]) {
    case 0x01: skip = 4; break;
    case 0x04: skip = 16; break;
    case 0x03: {
      auto l = ReadExact(fd, 1);
      if (!l) return ioFail(l.error());
      skip = static_cast<unsigned char>((*l)[0]);
      break;
    }
    default: return fail("unknown address type " + std::to_string(static_cast<unsigned char>((*head)[3])));
  }
  // The bound address and its two port bytes are unused but must be taken off the socket, or the
  // caller would read them as session data. For IPv4 that is 4 + 2 = 6 bytes.
  if (auto rest = ReadExact(fd, skip + 2); !rest) return ioFail(rest.error());
  watch.Disarm();
  // Catches a context that ended during the last read or before the disarm; the guard still closes
  // the socket here.
  if (ctx.Done()) return core::Fail(ctx.Err());
  return guard.release();
}

namespace {

// Where a reply head ends in `w`: just past the empty line that closes it.
// HTTP/1.x lines end with CRLF, and a bare LF is accepted as well, so the
// head ends at a LF followed by an optional CR and another LF.
std::size_t headEnd(std::string_view w) {
  for (std::size_t i = w.find('\n'); i != std::string_view::npos; i = w.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < w.size() && w[j] == '\r') ++j;
    // For "a\r\n\r\nSSH" the first LF is at 2 and the closing one at 4, so the result is 5, the
    // index of the first S.
    if (j < w.size() && w[j] == '\n') return j + 1;
  }
  return std::string_view::npos;
}

// Reads the reply head (status line and headers, up to and including the
// empty line) without consuming a byte beyond it: the socket is peeked first
// and only the head is taken. At most `limit` bytes are read.
core::Result<std::string> readReplyHead(int fd, std::size_t limit) {
  std::string head;
  char buf[4096];
  while (head.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - head.size());
    ssize_t n = recv(fd, buf, want, MSG_PEEK);
    // Peeking consumed nothing, so an interrupted call can simply be repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Fail(std::string("read: i/o timeout"));
      return core::Fail(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) return core::Fail(std::string("unexpected EOF"));
    // Look for the end across what is already taken and the peeked bytes.
    std::size_t keep = std::min<std::size_t>(head.size(), 2);
    std::string window = head.substr(head.size() - keep) + std::string(buf, static_cast<std::size_t>(n));
    std::size_t pos = headEnd(window);
    std::size_t take = static_cast<std::size_t>(n);
    if (pos != std::string::npos) take = pos - keep;
    auto got = ReadExact(fd, take);
    if (!got) return core::Fail(got.error());
    head += *got;
    if (pos != std::string::npos) return head;
  }
  // Reaching `limit` without an empty line gives the same error as a closed connection.
  return core::Fail(std::string("unexpected EOF"));
}

}  // namespace

core::Result<int> DialHTTPConnect(const core::Context& ctx, std::string_view proxyHost, int proxyPort,
                                  const std::string& user, const std::string& password, const std::string& target) {
  auto fdr = DialTCP(ctx, proxyHost, proxyPort);
  if (!fdr) return core::Fail(fdr.error());
  SocketGuard guard{*fdr};
  const int fd = *fdr;
  SocketWatcher watch(ctx, fd);
  SetSocketDeadline(fd, kTCPConnectTimeout);
  auto ioFail = [&](const core::Error& e) -> std::unexpected<core::Error> {
    if (ctx.Done()) return core::Fail(ctx.Err());
    return core::Fail(e);
  };

  std::string req =
      "CONNECT " + target + " HTTP/1.1\r\n" + "Host: " + target + "\r\n" + "User-Agent: " + kHTTPUserAgent + "\r\n";
  if (!user.empty()) {
    core::SecretBytes cred;
    cred.append(user);
    cred.append(":");
    cred.append(password);
    std::string b64 = core::Base64Encode(cred.span());
    req += "Proxy-Authorization: Basic " + b64 + "\r\n";
    // The Base64 text and the request both contain the credentials in readable form, so each is
    // wiped after its last use.
    core::Wipe(b64);
  }
  req += "\r\n";
  auto wr = WriteAll(fd, req);
  core::Wipe(req);
  if (!wr) return ioFail(wr.error());

  auto head = readReplyHead(fd, kHTTPConnectReplyLimit);
  if (!head) return ioFail(head.error());
  // Status line: HTTP/1.x SP code SP reason.
  std::string_view h = *head;
  std::string_view line = h.substr(0, h.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int code = -1;
  // Twelve is the shortest valid line: seven characters of "HTTP/1.", the minor version, a space
  // and three digits. The minor version is not compared, so 1.0 and 1.1 both pass.
  if (line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ') {
    std::string_view c = line.substr(9, 3);
    if (c.size() == 3 && std::isdigit(static_cast<unsigned char>(c[0])) &&
        std::isdigit(static_cast<unsigned char>(c[1])) && std::isdigit(static_cast<unsigned char>(c[2])) &&
        (line.size() == 12 || line[12] == ' ')) {
      code = (c[0] - '0') * 100 + (c[1] - '0') * 10 + (c[2] - '0');
    }
  }
  if (code < 0) return ioFail(core::Error("malformed HTTP response \"" + std::string(line) + "\""));
  // Other 2xx codes are refused as well.
  if (code != 200) {
    return core::Fail("HTTP CONNECT 代理返回 " + std::to_string(code) + " " + std::string(HTTPStatusText(code)));
  }
  watch.Disarm();
  if (ctx.Done()) return core::Fail(ctx.Err());
  // Drops the exchange's time limit, which must not carry over into the caller's session.
  SetSocketDeadline(fd, std::chrono::milliseconds(0));
  return guard.release();
}

}  // namespace ssh
