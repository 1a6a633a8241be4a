#include "internal/ui/kit/usertext.h"

#include <array>

#include "internal/vault/masking.h"

namespace workspace {

namespace {

// The prefixes of this program's own packages. Other words before a colon
// ("read: ", "connect: ") belong to the system's message and stay.
constexpr std::array<std::string_view, 17> kPackages = {
    "storage", "vault",  "audit",   "backup",   "sync",    "sftp", "ssh",   "ppk",  "tunnel",
    "importer", "import", "platform", "telemetry", "monitor", "mcp", "webdav", "core"};

// The length of the package prefix ("name: ") at the start of `s`, or 0.
std::size_t prefixAt(std::string_view s) {
  for (auto name : kPackages) {
    if (s.size() > name.size() + 1 && s.substr(0, name.size()) == name && s[name.size()] == ':' &&
        s[name.size() + 1] == ' ')
      return name.size() + 2;
  }
  return 0;
}

}  // namespace

std::string UserErrorText(std::string_view text) {
  const std::string clean = vault::SanitizeLogText(text);
  std::string out;
  out.reserve(clean.size());
  std::string_view rest = clean;
  bool boundary = true;  // at the start, or right after a joining colon
  while (!rest.empty()) {
    if (boundary) {
      if (std::size_t n = prefixAt(rest)) {
        rest.remove_prefix(n);
        continue;
      }
      boundary = false;
    }
    constexpr std::string_view wide = "\xEF\xBC\x9A";  // U+FF1A "："
    if (rest.starts_with(wide)) {
      out += wide;
      rest.remove_prefix(wide.size());
      boundary = true;
      continue;
    }
    if (rest.starts_with(": ")) {
      out += ": ";
      rest.remove_prefix(2);
      boundary = true;
      continue;
    }
    out += rest.front();
    rest.remove_prefix(1);
  }
  return out;
}

}  // namespace workspace
