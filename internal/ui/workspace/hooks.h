// Entry points between features. A feature fills the hooks it serves when it
// is installed; a caller whose hook is still empty does only its own part of
// the click (the feature is not there yet, or a test left it out).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "internal/core/records.h"
#include "internal/core/secret.h"
#include "internal/sftp/service.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/filechooser.h"
#include "internal/ui/workspace/session.h"

namespace ssh {
class Client;
}

namespace workspace {

struct SFTPPromptState;

// The dialogs of the main window in drawing order: a later one lies above an
// earlier one. The modal layer draws its own; a feature draws a slot's dialog
// by filling `FeatureHooks::modalSlots` for it.
enum class ModalSlot {
  Settings,
  AIInline,
  AICopilotSheet,
  AIConfirm,
  CommandPalette,
  HostEditor,
  Snippets,
  MultiImport,
  HostKey,
  Auth,
  Conflict,
  Paste,
  SyncConflicts,
  CloseGuard,
  SSHConfigImport,
  KeyDialog,
  KeyGroups,
  TunnelDialog,
  ProxyDialog,
  FolderDialog,
  Backup,
  SFTPPrompt,
  Chmod,
  ServerInfo,
  FileChooser,
  AutoSync,
};

// The settings dialog's pages in the order of its navigation.
enum class SettingsPageKey { Appearance, Terminal, General, Data, AI, MCP, Sync, About };
inline constexpr int kSettingsPageCount = int(SettingsPageKey::About) + 1;

struct FeatureHooks {
  // ---- forward rules ----
  // The running flag of a forward rule (port-forward manager statistics).
  std::function<bool(const std::string& ruleID)> ruleRunning;
  // Starts or stops a forward rule (not called while it is connecting).
  std::function<void(const core::PortForwardRule&)> toggleRule;
  // A session tab of a saved host has connected (its auto-start rules).
  std::function<void(const SessionTabPtr&)> sessionConnected;
  // A session's SSH connection ended (any thread): the rules riding on it stop.
  std::function<void(const std::shared_ptr<ssh::Client>&)> sessionClientEnded;
  // Rebuilds the tray menu and tooltip (running rules or the vault's lock
  // state changed).
  std::function<void()> refreshTrayMenu;
  // Close: after the sessions' resources, before the background work is joined.
  std::function<void()> closing;

  // ---- session windows ----
  // Moves a tab into its own window, and back.
  std::function<void(const SessionTabPtr&)> popOut;
  std::function<void(const SessionTabPtr&)> dockBack;
  // The performance dock of a tab (session sidebar, navigation sheet),
  // `width` wide: with `bottom` at or above 0 it ends there, otherwise it
  // starts at `min`. Returns the height it took.
  std::function<float(Frame&, const SessionTabPtr&, const theme::Palette&, ImVec2 min, float width, float bottom)>
      sessionDock;
  // Starts (or restarts) the telemetry loop of a tab: over `client` for a
  // remote tab, of this machine when it is null. UI thread.
  std::function<void(const SessionTabPtr&, std::shared_ptr<ssh::Client> client)> startSessionMetrics;

  // ---- transfers and sync ----
  // The transfer popover, anchored under [min, max] of the transfer button.
  std::function<void(Frame&, ImVec2 min, ImVec2 max, const theme::Palette&)> transferPopover;
  // Opens the sync conflict dialog.
  std::function<void()> openSyncConflicts;
  // The vault was locked (idle watchdog, vault page, tray menu).
  std::function<void()> vaultLocked;
  // A locked vault was unlocked (the sync state is read again).
  std::function<void()> vaultUnlocked;
  // The main window is up: the first state refresh that asks the remote.
  std::function<void()> windowReady;
  // A URL opened with the program's scheme (any thread).
  std::function<void(const std::string& url)> deepLink;

  // ---- dialogs ----
  // A slot's dialog, called by the modal layer in its turn; for the slots
  // with an open flag of the Controller only while it is set, otherwise in
  // every frame (the dialog then decides itself).
  std::map<ModalSlot, std::function<void(Frame&, const theme::Palette&)>> modalSlots;
  // The snippet drawer of a window: none for the main window, else the
  // pop-out window's tab; it draws only for the window that owns it.
  std::function<void(Frame&, const theme::Palette&, const SessionTabPtr&)> snippetsDialog;
  // The dialogs a tab's own window draws for that tab (modal layer).
  std::function<void(Frame&, const theme::Palette&, const SessionTabPtr&)> tabWindowModals;
  // The permissions dialog for an entry of the tab's remote list.
  std::function<void(const SessionTabPtr&, int index, const sftp::FileEntry&)> openChmod;
  // The name prompt's confirm (the file panes create, rename or delete).
  std::function<void(const std::shared_ptr<SFTPPromptState>&)> submitSFTPPrompt;
  // Re-reads the tab's remote directory without a toast unless it is
  // already loading.
  std::function<void(const SessionTabPtr&)> rereadRemoteDir;

