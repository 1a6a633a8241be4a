// The server side of the SOCKS5 exchange of a dynamic forward: no
// authentication, CONNECT only, to an IPv4 or IPv6 address or a name. Apart
// from any socket, so that the forward and the fuzz target read alike.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tunnel {

// What the exchange needs of its connection: exactly n bytes read (false
// when the connection ended or the handshake's deadline passed) and n bytes
// written (false on failure).
struct SocksIO {
  std::function<bool(char*, std::size_t)> readFull;
  std::function<bool(const char*, std::size_t)> write;
};

// The destination a client asked for.
struct SocksTarget {
  std::string host;
  int port = 0;
};

// Reads the greeting, answers it, and reads the request; a request that is
// not a CONNECT is answered "command not supported". The target, or none
// when the exchange ended without one.
std::optional<SocksTarget> ReadSOCKS5Request(const SocksIO& io);

// Answers the request: connected, or refused. False when the answer could
// not be written.
bool ReplySOCKS5(const SocksIO& io, bool connected);

}  // namespace tunnel
