// The session stage of one tab: accent strip, broadcast banner, clipboard
// prompt, header (focus, compact or full), then by the tab's state the
// connecting card, the disconnected card, or the find strip, the stage proper
// (terminal panes, docked file sheet, editor) and the command capsule. Also
// the placeholder a popped-out tab leaves in the main window.
#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/stage/stage_view.h"

#include <algorithm>
#include <cstdio>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/session/connect_dialogs.h"
#include "internal/ui/stage/connect_views.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/window_appearance.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/kit/astral_fields.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/stage/stage_layout.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Palette;

namespace {

ImVec2 centre(ImVec2 a, ImVec2 b) { return ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2); }

// An icon button: `fill` while active, `Hover` while hovered; press motion.
bool iconButton(Frame& f, const std::string& key, const theme::Icon& icon, float iconSize, ImVec2 a, ImVec2 b,
                std::string_view tip, const Palette& p, bool active = false, theme::Color fill = {}) {
  auto hit = f.Button(key, a, b, tip);
  float s = applyPressMicro(f, key, hit.pressed);
  ImVec2 c = centre(a, b);
  // Only the drawing shrinks, about the centre; the clickable area stays a to b. With s = 0.9 a 26
  // px button is drawn 23.4 px wide, and a press near its edge still counts.
  ImVec2 ha(c.x - (c.x - a.x) * s, c.y - (c.y - a.y) * s), hb(c.x + (b.x - c.x) * s, c.y + (b.y - c.y) * s);
  if (active)
    f.DL()->AddRectFilled(ha, hb, Col(fill), 6);
  else if (hit.hovered || hit.pressed)
    f.DL()->AddRectFilled(ha, hb, Col(p.Hover), 6);
  f.Icon(icon, c, iconSize * s, p.TextMuted);
  return hit.clicked;
}

// A text button of height h; `border` draws a 1 px outline instead of a fill.
bool labelButton(Frame& f, const std::string& key, std::string_view label, float size, int weight, ImVec2 a, float padX,
                 float h, theme::Color bg, theme::Color fg, bool border, theme::Color line, float radius = 7,
                 float* widthOut = nullptr) {
  ImVec2 ts = f.Measure(label, size);
  ImVec2 b(a.x + ts.x + 2 * padX, a.y + h);
  // The full width is reported whether or not the button is clicked, so a caller can place the
  // next button beside it.
  if (widthOut) *widthOut = b.x - a.x;
  auto hit = f.Button(key, a, b, {});  // labelled: no tooltip
  float s = applyPressMicro(f, key, hit.pressed);
  ImVec2 c = centre(a, b);
  ImVec2 ha(c.x - (c.x - a.x) * s, c.y - (c.y - a.y) * s), hb(c.x + (b.x - c.x) * s, c.y + (b.y - c.y) * s);
  if (border) {
    // In the outlined form `bg` is the hover fill and is absent otherwise. In the filled form
    // `line` is not used and hovering changes nothing.
    if (hit.hovered) f.DL()->AddRectFilled(ha, hb, Col(bg), radius);
    f.DL()->AddRect(ha, hb, Col(line), radius);
  } else {
    f.DL()->AddRectFilled(ha, hb, Col(bg), radius);
  }
  f.Text(ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), label, size, fg, false, weight);
  return hit.clicked;
}

float labelButtonWidth(Frame& f, std::string_view label, float size, float padX) {
  // The same sum as in labelButton. Callers take this width off the right edge before they draw
  // the button, so the two have to agree.
  return f.Measure(label, size).x + 2 * padX;
}

// "#RRGGBB" (or "RRGGBB", blanks around it); none for anything else.
std::optional<theme::Color> parseHexColor(std::string_view s) { return theme::ParseRGBHex(s); }

// The banner colour configured for a remote tab's host or its group.
std::optional<theme::Color> hostBanner(const Controller& c, const SessionTab& s) {
  // Local tabs have no banner, and neither has a remote one while no Backdrop preferences are set.
  if (s.IsLocal || !c.Prefs.Backdrop) return std::nullopt;
  const auto& m = c.Prefs.Backdrop->HostBannerColors;
  if (!s.ConnCfg.ID.empty()) {
    // An invalid entry for the host falls through to its group's.
    if (auto it = m.find(s.ConnCfg.ID); it != m.end()) {
      if (auto col = parseHexColor(it->second)) return col;
    }
  }
  if (!s.ConnCfg.GroupName.empty()) {
    // Groups share the map with hosts and are told apart by the "group:" prefix. Here an invalid
    // entry ends the search with no colour.
    if (auto it = m.find("group:" + s.ConnCfg.GroupName); it != m.end()) return parseHexColor(it->second);
  }
  return std::nullopt;
}

std::string remoteDirText(const Controller& c, const SessionTab& s) {
  std::vector<std::string> users;
  // A path such as a home directory can contain the login name, so the name is handed over
  // together with the mask flag. An empty name is left out of the list.
  if (!s.ConnCfg.Username.empty()) users.push_back(s.ConnCfg.Username);
  return vault::RedactDisplay(s.RemoteCWD, c.PrivacyMask, users);
}

void toggleCopilot(Controller& c) {
  c.AICopilotOpen = !c.AICopilotOpen;
  // Opening the assistant panel closes the inline one; closing the panel does not bring it back.
  if (c.AICopilotOpen) c.AIInlineOpen = false;
}

// The header's server information button: the server icon alone in a window
// narrower than 324 px, else the icon and "服务器信息".
float serverInfoButtonWidth(Frame& f) {
  if (f.Width < 324) return controlSize(f, 26);
  // Left padding, icon, gap, label and right padding, matching the offsets renderServerInfoButton
  // draws with. The headers reserve this width before the button is drawn.
  return 8 + 13 + 5 + f.Measure("服务器信息", 11.5f).x + 8;
}

