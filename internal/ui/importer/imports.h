// Bringing hosts in and the catalogue out: the encrypted backup dialog, the
// multi-source import dialog (other clients' exports and OpenSSH client
// configuration) with its pickers, scan and import tasks, and the import list
// of the user's own ~/.ssh/config.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/importer/importer.h"
#include "internal/importer/sshconfig.h"
#include "internal/storage/store.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// A read that runs in a background task while a dialog shows its loading
// state, and can be stopped: the read whose result is awaited and how to
// stop it. Starting another read or cancelling drops the result of the one
// before. UI thread.
struct CancellableRead {
  std::uint64_t awaited = 0;
  core::CancelFunc cancel;

  struct Started {
    std::uint64_t id;
    core::Context ctx;
    core::CancelFunc cancel;
  };
  // Stops the read under way, if any, and makes the context of a new one.
  Started Begin();
  // Stops the read under way; its result is dropped.
  void Cancel();
  // Whether the result of read `id` is the one awaited; it is taken (no
  // longer awaited) when so.
  bool Take(std::uint64_t id);
};

// One row of the multi-source import dialog.
struct MultiImportCandidate {
  importer::ImportedSession Session;
  bool Selected = false;
};

// The multi-source import dialog.
struct MultiImportModalState {
  bool Open = false;
  importer::ImportSourceKind Kind;  // empty reads as "auto"
  std::string SourcePath;
  std::vector<MultiImportCandidate> Candidates;
  std::vector<std::string> Warnings;
  std::int64_t FilesScanned = 0;
  bool Scanning = false;
  bool Importing = false;
  std::string ErrorMsg;
  bool picking = false;
  std::uint64_t batchVersion = 0;
  bool warningsExpanded = false;
  // The body's height in the last frame (the dialog grows with it).
  float bodyHeight = 160;
  // While the chosen rows are imported, the rows themselves: the import task
  // reads them there (nothing changes them while it runs) and the dialog
  // shows them; they return to Candidates when it ends.
  std::shared_ptr<std::vector<MultiImportCandidate>> importingRows;
  // The warnings as the privacy mask sums them up, for batch `maskedFor`.
  std::vector<std::string> maskedWarnings;
  std::uint64_t maskedFor = ~std::uint64_t(0);

  bool busy() const { return picking || Scanning || Importing; }
  // The rows the dialog shows.
  std::vector<MultiImportCandidate>& Rows() { return importingRows ? *importingRows : Candidates; }
  const std::vector<MultiImportCandidate>& Rows() const { return importingRows ? *importingRows : Candidates; }
  // Whether the dialog can be closed: not while a file is being chosen or
  // hosts imported (a scan is stopped by closing).
  bool closable() const { return !picking && !Importing; }
  void SelectAll(bool on);
  std::vector<importer::ImportedSession> SelectedSessions() const;
  void ApplyBatchResult(const std::string& path, const importer::ImportBatchResult& res);
  // The same with the rows already made (off the UI thread); the rows and
  // warnings shown before are returned, for the caller to let go of off the
  // UI thread.
  std::pair<std::vector<MultiImportCandidate>, std::vector<std::string>> ApplyBatchRows(
      const std::string& path, std::vector<MultiImportCandidate> rows, std::vector<std::string> warnings,
      std::int64_t filesScanned);
};

// One row of the ~/.ssh/config import list.
struct ImportCandidate {
  importer::SSHConfigHost Host;
  bool Selected = false;
};

// The feature's state (Controller field Imports).
struct ImportsState {
  MultiImportModalState MultiImport;
  // The dialog's scan; closing the dialog stops it.
  CancellableRead multiImportRead;
  bool ImportModalOpen = false;
  std::string ImportSourcePath;
  std::vector<ImportCandidate> ImportList;
  // The ~/.ssh/config import runs its key reads off the UI thread.
  bool sshConfigBusy = false;
  // While it runs, the list itself (read by the import task, shown by the
  // dialog); it returns to ImportList when the import ends.
  std::shared_ptr<std::vector<ImportCandidate>> importingList;
  std::vector<ImportCandidate>& ShownImportList() { return importingList ? *importingList : ImportList; }
  // The configuration is read in the background too: while it is read the
  // dialog shows a loading line, and closing it cancels the read.
  bool sshConfigScanning = false;
  CancellableRead sshConfigRead;
  // Bumped whenever the backup passphrase is wiped, so that the toolkit's
  // copy of the input goes with it.
  int backupGen = 0;
  bool backupWasOpen = false;
};

