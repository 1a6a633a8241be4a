// The workspace Controller: the one hub of the desktop program. It owns the
// UI state several features share, each feature's state object (made by that
// feature on first use), the long-lived services (store, vault, audit log) and
// the in-memory catalogue; background tasks report to it only through PostUI.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/queue.h"
#include "internal/core/records.h"
#include "internal/core/taskgroup.h"
#include "internal/audit/audit.h"
#include "internal/sftp/keepawake.h"
#include "internal/storage/store.h"
#include "internal/ui/kit/toast.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/file_prompt.h"
#include "internal/ui/workspace/guarded_tasks.h"
#include "internal/ui/workspace/hooks.h"
#include "internal/ui/workspace/keys.h"
#include "internal/ui/workspace/prefs.h"
#include "internal/ui/workspace/session.h"
#include "internal/ui/workspace/transfers.h"
#include "internal/ui/workspace/uiloop.h"
#include "internal/ui/workspace/window.h"

namespace vault {
class EnvelopeVault;
}
namespace platform {
class Tray;
}

namespace workspace {

class Frame;
struct ConnectState;
struct DeskState;
struct DialogsState;
struct HostsState;
struct KeysState;
struct ChooserState;
struct SyncSide;
struct SettingsState;
struct ForwardsState;
struct PaletteState;
struct TelemetryState;
struct MCPSettingsState;
struct AIInlineState;
struct StageState;
struct FilesViewState;
struct ChromeState;

// The names of the hosts that use each key, by key id.
using KeyRefMap = std::map<std::string, std::vector<std::string>>;

// The catalogue as one read found it. A list whose query failed is empty
// here and marked in `failed`; installing the read keeps that list as it was.
struct workspaceCatalog {
  enum list : unsigned {
    kFolders = 1u << 0,
    kConnections = 1u << 1,
    kKeys = 1u << 2,
    kKeyGroups = 1u << 3,
    kKnownHosts = 1u << 4,
    kForwards = 1u << 5,
    kProxies = 1u << 6,
    kSnippets = 1u << 7,
  };
  unsigned failed = 0;
  std::vector<core::Folder> folders;
  std::vector<core::Connection> connections;
  // The hosts that use each key, worked out beside the read (off the UI
  // thread) when the hosts were read.
  std::optional<KeyRefMap> keyRefs;
  std::vector<core::SSHKeyRecord> keys;
  std::vector<core::SSHKeyGroup> keyGroups;
  std::vector<core::KnownHostRecord> knownHosts;
  std::vector<core::PortForwardRule> forwards;
  std::vector<core::ProxyConfig> proxies;
  std::vector<core::Snippet> snippets;
  std::optional<core::Error> snippetErr;
};

// A multi-line paste waiting for confirmation.
struct PendingPasteDialog {
  SessionTabPtr Tab;
  std::shared_ptr<widgets::Terminal> Term;
  std::string RawText;
  int LineCount = 1;
  bool Dangerous = false;
};

struct TermFindStatusT {
  std::string Text;
  int Total = 0;
  int Selected = 0;
  bool Searching = false;
};

// A generic confirmation held by the main window or a tab.
struct PendingCloseGuardDialog {
  std::string Title, Message, ConfirmLabel;
  std::function<void()> OnConfirm;
  std::string Detail = {};  // a further paragraph under the message, when not empty
};

// The backup dialog's state (export, or restore with IsImport).
struct BackupModalState {
  bool Open = false;
  bool IsImport = false;
  std::string Passphrase;
  std::string FilePath;
  std::string StatusMsg;
  bool IsErr = false;
  bool Busy = false;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- Platform and life cycle ----
  std::shared_ptr<Window> Win;
  // Closures for the UI thread. PostUI queues them from any thread, also
  // before a window exists; the main loop runs them once attached
  // (AttachToLoop), a test pumps them with UI.Drain().
  UILoop UI;
  // Background work of the Controller and its features; Close cancels and
  // joins it. A task that throws reports an error toast.
  GuardedTasks Tasks{this};
  bool Quitting = false;
  // The tray icon; none where the desktop has no tray (or before start-up
  // made it).
  std::unique_ptr<platform::Tray> Tray;
  // Session tab id -> that tab's own (pop-out) window.
  std::map<std::string, std::shared_ptr<Window>> DetachedMap;

  // ---- Services ----
  std::string DataDir;
  std::unique_ptr<storage::Store> Store;
  std::shared_ptr<vault::EnvelopeVault> Vault;
  std::unique_ptr<sftp::KeepAwakeGuard> KeepAwake;
  std::unique_ptr<audit::Logger> AuditLog;
  core::VaultMeta VaultCfg;
  std::string VaultErrorMsg;

  // ---- Appearance ----
  bool systemDark = true;
  bool reduceTransparency = false;
  bool PrivacyMask = false;

