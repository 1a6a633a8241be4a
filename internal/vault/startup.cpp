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
    auto meta = v.InitDeviceMode(data_dir);
    if (!meta) return core::Fail(meta.error());
    if (auto st = store.SaveVaultMeta(ctx, *meta); !st) {
      v.Lock();
      return core::Fail(st.error());
    }
    state.meta = std::move(*meta);
    state.first_start = true;
    return state;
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
