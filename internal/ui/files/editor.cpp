// The editor session of a tab: loading a text file into a base and an edited
// buffer, saving against the snapshot taken at load, the conflict that a
// changed file raises (saved only after the diff was reviewed), and discard.
#include <ctime>

#include "internal/ui/files/files.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

// Moves a tab's text file between disk or SFTP and an EditorSession, doing the file work in
// background tasks and posting each result back to the tab's UI. An open builds a new session with
// two buffers of the same content, one as diff base and one for edits, and won't replace a session
// that is saving or modified. A save sends a copy of the text with the loaded snapshot; success
// renews snapshot and base, while a conflict makes the newest file content the base until a forced
// save or a discard settles it. EditorLoading and Saving keep a second load or save from starting
// meanwhile.
bool editorBusy(const EditorSession& ed) { return ed.Saving || (ed.EditBuf && ed.EditBuf->Modified()); }

// What a load hands back to the UI thread.
struct loadedFile {
  // Only the snapshot of the side that was read is filled; the other stays default.
  sftp::RemoteTextSnapshot remote;
  sftp::LocalTextSnapshot local;
  std::string content, lineEnding, perm;
};

// A conflict travels as a successful result with the flag set, because a plain error would not
// carry details to the UI.
struct savedFile {
  sftp::RemoteTextSnapshot remote;
  sftp::LocalTextSnapshot local;
  bool conflict = false;
  sftp::TextConflictError details;
};

// Switches the editor and the diff view together, as both work on the same edited buffer.
void setEditable(EditorSession& ed, bool on) {
  ed.EdState.ReadOnly = !on;
  ed.DiffState.Editable = on;
  ed.DiffState.HunkActions = on;
}

}  // namespace

void jumpEditorToLine(EditorViewState* st, int line, int col) {
  if (!st || (line <= 1 && col <= 1)) return;
  st->CaretLine = std::max(line - 1, 0);
  st->CaretCol = std::max(col - 1, 0);
  st->ScrollToCaret = true;
}

std::string clockText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// When there is a main window, a tab that is neither active nor in a live window of its own
// changes nothing, so a load finishing in the background doesn't switch the stage under the user.
void showFileEditor(Controller& c, const SessionTabPtr& tab) {
  if (!tab) return;
  const bool ownWindow = tab->DetachedWin && !tab->DetachedWin->Destroyed();
  if (c.Win && tab != c.ActiveSession() && !ownWindow) return;
  c.StageMode = 2;
}

