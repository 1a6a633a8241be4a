// The root view: palette and fonts of the frame, the telemetry target, the
// window-wide shortcuts, and the routing between top bar, side tray, stage
// (session, pop-out placeholder or hub), toasts, navigation sheet and modals.
#include <SDL_scancode.h>

#include <imgui.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/primitives.h"

namespace workspace {

using theme::Palette;

namespace {

struct HubSectionInfo {
  const char* label;
  const theme::Icon* icon;
};
// Indexed by HubSection, so the order is tied to the branches in renderHubIsland and to the counts
// in the tray: connections, keys, forward rules.
const HubSectionInfo kHubSections[] = {
    {"主机", &theme::IconServer}, {"密钥与凭据", &theme::IconKey}, {"端口转发", &theme::IconRoute}};

// The modifiers must match exactly, so Ctrl+Shift+N does not also fire Ctrl+N. The SDL scancode is
// passed to IsKeyPressed as it is, which relies on ImGui's key state being indexed by scancode.
bool ctrlKey(int scancode, bool repeat) {
  ImGuiIO& io = ImGui::GetIO();
  return io.KeyCtrl && !io.KeyShift && !io.KeyAlt && ImGui::IsKeyPressed(scancode, repeat);
}
bool ctrlShiftKey(int scancode, bool repeat) {
  ImGuiIO& io = ImGui::GetIO();
  return io.KeyCtrl && io.KeyShift && !io.KeyAlt && ImGui::IsKeyPressed(scancode, repeat);
}

// False for a null tab. A tab whose window has been destroyed counts as being in the main window
// again, even if DetachedWin is still set.
bool inMainWindow(const SessionTabPtr& s) { return s && !(s->DetachedWin && !s->DetachedWin->Destroyed()); }

// A colon in the host is taken as IPv6 and adds brackets, so the port stays separable. User root,
// host fd00::5 and port 2222 give root@[fd00::5]:2222; ports 0 and 22 add nothing, and an empty
// user drops the @.
std::string endpointText(const core::Connection& c) {
  std::string host = c.Host.find(':') != std::string::npos ? "[" + c.Host + "]" : c.Host;
  std::string s = c.Username.empty() ? host : c.Username + "@" + host;
  if (c.Port != 0 && c.Port != 22) s += ":" + std::to_string(c.Port);
  return s;
}

}  // namespace

// Slide-in of a stage: offset and opacity from the time the key last changed.
static ImVec2 slideOffset(Frame& f, const std::string& key, int dir, float* alpha) {
  // t drives both the opacity and the offset that is left. With dir 1 and t at 0.5 the offset is
  // (5, 2); at 1 it is (0, 0). A dir of 0 leaves just the vertical part.
  float t = f.Animate("slide/" + key, 1.0f, 190, theme::Easing::EaseOut, 0.0f);
  *alpha = t;
  float dx = dir < 0 ? -10.0f : (dir > 0 ? 10.0f : 0.0f);
  return ImVec2(dx * (1 - t), 4 * (1 - t));
}

// Draws one hub section as a title and a list. The slide moves the top left corner while b stays
// put, so the right edge of the rows holds still. The row helper advances y, and the loops read y
// to know when to stop.
static void renderHubIsland(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  std::string key = "hub-route-" + std::to_string(c.HubSection);
  float alpha = 1;
  ImVec2 off = slideOffset(f, key, c.PageSlideDir, &alpha);
  a.x += off.x;
  a.y += off.y;
  // Values other than 1 and 2 fall back to the hosts, which keeps the table index in range.
  int section = (c.HubSection == 1 || c.HubSection == 2) ? c.HubSection : 0;
  const float pad = compactWorkspace(f) ? 14 : 22;
  float x = a.x + pad, y = a.y + pad;
  f.Text(ImVec2(x, y), kHubSections[section].label, 16, theme::WithAlpha(p.TextPrimary, std::uint8_t(255 * alpha)), false,
         600);
  y += 30;
  ImDrawList* dl = f.DL();
  auto row = [&](const std::string& rowKey, const std::string& title, const std::string& sub, const theme::Icon& icon) {
    ImVec2 ra(x, y), rb(b.x - pad, y + controlSize(f, 40));
    // A row that would end less than 8 above the bottom is not drawn. Setting y to b.y then makes
    // the loop conditions below fail, so the remaining records are skipped. With b.y at 700, a row
    // 40 high starting at 660 is dropped because 700 exceeds 692.
    if (rb.y > b.y - 8) {
      y = b.y;
      return;
    }
    auto hit = f.Button(rowKey, ra, rb, {});
    if (hit.hovered) dl->AddRectFilled(ra, rb, Col(p.Hover), 8);
    float mid = (ra.y + rb.y) / 2;
    f.Icon(icon, ImVec2(ra.x + 16, mid), 15, p.TextSecondary);
    float tx = ra.x + 34;
    // The title is clipped to 55 percent of the space right of the icon, which leaves room for the
    // right-aligned text whose measured width sets its start.
    f.TextClipped(ImVec2(tx, mid - 9), title, 13, p.TextPrimary, (rb.x - tx) * 0.55f, false, 500);
    float sw = f.Measure(sub, 11.5f, true).x;
    f.Text(ImVec2(rb.x - 12 - sw, mid - 7), sub, 11.5f, p.TextMuted, true);
    dl->AddLine(ImVec2(ra.x + 8, rb.y), ImVec2(rb.x - 8, rb.y), Col(p.BorderSubtle));
    y = rb.y + 2;
  };
  if (section == 0) {
    for (std::size_t i = 0; i < c.Connections.size() && y < b.y - 8; i++) {
      const auto& conn = c.Connections[i];
      // A connection without a name is listed by its host.
      row("host-" + conn.ID, conn.Name.empty() ? conn.Host : conn.Name, endpointText(conn),
          conn.Favorite ? theme::IconStar : theme::IconServer);
    }
  } else if (section == 1) {
    for (const auto& k : c.SSHKeys) if (y < b.y - 8) row("key-" + k.ID, k.Name, k.Algorithm, theme::IconKey);
  } else {
    for (const auto& r : c.ForwardRules) if (y < b.y - 8) row("fwd-" + r.ID, r.Name, r.Kind, theme::IconRoute);
  }
}

// Draws the title and a location line, then one of three bodies: the pane tree, the connect
// progress or the error. Connecting takes precedence over an existing terminal, and the error
// appears only when there is no pane or terminal to draw.
static void renderSessionIsland(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, ImVec2 b) {
  float alpha = 1;
  ImVec2 off = slideOffset(f, "stage-sess-" + s->ID, c.TabSlideDir, &alpha);
  a.x += off.x;
  a.y += off.y;
  const float pad = 22;
  f.Text(ImVec2(a.x + pad, a.y + pad), s->Title, 15, p.TextPrimary, false, 600);
  std::string sub = s->IsLocal ? s->LocalCWD : endpointText(s->ConnCfg);
  // A directory reported by the terminal replaces the configured text as soon as it is non-empty;
  // until then a remote tab shows its endpoint.
  if (s->Term && !s->Term->WorkingDirectory().empty()) sub = s->Term->WorkingDirectory();
  f.TextClipped(ImVec2(a.x + pad, a.y + pad + 24), sub, 11.5f, p.TextMuted, b.x - a.x - 2 * pad, true);
  if ((s->RootPane || s->Term) && s->State != kStateConnecting) {
    // The tree starts 66 below the island top (22 + 44), clear of the title and the location line.
    c.renderPaneTree(f, s, p, ImVec2(a.x, a.y + pad + 44), b);
  } else if (s->State == kStateConnecting) {
    // The track is at most 360 wide and centred: between 234 and 1190 it starts at (234 + 1190 -
    // 360) / 2 = 532.
    float w = std::min(360.0f, b.x - a.x - 2 * pad);
    ImVec2 t((a.x + b.x - w) / 2, (a.y + b.y) / 2);
    renderThinTrack(f, "connect-" + s->ID, t, w, s->ConnectProgress, 4, p.SubSheet, p.Live);
    ImVec2 ts = f.Measure(s->StepText, 12);
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, t.y + 14), s->StepText, 12, p.TextSecondary);
  } else if (s->State == kStateDisconnected && !s->ErrorMsg.empty()) {
    ImVec2 ts = f.Measure(s->ErrorMsg, 12);
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, (a.y + b.y) / 2), s->ErrorMsg, 12, p.Vermilion);
  }
}

