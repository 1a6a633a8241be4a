// Credentials in URLs ("scheme://user:password@") never reach a log line,
// a stored error text or the screen.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Replaces the password of every "scheme://user:password@" by "[REDACTED]".
// Works on bytes: text that is not valid UTF-8 passes through unchanged.
std::string SanitizeLogText(std::string_view text);

}  // namespace core
