/*
 * Replaces and trims text and converts between code points and UTF-8. Bad input is not reported
 * but becomes U+FFFD, both when encoding and when decoding. The decoder then reports a length of
 * one, so a caller stepping by that length resumes at the next byte.
 */
#include "internal/core/strings.h"

namespace core {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would not end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so replacing "a" by "aa" in "aba" gives "aabaa"
  // and stops.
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

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The index must be below s.size(), as the first byte is read unchecked.
char32_t DecodeUTF8At(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  // C0 and C1 could only start overlong forms of ASCII, so leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Refuses overlong forms, such as E0 80 80 for 0, and surrogates.
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      *len = 3;
      return v;
    }
    return 0xFFFD;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      *len = 4;
      return v;
    }
  }
  return 0xFFFD;
}

}  // namespace core
