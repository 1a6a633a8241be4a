// Files the appearance layer keeps in the data directory (imported fonts and
// wallpapers): read with a size bound, named by the SHA-256 of their
// content, and written through a ".import-" temporary file and a rename.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace theme {

// An error of the system for one path: its text is "op path: reason", and
// it wraps the bare reason (Cause()), which carries no path.
core::Error OSError(std::string_view op, const std::string& path, int err);

// Reads at most `limit` bytes of a file; the caller compares the size with
// its own limit to tell a file that grew while it was read.
core::Result<std::string> ReadUpTo(const std::string& path, std::uint64_t limit);

// A file's modification time in nanoseconds.
std::int64_t ModTimeNs(const struct ::stat& st);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string SHA256Hex(std::string_view bytes);

// Writes the bytes to a ".import-" temporary file in the destination's
// folder, flushes it to disk and renames it onto the destination. The
// temporary file is removed on every way out, so a failure leaves nothing.
core::Status SaveViaTemp(const std::string& dest, std::string_view bytes);

}  // namespace theme
