// The file sheet of a tab: the toolbar (side switch, path row, actions), the
// pull-to-refresh strip and one or two file lists, and the upload chooser.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/core/strings.h"
#include "internal/ui/files/views.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Normalizes first, then strips trailing slashes, because "/home/u/" keeps its slash through
// lexically_normal and its parent_path would be "/home/u" again rather than "/home". The root
// stays "/", and a bare name with no parent comes back unchanged, so at the top the result equals
// the input. drawPathRow relies on that equality to disable the up button.
std::string localParentOf(const std::string& p) {
  if (p.empty()) return p;
  std::filesystem::path path = std::filesystem::path(p).lexically_normal();
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto parent = std::filesystem::path(s).parent_path().string();
  return parent.empty() ? s : parent;
}

// A colour with zero alpha leaves out its part, so one call can draw a fill, an outline or both.
void box(ImDrawList* dl, ImVec2 a, ImVec2 b, float r, Color bg, Color border) {
  if (bg.A) dl->AddRectFilled(a, b, Col(bg), r);
  if (border.A) dl->AddRect(a, b, Col(border), r);
}

// An empty username yields an empty list rather than a list holding an empty name.
std::vector<std::string> userNames(const SessionTab& tab) {
  if (tab.ConnCfg.Username.empty()) return {};
  return {tab.ConnCfg.Username};
}

// The toolbar's side: remote for a remote tab unless the small sheet shows
// the local side.
bool toolbarRemote(SessionTab& tab, bool small) {
  // A local tab has no remote side, so this comes before the stored side switch is read.
  if (tab.IsLocal) return false;
  return !(small && tabFiles(tab).sftpLocalSide);
}

// A sheet docked on the right never counts as small, even in a compact workspace. The toolbar and
// renderSftpSheet both ask here, so row count, button size and list choice agree.
bool smallSheet(const Frame& f, bool dockedRight) { return compactWorkspace(f) && !dockedRight; }

}  // namespace

// ---- buttons ----

float sftpButtonWidth(const Frame& f, std::string_view label, bool showLabel, float size) {
  // Without a label the button is a square of the given size. With one it is 6 padding, a 16 icon,
  // a 5 gap, the text and 6 padding, so a text 40 wide gives 73. Callers that lay out from the
  // right edge ask for this width before drawing, so it has to match what sizedSFTPButton uses.
  if (!showLabel) return size;
  return std::max(size, 6 + 16 + 5 + f.Measure(label, 11.5f).x + 6);
}

