/*
 * Runs a SOCKS5 server handshake over two callbacks: the greeting is read and answered first, then
 * the request is parsed into a host and port. The final answer is left to a second call, made once
 * the outcome of the connection is known.
 */
#include "internal/tunnel/socks.h"

#include <arpa/inet.h>

namespace tunnel {

namespace {

const char kReplyNoMethod[2] = {5, '\xff'};
const char kReplyMethodNone[2] = {5, 0};
// The replies end in an IPv4 address and port of zeros, hence ten bytes.
const char kReplySucceeded[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const char kReplyRefused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
const char kReplyCommandNotSupported[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

}  // namespace

std::optional<SocksTarget> ReadSOCKS5Request(const SocksIO& io) {
  auto readFull = [&](void* p, std::size_t n) { return io.readFull(static_cast<char*>(p), n); };
  unsigned char hdr[2];
  if (!readFull(hdr, 2) || hdr[0] != 5) return std::nullopt;
  // A count of 0 leaves the list empty, so the search below finds nothing and the client is
  // refused.
  std::string methods(hdr[1], '\0');
  if (!readFull(methods.data(), methods.size())) return std::nullopt;
  if (methods.find('\0') == std::string::npos) {
    io.write(kReplyNoMethod, 2);
    return std::nullopt;
  }
  if (!io.write(kReplyMethodNone, 2)) return std::nullopt;

  unsigned char req[4];
  if (!readFull(req, 4) || req[0] != 5 || req[1] != 1) {
    io.write(kReplyCommandNotSupported, 10);
    return std::nullopt;
  }
  SocksTarget t;
  // An address of `n` bytes, written in its usual text form.
  auto address = [&](int family, std::size_t n) {
    unsigned char a[16];
    char text[INET6_ADDRSTRLEN];
    if (!readFull(a, n)) return false;
    inet_ntop(family, a, text, sizeof text);
    t.host = text;
    return true;
  };
  switch (req[3]) {
    case 1:
      if (!address(AF_INET, 4)) return std::nullopt;
      break;
    case 3: {
      unsigned char len;
      if (!readFull(&len, 1)) return std::nullopt;
      // The length byte allows 0 to 255 bytes; the name is passed on unresolved.
      t.host.assign(len, '\0');
      if (!readFull(t.host.data(), len)) return std::nullopt;
      break;
    }
    case 4:
      if (!address(AF_INET6, 16)) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  unsigned char pb[2];
  if (!readFull(pb, 2)) return std::nullopt;
  // The high byte comes first: 1 and 187 give 256 + 187 = 443.
  t.port = pb[0] << 8 | pb[1];
  return t;
}

bool ReplySOCKS5(const SocksIO& io, bool connected) {
  return io.write(connected ? kReplySucceeded : kReplyRefused, 10);
}

}  // namespace tunnel
