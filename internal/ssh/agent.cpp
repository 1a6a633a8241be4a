/*
 * Talks to an SSH agent over a Unix socket in length-prefixed messages. openLocalSSHAgent finds
 * the path in the environment, connects, and wraps the descriptor in an AgentClient, which owns it
 * from then on. List and Sign build a message body, pass it to roundTrip and decode the reply,
 * whose first byte is its type. The mutex is held for a whole exchange, so messages of concurrent
 * callers do not mix on the stream, and Close waits for an exchange that is under way.
 */
#include "internal/ssh/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/ssh/openssh_key.h"

namespace ssh {

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr std::uint32_t kMaxMessage = 256 * 1024;

constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;

// What the user is told when no agent answers: where this system looks for
// one (the socket SSH_AUTH_SOCK names) and how to start one.
constexpr const char* kAgentStart = "请启动 ssh-agent（eval \"$(ssh-agent -s)\"）并用 ssh-add 加入密钥";

std::string agentMissing(const char* sock) {
  if (sock == nullptr || *sock == '\0')
    return std::string("未检测到 SSH Agent：环境变量 SSH_AUTH_SOCK 未设置，") + kAgentStart;
  return std::string("无法连接 SSH Agent：SSH_AUTH_SOCK 指向的套接字 ") + sock + " 不存在或没有 agent 在监听，" +
         kAgentStart;
}

// Returns a connected descriptor in blocking mode, or -1. The socket starts out non-blocking so
// that poll can put a time limit on the connect.
int connectUnix(const std::string& path, int timeoutMs) {
  sockaddr_un addr{};
  // A path that fills sun_path exactly is refused too, which leaves room for the ending zero that
  // addr{} supplies. With Linux's 108-byte field the longest path is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    // Being writable does not tell how a pending connect ended; SO_ERROR does. A timeout makes
    // poll return 0 and counts as failure.
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  // Status flags belong to the open socket, not to the descriptor number, so a duplicate from
  // HandOverFd is in blocking mode as well.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Waits until `fd` is ready for `events`, checking the context every 100 ms.
core::Status waitReady(const core::Context& ctx, int fd, short events) {
  for (;;) {
    // Tested before the poll, so a finished context fails even when the socket is ready. A timeout
    // or EINTR comes back here.
    if (ctx.Done()) return std::unexpected(ctx.Err());
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, 100);
    // Also taken on a hang-up or socket error; the send or recv that follows then reports it.
    if (rc > 0) return core::Ok();
    if (rc < 0 && errno != EINTR) return core::Fail(std::string("ssh agent: poll: ") + std::strerror(errno));
  }
}

core::Status writeAll(const core::Context& ctx, int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (auto st = waitReady(ctx, fd, POLLOUT); !st) return st;
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // EPIPE error instead of a SIGPIPE that could end the process.
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(std::string("ssh agent: write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return core::Ok();
}

core::Status readAll(const core::Context& ctx, int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (auto st = waitReady(ctx, fd, POLLIN); !st) return st;
    const ssize_t r = recv(fd, p, n, 0);
    // Zero means the agent ended the stream while bytes were still due, so a partial message is an
    // error.
    if (r == 0) return core::Fail("ssh agent: connection closed");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(std::string("ssh agent: read: ") + std::strerror(errno));
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return core::Ok();
}

}  // namespace

AgentClient::~AgentClient() { Close(); }

void AgentClient::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    // shutdown acts on the socket itself and so reaches duplicates, where close gives up just this
    // descriptor. Setting fd_ to -1 lets the destructor run Close again without effect.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }
}

int AgentClient::HandOverFd() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return -1;
  // A duplicate does not inherit close-on-exec, so the flag is asked for again here.
  return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

core::Result<core::Bytes> AgentClient::roundTrip(const core::Context& ctx, const core::Bytes& request) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return core::Fail("ssh agent: connection closed");
  core::Bytes framed;
  writeUint32(framed, static_cast<std::uint32_t>(request.size()));
  framed.insert(framed.end(), request.begin(), request.end());
  if (auto st = writeAll(ctx, fd_, framed.data(), framed.size()); !st) return std::unexpected(st.error());
  std::uint8_t hdr[4];
  if (auto st = readAll(ctx, fd_, hdr, 4); !st) return std::unexpected(st.error());
  // The length is big-endian and excludes its own four bytes: 00 00 01 02 means 258 bytes follow.
  const std::uint32_t len =
      (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) | (std::uint32_t{hdr[2]} << 8) | hdr[3];
  // Refusing zero is what lets List and Sign read the first reply byte unchecked. The upper limit,
  // 262144 bytes, is tested before the buffer is allocated.
  if (len == 0 || len > kMaxMessage) return core::Fail("ssh agent: invalid reply length");
  core::Bytes reply(len);
  if (auto st = readAll(ctx, fd_, reply.data(), len); !st) return std::unexpected(st.error());
  return reply;
}

core::Result<std::vector<AgentIdentity>> AgentClient::List(const core::Context& ctx) {
  auto reply = roundTrip(ctx, core::Bytes{kRequestIdentities});
  if (!reply) return std::unexpected(reply.error());
  if ((*reply)[0] == kFailure) return core::Fail("ssh agent: failure");
  if ((*reply)[0] != kIdentitiesAnswer) return core::Fail("ssh agent: unexpected reply");
  WireReader r(std::span<const std::uint8_t>(*reply).subspan(1));
  std::uint32_t n = 0;
  if (!r.ReadUint32(n)) return core::Fail("ssh agent: malformed identities");
  std::vector<AgentIdentity> out;
  // The count comes from the agent and reserves nothing; a count too large for the reply fails at
  // the first missing string. Blob and comment are copied because reply ends with this call.
  for (std::uint32_t i = 0; i < n; ++i) {
    std::span<const std::uint8_t> blob;
    std::string_view comment;
    if (!r.ReadString(blob) || !r.ReadString(comment)) return core::Fail("ssh agent: malformed identities");
    out.push_back(AgentIdentity{core::Bytes(blob.begin(), blob.end()), std::string(comment)});
  }
  return out;
}

core::Result<core::Bytes> AgentClient::Sign(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> data,
                                            std::uint32_t flags, const core::Context& ctx) {
  core::Bytes req{kSignRequest};
  writeSSHString(req, blob);
  writeSSHString(req, data);
  writeUint32(req, flags);
  auto reply = roundTrip(ctx, req);
  if (!reply) return std::unexpected(reply.error());
  if ((*reply)[0] == kFailure) return core::Fail("ssh agent: 签名请求被拒绝");
  if ((*reply)[0] != kSignResponse) return core::Fail("ssh agent: unexpected reply");
  WireReader r(std::span<const std::uint8_t>(*reply).subspan(1));
  std::span<const std::uint8_t> sig;
  if (!r.ReadString(sig)) return core::Fail("ssh agent: malformed signature");
  // These bytes are themselves in wire form, the algorithm name followed by the raw signature.
  return core::Bytes(sig.begin(), sig.end());
}

core::Result<LocalAgent> openLocalSSHAgent() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock != nullptr && *sock != '\0') {
    const int fd = connectUnix(sock, kConnectTimeoutMs);
    if (fd >= 0) {
      auto client = std::make_shared<AgentClient>(fd);
      // The closure holds its own reference, so the client stays alive for as long as close can be
      // called.
      return LocalAgent{client, [client] { client->Close(); }};
    }
  }
  // An unset or empty variable and a failed connect all end here; agentMissing picks the text from
  // sock.
  return core::Fail(agentMissing(sock));
}

}  // namespace ssh
