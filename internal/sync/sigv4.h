// AWS Signature Version 4 for S3 requests: the signature headers over an
// exact canonical header set, with the payload always signed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sync/http.h"
#include "internal/sync/provider.h"

namespace velsync {

// Letters, digits, "-", ".", "_" and "~" stay, "/" stays when `keepSlash`;
// every other byte becomes "%" and two upper-case hex digits.
std::string AwsURIEncode(std::string_view text, bool keepSlash);
// key=value pairs, each side encoded, sorted bytewise and joined with "&".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& params);
std::string Sha256Hex(std::span<const std::uint8_t> data);
inline std::string Sha256Hex(std::string_view s) {
  return Sha256Hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
// HMAC-SHA256 of `text` under `key`.
std::vector<std::uint8_t> SigMAC(std::span<const std::uint8_t> key, std::string_view text);

// Adds X-Amz-Date, X-Amz-Content-Sha256, X-Amz-Security-Token (with a session
// token) and Authorization to `req` for service "s3" in `cfg.Region`. The
// canonical headers are "host" and every header named x-amz-*, range,
// content-type, if-match or if-none-match.
void SignV4(HttpRequest& req, std::string_view body, std::chrono::system_clock::time_point when, const S3Config& cfg);

}  // namespace velsync