// Draws one toolbar button at pos and returns its rectangle with the hit state, so callers place
// the next button from r.max.x. A null icon draws a spinner in its place. The press effect scales
// only what is painted; the clickable area keeps its full size.
ButtonResult sizedSFTPButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon,
                             bool showLabel, bool selected, bool disabled, float size, const Palette& p, ImVec2 pos) {
  const float w = sftpButtonWidth(f, label, showLabel, size);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + w, pos.y + size);
  // A tooltip only names a button that shows no label.
  auto hit = f.Button(key, r.min, r.max, showLabel ? std::string_view() : label, !disabled);
  // A labelled button passes an empty tooltip to Button, so its text has to be put into the record
  // separately.
  if (auto* rec = f.Recorded(key); rec && showLabel) rec->Text = std::string(label);
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  r.pressed = hit.pressed;
  // The order of the branches is the priority: disabled beats pressed, pressed beats selected, and
  // selected beats hover or focus. A selected button therefore keeps its accent fill under the
  // pointer and changes only its foreground.
  Color bg{}, fg = p.TextSecondary;
  if (disabled) {
    fg = theme::WithAlpha(p.TextSecondary, std::uint8_t(p.TextSecondary.A * kControlDisabledOpacity));
  } else if (hit.pressed) {
    bg = p.RowSelect;
    fg = p.TextPrimary;
  } else if (selected) {
    bg = p.AccentSoft;
    fg = hit.hovered ? p.TextPrimary : p.Accent;
  } else if (hit.hovered || hit.focused) {
    bg = p.Hover;
    fg = p.TextPrimary;
  }
  const float s = applyPressMicro(f, key, hit.pressed);
  const ImVec2 c((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
  if (bg.A) f.DL()->AddRectFilled(scaledAround(c, r.min, s), scaledAround(c, r.max, s), Col(bg), 6);
  // Icon and label are centred as one block. Without a label the block is 16 wide, so x + 8 below
  // lands exactly on the button's centre.
  float contentW = 16;
  if (showLabel) contentW += 5 + f.Measure(label, 11.5f).x;
  float x = c.x - contentW / 2;
  if (icon)
    f.Icon(*icon, ImVec2(x + 8, c.y), 16 * s, fg);
  else
    f.Spinner(ImVec2(x + 8, c.y), 16, p.Accent);
  if (showLabel) f.Text(ImVec2(x + 16 + 5, textTop(f, c.y, 11.5f)), label, 11.5f, fg, false, 500);
  if (hit.focused) f.DL()->AddRect(r.min, r.max, Col(p.Accent), 6, 0, 1.5f);
  return r;
}

float sftpToolDivider(Frame& f, float x, float midY, const Palette& p) {
  f.DL()->AddRectFilled(ImVec2(x + 4, midY - 7.5f), ImVec2(x + 5, midY + 7.5f), Col(p.BorderStrong));
  return 9;
}

// ---- small rules ----

bool sftpRefreshing(SessionTab& tab) {
  // Either pane loading counts, whichever side is on screen, because a refresh is asked for the
  // tab as a whole.
  auto& files = tabFiles(tab);
  return files.localFilePane.loading || files.remoteFilePane.loading;
}

std::shared_ptr<Window> sftpWindow(Controller& c, const SessionTab& tab) {
  // A detached window that has been destroyed may still be referenced by the tab, so it falls back
  // to the controller's window.
  if (tab.DetachedWin && !tab.DetachedWin->Destroyed()) return tab.DetachedWin;
  return c.Win;
}

void releaseSFTPPull(Controller& c, const SessionTabPtr& tab, float dy) {
  if (!tab) return;
  // A pull of 28 or more refreshes; 27 does nothing. A pull made while a pane is still loading is
  // dropped, not queued. renderSFTPPullHandle switches to the full accent colour at the same 28,
  // so both numbers belong together.
  if (dy >= 28 && !sftpRefreshing(*tab)) RefreshSFTPTab(c, tab);
}

// Turns the typed text into a path and starts reading it. Blank input returns early and leaves the
// field open. Trimming serves only that test; the path is built from the text as typed.
void applySFTPPathInput(Controller& c, const SessionTabPtr& tab, bool remote) {
  if (!tab) return;
  auto& files = tabFiles(*tab);
  const std::string text = files.PathEditInput;
  if (core::TrimmedCopy(text).empty()) return;
  // On a local tab the path is resolved by local rules whatever the caller passed.
  remote = remote && !tab->IsLocal;
  const std::string& cwd = fileDirectory(*tab, remote);
  std::string path;
  if (remote) {
    path = text.starts_with('/') ? text : sftp::JoinRemote(cwd, text);
  } else {
    std::filesystem::path t(text);
    // Relative local input is resolved against the current folder: "../x" typed in "/home/u"
    // becomes "/home/x". Absolute input is passed on as typed, without being normalized.
    path = t.is_absolute() ? text : (std::filesystem::path(cwd) / t).lexically_normal().string();
  }
  tab->PathEditMode = false;
  readSFTPDirectory(c, tab, path, remote, false);
}

// Opens the chooser and starts one upload per chosen path. Does nothing without a tab or a chooser
// hook. Files can be picked several at a time, folders one at a time.
void chooseSFTPUpload(Controller& c, const SessionTabPtr& tab, const std::string& remoteDir, bool folder) {
  if (!tab || !c.Hooks.chooseFiles) return;
  FileChooserRequest req;
  req.Title = folder ? "选择上传文件夹" : "选择上传文件";
  req.Directories = folder;
  req.Multiple = !folder;
  // Uploads start where the tab's local pane stands.
  req.StartDir = tab->LocalCWD;
  // The chooser may answer after the controller is gone, so the callback holds it weakly and
  // checks it again. The tab is held strongly and lives at least as long as the callback.
  // remoteDir is copied, so browsing elsewhere while the chooser is open does not move the
  // destination.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.chooseFiles(req, [weak, tab, remoteDir](FileChooserResult r) {
    auto self = weak.lock();
    if (!self || self->Closed() || !r) return;
    for (const auto& path : *r) {
      std::error_code ec;
      // With the error code overload a failed check returns false instead of throwing, so such a
      // path takes the single file branch.
      if (std::filesystem::is_directory(path, ec)) {
        std::string base = std::filesystem::path(path).lexically_normal().filename().string();
        // A folder given as "/data/site/" has an empty filename after normalizing. Its parent_path
        // is "/data/site", which supplies "site"; otherwise the tree would have no folder name of
        // its own on the remote side.
        if (base.empty()) base = std::filesystem::path(path).lexically_normal().parent_path().filename().string();
        StartUploadTreeToTab(*self, tab, path, sftp::JoinRemote(remoteDir, base));
      } else {
        StartUploadFileToTab(*self, tab, path, remoteDir, false);
      }
    }
  });
}

