#include "internal/storage/text.h"

#include "internal/core/snippets.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

namespace storage {

namespace {

// Decodes UTF-8 into code points; an invalid byte stands for itself so that
// two texts compare equal only when their invalid bytes agree.
std::vector<std::int32_t> codePoints(std::string_view s) {
  std::vector<std::int32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t len = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < len;) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.push_back(-1 - static_cast<std::int32_t>(p[start]));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ca = codePoints(a);
  auto cb = codePoints(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    if (ca[i] == cb[i]) continue;
    if (ca[i] < 0 || cb[i] < 0) return false;
    if (u_foldCase(ca[i], U_FOLD_CASE_DEFAULT) != u_foldCase(cb[i], U_FOLD_CASE_DEFAULT)) return false;
  }
  return true;
}

std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::int32_t c : codePoints(s)) {
    if (c < 0) {
      // 0xFF never starts a UTF-8 sequence: an invalid byte cannot meet a
      // folded character.
      out += '\xFF';
      out += static_cast<char>(-1 - c);
      continue;
    }
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, u_foldCase(c, U_FOLD_CASE_DEFAULT), err);
    if (err) continue;  // cannot happen for a decoded code point
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) { return core::TrimUnicodeSpace(s); }

}  // namespace storage
