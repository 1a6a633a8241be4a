// The file sheet of a tab: the toolbar (side switch, path row, actions), the
// pull-to-refresh strip and one or two file lists, and the upload chooser.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/core/strings.h"
#include "internal/ui/files/views.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

std::string localParentOf(const std::string& p) {
  if (p.empty()) return p;
  std::filesystem::path path = std::filesystem::path(p).lexically_normal();
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto parent = std::filesystem::path(s).parent_path().string();
  return parent.empty() ? s : parent;
}

void box(ImDrawList* dl, ImVec2 a, ImVec2 b, float r, Color bg, Color border) {
  if (bg.A) dl->AddRectFilled(a, b, Col(bg), r);
  if (border.A) dl->AddRect(a, b, Col(border), r);
}

std::vector<std::string> userNames(const SessionTab& tab) {
  if (tab.ConnCfg.Username.empty()) return {};
  return {tab.ConnCfg.Username};
}

// The toolbar's side: remote for a remote tab unless the small sheet shows
// the local side.
bool toolbarRemote(SessionTab& tab, bool small) {
  if (tab.IsLocal) return false;
  return !(small && tabFiles(tab).sftpLocalSide);
}

bool smallSheet(const Frame& f, bool dockedRight) { return compactWorkspace(f) && !dockedRight; }

}  // namespace

// ---- buttons ----

float sftpButtonWidth(const Frame& f, std::string_view label, bool showLabel, float size) {
  if (!showLabel) return size;
  return std::max(size, 6 + 16 + 5 + f.Measure(label, 11.5f).x + 6);
}

ButtonResult sizedSFTPButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon,
                             bool showLabel, bool selected, bool disabled, float size, const Palette& p, ImVec2 pos) {
  const float w = sftpButtonWidth(f, label, showLabel, size);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + w, pos.y + size);
  auto hit = f.Button(key, r.min, r.max, label, !disabled);
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  r.pressed = hit.pressed;
  Color bg{}, fg = p.TextSecondary;
  if (disabled) {
    fg = p.TextMuted;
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
  auto& files = tabFiles(tab);
  return files.localFilePane.loading || files.remoteFilePane.loading;
}

std::shared_ptr<Window> sftpWindow(Controller& c, const SessionTab& tab) {
  if (tab.DetachedWin && !tab.DetachedWin->Destroyed()) return tab.DetachedWin;
  return c.Win;
}

void releaseSFTPPull(Controller& c, const SessionTabPtr& tab, float dy) {
  if (!tab) return;
  if (dy >= 28 && !sftpRefreshing(*tab)) RefreshSFTPTab(c, tab);
}

void applySFTPPathInput(Controller& c, const SessionTabPtr& tab, bool remote) {
  if (!tab) return;
  auto& files = tabFiles(*tab);
  const std::string text = files.PathEditInput;
  if (core::TrimmedCopy(text).empty()) return;
  remote = remote && !tab->IsLocal;
  const std::string& cwd = fileDirectory(*tab, remote);
  std::string path;
  if (remote) {
    path = text.starts_with('/') ? text : sftp::JoinRemote(cwd, text);
  } else {
    std::filesystem::path t(text);
    path = t.is_absolute() ? text : (std::filesystem::path(cwd) / t).lexically_normal().string();
  }
  tab->PathEditMode = false;
  readSFTPDirectory(c, tab, path, remote, false);
}

void chooseSFTPUpload(Controller& c, const SessionTabPtr& tab, const std::string& remoteDir, bool folder) {
  if (!tab || !c.Hooks.chooseFiles) return;
  FileChooserRequest req;
  req.Title = folder ? "选择上传文件夹" : "选择上传文件";
  req.Directories = folder;
  req.Multiple = !folder;
  // Uploads start where the tab's local pane stands.
  req.StartDir = tab->LocalCWD;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.chooseFiles(req, [weak, tab, remoteDir](FileChooserResult r) {
    auto self = weak.lock();
    if (!self || self->Closed() || !r) return;
    for (const auto& path : *r) {
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) {
        std::string base = std::filesystem::path(path).lexically_normal().filename().string();
        if (base.empty()) base = std::filesystem::path(path).lexically_normal().parent_path().filename().string();
        StartUploadTreeToTab(*self, tab, path, sftp::JoinRemote(remoteDir, base));
      } else {
        StartUploadFileToTab(*self, tab, path, remoteDir, false);
      }
    }
  });
}

