// The wide top bar with the tab strip, the small-window top bar and the
// navigation sheet.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/sftp/service.h"
#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/navigation.h"
#include "internal/ui/workspace/transfers.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/chrome/topbar.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// The brand mark: the product's logo (a tile with its prompt until the shell
// has drawn it).
void drawLogo(Frame& f, ImVec2 a, float side, const Palette& p) {
  ImDrawList* dl = f.DL();
  ImVec2 b(a.x + side, a.y + side);
  if (f.Assets && f.Assets->Logo) {
    dl->AddImage(f.Assets->Logo, a, b);
    return;
  }
  dl->AddRectFilled(a, b, Col(p.Accent), side * 0.26f);
  f.Icon(theme::IconTerminal, ImVec2(a.x + side / 2, a.y + side / 2), side * 0.62f, theme::RGB(0xFFFFFF));
}

// Fills the popup of a session tab's context menu.
void renderTabMenu(Controller& c, Frame& f, int n, const Palette& p) {
  for (auto& item : sessionTabMenu(c, n)) {
    if (renderContextMenuItem(f, item.icon, item.label, item.danger, p, item.hint, item.action, 194)) break;
  }
}

// Keeps the active tab of the strip in view: a newly active tab, or the
// active tab grown (its close button, its round trip), is scrolled into view;
// the reveal stays pending until the strip's scroll range (known a frame later
// for a new tab) lets it show whole. Made inside the strip's child window.
class stripReveal {
 public:
  stripReveal(int activeTab, ImVec2 origin, float width)
      : store_(ImGui::GetStateStorage()),
        revealKey_(ImGui::GetID("reveal-pending")),
        activeWKey_(ImGui::GetID("active-width")),
        origin_(origin),
        width_(width) {
    const ImGuiID lastActiveKey = ImGui::GetID("last-active");
    if (store_->GetInt(lastActiveKey, -1) != activeTab) store_->SetBool(revealKey_, true);
    store_->SetInt(lastActiveKey, activeTab);
  }

  // A tab drawn over [left, right]: scrolls it into view when it is the
  // active one and its reveal is pending.
  void Tab(bool active, float left, float right) {
    if (!active) return;
    if (std::abs(store_->GetFloat(activeWKey_, 0) - (right - left)) > 0.5f) store_->SetBool(revealKey_, true);
    store_->SetFloat(activeWKey_, right - left);
    if (!store_->GetBool(revealKey_, false)) return;
    const float scroll = ImGui::GetScrollX(), cl = left - origin_.x, cr = right - origin_.x;
    if (cr - cl > width_ - 8) {
      ImGui::SetScrollX(std::max(0.0f, cl - 4));
      store_->SetBool(revealKey_, false);
    } else if (cr > scroll + width_) {
      ImGui::SetScrollX(cr - width_ + 4);
    } else if (cl < scroll) {
      ImGui::SetScrollX(std::max(0.0f, cl - 4));
    } else {
      store_->SetBool(revealKey_, false);
    }
  }

 private:
  ImGuiStorage* store_;
  ImGuiID revealKey_, activeWKey_;
  ImVec2 origin_;
  float width_;
};

// The hub tab from `x`; returns where the next tab starts.
float renderHubTab(Controller& c, Frame& f, const Palette& p, float x, float mid, stripReveal& reveal) {
  const bool active = c.ActiveTabIdx == 0;
  const std::string label = "工作台";
  float w = 10 + 12.5f + 6 + f.Measure(label, 12).x + 10;
  ImVec2 a(x, mid - 14.5f), b(x + w, mid + 14.5f);
  auto hit = f.Button("ctab-hub", a, b, {});  // labelled: no tooltip
  pressBox(f, "ctab-hub", hit, a, b, 7, active ? p.TrayActive : hit.hovered ? p.Hover : Color{});
  f.Icon(theme::IconGrid, ImVec2(a.x + 10 + 6.25f, mid), 12.5f, p.TextSecondary);
  f.Text(ImVec2(a.x + 10 + 12.5f + 6, textTop(f, mid, 12)), label, 12, active ? p.TextPrimary : p.TextSecondary, false,
         active ? 500 : 400);
  if (hit.clicked) c.SwitchActiveTab(0);
  reveal.Tab(active, a.x, b.x);
  return b.x + 3;
}

