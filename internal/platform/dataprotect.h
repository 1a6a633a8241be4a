// Data protection for the device key: turns a few secret bytes into an
// opaque blob bound to the current user on this machine, and back, without
// asking the user anything and without a secret of its own.
//
// On Linux the bytes are kept by the desktop's Secret Service (GNOME
// Keyring, KWallet) when one answers on the session bus: the blob then holds
// only a random reference to the keyring item, so a copy of the blob (of the
// data directory) opens nothing without that user's unlocked keyring. Where
// no Secret Service answers, the blob carries the bytes themselves behind a
// format marker, and what protects it is where the caller keeps it: a 0600
// file inside the 0700 data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/secret.h"

namespace platform {

// How a blob protects its bytes.
enum class Protection {
  SecretService,  // the bytes live in the desktop's Secret Service
  File,           // the bytes are in the blob; the file's modes protect them
};

// Returns the protected blob for `plain`: a Secret Service reference when the
// service answers and stores the bytes, else the bytes behind the file marker.
// The blob is returned as secret bytes that wipe themselves.
core::Result<core::SecretBytes> ProtectData(std::span<const std::uint8_t> plain);

// Returns the bytes a blob from ProtectData protects. A blob this system did
// not produce fails with an error; nothing about its content is reported. A
// Secret Service blob fails when the service does not answer or does not hold
// the referenced item (a data directory copied from elsewhere).
core::Result<core::SecretBytes> UnprotectData(std::span<const std::uint8_t> blob);

// Drops what a blob refers to outside itself (its Secret Service item), for a
// blob that is being deleted or was never stored. A file blob needs nothing.
core::Status ForgetData(std::span<const std::uint8_t> blob);

// How `blob` protects its bytes; nothing when it is not one of ours.
std::optional<Protection> ProtectionOf(std::span<const std::uint8_t> blob);

// The Secret Service half, for the protection above and its tests.
namespace secretservice {

// Whether a session bus is configured for this process (an address in
// DBUS_SESSION_BUS_ADDRESS or the per-user bus under XDG_RUNTIME_DIR). Without
// one the service is never asked, so no bus is ever started on our behalf.
bool SessionBusConfigured();
// Stores `secret` under the item reference `ref` in the default collection.
core::Status Store(std::string_view ref, std::span<const std::uint8_t> secret);
// The secret stored under `ref`. A missing item is an error naming the
// reference.
core::Result<core::SecretBytes> Lookup(std::string_view ref);
// Removes the item stored under `ref`; a missing item is success.
core::Status Remove(std::string_view ref);

}  // namespace secretservice

}  // namespace platform
