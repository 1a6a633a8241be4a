/*
 * Connects the import dialogs to a Controller by filling its hooks, and keeps their state outside
 * the Controller in a static map. The rest of the program opens a dialog, or asks whether it is
 * open or busy, through these hooks, and the modal slots draw it. What the user does in the
 * multi-source dialog comes back through callbacks rebuilt for each draw, and the actions behind
 * them look up the same state again.
 */
#include "internal/ui/importer/imports.h"

namespace workspace {

using theme::Palette;

ImportsState& importsState(Controller& c) {
  // One state per Controller, forgotten once its Controller is gone (UI
  // thread only).
  static std::map<std::weak_ptr<Controller>, std::shared_ptr<ImportsState>, std::owner_less<>> states;
  std::erase_if(states, [](const auto& e) { return e.first.expired(); });
  // The Controller must already be held by a shared_ptr: an empty weak_ptr counts as expired, so
  // its state would be dropped on the next call.
  auto& st = states[c.weak_from_this()];
  if (!st) st = std::make_shared<ImportsState>();
  return *st;
}

void InstallImports(Controller& c) {
  importsState(c);
  c.Hooks.openBackup = [&c](bool restore) { OpenBackupModal(c, restore); };
  c.Hooks.modalSlots[ModalSlot::Backup] = [&c](Frame& f, const Palette& p) { renderBackupModal(c, f, p); };

  c.Hooks.openMultiImport = [&c] { OpenMultiImportModal(c); };
  c.Hooks.multiImportOpen = [&c] { return importsState(c).MultiImport.Open; };
  c.Hooks.multiImportBusy = [&c] { return importsState(c).MultiImport.busy(); };
  c.Hooks.modalSlots[ModalSlot::MultiImport] = [&c](Frame& f, const Palette& p) {
    MultiImportCallbacks cb;
    cb.Palette = p;
    cb.PrivacyMask = c.PrivacyMask;
    cb.OnPickFile = [&c](const importer::ImportSourceKind& kind) { PickMultiImportSource(c, kind, false); };
    cb.OnPickDirectory = [&c](const importer::ImportSourceKind& kind) { PickMultiImportSource(c, kind, true); };
    cb.OnScanLocalSSH = [&c] { ScanLocalSSHConfigIntoMultiImport(c); };
    cb.OnConfirmImport = [&c](std::vector<importer::ImportedSession> s) { ConfirmMultiImportAsync(c, std::move(s)); };
    cb.OnConfirmSelection = [&c] { ConfirmMultiImportSelectionAsync(c); };
    cb.OnClose = [&c] { CancelMultiImportScan(c); };
    RenderMultiImportModal(f, &importsState(c).MultiImport, cb);
  };

  c.Hooks.scanLocalSSHConfig = [&c] { ScanLocalSSHConfig(c); };
  c.Hooks.modalSlots[ModalSlot::SSHConfigImport] = [&c](Frame& f, const Palette& p) {
    renderSSHConfigImportModal(c, f, p);
  };
}

}  // namespace workspace
