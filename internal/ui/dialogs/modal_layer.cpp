/*
 * Draws one window's dialogs per frame and decides which window owns each pending question. A
 * question about a tab goes to the main window while tabUsesMainWindow holds and otherwise to the
 * tab's own window, so one window at a time owns it. Dialogs of other features come in through
 * hooks held by the Controller, the rest through direct render calls. Slot names are noted in the
 * frame in drawing order, which is also the stacking order between beginModalLayer and
 * endModalLayer.
 */
#include "internal/ui/dialogs/modal_layer.h"

#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/session/connect_dialogs.h"
#include "internal/ui/session/dial_worker.h"

namespace workspace {

using theme::Palette;

// The order of the tests matters: each one guards the pointer that the next follows. The answer is
// worked out anew at each call, so ownership passes to the main window once the tab's window is
// destroyed.
bool tabUsesMainWindow(const SessionTabPtr& tab) { return !tab || !tab->DetachedWin || tab->DetachedWin->Destroyed(); }

namespace {

// The slot's dialog drawn by another feature, when that feature is there.
void drawHook(Controller& c, Frame& f, const Palette& p, ModalSlot slot, const char* name) {
  auto it = c.Hooks.modalSlots.find(slot);
  // An absent or empty hook returns before NoteSlot, which keeps undrawn dialogs out of the
  // frame's slot list.
  if (it == c.Hooks.modalSlots.end() || !it->second) return;
  f.NoteSlot(name);
  it->second(f, p);
}

bool mainOwnsConflict(const Controller& c) {
  if (!c.Connect) return false;
  // The whole queue is searched, since the question at its front may belong to a tab with a window
  // of its own.
  for (const auto& q : c.Connect->Gate->PendingConflicts)
    if (tabUsesMainWindow(q.Tab)) return true;
  return false;
}

}  // namespace

void renderAllModals(Controller& c, Frame& f, const Palette& p) {
  beginModalLayer();
  // 1-4: the settings dialog, or else the assistant's capsule, sheet and
  // confirmation (which keep their state while settings is open).
  if (c.SettingsOpen) {
    drawHook(c, f, p, ModalSlot::Settings, "settings");
  } else {
    c.mcpPageVisible = false;
    // Read once, before the hook runs: a hook that closes the inline capsule cannot make the sheet
    // appear in the same frame.
    const bool inlineShown = c.AIInlineOpen;
    if (inlineShown) drawHook(c, f, p, ModalSlot::AIInline, "ai-inline");
    // Outside a frame the width counts as 0, which is narrow, so an open copilot then takes the
    // sheet form.
    const float width = f.InFrame ? f.Width : 0;
    if (!inlineShown && c.AICopilotOpen && width < kNarrowWidth)
      drawHook(c, f, p, ModalSlot::AICopilotSheet, "ai-copilot-sheet");
    drawHook(c, f, p, ModalSlot::AIConfirm, "ai-confirm");
  }
  if (c.CmdPaletteOpen) drawHook(c, f, p, ModalSlot::CommandPalette, "command-palette");
  // The host editor's feature decides itself (it also draws its proxy and
  // folder dialogs, and resets its drafts once they close).
  drawHook(c, f, p, ModalSlot::HostEditor, "host-editor");
  if (c.Hooks.snippetsDialog) {
    f.NoteSlot("snippets");
    c.Hooks.snippetsDialog(f, p, nullptr);
  }
  drawHook(c, f, p, ModalSlot::MultiImport, "multi-import");
  if (c.Connect) {
    auto& gate = *c.Connect->Gate;
    // Only the note depends on who owns the question. The render call is made either way, with
    // nullptr standing for the main window.
    if (gate.PendingHostKey && tabUsesMainWindow(gate.PendingHostKey->Tab)) f.NoteSlot("host-key");
    renderPendingHostKeyModal(c, f, p, nullptr);
    if (gate.PendingAuth && tabUsesMainWindow(gate.PendingAuth->Tab)) f.NoteSlot("auth");
    renderPendingAuthModal(c, f, p, nullptr);
  }
  if (mainOwnsConflict(c)) {
    f.NoteSlot("conflict");
    renderConflictModal(c, f, p, nullptr);
  }
  if (c.PendingPaste && tabUsesMainWindow(c.PendingPaste->Tab)) {
    f.NoteSlot("paste");
    renderMultilinePasteModal(c, f, p);
  }
  drawHook(c, f, p, ModalSlot::SyncConflicts, "sync-conflicts");
  // No tab is checked here: a tab's own guard is kept in its Dial and drawn by
  // renderTabWindowModals.
  if (c.PendingCloseGuard) {
    f.NoteSlot("close-guard");
    renderCloseGuardModal(c, f, c.PendingCloseGuard, p);
  }
  drawHook(c, f, p, ModalSlot::SSHConfigImport, "ssh-config-import");
  if (c.KeyModal.Open) drawHook(c, f, p, ModalSlot::KeyDialog, "key-dialog");
  drawHook(c, f, p, ModalSlot::KeyGroups, "key-groups");
  drawHook(c, f, p, ModalSlot::TunnelDialog, "tunnel-dialog");
  drawHook(c, f, p, ModalSlot::ProxyDialog, "proxy-dialog");
  drawHook(c, f, p, ModalSlot::FolderDialog, "folder-dialog");
  drawHook(c, f, p, ModalSlot::Backup, "backup");
  if (c.SFTPPromptModal && c.SFTPPromptModal->Open && tabUsesMainWindow(c.SFTPPromptModal->Tab)) {
    f.NoteSlot("sftp-prompt");
    renderSFTPPromptModal(c, f, p);
  }
  if (c.Dialogs && c.Dialogs->ChmodModal.Open && tabUsesMainWindow(c.Dialogs->ChmodModal.Tab)) {
    f.NoteSlot("chmod");
    renderChmodModal(c, f, p);
  }
  if (c.ServerInfoModalOpen) drawHook(c, f, p, ModalSlot::ServerInfo, "server-info");
  // A file chooser is asked from within other dialogs: it lies above them.
  drawHook(c, f, p, ModalSlot::FileChooser, "file-chooser");
  endModalLayer();
  // Not a dialog: a queued automatic sync starts once nothing stands in its way.
  drawHook(c, f, p, ModalSlot::AutoSync, "auto-sync");
}

void renderTabWindowModals(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& tab) {
  if (!tab || tabUsesMainWindow(tab)) return;
  beginModalLayer();
  if (c.Hooks.snippetsDialog) {
    f.NoteSlot("snippets");
    c.Hooks.snippetsDialog(f, p, tab);
  }
  if (c.Connect) {
    auto& gate = *c.Connect->Gate;
    if (gate.PendingHostKey && gate.PendingHostKey->Tab == tab) f.NoteSlot("host-key");
    renderPendingHostKeyModal(c, f, p, tab);
    if (gate.PendingAuth && gate.PendingAuth->Tab == tab) f.NoteSlot("auth");
    renderPendingAuthModal(c, f, p, tab);
  }
  // Drawn before the conflict, so a conflict lies above this guard; in the main window the guard
  // lies above the conflict.
  if (tab->Dial && tab->Dial->closeGuard) {
    f.NoteSlot("close-guard");
    renderCloseGuardModal(c, f, tab->Dial->closeGuard, p);
  }
  if (c.Connect) {
    // One match is enough, because the renderer is given the tab and not the question. Answering
    // removes an entry from this list, so the loop must end once the dialog was drawn.
    for (const auto& q : c.Connect->Gate->PendingConflicts) {
      if (q.Tab != tab) continue;
      f.NoteSlot("conflict");
      renderConflictModal(c, f, p, tab);
      break;
    }
  }
  if (c.PendingPaste && c.PendingPaste->Tab == tab) {
    f.NoteSlot("paste");
    renderMultilinePasteModal(c, f, p);
  }
  if (c.SFTPPromptModal && c.SFTPPromptModal->Open && c.SFTPPromptModal->Tab == tab) {
    f.NoteSlot("sftp-prompt");
    renderSFTPPromptModal(c, f, p);
  }
  if (c.Dialogs && c.Dialogs->ChmodModal.Open && c.Dialogs->ChmodModal.Tab == tab) {
    f.NoteSlot("chmod");
    renderChmodModal(c, f, p);
  }
  endModalLayer();
}

void InstallDialogHooks(Controller& c) {
  // Both hooks hold the controller by reference and are stored in that same controller, so it must
  // stay at its address while they can be called.
  c.Hooks.tabWindowModals = [&c](Frame& f, const Palette& p, const SessionTabPtr& tab) {
    renderTabWindowModals(c, f, p, tab);
  };
  c.Hooks.openChmod = [&c](const SessionTabPtr& tab, int index, const sftp::FileEntry& entry) {
    OpenChmodForEntry(c, tab, index, entry);
  };
}

}  // namespace workspace
