// Ports and "host:port" addresses: the one rule every field, parser and
// display of a port uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/error.h"

namespace core {

// Whether a port of 0 (any free port, for a listener) is accepted.
enum class PortZero { Refused, Allowed };

// Whether a typed port may carry a sign ("+22"; "-0" is 0), as quick connect
// and a forward rule's listen port accept.
enum class PortSign { Refused, Allowed };

// A port written as decimal digits (leading zeros allowed; no blanks) between
// 1 and 65535, or 0 and 65535 with PortZero::Allowed, with one leading "+" or
// "-" where `sign` allows it. nullopt otherwise. Callers that take typed text
// trim it first.
std::optional<std::int64_t> ParsePort(std::string_view text, PortZero zero = PortZero::Refused,
                                      PortSign sign = PortSign::Refused);

// Splits "host:port" or "[host]:port" at the last ":"; the brackets are
// removed from the host. nullopt when the text has no such form (no ":", a
// bare IPv6 address, stray or unbalanced brackets). The port is not checked.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp);

// A typed port: the trimmed text through ParsePort, else the error
// "端口应为 1–65535".
Result<std::int64_t> inputPort(std::string_view text);

// A typed host: trimmed, one enclosing pair of brackets removed, then an IP
// address or a name of letters, digits, "-", "." and "_" (as a quick-connect
// host). Returns the accepted form, else the error "主机地址无效".
Result<std::string> forwardHost(std::string_view text);

}  // namespace core