// Draws a centred card with two buttons while the tab lives in its own window. One raises that
// window; the other drops DetachedWin, after which inMainWindow holds and View draws the session
// itself from the next frame.
static void renderDetachedPlaceholderIsland(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p,
                                            ImVec2 a, ImVec2 b) {
  std::string title = s->Title + " · 独立窗口运行中";
  float w = std::min(400.0f, b.x - a.x - 64);
  // Padding twice, title, gap and button add up to 110. The button position below repeats 22 + 20
  // + 14, so both lines must change together.
  float h = 22 * 2 + 20 + 14 + 32;
  ImVec2 ca((a.x + b.x - w) / 2, (a.y + b.y - h) / 2), cb(ca.x + w, ca.y + h);
  f.DL()->AddRectFilled(ca, cb, Col(p.SubSheet), 12);
  f.TextClipped(ImVec2(ca.x + 26, ca.y + 22), title, 14, p.TextPrimary, w - 52, false, 600);
  float bx = ca.x + 26, by = ca.y + 22 + 20 + 14;
  // The extra 28 is 14 on either side of the text, matching the text start at bx + 14. The second
  // button does the same with 30 and 15.
  float w1 = f.Measure("定位窗口", 12).x + 28;
  auto h1 = f.Button("det-focus-" + s->ID, ImVec2(bx, by), ImVec2(bx + w1, by + 32), {});
  f.DL()->AddRect(ImVec2(bx, by), ImVec2(bx + w1, by + 32), Col(p.BorderStrong), 7);
  f.Text(ImVec2(bx + 14, by + 8), "定位窗口", 12, p.TextPrimary);
  if (h1.clicked && s->DetachedWin && !s->DetachedWin->Destroyed()) {
    s->DetachedWin->Show();
    s->DetachedWin->Focus();
  }
  float bx2 = bx + w1 + 10, w2 = f.Measure("合并回主窗口", 12).x + 30;
  auto h2 = f.Button("det-dock-" + s->ID, ImVec2(bx2, by), ImVec2(bx2 + w2, by + 32), {});
  f.DL()->AddRectFilled(ImVec2(bx2, by), ImVec2(bx2 + w2, by + 32), Col(p.InvertBg), 7);
  f.Text(ImVec2(bx2 + 15, by + 8), "合并回主窗口", 12, p.InvertFg, false, 600);
  if (h2.clicked) s->DetachedWin.reset();
  (void)c;
}

