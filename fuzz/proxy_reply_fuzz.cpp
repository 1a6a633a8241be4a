// Fuzzes the replies of outbound proxies: a peer on loopback answers the
// SOCKS5 exchange (with and without user name and password, to an address or
// a name) or the HTTP CONNECT request with arbitrary bytes. The dial must end
// with a socket or an error, never hang or crash, and an error text carries
// the password only where the proxy itself sent it back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/loopback.h"
#include "internal/ssh/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static fuzzpeer::LoopbackPeer peer(false);
  const int mode = data[0] & 7;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  peer.Answer(reply);
  const std::string password = (mode & 1) ? "pw-fuzz-secret" : "";
  const std::string user = (mode & 1) ? "alice" : "";
  const core::Context ctx;
  core::Result<int> fd = core::Fail("none");
  if (mode & 4) {
    fd = ssh::DialHTTPConnect(ctx, "127.0.0.1", peer.Port(), user, password,
                              (mode & 2) ? "10.0.0.7:22" : "db.internal:2222");
  } else {
    fd = ssh::DialSOCKS5(ctx, "127.0.0.1", peer.Port(), user, password, (mode & 2) ? "10.0.0.7" : "db.internal", 22);
  }
  if (fd) {
    if (*fd < 0) std::abort();
    ::close(*fd);
  } else if (!password.empty() && fd.error().Message().find(password) != std::string::npos &&
             reply.find(password) == std::string::npos) {
    std::abort();
  }
  return 0;
}
