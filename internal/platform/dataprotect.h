// Data protection for the device key: turns a few secret bytes into an
// opaque blob bound to the current user on this machine, and back, without
// asking the user anything and without a secret of its own.
//
// On Windows this is the system's user-bound data protection. On Linux there
// is no such service that works without a session keyring or a secret, so
// the blob carries the bytes themselves behind a format marker: what protects
// it is where the caller keeps it, a 0600 file inside the 0700 data
// directory. A master password protects the vault's secrets against a copy of
// the data directory; the device key does not.
#pragma once

#include <cstdint>
#include <span>

#include "internal/core/error.h"
#include "internal/core/secret.h"

namespace platform {

// Returns the protected blob for `plain`. On Linux the blob holds `plain` in
// the clear, so it is returned as secret bytes that wipe themselves.
core::Result<core::SecretBytes> ProtectData(std::span<const std::uint8_t> plain);

// Returns the bytes a blob from ProtectData protects. A blob this system did
// not produce fails with an error; nothing about its content is reported.
core::Result<core::SecretBytes> UnprotectData(std::span<const std::uint8_t> blob);

}  // namespace platform
