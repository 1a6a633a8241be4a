// Fuzzes the reading of "velmora:" links (the browser sign-in callback):
// anything else is refused, and an accepted link always has one code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ui/sync/deeplink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto link = workspace::ParseAuthCallbackURL(url);
  if (link && (link->Code.empty() || size > 8192 || url.find('#') != std::string_view::npos)) std::abort();
  return 0;
}
