/*
 * Draws the side tray as one column of rows: three hub sections with their record counts, then,
 * below a divider, the open sessions. Each row returns its height, which is added to y with a gap
 * of 2, so the layout follows the drawing order. Clicks go through callbacks to the controller,
 * whose active tab and hub section also decide which row is highlighted.
 */
#include <algorithm>

#include <imgui.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/primitives.h"
#include "internal/ui/workspace/views.h"

namespace workspace {

using theme::Palette;

// The side tray: hub sections and the open sessions.
void renderRecessedTray(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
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
  for (std::size_t i = 0; i < c.Sessions.size() && y < b.y - 40; i++) {
    const auto& s = c.Sessions[i];
    // Tab 0 is the hub, so the session at index 2 is tab 3.
    bool active = c.ActiveTabIdx == int(i) + 1;
    int idx = int(i) + 1;
    y += renderDizarTrayNavRow(f, "tray-sess-" + s->ID, s->IsLocal ? &theme::IconTerminal : &theme::IconServer,
                               s->Title, s->RTTText, active, p, [&c, idx] { c.SwitchActiveTab(idx); }, ImVec2(x, y), w) +
         2;
  }
}

}  // namespace workspace