ImportsState& importsState(Controller& c);
// Fills the import and backup hooks and the dialogs' modal slots.
void InstallImports(Controller& c);

// ---- backup ----
// "velmora-backup-YYYYMMDD.vlb" for a local date.
std::string backupDefaultFileName(const std::tm& local);
void OpenBackupModal(Controller& c, bool restore);
void renderBackupModal(Controller& c, Frame& f, const theme::Palette& p);
// The action button: export or restore in a task, after the file chooser.
void runBackupAction(Controller& c);

// ---- multi-source import ----
void OpenMultiImportModal(Controller& c);
void PickMultiImportSource(Controller& c, const importer::ImportSourceKind& kind, bool directory);
void ScanMultiImportPathAsync(Controller& c, const std::string& path, const importer::ImportSourceKind& kind);
void ScanLocalSSHConfigIntoMultiImport(Controller& c);
// Stops the dialog's scan under way; its result is dropped.
void CancelMultiImportScan(Controller& c);
void ConfirmMultiImportAsync(Controller& c, std::vector<importer::ImportedSession> sessions);
// Imports the dialog's ticked rows: the rows are handed to the import task
// whole, and the sessions copied there, so that the UI thread does no work
// that grows with them.
void ConfirmMultiImportSelectionAsync(Controller& c);

// The counters of one import run.
struct importRunCounts {
  int created = 0, updated = 0, failed = 0, skippedKeys = 0;
  // Key-carrying sessions refused because the vault was locked.
  bool vaultLocked = false;
};
// What importing one identity file gave.
struct identityImport {
  std::string keyID;  // empty when no key was obtained
  // The key is protected by a passphrase; its bytes, to finish the import
  // in the key dialog.
  bool needsPassphrase = false;
  core::SecretBytes protectedBytes;
};
// Reads (a regular file of at most 256 KiB, read with a bound), checks and
// stores the private key of an identity file, or finds it in `byFingerprint`
// (fingerprint -> stored key id), which learns every key stored. Any thread.
identityImport importIdentityFile(storage::Store& store, core::SecretSealer* vault, const std::string& path,
                                  const std::string& keyName, std::map<std::string, std::string>& byFingerprint);
// Adds the outcome of one batch write to the counters: every host created or
// updated, or every host failed when the batch was refused.
void countImported(const core::Result<std::vector<storage::ImportedConnection>>& saved, std::size_t total,
                   importRunCounts& n);
// The fingerprint map of the stored keys that hold a private key.
std::map<std::string, std::string> keyFingerprintMap(const std::vector<core::SSHKeyRecord>& keys);

struct MultiImportCallbacks {
  theme::Palette Palette;
  bool PrivacyMask = false;
  std::function<void(const importer::ImportSourceKind&)> OnPickFile;
  std::function<void(const importer::ImportSourceKind&)> OnPickDirectory;
  std::function<void()> OnScanLocalSSH;
  std::function<void(std::vector<importer::ImportedSession>)> OnConfirmImport;
  // When set, called instead of OnConfirmImport: the ticked rows are taken
  // from the dialog's state.
  std::function<void()> OnConfirmSelection;
  std::function<void()> OnClose;
};
void RenderMultiImportModal(Frame& f, MultiImportModalState* st, const MultiImportCallbacks& cb);
std::vector<std::string> maskedImportWarnings(const std::vector<std::string>& warnings);
// An importer warning or error as the window shows it: each of the importer's
// sentence forms said in Chinese, its paths, names and values kept as
// written; a text after the window's own "…：" context likewise; any other
// text unchanged.
std::string importMessageText(std::string_view text);
std::vector<std::string> importMessageTexts(const std::vector<std::string>& texts);
struct multiImportRow {
  std::string title, group, endpoint;
};
multiImportRow multiImportDisplay(bool mask, const importer::ImportedSession& s);
std::string multiImportSourceBadge(const importer::ImportSourceKind& kind);

// ---- ~/.ssh/config ----
// Opens the list and reads ~/.ssh/config into it in a background task.
void ScanLocalSSHConfig(Controller& c);
// Stops a read under way; its result is dropped.
void CancelSSHConfigScan(Controller& c);
// A row's "user@host:port" (an IPv6 host in brackets).
std::string sshConfigEndpoint(const importer::SSHConfigHost& h);
void renderSSHConfigImportModal(Controller& c, Frame& f, const theme::Palette& p);
void runSSHConfigImport(Controller& c);

}  // namespace workspace
