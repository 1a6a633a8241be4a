// Splitting "host:port" addresses.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace core {

// Splits "host:port" or "[host]:port" at the last ":"; the brackets are
// removed from the host. nullopt when the text has no such form (no ":", a
// bare IPv6 address, stray or unbalanced brackets). The port is not checked.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp);

}  // namespace core