void OpenFileInEditorAt(Controller& c, const SessionTabPtr& tab, bool remoteFlag, int line, int col,
                        const sftp::FileEntry& entry) {
  if (!tab || entry.IsDir) return;
  auto& f = tabFiles(*tab);
  // One load per tab at a time; a further request is dropped without a message.
  if (f.EditorLoading) return;
  // On a local tab the file is local whatever the caller's flag says.
  const bool remote = remoteFlag && !tab->IsLocal;
  if (auto& ed = f.Editor) {
    // The same path on the same side is already open, so the session and its unsaved edits are
    // kept and only the caret moves.
    if (ed->FilePath == entry.FullPath && ed->IsRemote == remote) {
      jumpEditorToLine(&ed->EdState, line, col);
      showFileEditor(c, tab);
      return;
    }
    if (editorBusy(*ed)) {
      showFileEditor(c, tab);
      c.PushToast(ToastKind::Info, "请先保存或放弃当前文件的更改");
      return;
    }
  }
  f.EditorLoading = true;
  const std::string toastID = c.PushToast(ToastKind::Loading, "正在读取 " + entry.Name);
  auto svc = remote ? tabService(*tab) : nullptr;
  // The task holds the controller weakly so that it doesn't keep it alive, and checks it again
  // both after the file work and on arrival in the UI.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, svc, remote, entry, line, col, toastID](const core::Context& ctx) {
    // This error stands unless a branch below replaces it, which covers a remote file whose tab
    // has no service.
    core::Result<loadedFile> out = core::Fail(std::string("SFTP 通道未就绪"));
    if (!remote) {
      auto r = sftp::LoadLocalTextFile(entry.FullPath);
      if (r) {
        out = loadedFile{{}, *r, r->Content, r->LineEnding, "本机"};
      } else {
        out = core::Fail(r.error());
      }
    } else if (svc) {
      auto r = svc->LoadRemoteTextFile(ctx, entry.FullPath);
      if (r) {
        char perm[8];
        // Keeps only the permission bits: mode 0100644 gives "0644".
        std::snprintf(perm, sizeof perm, "%04o", unsigned(r->Mode & 0777));
        out = loadedFile{*r, {}, r->Content, r->LineEnding, perm};
      } else {
        out = core::Fail(r.error());
      }
    }
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(tab, [weak, tab, remote, entry, line, col, toastID, out = std::move(out)]() mutable {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      auto& f = tabFiles(*tab);
      // Cleared before the early returns below, otherwise one failed load would block later opens
      // in this tab.
      f.EditorLoading = false;
      if (!out) {
        std::string msg = vault::RedactDisplay(vault::SanitizeLogText(out.error().Message()), c->PrivacyMask);
        if (remote && (out.error().Is(sftp::ErrBinaryFile()) || out.error().Is(sftp::ErrFileTooLarge())))
          msg = "请下载后打开此文件";
        c->FinishToast(toastID, ToastKind::Error, "打开失败：" + msg);
        return;
      }
      // Checked a second time because the old file may have been edited while this one was
      // loading; replacing it now would lose those edits.
      if (f.Editor && editorBusy(*f.Editor)) {
        c->FinishToast(toastID, ToastKind::Info, "请先保存或放弃当前文件的更改");
        return;
      }
      c->DismissToast(toastID);
      auto ed = std::make_shared<EditorSession>();
      const std::string lang = DetectLanguage(entry.Name, out->content);
      ed->OrigBuf = std::make_shared<TextBuffer>(out->content);
      ed->EditBuf = std::make_shared<TextBuffer>(out->content);
      ed->OrigBuf->SetLanguage(lang);
      ed->EditBuf->SetLanguage(lang);
      const float size = c->Prefs.TermFontSize;
      ed->EdState.Buffer = ed->EditBuf;
      ed->EdState.DiffBase = ed->OrigBuf;
      ed->EdState.FontSize = size;
      jumpEditorToLine(&ed->EdState, line, col);
      ed->DiffState.Old = ed->OrigBuf;
      ed->DiffState.New = ed->EditBuf;
      ed->DiffState.FontSize = size;
      ed->FilePath = entry.FullPath;
      ed->DisplayName = entry.Name;
      ed->IsRemote = remote;
      ed->Encoding = "UTF-8 · " + out->lineEnding;
      ed->PermText = out->perm;
      ed->RemoteSnap = std::move(out->remote);
      ed->LocalSnap = std::move(out->local);
      f.Editor = std::move(ed);
      filePane(*tab, remote).selectedPath = entry.FullPath;
      showFileEditor(*c, tab);
    });
  });
}

