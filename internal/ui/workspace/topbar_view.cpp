// The wide top bar with the tab strip, the small-window top bar and the
// navigation sheet.
#include <algorithm>

#include <imgui.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/primitives.h"
#include "internal/ui/workspace/views.h"

namespace workspace {

using theme::Palette;

void renderSeamlessTopBar(Controller& c, Frame& f, const Palette& p, float h) {
  float x = 16, mid = h / 2;
  f.Icon(theme::IconTerminal, ImVec2(x + 8, mid), 16, p.Accent);
  x += 24;
  f.Text(ImVec2(x, mid - 8), "Velmora", 13.5f, p.TextPrimary, false, 600);
  x += f.Measure("Velmora", 13.5f).x + 18;
  ImDrawList* dl = f.DL();
  // Draws one tab at x and moves x past it with a gap of 4, so the order of calls is the order on
  // screen.
  auto tab = [&](const std::string& key, const std::string& label, const theme::Icon& icon, bool active, int idx) {
    // A label measuring 100 gives a tab of 140; one measuring 200 is capped at 180 and its text
    // clipped to 144.
    float w = std::min(180.0f, f.Measure(label, 12).x + 40);
    ImVec2 a(x, mid - 14), b(x + w, mid + 14);
    // The hit test runs before the drawing because its hover state picks the background.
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
  // Tab index 0 is the hub, so session i has index i + 1. The loop ends at the first tab that
  // would start within 200 of the right edge; later sessions get no tab here.
  for (std::size_t i = 0; i < c.Sessions.size() && x < f.Width - 200; i++) {
    const auto& s = c.Sessions[i];
    tab("tab-" + s->ID, s->Title, s->IsLocal ? theme::IconTerminal : theme::IconServer, c.ActiveTabIdx == int(i) + 1,
        int(i) + 1);
  }
  // Buttons are laid out from right to left: the first starts 42 from the right edge, and each
  // call moves bx by 34, the button's 30 plus a gap of 4. The call order therefore puts settings
  // outermost.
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

void renderCompactTopBar(Controller& c, Frame& f, const Palette& p, bool& drawer, float h) {
  float mid = h / 2;
  if (compactIconButton(f, "compact-nav", "导航", theme::IconPanelLeft, drawer, p, ImVec2(8, mid - 22)).clicked) {
    drawer = !drawer;
  }
  auto s = c.ActiveSession();
  // Without a session the hub section names the bar. Any value other than 1 or 2 falls back to
  // section 0, which keeps the index within the table.
  std::string title = s ? s->Title : kHubSections[(c.HubSection == 1 || c.HubSection == 2) ? c.HubSection : 0].label;
  // The title starts at 60 and leaves the same space on the right for the settings button.
  f.TextClipped(ImVec2(60, mid - 8), title, 13.5f, p.TextPrimary, f.Width - 120, false, 600);
  if (compactIconButton(f, "compact-settings", "设置 (Ctrl+,)", theme::IconSliders, c.SettingsOpen, p,
                        ImVec2(f.Width - 52, mid - 22))
          .clicked) {
    c.OpenSettings();
  }
}

void renderCompactNavigation(Controller& c, Frame& f, const Palette& p, bool& drawer) {
  renderModalShell(f, &drawer, 420, p, [&](float width) {
    ImVec2 origin = ImGui::GetCursorScreenPos();
    float y = origin.y + 14, x = origin.x + 14, w = width - 28;
    for (int i = 0; i < 3; i++) {
      bool active = c.ActiveTabIdx == 0 && c.HubSection == i;
      // The row function returns the height it used, so y advances by that plus a gap of 2 and the
      // next row starts below.
      y += renderDizarTrayNavRow(
               f, "sheet-hub-" + std::to_string(i), kHubSections[i].icon, kHubSections[i].label, "", active, p,
               [&c, &drawer, i] {
                 // A hub row counts as active only while tab 0 is selected, so choosing a section
                 // also leaves the current session.
                 c.SwitchActiveTab(0);
                 c.SwitchHubSection(i);
                 drawer = false;
               },
               ImVec2(x, y), w) +
           2;
    }
    for (std::size_t i = 0; i < c.Sessions.size(); i++) {
      int idx = int(i) + 1;
      // The callback copies idx, since the loop variable has moved on by the time a later row is
      // drawn, but refers to drawer so that a choice closes the caller's sheet.
      y += renderDizarTrayNavRow(f, "sheet-sess-" + c.Sessions[i]->ID, &theme::IconTerminal, c.Sessions[i]->Title, "",
                                 c.ActiveTabIdx == idx, p,
                                 [&c, &drawer, idx] {
                                   c.SwitchActiveTab(idx);
                                   drawer = false;
                                 },
                                 ImVec2(x, y), w) +
           2;
    }
    // Rows are placed at computed positions, so this item tells ImGui the height they cover,
    // including 14 above and 12 below.
    ImGui::Dummy(ImVec2(width, y - origin.y + 12));
  });
}

}  // namespace workspace