// Draws it with its left edge at `x`, centred on `midY`; returns its width.
float renderServerInfoButton(Controller& c, Frame& f, const std::string& key, const Palette& p, float x, float midY) {
  const float w = serverInfoButtonWidth(f);
  // The same limit as in serverInfoButtonWidth. If the two differed, the header would reserve room
  // for one form and draw the other.
  if (f.Width < 324) {
    const float side = w;
    if (iconButton(f, key, theme::IconServer, 13, ImVec2(x, midY - side / 2), ImVec2(x + side, midY + side / 2),
                   "服务器信息", p)) {
      c.ServerInfoModalOpen = true;
    }
    return w;
  }
  const float h = controlSize(f, 27);
  ImVec2 a(x, midY - h / 2), b(x + w, midY + h / 2);
  auto hit = f.Button(key, a, b);  // the label says it all: no tooltip
  const float s = applyPressMicro(f, key, hit.pressed);
  // Only the background shrinks under a press; the icon and label are placed from the unscaled
  // rectangle and stay still.
  ImVec2 ha = scaledAround(centre(a, b), a, s), hb = scaledAround(centre(a, b), b, s);
  theme::Color content = p.TextSecondary;
  if (hit.pressed) {
    f.DL()->AddRectFilled(ha, hb, Col(p.AccentSoft), 7);
    content = p.Accent;
  } else if (hit.hovered || hit.focused) {
    f.DL()->AddRectFilled(ha, hb, Col(p.Hover), 7);
    content = p.TextPrimary;
  }
  f.Icon(theme::IconServer, ImVec2(a.x + 8 + 6.5f, midY), 13, content);
  f.Text(ImVec2(a.x + 8 + 13 + 5, textTop(f, midY, 11.5f)), "服务器信息", 11.5f, content);
  if (hit.clicked) c.ServerInfoModalOpen = true;
  return w;
}

// Height of the bar a banner-like row takes.
float drawBroadcastBanner(Controller& c, Frame& f, const Palette& p, ImVec2 a, float width) {
  const float h = controlSize(f, 32);
  ImVec2 b(a.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.VermilionSoft));
  f.DL()->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), Col(p.Vermilion));
  float midY = a.y + h / 2;
  f.Icon(theme::IconBroadcast, ImVec2(a.x + 16 + 7, midY), 13.5f, p.Vermilion);
  char text[96];
  // With the longest int the text takes 44 bytes, well inside the buffer.
  std::snprintf(text, sizeof text, "群发模式 · 已选 %d 个会话", broadcastCount(c));
  float bw = labelButtonWidth(f, "退出群发", 11, 9);
  // The text starts 38 px in and ends 8 px before the button. At width 800 with a 60 px button it
  // runs from 38 to 716, and the button starts at 724.
  f.TextClipped(ImVec2(a.x + 16 + 14 + 8, midY - 8), text, 12, p.Vermilion, width - 16 * 2 - 14 - 16 - bw, false, 600);
  float bh = controlSize(f, 22);
  if (labelButton(f, "bc-disarm", "退出群发", 11, 600, ImVec2(b.x - 16 - bw, midY - bh / 2), 9, bh, p.Vermilion,
                  p.InvertFg, false, {}, 5)) {
    // The plan for this frame is already made, so the banner goes away with the next one.
    c.BroadcastMode = false;
  }
  return h;
}

float drawClipboardPrompt(Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, float width) {
  const float h = controlSize(f, 34);
  ImVec2 b(a.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet));
  f.DL()->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), Col(p.BorderStrong));
  float midY = a.y + h / 2;
  f.Icon(theme::IconShield, ImVec2(a.x + 16 + 6.5f, midY), 13, p.Vermilion);
  float bh = controlSize(f, 23);
  float wAllow = labelButtonWidth(f, "允许", 11, 10), wDeny = labelButtonWidth(f, "拒绝", 11, 9);
  // Placed from the right edge: the allow button last, the deny button 10 px before it, and the
  // text up to 10 px before that. The 39 below is where the text starts, 16 + 13 + 10.
  float x = b.x - 16 - wAllow;
  f.TextClipped(ImVec2(a.x + 16 + 13 + 10, midY - 8), "远端程序请求读取剪贴板", 11.5f, p.TextPrimary,
                x - 10 - wDeny - 10 - (a.x + 39));
  bool allow = labelButton(f, "osc52-allow-" + s->ID, "允许", 11, 600, ImVec2(x, midY - bh / 2), 10, bh, p.InvertBg,
                           p.InvertFg, false, {}, 5);
  bool deny = labelButton(f, "osc52-deny-" + s->ID, "拒绝", 11, 400, ImVec2(x - 10 - wDeny, midY - bh / 2), 9, bh,
                          p.Hover, p.TextSecondary, true, p.BorderSubtle, 5);
  if (allow || deny) {
    // The request is taken off the tab before it is answered. It can then be answered once only,
    // and a new request that arrives during Allow or Deny is not wiped afterwards.
    auto req = std::move(s->ClipboardReq);
    s->ClipboardReq = nullptr;
    if (req) {
      if (allow)
        req->Allow();
      else
        req->Deny();
    }
  }
  return h;
}