// ---- toolbar ----

float renderSFTPToolbar(Controller& c, Frame& f, const SessionTabPtr& tab, bool dockedRight, bool dockable,
                        const Palette& p, ImVec2 a, float width) {
  SessionTab& t = *tab;
  auto& files = tabFiles(t);
  const bool small = smallSheet(f, dockedRight);
  const bool remote = toolbarRemote(t, small);
  const float size = small ? 42 : 28;
  const bool channelMissing = remote && !tabService(t);
  std::string& cwd = fileDirectory(t, remote);
  const std::string parent = remote ? sftp::RemoteParent(cwd) : localParentOf(cwd);
  const std::string prefix = "sftp-" + t.ID + "-";
  const bool busy = channelMissing || filePane(t, remote).loading;
  const bool refreshing = sftpRefreshing(t);
  ImDrawList* dl = f.DL();

  const float padT = 7, padR = 9, padB = 5, padL = 9, gap = 4;
  const int rows = (small && !t.IsLocal) ? 3 : 2;
  const float h = padT + padB + rows * size + (rows - 1) * gap;
  ImVec2 b(a.x + width, a.y + h);
  dl->AddRectFilled(a, b, Col(p.Island));
  dl->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), Col(p.BorderSubtle));
  float y = a.y + padT;
  const float left = a.x + padL, right = b.x - padR;

  // Row 1: the side switch of the small sheet.
  if (small && !t.IsLocal) {
    float x = left;
    auto r1 = sizedSFTPButton(f, prefix + "remote-pane", "远端", &theme::IconServer, true, remote, false, size, p,
                              ImVec2(x, y));
    x = r1.max.x + 6;
    auto r2 = sizedSFTPButton(f, prefix + "local-pane", "本机", &theme::IconFolder, true, !remote, false, size, p,
                              ImVec2(x, y));
    if (r1.clicked && !remote) {
      files.sftpLocalSide = false;
      t.PathEditMode = false;
    }
    if (r2.clicked && remote) {
      files.sftpLocalSide = true;
      t.PathEditMode = false;
    }
    y += size + gap;
  }

  // Row 2: up, the path (or its field), the filter.
  {
    const float mid = y + size / 2;
    float x = left;
    auto up = sizedSFTPButton(f, prefix + "up", "上级目录", &theme::IconFolderUp, false, false,
                              channelMissing || cwd == parent || cwd.empty(), size, p, ImVec2(x, y));
    if (up.clicked) readSFTPDirectory(c, tab, parent, remote, false);
    x = up.max.x + 6;
    if (t.PathEditMode) {
      const float applyW = sftpButtonWidth(f, "打开目录", false, size);
      const float closeW = controlSize(f, size);
      const float fieldR = right - closeW - 6 - applyW - 6;
      ImVec2 fa(x, y), fb(std::max(x, fieldR), y + size);
      box(dl, fa, fb, 6, p.SubSheet, p.BorderStrong);
      const std::string inputKey = prefix + "path-input";
      bool& shown = f.Local(inputKey + "-shown");
      if (!shown) ImGui::SetKeyboardFocusHere();
      shown = true;
      const ImGuiID id = ImGui::GetID(("##" + inputKey).c_str());
      const bool active = ImGui::GetActiveID() == id;
      const bool enter = active && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
      const bool escape = active && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
      const std::string before = files.PathEditInput;
      renderBareInput(f, inputKey, "", &files.PathEditInput, true, 11.5f, fa.x + 8, mid, fb.x - fa.x - 16, p);
      if (f.Registry) {
        f.Registry->Elements.push_back(ElementRecord{inputKey, fa, fb, false, 1, false, active, files.PathEditInput});
      }
      if (escape) files.PathEditInput = before;
      const bool blank = core::TrimmedCopy(files.PathEditInput).empty();
      auto apply = sizedSFTPButton(f, prefix + "apply-path", "打开目录", &theme::IconCheck, false, false, blank, size,
                                   p, ImVec2(fb.x + 6, y));
      auto cancel =
          closeButton(f, prefix + "cancel-path", "取消输入路径", size, p, ImVec2(apply.max.x + 6, mid - closeW / 2));
      if (enter || apply.clicked) {
        applySFTPPathInput(c, tab, remote);
      } else if (escape || cancel.clicked) {
        t.PathEditMode = false;
      }
      if (!t.PathEditMode) shown = false;
    } else {
      f.Local(prefix + "path-input-shown") = false;
      const float filterW = 104;
      ImVec2 pa(x, y), pb(std::max(x, right - filterW - 6), y + size);
      const std::string key = prefix + "path";
      std::string shown = vault::RedactDisplay(cwd, c.PrivacyMask, userNames(t));
      if (shown.empty()) shown = remote ? "远端路径" : "本机路径";
      auto hit = f.Button(key, pa, pb, shown, !channelMissing);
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
      box(dl, scaledAround(cc, pa, s), scaledAround(cc, pb, s), 6, bg, border);
      const Color fg = channelMissing ? p.TextMuted : p.TextPrimary;
      f.Icon(theme::IconFolder, ImVec2(pa.x + 8 + 7.5f, mid), 15, fg);
      const float tx = pa.x + 8 + 15 + 6, tw = pb.x - 8 - tx;
      textMiddleCut(f, ImVec2(tx, textTop(f, mid, 11.5f)), shown, 11.5f, fg, tw, true);
      if (hit.clicked) {
        files.PathEditInput = cwd;
        t.PathEditMode = true;
      }
      // The filter box.
      ImVec2 fa(pb.x + 6, y), fb(right, y + size);
      box(dl, fa, fb, 6, p.SubSheet, p.BorderSubtle);
      f.Icon(theme::IconSearch, ImVec2(fa.x + 7 + 7, mid), 14, p.TextSecondary);
      renderBareInput(f, prefix + "filter", "筛选文件", &files.SFTPFilter, false, 11.5f, fa.x + 7 + 14 + 5, mid,
                      fb.x - fa.x - 7 - 14 - 5 - 7, p);
      if (f.Registry)
        f.Registry->Elements.push_back(
            ElementRecord{prefix + "filter", fa, fb, false, 1, false, false, files.SFTPFilter});
    }
    y += size + gap;
  }

  // Row 3: the actions.
  {
    const float mid = y + size / 2;
    float x = left;
    const bool showUploadText = !dockedRight && !small;
    auto mk = sizedSFTPButton(f, prefix + "mkdir", "新建文件夹", &theme::IconFolderPlus, true, false, busy, size, p,
                              ImVec2(x, y));
    x = mk.max.x + 3;
    auto nw =
        sizedSFTPButton(f, prefix + "new", "新建文件", &theme::IconPlus, false, false, busy, size, p, ImVec2(x, y));
    x = nw.max.x + 3;
    if (mk.clicked) showSFTPPrompt(c, tab, "mkdir", remote, "", "");
    if (nw.clicked) showSFTPPrompt(c, tab, "touch", remote, "", "");
    if (remote) {
      x += sftpToolDivider(f, x, mid, p) + 3;
      auto up = sizedSFTPButton(f, prefix + "upload", "上传文件", &theme::IconUpload, showUploadText, false, busy, size,
                                p, ImVec2(x, y));
      x = up.max.x + 3;
      auto ud = sizedSFTPButton(f, prefix + "upload-dir", "上传目录", &theme::IconFolderUp, showUploadText, false, busy,
                                size, p, ImVec2(x, y));
      x = ud.max.x + 3;
      // The directory current at the moment of the click.
      if (up.clicked) chooseSFTPUpload(c, tab, cwd, false);
      if (ud.clicked) chooseSFTPUpload(c, tab, cwd, true);
    }
    // From the right edge: dock, dual, divider, refresh, hidden.
    float r = right;
    const bool showDual = !small && remote;
    const bool showDock = !small && dockable;
    if (showDock) {
      const char* label = dockedRight ? "停靠到底部" : "停靠到右侧";
      r -= size;
      auto dk =
          sizedSFTPButton(f, prefix + "dock", label, dockedRight ? &theme::IconPanelBottom : &theme::IconPanelRight,
                          false, false, false, size, p, ImVec2(r, y));
      r -= 3;
      if (dk.clicked) c.SftpRightSide = !c.SftpRightSide;
    }
    if (showDual) {
      const bool showText = !dockedRight;
      r -= sftpButtonWidth(f, "双栏", showText, size);
      auto du = sizedSFTPButton(f, prefix + "dual", "双栏", &theme::IconGrid, showText, c.DualPaneSFTP && !dockedRight,
                                false, size, p, ImVec2(r, y));
      r -= 3;
      if (du.clicked) {
        if (dockedRight) {
          c.SftpRightSide = false;
          c.DualPaneSFTP = true;
        } else {
          c.DualPaneSFTP = !c.DualPaneSFTP;
        }
      }
    }
    if (!small && (remote || dockable)) {
      r -= 9;
      sftpToolDivider(f, r, mid, p);
      r -= 3;
    }
    r -= size;
    auto rf =
        sizedSFTPButton(f, prefix + "refresh", refreshing ? "正在刷新目录" : "刷新目录",
                        refreshing ? nullptr : &theme::IconRefresh, false, false, refreshing, size, p, ImVec2(r, y));
    if (refreshing) {
      if (auto* rec = f.Recorded(prefix + "refresh")) rec->Spinner = true;
    }
    r -= 3 + size;
    auto hd = sizedSFTPButton(f, prefix + "hidden", files.ShowHiddenFiles ? "隐藏点文件" : "显示隐藏文件",
                              files.ShowHiddenFiles ? &theme::IconEye : &theme::IconEyeOff, false,
                              files.ShowHiddenFiles, false, size, p, ImVec2(r, y));
    if (hd.clicked) files.ShowHiddenFiles = !files.ShowHiddenFiles;
    if (rf.clicked) RefreshSFTPTab(c, tab);
  }
  return h;
}

