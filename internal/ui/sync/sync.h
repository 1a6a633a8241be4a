// The desktop's sync side: the one sync set-up of the Controller (settings,
// engine and remote), the inspection that turns the store, the key envelope
// and the remote into what the sync page and the top bar show, the sync jobs
// (one at a time, worked in a task, finished on the UI thread), the target
// settings and key set-up, the cloud sign-in and the automatic-sync watcher.
//
// Everything in SyncSide belongs to the UI thread. Work functions run in a
// job's task on copies taken on the UI thread and hand their results back as
// an apply function that the job's completion runs through PostUI.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/storage/sync.h"
#include "internal/sync/cloud.h"
#include "internal/sync/engine.h"
#include "internal/sync/factory.h"
#include "internal/sync/provider.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// One conflict as the conflict dialog lists it.
struct SyncConflictViewItem {
  std::string ID, EntityType, EntityLabel, LocalSummary, RemoteSummary, LocalUpdatedAt, RemoteUpdatedAt;
  std::int64_t RemoteRev = 0;
  // Host and user name of the version the label came from: under the privacy
  // mask a label that contains either is hidden.
  std::string labelHost, labelUser;
};

struct SyncConflictModalState {
  bool Open = false;
  std::vector<SyncConflictViewItem> Items;
  std::string BusyID;
  std::string ErrorMsg;
};

struct SyncDeviceView {
  std::string ID, Name, OS, LastSeen;
  bool Current = false;
};

struct SyncSnapshotView {
  std::string ID, Label;
  std::int64_t ServerRev = 0;
  std::int64_t EntityCount = 0;
  std::string SizeText, CreatedAt;
};

// The sync settings page's state.
struct SyncPageState {
  std::string Backend = "off";
  bool AutoSync = false;
  std::int64_t SyncIntervalSec = 60;
  std::string ServerURL, WebURL, DeviceName;
  std::string S3Endpoint, S3Region, S3Bucket, S3Prefix, S3AccessKey;
  bool S3PathStyle = false, S3HasSecret = false;
  std::string WebDAVURL, WebDAVUser;
  bool WebDAVHasPass = false;

  bool SignedIn = false;
  std::string UserEmail;
  bool Associated = false;
  std::int64_t ServerRev = 0;
  int PendingChanges = 0;
  std::string LastSyncText;
  bool EnvelopeInitialized = false;
  bool SyncUnlocked = false;
  int ConflictCount = 0;
  std::vector<SyncDeviceView> Devices;
  std::vector<SyncSnapshotView> Snapshots;

  std::string StatusText;
  bool StatusIsError = false;
  bool needsDetach = false;
  bool BusyAuth = false, BusyUnlock = false, Syncing = false;

  std::string GeneratedRecoveryKey;
  bool RecoverySavedAck = false;
  // The e-mail form's mode (0 sign in, 1 register) and the unlock form's.
  int AuthModeIdx = 0;
  bool UseRecoveryMode = false;
  // The velmora URL scheme is not registered: no browser sign-in.
  bool BrowserLoginUnavailable = false;

  // Typed inputs. Secrets are emptied as they are taken; every emptying
  // increments secretEdit so the page re-creates the inputs empty.
  std::string EmailInput, DisplayNameInput;
  std::string PasswordInput, PassphraseInput, PassphraseConfirm, RecoveryInput, S3SecretInput, WebDAVPassInput;
  std::uint64_t secretEdit = 0;

  // Empties the six secret inputs (when any holds text).
  void clearSyncDrafts();
  // The element key of a secret input: "sync-<name>-<secretEdit>".
  std::string secretKey(std::string_view name) const;
  // The outcome of the recovery-key card's last copy.
  std::string recoveryCopyNote;
  // Returns the field's text, empties it and increments secretEdit.
  std::string takeSecret(std::string& field);
};

// A pending browser sign-in; empty when `state` is.
struct syncPKCE {
  std::string verifier, state, serverURL, webURL, deviceName;
  std::chrono::system_clock::time_point expires{};
  void wipe();
};

// One inspection of the sync state.
struct syncReport {
  storage::SyncState state;
  bool hasState = false;
  int pending = 0;
  bool initialized = false;
  bool unlocked = false;
  bool conflictsRead = false;
  int conflictCount = 0;
  std::vector<SyncConflictViewItem> conflicts;
  bool devicesRead = false;
  bool snapshotsRead = false;
  std::vector<SyncDeviceView> devices;
  std::vector<SyncSnapshotView> snapshots;
};

enum class syncJobKind : std::uint8_t { Plain = 0, Sync = 1, Auth = 2, Unlock = 3, Conflict = 4 };

// The errors of one job, in order; the first is the one shown.
using syncErrors = std::vector<core::Error>;
using syncApply = std::function<void()>;
using syncWork = std::function<std::pair<syncApply, syncErrors>(const core::Context&)>;

struct SyncSide {
  SyncPageState SyncSettings;
  SyncConflictModalState SyncConflict;

