// Random identifiers and bytes from the system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/encoding.h"

namespace core {

// Fills `out` from the cryptographic random source; aborts the process when
// the source fails (nothing safe can continue without randomness).
void RandomFill(void* out, std::size_t n);
Bytes RandomBytes(std::size_t n);

// prefix + "_" + 16 lower-case hex digits from 8 random bytes.
std::string NewID(std::string_view prefix);

}  // namespace core