  // ---- Preferences and persistence ----
  AppPreferences Prefs;
  bool SkipWorkspaceSnapshots = false;
  workbenchLayout shutdownLayout;

  // ---- Navigation and layout ----
  bool ShowWing = true;
  bool FocusMode = false;
  int ActiveTabIdx = 0;
  int TabSlideDir = 1;
  int HubSection = 0;
  int PageSlideDir = 1;
  int StageMode = 1;
  // The main window drew its compact layout in its last frame (the root
  // view notes it; the shortcuts' conditions read it).
  bool NarrowLayout = false;
  bool SftpRightSide = false;
  bool BroadcastMode = false;
  bool ShowTransfers = false;
  // Opens the compact navigation sheet at the next frame (screenshot scenes).
  bool compactNavRequested = false;
  bool RefreshingHub = false;

  // ---- Telemetry view ----
  bool ServerInfoModalOpen = false;
  // The tab whose telemetry is on screen, written by the root view in every
  // frame and read by the metrics loops (identity only, never dereferenced).
  std::atomic<const SessionTab*> visibleMetrics{nullptr};
  // Screenshot mode: a hidden or minimised main window still samples.
  std::atomic<bool> CaptureMetrics{false};
  // The telemetry feature's own state (ui/telemetry).
  std::shared_ptr<TelemetryState> Telemetry;

  // ---- Toasts ----
  std::vector<ToastNotice> Toasts;

  // ---- Host directory filters ----
  std::string HomeFilter = "全部主机";
  std::string ActiveFolderID;
  bool OnlyFavorites = false;
  std::vector<bool> ConnMenus;
  // Host editor, proxy and folder drafts, extra filters (host_forms.h).
  std::shared_ptr<HostsState> Hosts;

  // ---- Catalogue ----
  std::vector<core::Folder> Folders;
  std::vector<core::Connection> Connections;
  std::vector<core::SSHKeyRecord> SSHKeys;
  std::vector<core::SSHKeyGroup> SSHKeyGroups;
  KeyRefMap KeyRefCounts;
  std::vector<core::KnownHostRecord> KnownHosts;
  std::vector<core::PortForwardRule> ForwardRules;
  std::vector<core::ProxyConfig> Proxies;
  std::vector<core::Snippet> Snippets;

  // ---- Keys ----
  // The SSH key dialog (keys.h).
  KeyModalState KeyModal;
  // The keys page: the group shown ("*" all, "" ungrouped, else a group id),
  // the selected entry of SSHKeys, and the key-file import's status line.
  std::string KeyGroupView = "*";
  int SelectedKey = 0;
  std::string KeyDropStatus;
  bool KeyDropIsError = false;
  bool ImportingKeyBusy = false;
  // The keys page's own dialogs, drafts and vault actions (hub/keys).
  std::shared_ptr<KeysState> Keys;
  std::map<std::string, bool> ConnectingTunnels;
  // The forward runtime, the rule dialog and the tunnels page (hub/forwards).
  std::shared_ptr<ForwardsState> Forwards;

  // ---- Sessions ----
  std::vector<SessionTabPtr> Sessions;
  // Connect-time questions and the command history (dial_worker.h).
  std::shared_ptr<ConnectState> Connect;
  std::string CommandInput;
  int CommandHistIdx = -1;
  TermFindStatusT TermFindStatus;
  std::optional<PendingPasteDialog> PendingPaste;
  // Named terminal themes loaded at start (an empty entry: unknown name).
  std::map<std::string, std::optional<widgets::TerminalTheme>> terminalThemes;

  // ---- Settings, palette, dialogs ----
  bool SettingsOpen = false;
  SettingsPageKey SettingsPage = SettingsPageKey::Appearance;
  // The settings dialog's search text.
  std::string SettingsQuery;
  // The settings dialog's own state (ui/settings).
  std::shared_ptr<SettingsState> Settings;
  // The backup dialog (drawn in the modal layer's backup slot).
  BackupModalState BackupModal;
  // The MCP settings page was on screen in the last frame.
  bool mcpPageVisible = false;
  // The MCP page's own state (ui/mcppage).
  std::shared_ptr<MCPSettingsState> MCPSettings;
  bool CmdPaletteOpen = false;
  int CmdPaletteCursor = 0;
  // The palette's query and commands (palette/palette.h).
  std::shared_ptr<PaletteState> CmdPalette;
  bool HostModalOpen = false;
  bool SnippetDrawerOpen = false;
  bool AICopilotOpen = false;
  bool AIInlineOpen = false;
  std::optional<PendingCloseGuardDialog> PendingCloseGuard;
  // The file panes' name prompt (drawn while set and open).
  std::shared_ptr<SFTPPromptState> SFTPPromptModal;
  // The permissions dialog (dialogs.h).
  std::shared_ptr<DialogsState> Dialogs;

