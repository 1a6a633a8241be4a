// Runs of plain text as the terminal's fast paths read them: printable
// ASCII eight bytes at a time, and UTF-8 characters of the Basic
// Multilingual Plane whose width libvterm has shown (see screen.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace widgets::textrun {

// Widths of BMP characters as libvterm placed them (0: not seen yet). Only
// characters libvterm has placed on their own are taken by the fast path, so
// its width rules (and which characters combine) stay the only ones.
inline std::atomic<std::int8_t> g_widths[0x10000];

inline void LearnWidth(std::uint32_t cp, int width) {
  if (cp < 0x10000 && (width == 1 || width == 2)) g_widths[cp].store(std::int8_t(width), std::memory_order_relaxed);
}

// A UTF-8 BMP character at s[i] of known width, past U+009F: its length in
// bytes (0 when there is none) with its code point and width.
inline int CharSlow(std::string_view s, std::size_t i, std::uint32_t& cp, int& width) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len;
  if (b >= 0xc2 && b < 0xe0) {
    len = 2;
    cp = b & 0x1fu;
  } else if (b >= 0xe0 && b < 0xf0) {
    len = 3;
    cp = b & 0x0fu;
  } else {
    return 0;
  }
  if (i + std::size_t(len) > s.size()) return 0;
  for (int k = 1; k < len; k++) {
    const auto c = static_cast<unsigned char>(s[i + std::size_t(k)]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3fu);
  }
  if (cp < 0xa0 || (len == 3 && cp < 0x800) || (cp >= 0xd800 && cp < 0xe000)) return 0;
  width = g_widths[cp].load(std::memory_order_relaxed);
  return width == 1 || width == 2 ? len : 0;
}

// The text character at s[i] that the fast path may place: printable ASCII,
// or a character CharSlow takes.
inline int Char(std::string_view s, std::size_t i, std::uint32_t& cp, int& width) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0x20 && b < 0x7f) [[likely]] {
    cp = b;
    width = 1;
    return 1;
  }
  return CharSlow(s, i, cp, width);
}

// The end of the run of printable ASCII (0x20-0x7e) starting at `i`, eight
// bytes at a time: a byte is outside the range when it is below 0x20, at or
// above 0x7f, which the two borrows below detect for each byte at once.
inline std::size_t PrintableASCIIEnd(std::string_view s, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // High bit set in a byte of `bad` when that byte is < 0x20, >= 0x80 or
    // == 0x7f (0x7f + 1 carries into the high bit).
    const std::uint64_t low = v - ones * 0x20;
    const std::uint64_t del = (v & ~highs) + ones;  // 0x7f becomes 0x80
    const std::uint64_t bad = (low | v | del) & highs;
    if (bad != 0) break;
    i += 8;
  }
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x7f) break;
    i++;
  }
  return i;
}

}  // namespace widgets::textrun
