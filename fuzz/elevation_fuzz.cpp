// Fuzzes the elevation check of the MCP server with arbitrary command lines
// and standard input: it always ends with a verdict, the same one each
// time, and a refusal always names its reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ai/safety/risk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // Command, then standard input after the first NUL.
  const std::size_t cut = all.find('\0');
  const std::string_view command = all.substr(0, cut);
  const std::string_view stdinText = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  auto why = safety::ElevationReason(command, stdinText);
  if (why && why->empty()) std::abort();
  if (safety::ElevationReason(command, stdinText) != why) std::abort();
  return 0;
}
