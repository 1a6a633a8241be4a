// Replacing a file's content as one step: the bytes go to a temporary file in
// the same directory, reach the disk, and only then take the file's name; the
// new directory entry is flushed as well. A reader sees the old file or the
// new one, never a part of either, and a failure leaves no temporary behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace core {

// The process's file creation mask (read without changing it).
mode_t CurrentUmask();

struct AtomicWriteOptions {
  // The new file's mode, set exactly; nullopt: 0666 less the umask, as a
  // plain create would give.
  std::optional<mode_t> Mode = 0600;
  // The temporary file is "<dir>/.<TempStem>.XXXXXX"; empty: the file's name.
  std::string TempStem;
  // Runs after the bytes are on disk and before the name is taken; its
  // failure is returned and leaves the file as it was.
  std::function<Status()> BeforeCommit;
  // False: an existing file is never replaced. The file then takes the name
  // `Alternative(2)`, `Alternative(3)`, ... (names in the same directory) in
  // turn while the last one exists; when Alternative is empty or returns an
  // empty text, the step fails with EEXIST.
  bool Replace = true;
  std::function<std::string(int)> Alternative;
  // The error of a failed step: `op` is "create", "chmod", "write", "sync",
  // "close" or "rename"; `path` is the temporary file for the first five and
  // the destination for "rename". Default: "<op> <path>: <strerror>".
  std::function<Error(std::string_view op, const std::string& path, int err)> MakeError;
};

// Writes `bytes` to `path` as described above; the path it was given.
Result<std::string> WriteFileAtomic(const std::string& path, std::string_view bytes,
                                    const AtomicWriteOptions& opts = {});

}  // namespace core
