// The editor stage of a tab: the empty state, or the header (title group,
// toolbar, discard confirmation, status line) over the text view or the
// conflict diff.
#include <algorithm>

#include <imgui.h>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/files/views.h"

namespace workspace {

using theme::Color;
using theme::Palette;

// Saving is tested before the conflict, so a session with both flags set reads 保存中…. The pane uses
// the same text to measure the toolbar, which keeps the measured and drawn labels equal.
std::string editorSaveLabel(const EditorSession& ed) {
  if (ed.Saving) return "保存中…";
  if (ed.HasConflict) return "确认覆盖";
  return "保存";
}

namespace {

// The save button at `pos`, `size` high; returns it.
ButtonResult saveButton(Frame& f, const EditorSession& ed, bool modified, float size, const Palette& p, ImVec2 pos) {
  const std::string text = editorSaveLabel(ed);
  // A clean buffer disables the button even while a conflict is open, since there is no edit to
  // write.
  const bool disabled = ed.Saving || !modified;
  const float contentW = (ed.Saving ? 14 + 5 : 0) + f.Measure(text, 12).x;
  // The 24 is padding, and `size` is the least width. A label measured at 24 gives 48 when idle;
  // while saving, the spinner's 14 and its gap of 5 make it 67.
  const float w = std::max(size, contentW + 24);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + w, pos.y + size);
  // The label says it all: no tooltip.
  auto hit = f.Button("ed-save", r.min, r.max, {}, !disabled);
  // A clean file's button recedes into the bar like every disabled action.
  const float opacity = ed.Saving ? kBusyOpacity : disabled ? kControlDisabledOpacity : 1.0f;
  // The drawn look is copied into the record by hand, because the f.Button call above gets neither
  // the label, the spinner nor the opacity.
  if (auto* rec = f.Recorded("ed-save")) {
    rec->Text = text;
    rec->Spinner = ed.Saving;
    rec->Opacity = opacity;
  }
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  Color bg = p.InvertBg, fg = p.InvertFg;
  if (disabled) {
    bg = theme::WithAlpha(bg, std::uint8_t(bg.A * opacity));
    fg = theme::WithAlpha(fg, std::uint8_t(fg.A * opacity));
  } else if (hit.hovered || hit.pressed || hit.focused) {
    bg = p.Accent;
    fg = p.Chassis;
  }
  // Only the background shrinks on a press. r.min and r.max keep the full size, so neighbours
  // placed from r.max do not move.
  const float s = applyPressMicro(f, "ed-save", hit.pressed);
  const ImVec2 c((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
  f.DL()->AddRectFilled(scaledAround(c, r.min, s), scaledAround(c, r.max, s), Col(bg), 8);
  // Spinner and label are centred as one group: the spinner takes the first 14 units, with its
  // centre at 7, and the label follows after the gap of 5.
  float x = c.x - contentW / 2;
  if (ed.Saving) {
    f.Spinner(ImVec2(x + 7, c.y), 12, p.Accent);
    x += 14 + 5;
  }
  f.Text(ImVec2(x, textTop(f, c.y, 12)), text, 12, fg, false, 600);
  return r;
}

}  // namespace

// Draws the pane from top to bottom, with `y` as the top of the next row, and handles clicks in
// the same pass. A missing tab or an area under 4 units on either side draws nothing.
void renderEditorPane(Controller& c, Frame& f, const SessionTabPtr& tab, const Palette& p, ImVec2 a, ImVec2 b) {
  if (!tab || b.x - a.x < 4 || b.y - a.y < 4) return;
  ImDrawList* dl = f.DL();
  // This copy of the shared pointer keeps the session alive for the whole call, even when a
  // confirmed discard replaces the tab's editor, so the reference `e` stays valid.
  auto ed = tab->Files ? tab->Files->Editor : nullptr;
  if (!ed) {
    const std::string msg = "未打开文件";
    const ImVec2 ts = f.Measure(msg, 14);
    const float bw = sftpButtonWidth(f, "浏览文件", true, 42);
    // Text, a gap of 12 and the 42-high button are centred as one block. In a pane 500 high with
    // text 16 high, the block is 70 and starts 215 below the top.
    const float total = ts.y + 12 + 42, top = (a.y + b.y - total) / 2;
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, top), msg, 14, p.TextPrimary, false, 600);
    if (sizedSFTPButton(f, "ed-empty-back", "浏览文件", &theme::IconFolder, true, false, false, 42, p,
                        ImVec2((a.x + b.x - bw) / 2, top + ts.y + 12))
            .clicked) {
      c.StageMode = 1;
    }
    return;
  }
  EditorSession& e = *ed;
  const bool small = compactWorkspace(f) || b.x - a.x <= kSmallWidth;
  const float size = small ? 42 : 28;
  const bool modified = e.EditBuf && e.EditBuf->Modified();
  // The key holds the tab's ID, so each tab fades in by itself. The background starts at 0.4
  // opacity and reaches 1; halfway it is at 0.7.
  const float fade = f.Animate("ed-surface-" + tab->ID, 1, 200, theme::Easing::EaseOut, 0);
  dl->AddRectFilled(a, b, ColA(p.Island, 0.4f + 0.6f * fade));

