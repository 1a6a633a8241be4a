// The quick content check of a file offered as a private key (dropped on the
// keys page, picked in a file dialog, found by an importer), before it is
// parsed: size, binary content, public keys and unknown formats get a
// message the user can act on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/core/error.h"

namespace ssh {

// The largest key file read (256 KiB).
inline constexpr std::size_t kMaxPrivateKeyFileBytes = 262144;
// How much of the file the binary test looks at.
inline constexpr std::size_t kKeyBinaryProbeBytes = 4096;

// None when the bytes look like an OpenSSH, PEM or PuTTY private key;
// otherwise an error whose message is the user's ("密钥文件为空", ...).
core::Status ValidatePrivateKeyCandidate(std::span<const std::uint8_t> data);
inline core::Status ValidatePrivateKeyCandidate(std::string_view data) {
  return ValidatePrivateKeyCandidate(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace ssh
