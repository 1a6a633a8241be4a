// The sync settings page (settings page 6) with its sections, and the sync
// conflict dialog. Immediate mode: the page reads SyncPageState every frame,
// writes typed text and a few switches into it, and hands every action that
// does work to a handler of SyncSettingsCallbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/ui/kit/frame.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/theme/palette.h"

namespace workspace {

// The backend chosen on the page: "off", "dodiruvaz", "s3" or "webdav".
using SyncBackendChoice = std::string;

// The page's handlers; any may be absent, and its control is then drawn
// unavailable (the detach button is not drawn).
struct SyncSettingsCallbacks {
  bool PrivacyMask = false;
  std::function<void(const std::string& backend)> OnSetBackend;
  std::function<void()> OnBrowserLogin;
  std::function<void(const std::string& server, const std::string& email, const std::string& password)> OnDirectLogin;
  std::function<void(const std::string& server, const std::string& email, const std::string& password,
                     const std::string& displayName)>
      OnDirectRegister;
  std::function<void()> OnLogout;
  std::function<void()> OnOpenWebConsole;
  std::function<void(const std::string& passphrase)> OnSetupPassphrase;
  std::function<void(const std::string& passphrase)> OnUnlockPassphrase;
  std::function<void(const std::string& recoveryKey)> OnUnlockRecovery;
  std::function<void()> OnDismissRecoveryKey;
  std::function<void(const std::string& endpoint, const std::string& region, const std::string& bucket,
                     const std::string& prefix, const std::string& accessKeyID, const std::string& secretKey,
                     bool pathStyle)>
      OnSaveS3;
  std::function<void(const std::string& url, const std::string& user, const std::string& password)> OnSaveWebDAV;
  std::function<void()> OnSyncNow;
  std::function<void()> OnCreateSnapshot;
  std::function<void(const std::string& snapshotID)> OnRestoreSnapshot;
  std::function<void(const std::string& deviceID)> OnRevokeDevice;
  std::function<void()> OnOpenConflicts;
  std::function<void(bool on)> OnSetAutoSync;
  std::function<void()> OnDetach;
  // Writes the recovery key to the clipboard; false when that failed.
  std::function<bool()> OnCopyRecoveryKey;
  // The cloud server used when none is typed.
  std::string DefaultServerURL;
};

// The callbacks record of the Controller for this frame.
SyncSettingsCallbacks syncSettingsCallbacks(Controller& c);

// The flags the page derives at the start of every frame.
struct syncPageFlags {
  SyncBackendChoice backend = "off";
  int pill = 0;
  bool busy = false;        // a job runs
  bool keyPending = false;  // a new recovery key waits to be saved
  bool configured = false;  // the backend is usable
  bool ready = false;       // configured, unlocked and not busy
};
syncPageFlags syncDerivedFlags(const SyncPageState& s);

// The status line's text: every typed secret and the recovery key replaced
// by "[REDACTED]", then masked for display. Empty when there is no status.
std::string syncFeedbackText(const SyncPageState& s, bool mask);
// The status section's summary line (empty when no part is present).
std::string syncActivitySummary(const SyncPageState& s, bool mask);
// Inputs that hide their text under the privacy mask.
bool syncInputMasked(std::string_view key, const SyncPageState& s, bool mask);
// The text a conflict card shows as its label.
std::string syncConflictLabel(const SyncConflictViewItem& item, bool mask);
// A version box's footer: the time and "版本 %d".
std::string syncVersionFooter(std::string_view updatedAt, std::int64_t rev, bool mask);

// Draws the page at `pos`, `width` wide; returns its height. Nothing without
// a state.
float RenderSyncSettingsPage(Frame& f, SyncPageState* s, const theme::Palette& p, const SyncSettingsCallbacks& cb,
                             ImVec2 pos, float width);

// One labelled input; `options` of the page: password and saved flags.
struct syncFieldOptions {
  bool password = false;
  bool saved = false;
  bool disabled = false;
};
float renderSyncField(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                      std::string* value, bool monospace, const theme::Palette& p, syncFieldOptions o, ImVec2 pos,
                      float width);
// Two inputs side by side, or stacked in the small layout; each function
// draws at a position and width and returns its height.
using syncDrawAt = std::function<float(ImVec2 pos, float width)>;
float renderSyncPair(Frame& f, const syncDrawAt& first, const syncDrawAt& second, ImVec2 pos, float width);

// ---- the conflict dialog ----
struct SyncConflictCallbacks {
  theme::Palette Palette;
  bool PrivacyMask = false;
  std::function<void(const std::string& conflictID, velsync::ConflictResolution choice)> OnResolve;
  std::function<void()> OnClose;
};
void RenderSyncConflictModal(Frame& f, SyncConflictModalState* s, const SyncConflictCallbacks& cb);

// Fills the settings page and the dialog slots of the modal layer.
void InstallSyncViews(Controller& c);

}  // namespace workspace