  const float padV = 5, padH = 10, gap = 4;
  const float left = a.x + padH, right = b.x - padH;
  float y = a.y + padV;

  // Toolbar widths, laid out from the right.
  const bool discardText = !small;
  const std::string diffLabel = e.ShowDiff ? "编辑视图" : "对比差异";
  // Repeats the width formula of saveButton and must change with it, or the right-aligned toolbar
  // no longer ends at `right`.
  const float saveW = std::max(size, (e.Saving ? 19.0f : 0.0f) + f.Measure(editorSaveLabel(e), 12).x + 24);
  // Sums the buttons and gaps of 3 that `toolbar` draws; a button added there must be counted here
  // too. Only the wide layout places by this width.
  float toolW = sftpButtonWidth(f, "文件", true, size) + 3 + sftpButtonWidth(f, diffLabel, true, size) + 3 + saveW;
  if (modified) toolW += sftpButtonWidth(f, "放弃更改", discardText, size) + 3;

  auto titleGroup = [&](float x0, float x1, float mid) {
    f.Icon(theme::IconFileCode, ImVec2(x0 + 8, mid), 16, p.Accent);
    float x = x0 + 16 + 7;
    const std::string meta = e.Encoding + " · " + e.PermText;
    const float metaW = f.Measure(meta, 11, true).x;
    const float unsavedW = modified ? f.Measure("未保存", 11).x + 7 : 0;
    // The name gets what the other parts leave. With x0 = 0, x1 = 400, metaW = 100 and unsavedW =
    // 40, the text starts at 23 and nameRoom is 400 - 23 - 100 - 40 - 7 = 230.
    const float nameRoom = std::max(0.0f, x1 - x - metaW - unsavedW - 7);
    const std::string name = ellipsizeMiddle(f, e.DisplayName, 13, nameRoom, true);
    f.Text(ImVec2(x, textTop(f, mid, 13)), name, 13, p.TextPrimary, true, 600);
    const float nw = f.Measure(name, 13, true).x;
    // Gives the full name as a tooltip, since the drawn one may be shortened. The width is at
    // least 1, even for an empty name.
    f.Button("ed-title", ImVec2(x, mid - 9), ImVec2(x + std::max(1.0f, nw), mid + 9), e.DisplayName);
    x += nw + 7;
    if (modified) {
      f.Text(ImVec2(x, textTop(f, mid, 11)), "未保存", 11, p.TextSecondary);
      x += unsavedW;
    }
    f.TextClipped(ImVec2(x, textTop(f, mid, 11)), meta, 11, p.TextMuted, std::max(0.0f, x1 - x), true);
  };
  auto toolbar = [&](float x, float top) {
    auto back =
        sizedSFTPButton(f, "ed-file-back", "文件", &theme::IconFolder, true, false, false, size, p, ImVec2(x, top));
    x = back.max.x + 3;
    auto diff = sizedSFTPButton(f, "ed-diff-toggle", diffLabel, &theme::IconFileCode, true, e.ShowDiff, e.Saving, size,
                                p, ImVec2(x, top));
    x = diff.max.x + 3;
    ButtonResult discard;
    if (modified) {
      discard = sizedSFTPButton(f, "ed-discard", "放弃更改", &theme::IconTrash, discardText, e.DiscardOpen, e.Saving,
                                size, p, ImVec2(x, top));
      x = discard.max.x + 3;
    }
    auto save = saveButton(f, e, modified, size, p, ImVec2(x, top));
    // Clicks take effect after the whole row is drawn, so one row never mixes old and new state.
    if (back.clicked) c.StageMode = 1;
    if (diff.clicked) e.ShowDiff = !e.ShowDiff;
    if (discard.clicked) e.DiscardOpen = !e.DiscardOpen;
    // An overwrite is forced only while the conflict's diff is on screen. With the diff hidden,
    // the call passes false and SaveActiveEditor brings the diff up instead of writing.
    if (save.clicked) SaveActiveEditor(c, tab, e.HasConflict ? e.ShowDiff : false);
  };
  if (small) {
    // Two rows: with a.y = 0 the title is centred at 16, the toolbar starts at 31 and the next row
    // at 77.
    const float mid = y + 11;
    titleGroup(left, right, mid);
    y += 22 + gap;
    toolbar(left, y);
    y += size + gap;
  } else {
    const float rowH = std::max(size, 22.0f), mid = y + rowH / 2;
    // The title stops 10 before the toolbar; the max keeps its end from falling left of its start.
    titleGroup(left, std::max(left, right - toolW - 10), mid);
    toolbar(right - toolW, mid - size / 2);
    y += rowH + gap;
  }
  if (e.DiscardOpen) {
    const float h = size, mid = y + h / 2;
    // The buttons are placed from the right edge inwards, and the question gets the room left of
    // them.
    float r = right;
    const float confirmW = sftpButtonWidth(f, "放弃", true, size), cancelW = sftpButtonWidth(f, "取消", true, size);
    r -= confirmW;
    auto confirm = sizedSFTPButton(f, "ed-discard-confirm", "放弃", &theme::IconTrash, true, false, e.Saving, size, p,
                                   ImVec2(r, y));
    r -= 5 + cancelW;
    auto cancel =
        sizedSFTPButton(f, "ed-discard-cancel", "取消", &theme::IconClose, true, false, false, size, p, ImVec2(r, y));
    f.TextClipped(ImVec2(left, textTop(f, mid, 11.5f)), "放弃当前文件的更改？", 11.5f, p.Vermilion,
                  std::max(0.0f, r - 5 - left));
    if (cancel.clicked) e.DiscardOpen = false;
    if (confirm.clicked) discardActiveEditor(c, tab);
    y += h + gap;
  }
  if (!e.StatusMsg.empty()) {
    const float sh = renderShownError(f, p, "ed-status-text", e.StatusMsg, ImVec2(left, y), right - left, 11.5f,
                                      e.SaveError ? p.Vermilion : p.Live);
    f.Button("ed-status", ImVec2(left, y), ImVec2(left + 1, y + sh));
    if (auto* rec = f.Recorded("ed-status")) rec->Text = e.StatusMsg;
    y += std::max(15.0f, sh) + gap;
  }
  // Each row above added a gap of 4 after itself; this turns the last one into the bottom padding
  // of 5.
  y += padV - gap;
  dl->AddLine(ImVec2(a.x, y - 0.5f), ImVec2(b.x, y - 0.5f), Col(p.BorderSubtle));

  // Body.
  if (!tab->Files || tab->Files->Editor != ed) return;  // discarded or replaced by a click above
  if (e.ShowDiff) {
    // Set again on each pass, so the diff follows the pane's width when it changes.
    e.DiffState.SideBySide = !small;
    renderDiffView(f, "ed-diff", e.DiffState, p, ImVec2(a.x, y), b);
  } else {
    renderTextEditor(f, "ed-text", e.EdState, p, ImVec2(a.x, y), b);
  }
}

}  // namespace workspace
