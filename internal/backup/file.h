// Reading and writing backup files. A bundle is written to a new temporary
// file (mode 0600) beside the target, flushed to disk and renamed over the
// target, so a failed or short write leaves the previous file as it was.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/core/error.h"
#include "internal/core/records.h"

namespace backup {

core::Status WriteBackupFile(const std::string& path, std::span<const std::uint8_t> bytes);
// Reads a whole regular file.
core::Result<core::Bytes> ReadBackupFile(const std::string& path);

}  // namespace backup
