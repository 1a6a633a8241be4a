// Fuzzes the parser of the inline command generator's model replies: a bare
// JSON suggestion, a JSON fence or a shell fence. It yields a command that is
// not blank, rated locally, or the fixed error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ai/safety/skills.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto r = safety::ParseInlineCommandResponse(reply);
  if (r) {
    if (r->Command.find_first_not_of(" \t\r\n") == std::string::npos) std::abort();
    if (r->Risk.Level.empty() || r->Risk.Label.empty()) std::abort();
  } else if (r.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
