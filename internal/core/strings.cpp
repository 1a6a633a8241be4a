#include "internal/core/strings.h"

namespace core {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(kSpace);
  return s.substr(a, b - a + 1);
}

std::string TrimmedCopy(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace core
