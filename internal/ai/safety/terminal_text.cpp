// Terminal output made plain text: escape and control sequences removed.
#include <string>
#include <string_view>

#include "internal/ai/safety/redact.h"
#include "internal/ai/safety/text.h"

namespace safety {

terminalRuneResult terminalRune(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b >= 0x80 && b <= 0x9F) return {b, 1};
  const text::Rune r = text::DecodeRune(s);
  return {r.cp, r.size};
}

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Drops a control string (DCS, SOS, OSC, PM, APC) from `k` through its
  // terminator; returns the position after it.
  auto skipString = [&](std::size_t k, bool osc) {
    while (k < n) {
      if (byteAt(k) == 0x1B && k + 1 < n && s[k + 1] == '\\') return k + 2;
      const terminalRuneResult r = terminalRune(s.substr(k));
      if (r.cp == 0x9C) return k + r.size;
      if (osc && r.cp == 0x07) return k + 1;
      k += r.size;
    }
    return n;
  };
  auto skipCSI = [&](std::size_t k) {
    while (k < n && byteAt(k) >= 0x20 && byteAt(k) <= 0x3F) ++k;
    if (k < n && byteAt(k) >= 0x40 && byteAt(k) <= 0x7E) ++k;
    return k;
  };
  // Handles a C1 control whose body starts at `k`; returns the next position.
  auto c1 = [&](char32_t code, std::size_t k) {
    switch (code) {
      case 0x9B: return skipCSI(k);
      case 0x90:
      case 0x98:
      case 0x9E:
      case 0x9F: return skipString(k, false);
      case 0x9D: return skipString(k, true);
      default: return k;  // ST and other C1 controls are simply dropped
    }
  };
  while (i < n) {
    const unsigned char b = byteAt(i);
    if (b == 0x1B) {
      if (i + 1 == n) break;
      const char next = s[i + 1];
      if (next == '[' || next == 'P' || next == 'X' || next == ']' || next == '^' || next == '_' || next == '\\') {
        i = c1(static_cast<char32_t>(static_cast<unsigned char>(next) + 0x40), i + 2);
        continue;
      }
      std::size_t k = i + 1;
      while (k < n && byteAt(k) >= 0x20 && byteAt(k) <= 0x2F) ++k;
      if (k < n && byteAt(k) >= 0x30 && byteAt(k) <= 0x7E) ++k;
      i = k;
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      // A run of printable ASCII is copied in one piece.
      std::size_t k = i + 1;
      while (k < n && byteAt(k) >= 0x20 && byteAt(k) < 0x7F) ++k;
      out.append(s.substr(i, k - i));
      i = k;
      continue;
    }
    const terminalRuneResult r = terminalRune(s.substr(i));
    if (r.cp >= 0x80 && r.cp <= 0x9F) {
      i = c1(r.cp, i + r.size);
      continue;
    }
    if (r.cp == '\t' || r.cp == '\n' || r.cp == '\r') {
      out += static_cast<char>(r.cp);
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      // other C0 controls and DEL are dropped
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace safety
