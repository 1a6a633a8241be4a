// Unicode text comparisons used by the repositories.
#pragma once

#include <string>
#include <string_view>

namespace storage {

// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// A key under which texts that EqualFold holds equal, and only those, are
// equal: every code point case-folded, invalid bytes kept apart.
std::string FoldKey(std::string_view s);
// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace storage