// The side tray: hub sections and the open sessions.
static void renderRecessedTray(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  float x = a.x + 10, w = b.x - a.x - 20, y = a.y + 4;
  for (int i = 0; i < 3; i++) {
    std::string meta;
    if (i == 0) meta = std::to_string(c.Connections.size());
    if (i == 1) meta = std::to_string(c.SSHKeys.size());
    if (i == 2) meta = std::to_string(c.ForwardRules.size());
    bool active = c.ActiveTabIdx == 0 && c.HubSection == i;
    y += renderDizarTrayNavRow(
             f, "tray-hub-" + std::to_string(i), kHubSections[i].icon, kHubSections[i].label, meta, active, p,
             [&c, i] {
               // Both switches are needed: from a session tab, changing the section alone would
               // leave that session on the stage.
               c.SwitchActiveTab(0);
               c.SwitchHubSection(i);
             },
             ImVec2(x, y), w) +
         2;
  }
  if (c.Sessions.empty()) return;
  y += 10;
  f.DL()->AddLine(ImVec2(x + 4, y), ImVec2(x + w - 4, y), Col(p.BorderSubtle));
  y += 10;
  // With b.y at 790, the last row starts above 750; sessions after it are not listed.
  for (std::size_t i = 0; i < c.Sessions.size() && y < b.y - 40; i++) {
    const auto& s = c.Sessions[i];
    bool active = c.ActiveTabIdx == int(i) + 1;
    int idx = int(i) + 1;
    y += renderDizarTrayNavRow(f, "tray-sess-" + s->ID, s->IsLocal ? &theme::IconTerminal : &theme::IconServer,
                               s->Title, s->RTTText, active, p, [&c, idx] { c.SwitchActiveTab(idx); }, ImVec2(x, y), w) +
         2;
  }
}