// The file sheet: the first directory the dial listed (the browser itself
// lives with the remote files).
void drawFileSheet(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, ImVec2 b, bool right) {
  if (auto& sheet = c.Hooks.fileSheet) {
    // With a hook set, the rest of this function is not used. The last argument tells the sheet
    // whether the right side is open to it: true when it already sits there or when the window has
    // the room.
    sheet(f, s, p, a, b, right, right || canDockFilesRight(f.Width, c.ShowWing, inMainWindow(s), c.AICopilotOpen));
    return;
  }
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 10);
  f.DL()->AddRect(a, b, Col(p.BorderSubtle), 10);
  const float pad = 14;
  f.Icon(theme::IconFolder, ImVec2(a.x + pad + 7, a.y + pad + 8), 13, p.TextMuted);
  std::string dir = remoteDirText(c, *s);
  // The face is chosen from the text as shown, after redaction, and the same flag goes to the
  // shortening and the drawing. Measuring in one face and drawing in another would cut at the
  // wrong place.
  const bool dirMono = !dir.empty() && monoCovers(dir);
  f.TextClipped(ImVec2(a.x + pad + 20, a.y + pad),
                dir.empty() ? "文件" : ellipsizeMiddle(f, dir, 12, b.x - a.x - 2 * pad - 20, dirMono), 12, p.TextPrimary,
                b.x - a.x - 2 * pad - 20, dirMono, 600);
  float y = a.y + pad + 28;
  // Borrowed from the tab's dial for this frame; null before there is a dial.
  const std::vector<sftp::FileEntry>* files = s->Dial ? &s->Dial->RemoteFiles : nullptr;
  if (s->IsLocal || !files || files->empty()) {
    // A listing error is shown only while there are no files; entries that did arrive take its
    // place.
    if (!s->IsLocal && s->Dial && !s->Dial->SFTPError.empty()) {
      renderShownError(f, p, "stage-files-err", s->Dial->SFTPError, ImVec2(a.x + pad, y), b.x - a.x - 2 * pad, 11.5f,
                       p.TextMuted);
      return;
    }
    f.TextClipped(ImVec2(a.x + pad, y), s->IsLocal ? "本机终端没有远端文件" : "目录为空", 11.5f, p.TextMuted,
                  b.x - a.x - 2 * pad);
    return;
  }
  const float rowH = 22;
  for (const auto& e : *files) {
    if (e.IsParent) continue;
    // A row that does not fit whole is left out, and there is no scrolling. In a sheet 200 px
    // high, 200 - 42 - 14 leaves 144 px, room for 6 rows of 22.
    if (y + rowH > b.y - pad) break;
    f.Icon(e.IsDir ? theme::IconFolder : theme::IconFile, ImVec2(a.x + pad + 6, y + rowH / 2), 12,
           e.IsDir ? p.Live : p.TextMuted);
    f.TextClipped(ImVec2(a.x + pad + 18, y + 3), e.Name, 11.5f, p.TextSecondary, b.x - a.x - 2 * pad - 18,
                  monoCovers(e.Name));
    y += rowH;
  }
  (void)right;
}

// A splitter bar between the two parts; returns the drag delta (pixels).
float splitterDrag(Frame& f, const std::string& key, ImVec2 a, ImVec2 b, bool vertical, const Palette& p) {
  // The whole rectangle from a to b can be grabbed, while the visible bar is a 2 px line that
  // appears on hover or press.
  auto hit = f.Button(key, a, b, {});
  if (hit.hovered || hit.pressed) {
    ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeNS : ImGuiMouseCursor_ResizeEW);
    ImVec2 c = centre(a, b);
    if (vertical)
      f.DL()->AddLine(ImVec2(a.x + 8, c.y), ImVec2(b.x - 8, c.y), Col(p.BorderStrong), 2);
    else
      f.DL()->AddLine(ImVec2(c.x, a.y + 8), ImVec2(c.x, b.y - 8), Col(p.BorderStrong), 2);
  }
  // The result is the movement of this one frame, positive to the right or downwards. The caller
  // adds it up by storing the new size.
  if (!hit.pressed) return 0;
  ImVec2 d = ImGui::GetIO().MouseDelta;
  return vertical ? d.y : d.x;
}

void renderTerminalSurface(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, ImVec2 b) {
  // The terminal theme's background, see-through as far as TerminalOpacity
  // says while a backdrop shows; the panes draw on it.
  f.DL()->AddRectFilled(a, b, Col(terminalSurface(c, p.Dark)));
  // A pane tree, once there is one, takes precedence over the message.
  if (!s->RootPane && s->Dial && !s->Dial->NoTerminal.empty()) {
    // A server that offers no terminal (SFTP only): say so where it would be.
    const std::string& msg = s->Dial->NoTerminal;
    ImVec2 ts = f.Measure(msg, 13);
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, (a.y + b.y - ts.y) / 2), msg, 13, p.TextMuted);
    return;
  }
  // The surface is already painted above. A copy of the palette with a fully transparent Island
  // keeps whatever the tree fills with that colour from covering it, and leaves the caller's
  // palette as it was.
  Palette clear = p;
  clear.Island = theme::Color{0, 0, 0, 0};
  renderPaneTree(c, f, s, clear, a, b);
}

void renderStageProper(Controller& c, Frame& f, const SessionTabPtr& s, const StagePlan& plan, const Palette& p,
                       ImVec2 a, ImVec2 b) {
  char key[160];
  std::snprintf(key, sizeof key, "sstage-%s-%d", s->ID.c_str(), c.StageMode);
  // A new key (tab or mode) brings the stage in with the page motion.
  float t = f.Animate(key, 1.0f, 200, theme::Easing::EaseOut, 0.0f);
  // Only the top edge moves, so the area grows by 6 px while the motion runs and the bottom stays
  // in line with the capsule.
  a.y += 6 * (1 - t);
  // Tested after the shift above, so that a stage squeezed to almost nothing does not reach the
  // drawing with an empty or inverted rectangle.
  if (b.y - a.y < 2 || b.x - a.x < 2) return;
  if (plan.editor && c.Hooks.editorPane) {
    c.Hooks.editorPane(f, s, p, a, b);
    return;
  }
  if (plan.editor) {
    f.DL()->AddRectFilled(ImVec2(a.x + 10, a.y + 8), ImVec2(b.x - 10, b.y - 6), Col(p.SubSheet), 10);
    std::string msg = "编辑器未打开文件";
    ImVec2 ts = f.Measure(msg, 12);
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, (a.y + b.y - ts.y) / 2), msg, 12, p.TextMuted);
    return;
  }
  switch (plan.files) {
    case FileDock::None:
      // The terminal fills the stage in mode 0 alone. When a click in the header has changed the
      // mode in this frame, the plan still belongs to the old one and the area may stay empty
      // until the next.
      if (c.StageMode == 0) renderTerminalSurface(c, f, s, p, a, b);
      return;
    case FileDock::Sheet:
      drawFileSheet(c, f, s, p, ImVec2(a.x + 10, a.y + 8), ImVec2(b.x - 10, b.y - 6), false);
      return;
    case FileDock::Right: {
      const float total = b.x - a.x, bar = 6;
      auto& st = stageState(c);
      // The stored width is clamped for this frame but not written back. A sheet squeezed by a
      // small window therefore regains its dragged width when the window grows.
      float w = clampDockSize(st.RightSplitWidth, total, kRightDockTerminalMin, kRightDockMin, kRightDockMax);
      float x = b.x - w;
      // The grab zone reaches 6 px to either side of x, while the sheet starts at x + 2, so the
      // zone lies over the sheet's first 4 px.
      float d = splitterDrag(f, "sstage-split-r-" + s->ID, ImVec2(x - bar, a.y), ImVec2(x + bar, b.y), false, p);
      if (d != 0) {
        // The sheet is on the right, so moving the bar right makes it narrower: 476 with a drag of
        // 10 becomes 466. Starting from the width on screen, not the stored one, makes the bar
        // follow the pointer at once even when the stored width was out of range.
        st.RightSplitWidth = clampDockSize(w - d, total, kRightDockTerminalMin, kRightDockMin, kRightDockMax);
        w = st.RightSplitWidth;
        x = b.x - w;
      }
      renderTerminalSurface(c, f, s, p, a, ImVec2(x - bar, b.y));
      drawFileSheet(c, f, s, p, ImVec2(x + 2, a.y + 8), ImVec2(b.x - 10, b.y - 6), true);
      return;
    }
    case FileDock::Bottom: {
      const float total = b.y - a.y, bar = 5;
      auto& st = stageState(c);
      // The same scheme as at the right, turned to heights: the stored height is kept, and
      // dragging down makes the sheet lower.
      float h = clampDockSize(st.BottomDockHeight, total, kBottomDockTerminalMin, kBottomDockMin, kBottomDockMax);
      float y = b.y - h;
      float d = splitterDrag(f, "sstage-split-b-" + s->ID, ImVec2(a.x, y - bar), ImVec2(b.x, y + bar), true, p);
      if (d != 0) {
        st.BottomDockHeight = clampDockSize(h - d, total, kBottomDockTerminalMin, kBottomDockMin, kBottomDockMax);
        h = st.BottomDockHeight;
        y = b.y - h;
      }
      // Drawn after the drag is applied, so both parts already use the new height in this frame.
      renderTerminalSurface(c, f, s, p, a, ImVec2(b.x, y - bar));
      drawFileSheet(c, f, s, p, ImVec2(a.x + 10, y + 2), ImVec2(b.x - 10, b.y - 6), false);
      return;
    }
  }
}

}  // namespace