  velsync::SyncConfig syncCfg;
  std::shared_ptr<velsync::Engine> syncEngine;
  std::shared_ptr<velsync::RemoteProvider> syncRemote;
  std::string syncBinding;

  core::CancelFunc syncJobCancel;  // set while a job runs: the one-job gate
  core::CancelFunc syncSSECancel;
  std::optional<core::Context> syncSSEDone;  // ends once the latest watcher has ended
  bool syncAutoQueued = false;
  bool syncRefreshNeeded = false;
  syncPKCE pendingPKCE;
  // A browser sign-in callback that arrived while a job ran; taken up when
  // the job ends.
  std::optional<std::pair<std::string, std::string>> heldCallback;  // state, code

  // Seams: the browser opener, the clock of the sign-in expiry, the server
  // used when none is typed.
  std::function<core::Status(const std::string& url)> openBrowser;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::string defaultServer = "https://sync.velmora.app";
  // Clipboard seam of the recovery key (set by the application shell).
  std::function<void(const std::string&)> setClipboard;
  std::function<std::string()> getClipboard;
};

// The Controller's sync side (created by InstallSync).
SyncSide& syncSide(Controller& c);
// Creates the sync side, reads the set-up without any network request and
// fills the hooks the rest of the desktop calls.
void InstallSync(Controller& c);

// ---- State and remotes ----
void LoadSyncSetup(Controller& c, const core::Context& ctx);
void applySyncConfig(Controller& c, const velsync::SyncConfig& cfg);
void installSyncRemote(Controller& c, std::shared_ptr<velsync::Engine> engine,
                       std::shared_ptr<velsync::RemoteProvider> remote);
core::Result<vault::SecretString> readSyncSecret(Controller& c, const core::Context& ctx, std::string_view id,
                                                 core::SecretKind kind);
core::Result<std::string> putSyncSecret(Controller& c, const core::Context& ctx, std::string_view id,
                                        core::SecretKind kind, std::string_view text);
// The target's provider (velsync::NewTargetProvider), its secrets read from
// the vault unless `known` holds them. No provider (and no error) while sync
// is off or the target is incomplete; with sync on and the vault locked,
// vault::ErrVaultLocked (never the empty answer of a target not set up).
core::Result<std::shared_ptr<velsync::RemoteProvider>> newSyncRemote(Controller& c, const core::Context& ctx,
                                                                     const velsync::SyncConfig& cfg,
                                                                     const velsync::KnownSecrets& known = {});
velsync::SessionSaver bindSyncRefresh(Controller& c, const velsync::DodiRuvazConfig& cloud);
std::shared_ptr<velsync::Engine> newSyncEngine(Controller& c, const velsync::SyncConfig& cfg,
                                               std::shared_ptr<velsync::RemoteProvider> remote);
syncReport inspectSync(Controller& c, const core::Context& ctx, velsync::Engine& engine,
                       const std::shared_ptr<velsync::RemoteProvider>& remote, const velsync::SyncConfig& cfg,
                       syncErrors& errs);
void applySyncReport(Controller& c, const syncReport& r);
// Copies what the top bar shows into the desk summary.
void publishSyncSummary(Controller& c);

// ---- Display texts ----
std::string trimTrailing(std::string s, char ch);
// An absolute http(s) URL with a host and no user information, query or
// fragment; a path is allowed.
bool validSyncBaseURL(std::string_view text);
std::string syncActionError(const syncErrors& errs);
std::string syncActionError(const core::Error& err);
// Every sync text shown on screen: with the mask on, URLs, accounts, host
// fields, host names and IPv4 addresses are masked; always, escape sequences
// and secrets are removed.
std::string syncDisplayText(std::string_view text, bool mask);
std::string syncMaskedHost(std::string_view host);
std::string syncMaskedAccount(std::string_view account);
// "MM-DD HH:MM" in local time; empty for the zero time.
std::string syncDate(std::int64_t unixMillis);
std::string syncEntityLabel(std::string_view entityType);
// One version of a conflict's preview (the entity's JSON) as the dialog
// shows it.
struct syncVersionView {
  std::string label, host, user, summary, updatedAt;
};
syncVersionView syncConflictVersion(std::string_view entityType, std::string_view previewJSON);
SyncConflictViewItem syncConflictPreview(const storage::SyncConflict& k);

// ---- Jobs and engine actions ----
bool syncCanStart(Controller& c);
bool runSyncJob(Controller& c, syncJobKind kind, std::string loading, std::string success, bool stopWatcher,
                syncWork work);
void syncFailure(Controller& c, const std::string& toastID, const syncErrors& errs);
void syncFailure(Controller& c, const std::string& toastID, const core::Error& err);
bool requireSyncEngine(Controller& c);
bool runEngineAction(Controller& c, syncJobKind kind, std::string loading, std::string success, bool reloadCatalog,
                     bool inspectWithRemote, std::function<core::Status(const core::Context&, velsync::Engine&)> work);
