// The vault actions: unlock, protection switches and the idle-lock time, one
// at a time, each in a background task under a loading toast.
#include <memory>

#include <imgui.h>

#include "internal/storage/store.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/masking.h"
#include "internal/vault/startup.h"
#include "internal/vault/vault.h"

namespace workspace {

using theme::Palette;

namespace {

// A copy of a typed password that wipes itself.
std::shared_ptr<core::SecretBytes> secretCopy(const std::string& s) {
  // Copies of a task's lambda share this one buffer, so a single Reset clears the password for all
  // of them.
  return std::make_shared<core::SecretBytes>(std::string_view(s));
}

void refreshTray(Controller& c) {
  if (c.Hooks.refreshTrayMenu) c.Hooks.refreshTrayMenu();
}

// Clearing the strings is not enough by itself: an active ImGui text field keeps its own copy of
// the text, so the input state is reset along with them.
void wipeVaultInputs(KeysState& st) {
  WipeText(st.VaultPassInput);
  WipeText(st.VaultNewPassInput);
  WipeText(st.VaultNewPassConfirm);
  WipeText(st.VaultCurPassInput);
  st.secretGen++;
  wipeImGuiInputState();
}

}  // namespace

// Also covers the key dialog's fields, which a finished vault action leaves alone; lockVaultNow
// needs both groups gone.
void wipeKeySecrets(Controller& c) {
  auto& st = keysState(c);
  wipeVaultInputs(st);
  WipeText(c.KeyModal.Passphrase);
  WipeText(c.KeyModal.RawKeyText);
}

// Runs the action on a background task, then posts its result back to the UI. VaultBusy admits one
// action at a time; a call made while it is set, or without a vault, returns with no toast.
void runVaultAction(Controller& c, const std::string& loading, const std::string& success, VaultAction action) {
  auto& st = keysState(c);
  if (st.VaultBusy || !c.Vault) return;
  st.VaultBusy = true;
  c.VaultErrorMsg.clear();
  // Read before the action runs, so the vaultUnlocked hook below fires just for a change from
  // locked to unlocked, not for a mode switch on an open vault.
  const bool wasLocked = c.Vault->IsLocked();
  const std::string toast = c.PushToast(ToastKind::Loading, loading);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, action = std::move(action), toast, success, wasLocked](const core::Context&) {
    auto r = std::make_shared<VaultActionResult>(action());
    // The action has already run here. A controller that is gone or closed loses only the report,
    // not the work done.
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostUI([weak, r, toast, success, wasLocked] {
      auto cp = weak.lock();
      if (!cp || cp->Closed()) return;
      Controller& c = *cp;
      auto& st = keysState(c);
      st.VaultBusy = false;
      // An empty Mode means the action has no new settings to hand over and VaultCfg stays. This
      // comes before the status test, so settings returned together with an error are still
      // adopted.
      if (!r->meta.Mode.empty()) {
        c.VaultCfg = r->meta;
        wipeVaultInputs(st);
      }
      if (!r->status) {
        // A failure without new settings leaves the typed inputs in place, so they can be
        // corrected and sent again.
        c.VaultErrorMsg = vault::SanitizeLogText(r->status.error().Message());
        c.FinishToast(toast, ToastKind::Error, c.VaultErrorMsg);
      } else {
        wipeVaultInputs(st);
        c.FinishToast(toast, ToastKind::Success, success);
        if (wasLocked && c.Vault && !c.Vault->IsLocked() && c.Hooks.vaultUnlocked) c.Hooks.vaultUnlocked();
      }
      refreshTray(c);
    });
  });
}

void unlockVault(Controller& c) {
  auto& st = keysState(c);
  if (st.VaultBusy) return;
  // The task works on copies taken here, so later edits to the input field or VaultCfg do not
  // reach it.
  const core::VaultMeta meta = c.VaultCfg;
  auto pw = secretCopy(st.VaultPassInput);
  auto vlt = c.Vault;
  const std::string dataDir = c.DataDir;
  runVaultAction(c, "正在解锁保险箱…", "保险箱已解锁", [meta, pw, vlt, dataDir]() -> VaultActionResult {
    core::Status s = meta.Mode == vault::ModeDevice ? vlt->UnlockWithDevice(dataDir, meta)
                                                    : vlt->UnlockWithPassword(pw->view(), meta);
    // The password is cleared whichever way the unlock went, before the result travels back.
    pw->Reset();
    return {{}, std::move(s)};
  });
}