// The context menu of session tab `n` on a secondary click over it. The
// popup follows TabMenuOpen: a flag raised elsewhere opens it under the tab
// (whose box is [a, b]), and a popup that the toolkit closed (Escape, a click
// beside it, an item chosen) lowers the flag.
void renderSessionTabMenu(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& s, int n, bool hovered,
                          ImVec2 a, ImVec2 b) {
  const std::string menuID = "sess-menu-" + s->ID;
  bool& menuShown = f.Local(menuID + "/shown");
  if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    s->TabMenuOpen = true;
    ImGui::SetNextWindowPos(ImGui::GetIO().MousePos);
    ImGui::OpenPopup(menuID.c_str());
  } else if (s->TabMenuOpen && !ImGui::IsPopupOpen(menuID.c_str())) {
    if (menuShown) {
      s->TabMenuOpen = false;
    } else {
      ImGui::SetNextWindowPos(ImVec2(a.x, b.y + 4));
      ImGui::OpenPopup(menuID.c_str());
    }
  }
  const Palette opaque = c.workspacePalette(p.Dark);
  ImGui::SetNextWindowSize(ImVec2(204, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(5, 5));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, Col(opaque.Dock));
  ImGui::PushStyleColor(ImGuiCol_Border, Col(opaque.BorderStrong));
  menuShown = ImGui::BeginPopup(menuID.c_str());
  if (menuShown) {
    renderTabMenu(c, f, n, opaque);
    ImGui::EndPopup();
  } else {
    s->TabMenuOpen = false;
  }
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
}

// Session tab `i` from `x`: its state mark, name and side note (the round
// trip, or "独立" for a tab in its own window), the close button while active
// or hovered, and its context menu. Returns where the next tab starts.
float renderSessionTab(Controller& c, Frame& f, const Palette& p, std::size_t i, float x, float mid,
                       stripReveal& reveal) {
  ImDrawList* dl = f.DL();
  // Clicks below may close tabs: hold this one for the rest of its row.
  SessionTabPtr s = c.Sessions[i];
  const int n = int(i) + 1;
  const bool active = c.ActiveTabIdx == n;
  const bool detached = tabDetached(*s);
  const std::string name = displaySessionName(s->ConnCfg, s->Title, c.PrivacyMask);
  std::string side;
  bool sideMono = false;
  if (detached) {
    side = "独立";
  } else if (active && !s->RTTText.empty()) {
    side = s->RTTText;
    sideMono = true;
  }
  const float sideSize = detached ? 9.5f : 10.5f;
  const float markW = s->State == SessionState::Connecting ? 10.5f : 6;
  float selW = markW + 6 + std::min(f.Measure(name, 12).x, 180.0f);
  if (!side.empty()) selW += 6 + f.Measure(side, sideSize, sideMono).x;
  const float closeSide = controlSize(f, 21);
  const float shortW = 10 + selW + 6, fullW = shortW + 6 + closeSide;
  const std::string rowKey = "sess-tab-" + s->ID;
  bool& wasHovered = f.Local(rowKey + "/hover");
  ImVec2 a(x, mid - 14.5f);
  bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                 ImGui::IsMouseHoveringRect(a, ImVec2(a.x + (wasHovered ? fullW : shortW), mid + 14.5f));
  wasHovered = hovered;
  const bool showClose = active || hovered;
  ImVec2 b(a.x + (showClose ? fullW : shortW), mid + 14.5f);
  // Tabs enter one after another, rising into place.
  float enter = f.Animate(rowKey + "/enter", 1.0f, 165 + 12 * std::min(int(i), 8), theme::Easing::EaseOut, 0.0f);
  float dy = (1 - enter) * 6;
  a.y += dy;
  b.y += dy;
  Color bg = active ? p.TrayActive : hovered ? p.Hover : Color{};
  if (bg.A > 0) dl->AddRectFilled(a, b, ColA(bg, enter), 7);
  const float rmid = mid + dy;

  // Select button.
  ImVec2 sa(a.x + 10, rmid - 13.5f), sb(sa.x + selW, rmid + 13.5f);
  auto sel = f.Button("sess-sel-" + s->ID, sa, sb, name);
  float cx = sa.x;
  if (s->State == SessionState::Connecting) {
    f.Spinner(ImVec2(cx + 5.25f, rmid), 10.5f, p.Live);
  } else {
    Color dot = sessionDotColor(c, *s, p);
    float t = f.Animate(rowKey + "/dot", dot == p.Vermilion ? 1.0f : 0.0f, 130);
    dl->AddCircleFilled(ImVec2(cx + 3, rmid), 3, Col(theme::Mix(p.Live, p.Vermilion, t)));
  }
  cx += markW + 6;
  f.TextClipped(ImVec2(cx, textTop(f, rmid, 12)), name, 12, active ? p.TextPrimary : p.TextSecondary, 180, false,
                active ? 500 : 400);
  cx += std::min(f.Measure(name, 12).x, 180.0f) + 6;
  if (!side.empty()) {
    f.Text(ImVec2(cx, textTop(f, rmid, sideSize)), side, sideSize, detached ? p.Live : p.TextMuted, sideMono);
  }
  if (sel.clicked) selectSessionTab(c, n);

  // Close button.
  if (showClose) {
    ImVec2 ca(b.x - 6 - closeSide, rmid - closeSide / 2);
    if (closeButton(f, "sess-close-" + s->ID, "关闭会话", 21, p, ca).clicked) closeSessionTab(c, n);
  }

  renderSessionTabMenu(c, f, p, s, n, hovered, a, b);
  reveal.Tab(active, a.x, b.x);
  return b.x + 3;
}

