// One file list of the sheet: the local header, the column header, the
// virtualised rows (only rows in view are built) with selection, opening and
// the row menus, or the text that says why there is nothing to list.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/kit/usertext.h"
#include "internal/platform/folders.h"
#include "internal/ui/files/views.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Trims white space at both ends and lowers the case, so "  Log " becomes "log". visibleFiles
// compares the query with lowered names and does not lower the query itself, so it has to pass
// through here first. The unsigned char casts keep bytes above 127 from reaching isspace and
// tolower as negative values, which is undefined.
std::string filterText(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  std::string out = s.substr(a, b - a);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return out;
}

// The path is normalised and loses its trailing slashes before the parent is taken, because
// parent_path of "/home/u/" would only be "/home/u". At the root, or for a bare name such as "a",
// the result equals the path itself; drawLocalHeader reads that as having no way up and disables
// its button.
std::string localParentOf(const std::string& p) {
  if (p.empty()) return p;
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto parent = std::filesystem::path(s).parent_path().string();
  return parent.empty() ? s : parent;
}

// The downloads folder the save place starts in: XDG's, else ~/Downloads
// when it exists, else the home folder.
std::string downloadsFolder() {
  const std::string home = platform::UserHomeDir();
  std::error_code ec;
  // The error_code overload reports a folder that is missing or cannot be read as false instead of
  // throwing.
  if (!home.empty() && std::filesystem::is_directory(home + "/Downloads", ec)) return home + "/Downloads";
  return home;
}

// Pushes two colours and four style variables, and popMenuStyle pops exactly those numbers. A push
// added here needs its count changed there, or the style stack stays unbalanced for whatever is
// drawn next.
void pushMenuStyle(Controller& c, const Palette& p) {
  const Palette base = c.workspacePalette(p.Dark);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImGui::ColorConvertU32ToFloat4(Col(base.Dock)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(Col(base.BorderStrong)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(5, 5));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
}

void popMenuStyle() {
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor(2);
}

// The order of the tests decides: the ".." row takes the folder-up icon before its folder flag is
// looked at, and a code file that is also executable keeps the code icon. The colour is returned
// through col, which must not be null.
const theme::Icon& rowIcon(const sftp::FileEntry& e, const Palette& p, Color* col) {
  if (e.IsParent) {
    *col = p.TextSecondary;
    return theme::IconFolderUp;
  }
  if (e.IsDir) {
    *col = p.Accent;
    return theme::IconFolder;
  }
  if (e.IsCode) {
    *col = p.TextPrimary;
    return theme::IconFileCode;
  }
  *col = p.TextSecondary;
  return e.IsExec ? theme::IconZap : theme::IconFile;
}

}  // namespace

// A path that begins with a dash would be read by cd as an option, or as the previous folder when
// it is just "-", so "-old" becomes "./-old" before quoting. The carriage return at the end stands
// for the Enter key, so the shell runs the line at once.
std::string terminalCdCommand(const std::string& path) {
  std::string target = path.starts_with('-') ? "./" + path : path;
  return "cd " + sftp::ShellQuotePOSIX(target) + "\r";
}

std::string permissionMenuLabel(const sftp::FileEntry& entry) {
  char buf[32];
  // Permission and special bits are joined and cut to twelve bits, then padded to four octal
  // digits: 0644 shows as 0644, and 0755 with 04000 shows as 4755.
  std::snprintf(buf, sizeof buf, "权限 (%04o)...", unsigned(entry.Octal | entry.Special) & 07777u);
  return buf;
}

// Moves the remote pane and the shell together. The pane is moved first and does not depend on the
// terminal; with no primary terminal, or a closed one, only the pane moves.
void enterDirectoryInTerminal(Controller& c, const SessionTabPtr& tab, const sftp::FileEntry& entry) {
  if (!tab) return;
  NavigateRemoteDir(c, tab, entry.FullPath);
  if (auto term = tab->PrimaryTerminal(); term && !term->Closed()) term->QueueInput(terminalCdCommand(entry.FullPath));
}