// ---- toolbar ----

namespace {

// What every part of the toolbar reads: the side it works on and its keys.
struct Toolbar {
  // The references are borrowed from renderSFTPToolbar, so a Toolbar must not outlive that call.
  // The flags are fixed when it is built: a click handled by one part does not change what the
  // parts drawn after it see in the same frame.
  Controller& c;
  Frame& f;
  const SessionTabPtr& tab;
  SessionTab& t;
  TabFiles& files;
  const Palette& p;
  const bool dockedRight, dockable, small, remote;
  const float size;
  const bool channelMissing;
  // A reference to the tab's own directory string, while parent is a copy worked out from it
  // beforehand.
  std::string& cwd;
  const std::string parent;
  const std::string prefix;
  // busy looks at the shown side only, and is also set when its channel is missing; it blocks
  // creating and uploading. refreshing covers both panes and drives the refresh button.
  const bool busy, refreshing;
  ImDrawList* dl;
  const float left, right;
};

// The small sheet's switch between the remote and the local side.
void drawSideSwitch(const Toolbar& k, float y) {
  Frame& f = k.f;
  float x = k.left;
  auto r1 = sizedSFTPButton(f, k.prefix + "remote-pane", "远端", &theme::IconServer, true, k.remote, false, k.size, k.p,
                            ImVec2(x, y));
  x = r1.max.x + 6;
  auto r2 = sizedSFTPButton(f, k.prefix + "local-pane", "本机", &theme::IconFolder, true, !k.remote, false, k.size, k.p,
                            ImVec2(x, y));
  // Clicking the side already shown does nothing. Switching ends path typing, since the typed text
  // was meant for the other side. The toolbar keeps k.remote for the rest of this frame, while
  // renderSftpSheet reads sftpLocalSide afterwards and lists the new side at once.
  if (r1.clicked && !k.remote) {
    k.files.sftpLocalSide = false;
    k.t.PathEditMode = false;
  }
  if (r2.clicked && k.remote) {
    k.files.sftpLocalSide = true;
    k.t.PathEditMode = false;
  }
}

// The path being typed, from x: the field, open and cancel.
void drawPathField(const Toolbar& k, float x, float y) {
  Frame& f = k.f;
  const Palette& p = k.p;
  auto& files = k.files;
  const float size = k.size, mid = y + size / 2;
  const float applyW = sftpButtonWidth(f, "打开目录", false, size);
  const float closeW = controlSize(f, size);
  // The two buttons are reserved from the right edge first: with right at 400 and both 28 wide,
  // the field ends at 332. The max below keeps the box from turning inside out when the toolbar is
  // too narrow.
  const float fieldR = k.right - closeW - 6 - applyW - 6;
  ImVec2 fa(x, y), fb(std::max(x, fieldR), y + size);
  box(k.dl, fa, fb, 6, p.SubSheet, p.BorderStrong);
  const std::string inputKey = k.prefix + "path-input";
  // Remembers across frames that the field is already open. Focus is requested on its first frame
  // only, and before the input is drawn, because ImGui gives it to the next widget. Asking in
  // every frame would keep pulling focus back from other controls.
  bool& shown = f.Local(inputKey + "-shown");
  if (!shown) ImGui::SetKeyboardFocusHere();
  shown = true;
  const ImGuiID id = ImGui::GetID(("##" + inputKey).c_str());
  // Whether the field is active, and its keys, are read before the input is drawn, because an
  // ImGui text input can give up its active state while handling Enter or Escape.
  const bool active = ImGui::GetActiveID() == id;
  const bool enter = active && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  const bool escape = active && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  const std::string before = files.PathEditInput;
  renderBareInput(f, inputKey, "", &files.PathEditInput, true, 11.5f, fa.x + 8, mid, fb.x - fa.x - 16, p);
  if (f.Registry) {
    f.Registry->Elements.push_back(ElementRecord{inputKey, fa, fb, false, 1, false, active, files.PathEditInput});
  }
  // An ImGui text input may revert its buffer on Escape, so the text from before this frame is put
  // back.
  if (escape) files.PathEditInput = before;
  const bool blank = core::TrimmedCopy(files.PathEditInput).empty();
  auto apply = sizedSFTPButton(f, k.prefix + "apply-path", "打开目录", &theme::IconCheck, false, false, blank, size, p,
                               ImVec2(fb.x + 6, y));
  auto cancel =
      closeButton(f, k.prefix + "cancel-path", "取消输入路径", size, p, ImVec2(apply.max.x + 6, mid - closeW / 2));
  // Enter on blank text gets here although the button is disabled; applySFTPPathInput then returns
  // without closing the field.
  if (enter || apply.clicked) {
    applySFTPPathInput(k.c, k.tab, k.remote);
  } else if (escape || cancel.clicked) {
    k.t.PathEditMode = false;
  }
  // Cleared on closing so that the next opening takes the focus again.
  if (!k.t.PathEditMode) shown = false;
}

// The current folder as a button from x to xr that turns into the field.
void drawPathButton(const Toolbar& k, float x, float xr, float y) {
  Frame& f = k.f;
  const Palette& p = k.p;
  const float mid = y + k.size / 2;
  ImVec2 pa(x, y), pb(xr, y + k.size);
  const std::string key = k.prefix + "path";
  // The button text, its tooltip and its record all use the redacted path, not the raw one.
  std::string shown = vault::RedactDisplay(k.cwd, k.c.PrivacyMask, userNames(k.t));
  if (shown.empty()) shown = k.remote ? "远端路径" : "本机路径";
  auto hit = f.Button(key, pa, pb, shown, !k.channelMissing);
  if (auto* rec = f.Recorded(key)) rec->Text = shown;
  const float s = applyPressMicro(f, key, hit.pressed);
  const ImVec2 cc((pa.x + pb.x) / 2, mid);
  Color bg = p.SubSheet, border = p.BorderSubtle;
  if (hit.pressed) {
    bg = p.RowSelect;
    border = p.BorderStrong;
  } else if (hit.hovered) {
    bg = p.Hover;
    border = p.BorderStrong;
  }
  box(k.dl, scaledAround(cc, pa, s), scaledAround(cc, pb, s), 6, bg, border);
  const Color fg = k.channelMissing ? p.TextMuted : p.TextPrimary;
  f.Icon(theme::IconFolder, ImVec2(pa.x + 8 + 7.5f, mid), 15, fg);
  // The text starts 29 in from the left, after 8 padding, a 15 icon and a 6 gap, and stops 8
  // before the right edge. A button 200 wide leaves 163 for the path.
  const float tx = pa.x + 8 + 15 + 6, tw = pb.x - 8 - tx;
  textMiddleCut(f, ImVec2(tx, textTop(f, mid, 11.5f)), shown, 11.5f, fg, tw, true);
  if (hit.clicked) {
    // Editing starts from the real directory, not from the redacted text, because the field's
    // content is what gets opened.
    k.files.PathEditInput = k.cwd;
    k.t.PathEditMode = true;
  }
}

// The filter box from x to the right edge.
void drawFilterBox(const Toolbar& k, float x, float y) {
  Frame& f = k.f;
  const Palette& p = k.p;
  const float mid = y + k.size / 2;
  ImVec2 fa(x, y), fb(k.right, y + k.size);
  box(k.dl, fa, fb, 6, p.SubSheet, p.BorderSubtle);
  f.Icon(theme::IconSearch, ImVec2(fa.x + 7 + 7, mid), 14, p.TextSecondary);
  // The tab has a single filter string, so the filter stays in force when the side is switched.
  renderBareInput(f, k.prefix + "filter", "筛选文件", &k.files.SFTPFilter, false, 11.5f, fa.x + 7 + 14 + 5, mid,
                  fb.x - fa.x - 7 - 14 - 5 - 7, p);
  if (f.Registry)
    f.Registry->Elements.push_back(
        ElementRecord{k.prefix + "filter", fa, fb, false, 1, false, false, k.files.SFTPFilter});
}

// Up, then the path (or its field while typing), then the filter.
void drawPathRow(const Toolbar& k, float y) {
  float x = k.left;
  // At the root the parent equals the current folder, which disables the button; so do a missing
  // channel and a folder that is not known yet.
  auto up = sizedSFTPButton(k.f, k.prefix + "up", "上级目录", &theme::IconFolderUp, false, false,
                            k.channelMissing || k.cwd == k.parent || k.cwd.empty(), k.size, k.p, ImVec2(x, y));
  if (up.clicked) readSFTPDirectory(k.c, k.tab, k.parent, k.remote, false);
  x = up.max.x + 6;
  if (k.t.PathEditMode) {
    drawPathField(k, x, y);
  } else {
    // Typing can also be ended outside drawPathField, for instance by drawSideSwitch. Resetting
    // the flag here makes the next opening take focus in those cases too.
    k.f.Local(k.prefix + "path-input-shown") = false;
    const float filterW = 104;
    // The filter keeps a fixed 104 and the path takes the rest. For a toolbar at 0 that is 400
    // wide with buttons of 28, the path runs from 43 to 281 and the filter from 287 to 391.
    const float pathR = std::max(x, k.right - filterW - 6);
    drawPathButton(k, x, pathR, y);
    drawFilterBox(k, pathR + 6, y);
  }
}

// From the left edge: new folder, new file and, on the remote side, the
// uploads.
void drawCreateButtons(const Toolbar& k, float y) {
  Frame& f = k.f;
  const Palette& p = k.p;
  const float size = k.size, mid = y + size / 2;
  float x = k.left;
  // The upload buttons shrink to icons where width is scarce; the new folder button keeps its
  // label everywhere.
  const bool showUploadText = !k.dockedRight && !k.small;
  auto mk = sizedSFTPButton(f, k.prefix + "mkdir", "新建文件夹", &theme::IconFolderPlus, true, false, k.busy, size, p,
                            ImVec2(x, y));
  x = mk.max.x + 3;
  auto nw =
      sizedSFTPButton(f, k.prefix + "new", "新建文件", &theme::IconPlus, false, false, k.busy, size, p, ImVec2(x, y));
  x = nw.max.x + 3;
  if (mk.clicked) showSFTPPrompt(k.c, k.tab, "mkdir", k.remote, "", "");
  if (nw.clicked) showSFTPPrompt(k.c, k.tab, "touch", k.remote, "", "");
  if (k.remote) {
    x += sftpToolDivider(f, x, mid, p) + 3;
    auto up = sizedSFTPButton(f, k.prefix + "upload", "上传文件", &theme::IconUpload, showUploadText, false, k.busy,
                              size, p, ImVec2(x, y));
    x = up.max.x + 3;
    auto ud = sizedSFTPButton(f, k.prefix + "upload-dir", "上传目录", &theme::IconFolderUp, showUploadText, false,
                              k.busy, size, p, ImVec2(x, y));
    x = ud.max.x + 3;
    // The directory current at the moment of the click.
    if (up.clicked) chooseSFTPUpload(k.c, k.tab, k.cwd, false);
    if (ud.clicked) chooseSFTPUpload(k.c, k.tab, k.cwd, true);
  }
}

// From the right edge: dock, dual, divider, refresh, hidden.
void drawViewButtons(const Toolbar& k, float y) {
  Controller& c = k.c;
  Frame& f = k.f;
  const Palette& p = k.p;
  auto& files = k.files;
  const bool dockedRight = k.dockedRight;
  const float size = k.size, mid = y + size / 2;
  // r is the left edge of what has been placed so far. Each step subtracts the next item's width,
  // draws at r and then subtracts the gap, so a hidden button leaves no hole.
  float r = k.right;
  const bool showDual = !k.small && k.remote;
  const bool showDock = !k.small && k.dockable;
  if (showDock) {
    const char* label = dockedRight ? "停靠到底部" : "停靠到右侧";
    r -= size;
    auto dk =
        sizedSFTPButton(f, k.prefix + "dock", label, dockedRight ? &theme::IconPanelBottom : &theme::IconPanelRight,
                        false, false, false, size, p, ImVec2(r, y));
    r -= 3;
    // Only the stored side changes here; this frame still finishes with the dockedRight it was
    // called with.
    if (dk.clicked) c.SftpRightSide = !c.SftpRightSide;
  }
  if (showDual) {
    const bool showText = !dockedRight;
    // Must get the same label, showText and size as the button below, or the button would overlap
    // its neighbour or leave a gap.
    r -= sftpButtonWidth(f, "双栏", showText, size);
    auto du = sizedSFTPButton(f, k.prefix + "dual", "双栏", &theme::IconGrid, showText, filesViewState(c).DualPane && !dockedRight,
                              false, size, p, ImVec2(r, y));
    r -= 3;
    if (du.clicked) {
      // Two lists are shown only when the sheet is not docked right, so a click there moves the
      // sheet and turns dual on, whatever the stored value was. Elsewhere it simply toggles.
      if (dockedRight) {
        c.SftpRightSide = false;
        filesViewState(c).DualPane = true;
      } else {
        filesViewState(c).DualPane = !filesViewState(c).DualPane;
      }
    }
  }
  // True exactly when the dock or the dual button was drawn, so the divider never stands alone at
  // the right edge.
  if (!k.small && (k.remote || k.dockable)) {
    r -= 9;
    sftpToolDivider(f, r, mid, p);
    r -= 3;
  }
  r -= size;
  auto rf =
      sizedSFTPButton(f, k.prefix + "refresh", k.refreshing ? "正在刷新目录" : "刷新目录",
                      k.refreshing ? nullptr : &theme::IconRefresh, false, false, k.refreshing, size, p, ImVec2(r, y));
  if (k.refreshing) {
    if (auto* rec = f.Recorded(k.prefix + "refresh")) rec->Spinner = true;
  }
  r -= 3 + size;
  // The label names what a click will do, while the icon and the selected state show how things
  // stand now.
  auto hd = sizedSFTPButton(f, k.prefix + "hidden", files.ShowHiddenFiles ? "隐藏点文件" : "显示隐藏文件",
                            files.ShowHiddenFiles ? &theme::IconEye : &theme::IconEyeOff, false, files.ShowHiddenFiles,
                            false, size, p, ImVec2(r, y));
  if (hd.clicked) files.ShowHiddenFiles = !files.ShowHiddenFiles;
  if (rf.clicked) RefreshSFTPTab(c, k.tab);
}

}  // namespace