// ---- find strip ----

void termFindQueryChanged(Controller& c, const std::shared_ptr<widgets::Terminal>& term) {
  // Without a terminal the last status is left as it is.
  if (!term) return;
  const std::string& q = connectState(c).TermFindQuery;
  if (findQueryActive(q)) {
    auto st = term->Search(q);
    // The terminal's answer is copied to the Controller, which is where the strip's counter reads
    // it.
    c.TermFindStatus = TermFindStatusT{st.Text, st.Total, st.Selected, st.Searching};
  } else {
    // A blank query clears the terminal and the status together, so that no count of an earlier
    // search stays behind.
    term->ClearSearch();
    c.TermFindStatus = TermFindStatusT{};
  }
}

void termFindNext(Controller& c, const std::shared_ptr<widgets::Terminal>& term) {
  if (!term) return;
  const std::string& q = connectState(c).TermFindQuery;
  if (!findQueryActive(q)) return;
  // Closing the strip resets the status but keeps the query, so on reopening the two differ. The
  // search then has to be started again before there is a match to step to. Its own result is not
  // needed, since SearchNext gives a fresh one.
  if (c.TermFindStatus.Text != q) term->Search(q);
  auto st = term->SearchNext();
  c.TermFindStatus = TermFindStatusT{st.Text, st.Total, st.Selected, st.Searching};
}

StageState& stageState(Controller& c) {
  // Created on first use and kept on the Controller, so the open flag and the splitter sizes are
  // shared by its tabs.
  if (!c.Stage) c.Stage = std::make_shared<StageState>();
  return *c.Stage;
}

void toggleTermFind(Controller& c, const SessionTabPtr& s) {
  if (stageState(c).TermFindOpen) {
    // The tab may be null, or have no terminal; the strip is closed all the same.
    termFindClose(c, s ? s->PrimaryTerminal() : nullptr);
  } else {
    // Opening starts no search. A kept query is searched again once it is edited or the next match
    // is asked for.
    stageState(c).TermFindOpen = true;
  }
}

void termFindClose(Controller& c, const std::shared_ptr<widgets::Terminal>& term) {
  if (term) term->ClearSearch();
  // TermFindQuery is left alone on purpose of the next opening, which offers the same text again.
  c.TermFindStatus = TermFindStatusT{};
  stageState(c).TermFindOpen = false;
}

