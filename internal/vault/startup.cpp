#include "internal/vault/startup.h"

namespace vault {

SaveMetaFn StoreSaver(storage::Store& store, core::Context ctx) {
  return [&store, ctx = std::move(ctx)](const Meta& m) { return store.SaveVaultMeta(ctx, m); };
}

core::Result<StartState> StartFromStore(const core::Context& ctx, storage::Store& store, EnvelopeVault& v,
                                        const std::filesystem::path& data_dir) {
  auto loaded = store.LoadVaultMeta(ctx);
  if (!loaded) return core::Fail(loaded.error());
  StartState state;
  if (!loaded->has_value()) {
    // First start. Another process may be starting on the same directory
    // right now: the row is written only when still absent, and whichever
    // row is stored afterwards is the one this process follows.
    auto made = v.InitDeviceMode(data_dir);
    if (!made) return core::Fail(made.error());
    auto stored = store.CreateVaultMetaIfAbsent(ctx, *made);
    if (!stored) {
      v.Lock();
      return core::Fail(stored.error());
    }
    if (*stored == *made) {
      state.meta = std::move(*stored);
      state.first_start = true;
      return state;
    }
    // The other process's data key is the one in use; ours was never stored.
    v.Lock();
    *loaded = std::move(*stored);
  }
  state.meta = std::move(**loaded);
  if (state.meta.Mode == ModeDevice) {
    if (auto st = v.UnlockWithDevice(data_dir, state.meta); !st) state.unlock_error = st.error();
  } else if (state.meta.Mode != ModePassword) {
    state.unknown_mode = true;
  }
  return state;
}

}  // namespace vault