// The new local terminal and new host buttons from `x`; returns where they end.
float renderNewTabButtons(Controller& c, Frame& f, const Palette& p, float x, float mid) {
  {
    ImVec2 a(x, mid - 13.5f), b(x + 8 + 12.5f + 8, mid + 13.5f);
    auto hit = f.Button("top-local-shell", a, b, "新建本机终端 (Ctrl+T)");
    pressBox(f, "top-local-shell", hit, a, b, 7, hit.hovered ? p.Hover : Color{});
    f.Icon(theme::IconTerminal, ImVec2((a.x + b.x) / 2, mid), 12.5f, p.TextMuted);
    if (hit.clicked) OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir);
    x = b.x + 3;
  }
  ImVec2 a(x, mid - 11.75f), b(x + 7 + 13.5f + 7, mid + 11.75f);
  auto hit = f.Button("top-new-ssh", a, b, "新建主机 (Ctrl+N)");
  pressBox(f, "top-new-ssh", hit, a, b, 7, hit.hovered ? p.Hover : Color{});
  f.Icon(theme::IconPlus, ImVec2((a.x + b.x) / 2, mid), 13.5f, p.TextMuted);
  if (hit.clicked && c.Hooks.newHost) c.Hooks.newHost();
  return b.x;
}

// The tab strip: hub tab, one tab per session, new terminal and new host, in
// a child window that scrolls sideways.
void renderTabStrip(Controller& c, Frame& f, const Palette& p, float x0, float x1, float barH) {
  const float stripH = 34;
  float width = std::max(0.0f, x1 - x0);
  if (width < 1) return;
  ImGui::SetCursorScreenPos(ImVec2(x0, (barH - stripH) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("workspace-tab-strip", ImVec2(width, stripH), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_HorizontalScrollbar);
  ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsWindowHovered() && (io.MouseWheel != 0 || io.MouseWheelH != 0)) {
    float d = io.MouseWheelH != 0 ? io.MouseWheelH : io.MouseWheel;
    ImGui::SetScrollX(ImGui::GetScrollX() - d * 40);
  }
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float mid = origin.y + stripH / 2;
  stripReveal reveal(c.ActiveTabIdx, origin, width);
  float x = renderHubTab(c, f, p, origin.x, mid, reveal);
  for (std::size_t i = 0; i < c.Sessions.size(); i++) x = renderSessionTab(c, f, p, i, x, mid, reveal);
  x = renderNewTabButtons(c, f, p, x, mid);
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(x - origin.x, stripH));
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
}