void downloadEntryWithDialog(Controller& c, const SessionTabPtr& tab, const sftp::FileEntry& entry) {
  if (!tab) return;
  // The remote name becomes a local file name, either joined to the chosen folder or proposed in
  // the save dialog. A name that is not a single local path element, or that holds a backslash, is
  // therefore refused before any dialog opens.
  if (!sftp::LocalEntryName(entry.Name) || entry.Name.find('\\') != std::string::npos) {
    c.PushToast(ToastKind::Error, "此名称不适用于本机，请先在远端重命名");
    return;
  }
  if (!c.Hooks.chooseFiles) return;
  FileChooserRequest req;
  // A folder is saved into the folder chosen, under its own name; a file
  // where the save dialog says, under the name proposed or typed there (an
  // existing file only once the user agreed to replace it).
  req.Title = entry.IsDir ? "选择保存目录" : "保存文件";
  req.Directories = entry.IsDir;
  req.Save = !entry.IsDir;
  req.SaveName = entry.Name;
  req.StartDir = downloadsFolder();
  // The dialog answers later, so the callback keeps the controller weakly and copies the tab and
  // the entry; the listing that the entry came from may have been replaced by then. No result, an
  // empty list or an empty first path ends it without a download.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.chooseFiles(req, [weak, tab, entry](FileChooserResult r) {
    auto self = weak.lock();
    if (!self || self->Closed() || !r || r->empty() || r->front().empty()) return;
    if (entry.IsDir)
      StartDownloadTreeFromTab(*self, tab, (std::filesystem::path(r->front()) / entry.Name).string(), entry);
    else
      DownloadRemoteFileFromTab(*self, tab, r->front(), entry);
  });
}

// The two calls take different destinations. With "/srv" as the remote folder, a local folder
// "site" is sent with "/srv/site" as its target, while a file is sent with "/srv" itself.
void uploadLocalEntry(Controller& c, const SessionTabPtr& tab, const sftp::FileEntry& entry) {
  if (!tab || tab->IsLocal) return;
  if (entry.IsDir)
    StartUploadTreeToTab(c, tab, entry.FullPath, sftp::JoinRemote(tab->RemoteCWD, entry.Name));
  else
    StartUploadFileToTab(c, tab, entry.FullPath, tab->RemoteCWD, false);
}

// Returns an empty string when the rows should be drawn, and otherwise the message to show in
// their place. The checks run in order of priority: a remote side without a service wins even over
// rows already listed, while a running or failed read is reported only when no row other than ".."
// is visible, so an old listing stays on screen during a reread.
std::string fileListEmptyText(SessionTab& tab, const std::vector<sftp::FileEntry>& entries, bool remote,
                              const std::vector<int>& visible, bool* retry) {
  *retry = false;
  remote = remote && !tab.IsLocal;
  auto& pane = filePane(tab, remote);
  const bool onlyParent =
      visible.size() == 1 && std::size_t(visible[0]) < entries.size() && entries[std::size_t(visible[0])].IsParent;
  if (remote && !tabService(tab)) return "SFTP 通道未就绪";
  if (!visible.empty() && !onlyParent) return {};
  if (pane.loading) return "正在读取目录…";
  if (!pane.readError.empty() || (remote && !sftpErrorOf(tab).empty() && entries.empty())) {
    *retry = true;
    return "读取目录失败";
  }
  // More than one entry here means that rows exist but were filtered out. With ".." and ".profile"
  // listed and hidden files off, one row is visible out of two, so the text speaks of no match and
  // not of an empty folder.
  if (!filterText(tabFiles(tab).SFTPFilter).empty() || entries.size() > 1) return "没有匹配的文件";
  return "此文件夹为空";
}

