// Unicode text comparisons used by the repositories.
#pragma once

#include <string_view>

namespace storage {

// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace storage