// The global buttons from the right edge `right` leftward; returns the left
// edge of the group.
float renderGlobalButtons(Controller& c, Frame& f, const Palette& p, float right, float mid) {
  // The buttons' tips open beside the group, off the stage's header under
  // the bar and off the group's other buttons: they are shown once the
  // group's left edge is known.
  struct Tip {
    ImVec2 a, b;
    std::string text;
  };
  std::vector<Tip> tips;
  auto button = [&](std::string_view key, ImVec2 a, ImVec2 b, std::string_view tip) {
    tips.push_back({a, b, std::string(tip)});
    return f.Button(key, a, b, {});
  };
  ImDrawList* dl = f.DL();
  auto& st = c.Hooks;
  float x = right;
  struct Placed {
    ImVec2 a, b;
  };
  auto place = [&](float w, float h) {
    Placed r{ImVec2(x - w, mid - h / 2), ImVec2(x, mid + h / 2)};
    x -= w + 4;
    return r;
  };

  // Settings.
  {
    auto r = place(7 + 14 + 7, 6 + 14 + 6);
    auto hit = button("top-settings", r.a, r.b, "设置 (Ctrl+,)");
    pressBox(f, "top-settings", hit, r.a, r.b, 7, hit.hovered ? p.Hover : Color{});
    f.Icon(theme::IconSliders, ImVec2((r.a.x + r.b.x) / 2, mid), 14, p.TextSecondary);
    if (hit.clicked) c.OpenSettings();
  }
  // Theme.
  {
    auto r = place(7 + 14 + 7, 6 + 14 + 6);
    auto hit = button("top-theme", r.a, r.b, "切换深色 / 浅色主题");
    pressBox(f, "top-theme", hit, r.a, r.b, 7, hit.hovered ? p.Hover : Color{});
    // The icon swap fades the new picture in.
    float t = f.Animate("top-theme/swap", p.Dark ? 1.0f : 0.0f, 130);
    float alpha = std::abs(t - 0.5f) * 2;
    f.Icon(p.Dark ? theme::IconSun : theme::IconMoon, ImVec2((r.a.x + r.b.x) / 2, mid), 14,
           theme::WithAlpha(p.TextSecondary, std::uint8_t(p.TextSecondary.A * alpha)));
    if (hit.clicked) toggleThemeFromBar(c);
  }
  // Privacy mask.
  {
    const bool on = c.PrivacyMask;
    const std::string label = "已脱敏";
    float w = 8 + 14 + 8;
    if (on) w += 5 + f.Measure(label, 11.5f).x;
    auto r = place(w, 28);
    auto hit = button("top-privacy", r.a, r.b, "切换地址脱敏");
    pressBox(f, "top-privacy", hit, r.a, r.b, 7, on ? p.VermilionSoft : hit.hovered ? p.Hover : Color{});
    f.Icon(on ? theme::IconEyeOff : theme::IconEye, ImVec2(r.a.x + 8 + 7, mid), 14, on ? p.Vermilion : p.TextSecondary);
    if (on) f.Text(ImVec2(r.a.x + 8 + 14 + 5, textTop(f, mid, 11.5f)), label, 11.5f, p.Vermilion, false, 500);
    if (hit.clicked) SetPrivacyMask(c, !c.PrivacyMask);
  }
  // Cloud sync, while a backend is set.
  if (const auto& ss = deskState(c).SyncSettings; syncButtonShown(ss)) {
    const bool dot = ss.ConflictCount > 0;
    auto r = place(8 + 13 + (dot ? 4 + 5 : 0) + 8, 28);
    auto hit = button("top-sync", r.a, r.b, syncIndicator(ss));
    pressBox(f, "top-sync", hit, r.a, r.b, 7, hit.hovered ? p.Hover : Color{});
    f.Icon(theme::IconRefresh, ImVec2(r.a.x + 8 + 6.5f, mid), 13, syncColor(ss, p));
    if (dot) dl->AddCircleFilled(ImVec2(r.a.x + 8 + 13 + 4 + 2.5f, mid), 2.5f, Col(p.Vermilion));
    if (hit.clicked) clickSyncButton(c);
  }
  // Transfer queue.
  {
    auto [count, speed] = transferSummary(c);
    std::string speedText;
    float w = 9 + 13 + 9;
    if (count > 0) {
      speedText = sftp::FormatIECBytes(speed) + "/s";
      w = 9 + 11 + 6 + f.Measure(speedText, 11.5f, true).x + 9;
    }
    auto r = place(w, 28);
    auto hit = button("top-xfer", r.a, r.b, "传输队列");
    if (c.ShowTransfers) {
      pressBox(f, "top-xfer", hit, r.a, r.b, 7, p.LiveSoft, p.Live);
    } else {
      pressBox(f, "top-xfer", hit, r.a, r.b, 7, hit.hovered ? p.Hover : Color{});
    }
    if (count > 0) {
      f.Spinner(ImVec2(r.a.x + 9 + 5.5f, mid), 11, p.Live);
      f.Text(ImVec2(r.a.x + 9 + 11 + 6, textTop(f, mid, 11.5f)), speedText, 11.5f, p.Live, true);
    } else {
      f.Icon(theme::IconArrowUpDown, ImVec2((r.a.x + r.b.x) / 2, mid), 13, p.TextSecondary);
    }
    if (hit.clicked) c.ShowTransfers = !c.ShowTransfers;
    if (st.transferPopover) st.transferPopover(f, r.a, r.b, p);
  }
  // Command palette.
  {
    const std::string label = "搜索", keys = "Ctrl+K";
    float w = 9 + 12 + 6 + f.Measure(label, 11.5f).x + 6 + f.Measure(keys, 10, true).x + 9;
    auto r = place(w, 27);
    // Its label and keys are on it: no tooltip.
    auto hit = f.Button("top-cmdk", r.a, r.b, {});
    pressBox(f, "top-cmdk", hit, r.a, r.b, 7, hit.hovered ? p.Hover : Color{}, p.BorderSubtle);
    float cx = r.a.x + 9;
    f.Icon(theme::IconSearch, ImVec2(cx + 6, mid), 12, p.TextMuted);
    cx += 12 + 6;
    f.Text(ImVec2(cx, textTop(f, mid, 11.5f)), label, 11.5f, p.TextSecondary);
    cx += f.Measure(label, 11.5f).x + 6;
    f.Text(ImVec2(cx, textTop(f, mid, 10)), keys, 10, p.TextMuted, true);
    if (hit.clicked && c.Hooks.commandPalette) {
      c.CmdPaletteOpen = true;
      c.CmdPaletteCursor = 0;
    }
  }
  f.TipsBeside = true;
  f.TipsBesideLeft = x + 4;
  for (const auto& t : tips) f.HoverTip(t.a, t.b, t.text);
  f.TipsBeside = false;
  f.TipsBesideLeft = INFINITY;
  return x + 4;
}

}  // namespace

