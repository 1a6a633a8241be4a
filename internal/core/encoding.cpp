/*
 * Converts bytes to and from Base64, Base32 and hex text. The Base64 and Base32 decoders look
 * characters up in tables that reverse() builds from the same alphabets the encoders index, so the
 * two directions cannot drift apart. Those tables are function-local statics, built on first use
 * and read-only afterwards. Every decoder answers nullopt for a bad length or character and never
 * hands back partial output.
 */
#include "internal/core/encoding.h"

#include <array>

namespace core {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Maps each character of the alphabet to its index and the other byte values to -1. The unsigned
// char cast keeps bytes above 127 from becoming negative indexes.
std::array<int, 256> reverse(const char* alphabet, int n) {
  std::array<int, 256> r;
  r.fill(-1);
  for (int i = 0; i < n; ++i) r[static_cast<unsigned char>(alphabet[i])] = i;
  return r;
}
}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data, B64 variant) {
  const char* a = (variant == B64::URL || variant == B64::URLRaw) ? kURL : kStd;
  bool pad = variant == B64::Std || variant == B64::URL;
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // The raw variants may use slightly less.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte fills two characters, the second carrying its last 2 bits and four zero bits: "f"
  // becomes "Zg", plus "==" when padded.
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::optional<Bytes> Base64Decode(std::string_view text, B64 variant) {
  static const auto rStd = reverse(kStd, 64);
  static const auto rURL = reverse(kURL, 64);
  const auto& r = (variant == B64::URL || variant == B64::URLRaw) ? rURL : rStd;
  bool pad = variant == B64::Std || variant == B64::URL;
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are removed. A third stays in the text and is refused by the table lookup.
    size_t eq = 0;
    while (eq < 2 && eq < text.size() && text[text.size() - 1 - eq] == '=') ++eq;
    text.remove_suffix(eq);
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  if (pad && text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = r[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator harmlessly, because at most 6 unread
    // bits are carried into a step and only the low `bits` are used.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Base32Encode(std::span<const std::uint8_t> data, bool padded) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (auto b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  // Remaining bits move to the top of a last 5-bit group. For "f" (01100110), 01100 gives "M" and
  // the left-over 110 becomes 11000, "Y".
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  if (padded) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

std::optional<Bytes> Base32Decode(std::string_view text, bool padded) {
  static const auto r = reverse(kB32, 32);
  if (padded) {
    if (text.size() % 8 != 0) return std::nullopt;
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  // Valid unpadded lengths modulo 8.
  switch (text.size() % 8) {
    // A final group of 1 to 4 bytes encodes to 2, 4, 5 or 7 characters, so these remainders cannot
    // come from whole bytes.
    case 1:
    case 3:
    case 6: return std::nullopt;
    default: break;
  }
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = r[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char h[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(h[b >> 4]);
    out.push_back(h[b & 15]);
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Returns -1 for a non-hex character, so both halves are checked before they are combined.
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace core