void SaveActiveEditor(Controller& c, const SessionTabPtr& tab, bool force) {
  if (!tab || !tab->Files || !tab->Files->Editor) return;
  auto ed = tab->Files->Editor;
  if (ed->Saving || !ed->EditBuf->Modified()) return;
  // An unforced save during a conflict only opens the diff. The overwrite needs a second call with
  // force set.
  if (ed->HasConflict && !force) {
    ed->ShowDiff = true;
    c.PushToast(ToastKind::Info, "核对差异后点击「确认覆盖」");
    return;
  }
  ed->Saving = true;
  ed->SaveError = false;
  // Locked for the whole save, and unlocked when the result arrives, whatever the outcome.
  setEditable(*ed, false);
  const std::string toastID = c.PushToast(ToastKind::Loading, "正在保存 " + ed->DisplayName);
  // Taken together with the text, so the result can tell whether the buffer still holds what was
  // written.
  const std::uint64_t version = ed->EditBuf->Version();
  const std::string text = ed->EditBuf->Text();
  sftp::RemoteTextSnapshot rs = ed->RemoteSnap;
  sftp::LocalTextSnapshot ls = ed->LocalSnap;
  // Only these copies change. The session's own snapshots stay as they were until a save succeeds
  // or the edits are discarded.
  if (ed->HasConflict) {
    // A confirmed overwrite is compared with the text the user reviewed.
    rs.Content = ed->reviewedContent;
    ls.Content = ed->reviewedContent;
  }
  const bool remote = ed->IsRemote;
  auto svc = remote ? tabService(*tab) : nullptr;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, ed, svc, remote, rs, ls, text, version, toastID](const core::Context& ctx) {
    core::Result<savedFile> out = core::Fail(std::string("SFTP 通道未就绪"));
    savedFile s;
    if (!remote) {
      auto r = sftp::SaveLocalTextFile(ls, text, &s.details);
      if (r) {
        s.local = *r;
        out = s;
      } else if (r.error().Is(sftp::ErrTextConflict())) {
        s.conflict = true;
        out = s;
      } else {
        out = core::Fail(r.error());
      }
    } else if (svc) {
      auto r = svc->SaveRemoteTextFile(ctx, rs, text, false, &s.details);
      if (r) {
        s.remote = *r;
        out = s;
      } else if (r.error().Is(sftp::ErrTextConflict())) {
        s.conflict = true;
        out = s;
      } else {
        out = core::Fail(r.error());
      }
    }
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(tab, [weak, tab, ed, remote, text, version, toastID, out = std::move(out)]() mutable {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      ed->Saving = false;
      setEditable(*ed, true);
      if (out && out->conflict) {
        ed->reviewedContent = out->details.LatestContent;
        // The base becomes the file's latest content while the edited buffer is left alone, so the
        // diff shows the user's text against what is there now.
        ed->OrigBuf->Reset(ed->reviewedContent);
        ed->ShowDiff = true;
        ed->HasConflict = true;
        ed->SaveError = true;
        ed->StatusMsg = "文件已被修改，请核对差异";
        c->FinishToast(toastID, ToastKind::Error, ed->StatusMsg);
        return;
      }
      // Base, snapshots and edits are left as they were, so the same save can be tried again.
      if (!out) {
        ed->SaveError = true;
        ed->StatusMsg = "保存失败：" + vault::RedactDisplay(vault::SanitizeLogText(out.error().Message()), c->PrivacyMask);
        c->FinishToast(toastID, ToastKind::Error, ed->StatusMsg);
        return;
      }
      // The next save must be compared with what was just written, not with the content from the
      // first load.
      if (remote) {
        ed->RemoteSnap = std::move(out->remote);
      } else {
        ed->LocalSnap = std::move(out->local);
      }
      ed->OrigBuf->Reset(text);
      // A buffer that changed after the text was taken is not marked saved, as its newer content
      // was never written.
      if (ed->EditBuf->Version() == version) ed->EditBuf->MarkSaved();
      ed->HasConflict = false;
      ed->SaveError = false;
      ed->StatusMsg = "已保存 " + clockText(std::chrono::system_clock::now());
      c->FinishToast(toastID, ToastKind::Success, "已保存 " + ed->DisplayName);
      // The saved file's size and time in the pane of its side.
      if (tab->Files && tab->Files->Editor == ed && !filePane(*tab, remote).loading)
        readSFTPDirectory(*c, tab, fileDirectory(*tab, remote), remote, false);
    });
  });
}

void discardActiveEditor(Controller& c, const SessionTabPtr& tab) {
  (void)c;
  if (!tab || !tab->Files || !tab->Files->Editor) return;
  auto& ed = *tab->Files->Editor;
  // Without a conflict, going back means the content last loaded or saved on the file's own side.
  std::string text = ed.IsRemote ? ed.RemoteSnap.Content : ed.LocalSnap.Content;
  // After a conflict the loaded content is out of date, so the edits give way to the reviewed
  // text. It also goes into the snapshots, because a later save without HasConflict uses them as
  // they are.
  if (ed.HasConflict) {
    text = ed.reviewedContent;
    ed.RemoteSnap.Content = text;
    ed.LocalSnap.Content = text;
  }
  ed.OrigBuf->Reset(text);
  ed.EditBuf->Reset(text);
  ed.ShowDiff = false;
  ed.HasConflict = false;
  ed.SaveError = false;
  ed.DiscardOpen = false;
  ed.StatusMsg.clear();
}

}  // namespace workspace