void renderSeamlessTopBar(Controller& c, Frame& f, const Palette& p, float h) {
  const TitleBarMeasures& tb = f.TitleBar;
  const float left = 14 + tb.LeftInset, right = f.Width - 12 - tb.RightInset;
  const float mid = h / 2;

  // Left block: sidebar toggle and brand; its width slides with the tray.
  const float blockW = f.Animate("topbar-left-block", c.ShowWing ? 210.0f : 128.0f, 130);
  {
    const float side = 6 + 14.5f + 6;
    ImVec2 a(left, mid - side / 2), b(left + side, mid + side / 2);
    auto hit = f.Button("toggle-wing", a, b, "切换侧边栏 (Ctrl+B)");
    pressBox(f, "toggle-wing", hit, a, b, 7, hit.hovered ? p.Hover : Color{});
    f.Icon(theme::IconPanelLeft, ImVec2((a.x + b.x) / 2, mid), 14.5f, p.TextSecondary);
    if (hit.clicked) c.ShowWing = !c.ShowWing;
    float x = b.x + 8;
    drawLogo(f, ImVec2(x, mid - 13.5f), 27, p);
    x += 27 + 5;
    f.Text(ImVec2(x, textTop(f, mid, 13)), "Velmora", 13, p.TextPrimary, false, 600);
  }

  // Right group first: the strip takes what is left between.
  const float groupLeft = renderGlobalButtons(c, f, p, right, mid);
  const float stripX0 = left + blockW + 8;
  renderTabStrip(c, f, p, stripX0, groupLeft - 8, h);
}

