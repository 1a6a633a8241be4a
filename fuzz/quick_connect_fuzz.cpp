// Fuzzes the quick-connect parser with arbitrary text: it returns a
// connection or an error with a message, never crashes, and what it accepts
// has a host and a port in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/core/quickconnect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = core::ParseQuickConnect(text);
  if (r) {
    if (r->Host.empty() || r->Port < 1 || r->Port > 65535) std::abort();
  } else if (r.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