  // ---- command palette ----
  // Draws the palette while `CmdPaletteOpen` is set; it holds the keyboard
  // meanwhile. Without it Ctrl+K and the search button open nothing.
  std::function<void(Frame&, const theme::Palette&)> commandPalette;

  // ---- remote files and the editor ----
  // Opens a file in the tab's editor at a line and column (both from 1): a
  // file on the tab's server when `remote`, else a local one; `size` in bytes.
  std::function<void(const SessionTabPtr&, bool remote, const std::string& path, int line, int col, std::int64_t size)>
      openFileInEditorAt;
  // Queues the upload of a local file or folder into a remote directory of
  // the tab (a file may fall back to the temporary directory); `done` gets
  // the remote path written once the upload completes.
  std::function<void(const SessionTabPtr&, const std::string& local, bool folder, const std::string& remoteDir,
                     std::function<void(const std::string& remotePath)> done)>
      uploadToTab;
  // Re-reads the tab's remote file pane at a directory.
  std::function<void(const SessionTabPtr&, const std::string& dir)> navigateRemoteDir;
  // The file sheet of a tab over [min, max]: `dockedRight` when it stands
  // right of the terminal, `dockable` when it may (the dock button).
  std::function<void(Frame&, const SessionTabPtr&, const theme::Palette&, ImVec2 min, ImVec2 max, bool dockedRight,
                     bool dockable)>
      fileSheet;
  // The editor stage of a tab over [min, max].
  std::function<void(Frame&, const SessionTabPtr&, const theme::Palette&, ImVec2 min, ImVec2 max)> editorPane;

  // ---- host directory dialogs ----
  std::function<void()> newHost;
  std::function<void(const core::Connection&)> editHost;
  std::function<void()> newFolder;
  // The proxy dialog, for a new proxy or an edit.
  std::function<void()> newProxy;
  std::function<void(const core::ProxyConfig&)> editProxy;

  // ---- settings dialog ----
  // The pages other features serve (AI, MCP, sync): draws the page body at
  // `pos`, `width` wide, and returns its height; `cameIntoView` is true in the
  // first frame the page is shown.
  std::map<SettingsPageKey,
           std::function<float(Frame&, const theme::Palette&, ImVec2 pos, float width, bool cameIntoView)>>
      settingsPages;
  // An assistant terminal send was recorded in the audit log (the MCP page
  // re-reads the log while it is shown).
  std::function<void()> auditRecorded;
  // Empties the sync page's typed secrets (when any holds text) and
  // increments their edit counter.
  std::function<void()> wipeSyncSecrets;

  // ---- keys ----
  // Opens the key dialog to finish importing a passphrase-protected key
  // file: its name, the target group and the file's bytes.
  std::function<void(const std::string& name, const std::string& groupID, core::SecretBytes keyBytes)> openKeyImport;

  // ---- application ----
  // Ends the toolkit's main loop (posted to it; any thread).
  std::function<void()> quitApplication;

  // ---- import and backup ----
  // Opens the multi-source import dialog; the caller checks that it is
  // neither open nor busy (multiImportOpen, multiImportBusy).
  std::function<void()> openMultiImport;
  std::function<bool()> multiImportOpen;
  // Picking, scanning or importing.
  std::function<bool()> multiImportBusy;
  // Opens the import list of the local OpenSSH client configuration.
  std::function<void()> scanLocalSSHConfig;
  // Opens the encrypted backup dialog afresh on its export or restore side.
  std::function<void(bool restore)> openBackup;

  // Imports dropped or picked private-key files (the key-file import batch).
  std::function<void(const std::vector<std::string>& paths)> handleDroppedKeyFiles;
  // The key-group navigation of the side tray and the navigation sheet while
  // the hub shows the keys page, from `pos`, `width` wide; `afterSelect` runs
  // after a row or the add button was clicked. Returns the height drawn.
  std::function<float(Frame&, const theme::Palette&, ImVec2 pos, float width, const std::function<void()>& afterSelect)>
      sidebarKeyGroups;

  // ---- file chooser ----
  // Asks the user for files or folders; `done` runs on the UI thread.
  std::function<void(const FileChooserRequest&, FileChooserDone done)> chooseFiles;
};

}  // namespace workspace