float renderTermFindStrip(Controller& c, Frame& f, const std::shared_ptr<widgets::Terminal>& term, const Palette& p,
                          ImVec2 a, float width) {
  const float h = controlSize(f, 34);
  ImVec2 b(a.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet));
  f.DL()->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), Col(p.BorderSubtle));
  const float midY = a.y + h / 2;
  float x = a.x + 12;
  f.Icon(theme::IconSearch, ImVec2(x + 6, midY), 12.5f, p.TextMuted);
  x += 12.5f + 6;
  // Right-hand side, from the right edge: close, next, counter.
  float r = b.x - 12;
  float closeSide = controlSize(f, 24);
  r -= closeSide;
  // Clicks on close and next are only noted here and acted on after the input has run, so that
  // text typed in this frame is taken into account first.
  bool close = closeButton(f, "tfind-close", "关闭终端查找", 24, p, ImVec2(r, midY - closeSide / 2)).clicked;
  r -= 6;
  float nSide = controlSize(f, 23);
  float nW = std::max(nSide, f.Measure("↓", 11).x + 14);
  r -= nW;
  bool next = iconButton(f, "tfind-n", theme::IconChevronDown, 11, ImVec2(r, midY - nSide / 2),
                         ImVec2(r + nW, midY + nSide / 2), "下一项匹配", p);
  r -= 6;
  auto& cs = connectState(c);
  std::string& q = cs.TermFindQuery;
  // Without an active query the counter takes no room and the input is wider. The numbers come
  // from before this frame's typing, so they follow it one frame later.
  if (findQueryActive(q)) {
    char counter[48];
    std::snprintf(counter, sizeof counter, "%d / %d", c.TermFindStatus.Selected, c.TermFindStatus.Total);
    ImVec2 ts = f.Measure(counter, 11, true);
    r -= ts.x;
    f.Text(ImVec2(r, midY - ts.y / 2), counter, 11, p.TextMuted, true);
    r -= 6;
  }
  // The input, taking the keyboard focus when the strip appears.
  bool& focused = f.Local("find-strip-shown");
  ImGui::SetCursorScreenPos(ImVec2(x, midY - 10));
  ImGui::SetNextItemWidth(std::max(10.0f, r - x));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, Col(p.TextMuted));
  ImGui::PushStyleColor(ImGuiCol_Text, Col(p.TextPrimary));
  // Asked for on the first frame only; repeated, it would pull the keyboard away from the terminal
  // again and again.
  if (!focused) ImGui::SetKeyboardFocusHere();
  focused = true;
  // Both the text and the Escape key are read before the input runs, because the input changes the
  // text and gives up its active state on Escape.
  std::string before = q;
  // Escape ends the search; ImGui would also revert the input to the text it
  // had when it took the focus, which the strip does not want.
  const bool escape = ImGui::GetActiveID() == ImGui::GetID("##ws-tfind") &&
                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  const bool enter = GuardedHintInput("##ws-tfind", "查找终端内容", &q, ImGuiInputTextFlags_EnterReturnsTrue);
  // With the old text back in place, the comparison below finds no change and starts no search.
  if (escape) q = before;
  ImGui::PopStyleColor(3);
  if (q != before) termFindQueryChanged(c, term);
  if (enter) {
    termFindNext(c, term);
    // Enter ends the editing of an ImGui input. Giving the focus back to the item just drawn lets
    // repeated Enter walk through the matches.
    ImGui::SetKeyboardFocusHere(-1);
  }
  if (next) termFindNext(c, term);
  // Closing comes last, so it also clears whatever a search or step started earlier in this frame.
  if (escape || close) {
    termFindClose(c, term);
    focused = false;
  }
  return h;
}

// ---- headers ----

ImVec2 renderSessionModes(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, float width) {
  static const char* kModes[3] = {"终端", "文件", "编辑"};
  // A width of 0 asks for the natural size; a positive one is filled, with room kept for the focus
  // button in the main window.
  const bool stretch = width > 0;
  const float h = controlSize(f, 25);
  float segW[3];
  // Two pixels of padding at either end and two gaps of 2 px between the segments, 8 in all.
  float natural = 4 + 2 * 2;
  for (int i = 0; i < 3; ++i) {
    // The last segment has 10 px more, kept for the dot that marks unsaved changes, so the strip
    // does not change width when the dot appears.
    segW[i] = std::max(controlSize(f, 0), f.Measure(kModes[i], 11.5f).x + 22 + (i == 2 ? 10 : 0));
    natural += segW[i];
  }
  // In the narrow layout the focus button follows the segments.
  const float focusW = stretch && inMainWindow(s) ? controlSize(f, 26) + 4 : 0;
  float total = stretch ? width - focusW : natural;
  if (stretch) {
    // The 8 is the padding and gaps again. With a width of 308 and 30 for the focus button, the
    // strip is 278 and each segment (278 - 8) / 3 = 90.
    float each = (total - 8) / 3;
    for (float& w : segW) w = each;
  }
  ImVec2 b(a.x + total, a.y + h + 4);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderSubtle), 8);
  const auto& cs = connectState(c);
  // The hook may be unset, in which case nothing counts as modified.
  const bool modified = cs.unsavedEditor && !cs.unsavedEditor(*s).empty();
  float x = a.x + 2;
  for (int i = 0; i < 3; ++i) {
    char key[160];
    std::snprintf(key, sizeof key, "smode-%s-%d", s->ID.c_str(), i);
    ImVec2 sa(x, a.y + 2), sb(x + segW[i], a.y + 2 + h);
    auto hit = f.Button(key, sa, sb, {});  // the label is on the button
    float sc = applyPressMicro(f, key, hit.pressed);
    const bool sel = c.StageMode == i;
    ImVec2 cc = centre(sa, sb);
    ImVec2 ha(cc.x - (cc.x - sa.x) * sc, cc.y - (cc.y - sa.y) * sc),
        hb(cc.x + (sb.x - cc.x) * sc, cc.y + (sb.y - cc.y) * sc);
    if (sel)
      f.DL()->AddRectFilled(ha, hb, Col(p.Dock), 6);
    else if (hit.hovered)
      f.DL()->AddRectFilled(ha, hb, Col(p.Hover), 6);
    ImVec2 ts = f.Measure(kModes[i], 11.5f);
    // Label and dot are centred as one piece. The dot's centre is 7.5 px after the text and its
    // radius 2.5, which makes up the 10 added here.
    float contentW = ts.x + (i == 2 && modified ? 10 : 0);
    float tx = cc.x - contentW / 2;
    f.Text(ImVec2(tx, cc.y - ts.y / 2), kModes[i], 11.5f, sel ? p.TextPrimary : p.TextSecondary, false,
           sel ? 600 : 400);
    if (i == 2 && modified) f.DL()->AddCircleFilled(ImVec2(tx + ts.x + 7.5f, cc.y), 2.5f, Col(p.Vermilion));
    // The stage's plan was made before the header was drawn, so the new mode's layout comes with
    // the next frame.
    if (hit.clicked) c.StageMode = i;
    x += segW[i] + (i < 2 ? 2 : 0);
  }
  if (focusW > 0) renderFocusButton(c, f, s, p, ImVec2(a.x + total + 4, a.y + (h + 4 - controlSize(f, 26)) / 2));
  // The size includes the focus button, so the caller can place what follows.
  return ImVec2(total + focusW, h + 4);
}

float renderFocusButton(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a) {
  // In a pop-out window nothing is drawn and the 0 tells the caller that no room was used.
  if (!inMainWindow(s)) return 0;
  float side = controlSize(f, 26);
  if (iconButton(f, "session-focus-" + s->ID, theme::IconFocus, 13, a, ImVec2(a.x + side, a.y + side),
                 "专注模式 (Ctrl+Shift+Z)", p)) {
    c.FocusMode = true;
  }
  return side;
}

