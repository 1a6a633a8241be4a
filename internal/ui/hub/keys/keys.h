// The keys and vault page: the managed keys with their groups, the trusted
// host keys and the vault's protection; the SSH key dialog, the key-group
// dialogs and the vault actions behind them.
//
// Everything here runs on the UI thread; each slow action starts one
// background task that reports back through PostUI.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// The group dialog: create, rename or delete a key group.
struct keyGroupDraft {
  bool Open = false;
  bool Removing = false;
  bool Busy = false;
  std::string ID;
  std::string Name;
  std::string Err;
};

// The dialog that moves a key to another group.
struct keyGroupMove {
  bool Open = false;
  bool Busy = false;
  std::string KeyID;
  std::string GroupID;  // empty: ungrouped
  std::string Err;
};

// A vault action's outcome: the new protection parameters (empty Mode: the
// stored ones did not change) and its error.
struct VaultActionResult {
  core::VaultMeta meta;
  core::Status status;
};
using VaultAction = std::function<VaultActionResult()>;

// The keys page's sub-tabs, in the order of its pills.
enum class KeysTab { Keys, KnownHosts, Vault };

struct KeysState {
  KeysTab SubTab = KeysTab::Keys;
  keyGroupDraft KeyGroupEdit;
  keyGroupMove KeyGroupMove;
  bool HelpPopoverKeys = false;
  ImVec2 HubPullOffset{};

  // Vault actions: the typed passwords (locked card; the protection card's
  // new password with its repetition, and the current one that going back
  // to device protection asks for), the last error, and the one action
  // running at a time.
  std::string VaultPassInput;
  std::string VaultNewPassInput;
  std::string VaultNewPassConfirm;
  std::string VaultCurPassInput;
  bool VaultBusy = false;
  // What keeps the device key on this machine, read once from the key file
  // in the background: 0 not known yet, 1 the desktop's Secret Service,
  // 2 the key file alone (its 0600 mode).
  int deviceKeyKeeper = 0;
  bool deviceKeyKeeperAsked = false;

  // Part of the secret inputs' element keys: raised whenever typed secrets
  // are wiped, so that the toolkit's own copy of the text goes with them.
  int secretGen = 0;
  // What was on screen in the last frame (secrets are wiped on leaving).
  bool pageShown = false;
  bool pageWasShown = false;
  bool dialogWasOpen = false;
  bool wasLocked = false;
};

KeysState& keysState(Controller& c);

// What keeps the device key here, in words: the desktop's keyring, or the key
// file with its mode alone. The file's marker is read once, off the UI thread
// (until then a neutral text).
std::string deviceKeyKeeperText(Controller& c);

// Fills the hooks and dialog slots of the keys page.
void InstallKeys(Controller& c);

// ---- key dialog ----
void renderKeyModal(Controller& c, Frame& f, const theme::Palette& p);
// The dialog's "生成" / "导入" button.
void runKeyModalAction(Controller& c);

// ---- key groups ----
void renderKeyGroupBar(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width, float* height);
void renderKeyGroupModals(Controller& c, Frame& f, const theme::Palette& p);
float renderSidebarKeyGroups(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width,
                             const std::function<void()>& afterSelect);
void openKeyGroupCreate(Controller& c);
void openKeyGroupRename(Controller& c);
void openKeyGroupRemove(Controller& c);
void openKeyGroupMove(Controller& c, const core::SSHKeyRecord& key);
void saveKeyGroup(Controller& c);
void saveKeyGroupMove(Controller& c);

// ---- vault actions ----
// Starts one vault action (none while another runs).
void runVaultAction(Controller& c, const std::string& loading, const std::string& success, VaultAction action);
void unlockVault(Controller& c);
// "password": protect with the new master password (typed twice); any other
// target: back to the device key, after the current master password checks.
void switchVaultMode(Controller& c, std::string_view target);
void saveVaultIdleTimeout(Controller& c, std::int64_t seconds);
// Locks at once: the vault, the sync side, a toast.
void lockVaultNow(Controller& c);
// Wipes every typed password and passphrase of the page and the dialog.
void wipeKeySecrets(Controller& c);
float renderVaultPasswordInput(Frame& f, std::string_view key, std::string_view label, std::string* value,
                               const theme::Palette& p, ImVec2 pos, float width);

// ---- page ----
void renderVaultKeysIsland(Controller& c, Frame& f, const theme::Palette& p, ImVec2 a, ImVec2 b);
float renderKeyDropZone(Controller& c, Frame& f, std::string_view key, const theme::Palette& p, ImVec2 pos,
                        float width);
void ImportPrivateKeyFileDialog(Controller& c);
// The keys of the current group view, as indexes into SSHKeys.
std::vector<int> visibleKeyIndexes(const Controller& c);
// Repairs SelectedKey to a visible key (the first) when it is not one.
void fixKeySelection(Controller& c);
// Deletes a key unless a saved host still uses it; toasts tell the outcome.
void deleteManagedKey(Controller& c, const core::SSHKeyRecord& key);
void removeKnownHost(Controller& c, const std::string& hostPort);
// The idle-lock choices of the protection card, and the one shown for a time.
inline constexpr std::int64_t kIdleChoices[4] = {0, 300, 900, 1800};
int idleChoiceIndex(std::int64_t seconds);

}  // namespace workspace
