// Bounded reading of the files the importers are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace importer {

// 16 MiB: the most an import reads of one file.
inline constexpr std::size_t kImportFileLimit = 16 * 1024 * 1024;

// Reads a whole regular file of at most `limit` bytes. The file is opened
// without blocking and checked after opening, so a pipe or device put in
// its place is refused (`notRegular`) rather than read; a file larger than
// the limit, or one that grows past it while it is read, fails with
// `tooLarge`. Open and read failures carry the system's text.
core::Result<std::string> readRegularFile(const std::string& path, std::size_t limit, std::string_view notRegular,
                                          std::string_view tooLarge);

// The current working directory joined with a relative path, cleaned.
core::Result<std::string> absolutePath(std::string_view path);

}  // namespace importer
