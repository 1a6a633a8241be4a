// Byte-level text helpers shared by the rating and redaction code: UTF-8
// decoding, lexical path cleaning and a match loop over RE2 patterns that
// reads invalid UTF-8 the way the rules expect (one replacement character per
// bad byte).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <re2/re2.h>

namespace safety::text {

struct Rune {
  char32_t cp;
  std::size_t size;
  bool valid;
};

// Decodes the first UTF-8 character of a non-empty text. Invalid input
// (overlong forms, surrogates, truncated or stray bytes) gives U+FFFD with
// size 1 and valid false.
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t cp);
bool ValidUTF8(std::string_view s);

// `s` itself when it is valid UTF-8; otherwise a copy in `scratch` where each
// byte that is not part of a valid character is replaced by 0x1A, a byte that
// no pattern names and that every negated class and "." accept, just like
// U+FFFD. Offsets in the returned view equal offsets in `s`.
std::string_view MatchView(std::string_view s, std::string& scratch);

// Whether `s` is one of `set`.
inline bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The value of a hexadecimal digit, or -1.
int HexDigit(char c);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Lexical cleaning of a slash-separated path: repeated slashes collapsed,
// "." and ".." resolved, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view p);
// The cleaned directory part (everything up to the last slash).
std::string DirPath(std::string_view p);

// Calls f(groups) for every non-overlapping match of `re` in `text`, left to
// right; groups[0] is the whole match, groups[i] capture group i (null data()
// when the group did not take part). `text` must already be a MatchView. A
// callback that returns bool stops the search by returning false.
template <typename F>
void ForEachMatch(const RE2& re, std::string_view text, F&& f) {
  const int ngroups = 1 + re.NumberOfCapturingGroups();
  re2::StringPiece groups[8];
  const int n = ngroups > 8 ? 8 : ngroups;
  std::size_t pos = 0;
  std::ptrdiff_t prevEnd = -1;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, n)) break;
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: never directly after the previous match, and the
      // search moves on by one character.
      if (static_cast<std::ptrdiff_t>(start) == prevEnd) accept = false;
      pos += pos < text.size() ? DecodeRune(text.substr(pos)).size : 1;
    } else {
      pos = end;
    }
    prevEnd = static_cast<std::ptrdiff_t>(end);
    if (!accept) continue;
    if constexpr (std::is_same_v<decltype(f(groups, start, end)), bool>) {
      if (!f(groups, start, end)) break;
    } else {
      f(groups, start, end);
    }
  }
}

// Offset of a group inside `text`, or npos when the group did not match.
inline std::size_t GroupStart(const re2::StringPiece& g, std::string_view text) {
  if (g.data() == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(g.data() - text.data());
}

}  // namespace safety::text
