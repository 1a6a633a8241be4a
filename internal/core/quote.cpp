/*
 * Walks a text one UTF-8 character at a time and builds its quoted form. Quote decodes with ICU,
 * then tries the cases in a fixed order: broken bytes, named escapes, other ASCII controls,
 * printable characters, and numeric escapes for the rest. printable decides by Unicode category,
 * and escape formats one number onto the output.
 */
#include "internal/core/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace core {

namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(UChar32 c) {
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

void escape(std::string& out, const char* fmt, unsigned v) {
  // The longest result, \U with eight digits, takes 10 characters and the closing NUL.
  char b[16];
  std::snprintf(b, sizeof b, fmt, v);
  out += b;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the character, or past the broken sequence with c negative, so each round makes
    // progress.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // Not UTF-8: each byte of the broken sequence on its own.
      for (std::int32_t k = start; k < i; ++k) escape(out, "\\x%02x", p[k]);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      escape(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (printable(c)) {
      // Copies the source bytes from start up to i, so nothing has to be encoded again.
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (c < 0x10000) {
      escape(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      escape(out, "\\U%08x", static_cast<unsigned>(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace core
