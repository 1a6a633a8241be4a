/*
 * Turns the raw bytes of an import file into UTF-8 and supplies the case folding, line splitting
 * and percent decoding used on session text. decodeImportText asks importTextUTF16 for the byte
 * order, drops a byte-order mark and hands UTF-16 to decodeUTF16; other input is checked as UTF-8
 * and copied. The functions share no state. The pieces returned by SplitLines point into the
 * caller's buffer, which must outlive them.
 */
#include "internal/importer/text.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

#include "internal/core/json.h"
#include "internal/core/strings.h"

namespace importer {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd byte count fails the whole text, but an unpaired surrogate becomes U+FFFD and decoding
// goes on. In little-endian order the bytes 3D D8 00 DE give the units D83D and DE00, which join
// to U+1F600.
core::Result<std::string> decodeUTF16(std::string_view b, bool little) {
  if (b.size() % 2 != 0) return core::Fail("truncated UTF-16 session text");
  std::string out;
  out.reserve(b.size());
  auto unit = [&](std::size_t i) -> std::uint16_t {
    auto lo = static_cast<std::uint8_t>(b[little ? i : i + 1]);
    auto hi = static_cast<std::uint8_t>(b[little ? i + 1 : i]);
    return static_cast<std::uint16_t>(hi << 8 | lo);
  };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint16_t u = unit(i);
    if (U16_IS_LEAD(u) && i + 2 < b.size() && U16_IS_TRAIL(unit(i + 2))) {
      core::AppendUTF8(out, U16_GET_SUPPLEMENTARY(u, unit(i + 2)));
      i += 2;
    } else if (U16_IS_SURROGATE(u)) {
      core::AppendUTF8(out, 0xFFFD);
    } else {
      core::AppendUTF8(out, u);
    }
  }
  return out;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto len = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < len;) {
    if (p[i] < 0x80) {
      out += asciiLower(s[static_cast<std::size_t>(i)]);
      ++i;
      continue;
    }
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT moves i past at least one byte even for a malformed sequence, so the loop ends; c is
    // negative there and the bytes are copied unchanged.
    if (c < 0) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      core::AppendUTF8(out, u_tolower(c));
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

bool PercentDecode(std::string_view s, std::string& out) {
  // On false, out holds what was decoded before the bad escape. s must not be a view of out, which
  // is cleared first.
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

std::optional<bool> importTextUTF16(std::string_view b) {
  if (b.starts_with("\xFF\xFE")) return true;
  if (b.starts_with("\xFE\xFF")) return false;
  if (b.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::size_t limit = b.size() < 256 ? b.size() : 256;
  int oddZeros = 0;
  int evenZeros = 0;
  for (std::size_t i = 0; i + 1 < limit; i += 2) {
    if (b[i] == 0) ++evenZeros;
    if (b[i + 1] == 0) ++oddZeros;
  }
  // ASCII in UTF-16 LE has its zeros at odd offsets: "Host" gives oddZeros 4 and evenZeros 0. A
  // single zero is not enough to decide.
  if (oddZeros >= 2 && oddZeros > 2 * evenZeros) return true;
  if (evenZeros >= 2 && evenZeros > 2 * oddZeros) return false;
  return std::nullopt;
}

core::Result<std::string> decodeImportText(std::string_view b) {
  if (auto little = importTextUTF16(b)) {
    // importTextUTF16 leaves the mark in place; kept, it would be decoded as a leading U+FEFF.
    if (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")) b.remove_prefix(2);
    return decodeUTF16(b, *little);
  }
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  if (b.find('\0') != std::string_view::npos || !core::IsValidUTF8(b)) {
    return core::Fail("expected UTF-8 or UTF-16 session text");
  }
  return std::string(b);
}

}  // namespace importer
