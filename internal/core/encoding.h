// Byte encodings: Base64 (standard and URL-safe, padded or not), Base32, hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

enum class B64 { Std, StdRaw, URL, URLRaw };

std::string Base64Encode(std::span<const std::uint8_t> data, B64 variant = B64::Std);
inline std::string Base64Encode(std::string_view s, B64 variant = B64::Std) {
  return Base64Encode(AsBytes(s), variant);
}
// Strict decoding: padding must match the variant, no whitespace.
std::optional<Bytes> Base64Decode(std::string_view text, B64 variant = B64::Std);

// RFC 4648 Base32 with the standard alphabet. Decoding takes upper-case
// letters; `padded` says whether "=" padding is required.
std::string Base32Encode(std::span<const std::uint8_t> data, bool padded = true);
std::optional<Bytes> Base32Decode(std::string_view text, bool padded = true);

std::string HexEncode(std::span<const std::uint8_t> data);  // lower case
inline std::string HexEncode(std::string_view s) { return HexEncode(AsBytes(s)); }
std::optional<Bytes> HexDecode(std::string_view text);  // either case

}  // namespace core
