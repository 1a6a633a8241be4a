// The hooks the file engine serves for the other features.
#include "internal/ui/files/files.h"
#include "internal/ui/files/views.h"
#include "internal/ui/session/dial_worker.h"

namespace workspace {

namespace {

// Returns what follows the last slash: "/srv/www/a.conf" gives "a.conf". A path without a slash
// comes back whole, and one that ends in a slash gives an empty string.
std::string lastElement(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void InstallFileHooks(Controller& c) {
  {
    // The preference is copied under the transfer queue's own lock, and the inner block releases
    // that lock before the hooks are set.
    std::lock_guard l(c.Transfers->Mu);
    c.Transfers->KeepAwakeOnTransfer = c.Prefs.KeepAwakeOnTransfer;
  }
  auto& h = c.Hooks;
  h.openFileInEditorAt = [&c](const SessionTabPtr& tab, bool remote, const std::string& path, int line, int col,
                              std::int64_t size) {
    // The entry is built from the arguments alone, with no listing behind it, so it carries a
    // name, a path and a size while its other fields keep their defaults.
    sftp::FileEntry e;
    e.Name = lastElement(path);
    e.FullPath = path;
    e.SizeBytes = size;
    OpenFileInEditorAt(c, tab, remote, line, col, e);
  };
  h.uploadToTab = [&c](const SessionTabPtr& tab, const std::string& local, bool folder, const std::string& remoteDir,
                       std::function<void(const std::string&)> done) {
    if (folder) {
      StartUploadTreeToTab(c, tab, local, remoteDir, std::move(done));
      return;
    }
    StartUploadFileToTab(c, tab, local, remoteDir, true,
                         [&c, done = std::move(done)](const std::string& path, bool usedTmp) {
                           if (usedTmp) c.PushToast(ToastKind::Info, "目录无写入权限，文件已上传至 " + path);
                           if (done) done(path);
                         });
  };
  h.navigateRemoteDir = [&c](const SessionTabPtr& tab, const std::string& dir) { NavigateRemoteDir(c, tab, dir); };
  h.rereadRemoteDir = [&c](const SessionTabPtr& tab) {
    // A read already under way is left to finish, since a second one would take a newer serial and
    // cause the first result to be dropped.
    if (!tab || tab->IsLocal || filePane(*tab, true).loading) return;
    readSFTPDirectory(c, tab, tab->RemoteCWD, true, false);
  };
  h.submitSFTPPrompt = [&c](const std::shared_ptr<SFTPPromptState>& st) { submitSFTPPrompt(c, st); };
  h.fileSheet = [&c](Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a, ImVec2 b,
                     bool dockedRight, bool dockable) { renderSftpSheet(c, f, tab, dockedRight, dockable, p, a, b); };
  h.editorPane = [&c](Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a, ImVec2 b) {
    renderEditorPane(c, f, tab, p, a, b);
  };
  h.transferPopover = [&c](Frame& f, ImVec2 a, ImVec2 b, const theme::Palette& p) {
    renderAnchoredTransferPopover(c, f, a, b, p);
  };
  connectState(c).unsavedEditor = [](const SessionTab& tab) -> std::string {
    // An empty result means the tab has nothing unsaved. A save still running counts as unsaved
    // even when the buffer no longer reports changes.
    if (!tab.Files || !tab.Files->Editor) return {};
    const auto& ed = *tab.Files->Editor;
    return ed.Saving || (ed.EditBuf && ed.EditBuf->Modified()) ? ed.DisplayName : std::string();
  };
}

}  // namespace workspace
