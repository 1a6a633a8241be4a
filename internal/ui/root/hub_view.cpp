// The hub stage: the host directory, keys and forwarding sections.
#include <algorithm>

#include <imgui.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/navigation.h"
#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/hub/hosts/host_views.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/root/views.h"

namespace workspace {

using theme::Palette;

// Draws the hub page chosen by HubSection in the rectangle from a to b. The slide offset is
// applied before the routing, so the three page functions share one transition and simply receive
// a moved corner. View calls this when there is no active session and has already clipped to the
// same rectangle, so a shifted page cannot paint outside the island.
void renderHubIsland(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  // The section number is part of the key, so a change from 0 to 2 asks for "hub-route-2" instead
  // of "hub-route-0".
  std::string key = "hub-route-" + std::to_string(c.HubSection);
  float alpha = 1;
  ImVec2 off = slideOffset(f, key, c.PageSlideDir, &alpha);
  // Only the top-left corner moves; b stays, so a page narrows or widens while the offset is not
  // zero.
  a.x += off.x;
  a.y += off.y;
  // Folds unknown values into the host directory: 7 or -1 becomes 0, while 1 and 2 pass through.
  int section = (c.HubSection == 1 || c.HubSection == 2) ? c.HubSection : 0;
  if (section == 0) {
    renderHostDirectoryPage(c, f, p, a, b);
    return;
  }
  if (section == 1) {
    renderVaultKeysIsland(c, f, p, a, b);
    return;
  }
  if (section == 2) {
    renderTunnelsHubIsland(c, f, p, a, b);
    return;
  }
  const float pad = compactWorkspace(f) ? 14 : 22;
  float x = a.x + pad, y = a.y + pad;
  f.Text(ImVec2(x, y), kHubSections[section].label, 16, theme::WithAlpha(p.TextPrimary, std::uint8_t(255 * alpha)),
         false, 600);
  y += 30;
  ImDrawList* dl = f.DL();
  auto row = [&](const std::string& rowKey, const std::string& title, const std::string& sub, const theme::Icon& icon) {
    ImVec2 ra(x, y), rb(b.x - pad, y + controlSize(f, 40));
    if (rb.y > b.y - 8) {
      y = b.y;
      return;
    }
    auto hit = f.Button(rowKey, ra, rb, {});
    if (hit.hovered) dl->AddRectFilled(ra, rb, Col(p.Hover), 8);
    float mid = (ra.y + rb.y) / 2;
    f.Icon(icon, ImVec2(ra.x + 16, mid), 15, p.TextSecondary);
    float tx = ra.x + 34;
    f.TextClipped(ImVec2(tx, mid - 9), title, 13, p.TextPrimary, (rb.x - tx) * 0.55f, false, 500);
    float sw = f.Measure(sub, 11.5f, true).x;
    f.Text(ImVec2(rb.x - 12 - sw, mid - 7), sub, 11.5f, p.TextMuted, true);
    dl->AddLine(ImVec2(ra.x + 8, rb.y), ImVec2(rb.x - 8, rb.y), Col(p.BorderSubtle));
    y = rb.y + 2;
  };
  for (const auto& k : c.SSHKeys)
    if (y < b.y - 8) row("key-" + k.ID, k.Name, k.Algorithm, theme::IconKey);
}

}  // namespace workspace
