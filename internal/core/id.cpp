/*
 * Takes bytes from OpenSSL's random generator through RandomFill, which the byte buffer and the
 * identifier builder both go through, so neither needs an error path.
 */
#include "internal/core/id.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace core {

void RandomFill(void* out, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    std::fputs("velmora: the random source failed\n", stderr);
    std::abort();
  }
}

Bytes RandomBytes(std::size_t n) {
  Bytes b(n);
  RandomFill(b.data(), n);
  return b;
}

std::string NewID(std::string_view prefix) {
  std::uint8_t raw[8];
  // On return raw is filled, because a failed source ends the process.
  RandomFill(raw, sizeof raw);
  std::string id(prefix);
  id.push_back('_');
  id.append(HexEncode(raw));
  return id;
}

}  // namespace core
