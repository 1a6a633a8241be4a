// Small text helpers shared across packages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Replaces every occurrence of `from` in `s`, left to right; a replacement is
// never searched again. An empty `from` changes nothing.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// `s` without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
std::string_view TrimSpace(std::string_view s);
// The same, as a string of its own.
std::string TrimmedCopy(std::string_view s);

// Appends code point `cp` as UTF-8; a surrogate or a value above U+10FFFF
// is appended as U+FFFD.
void AppendUTF8(std::string& out, char32_t cp);

// The code point of the UTF-8 sequence at s[i] and its length in `len`; a
// byte that starts no well-formed sequence (overlong, a surrogate, cut
// short) decodes as U+FFFD with length 1.
char32_t DecodeUTF8At(std::string_view s, std::size_t i, std::size_t* len);

}  // namespace core