// Draws the whole toolbar at a and returns its height, which the caller uses to place what comes
// below. tab must not be null.
float renderSFTPToolbar(Controller& c, Frame& f, const SessionTabPtr& tab, bool dockedRight, bool dockable,
                        const Palette& p, ImVec2 a, float width) {
  SessionTab& t = *tab;
  const bool small = smallSheet(f, dockedRight);
  const bool remote = toolbarRemote(t, small);
  const float size = small ? 42 : 28;
  const bool channelMissing = remote && !tabService(t);
  std::string& cwd = fileDirectory(t, remote);
  const float padT = 7, padR = 9, padB = 5, padL = 9, gap = 4;
  // The values are matched to Toolbar's members by position. Several neighbours are bools, so a
  // swapped pair would still compile; reorder both places together.
  const Toolbar k{c,
                  f,
                  tab,
                  t,
                  tabFiles(t),
                  p,
                  dockedRight,
                  dockable,
                  small,
                  remote,
                  size,
                  channelMissing,
                  cwd,
                  remote ? sftp::RemoteParent(cwd) : localParentOf(cwd),
                  "sftp-" + t.ID + "-",
                  channelMissing || filePane(t, remote).loading,
                  sftpRefreshing(t),
                  f.DL(),
                  a.x + padL,
                  a.x + width - padR};

  // Only a small sheet of a remote tab needs the extra row for the side switch. Two rows of 28
  // give a height of 72, three rows of 42 give 146.
  const int rows = (small && !t.IsLocal) ? 3 : 2;
  const float h = padT + padB + rows * size + (rows - 1) * gap;
  ImVec2 b(a.x + width, a.y + h);
  k.dl->AddRectFilled(a, b, Col(p.Island));
  k.dl->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), Col(p.BorderSubtle));
  float y = a.y + padT;
  if (small && !t.IsLocal) {
    drawSideSwitch(k, y);
    y += size + gap;
  }
  drawPathRow(k, y);
  y += size + gap;
  drawCreateButtons(k, y);
  drawViewButtons(k, y);
  return h;
}