namespace {}  // namespace

void renderCompactTopBar(Controller& c, Frame& f, const Palette& p, bool& drawer, float h) {
  const TitleBarMeasures& tb = f.TitleBar;
  const float productW = f.Measure("Velmora", 13).x, maskW = f.Measure("已脱敏", 13).x;
  const CompactBarLayout l = compactTopBarLayout(c, f.Width, tb, f.Zoom, productW, maskW);
  const float mid = h / 2, top = mid - l.btnH / 2, bottom = mid + l.btnH / 2;
  float x = tb.LeftInset + l.pad;
  // Navigation sheet.
  if (compactIconButton(f, "compact-nav", "导航", theme::IconPanelLeft, drawer, p, ImVec2(x, top),
                        ImVec2(x + l.btnH, bottom))
          .clicked) {
    drawer = !drawer;
    c.ShowTransfers = false;
  }
  x += l.btnH + l.gap;
  // The right-hand buttons, from the right edge.
  float rx = f.Width - tb.RightInset - l.pad;
  const float settingsX = rx - l.btnW, xferX = settingsX - l.gap - l.btnW, searchX = xferX - l.gap - l.btnW;
  // Title group: logo and title.
  const float titleRight = searchX - l.gap;
  ImVec2 logoA(x, mid - 10);
  drawLogo(f, logoA, 20, p);
  if (l.shown.empty()) {
    f.Button("compact-title-logo", logoA, ImVec2(x + 20, mid + 10), l.title);
  } else {
    f.TextClipped(ImVec2(x + 20 + 3, textTop(f, mid, 13)), l.shown, 13, l.masked ? p.Vermilion : p.TextPrimary,
                  std::max(0.0f, titleRight - x - 23), false, 600);
  }
  if (compactIconButton(f, "compact-command", "搜索", theme::IconSearch, c.CmdPaletteOpen, p, ImVec2(searchX, top),
                        ImVec2(searchX + l.btnW, bottom))
          .clicked &&
      c.Hooks.commandPalette) {
    c.CmdPaletteOpen = true;
    c.CmdPaletteCursor = 0;
  }
  auto [active, speed] = transferSummary(c);
  (void)speed;
  ImVec2 xa(xferX, top), xb(xferX + l.btnW, bottom);
  if (compactIconButton(f, "compact-transfers", "传输队列", theme::IconArrowUpDown, c.ShowTransfers || active > 0, p,
                        xa, xb)
          .clicked) {
    c.ShowTransfers = !c.ShowTransfers;
  }
  if (auto& h = c.Hooks; h.transferPopover) h.transferPopover(f, xa, xb, p);
  if (compactIconButton(f, "compact-top-settings", "设置", theme::IconSliders, c.SettingsOpen, p,
                        ImVec2(settingsX, top), ImVec2(settingsX + l.btnW, bottom))
          .clicked) {
    c.OpenSettings();
  }
}