float renderFocusHeader(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, float width) {
  const float h = controlSize(f, 36);
  ImVec2 b(a.x + width, a.y + h);
  f.DL()->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), Col(p.BorderSubtle));
  const float midY = a.y + h / 2;
  const float bh = controlSize(f, 24), bw = std::max(98.0f, bh);
  ImVec2 ba(b.x - 10 - bw, midY - bh / 2), bb(b.x - 10, midY + bh / 2);
  auto hit = f.Button("session-focus-exit", ba, bb, "退出专注模式");
  f.DL()->AddRectFilled(ba, bb, Col(hit.hovered ? p.Dock : p.SubSheet), 8);
  f.DL()->AddRect(ba, bb, Col(hit.hovered ? p.BorderStrong : p.BorderSubtle), 8);
  f.Icon(theme::IconClose, ImVec2(ba.x + 14, midY), closeButtonIconSize(24), p.TextSecondary);
  f.Text(ImVec2(ba.x + 14 + 8 + 5, midY - 8), "退出专注", 11.5f, p.TextSecondary);
  if (hit.clicked) c.FocusMode = false;
  std::string name = displaySessionName(s->ConnCfg, s->Title, c.PrivacyMask);
  // The name gets what the exit button leaves, ending 8 px before it.
  f.TextClipped(ImVec2(a.x + 10, midY - 8), name, 12, p.TextPrimary, ba.x - 8 - a.x - 10, monoCovers(name), 600);
  return h;
}

float renderSessionHeader(Controller& c, Frame& f, const SessionTabPtr& s, bool popOut, const Palette& p, ImVec2 a,
                          float width) {
  // The controls are placed first, from the right, with r as the left edge of the room already
  // taken. The hops, name and directory then share what lies between x and r, so in a narrow
  // window the text gives way and the buttons keep their size.
  const float h = 40, padX = 18, gap = 9;
  ImVec2 b(a.x + width, a.y + h);
  f.DL()->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), Col(p.BorderSubtle));
  const float midY = a.y + h / 2;
  const float side = 26;
  // Right-hand controls, laid out from the right edge.
  float r = b.x - padX;
  {
    // Mode switch (measured first, drawn at its place).
    float natural = 8;
    // These sums repeat those of renderSessionModes, with 10 for the dot and 4 to spare. A change
    // to the segments there has to be made here too, or the strip would run into its neighbour.
    for (const char* m : {"终端", "文件", "编辑"}) natural += std::max(controlSize(f, 0), f.Measure(m, 11.5f).x + 22);
    natural += 10 + 4;
    r -= natural;
    renderSessionModes(c, f, s, p, ImVec2(r, midY - (controlSize(f, 25) + 4) / 2), 0);
    r -= gap;
  }
  if (popOut) {
    float w = labelButtonWidth(f, "合并回主窗口", 11, 9);
    r -= w;
    if (labelButton(f, "sess-dock-back-" + s->ID, "合并回主窗口", 11, 400, ImVec2(r, midY - side / 2), 9, side, p.Hover,
                    p.TextSecondary, true, p.BorderSubtle, 6)) {
      dockBackSession(c, s);
    }
    r -= gap;
  } else {
    // Offered once the window shell can open a tab in a window of its own.
    if (auto& popOutFn = c.Hooks.popOut) {
      r -= side;
      if (iconButton(f, "sess-popout-" + s->ID, theme::IconExternalLink, 12, ImVec2(r, midY - side / 2),
                     ImVec2(r + side, midY + side / 2), "弹出独立窗口 (Ctrl+Shift+N)", p)) {
        popOutFn(s);
      }
      r -= gap;
    }
    float fs = controlSize(f, 26);
    r -= fs;
    renderFocusButton(c, f, s, p, ImVec2(r, midY - fs / 2));
    r -= gap;
  }
  // The editor has neither panes to split nor a terminal to search, so these buttons are left out
  // there.
  if (c.StageMode != 2) {
    struct Btn {
      std::string key;
      const theme::Icon* icon;
      float size;
      const char* tip;
      int action;
    } btns[3] = {{"sess-split-v-" + s->ID, &theme::IconPanelBottom, 12.5f, "垂直分屏 (Ctrl+Shift+E)", 2},
                 {"sess-split-h-" + s->ID, &theme::IconPanelRight, 12.5f, "水平分屏 (Ctrl+Shift+D)", 1},
                 {"sess-find-" + s->ID, &theme::IconSearch, 12, "查找 (Ctrl+F)", 0}};
    // The list runs from right to left: its first entry ends up rightmost and the find button
    // leftmost.
    for (auto& bt : btns) {
      r -= side;
      bool active = bt.action == 0 && stageState(c).TermFindOpen;
      if (iconButton(f, bt.key, *bt.icon, bt.size, ImVec2(r, midY - 13), ImVec2(r + side, midY + 13), bt.tip, p, active,
                     p.RowSelect)) {
        if (bt.action == 0)
          toggleTermFind(c, s);
        else
          SplitSessionPane(c, s, bt.action == 1 ? SplitAxis::SideBySide : SplitAxis::Stacked);
      }
      r -= 4;
    }
    // The loop has already left 4 px after its last button, so this brings the distance up to the
    // usual gap.
    r -= gap - 4;
  }
  if (!popOut) {
    // The 17 is the icon's column between the left padding and the label, and the label's offset
    // below uses it again.
    float w = labelButtonWidth(f, "AI", 11.5f, 9) + 17;
    r -= w;
    ImVec2 aa(r, midY - side / 2), ab(r + w, midY + side / 2);
    auto hit = f.Button("sess-ai-" + s->ID, aa, ab, "AI 运维副驾 (Ctrl+Shift+A)");
    if (c.AICopilotOpen)
      f.DL()->AddRectFilled(aa, ab, Col(p.AccentSoft), 6);
    else if (hit.hovered)
      f.DL()->AddRectFilled(aa, ab, Col(p.Hover), 6);
    f.Icon(theme::IconSparkles, ImVec2(aa.x + 9 + 6, midY), 12, p.Accent);
    f.Text(ImVec2(aa.x + 9 + 17, midY - 8), "AI", 11.5f, c.AICopilotOpen ? p.TextPrimary : p.TextSecondary, false, 500);
    if (hit.clicked) toggleCopilot(c);
    r -= gap;
    // With the tray hidden, the header offers the server information itself.
    if (!c.ShowWing) {
      r -= serverInfoButtonWidth(f);
      renderServerInfoButton(c, f, "sess-header-server-info-" + s->ID, p, r, midY);
      r -= gap;
    }
  }
  // Left: masked hops, name, "·", remote directory.
  float x = a.x + padX;
  const auto& chain = s->ConnCfg.JumpChain;
  if (chain) {
    for (const auto& hop : *chain) {
      std::string t = displayJumpRef(hop, c.Connections, c.PrivacyMask);
      // Room for the arrow and the gap after it is set aside before the hop's text. Below 24 px
      // the remaining hops are dropped, which leaves the space to the name.
      float room = r - x - 18 - gap;
      if (room < 24) break;
      const bool mono = monoCovers(t);
      f.TextClipped(ImVec2(x, midY - 8), t, 11.5f, p.TextMuted, room, mono);
      x += std::min(room, f.Measure(t, 11.5f, mono).x) + 4;
      renderTopologyArrow(f, ImVec2(x, midY - 5), 18, p.TextMuted);
      x += 18 + gap;
    }
  }
  std::string name = displaySessionName(s->ConnCfg, s->Title, c.PrivacyMask);
  // A hop that fills its room moves x to r - 27 + 4 + 18 + 9, which is 4 px past r, so the room is
  // held at 0 or more.
  float room = std::max(0.0f, r - x);
  const bool nameMono = monoCovers(name);
  x += textMiddleCut(f, ImVec2(x, midY - 8.5f), name, 12.5f, p.TextPrimary, room, nameMono, 600) + gap;
  std::string dir = s->IsLocal ? s->LocalCWD : remoteDirText(c, *s);
  // For a local tab the directory the terminal reports wins over LocalCWD, as long as it is not
  // empty.
  if (s->Term && !s->Term->WorkingDirectory().empty() && s->IsLocal) dir = s->Term->WorkingDirectory();
  // With less than 20 px left the dot and the directory are both omitted, so no separator stands
  // alone.
  if (x + 20 < r) {
    f.Text(ImVec2(x, midY - 8), "·", 12, p.TextMuted);
    x += f.Measure("·", 12).x + gap;
    const bool dirMono = monoCovers(dir);
    textMiddleCut(f, ImVec2(x, midY - 8), dir, 12, p.TextSecondary, r - x, dirMono);
  }
  return h;
}

