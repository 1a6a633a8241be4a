// How a process brings its vault up from the store: the start-up steps the
// desktop program and the command line share, and the save callback that the
// mode switches use to write vault_meta.
#pragma once

#include <filesystem>
#include <optional>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/storage/store.h"
#include "internal/vault/vault.h"

namespace vault {

// A save callback that writes the Meta as row 1 of vault_meta.
SaveMetaFn StoreSaver(storage::Store& store, core::Context ctx);

struct StartState {
  // The stored (or, on a first start, the new and saved) Meta.
  Meta meta;
  // No vault_meta row existed: device mode was set up and saved.
  bool first_start = false;
  // Device mode only: why the device unlock failed; the vault stays locked.
  std::optional<core::Error> unlock_error;
  // The stored mode is neither "device" nor "password"; the vault stays
  // locked (the command line refuses to start).
  bool unknown_mode = false;
};

// Reads vault_meta and brings `v` to its start state:
//  - no row: InitDeviceMode, then SaveVaultMeta; a failure of either is
//    returned as the error (the start-up aborts);
//  - "device": UnlockWithDevice, a failure kept in unlock_error;
//  - "password": left locked until the password is given;
//  - anything else: left locked, unknown_mode set.
// A failure to read the row is returned as the error.
core::Result<StartState> StartFromStore(const core::Context& ctx, storage::Store& store, EnvelopeVault& v,
                                        const std::filesystem::path& data_dir);

}  // namespace vault
