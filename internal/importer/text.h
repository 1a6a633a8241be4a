// Text helpers shared by the session readers: trimming and lower-casing as
// the import formats define them, list splitting, and the decoding of
// import files that may be UTF-8 or UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/snippets.h"

namespace importer {

// Removes Unicode white space from both ends.
inline std::string_view TrimSpace(std::string_view s) { return core::TrimUnicodeSpace(s); }
// Lower-cases every letter (Unicode simple case mapping); bytes that are not
// valid UTF-8 stay as they are.
std::string Lower(std::string_view s);
// ASCII-only case-insensitive comparison and prefix test.
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);
// `s` split at every line feed (the last piece may be empty).
std::vector<std::string_view> SplitLines(std::string_view s);

// Decodes "%XX" escapes (either case); false on a malformed escape.
bool PercentDecode(std::string_view s, std::string& out);

// The text of an import file as UTF-8: a byte-order mark selects UTF-16 LE,
// UTF-16 BE or UTF-8; without one, the zero bytes of the first 256 bytes
// recognise UTF-16 either way; anything else must be UTF-8 without zero
// bytes.
core::Result<std::string> decodeImportText(std::string_view bytes);
// The byte order of UTF-16 import text as decodeImportText recognises it
// (true: little-endian); nothing for any other text.
std::optional<bool> importTextUTF16(std::string_view bytes);

}  // namespace importer