float renderCompactSessionHeader(Controller& c, Frame& f, const SessionTabPtr& s, bool popOut, const Palette& p,
                                 ImVec2 a, float width) {
  const float padT = 5, padR = 8, padB = 6, padL = 8, gap = 3;
  float y = a.y + padT;
  // A pop-out window has no icon buttons in this row and gets by with 31 px.
  const float row1 = std::max(31.0f, popOut ? 0.0f : 44.0f);  // the icon buttons are 44 square
  float midY = y + row1 / 2;
  float x = a.x + padL + 5, r = a.x + width - padR - 5;
  if (!popOut) {
    r -= 44;
    if (compactIconButton(f, "compact-copilot", "AI 运维副驾", theme::IconSparkles, c.AICopilotOpen, p,
                          ImVec2(r, midY - 22))
            .clicked) {
      toggleCopilot(c);
    }
    // The button's left edge is needed before it is drawn, so its width is taken off first, along
    // with a gap of 8.
    r -= 8 + serverInfoButtonWidth(f);
    renderServerInfoButton(c, f, "compact-server-info-" + s->ID, p, r, midY);
    r -= 8;
  }
  float s0 = f.Width;
  if (!popOut && aiCondensedStage(f.Width, c.ShowWing, c.FocusMode, c.AICopilotOpen)) {
    // While the assistant squeezes the stage, the window's width says little about the room, so
    // the name's limit is taken from the stage's width.
    s0 = aiStageWidth(f.Width, c.ShowWing, c.FocusMode, c.AICopilotOpen);
  }
  std::string name = displaySessionName(s->ConnCfg, s->Title, c.PrivacyMask);
  // At 300 px wide the name may take 111 px; from about 379 px on the limit is 140.
  float nameMax = std::min(0.37f * s0, 140.0f);
  f.TextClipped(ImVec2(x, midY - 9), name, 13, p.TextPrimary, nameMax, false, 600);
  x += std::min(nameMax, f.Measure(name, 13, false).x) + 8;
  if (!s->RemoteCWD.empty() && r - x > 12) {
    std::string dir = remoteDirText(c, *s);
    const bool mono = monoCovers(dir);
    textMiddleCut(f, ImVec2(x, midY - 8), dir, 11.5f, p.TextSecondary, r - x, mono);
  }
  y += row1 + gap;
  // Second row: modes, find, dock back.
  float r2 = a.x + width - padR;
  if (popOut) {
    // The buttons come first, from the right, and the mode strip is stretched over what they
    // leave.
    r2 -= 44;
    if (compactIconButton(f, "compact-dock-back", "合并回主窗口", theme::IconPanelBottom, false, p, ImVec2(r2, y))
            .clicked) {
      dockBackSession(c, s);
    }
    r2 -= 4;
  }
  if (c.StageMode == 0) {
    r2 -= 44;
    if (compactIconButton(f, "compact-term-find", "查找终端", theme::IconSearch, stageState(c).TermFindOpen, p,
                          ImVec2(r2, y))
            .clicked) {
      toggleTermFind(c, s);
    }
    r2 -= 4;
  }
  float modesH = controlSize(f, 25) + 4;
  // The row is as high as its 44 px buttons unless enlarged controls need more; the mode strip is
  // centred in it.
  float row2H = std::max(44.0f, modesH);
  renderSessionModes(c, f, s, p, ImVec2(a.x + padL, y + (row2H - modesH) / 2), r2 - (a.x + padL));
  y += row2H + padB;
  f.DL()->AddLine(ImVec2(a.x, y - 0.5f), ImVec2(a.x + width, y - 0.5f), Col(p.BorderSubtle));
  return y - a.y;
}