  // ---- Sync (state the frame reads) ----
  bool BrowserLoginUnavailable = false;
  // Appearance managers, AI and sync state (deskstate.h); true once a
  // workspace snapshot was queued in this run.
  std::shared_ptr<DeskState> Desk;
  bool snapshotTouched = false;
  // The transfer queue (transfers.h); workers keep the shared pointer.
  std::shared_ptr<TransferQueue> Transfers = std::make_shared<TransferQueue>();
  // The sync side: set-up, jobs, sign-in and automatic sync (ui/sync).
  std::shared_ptr<SyncSide> Sync;
  // Entry points between features (hooks.h).
  FeatureHooks Hooks;
  // The file chooser's own dialog (chooser/chooser.h).
  std::shared_ptr<ChooserState> Chooser;
  // The inline command capsule (ui/aiinline).
  std::shared_ptr<AIInlineState> AIInline;
  // The session stage's find strip and dock sizes (ui/stage).
  std::shared_ptr<StageState> Stage;
  std::shared_ptr<FilesViewState> FilesView;
  // The window chrome's side tray (ui/chrome).
  std::shared_ptr<ChromeState> Chrome;

  // ---- Interfaces ----
  // Queues `fn` for the UI thread; never runs it on the caller's thread.
  // Dropped once the Controller is closed.
  void PostUI(std::function<void()> fn);
  // Runs the queued and later closures on `main`'s thread (the caller's, the
  // UI thread), each followed by a redraw of the window.
  void AttachToLoop(UILoop& main);
  void PostTabUI(const SessionTabPtr& tab, std::function<void()> fn);
  // Like PostTabUI (tab may be null), for work that usually finds nothing to
  // change (a periodic check): the windows are redrawn only when `fn`
  // returns true, that is when it changed something they show.
  void PostUIWhenChanged(const SessionTabPtr& tab, std::function<bool()> fn);

  std::string PushToast(ToastKind kind, const std::string& text);
  void FinishToast(const std::string& id, ToastKind kind, const std::string& text);
  void DismissToast(const std::string& id);
  void scheduleToastDismiss(const std::string& id, std::chrono::milliseconds delay);

  void SwitchHubSection(int section);
  void SwitchActiveTab(int index);
  SessionTabPtr ActiveSession() const;
  void OpenSettings();
  void toggleFocusMode();
  // ---- Terminal appearance ----
  void loadTerminalThemes();
  std::string selectedTerminalTheme(bool dark) const;
  widgets::TerminalTheme terminalTheme(bool dark) const;
  widgets::ThemePair buildTerminalThemes() const;
  widgets::TerminalFont terminalFont() const;
  std::vector<std::shared_ptr<widgets::Terminal>> workspaceTerminals() const;
  void applyTerminalAppearance(const std::vector<std::shared_ptr<widgets::Terminal>>& terms);
  void ApplyTerminalPreferences();
  void SetTerminalFontSize(float size);
  bool zoomTerminalFont(int steps, bool reset);