// Fills the bar from both ends: the name and the tabs move x to the right, and the icon buttons
// move bx to the left.
static void renderSeamlessTopBar(Controller& c, Frame& f, const Palette& p, float h) {
  float x = 16, mid = h / 2;
  f.Icon(theme::IconTerminal, ImVec2(x + 8, mid), 16, p.Accent);
  x += 24;
  f.Text(ImVec2(x, mid - 8), "Velmora", 13.5f, p.TextPrimary, false, 600);
  x += f.Measure("Velmora", 13.5f).x + 18;
  ImDrawList* dl = f.DL();
  // Takes the click area first, then paints the background, icon and label over one another, and
  // finally moves x past the tab. The width is the text plus 40, capped at 180; a longer label is
  // clipped.
  auto tab = [&](const std::string& key, const std::string& label, const theme::Icon& icon, bool active, int idx) {
    float w = std::min(180.0f, f.Measure(label, 12).x + 40);
    ImVec2 a(x, mid - 14), b(x + w, mid + 14);
    auto hit = f.Button(key, a, b, label);
    if (active) dl->AddRectFilled(a, b, Col(p.Island), 8);
    else if (hit.hovered) dl->AddRectFilled(a, b, Col(p.Hover), 8);
    if (active) dl->AddRect(a, b, Col(p.BorderIsland), 8);
    f.Icon(icon, ImVec2(a.x + 15, mid), 13, active ? p.Accent : p.TextSecondary);
    f.TextClipped(ImVec2(a.x + 28, mid - 7.5f), label, 12, active ? p.TextPrimary : p.TextSecondary, w - 36, false,
                  active ? 500 : 400);
    if (hit.clicked) c.SwitchActiveTab(idx);
    x = b.x + 4;
  };
  tab("tab-hub", "主机", theme::IconGrid, c.ActiveTabIdx == 0, 0);
  for (std::size_t i = 0; i < c.Sessions.size() && x < f.Width - 200; i++) {
    const auto& s = c.Sessions[i];
    tab("tab-" + s->ID, s->Title, s->IsLocal ? theme::IconTerminal : theme::IconServer, c.ActiveTabIdx == int(i) + 1,
        int(i) + 1);
  }
  // Each button is 30 wide with a gap of 4, so the calls below run from right to left. At a width
  // of 1200 the settings button starts at 1158 and the next one at 1124.
  float bx = f.Width - 12 - 30;
  auto iconBtn = [&](const std::string& key, const theme::Icon& icon, const std::string& tip, bool active) {
    ImVec2 a(bx, mid - 15), b(bx + 30, mid + 15);
    auto hit = f.Button(key, a, b, tip);
    if (hit.hovered || active) dl->AddRectFilled(a, b, Col(active ? p.AccentSoft : p.Hover), 7);
    f.Icon(icon, ImVec2(bx + 15, mid), 15, active ? p.Accent : p.TextSecondary);
    bx -= 34;
    return hit.clicked;
  };
  if (iconBtn("topbar-settings", theme::IconSliders, "设置 (Ctrl+,)", c.SettingsOpen)) c.OpenSettings();
  if (iconBtn("topbar-wing", theme::IconPanelLeft, "侧栏 (Ctrl+B)", c.ShowWing)) c.ShowWing = !c.ShowWing;
}

// The drawer flag belongs to View, which draws the sheet after this bar, so a click here opens it
// in the same frame.
static void renderCompactTopBar(Controller& c, Frame& f, const Palette& p, bool& drawer, float h) {
  float mid = h / 2;
  if (compactIconButton(f, "compact-nav", "导航", theme::IconPanelLeft, drawer, p, ImVec2(8, mid - 22)).clicked) {
    drawer = !drawer;
  }
  auto s = c.ActiveSession();
  // Without an active session the title is the hub section's label, limited to a valid index as in
  // renderHubIsland.
  std::string title = s ? s->Title : kHubSections[(c.HubSection == 1 || c.HubSection == 2) ? c.HubSection : 0].label;
  f.TextClipped(ImVec2(60, mid - 8), title, 13.5f, p.TextPrimary, f.Width - 120, false, 600);
  if (compactIconButton(f, "compact-settings", "设置 (Ctrl+,)", theme::IconSliders, c.SettingsOpen, p,
                        ImVec2(f.Width - 52, mid - 22))
          .clicked) {
    c.OpenSettings();
  }
}