void dockBackSession(Controller& c, const SessionTabPtr& s) {
  // A hook, when set, takes over the whole job, including the switch of tabs and the snapshot.
  if (auto& fn = c.Hooks.dockBack) {
    fn(s);
    return;
  }
  // The tab lets go of its window before the window is destroyed, so code that runs during Destroy
  // already finds the tab docked. A window that has already gone is not destroyed twice.
  auto win = std::move(s->DetachedWin);
  s->DetachedWin = nullptr;
  if (win && !win->Destroyed()) win->Destroy();
  if (int n = sessionTabIndex(c, s.get()); n > 0) c.SwitchActiveTab(n);
  // Asked for last, once the tab is docked and the switch is made.
  c.SaveWorkspaceSnapshotAsync();
}

// ---- the stage ----

void renderSessionIsland(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, ImVec2 b,
                         bool popOut) {
  float alpha = 1;
  ImVec2 off = slideOffset(f, "stage-sess-" + s->ID, c.TabSlideDir, &alpha);
  // The top and the sides move with the slide; b.y is not shifted, so the bottom edge stays in
  // place.
  a.x += off.x;
  a.y += off.y;
  b.x += off.x;
  const float width = b.x - a.x;
  auto term = s->PrimaryTerminal();

  // The flags are copied once and the plan stays fixed for this frame. A click in the header
  // changes the Controller, and the layout follows when the next frame makes a new plan.
  StageInputs in;
  in.windowWidth = f.Width;
  in.popOut = popOut;
  in.focusMode = c.FocusMode;
  in.broadcastMode = c.BroadcastMode;
  in.showWing = c.ShowWing;
  in.copilotOpen = c.AICopilotOpen;
  in.termFindOpen = stageState(c).TermFindOpen;
  in.stageMode = c.StageMode;
  in.state = s->State;
  in.hasPrimaryTerminal = term != nullptr;
  in.clipboardRequest = s->ClipboardReq != nullptr;
  in.sftpRightSide = c.SftpRightSide;
  const StagePlan plan = planSessionStage(in);

  // The rows return the height they used, and y adds it up, so a row that is not shown leaves no
  // hole.
  float y = a.y;
  if (auto banner = hostBanner(c, *s)) {
    f.DL()->AddRectFilled(ImVec2(a.x + 8, y), ImVec2(b.x - 8, y + 2.5f), Col(*banner));
    y += 2.5f;
  }
  if (plan.broadcastBanner) y += drawBroadcastBanner(c, f, p, ImVec2(a.x, y), width);
  if (plan.clipboardPrompt) y += drawClipboardPrompt(f, s, p, ImVec2(a.x, y), width);
  switch (plan.header) {
    case StageHeader::Focus: y += renderFocusHeader(c, f, s, p, ImVec2(a.x, y), width); break;
    case StageHeader::Compact: y += renderCompactSessionHeader(c, f, s, popOut, p, ImVec2(a.x, y), width); break;
    case StageHeader::Full: y += renderSessionHeader(c, f, s, popOut, p, ImVec2(a.x, y), width); break;
  }
  switch (plan.body) {
    case StageBody::Connecting:
      // The strip is not drawn in this state. Clearing the flag lets it take the keyboard focus
      // when it comes back.
      f.Local("find-strip-shown") = false;
      renderConnectingCard(c, f, s, p, ImVec2(a.x, y), b);
      return;
    case StageBody::Disconnected:
      f.Local("find-strip-shown") = false;
      renderDisconnectedCard(c, f, s, p, ImVec2(a.x, y), b);
      return;
    case StageBody::Live: break;
  }
  if (plan.findStrip) {
    y += renderTermFindStrip(c, f, term, p, ImVec2(a.x, y), width);
  } else {
    f.Local("find-strip-shown") = false;
  }
  float bottom = b.y;
  if (plan.capsule) {
    // The assistant's squeeze counts in the main window only; a pop-out window's capsule is
    // condensed by the compact workspace alone.
    const bool condensed = compactWorkspace(f) || (!plan.capsuleForTab && plan.condensed);
    // The capsule's band is taken off before the stage is drawn. Both then use the same `bottom`,
    // so the terminal ends exactly where the capsule begins.
    bottom -= condensed ? 62 : 50;
  }
  renderStageProper(c, f, s, plan, p, ImVec2(a.x, y), ImVec2(b.x, bottom));
  if (plan.capsule) {
    renderCommandCapsule(c, f, plan.capsuleForTab ? s : nullptr, p, ImVec2(a.x, bottom), b);
  }
}

void renderDetachedPlaceholderIsland(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a,
                                     ImVec2 b) {
  std::string title = displaySessionName(s->ConnCfg, s->Title, c.PrivacyMask) + " · 独立窗口运行中";
  float w = std::min(400.0f, b.x - a.x - 64);
  // Padding above and below, title, gap and buttons: 44 + 20 + 14 + 32 = 110. The offsets below
  // follow the same numbers.
  float h = 22 * 2 + 20 + 14 + 32;
  ImVec2 ca((a.x + b.x - w) / 2, (a.y + b.y - h) / 2), cb(ca.x + w, ca.y + h);
  f.DL()->AddRectFilled(ca, cb, Col(p.SubSheet), 12);
  f.TextClipped(ImVec2(ca.x + 26, ca.y + 22), title, 14, p.TextPrimary, w - 52, false, 600);
  float bx = ca.x + 26, by = ca.y + 22 + 20 + 14;
  float w1 = 0;
  // The button comes first in the condition, so it is drawn and w1 is filled in even when the
  // window has gone. Tested the other way round, the button would vanish and the next one would
  // slide to the left.
  if (labelButton(f, "det-focus-" + s->ID, "定位窗口", 12, 400, ImVec2(bx, by), 14, 32, p.Hover, p.TextPrimary, true,
                  p.BorderStrong, 7, &w1) &&
      s->DetachedWin && !s->DetachedWin->Destroyed()) {
    s->DetachedWin->Show();
    s->DetachedWin->Focus();
  }
  if (labelButton(f, "det-dock-" + s->ID, "合并回主窗口", 12, 600, ImVec2(bx + w1 + 10, by), 15, 32, p.InvertBg,
                  p.InvertFg, false, {}, 7)) {
    dockBackSession(c, s);
  }
}

}  // namespace workspace
