// Reading and writing backup files. A bundle is written to a new temporary
// file (mode 0600) in the target folder, flushed to disk and then given its
// name, so a failed or short write leaves nothing behind under that name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/core/error.h"
#include "internal/core/records.h"

namespace backup {

// The largest backup file a restore reads: 64 MiB.
inline constexpr std::uint64_t kMaxBackupFileBytes = 64ull * 1024 * 1024;

// Writes `bytes` to `path`, replacing a file of that name.
core::Status WriteBackupFile(const std::string& path, std::span<const std::uint8_t> bytes);
// Reads a backup file: opened without blocking and refused unless it is a
// regular file (a FIFO or device is never waited on), its header checked from
// its first bytes (ErrNotBackupFile, ErrNewerBackupVersion), and a file above
// kMaxBackupFileBytes refused before it is read.
core::Result<core::Bytes> ReadBackupFile(const std::string& path);

}  // namespace backup