// Offers the same targets as the tray, without counts or a height limit. Picking one also clears
// the drawer flag, so the sheet does not stay over the chosen stage.
static void renderCompactNavigation(Controller& c, Frame& f, const Palette& p, bool& drawer) {
  renderModalShell(f, &drawer, 420, p, [&](float width) {
    ImVec2 origin = ImGui::GetCursorScreenPos();
    float y = origin.y + 14, x = origin.x + 14, w = width - 28;
    for (int i = 0; i < 3; i++) {
      bool active = c.ActiveTabIdx == 0 && c.HubSection == i;
      y += renderDizarTrayNavRow(
               f, "sheet-hub-" + std::to_string(i), kHubSections[i].icon, kHubSections[i].label, "", active, p,
               [&c, &drawer, i] {
                 c.SwitchActiveTab(0);
                 c.SwitchHubSection(i);
                 drawer = false;
               },
               ImVec2(x, y), w) +
           2;
    }
    for (std::size_t i = 0; i < c.Sessions.size(); i++) {
      int idx = int(i) + 1;
      y += renderDizarTrayNavRow(f, "sheet-sess-" + c.Sessions[i]->ID, &theme::IconTerminal, c.Sessions[i]->Title, "",
                                 c.ActiveTabIdx == idx, p,
                                 [&c, &drawer, idx] {
                                   c.SwitchActiveTab(idx);
                                   drawer = false;
                                 },
                                 ImVec2(x, y), w) +
           2;
    }
    // The rows sit at absolute positions, so this item claims their height in ImGui's layout. The
    // top margin of 14 is already part of y - origin.y; 12 is added below.
    ImGui::Dummy(ImVec2(width, y - origin.y + 12));
  });
}

static void renderAllModals(Controller& c, Frame& f, const Palette& p) {
  renderModalShell(
      f, &c.SettingsOpen, 760, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        f.Text(ImVec2(o.x + 22, o.y + 18), "设置", 15, p.TextPrimary, false, 600);
        if (closeButton(f, "settings-close", "关闭", 28, p, ImVec2(o.x + width - 22 - controlSize(f, 28), o.y + 14)).clicked) {
          c.SettingsOpen = false;
        }
        ImGui::Dummy(ImVec2(width, 420));
      },
      "设置");
  if (c.PendingCloseGuard) {
    // The guard has no flag of its own, so the shell gets a local one, and the guard is reset
    // below when the shell clears it.
    bool open = true;
    // Copied, because confirming resets PendingCloseGuard and still needs OnConfirm afterwards.
    auto guard = *c.PendingCloseGuard;
    renderModalShell(
        f, &open, 420, p,
        [&](float width) {
          ImVec2 o = ImGui::GetCursorScreenPos();
          f.Text(ImVec2(o.x + 22, o.y + 20), guard.Title, 14, p.TextPrimary, false, 600);
          f.Text(ImVec2(o.x + 22, o.y + 48), guard.Message, 12, p.TextSecondary);
          float bw = f.Measure(guard.ConfirmLabel, 12).x + 30;
          ImVec2 a(o.x + width - 22 - bw, o.y + 84), b(a.x + bw, a.y + 32);
          auto hit = f.Button("guard-confirm", a, b, {});
          f.DL()->AddRectFilled(a, b, Col(p.InvertBg), 7);
          f.Text(ImVec2(a.x + 15, a.y + 8), guard.ConfirmLabel, 12, p.InvertFg, false, 600);
          ImGui::Dummy(ImVec2(width, 132));
          if (hit.clicked) {
            // Cleared before the callback, so that a new guard set by OnConfirm is not wiped by
            // this reset.
            c.PendingCloseGuard.reset();
            if (guard.OnConfirm) guard.OnConfirm();
          }
        },
        guard.Title);
    if (!open) c.PendingCloseGuard.reset();
  }
}