// ---- pull-to-refresh ----

float renderSFTPPullHandle(Controller& c, Frame& f, const SessionTabPtr& tab, const Palette& p, ImVec2 a, float width) {
  auto& files = tabFiles(*tab);
  const std::string key = "sftp-pull-" + tab->ID;
  auto hit = f.Button(key, a, ImVec2(a.x + width, a.y + 6), {});
  // The threshold of 0 counts the slightest movement as a drag. Upward movement is clamped to 0,
  // so only pulling down builds up distance.
  if (hit.pressed && ImGui::IsMouseDragging(0, 0)) {
    ImVec2 d = ImGui::GetMouseDragDelta(0, 0);
    files.SFTPPullX = d.x;
    files.SFTPPullY = std::max(0.0f, d.y);
  }
  const float dy = files.SFTPPullY;
  // A release shows as offsets left over while the handle is no longer pressed. They are cleared
  // before the refresh is asked for, so one pull triggers it at most once; dy was copied
  // beforehand to keep the distance.
  if (!hit.pressed && (files.SFTPPullX != 0 || files.SFTPPullY != 0)) {
    files.SFTPPullX = files.SFTPPullY = 0;
    releaseSFTPPull(c, tab, dy);
  }
  if (dy > 8) {
    f.DL()->AddRectFilled(a, ImVec2(a.x + width, a.y + 6), Col(dy >= 28 ? p.Accent : p.AccentSoft));
  }
  return 6;
}