namespace {

// What every part of one file list reads: the pane, its rows and its keys.
struct FileList {
  // The members are mostly references into the caller's frame, so this value must not outlive
  // renderFileList. Actions that run later copy the tab and the entry instead of keeping this
  // struct.
  Controller& c;
  Frame& f;
  const SessionTabPtr& tab;
  SessionTab& t;
  TabFiles& files;
  const std::vector<sftp::FileEntry>& entries;
  const bool remoteFlag;  // the side the caller asked for
  const bool remote;      // the side it is, once a local tab is counted
  const bool small;
  filePaneState& pane;
  // Open-menu flags indexed by position in entries, not by visible row.
  std::vector<bool>& menus;
  const std::string prefix;
  const Palette& p;
  ImDrawList* dl;
  const ImVec2 a, b;
};

// Which columns fit beside the name, and their widths.
struct FileColumns {
  float actW, gap, sizeW, permW, timeW;
  bool showSize, showPerm, showTime;
};

// The local header of the two-pane layout: up, the folder, new folder.
float drawLocalHeader(const FileList& l, float y) {
  Frame& f = l.f;
  const Palette& p = l.p;
  SessionTab& t = l.t;
  const float h = 30, mid = y + h / 2;
  float x = l.a.x + 5;
  const std::string parent = localParentOf(t.LocalCWD);
  // The button is disabled when the parent equals the folder itself, as at the root, or when no
  // local folder is known yet.
  auto up = sftpToolButton(f, l.prefix + "up", "本机上级目录", &theme::IconFolderUp, false, false,
                           parent == t.LocalCWD || t.LocalCWD.empty(), p, ImVec2(x, mid - 14));
  if (up.clicked) readSFTPDirectory(l.c, l.tab, parent, false, false);
  x = up.max.x + 4;
  const float r = l.b.x - 5 - 28;
  auto mk = sftpToolButton(f, l.prefix + "mkdir", "本机新建文件夹", &theme::IconFolderPlus, false, false,
                           l.files.localFilePane.loading, p, ImVec2(r, mid - 14));
  if (mk.clicked) showSFTPPrompt(l.c, l.tab, "mkdir", false, "", "");
  const std::vector<std::string> users =
      t.ConnCfg.Username.empty() ? std::vector<std::string>{} : std::vector<std::string>{t.ConnCfg.Username};
  // The user name of the connection is handed to the redaction along with the path, so that the
  // privacy mask can cover it where it appears in the folder shown.
  const std::string shown = vault::RedactDisplay(t.LocalCWD, l.c.PrivacyMask, users);
  textMiddleCut(f, ImVec2(x, textTop(f, mid, 11)), shown, 11, p.TextSecondary, r - 4 - x, true);
  return y + h;
}

// The name keeps its room: as the list narrows the permissions go first,
// then the time, then the size.
FileColumns fitFileColumns(const FileList& l) {
  FileColumns k{};
  k.actW = l.small ? 42 : 0;
  k.gap = 6;
  k.sizeW = std::max(58.0f, l.f.Measure("1023.9 MiB", 11, true).x);
  k.permW = std::max(68.0f, l.f.Measure("drwxr-xr-x", 11, true).x);
  k.timeW = 42;
  // This is the width left for the name and the columns together. A list 300 wide loses 8 on the
  // right and 30 on the left for margin, icon and gap, which leaves 262; the small layout also
  // gives 48 to the action button and its gap, which leaves 214.
  const float rowW = l.b.x - 8 - (l.small ? k.actW + k.gap : 0) - (l.a.x + 8 + 16 + k.gap);
  // The second number of each pair ranks the column, and the highest rank is kept longest. The
  // results come back in the order given here: size, permissions, time.
  const auto cols = fitColumns(rowW, 150, k.gap, {{k.sizeW, 3}, {k.permW, 1}, {k.timeW, 2}});
  k.showSize = cols[0];
  k.showPerm = cols[1] && !l.small;
  k.showTime = cols[2];
  return k;
}

// Columns are placed from the right edge inwards, and r ends at the left edge of the last one
// placed, which bounds the label. drawEntryRow takes the same steps with the same widths, so a
// change to one has to be made in the other or the titles drift off their values.
float drawColumnHeader(const FileList& l, const FileColumns& k, std::string_view label, float y) {
  Frame& f = l.f;
  const Palette& p = l.p;
  const float h = 24, mid = y + h / 2;
  float r = l.b.x - 8;
  if (l.small) r -= k.actW + k.gap;
  if (k.showTime) {
    r -= k.timeW;
    f.Text(ImVec2(r, textTop(f, mid, 10.5f)), "时间", 10.5f, p.TextMuted);
  }
  if (k.showPerm) {
    r -= k.gap + k.permW;
    f.Text(ImVec2(r, textTop(f, mid, 10.5f)), "权限", 10.5f, p.TextMuted);
  }
  if (k.showSize) {
    r -= k.gap + k.sizeW;
    f.Text(ImVec2(r, textTop(f, mid, 10.5f)), "大小", 10.5f, p.TextMuted);
  }
  f.TextClipped(ImVec2(l.a.x + 8, textTop(f, mid, 11)), l.small ? std::string_view("名称") : label, 11, p.TextSecondary,
                r - k.gap - l.a.x - 8, false, 600);
  return y + h;
}

// The text that says why nothing is listed, with a retry when reading
// failed: then the reason follows, wrapped, with its details.
void drawEmptyState(const FileList& l, const std::string& empty, bool retry, float y) {
  Frame& f = l.f;
  const Palette& p = l.p;
  const ImVec2 a = l.a, b = l.b;
  const float mid = (y + b.y) / 2;
  ImVec2 ts = f.Measure(empty, 12);
  // The reason is looked up only when a retry is offered. The pane's own read error comes first,
  // and the tab's SFTP error stands in for it on the remote side.
  const std::string raw = !retry                      ? std::string()
                          : !l.pane.readError.empty() ? l.pane.readError
                                                      : (l.remote ? sftpErrorOf(l.t) : std::string());
  const std::string errKey = l.prefix + "empty-why";
  // The reason takes the list's width less 32, held between 60 and 360: a list 200 wide gives 168,
  // and one 500 wide gives 360.
  const float whyW = std::max(60.0f, std::min(360.0f, b.x - a.x - 32));
  // This first call only measures, which is why its position is the origin and its last argument
  // is false. The height has to be known before the block of message, reason and button can be
  // centred; the second call below draws it in place.
  const float whyH = raw.empty() ? 0 : renderShownError(f, p, errKey, raw, ImVec2(0, 0), whyW, 11.5f, p.TextMuted, 1.4f, false);
  const float total = ts.y + (whyH > 0 ? 6 + whyH : 0) + (retry ? 7 + 28 : 0);
  float ty = mid - total / 2;
  f.Text(ImVec2((a.x + b.x - ts.x) / 2, ty), empty, 12, p.TextSecondary);
  const std::string msgKey = l.prefix + "empty";
  // The result is ignored because a click on the message does nothing. The call gives the text an
  // area under its key, and the record for that key, when there is one, then receives the wording.
  f.Button(msgKey, ImVec2((a.x + b.x - ts.x) / 2, ty), ImVec2((a.x + b.x + ts.x) / 2, ty + ts.y));
  if (auto* rec = f.Recorded(msgKey)) rec->Text = empty;
  ty += ts.y;
  if (whyH > 0) {
    ty += 6;
    // One line stands centred; more lines stand in a centred column.
    const float lineW = std::min(whyW, f.Measure(ExplainError(raw).Sentence, 11.5f).x + f.Measure(" 详情", 11.5f).x + 8);
    renderShownError(f, p, errKey, raw, ImVec2((a.x + b.x - lineW) / 2, ty), whyW, 11.5f, p.TextMuted);
    ty += whyH;
  }
  if (retry) {
    const float w = sftpButtonWidth(f, "重试", true, 28);
    auto rt = sftpToolButton(f, l.prefix + "retry", "重试", &theme::IconRefresh, true, false, false, p,
                             ImVec2((a.x + b.x - w) / 2, ty + 7));
    if (rt.clicked) {
      // A failed read leaves the current folder unchanged but keeps the folder it was asked for in
      // targetDir. Retrying that one repeats the failed step: if "/root" was refused while "/home"
      // was shown, the button asks for "/root" again.
      std::string dir = l.pane.targetDir.empty() ? fileDirectory(l.t, l.remote) : l.pane.targetDir;
      readSFTPDirectory(l.c, l.tab, dir, l.remote, false);
    }
  }
}

using MenuItem = std::function<void(const theme::Icon&, const std::string&, bool, std::function<void()>)>;

// Each action copies the tab and the entry, because it runs after the rows have been drawn and may
// itself replace the listing. The controller is held by reference, which is enough as the action
// runs before renderFileList returns.
void remoteEntryMenuItems(const FileList& l, const sftp::FileEntry& entry, int idx, const MenuItem& item) {
  Controller& c = l.c;
  const SessionTabPtr& tab = l.tab;
  if (entry.IsDir) {
    item(theme::IconFolder, "打开文件夹", false, [&c, tab, entry] { openSFTPEntry(c, tab, true, entry); });
    item(theme::IconTerminal, "终端进入目录", false, [&c, tab, entry] { enterDirectoryInTerminal(c, tab, entry); });
    item(theme::IconDownload, "下载文件夹...", false, [&c, tab, entry] { downloadEntryWithDialog(c, tab, entry); });
  } else {
    item(theme::IconFileCode, "在线编辑", false, [&c, tab, entry] { OpenFileInEditorAt(c, tab, true, 1, 1, entry); });
    item(theme::IconDownload, "下载...", false, [&c, tab, entry] { downloadEntryWithDialog(c, tab, entry); });
  }
  item(theme::IconPencil, "重命名...", false,
       [&c, tab, entry] { showSFTPPrompt(c, tab, "rename", true, entry.FullPath, entry.Name); });
  item(theme::IconShield, permissionMenuLabel(entry), false, [&c, tab, entry, idx] {
    if (c.Hooks.openChmod) c.Hooks.openChmod(tab, idx, entry);
  });
  item(theme::IconCopy, "复制路径", false, [&c, entry] {
    ImGui::SetClipboardText(entry.FullPath.c_str());
    c.PushToast(ToastKind::Success, "已复制路径");
  });
  item(theme::IconTrash, "删除…", true,
       [&c, tab, entry] { showSFTPPrompt(c, tab, "delete", true, entry.FullPath, entry.Name); });
}

void localEntryMenuItems(const FileList& l, const sftp::FileEntry& entry, const MenuItem& item) {
  Controller& c = l.c;
  const SessionTabPtr& tab = l.tab;
  // Uploading needs a remote side, so a local tab leaves it out. Local entries get no rename or
  // delete item here, and submitSFTPPrompt also turns away a delete for a local entry.
  if (!l.t.IsLocal) {
    item(theme::IconUpload, entry.IsDir ? "上传文件夹至远端" : "上传至远端", false,
         [&c, tab, entry] { uploadLocalEntry(c, tab, entry); });
  }
  if (entry.IsDir)
    item(theme::IconFolder, "打开文件夹", false, [&c, tab, entry] { openSFTPEntry(c, tab, false, entry); });
  else
    item(theme::IconFileCode, "编辑本机文件", false,
         [&c, tab, entry] { OpenFileInEditorAt(c, tab, false, 1, 1, entry); });
}

// The row's menu: opened by its action button or a right click; the chosen
// action is left in `after`.
void drawEntryMenu(const FileList& l, const sftp::FileEntry& e, int idx, ImVec2 ra, ImVec2 rb, bool openMenu,
                   std::function<void()>& after) {
  Controller& c = l.c;
  const Palette& p = l.p;
  const std::string popup = e.FullPath + "-menu";
  // A right click is taken only while no popup is open, so the click that closes one menu does not
  // open another. ImGui tests the mouse against the current clip rectangle as well, so the hidden
  // part of a half-scrolled row does not react.
  if (openMenu || (ImGui::IsMouseHoveringRect(ra, rb) && ImGui::IsMouseClicked(1) &&
                   !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))) {
    l.pane.selectedPath = e.FullPath;
    ImGui::OpenPopup(popup.c_str());
  }
  // The style has to be in place before BeginPopup, since the popup window takes its padding,
  // border and rounding from it. It is popped whether or not the popup is shown, while EndPopup is
  // called only after BeginPopup returned true.
  pushMenuStyle(c, p);
  const float mw = l.remote ? 196 : 188;
  ImGui::SetNextWindowSize(ImVec2(mw, 0));
  const bool shown = ImGui::BeginPopup(popup.c_str());
  if (shown) {
    const Palette base = c.workspacePalette(p.Dark);
    // The popup has 5 of padding on each side, so an item is 10 narrower than the menu: 186 in a
    // remote list and 178 in a local one.
    const float iw = mw - 10;
    const sftp::FileEntry entry = e;
    // Choosing an item only moves its action into after. Running it here could replace the entries
    // while the rows are still being drawn from them.
    const MenuItem item = [&](const theme::Icon& ico, const std::string& text, bool danger, std::function<void()> act) {
      renderContextMenuItem(
          l.f, &ico, text, danger, base, {}, [&] { after = std::move(act); }, iw);
    };
    if (l.remote)
      remoteEntryMenuItems(l, entry, idx, item);
    else
      localEntryMenuItems(l, entry, item);
    ImGui::EndPopup();
  }
  popMenuStyle();
  // The flag is stored for the next frame, in which the row's action button is drawn as active
  // while its menu is open. The caller has already checked that idx lies within the vector.
  l.menus[std::size_t(idx)] = shown;
}

}  // namespace

