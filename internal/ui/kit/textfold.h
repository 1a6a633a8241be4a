// ASCII trimming and case folding shared by route resolution and the masked
// endpoint texts.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "internal/core/strings.h"

namespace workspace {

inline std::string_view trimWS(std::string_view s) { return core::TrimSpace(s); }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace workspace