// ---- the sheet ----

void renderSftpSheet(Controller& c, Frame& f, const SessionTabPtr& tab, bool dockedRight, bool dockable,
                     const Palette& p, ImVec2 a, ImVec2 b) {
  // Returns before PushID below, which keeps the ID stack balanced.
  if (!tab || b.x - a.x < 2 || b.y - a.y < 2) return;
  SessionTab& t = *tab;
  auto& files = tabFiles(t);
  if (!files.localStarted) {
    // Nothing lists this machine's folder until asked: a new tab starts its
    // local listing here, unless one is already shown or on its way.
    files.localStarted = true;
    if (files.LocalFiles.empty() && !files.localFilePane.loading && !t.LocalCWD.empty()) {
      readSFTPDirectory(c, tab, t.LocalCWD, false, false);
    }
  }
  ImDrawList* dl = f.DL();
  const float fade = f.Animate("sftp-sheet-surface-" + t.ID, 1, 200);
  dl->AddRectFilled(a, b, ColA(p.SubSheet, fade));
  if (dockedRight)
    dl->AddLine(ImVec2(a.x + 0.5f, a.y), ImVec2(a.x + 0.5f, b.y), Col(p.BorderSubtle));
  else
    dl->AddLine(ImVec2(a.x, a.y + 0.5f), ImVec2(b.x, a.y + 0.5f), Col(p.BorderSubtle));
  // Puts the tab's ID under every widget drawn until PopID, so equal names in other tabs do not
  // collide.
  ImGui::PushID(("sftp-sheet-" + t.ID).c_str());
  const float width = b.x - a.x;
  float y = a.y + renderSFTPToolbar(c, f, tab, dockedRight, dockable, p, a, width);
  y += renderSFTPPullHandle(c, f, tab, p, ImVec2(a.x, y), width);
  ImVec2 pa(a.x + 8, y), pb(b.x - 8, b.y - 6);
  const bool small = smallSheet(f, dockedRight);
  // Read after the toolbar has run, so a toggle of the dual button takes effect in the same frame.
  const bool two = !t.IsLocal && filesViewState(c).DualPane && !dockedRight && !small;
  if (pb.x - pa.x > 10 && pb.y - pa.y > 10) {
    if (two) {
      // The 11 taken off are 5 of space, the line of 1 and 5 of space. An area 611 wide gives two
      // lists of 300, with the line at 305 and the right list starting at 311.
      const float each = (pb.x - pa.x - 10 - 1) / 2;
      renderFileList(c, f, tab, "本机", files.LocalFiles, false, false, p, pa, ImVec2(pa.x + each, pb.y));
      const float sx = pa.x + each + 5;
      dl->AddRectFilled(ImVec2(sx, pa.y), ImVec2(sx + 1, pb.y), Col(p.BorderSubtle));
      renderFileList(c, f, tab, "远端", remoteFilesOf(t), true, false, p, ImVec2(sx + 6, pa.y), pb);
    } else if (t.IsLocal) {
      // A local tab's rows come from remoteFilesOf as well, but are passed with the remote flag
      // false and the local title.
      renderFileList(c, f, tab, "本机", remoteFilesOf(t), false, small, p, pa, pb);
    } else if (small && files.sftpLocalSide) {
      renderFileList(c, f, tab, "本机", files.LocalFiles, false, small, p, pa, pb);
    } else {
      renderFileList(c, f, tab, "远端", remoteFilesOf(t), true, small, p, pa, pb);
    }
  }
  ImGui::PopID();
}

FilesViewState& filesViewState(Controller& c) {
  // Created on first use and kept on the controller, so DualPane is one setting for all its tabs
  // and the returned reference is always valid here.
  if (!c.FilesView) c.FilesView = std::make_shared<FilesViewState>();
  return *c.FilesView;
}

}  // namespace workspace