// ---- pull-to-refresh ----

float renderSFTPPullHandle(Controller& c, Frame& f, const SessionTabPtr& tab, const Palette& p, ImVec2 a, float width) {
  auto& files = tabFiles(*tab);
  const std::string key = "sftp-pull-" + tab->ID;
  auto hit = f.Button(key, a, ImVec2(a.x + width, a.y + 6), {});
  if (hit.pressed && ImGui::IsMouseDragging(0, 0)) {
    ImVec2 d = ImGui::GetMouseDragDelta(0, 0);
    files.SFTPPullX = d.x;
    files.SFTPPullY = std::max(0.0f, d.y);
  }
  const float dy = files.SFTPPullY;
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
  ImGui::PushID(("sftp-sheet-" + t.ID).c_str());
  const float width = b.x - a.x;
  float y = a.y + renderSFTPToolbar(c, f, tab, dockedRight, dockable, p, a, width);
  y += renderSFTPPullHandle(c, f, tab, p, ImVec2(a.x, y), width);
  ImVec2 pa(a.x + 8, y), pb(b.x - 8, b.y - 6);
  const bool small = smallSheet(f, dockedRight);
  const bool two = !t.IsLocal && c.DualPaneSFTP && !dockedRight && !small;
  if (pb.x - pa.x > 10 && pb.y - pa.y > 10) {
    if (two) {
      const float each = (pb.x - pa.x - 10 - 1) / 2;
      renderFileList(c, f, tab, "本机", files.LocalFiles, false, false, p, pa, ImVec2(pa.x + each, pb.y));
      const float sx = pa.x + each + 5;
      dl->AddRectFilled(ImVec2(sx, pa.y), ImVec2(sx + 1, pb.y), Col(p.BorderSubtle));
      renderFileList(c, f, tab, "远端", remoteFilesOf(t), true, false, p, ImVec2(sx + 6, pa.y), pb);
    } else if (t.IsLocal) {
      renderFileList(c, f, tab, "本机", remoteFilesOf(t), false, small, p, pa, pb);
    } else if (small && files.sftpLocalSide) {
      renderFileList(c, f, tab, "本机", files.LocalFiles, false, small, p, pa, pb);
    } else {
      renderFileList(c, f, tab, "远端", remoteFilesOf(t), true, small, p, pa, pb);
    }
  }
  ImGui::PopID();
}

}  // namespace workspace
