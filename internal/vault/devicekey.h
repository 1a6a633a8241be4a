// The device key file: 32 random bytes protected by the platform's data
// protection, created once with owner-only permissions and never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "internal/core/error.h"
#include "internal/core/secret.h"

namespace vault {

std::filesystem::path DeviceKEKPath(const std::filesystem::path& data_dir);

// Reads and unprotects the key. A read error (ErrDeviceKeyMissing for a
// missing file) and a protection error are returned as they are; a key that
// is not 32 bytes fails with "设备密钥损坏".
core::Result<core::SecretBytes> LoadDeviceKEK(const std::filesystem::path& data_dir);

// Loads the key, or when the file does not exist creates the data directory
// (0700) and a new key file. An existing file is never replaced, whatever its
// state; when another process creates the file first, its key is used.
core::Result<core::SecretBytes> LoadOrCreateDeviceKEK(const std::filesystem::path& data_dir);

// Writes `blob` to a new file at `path` (create-exclusive, 0600), flushed to
// disk. On failure the partly written file is removed. An existing file gives
// an error for which IsFileExists is true.
core::Status SaveNewDeviceKEK(const std::filesystem::path& path, std::span<const std::uint8_t> blob);
bool IsFileExists(const core::Error& err);

// Deletes the key file; a missing file is success.
core::Status RemoveDeviceKEK(const std::filesystem::path& data_dir);

}  // namespace vault
