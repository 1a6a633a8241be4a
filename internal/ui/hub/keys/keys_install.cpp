#include <imgui.h>

#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/vault.h"

namespace workspace {

using theme::Palette;

namespace {

// Typed secrets do not outlive what they were typed for: a lock, leaving the
// page or closing the key dialog wipes them with the toolkit's copy.
void watchKeySecrets(Controller& c) {
  auto& st = keysState(c);
  const bool locked = !c.Vault || c.Vault->IsLocked();
  if (locked && !st.wasLocked) {
    wipeKeySecrets(c);
    if (c.KeyModal.Open && !c.KeyModal.Busy) ResetKeyModal(c);
  }
  st.wasLocked = locked;
  const bool shown = st.pageShown;
  st.pageShown = false;
  if (st.pageWasShown && !shown) wipeKeySecrets(c);
  st.pageWasShown = shown;
  if (st.dialogWasOpen && !c.KeyModal.Open) {
    st.secretGen++;
    wipeImGuiInputState();
  }
  st.dialogWasOpen = c.KeyModal.Open;
}

}  // namespace

KeysState& keysState(Controller& c) {
  if (!c.Keys) c.Keys = std::make_shared<KeysState>();
  return *c.Keys;
}

void InstallKeys(Controller& c) {
  keysState(c).wasLocked = !c.Vault || c.Vault->IsLocked();
  c.Hooks.modalSlots[ModalSlot::KeyDialog] = [&c](Frame& f, const Palette& p) { renderKeyModal(c, f, p); };
  c.Hooks.modalSlots[ModalSlot::KeyGroups] = [&c](Frame& f, const Palette& p) {
    watchKeySecrets(c);
    renderKeyGroupModals(c, f, p);
  };
  c.Hooks.sidebarKeyGroups = [&c](Frame& f, const Palette& p, ImVec2 pos, float width,
                                  const std::function<void()>& afterSelect) {
    return renderSidebarKeyGroups(c, f, p, pos, width, afterSelect);
  };
}

}  // namespace workspace
