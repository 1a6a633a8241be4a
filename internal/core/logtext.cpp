#include "internal/core/logtext.h"

#include <re2/re2.h>

namespace core {
namespace {

// Latin-1 mode: \s is ASCII only and bytes that are not valid UTF-8 still
// count as "any other character" in the negated classes.
const RE2& URLCredentials() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return RE2("([a-zA-Z0-9+.-]+://[^:/\\s]+:)([^@\\s]+)(@)", o);
  }();
  return re;
}

}  // namespace

std::string SanitizeLogText(std::string_view text) {
  std::string out(text);
  if (text.find("://") == std::string_view::npos) return out;
  RE2::GlobalReplace(&out, URLCredentials(), "\\1[REDACTED]\\3");
  return out;
}

}  // namespace core
