/*
 * Turns a sign-in callback link into its state and code, or nullopt when anything about the link
 * is off. The checks run from the outside in: length, scheme, host and path, then the query pairs.
 * Pairs are split while still escaped and decoded afterwards, so an escaped "&" or "=" stays
 * inside its value.
 */
#include "internal/ui/sync/deeplink.h"

#include <cctype>
#include <vector>

namespace workspace {

namespace {

constexpr std::size_t kMaxDeepLink = 8192;

// Gives -1 for a non-hex character, which queryUnescape turns into a failure.
int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Query-component decoding ("+" is a blank); nullopt for a bad escape.
std::optional<std::string> queryUnescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      // Both digits must exist: "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

std::optional<AuthCallback> ParseAuthCallbackURL(std::string_view url) {
  if (url.size() > kMaxDeepLink) return std::nullopt;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "velmora") return std::nullopt;
  auto rest = url.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  auto q = rest.find('?');
  // With no "?", q is npos and substr takes the whole rest.
  auto beforeQuery = rest.substr(0, q);
  auto query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  auto slash = beforeQuery.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(beforeQuery.substr(0, slash));
  for (auto& ch : host) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // The path must match exactly and in this case, so "/callback/" is refused.
  if (host != "auth" || beforeQuery.substr(slash) != "/callback") return std::nullopt;
  std::vector<std::string> states, codes;
  std::size_t pos = 0;
  // After a trailing "&" pos equals the size, which substr still accepts and yields an empty part.
  while (pos <= query.size() && !query.empty()) {
    auto amp = query.find('&', pos);
    auto part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    if (!part.empty()) {
      auto eq = part.find('=');
      auto k = queryUnescape(part.substr(0, eq));
      auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!k || !v) return std::nullopt;
      if (*k == "state") states.push_back(*v);
      if (*k == "code") codes.push_back(*v);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  // A repeated state or code fails instead of one value winning.
  if (states.size() != 1 || codes.size() != 1 || codes[0].empty()) return std::nullopt;
  return AuthCallback{std::move(states[0]), std::move(codes[0])};
}

}  // namespace workspace