void syncNow(Controller& c, bool silent);
void SyncNowAsync(Controller& c);
void UnlockSyncPassphraseAsync(Controller& c, std::string passphrase);
void UnlockSyncRecoveryAsync(Controller& c, std::string recoveryKey);
void CreateSyncSnapshotAsync(Controller& c);
// The confirmation of a snapshot restore, with a detail line saying that it
// is the deliberate way back to older versions.
PendingCloseGuardDialog restoreSnapshotConfirmation(std::function<void()> onConfirm);
void requestRestoreSyncSnapshot(Controller& c, const std::string& snapshotID);
void RestoreSyncSnapshotAsync(Controller& c, const std::string& snapshotID);
void RevokeSyncDeviceAsync(Controller& c, const std::string& deviceID);
void ResolveSyncConflictAsync(Controller& c, const std::string& conflictID, velsync::ConflictResolution choice);
void RefreshSyncStateAsync(Controller& c);
void refreshSyncInventory(Controller& c);
void syncVaultLocked(Controller& c);
void OpenSyncConflictsModal(Controller& c);
void OpenSyncSettingsPage(Controller& c);

// ---- Target settings and key set-up ----
void SetSyncBackend(Controller& c, const std::string& backend);
void SetSyncAutoSync(Controller& c, bool on);
void requestDetachSync(Controller& c);
// Proves that a new object-store destination honours conditional writes
// (once per destination) and keeps the result, with the ETag form found, in
// `cfg`; true when `cfg` changed. Other backends pass untouched.
core::Result<bool> probeSyncTarget(const core::Context& ctx, velsync::SyncConfig& cfg,
                                   const std::shared_ptr<velsync::RemoteProvider>& remote);
std::pair<syncApply, syncErrors> saveSyncTarget(Controller& c, const core::Context& ctx, const std::string& oldSecretID,
                                                core::SecretKind oldSecretKind, velsync::SyncConfig cfg,
                                                const std::vector<std::function<core::Status()>>& followUps,
                                                const velsync::KnownSecrets& known = {});
void SaveS3SyncConfigAsync(Controller& c, std::string endpoint, std::string region, std::string bucket,
                           std::string prefix, std::string accessKeyID, std::string secretKey, bool pathStyle);
void SaveWebDAVSyncConfigAsync(Controller& c, std::string url, std::string user, std::string password);
void SetupSyncPassphraseAsync(Controller& c, std::string passphrase);
void DismissGeneratedRecoveryKey(Controller& c);
// Copies the recovery key to the clipboard; cleared after 60 s when the
// clipboard still holds it. False when there was nothing to copy or no
// clipboard.
bool CopyRecoveryKey(Controller& c);

// ---- Cloud account and browser sign-in ----
std::string normalizeSyncServer(const SyncSide& s, std::string_view server);
std::string syncWebURL(const SyncSide& s, std::string_view server, std::string_view web);
bool checkCloudLogin(Controller& c, const std::string& server, const std::string& web);
void StartDodiRuvazBrowserLogin(Controller& c);
// Takes a "velmora://auth/callback" URL from any thread; the rest runs on
// the UI thread.
void HandleDeepLinkURL(Controller& c, std::string_view url);
// The UI-thread half of a browser sign-in callback.
void takeBrowserCallback(Controller& c, std::string state, std::string code);
void DirectDodiRuvazLoginAsync(Controller& c, std::string server, std::string email, std::string password);
void DirectDodiRuvazRegisterAsync(Controller& c, std::string server, std::string email, std::string password,
                                  std::string displayName);
void DodiRuvazLogoutAsync(Controller& c);
void OpenDodiRuvazWebConsole(Controller& c);

// ---- Automatic sync ----
// Called by the watcher with a server revision (0: whatever the revision).
using syncTrigger = std::function<void(std::int64_t rev)>;
// Waits `delay` unless `ctx` ends first (then true).
using syncWaitFn = std::function<bool(const core::Context& ctx, std::chrono::milliseconds delay)>;
// Turns a burst of foreign events into one trigger with the highest revision,
// `window` after the burst's first event; this device's own events (the
// session's device id) are ignored. Ends without error when the stream ends
// (a trigger not yet fired is dropped), with the context's error when it
// ends.
core::Status debounceSyncEvents(const core::Context& ctx, velsync::SyncEventQueue& queue,
                                velsync::DodiRuvazProvider& cloud, const syncTrigger& fire,
                                std::chrono::milliseconds window = std::chrono::milliseconds(350));
// Keeps the event stream open: one trigger after each connection, the
// events debounced; after a failed connection it waits 1, 2, 4, 8 and then
// 15 seconds, after a stream that ended 1 second. Ends on the context's end
// or an expired sign-in. `wait` stands for the waits (none: real time).
core::Status watchDodiRuvazEvents(const core::Context& ctx, velsync::DodiRuvazProvider& cloud, const syncTrigger& fire,
                                  const syncWaitFn& wait = nullptr);
bool canAutoSync(Controller& c);
void startSyncSSEWatcher(Controller& c);
void stopSyncSSEWatcher(Controller& c);
void runQueuedAutoSync(Controller& c);

}  // namespace workspace