// The 权限 column: the mode as the remote side writes it, the same for a
// local entry (its listing keeps only whether it is a folder); nothing for
// the ".." row, which is a way up rather than an entry.
std::string permColumnText(const sftp::FileEntry& e, bool remote) {
  if (e.IsParent) return {};
  if (remote) return e.PermText;
  // Without a known mode the cell stays blank, so that an entry whose mode could not be read does
  // not look like one with no permissions.
  if (!e.ModeKnown) return {};
  return sftp::ModeText((e.IsDir ? sftp::kTypeDir : sftp::kTypeReg) | std::uint32_t(e.Octal | e.Special));
}

// The 时间 column: the entry's time; the ".." row has none.
std::string timeColumnText(const sftp::FileEntry& e) { return e.IsParent ? std::string() : e.ModText; }

namespace {

// One entry: its background, icon, columns and name, the small sheet's
// action button, selection and opening, then its menu.
void drawEntryRow(const FileList& l, const FileColumns& k, const sftp::FileEntry& e, int idx, float ry, float rowH,
                  std::function<void()>& after) {
  Frame& f = l.f;
  const Palette& p = l.p;
  const ImVec2 a = l.a, b = l.b;
  ImVec2 ra(a.x, ry), rb(b.x, ry + rowH);
  const float mid = ry + rowH / 2;
  // The ".." row has no menu. The size check covers a flag vector shorter than the listing, which
  // drawEntryMenu would otherwise index past its end.
  const bool hasMenu = !e.IsParent && std::size_t(idx) < l.menus.size();
  // The selection is kept as a path and not as an index, so it stays on the same entry when a
  // reread changes the order or the number of rows.
  const bool selected = l.pane.selectedPath == e.FullPath;
  const float actX = b.x - 8 - k.actW;
  // In the small layout the row's click area stops before the action button. With a right edge at
  // 300 the button starts at 250 and the row's area ends at 244, so the two do not compete for a
  // click.
  auto hit = f.Button(e.FullPath, ra, l.small && hasMenu ? ImVec2(actX - k.gap, rb.y) : rb, e.Name);
  Color bg{};
  if (hit.pressed)
    bg = p.TrayActive;
  else if (selected)
    bg = p.AccentSoft;
  else if (hit.hovered || hit.focused)
    bg = p.Hover;
  // A background left at its default has no alpha and is not drawn, so a plain row costs no
  // rectangle.
  if (bg.A) l.dl->AddRectFilled(ra, rb, Col(bg), 6);
  Color ic;
  const theme::Icon& icon = rowIcon(e, p, &ic);
  f.Icon(icon, ImVec2(a.x + 8 + 8, mid), 16, ic);
  float r = b.x - 8;
  if (l.small) r -= k.actW + k.gap;
  if (k.showTime) {
    r -= k.timeW;
    f.TextClipped(ImVec2(r, textTop(f, mid, 11)), timeColumnText(e), 11, p.TextSecondary, k.timeW, true);
  }
  if (k.showPerm) {
    r -= k.gap + k.permW;
    f.TextClipped(ImVec2(r, textTop(f, mid, 11)), permColumnText(e, l.remote), 11, p.TextSecondary, k.permW, true);
  }
  if (k.showSize) {
    r -= k.gap + k.sizeW;
    f.TextClipped(ImVec2(r, textTop(f, mid, 11)), e.SizeText, 11, p.TextSecondary, k.sizeW, true);
  }
  const float nx = a.x + 8 + 16 + k.gap;
  textMiddleCut(f, ImVec2(nx, textTop(f, mid, 12)), e.Name, 12, p.TextPrimary, r - k.gap - nx, true);
  bool openMenu = false;
  if (l.small && hasMenu) {
    std::string akey = e.FullPath + "-actions";
    const bool menuOpen = l.menus[std::size_t(idx)];
    auto ab = sizedSFTPButton(f, akey, "文件操作：" + e.Name, &theme::IconChevronRight, false, menuOpen, false, 42, p,
                              ImVec2(actX, mid - 21));
    if (ab.clicked) {
      l.pane.selectedPath = e.FullPath;
      openMenu = true;
    }
  }
  // Enter counts only on the focused row, without key repeat and without Ctrl, Shift or Alt, so
  // holding it down does not open one folder after another.
  const bool open = (hit.hovered && ImGui::IsMouseDoubleClicked(0)) ||
                    (hit.focused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) &&
                     !ImGui::GetIO().KeyCtrl && !ImGui::GetIO().KeyShift && !ImGui::GetIO().KeyAlt);
  if (open) {
    l.pane.selectedPath = e.FullPath;
    const sftp::FileEntry entry = e;
    Controller& c = l.c;
    const SessionTabPtr tab = l.tab;
    const bool remoteFlag = l.remoteFlag;
    // The caller's flag is passed on rather than the resolved side, since the functions that do
    // the opening work out for themselves that a local tab has no remote side.
    after = [&c, tab, remoteFlag, entry] { openSFTPEntry(c, tab, remoteFlag, entry); };
  } else if (hit.clicked) {
    l.pane.selectedPath = e.FullPath;
  }
  // The menu comes last, so an item chosen in it replaces an opening that the same row left in
  // after.
  if (hasMenu) drawEntryMenu(l, e, idx, ra, rb, openMenu, after);
}

