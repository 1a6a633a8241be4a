// Detaching this device from its sync remote: the local tracking, the stored
// sync state and the cached data key are removed; the records stay on both
// sides.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/storage/store.h"

namespace velsync {

// Resets the local sync tracking. While conflicts are pending it fails with
// ErrPendingConflicts unless `dropConflicts` says the user confirmed
// discarding them; the local rows already hold the local versions, so only
// the staged remote versions are lost. Without that way out a device whose
// remote was re-keyed, re-created or lost could never resolve, detach or
// unlock again.
core::Status DetachSync(const core::Context& ctx, storage::Store& store, bool dropConflicts);

}  // namespace velsync
