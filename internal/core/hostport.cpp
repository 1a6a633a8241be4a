/*
 * Parses ports and splits addresses without copying, then builds the checks for typed fields on
 * top. The parsers report bad text as nullopt, while inputPort and forwardHost trim first and turn
 * a refusal into an error with a message.
 */
#include "internal/core/hostport.h"

#include "internal/core/quickconnect.h"
#include "internal/core/strings.h"

namespace core {

std::optional<std::int64_t> ParsePort(std::string_view text, PortZero zero, PortSign sign) {
  bool negative = false;
  if (sign == PortSign::Allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 65535) return std::nullopt;  // also keeps a long run of digits from overflowing
  }
  // A minus sign is accepted only before zero, so "-0" gives 0 and "-1" is refused.
  if (negative && v != 0) return std::nullopt;
  if (v == 0 && zero == PortZero::Refused) return std::nullopt;
  return v;
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  const auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  // A colon was found, so the text is not empty and front() is valid.
  if (hp.front() == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // In "[::1]:22" the bracket closes at 4 and the last colon is at 5; "[::1]" has its last colon
    // at 2 and is refused.
    if (end + 1 != i) return std::nullopt;  // missing port or too many colons
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k skip the enclosing brackets already accounted for, so any bracket these searches find
  // is a stray one, as in "a[b:22".
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(host, hp.substr(i + 1));
}

Result<std::int64_t> inputPort(std::string_view text) {
  auto p = ParsePort(TrimSpace(text));
  if (!p) return Fail("端口应为 1–65535");
  return *p;
}

Result<std::string> forwardHost(std::string_view text) {
  std::string_view h = TrimSpace(text);
  // "[]" becomes empty here and is refused by the next check.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || !isQuickConnectHost(h)) return Fail("主机地址无效");
  return std::string(h);
}

}  // namespace core