// The rows below y: the wheel scrolls them and only those in view are built.
// An action that changes the listing is left in `after`, to run once the
// rows are drawn.
void drawEntryRows(const FileList& l, const FileColumns& k, const std::vector<int>& visible, float y,
                   std::function<void()>& after) {
  Frame& f = l.f;
  auto& list = l.pane.list;
  const float rowH = l.small ? 44 : 29;
  ImVec2 la(l.a.x, y), lb(l.b.x, l.b.y);
  const float viewH = lb.y - la.y;
  const float contentH = rowH * float(visible.size());
  const float maxScroll = std::max(0.0f, contentH - viewH);
  if (ImGui::IsMouseHoveringRect(la, lb) && ImGui::GetIO().MouseWheel != 0 &&
      !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
    // One notch of the wheel moves three rows, which is 87 in the normal layout and 132 in the
    // small one. The wheel is ignored while a popup is open, so the rows do not slide away under
    // their menu.
    list.ScrollY -= ImGui::GetIO().MouseWheel * rowH * 3;
  }
  // Clamping in every frame also covers a list that became shorter through a filter or a new
  // listing, where the old offset would point past the last row.
  list.ScrollY = std::clamp(list.ScrollY, 0.0f, maxScroll);
  if (f.Registry) f.Registry->Elements.push_back(ElementRecord{l.prefix + "list", la, lb, false, 1, false, false, {}});
  ImGui::PushClipRect(la, lb, true);
  // With rows of 29, a view of 290 and an offset of 100, first is 3 and last is 14, so rows 3 to
  // 13 are built. Row 3 starts 13 above the view, and the clip rectangle cuts off that part.
  const int first = std::max(0, int(list.ScrollY / rowH));
  const int last = std::min(int(visible.size()), int((list.ScrollY + viewH) / rowH) + 1);
  for (int vi = first; vi < last; vi++) {
    const int idx = visible[std::size_t(vi)];
    drawEntryRow(l, k, l.entries[std::size_t(idx)], idx, la.y + vi * rowH - list.ScrollY, rowH, after);
  }
  ImGui::PopClipRect();
}

}  // namespace

