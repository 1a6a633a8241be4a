// TOTP codes (RFC 6238) from a base32 seed or an otpauth:// URI, and a guard
// that waits for the next time window when the current one is about to end.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace ssh {

// The code for time `t`. A plain seed is base32 text (any case; spaces, dashes
// and trailing "=" ignored) giving 6 digits over 30 s windows with HMAC-SHA-1.
// An otpauth:// URI takes its seed from "secret" and honours its "algorithm"
// (SHA1, SHA256, SHA512), "digits" (6 to 8) and "period" parameters; other
// values are refused, as is an "hotp" URI.
core::Result<std::string> GenerateTOTP(std::string_view seed, std::chrono::system_clock::time_point t);

// Like GenerateTOTP, but when less than `minRemaining` is left of the window
// containing `t`, waits for the window to end (plus 40 ms) and returns the
// next window's code. Fails with the context's error when it ends first.
core::Result<std::string> GenerateTOTPWithWindowGuard(const core::Context& ctx, std::string_view seed,
                                                      std::chrono::system_clock::time_point t,
                                                      std::chrono::nanoseconds minRemaining);

}  // namespace ssh
