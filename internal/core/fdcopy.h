// The copy loop between two open file descriptors.
#pragma once

#include <optional>

namespace core {

// Which side of a copy failed, with its errno.
struct FdCopyError {
  bool reading = false;
  int err = 0;
};

// Copies from `in` until its end into `out`, retrying interrupted calls and
// short writes; nullopt when everything was copied. Blocking descriptors.
std::optional<FdCopyError> CopyFdToEnd(int in, int out);

}  // namespace core
