// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace core {

// "" when the code has none.
std::string_view HTTPStatusText(int code);

}  // namespace core
