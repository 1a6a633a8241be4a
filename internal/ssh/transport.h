// The network under the first hop: addresses and TCP connections that end
// at once when their context ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace ssh {

// The time allowed for a TCP connection to be set up.
inline constexpr std::chrono::milliseconds kTCPConnectTimeout{12000};

// "host:port", the host in square brackets when it contains ':'. A host that
// is already written in brackets ("[::1]") is not bracketed a second time.
std::string JoinHostPort(std::string_view host, int port);
// A host as typed, without the square brackets of an IPv6 literal.
std::string_view StripBrackets(std::string_view host);

// Connects to host:port (a name is resolved first). Fails with
// "dial tcp <address>: <reason>" (reason "i/o timeout" after `timeout`), or
// with the context's error when it ends first. The socket is blocking, with
// close-on-exec; the caller owns it.
core::Result<int> DialTCP(const core::Context& ctx, std::string_view host, int port,
                          std::chrono::milliseconds timeout = kTCPConnectTimeout);

// Shuts a socket down (both directions) when the context ends, so that
// blocking reads and writes on it return at once. Disarmed on destruction.
class SocketWatcher {
 public:
  SocketWatcher(const core::Context& ctx, int fd);
  void Disarm() { reg_.Release(); }

 private:
  core::DoneRegistration reg_;
};

// Writes all of `data` to a blocking socket.
core::Status WriteAll(int fd, std::string_view data);
// Reads exactly `n` bytes from a blocking socket.
core::Result<std::string> ReadExact(int fd, std::size_t n);
// Sets the send and receive time limits of a socket (0 = none).
void SetSocketDeadline(int fd, std::chrono::milliseconds d);

}  // namespace ssh
