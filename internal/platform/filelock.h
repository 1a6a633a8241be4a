// Advisory locks on open files that serialise cooperating writers and readers
// across processes and across threads of one process. The lock is an
// open-file-description lock on the first byte of the file: it belongs to
// the open file (not to the process), so two descriptors opened separately in
// one process exclude each other, and closing the descriptor releases it.
#pragma once

#include "internal/core/error.h"

namespace platform {

enum class LockMode { Shared, Exclusive };

// Waits, without a time limit, until `fd` holds the lock in `mode` on the
// first byte of its file. The file may be empty. Taking another mode on the
// same descriptor converts the lock.
core::Status LockFile(int fd, LockMode mode);

// Releases the lock held through `fd` (closing the descriptor does the same).
core::Status UnlockFile(int fd);

}  // namespace platform