void renderCompactNavigation(Controller& c, Frame& f, const Palette& p, bool& drawer) {
  renderModalShell(
      f, &drawer, 420, p,
      [&](float width) {
        ImDrawList* dl = f.DL();
        const ImVec2 o = ImGui::GetCursorScreenPos();
        // Header.
        {
          const float hh = 56, mid = o.y + hh / 2;
          f.Text(ImVec2(o.x + 16, textTop(f, mid, 15)), "工作台", 15, p.TextPrimary, false, 600);
          const float side = controlSize(f, 28);
          if (closeButton(f, "compact-nav-close", "关闭导航", 28, p, ImVec2(o.x + width - 10 - side, mid - side / 2))
                  .clicked) {
            drawer = false;
          }
          dl->AddLine(ImVec2(o.x, o.y + hh - 0.5f), ImVec2(o.x + width, o.y + hh - 0.5f), Col(p.BorderSubtle));
        }
        // Body: scrolls within the dialog's height.
        const float bodyMax = dialogBodyMaxHeight(f, 56);
        float& lastH = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("compact-nav-body-h"), 200);
        const float bodyH = std::min(bodyMax, lastH);
        ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + 56));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::BeginChild("compact-nav-body", ImVec2(width, bodyH), false, ImGuiWindowFlags_NoBackground);
        const ImVec2 bo = ImGui::GetCursorScreenPos();
        const float x = bo.x + 12, w = width - 24;
        float y = bo.y + 10;
        auto close = [&drawer] { drawer = false; };
        // 1. Hub sections.
        for (int i = 0; i < 3; i++) {
          char key[24];
          std::snprintf(key, sizeof key, "compact-hub-%d", i);
          y += renderDizarTrayNavRow(
                   f, key, kHubSections[i].icon, kHubSections[i].label, "", c.ActiveTabIdx == 0 && c.HubSection == i, p,
                   [&c, &drawer, i] {
                     c.SwitchActiveTab(0);
                     c.SwitchHubSection(i);
                     drawer = false;
                   },
                   ImVec2(x, y), w) +
               4;
        }
        // 2. Host groups while the hub's host section is shown.
        if (c.ActiveTabIdx == 0 && c.HubSection == 0 && (!c.Connections.empty() || !c.Folders.empty())) {
          y += renderHostGroups(c, f, p, ImVec2(x, y), w, close) + 4;
        }
        // 3. Sessions.
        y += 6;
        f.Text(ImVec2(x + 8, y), "会话", 11.5f, p.TextMuted, false, 600);
        y += 11.5f * f.Zoom + 4 + 4;
        for (std::size_t i = 0; i < c.Sessions.size(); i++) {
          SessionTabPtr s = c.Sessions[i];
          const int k = int(i) + 1;
          const std::string name = displaySessionName(s->ConnCfg, s->Title, c.PrivacyMask);
          const float side = controlSize(f, 28), rowH = controlSize(f, 31);
          std::string meta = c.BroadcastMode ? (s->InBroadcast ? "已选" : "未选") : s->RTTText;
          bool activeRow = c.BroadcastMode ? s->InBroadcast : c.ActiveTabIdx == k;
          renderDizarTrayNavRow(
              f, "compact-switch-" + s->ID, &theme::IconTerminal, name, meta, activeRow, p,
              [&c, k, &drawer] { compactSessionClick(c, k, drawer); }, ImVec2(x, y), w - side - 5);
          if (closeButton(f, "compact-end-" + s->ID, "关闭会话 " + name, 28, p,
                          ImVec2(x + w - side, y + (rowH - side) / 2))
                  .clicked) {
            drawer = false;
            RequestCloseTab(c, k);
          }
          y += std::max(rowH, side) + 4;
        }
        // 5. New local terminal.
        y += renderDizarTrayNavRow(
                 f, "compact-local", &theme::IconPlus, "新建本机终端", "", false, p,
                 [&c, &drawer] {
                   drawer = false;
                   OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir);
                 },
                 ImVec2(x, y), w) +
             4;
        // 6. The active tab's telemetry dock.
        if (auto s = c.ActiveSession(); s && c.Hooks.sessionDock) {
          float dh = c.Hooks.sessionDock(f, s, p, ImVec2(x, y), w, -1);
          y += dh + 4;
          if (c.ServerInfoModalOpen) drawer = false;
        }
        y += 12 - 4;
        ImGui::SetCursorScreenPos(bo);
        ImGui::Dummy(ImVec2(width, y - bo.y));
        lastH = y - bo.y;
        ImGui::EndChild();
        ImGui::PopStyleVar();
      },
      "工作台导航");
}

}  // namespace workspace