void renderFileList(Controller& c, Frame& f, const SessionTabPtr& tab, std::string_view label,
                    const std::vector<sftp::FileEntry>& entries, bool remoteFlag, bool small, const Palette& p,
                    ImVec2 a, ImVec2 b) {
  SessionTab& t = *tab;
  const bool remote = remoteFlag && !t.IsLocal;
  const FileList l{c,
                   f,
                   tab,
                   t,
                   tabFiles(t),
                   entries,
                   remoteFlag,
                   remote,
                   small,
                   filePane(t, remote),
                   remote ? tabDial(t).RemoteMenus : tabFiles(t).LocalMenus,
                   "filepane-" + t.ID + "-" + (remoteFlag ? "true" : "false") + "-",
                   p,
                   f.DL(),
                   a,
                   b};
  // Popup names come from entry paths, and both panes may list "/etc". The pushed prefix keeps
  // their popup identifiers apart.
  ImGui::PushID(l.prefix.c_str());
  float y = a.y;
  // Only the local half of a two-pane sheet has this header; a local tab and the small layout
  // start at the column titles.
  if (!remoteFlag && !t.IsLocal && !small) y = drawLocalHeader(l, y);
  const FileColumns cols = fitFileColumns(l);
  y = drawColumnHeader(l, cols, label, y);

  const std::vector<int> visible =
      l.pane.visibleFiles(entries, filterText(l.files.SFTPFilter), l.files.ShowHiddenFiles);
  bool retry = false;
  const std::string empty = fileListEmptyText(t, entries, remoteFlag, visible, &retry);
  std::function<void()> after;
  if (!empty.empty())
    drawEmptyState(l, empty, retry, y);
  else
    drawEntryRows(l, cols, visible, y, after);
  ImGui::PopID();
  // The action runs after the last row and after the identifier is popped. It may start a read,
  // open a prompt or change the selection, and by now nothing still draws from the entries.
  if (after) after();
}

}  // namespace workspace
