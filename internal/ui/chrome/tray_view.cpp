// The side tray: the hub face (navigation, host groups and folders, status
// panel) and the session face (open sessions, forward rules, telemetry dock).
#include <algorithm>
#include <cstdio>

#include <imgui.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/navigation.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/chrome/topbar.h"
#include "internal/vault/vault.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// A small heading ("导航", "分组", "会话") with padding 0/8/4/8; returns its height.
float heading(Frame& f, ImVec2 pos, std::string_view text, const Palette& p) {
  f.Text(ImVec2(pos.x + 8, pos.y), text, 11, p.TextMuted, false, 500);
  // Only the 11 px text grows with the zoom; the 2 and 4 below it stay fixed. At zoom 1 the caller
  // moves down 17, at zoom 2 it moves 28.
  return 11 * f.Zoom + 2 + 4;
}

// A vertical scroll area [a, b] whose content `body` draws from its top-left
// and returns the content height.
void scrollArea(const char* id, ImVec2 a, ImVec2 b, const std::function<float(ImVec2 origin, float width)>& body) {
  // An area under one pixel wide or high is skipped before anything is pushed or begun, so `body`
  // does not run in that case. This happens when a short window leaves no room above the status
  // panel or dock.
  if (b.x - a.x < 1 || b.y - a.y < 1) return;
  ImGui::SetCursorScreenPos(a);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4);
  ImGui::BeginChild(id, ImVec2(b.x - a.x, b.y - a.y), false, ImGuiWindowFlags_NoBackground);
  // The cursor's screen position already includes the scroll offset, so a body that places
  // everything relative to `origin` moves with the scroll.
  ImVec2 origin = ImGui::GetCursorScreenPos();
  float h = body(origin, b.x - a.x);
  // The body draws at absolute positions, so its height is declared here: the cursor goes back to
  // the start and one Dummy spans the height returned. A body that returns too little cuts off the
  // end of the scroll range.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(1, std::max(1.0f, h)));
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
}

}  // namespace

// ---- host-group navigation ----