// Draws one frame: reads the state, applies the shortcuts, then draws the regions. Values held in
// constants, such as focus and trayShown, keep their value when a shortcut changes the state
// behind them, so those changes reach the layout in the next frame.
void Controller::View(Frame& f) {
  // 1-2. Palette, fonts and zoom.
  const bool dark = isDark();
  const Palette pal = workspacePalette(dark);
  theme::ApplyPaletteWithFontFamily(f, uiFontFamily(), pal);
  // A preference outside 0.8 to 1.5, including 0, leaves the frame's zoom as it was.
  if (Prefs.UIZoom >= 0.8f && Prefs.UIZoom <= 1.5f) f.Zoom = Prefs.UIZoom;
  // 3. Session, backdrop and surface palette. Without native materials the
  // window is solid; a wallpaper needs the wallpaper layer to be loaded.
  auto sess = ActiveSession();
  const theme::BackdropConfig& bd = Prefs.Backdrop ? *Prefs.Backdrop : *SharedDefaultBackdrop();
  const bool blurred = theme::IsWindowBlur(bd.Mode, theme::backdropPlatform());
  // Two palettes are in use from here on: surface carries the backdrop opacities for the bars,
  // tray and stage, while toasts, sheet and modals take pal.
  const Palette surface = pal.WithSurfaceOpacity(blurred, bd.ChassisOpacity, bd.IslandOpacity);
  // 4. Focus, width, tray.
  const bool focus = FocusMode && inMainWindow(sess);
  // Outside a frame the width counts as 0, which selects the narrow layout and hides the tray.
  const float width = f.InFrame ? f.Width : 0;
  const bool narrow = width < 820;
  const bool trayShown = ShowWing && width >= 820 && !focus;

  // 5. Root column.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(f.Width, f.Height));
  // Begin reads the padding, so it has to be pushed before Begin; with zero padding the content
  // reaches the window edges.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The root covers the whole window, so it must not come to the front when clicked, or it would
  // hide other ImGui windows. Its background is off because the chassis colour is painted by hand
  // below.
  ImGui::Begin("workspace-root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoNavFocus);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(f.Width, f.Height), Col(surface.Chassis));

  // 6. Drawer flag.
  bool& drawer = f.Local("compact-navigation", false);
  // Cleared here so that a sheet left open does not reappear when the window becomes narrow again
  // or focus mode ends.
  if (width >= 820 || focus) drawer = false;

  // 7. Telemetry target.
  bool target = sess && (trayShown || ServerInfoModalOpen || (narrow && drawer));
  // Null when none of the places listed above is showing. The drawer is read before the shortcuts
  // run, so opening it with Ctrl+B changes the target one frame later.
  visibleMetrics.store(target ? sess.get() : nullptr);

  // 8. Shortcuts (bound every frame; toggles ignore auto-repeat).
  if (ctrlKey(SDL_SCANCODE_K, true)) {
    CmdPaletteOpen = !CmdPaletteOpen;
    CmdPaletteCursor = 0;
  }
  if (ctrlKey(SDL_SCANCODE_J, false)) SnippetDrawerOpen = !SnippetDrawerOpen;
  if (ctrlShiftKey(SDL_SCANCODE_A, false)) {
    AICopilotOpen = !AICopilotOpen;
    // Opening the copilot closes the inline assistant; closing it does not bring the inline one
    // back.
    if (AICopilotOpen) AIInlineOpen = false;
  }
  if (sess && !SettingsOpen && ctrlKey(SDL_SCANCODE_I, false)) AIInlineOpen = !AIInlineOpen;
  // The same key drives whichever navigation fits the width: the sheet below 820, the tray from
  // there on.
  if (!focus && ctrlKey(SDL_SCANCODE_B, true)) {
    if (narrow) drawer = !drawer;
    else ShowWing = !ShowWing;
  }
  if (ctrlKey(SDL_SCANCODE_T, true)) OpenLocalShellTab(Prefs.LocalDefaultDir);
  if (ctrlKey(SDL_SCANCODE_N, true)) HostModalOpen = true;
  if (ctrlKey(SDL_SCANCODE_COMMA, true)) OpenSettings();
  // Find needs a session and stage mode 0, or mode 1 when the window is wide enough.
  if (sess && (StageMode == 0 || (StageMode == 1 && !narrow)) && ctrlKey(SDL_SCANCODE_F, true)) {
    TermFindOpen = !TermFindOpen;
  }
  // Ctrl+S (editor save), Ctrl+Shift+D / E (split), Ctrl+Shift+Enter (pane
  // zoom) and Ctrl+Shift+N (pop-out) act on the session's editor, pane tree
  // and pop-out window; their handlers hook in here with those views.
  if (sess && ctrlShiftKey(SDL_SCANCODE_Z, false) && inMainWindow(sess)) toggleFocusMode();
  // Splitting and pane zoom are limited to tabs in the main window, so a popped-out session does
  // not react to keys pressed here.
  if (sess && inMainWindow(sess) && ctrlShiftKey(SDL_SCANCODE_D, false)) SplitSessionPane(sess, 0);
  if (sess && inMainWindow(sess) && ctrlShiftKey(SDL_SCANCODE_E, false)) SplitSessionPane(sess, 1);
  if (sess && inMainWindow(sess) && ctrlShiftKey(SDL_SCANCODE_RETURN, false)) TogglePaneZoom(sess);
  // ImGuiKey values are not scancodes, so GetKeyIndex translates this one first. The test uses the
  // focus value from the start of the frame, so the bars return in the next one.
  if (focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) FocusMode = false;

  // 9. Children: top region.
  float top = 0;
  if (focus) {
    top = workspaceTopBarHeight(f.TitleBar, 18);
  } else if (narrow) {
    top = workspaceTopBarHeight(f.TitleBar, 52);
    renderCompactTopBar(*this, f, surface, drawer, top);
  } else {
    top = workspaceTopBarHeight(f.TitleBar, 42);
    renderSeamlessTopBar(*this, f, surface, top);
  }

  // Stage row.
  float x0 = 0;
  const float trayW = 224;
  if (trayShown) {
    // The animated factor scales the tray width and the stage's left edge together: at 0.5 both
    // are at 112, so no gap opens between them.
    float trayAlpha = f.Animate("tray-width", 1.0f, 200);
    renderRecessedTray(*this, f, surface, ImVec2(0, top), ImVec2(trayW * trayAlpha, f.Height - 10));
    x0 = trayW * trayAlpha;
  } else {
    // Keeps the animation heading back to 0 while the tray is hidden. The result is unused, as the
    // stage takes the full width at once.
    f.Animate("tray-width", 0.0f, 155);
  }
  // The tray supplies the left margin when shown; otherwise it is 10. In a window of 1200 by 800
  // with the tray fully open, the island runs from 224 to 1190 and down to 790.
  ImVec2 ia(x0 + (trayShown ? 0 : 10), top), ib(f.Width - 10, f.Height - 10);
  // A window too small to leave an area larger than 4 each way gets no stage, which avoids drawing
  // inverted rectangles.
  if (ib.x > ia.x + 4 && ib.y > ia.y + 4) {
    // The shadow is painted before the island, so just the part below its edge shows: 6 in the
    // dark palette, 3.6 in the light one.
    const float shY = pal.Dark ? 10 : 6;
    dl->AddRectFilled(ImVec2(ia.x + 2, ia.y + shY), ImVec2(ib.x - 2, ib.y + shY * 0.6f),
                      pal.Dark ? IM_COL32(0, 0, 0, 40) : IM_COL32(24, 24, 27, 10), 14);
    dl->AddRectFilled(ia, ib, Col(surface.Island), 14);
    // The warning border needs a session tab as well as broadcast mode; the hub keeps the normal
    // border.
    if (BroadcastMode && ActiveTabIdx > 0) {
      dl->AddRect(ia, ib, Col(pal.Vermilion), 14, 0, 1.5f);
    } else {
      dl->AddRect(ia, ib, Col(surface.BorderIsland), 14);
    }
    // Keeps stage content inside the island, also while it slides in. The matching pop must stay
    // within this block.
    dl->PushClipRect(ia, ib, true);
    if (sess) {
      if (inMainWindow(sess)) renderSessionIsland(*this, f, sess, surface, ia, ib);
      else renderDetachedPlaceholderIsland(*this, f, sess, surface, ia, ib);
    } else {
      renderHubIsland(*this, f, surface, ia, ib);
    }
    dl->PopClipRect();
  }
  // ImGui requires End for each Begin, whatever Begin returned, and the pushed style has to be
  // popped too.
  ImGui::End();
  ImGui::PopStyleVar();

  // Toasts, navigation sheet, modals.
  renderToastOverlay(f, Toasts, [this](const std::string& id) { DismissToast(id); }, pal);
  // Reads the flag after the shortcuts and the top bar may have changed it, so the sheet opens
  // without a frame of delay.
  if (narrow && drawer) renderCompactNavigation(*this, f, pal, drawer);
  renderAllModals(*this, f, pal);
}

}  // namespace workspace
