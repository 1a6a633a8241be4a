// The views of the remote files: the file sheet with its toolbar and its one
// or two file lists, the transfer popover under the top bar, and the editor
// stage with its own text view and the conflict diff. Immediate mode: each
// runs every frame on the UI thread and acts on clicks in the same frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/files/files.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/palette.h"

namespace workspace {

// ---- shared buttons ----------------------------------------------------------

// The width `sizedSFTPButton` takes.
float sftpButtonWidth(const Frame& f, std::string_view label, bool showLabel, float size);
// One toolbar button at `pos`: square unless its label is shown. `icon` null
// draws a spinner instead.
ButtonResult sizedSFTPButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon,
                             bool showLabel, bool selected, bool disabled, float size, const theme::Palette& p,
                             ImVec2 pos);
inline ButtonResult sftpToolButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon,
                                   bool showLabel, bool selected, bool disabled, const theme::Palette& p, ImVec2 pos) {
  return sizedSFTPButton(f, key, label, icon, showLabel, selected, disabled, 28, p, pos);
}
// A thin vertical separator centred on `midY` from `x`; returns its width.
float sftpToolDivider(Frame& f, float x, float midY, const theme::Palette& p);

// ---- file sheet ----------------------------------------------------------------

// True while either pane of the tab is loading.
bool sftpRefreshing(SessionTab& tab);
// The window that owns the tab's file dialogs (its own one when popped out).
std::shared_ptr<Window> sftpWindow(Controller& c, const SessionTab& tab);

// The sheet over [a, b]; `dockable` tells whether it may dock right.
void renderSftpSheet(Controller& c, Frame& f, const SessionTabPtr& tab, bool dockedRight, bool dockable,
                     const theme::Palette& p, ImVec2 a, ImVec2 b);
// Returns the height drawn.
float renderSFTPToolbar(Controller& c, Frame& f, const SessionTabPtr& tab, bool dockedRight, bool dockable,
                        const theme::Palette& p, ImVec2 a, float width);
float renderSFTPPullHandle(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a,
                           float width);
// The end of a pull of `dy` pixels: refreshes from 28 px on, unless a
// listing is already loading.
void releaseSFTPPull(Controller& c, const SessionTabPtr& tab, float dy);
// Navigates the toolbar's side to the typed path (relative to the current
// directory); a blank text does nothing and keeps the field open.
void applySFTPPathInput(Controller& c, const SessionTabPtr& tab, bool remote);
// Asks for local files (or one folder) and uploads them into `remoteDir`.
void chooseSFTPUpload(Controller& c, const SessionTabPtr& tab, const std::string& remoteDir, bool folder);

// ---- file list -----------------------------------------------------------------

void renderFileList(Controller& c, Frame& f, const SessionTabPtr& tab, std::string_view label,
                    const std::vector<sftp::FileEntry>& entries, bool remote, bool small, const theme::Palette& p,
                    ImVec2 a, ImVec2 b);
// The 权限 and 时间 columns of a row: local entries show their mode as remote
// ones do; the ".." row shows neither.
std::string permColumnText(const sftp::FileEntry& e, bool remote);
std::string timeColumnText(const sftp::FileEntry& e);
// "正在读取目录…" and the other texts shown instead of rows, or empty when
// rows are shown; `retry` tells whether the retry button goes with it.
std::string fileListEmptyText(SessionTab& tab, const std::vector<sftp::FileEntry>& entries, bool remote,
                              const std::vector<int>& visible, bool* retry);
// The typed input that enters a directory in the terminal: cd, the quoted
// path (a leading "-" written as "./-"), and a carriage return.
std::string terminalCdCommand(const std::string& path);
// The remote menu's "终端进入目录": lists the directory in the remote pane
// and types the cd command into the tab's terminal.
void enterDirectoryInTerminal(Controller& c, const SessionTabPtr& tab, const sftp::FileEntry& entry);
// "下载..." and "下载文件夹...": refused with a toast for a name that cannot
// be a local file name, else a dialog picks the local place.
void downloadEntryWithDialog(Controller& c, const SessionTabPtr& tab, const sftp::FileEntry& entry);
// The local menu's uploads into the remote directory current now.
void uploadLocalEntry(Controller& c, const SessionTabPtr& tab, const sftp::FileEntry& entry);
// The label of the permissions entry ("权限 (0755)...").
std::string permissionMenuLabel(const sftp::FileEntry& entry);

// ---- transfer popover ----------------------------------------------------------

float transferFraction(const TransferItem& t);
std::string transferTitle(const TransferItem& t);
std::string transferStatusLine(const TransferItem& t, bool privacyMask);
float transferListHeight(float windowHeight, std::size_t items, bool small);
void renderAnchoredTransferPopover(Controller& c, Frame& f, ImVec2 anchorMin, ImVec2 anchorMax,
                                   const theme::Palette& p);

// ---- editor --------------------------------------------------------------------

// The save button's text.
std::string editorSaveLabel(const EditorSession& ed);
void renderEditorPane(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a, ImVec2 b);

// The text view over the edited buffer: caret and selection, keyboard and
// clipboard, undo, line numbers, the monospace face with CJK text from the
// interface face. Its caret and scroll live in `st`.
void renderTextEditor(Frame& f, std::string_view key, EditorViewState& st, const theme::Palette& p, ImVec2 a, ImVec2 b);
// The conflict diff over [a, b]: side by side or unified (one column).
void renderDiffView(Frame& f, std::string_view key, DiffViewState& st, const theme::Palette& p, ImVec2 a, ImVec2 b);

}  // namespace workspace