float renderHostGroups(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width,
                       const std::function<void()>& afterChoice) {
  // Lays the rows out from `pos` downward with a running `y` and returns the height used, so the
  // caller can continue below. `afterChoice` may be null, as in the hub tray; the navigation sheet
  // passes a callback that closes it. The row callbacks capture locals by reference, so they must
  // run before this function returns.
  const HostGroupCounts& counts = currentHostGroupCounts(c);
  const bool onlyFav = c.OnlyFavorites;
  auto after = [&afterChoice] {
    if (afterChoice) afterChoice();
  };
  float y = pos.y;
  // 1. Header with the new-folder button.
  {
    // The button sets the header's height and the title is centred on it, so both stay on one line
    // when controlSize changes the button.
    const float bw = controlSize(f, 20), bh = controlSize(f, 20);
    float mid = y + bh / 2;
    f.Text(ImVec2(pos.x + 8, textTop(f, mid, 11)), "分组", 11, p.TextMuted, false, 500);
    ImVec2 a(pos.x + width - 8 - bw, y), b(a.x + bw, y + bh);
    auto hit = f.Button("tray-new-folder", a, b, "新建主机分组");
    pressBox(f, "tray-new-folder", hit, a, b, 4, hit.hovered ? p.Hover : Color{});
    f.Icon(theme::IconFolderPlus, ImVec2((a.x + b.x) / 2, mid), 12, p.TextMuted);
    if (hit.clicked) {
      newFolderFromTray(c);
      after();
    }
    y += bh + 4;
  }
  // Draws one row at the current `y` and moves `y` past it plus a 2 px gap. The indent is taken
  // off the width too, so indented rows still end at the same right edge.
  auto row = [&](const std::string& key, const theme::Icon* icon, const std::string& label, int count, bool selected,
                 const std::function<void()>& click, float indent) {
    char num[16];
    std::snprintf(num, sizeof num, "%d", count);
    y +=
        renderDizarTrayNavRow(f, key, icon, label, num, selected, p, click, ImVec2(pos.x + indent, y), width - indent) +
        2;
  };
  // 2. All hosts.
  row(
      "grp-all", nullptr, "全部主机", counts.total, allHostsSelected(c),
      [&] {
        chooseAllHosts(c);
        after();
      },
      0);
  // 3. Favourites.
  if (counts.favourites > 0 || onlyFav) {
    row(
        "grp-fav", &theme::IconStar, "收藏", counts.favourites, onlyFav,
        [&] {
          toggleOnlyFavorites(c);
          after();
        },
        0);
  }
  // 4. Folder tree.
  for (const FolderRow& r : folderTreeRows(c)) {
    const core::Folder& fd = *r.folder;
    // 10 px per level: a folder at depth 2 starts 20 px in. A folder with children then gives the
    // expander's width from its own row, so the two click areas sit side by side.
    float indent = float(r.depth) * 10;
    float x = pos.x + indent;
    if (r.hasChildren) {
      const float ew = controlSize(f, 18), eh = controlSize(f, 26);
      // The row height is needed before the row is drawn, to centre the expander beside it. It has
      // to match the height renderDizarTrayNavRow gives its rows.
      const float rowH = controlSize(f, 31);
      ImVec2 a(x, y + (rowH - eh) / 2), b(x + ew, a.y + eh);
      const std::string key = "fld-exp-" + fd.ID;
      auto hit = f.Button(key, a, b, "下级分组 " + fd.Name);
      pressBox(f, key, hit, a, b, 4, hit.hovered ? p.Hover : Color{});
      f.Icon(r.collapsed ? theme::IconChevronRight : theme::IconChevronDown, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2),
             10.5f, p.TextMuted);
      // Folding a branch is not a choice of hosts, so `after` is not called and a navigation sheet
      // stays open.
      if (hit.clicked) toggleFolderCollapsed(c, fd.ID);
      indent += ew;
    }
    // A folder without an entry in the map is shown with a count of 0.
    auto it = counts.perFolder.find(fd.ID);
    std::string id = fd.ID;
    row(
        "fld-" + fd.ID, &theme::IconFolder, fd.Name, it == counts.perFolder.end() ? 0 : it->second,
        c.ActiveFolderID == fd.ID,
        [&c, id, &after] {
          chooseFolder(c, id);
          after();
        },
        indent);
  }
  // 5. Groups.
  for (std::size_t i = 0; i < counts.groups.size(); i++) {
    // Every name in `groups` must also be a key of `perGroup`, since `at` throws for a missing
    // one. The widget key comes from the position in the list, not from the name.
    const std::string& g = counts.groups[i];
    char key[32];
    std::snprintf(key, sizeof key, "grp-%d", int(i));
    row(
        key, nullptr, g, counts.perGroup.at(g), hostGroupSelected(c, g),
        [&c, g, &after] {
          chooseHostGroup(c, g);
          after();
        },
        0);
  }
  return y - pos.y;
}

// ---- hub status ----

bool hubStatusMetric(Frame& f, std::string_view key, std::string_view label, std::string_view hint,
                     const theme::Icon& icon, std::int64_t value, const Palette& p, bool selected, ImVec2 a, ImVec2 b) {
  auto hit = f.Button(key, a, b, hint);
  Color bg = p.SubSheet;
  // Selected or pressed wins over hovered or focused, so the tile of the section on show keeps its
  // accent under the pointer.
  if (selected || hit.pressed)
    bg = p.AccentSoft;
  else if (hit.hovered || hit.focused)
    bg = p.Dock;
  pressBox(f, key, hit, a, b, 6, bg);
  // 7 px of padding on both sides. An 86 px tile leaves w = 72; the number is clipped at 58, which
  // keeps 14 for the 11 px icon and a 3 px gap.
  float x = a.x + 7, w = b.x - a.x - 14;
  float top = a.y + 6;
  char num[24];
  std::snprintf(num, sizeof num, "%lld", static_cast<long long>(value));
  f.TextClipped(ImVec2(x, top), num, 16, p.TextPrimary, w - 14, false, 600);
  f.Icon(icon, ImVec2(x + w - 5.5f, top + 16 * f.Zoom / 2 + 1), 11, p.TextMuted);
  f.TextClipped(ImVec2(x, top + 16 * f.Zoom + 4), label, 10.5f, p.TextSecondary, w);
  return hit.clicked;
}