  // The hub's refresh: reads the catalogue in the background; "列表已刷新"
  // only when every list was read, else an error toast (the lists that could
  // not be read keep what they showed).
  void TriggerHubRefresh();
  // Reads the whole catalogue in the task group and installs it on the UI
  // thread; a list whose read failed keeps its last good value. `done` runs on
  // the UI thread after the install with the read's error, if any; without
  // `done` a failed read is shown as an error toast.
  void ReloadCatalog(std::function<void(const std::optional<core::Error>&)> done = {});
  // Reads and installs the catalogue on the calling thread. Start-up, the
  // screenshot scenes and tests only: a view uses ReloadCatalog or the
  // single-record updates below.
  void LoadCatalogNow(const core::Context& ctx);
  // `hostLimit` above 0 reads only that many hosts. Any thread.
  workspaceCatalog readWorkspaceCatalog(const core::Context& ctx, std::optional<core::Error>* joined = nullptr,
                                        std::size_t hostLimit = 0);
  void applyWorkspaceCatalog(workspaceCatalog cat);
  // Installs a host list and key list read elsewhere. `refs` are the hosts
  // using each key when the caller worked them out on its own thread
  // (KeyRefsOf); otherwise they are worked out here. The lists replaced are
  // freed on a background task: at 100,000 hosts that alone takes frames.
  void applyHostCatalog(std::vector<core::Connection> conns, std::vector<core::SSHKeyRecord> keys,
                        std::optional<KeyRefMap> refs = std::nullopt);
  // The names of the hosts that use each key. Any thread.
  static KeyRefMap KeyRefsOf(const std::vector<core::Connection>& conns);
  // One stored record changed: the lists take it in place (in the store's
  // order) instead of reading everything again. UI thread.
  void PutConnection(core::Connection rec);
  void DropConnection(std::string_view id);
  // The host's last-connected (and updated) time became `at`.
  void StampConnected(std::string_view id, std::int64_t at);
  void PutFolder(core::Folder rec);
  void PutProxy(core::ProxyConfig rec);
  void DropProxy(std::string_view id);
  void PutForward(core::PortForwardRule rec);
  void DropForward(std::string_view id);
  void DropKnownHost(std::string_view hostPort);
  void PutKey(core::SSHKeyRecord rec);
  void DropKey(std::string_view id);
  // A key's group changed (empty: none).
  void MoveKey(std::string_view keyID, std::string_view groupID);
  void PutKeyGroup(core::SSHKeyGroup rec);
  // The group goes and its keys keep no group, as in the store.
  void DropKeyGroup(std::string_view id);
  // Every tag of the hosts once, trimmed, in the order they first appear;
  // kept until the host list changes.
  const std::vector<std::string>& AllUniqueTags() const;
  // What views derive from the host list (counts, indexes, measures) is kept
  // under this stamp and made again when it differs: it moves on with every
  // install of the list and every single-record change, and also differs
  // when the list was replaced wholesale (a test's fixture).
  struct HostListStamp {
    std::uint64_t version = ~std::uint64_t(0);
    const void* data = nullptr;
    std::size_t size = 0;
    bool operator==(const HostListStamp&) const = default;
  };
  HostListStamp HostListVersion() const {
    return {hostCatalogGen_ + catalogEdits_, static_cast<const void*>(Connections.data()), Connections.size()};
  }
  // NewController reads the first page of hosts; ReadRestOfCatalog (UI
  // thread, once the first frame is up: neither the frame nor anything on the
  // way to it waits for a large catalogue or for the store while it is read)
  // reads the rest in the background. `fn` runs on the UI thread once
  // Connections holds the whole catalogue (at once when it does).
  void ReadRestOfCatalog();
  void WhenCatalogComplete(std::function<void()> fn);
  bool CatalogComplete() const { return catalogComplete_; }
  // Hosts read before the first frame.
  static constexpr std::size_t kFirstHostPage = 256;

  // Preferences and persistence.
  void SavePrefsAsync();
  void SaveWorkspaceSnapshotAsync();
  void loadWorkbenchLayout(const core::Context& ctx);

  // Appearance used by the frame.
  bool isDark() const { return Prefs.FollowSystemTheme ? systemDark : Prefs.Dark; }
  theme::Palette workspacePalette(bool dark) const;
  std::string uiFontFamily() const;
  void SetSystemAppearance(bool dark, bool reduce);

  bool Closed() const { return closedCtx_.Done(); }
  const core::Context& ClosedSignal() const { return closedCtx_; }
  void Close();

  // Test seam: called by the writer before each store write with the key
  // ("ui_prefs" or "snapshot"); may block to hold the writer.
  std::function<void(std::string_view)> writeObserver;

 private:
  friend core::Result<std::shared_ptr<Controller>> NewController(const core::Context& ctx, const std::string& dataDir);
  Controller();
  void writePreferences();
  void runVaultIdleWatchdog();
  void kickWriter();

  void catalogInstalled();
  void rebuildKeyRefs(const std::string& keyID);
  void catalogEdited() { ++catalogEdits_; }

  core::Context closedCtx_;
  core::CancelFunc closeSignal_;
  bool catalogComplete_ = true;
  bool restRequested_ = false;
  std::uint64_t hostCatalogGen_ = 0;  // moves on with every install of the whole host list
  std::uint64_t catalogEdits_ = 0;    // moves on with every single-record update
  std::uint64_t catalogReads_ = 0;    // reads started by ReloadCatalog
  std::uint64_t catalogApplied_ = 0;  // the newest of them installed
  std::vector<std::function<void()>> afterCatalog_;
  mutable HostListStamp tagsStamp_;
  mutable std::vector<std::string> tags_;
  std::mutex closeMu_;
  bool closeStarted_ = false;

  core::OneSlotQueue<AppPreferences> prefsWrites_;
  core::OneSlotQueue<storage::WorkspaceSnapshot> snapshotWrites_;
  std::mutex writerMu_;
  std::condition_variable writerCv_;
  bool writerKicked_ = false;
  std::thread writer_;
  std::thread watchdog_;
  std::mutex prefsDoneMu_;
  std::condition_variable prefsDoneCv_;
  bool prefsDone_ = false;
};

// Builds the Controller over a data directory (created with mode 0700).
core::Result<std::shared_ptr<Controller>> NewController(const core::Context& ctx, const std::string& dataDir);

// Registers the program's fonts with the font registry (once per process).
void RegisterFonts();

}  // namespace workspace
