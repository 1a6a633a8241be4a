// Fuzzes the SOCKS5 server of dynamic forwards: a client sends arbitrary
// bytes as its greeting and request. The exchange must end with a target or
// without one, never crash or read past what the client sent, and answer
// only with the protocol's replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/tunnel/socks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t consumed = 0;
  std::string written;
  int writes = 0;
  // For one input length in seven the writes fail, as they do to a client
  // that went away.
  const bool failWrite = size % 7 == 3;
  tunnel::SocksIO io{
      [&](char* p, std::size_t n) {
        if (in.size() - consumed < n) return false;
        std::memcpy(p, in.data() + consumed, n);
        consumed += n;
        return true;
      },
      [&](const char* p, std::size_t n) {
        ++writes;
        if (failWrite) return false;
        written.append(p, n);
        return true;
      }};
  auto target = tunnel::ReadSOCKS5Request(io);
  if (consumed > size) std::abort();
  if (target) {
    if (target->port < 0 || target->port > 65535) std::abort();
    if (target->host.size() > 255) std::abort();
    if (failWrite) std::abort();  // the greeting's answer was not written
    if (written != std::string("\x05\x00", 2)) std::abort();
    if (!tunnel::ReplySOCKS5(io, (size & 1) != 0)) std::abort();
    if (written.size() != 12 || written[2] != 5) std::abort();
  } else {
    // Answers: the method choice (2 bytes), then at most one 10-byte reply.
    if (writes > 2) std::abort();
    if (!failWrite && !written.empty() && written[0] != 5) std::abort();
    if (written.size() > 12) std::abort();
  }
  return 0;
}
