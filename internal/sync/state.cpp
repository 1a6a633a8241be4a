/*
 * Resets the store's sync tracking and turns its unresolved-conflicts error into the sync layer's
 * own, passing other results through.
 */
#include "internal/sync/state.h"

#include "internal/sync/provider.h"

namespace velsync {

core::Status DetachSync(const core::Context& ctx, storage::Store& store, bool dropConflicts) {
  auto st = store.ResetSyncTracking(ctx, dropConflicts);
  if (!st && st.error().Is(storage::ErrUnresolvedConflicts())) return core::Fail(ErrPendingConflicts());
  return st;
}

}  // namespace velsync