namespace {

// The status panel at the bottom of the hub tray; drawn upward from `bottom`.
float hubStatusHeight(const Frame& f) { return 9 + 15 + 8 + (13 + 6) + 8 + controlSize(f, 52) + 9; }

void renderHubStatus(Controller& c, Frame& f, const Palette& p, ImVec2 a, float width) {
  // No vault counts as locked, and the test order keeps IsLocked from being called through a null
  // pointer.
  const bool locked = !c.Vault || c.Vault->IsLocked();
  const std::string state = locked ? "已锁定" : "已解锁";
  const theme::Icon& lock = locked ? theme::IconLock : theme::IconUnlock;
  const Color strong = locked ? p.Vermilion : p.Live, soft = locked ? p.VermilionSoft : p.LiveSoft;
  ImDrawList* dl = f.DL();
  // hubStatusHeight adds up the same steps that `y` takes below: 9, 15 + 8, 13 + 6, 8, the tile
  // and 9, so 68 plus the tile height. A step changed here must be changed there too, or the tiles
  // no longer fit the panel.
  const float h = hubStatusHeight(f);
  ImVec2 b(a.x + width, a.y + h);
  dl->AddRectFilled(a, b, Col(p.Island), 10);
  dl->AddRect(a, b, Col(p.BorderIsland), 10);
  float x = a.x + 9, w = width - 18, y = a.y + 9;
  // a. Title.
  f.Text(ImVec2(x + 2, y), "状态", 11.5f, p.TextSecondary, false, 600);
  y += 15 + 8;
  // b. Vault row.
  {
    float mid = y + 6.5f;
    f.Icon(lock, ImVec2(x + 2 + 6.5f, mid), 13, p.TextMuted);
    f.Text(ImVec2(x + 2 + 13 + 6, textTop(f, mid, 11.5f)), "保险箱", 11.5f, p.TextSecondary);
    float tw = f.Measure(state, 10.5f).x;
    // From the left: 5 padding, a 4 px dot, a 4 px gap, the text and 5 padding. A 32 px text gives
    // a 50 px pill, set against the right edge.
    float pillW = 5 + 4 + 4 + tw + 5, pillH = 10.5f * f.Zoom + 4 + 2;
    ImVec2 pa(x + w - 2 - pillW, mid - pillH / 2), pb(x + w - 2, mid + pillH / 2);
    dl->AddRectFilled(pa, pb, Col(soft), 5);
    dl->AddCircleFilled(ImVec2(pa.x + 5 + 2, mid), 2, Col(strong));
    f.Text(ImVec2(pa.x + 5 + 4 + 4, textTop(f, mid, 10.5f)), state, 10.5f, strong, false, 500);
    y += 13 + 6;
    dl->AddLine(ImVec2(x, y), ImVec2(x + w, y), Col(p.BorderSubtle));
    y += 8;
  }
  // c. Metric tiles.
  {
    // Two equal tiles with 6 px between them: a `w` of 178 gives 86 each, and the second ends
    // exactly at x + w.
    float tileW = (w - 6) / 2, tileH = controlSize(f, 52);
    if (hubStatusMetric(f, "hub-status-keys", "密钥", "查看密钥与凭据", theme::IconKey, std::int64_t(c.SSHKeys.size()),
                        p, c.HubSection == 1, ImVec2(x, y), ImVec2(x + tileW, y + tileH))) {
      c.SwitchHubSection(1);
    }
    if (hubStatusMetric(f, "hub-status-tunnels", "活跃隧道", "查看端口转发", theme::IconRoute, ActiveTunnelCount(c), p,
                        c.HubSection == 2, ImVec2(x + tileW + 6, y), ImVec2(x + w, y + tileH))) {
      c.SwitchHubSection(2);
    }
  }
}

void renderHubTray(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  const float width = b.x - a.x;
  const float statusH = hubStatusHeight(f);
  // The panel is pinned to the bottom and the scroll area gets what remains above it, less a 10 px
  // gap.
  const float scrollBottom = b.y - statusH - 10;
  scrollArea("hub-tray-scroll", a, ImVec2(b.x, scrollBottom), [&](ImVec2 o, float w) {
    float y = o.y;
    // a. Navigation.
    y += heading(f, ImVec2(o.x, y), "导航", p);
    // Indexed like kHubSections and HubSection, so the three orders must agree. The last count
    // joins two lists: 3 forward rules and 2 proxies show as 5.
    const std::size_t counts[3] = {c.Connections.size(), c.SSHKeys.size(), c.ForwardRules.size() + c.Proxies.size()};
    for (int i = 0; i < 3; i++) {
      y += renderDizarTrayNavRow(
               f, "hub-m" + std::to_string(i), kHubSections[i].icon, kHubSections[i].label, std::to_string(counts[i]),
               c.HubSection == i, p, [&c, i] { c.SwitchHubSection(i); }, ImVec2(o.x, y), w) +
           2;
    }
    // b. Section extras.
    if (c.HubSection == 0) {
      // The last navigation row already added 2, so this makes the gap 18 in total.
      y += 18 - 2;
      y += renderHostGroups(c, f, p, ImVec2(o.x, y), w, nullptr);
    } else if (c.HubSection == 1 && c.Hooks.sidebarKeyGroups) {
      y += 18 - 2;
      y += c.Hooks.sidebarKeyGroups(f, p, ImVec2(o.x, y), w, nullptr);
    }
    return y - o.y;
  });
  renderHubStatus(c, f, p, ImVec2(a.x, b.y - statusH), width);
}

void renderSessionSidebar(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  auto& st = c.Hooks;
  const float width = b.x - a.x;
  float dockH = 0;
  // The dock is drawn before the list because its height decides where the list must end. Without
  // a hook or an active session it stays 0 and the list takes the full height, with no gap.
  if (st.sessionDock) {
    if (auto s = c.ActiveSession()) dockH = st.sessionDock(f, s, p, a, width, b.y);
  }
  const float scrollBottom = dockH > 0 ? b.y - dockH - 10 : b.y;
  scrollArea("session-tray-scroll", a, ImVec2(b.x, scrollBottom), [&](ImVec2 o, float w) {
    ImDrawList* dl = f.DL();
    float y = o.y;
    // a. Sessions.
    {
      float mid = y + 7;
      f.Text(ImVec2(o.x + 8, textTop(f, mid, 11)), "会话", 11, p.TextMuted, false, 500);
      if (c.BroadcastMode) {
        float tw = f.Measure("群发勾选", 10.5f).x;
        f.Text(ImVec2(o.x + w - 8 - tw, textTop(f, mid, 10.5f)), "群发勾选", 10.5f, p.Vermilion);
      } else {
        std::string n = std::to_string(c.Sessions.size());
        float tw = f.Measure(n, 10.5f, true).x;
        f.Text(ImVec2(o.x + w - 8 - tw, textTop(f, mid, 10.5f)), n, 10.5f, p.TextMuted, true);
      }
      y += 14 + 4;
    }
    for (std::size_t i = 0; i < c.Sessions.size(); i++) {
      SessionTabPtr s = c.Sessions[i];
      // Tab 0 is the hub, so the session at index i is tab i + 1.
      const int n = int(i) + 1;
      const bool active = c.ActiveTabIdx == n;
      const std::string key = "tray-sess-" + s->ID;
      // Two text lines with their padding: 44 px at zoom 1 and 67 at zoom 2, but never less than
      // the control height.
      const float rowH = std::max(controlSize(f, 31), 7 + 12.5f * f.Zoom + 3 + 1 + 10.5f * f.Zoom + 3 + 7);
      ImVec2 ra(o.x, y), rb(o.x + w, y + rowH);
      auto hit = f.Button(key, ra, rb, {});
      pressBox(f, key, hit, ra, rb, 8, active ? p.TrayActive : hit.hovered ? p.Hover : Color{});
      // Marker bar.
      float t = f.Animate(key + "/bar", active ? 1.0f : 0.0f, 130);
      float mid = (ra.y + rb.y) / 2;
      if (t > 0.01f)
        dl->AddRectFilled(ImVec2(ra.x, mid - 7.5f), ImVec2(ra.x + 2.5f, mid + 7.5f), ColA(p.Vermilion, t), 2);
      float x = ra.x + 2.5f + 5.5f, right = rb.x - 8;
      float line1 = ra.y + 7 + 12.5f * f.Zoom / 2 + 1;
      // Right end: check square, spinner or round-trip text.
      float endW = 0;
      if (c.BroadcastMode) {
        endW = 14;
        renderCheckSquare(f, ImVec2(right - 14, line1 - 7), s->InBroadcast, p, p.Vermilion);
      } else if (s->State == SessionState::Connecting) {
        endW = 10.5f;
        f.Spinner(ImVec2(right - 5.25f, line1), 10.5f, p.Live);
      } else if (!s->RTTText.empty()) {
        endW = f.Measure(s->RTTText, 10.5f, true).x;
        f.Text(ImVec2(right - endW, textTop(f, line1, 10.5f)), s->RTTText, 10.5f, p.TextMuted, true);
      }
      f.TextClipped(ImVec2(x, textTop(f, line1, 12.5f)), displaySessionName(s->ConnCfg, s->Title, c.PrivacyMask), 12.5f,
                    active ? p.TextPrimary : p.TextSecondary, right - x - (endW > 0 ? endW + 6 : 0), false,
                    active ? 500 : 400);
      float line2 = line1 + 12.5f * f.Zoom / 2 + 1 + 10.5f * f.Zoom / 2 + 2;
      f.TextClipped(ImVec2(x, textTop(f, line2, 10.5f)), traySessionEndpoint(c, *s), 10.5f, p.TextMuted, right - x,
                    true);
      // Handled after the row is drawn, so the whole row shows the state from before the click.
      if (hit.clicked) clickTraySession(c, n);
      y += rowH + 2;
    }
    // b. Forward rules.
    auto rules = trayForwardRules(c);
    if (!rules.empty()) {
      y += 18 - 2;
      {
        const std::string more = "管理 →";
        float mw = f.Measure(more, 10.5f).x + 8, mh = 10.5f * f.Zoom + 4 + 2;
        float mid = y + mh / 2;
        f.Text(ImVec2(o.x + 8, textTop(f, mid, 11)), "端口转发", 11, p.TextMuted, false, 500);
        ImVec2 ma(o.x + w - 8 - mw, y), mb(o.x + w - 8, y + mh);
        auto hit = f.Button("tray-tun-more", ma, mb, {});
        float s = applyPressMicro(f, "tray-tun-more", hit.pressed);
        f.Text(ImVec2(ma.x + 4 * s, textTop(f, mid, 10.5f)), more, 10.5f, p.TextMuted);
        // The hub has to be the active tab for its section to be seen, so both are switched.
        if (hit.clicked) {
          c.SwitchActiveTab(0);
          c.SwitchHubSection(2);
        }
        y += mh + 4;
      }
      for (const core::PortForwardRule* r : rules) {
        // The row works on its own copy, so the click at its end acts on the rule as it was drawn.
        const core::PortForwardRule rule = *r;
        const std::string key = "tr-pf-" + rule.ID;
        // `find` leaves the map unchanged, where `[]` would add an entry for every rule drawn. An
        // entry holding false counts as not connecting.
        auto ct = c.ConnectingTunnels.find(rule.ID);
        const bool connecting = ct != c.ConnectingTunnels.end() && ct->second;
        const bool running = forwardRuleRunning(c, rule.ID);
        const float rowH = 6 + 16 + 2 + 10.5f * f.Zoom + 3 + 6;
        ImVec2 ra(o.x, y), rb(o.x + w, y + rowH);
        const std::string route = forwardRoute(c, rule);
        // The route is also the hover text, since the second line may clip it.
        auto hit = f.Button(key, ra, rb, route);
        pressBox(f, key, hit, ra, rb, 7, hit.hovered ? p.Hover : Color{});
        float x = ra.x + 8, right = rb.x - 8, mid = ra.y + 6 + 8;
        std::string kind = "-" + rule.Kind;
        f.Text(ImVec2(x, textTop(f, mid, 10.5f)), kind, 10.5f, p.TextMuted, true, 600);
        x += f.Measure(kind, 10.5f, true).x + 6;
        if (connecting) {
          f.Spinner(ImVec2(right - 5.5f, mid), 11, p.Live);
        } else {
          // The switch just shows the state here: its result is not used, and a click on the row
          // is what reaches clickTrayForwardRule.
          renderMicroPillSwitch(f, key + "/sw", ImVec2(right - 28, mid - 8), running, p);
        }
        // The switch's 28 px are reserved even while the narrower spinner is shown, so the name's
        // clip width stays the same when connecting starts or ends.
        f.TextClipped(ImVec2(x, textTop(f, mid, 12)), rule.Name, 12, p.TextPrimary, right - 28 - 6 - x, false, 500);
        float line2 = ra.y + 6 + 16 + 2 + 10.5f * f.Zoom / 2;
        f.TextClipped(ImVec2(ra.x + 8, textTop(f, line2, 10.5f)), route, 10.5f, p.TextMuted, rb.x - ra.x - 16, true);
        if (hit.clicked) clickTrayForwardRule(c, rule);
        y += rowH + 4;
      }
    }
    return y - o.y;
  });
}

}  // namespace