void switchVaultMode(Controller& c, std::string_view target) {
  auto& st = keysState(c);
  if (st.VaultBusy || !c.Store) return;
  auto vlt = c.Vault;
  const std::string dataDir = c.DataDir;
  storage::Store* store = c.Store.get();
  if (target == vault::ModePassword) {
    // A typo in a new master password would lock every secret away for good.
    if (!st.VaultNewPassInput.empty() && st.VaultNewPassInput != st.VaultNewPassConfirm) {
      // Returns before any secret is copied or a task started, so VaultBusy stays false.
      c.VaultErrorMsg = "两次输入的主密码不一致";
      c.PushToast(ToastKind::Error, c.VaultErrorMsg);
      return;
    }
    auto pw = secretCopy(st.VaultNewPassInput);
    const std::int64_t idle = c.VaultCfg.LockTimeoutSec;
    runVaultAction(c, "正在更新保险箱保护…", "已更新保险箱保护",
                   [pw, vlt, dataDir, store, idle]() -> VaultActionResult {
                     auto r = vlt->SwitchToMasterPassword(pw->view(), dataDir, idle,
                                                          vault::StoreSaver(*store, core::Context::Background()));
                     pw->Reset();
                     // Settings and status go back side by side, so runVaultAction can take over
                     // the settings even when the status is an error.
                     return {std::move(r.meta), std::move(r.status)};
                   });
    return;
  }
  // Going back to the device key takes the current master password first:
  // an unlocked desk alone must not be able to drop it.
  auto cur = secretCopy(st.VaultCurPassInput);
  const core::VaultMeta meta = c.VaultCfg;
  runVaultAction(c, "正在更新保险箱保护…", "已更新保险箱保护", [cur, meta, vlt, dataDir, store]() -> VaultActionResult {
    // Tested inside the task so that this refusal is shown like other failures, through the
    // loading toast and VaultErrorMsg.
    if (cur->empty()) return {{}, core::Fail("请输入当前主密码")};
    auto ok = vlt->VerifyPassword(cur->view(), meta);
    cur->Reset();
    // A wrong password ends here, before SwitchToDeviceMode is called, so the protection is
    // unchanged.
    if (!ok) return {{}, std::move(ok)};
    auto r = vlt->SwitchToDeviceMode(dataDir, vault::StoreSaver(*store, core::Context::Background()));
    if (!r) return {{}, core::Fail(r.error())};
    return {std::move(*r), core::Ok()};
  });
}

// Choosing the value already in force does nothing. Otherwise a changed copy is saved first, and
// VaultCfg takes it over in runVaultAction only once the save succeeded.
void saveVaultIdleTimeout(Controller& c, std::int64_t seconds) {
  auto& st = keysState(c);
  if (st.VaultBusy || !c.Store || seconds == c.VaultCfg.LockTimeoutSec) return;
  core::VaultMeta next = c.VaultCfg;
  next.LockTimeoutSec = seconds;
  storage::Store* store = c.Store.get();
  runVaultAction(c, "正在保存闲置锁定…", "已保存闲置锁定", [next, store]() -> VaultActionResult {
    auto s = store->SaveVaultMeta(core::Context::Background(), next);
    if (!s) return {{}, std::move(s)};
    return {next, core::Ok()};
  });
}

// Locks directly on the caller's thread, without a task, and is refused while an action runs. The
// typed secrets are wiped before the hook and toast announce the lock.
void lockVaultNow(Controller& c) {
  if (!c.Vault || keysState(c).VaultBusy) return;
  c.Vault->Lock();
  wipeKeySecrets(c);
  if (c.Hooks.vaultLocked) c.Hooks.vaultLocked();
  c.PushToast(ToastKind::Info, "保险箱已锁定");
  refreshTray(c);
}

// Returns the height used, for the caller's layout: a caption of 14 and a box of 36 give 14 + 5 +
// 36 = 55. The text is inset by 11 on both sides, hence width - 22.
float renderVaultPasswordInput(Frame& f, std::string_view key, std::string_view label, std::string* value,
                               const Palette& p, ImVec2 pos, float width) {
  f.Text(pos, label, 11.5f, p.TextSecondary, false, 500);
  const float capH = f.Measure(label, 11.5f).y;
  const float h = controlSize(f, 36);
  ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  renderBareInput(f, key, "输入主密码", value, false, 13.0f, a.x + 11, (a.y + b.y) / 2, width - 22, p,
                  ImGuiInputTextFlags_Password);
  return capH + 5 + h;
}

// A stored time that matches none of the choices is shown as the first one; the stored value
// itself is not changed.
int idleChoiceIndex(std::int64_t seconds) {
  for (int i = 0; i < 4; i++)
    if (kIdleChoices[i] == seconds) return i;
  return 0;
}

}  // namespace workspace
