/*
 * Decodes, encodes and checks UTF-8 by hand, next to small ASCII, hex and slash-path helpers.
 * DecodeRune holds the decoding rules: ValidUTF8 and MatchView step through a text by the size it
 * returns, so they agree on which bytes are bad. Nothing is kept between calls.
 */
#include "internal/ai/safety/text.h"

#include <vector>

#include "internal/core/slashpath.h"

namespace safety::text {

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  // Tests the length first, so at(i) is read only once cont(i) has held.
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. Example: C3 A9 gives
  // (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    if (b0 == 0xE0 && at(1) < 0xA0) return bad;  // overlong
    if (b0 == 0xED && at(1) > 0x9F) return bad;  // surrogate
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    if (b0 == 0xF0 && at(1) < 0x90) return bad;  // overlong
    if (b0 == 0xF4 && at(1) > 0x8F) return bad;  // above U+10FFFF
    return {
        static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)), 4,
        true};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t cp) {
  // A value UTF-8 cannot carry becomes U+FFFD, which the three-byte branch writes as EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string_view MatchView(std::string_view s, std::string& scratch) {
  // The view points into `s` here and into `scratch` otherwise, so both must outlive it unchanged.
  if (ValidUTF8(s)) return s;
  scratch.assign(s);
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    // A bad byte has size 1 and is swapped for one byte, which keeps offsets equal: 61 E2 82 7A
    // becomes 61 1A 1A 7A.
    if (!r.valid) scratch[i] = '\x1A';
    i += r.size;
  }
  return scratch;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Bytes of non-ASCII characters fall outside the range and stay as they are, so the length never
  // changes.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CleanPath(std::string_view p) { return core::CleanSlashPath(p); }

std::string DirPath(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  // The slash is kept so that "/a" yields the root, not an empty path; "a/b" yields "a".
  return CleanPath(p.substr(0, slash + 1));
}

}  // namespace safety::text