void renderRecessedTray(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  // The tray fills the height below the top bar. When hidden it collapses
  // sideways: the caller passes the animated width, and the content keeps
  // its own width while it slides 12 px to the left.
  const float fullW = 220;
  // The share of the full width on show. At 110 px it is 0.5 and the content sits 6 px to the
  // left; below 11 px nothing is drawn.
  const float shown = std::clamp((b.x - a.x) / fullW, 0.0f, 1.0f);
  if (shown < 0.05f) return;
  const float shift = (1 - shown) * -12;
  // The content box is 196 px wide at any stage of the slide, and the child window clips what
  // sticks out. Its bottom comes from the frame height, 14 px above the edge; `b.y` is not used.
  ImVec2 ca(a.x + 12 + shift, a.y + 6), cb(a.x + fullW - 12 + shift, f.Height - 14);
  ImGui::SetCursorScreenPos(a);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The sizes are kept at 1 or more because ImGui reads a zero or negative child size as relative
  // to the space left. Scrolling is off here, as the faces scroll in their own areas.
  ImGui::BeginChild("left-sidebar", ImVec2(std::max(1.0f, b.x - a.x), std::max(1.0f, f.Height - a.y)), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (c.ActiveSession()) {
    renderSessionSidebar(c, f, p, ca, cb);
  } else {
    renderHubTray(c, f, p, ca, cb);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

}  // namespace workspace
