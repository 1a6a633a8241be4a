// The host directory page: the title row with the host count and the page's
// commands, the input that filters the hosts and opens a quick connection,
// the tag chips, and the host table or the empty card. Also the host menu's
// copy, delete and quick-connect operations.
#include <algorithm>
#include <cstdio>
#include <limits>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/core/quickconnect.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/hub/hosts/host_views.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/store_task.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

// ---- measures ----

HostColumnTracks hostDirectoryColumns(float tableWidth) {
  // Each track is {fraction, min, fixed}. A fraction above 0 makes a flexible column with a
  // minimum; a fraction of 0 makes a column of the fixed width. The six tracks need 683 at their
  // least, plus five gaps of 12, so 743: they fit at 792 without squeezing a column below its
  // minimum. Keep that margin when changing a number here.
  if (tableWidth >= 792) {
    return {{1.12f, 125, 0}, {1.48f, 164, 0}, {0.72f, 132, 0}, {0.62f, 82, 0}, {0, 0, 100}, {0, 0, 80}};
  }
  // The four tracks need 484 plus three gaps of 12, so 520, which fits at 548. Their order is
  // name, address, route, state, and hostTableColumns matches them by position.
  if (tableWidth >= 548) return {{1.1f, 135, 0}, {1.4f, 145, 0}, {0.65f, 130, 0}, {0, 0, 74}};
  // No tracks means no column layout; hostTableColumns answers an empty list with an empty result.
  return {};
}

namespace {

// Fixed tracks take their width; the fractions share the rest, each at least
// its minimum (a track held at its minimum leaves the sharing).
std::vector<float> shareTracks(const HostColumnTracks& tracks, float width) {
  const std::size_t n = tracks.size();
  std::vector<float> w(n, 0);
  std::vector<bool> held(n, false);
  // The gaps come off first, one fewer than the tracks. The test on n keeps the unsigned n - 1
  // from wrapping around when there are no tracks.
  float free = width - 12 * float(n > 0 ? n - 1 : 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (tracks[i].fraction <= 0) {
      w[i] = tracks[i].fixed;
      held[i] = true;
      free -= w[i];
    }
  }
  // Each further round has held at least one more track, so the loop ends after at most n + 1
  // rounds. With the four tracks and width 600, 490 is left to share; the route's part would be
  // 101, so it is held at 130. The second round shares the remaining 360 as 158.4 for the name and
  // 201.6 for the address.
  for (bool again = true; again;) {
    again = false;
    float sum = 0, rest = free;
    for (std::size_t i = 0; i < n; ++i) {
      // Fixed tracks were already taken out of `free`; subtracting them here again would count
      // them twice.
      if (held[i] && tracks[i].fraction > 0) rest -= w[i];
      if (!held[i]) sum += tracks[i].fraction;
    }
    // Nothing flexible is left to share, and the division below would be by zero.
    if (sum <= 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      if (held[i]) continue;
      // When the held tracks use up the room, the others get 0 here and then their minimum, so the
      // result can be wider than `width`.
      w[i] = std::max(0.0f, rest) * tracks[i].fraction / sum;
      if (w[i] < tracks[i].min) {
        w[i] = tracks[i].min;
        held[i] = true;
        again = true;
      }
    }
  }
  return w;
}

}  // namespace

// Turns tracks into placed columns in three steps: choose which columns stand by their least
// widths, share the width among those, then move width to the name until its text fits or the
// others are at their floor. `need` holds the text widths of the cells.
std::vector<HostTableColumn> hostTableColumns(const HostColumnTracks& tracks, float x0, float width,
                                              const HostCellNeeds& need) {
  using enum HostColumn;
  // Columns and tracks are paired by index, and the number of tracks picks the list. A change to
  // hostDirectoryColumns must be matched here.
  static const std::vector<HostColumn> six = {Name, Address, Route, Group, Auth, State};
  static const std::vector<HostColumn> four = {Name, Address, Route, State};
  if (tracks.size() != six.size() && tracks.size() != four.size()) return {};
  const auto& ids = tracks.size() == six.size() ? six : four;
  auto least = [&](std::size_t i) { return tracks[i].fraction > 0 ? tracks[i].min : tracks[i].fixed; };

  // Which columns stand: every one that leaves the name its text with the
  // others at their minimums. 分组 gives way first, then 认证, then 链路;
  // the address and the state always stand.
  float rowWidth = width;
  std::vector<ListColumn> optional;
  std::vector<std::size_t> optionalAt;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // The number is the order of giving way, 1 first; 0 marks a column that stays and is charged
    // to the row at once, with its gap.
    const int drop = ids[i] == Group ? 1 : ids[i] == Auth ? 2 : ids[i] == Route ? 3 : 0;
    if (drop == 0) {
      rowWidth -= least(i) + 12;
      continue;
    }
    optional.push_back({least(i), drop});
    optionalAt.push_back(i);
  }
  // For width 900 and a name of 300, the address and the state leave 632. Route, group and auth
  // with their gaps take 350, which leaves the name 282, too little. Without the group it has 376,
  // so the other two stand.
  const auto stands = fitColumns(rowWidth, need.name, 12, optional);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // `stands` runs parallel to `optional`, not to `ids`, so the index is looked up through
    // optionalAt. An index that is not found there belongs to a column that stays, among them the
    // name at 0.
    auto at = std::find(optionalAt.begin(), optionalAt.end(), i);
    if (at == optionalAt.end() || stands[std::size_t(at - optionalAt.begin())]) kept.push_back(i);
  }
  HostColumnTracks keptTracks;
  for (std::size_t i : kept) keptTracks.push_back(tracks[i]);
  // Sharing is done afresh over the kept tracks, so the room of a dropped column goes to the
  // flexible ones that remain.
  std::vector<float> w = shareTracks(keptTracks, width);

  // The name takes what it lacks: first the room the other texts leave
  // unused, then the others down to their minimums.
  auto content = [&](HostColumn id) {
    switch (id) {
      case Address: return need.address;
      case Group: return need.group;
      case Auth: return need.auth;
      // An infinite need makes the floor of the first pass infinite, so such a column gives
      // nothing until the second pass.
      default: return std::numeric_limits<float>::infinity();  // the route and the state have none to spare
    }
  };
  float lack = need.name - w[0];
  // Example with the four tracks, width 700, a name of 300 and an address text of 180: sharing
  // gives 202.4, 257.6, 130 and 74. In the first pass the address gives 77.6 and stops at 180; in
  // the second it gives the last 20 and ends at 160. The name then has its 300.
  for (int pass = 0; pass < 2 && lack > 0; ++pass) {
    for (std::size_t j = 1; j < kept.size() && lack > 0; ++j) {
      // Fixed columns never give; their width is also their least.
      if (keptTracks[j].fraction <= 0) continue;
      const float floor = pass == 0 ? std::max(keptTracks[j].min, content(ids[kept[j]])) : keptTracks[j].min;
      // The inner max guards against a floor above the present width, which would otherwise make
      // the column take width from the name. What one column loses the name gains, so the total
      // stays the same.
      const float give = std::min(lack, std::max(0.0f, w[j] - floor));
      w[j] -= give;
      w[0] += give;
      lack -= give;
    }
  }
  std::vector<HostTableColumn> out;
  float x = x0;
  for (std::size_t j = 0; j < kept.size(); ++j) {
    out.push_back({ids[kept[j]], x, w[j]});
    x += w[j] + 12;
  }
  return out;
}

// Derives the page's measures from the window width alone. In the small layout it returns early,
// so the table width and the tracks keep their defaults and the list gets no column tracks.
HostPageGeometry hostPageGeometry(float w, bool showWing) {
  HostPageGeometry g;
  // The side tray narrows the page only from kNarrowWidth up: 1000 wide gives 770 with it and 980
  // without.
  g.available = (showWing && w >= kNarrowWidth) ? w - 220 - 10 : w - 20;
  g.small = w <= kSmallWidth;
  if (g.small) {
    g.sidePad = 12;
    g.vertPad = 12;
    return g;
  }
  // The side padding follows the width between two stops: 770 gives 20.02, while 600 would give
  // 15.6 and is raised to 16.
  g.sidePad = std::clamp(0.026f * g.available, 16.0f, 34.0f);
  g.vertPad = 26;
  // Continuing with 770: less twice 20.02 and the 46 of the three constants, the table has 683.96
  // and so gets four tracks. The cap of 1440 has to agree with the one in renderHostDirectoryPage.
  g.tableWidth = std::min(g.available, 1440.0f) - 2 * g.sidePad - 2 - 34 - 10;
  g.tracks = hostDirectoryColumns(g.tableWidth);
  return g;
}

// The second number appears only while something is hidden: 3 of 10 gives "3 / 10 台", 10 of 10
// gives "10 台".
std::string hostCountChip(std::size_t visible, std::size_t saved) {
  if (visible == saved) return std::to_string(visible) + " 台";
  return std::to_string(visible) + " / " + std::to_string(saved) + " 台";
}

// ---- operations ----

void quickConnectFromInput(Controller& c, std::string& text) {
  const std::string t(trimWS(text));
  // Blank input is no error: pressing Enter in an empty box shows no toast.
  if (t.empty()) return;
  auto conn = core::ParseQuickConnect(t);
  if (!conn) {
    // The text is left in place, so the user can correct it instead of typing it again.
    c.PushToast(ToastKind::Error, "地址格式无效");
    return;
  }
  // On the page this string is also the host filter, so clearing it brings back the hosts it had
  // hidden.
  text.clear();
  connectSSH(c, *conn, false);
}

void copyHostSSHCommand(Controller& c, const core::Connection& conn) {
  auto cmd = sshCommandLine(conn);
  // The command can be refused, for instance for a host name that looks like an option. The
  // clipboard then keeps what it held, and the reason is shown.
  if (!cmd) {
    c.PushToast(ToastKind::Error, cmd.error().Message());
    return;
  }
  ImGui::SetClipboardText(cmd->c_str());
  c.PushToast(ToastKind::Success, "已复制 ssh 命令");
}

void deleteHostNow(Controller& c, const core::Connection& conn) {
  // The shown name is worked out now, under the privacy setting of this moment, because the
  // completion runs later and drops the host.
  const std::string name = displayConnectionName(conn, c.PrivacyMask);
  // Both lambdas hold copies of the ID and the name: `conn` is a reference that may point into the
  // very list that changes before they run. The first does the store's work, the second handles
  // its outcome.
  StoreTask(
      c, [id = conn.ID](storage::Store& s, const core::Context& ctx) { return s.DeleteConnection(ctx, id); },
      [id = conn.ID, name](Controller& c, core::Status r) {
        if (!r) {
          c.PushToast(ToastKind::Error, "删除主机失败：" + vault::SanitizeLogText(r.error().Message()));
          return;
        }
        // The host leaves the list only after the store has confirmed, so a failed delete keeps it
        // on the page.
        c.DropConnection(id);
        c.PushToast(ToastKind::Info, "已删除主机：" + name);
      });
}

// ---- the page ----

namespace {

// The top for text of `size` whose middle lies at `mid`, raised by one pixel. At zoom 1, size 22
// and a middle of 100 give 88.
float centredTop(const Frame& f, float mid, float size) { return mid - size * f.Zoom / 2 - 1; }

void record(Frame& f, std::string_view key, ImVec2 a, ImVec2 b, bool disabled = false, bool focused = false,
            std::string text = {}) {
  // Without a registry nothing is recorded. The tests look elements up by these keys, so renaming
  // a key breaks them.
  if (!f.Registry) return;
  ElementRecord r;
  r.Key = std::string(key);
  r.Min = a;
  r.Max = b;
  r.Disabled = disabled;
  r.Focused = focused;
  r.Text = std::move(text);
  f.Registry->Elements.push_back(std::move(r));
}

// Either hook may be unset, and an unset hook counts as not blocking.
bool importBlocked(const Controller& c) {
  return (c.Hooks.multiImportOpen && c.Hooks.multiImportOpen()) ||
         (c.Hooks.multiImportBusy && c.Hooks.multiImportBusy());
}

void openImport(Controller& c) {
  if (importBlocked(c)) return;
  if (c.Hooks.openMultiImport) c.Hooks.openMultiImport();
}

// A bordered or filled button of the title row and the empty card, `h` high,
// drawn from its right edge `right` leftwards when `fromRight`; returns it.
struct pageButton {
  // The buttons below are written with positional initialisers, so adding or moving a field shifts
  // the values after it at each of them.
  std::string_view key;
  const theme::Icon* icon = nullptr;
  float iconSize = 12.5f;
  std::string_view label;
  float labelSize = 12;
  int weight = 400;
  float h = 32, padX = 12, gap = 6, radius = 7;
  Color border{}, fill{}, fg{};
  bool filled = false;
  std::string_view tooltip;
};

// Must add up the same parts that drawPageButton steps over, because callers place the
// neighbouring button by this width. The gap counts only between an icon and a label; the refresh
// button, with padding 9.5 and a 13 icon, comes to 32 and is square.
float pageButtonWidth(Frame& f, const pageButton& b) {
  float w = 2 * b.padX;
  if (b.icon) w += b.iconSize;
  if (b.icon && !b.label.empty()) w += b.gap;
  if (!b.label.empty()) w += f.Measure(b.label, b.labelSize).x;
  return w;
}

bool drawPageButton(Frame& f, const pageButton& b, ImVec2 a, const Palette& p, bool spinner = false) {
  const float w = pageButtonWidth(f, b);
  ImVec2 z(a.x + w, a.y + b.h);
  auto hit = f.Button(b.key, a, z, b.tooltip);
  if (b.filled) f.KeepClearOfToasts(a, z);
  // `fill` is used for filled buttons only; the others are transparent until hovered or pressed.
  Color bg = b.filled ? b.fill : (hit.hovered || hit.pressed ? p.Hover : Color{});
  pressBox(f, b.key, hit, a, z, b.radius, bg, b.border);
  float x = a.x + b.padX;
  const float mid = a.y + b.h / 2;
  // The spinner stands in for the icon at the same size, so a button with an icon keeps its width
  // while it is busy.
  if (spinner) {
    f.Spinner(ImVec2(x + b.iconSize / 2, mid), b.iconSize, p.Live);
    x += b.iconSize + b.gap;
  } else if (b.icon) {
    f.Icon(*b.icon, ImVec2(x + b.iconSize / 2, mid), b.iconSize, b.fg);
    x += b.iconSize + b.gap;
  }
  if (!b.label.empty()) f.Text(ImVec2(x, centredTop(f, mid, b.labelSize)), b.label, b.labelSize, b.fg, false, b.weight);
  return hit.clicked;
}

// The title row from `y`; returns its height.
float renderTitleRow(Controller& c, Frame& f, const Palette& p, const HostPageGeometry& g, float x, float w, float y,
                     std::size_t visible) {
  ImDrawList* dl = f.DL();
  // The small layout lets the row grow with its larger controls; 42 stays the least height in
  // both.
  const float h = g.small ? std::max(42.0f, controlSize(f, 44)) : 42;
  const float mid = y + h / 2;
  f.Text(ImVec2(x, centredTop(f, mid, 22)), "主机", 22, p.TextPrimary, false, 650);
  float cx = x + f.Measure("主机", 22).x + 8;
  const std::string chip = hostCountChip(visible, c.Connections.size());
  const ImVec2 cs = f.Measure(chip, 11);
  ImVec2 ca(cx, mid - cs.y / 2 - 3), cb(cx + cs.x + 14, mid + cs.y / 2 + 3);
  dl->AddRectFilled(ca, cb, Col(p.SubSheet), 6);
  f.Text(ImVec2(cx + 7, centredTop(f, mid, 11)), chip, 11, p.TextSecondary);
  record(f, "dir-count", ca, cb, false, false, chip);
  cx = cb.x + 8;
  // From here `right` is the free right edge: each control is placed against it and then moves it
  // left by its own width and a gap of 8.
  float right = x + w;
  auto& st = hostsState(c);
  if (g.small) {
    const float side = controlSize(f, 44);
    const char* newLabel = "新建主机";
    const float nw = hostActionWidth(f, newLabel);
    if (hostAction(f, "dir-new-small", newLabel, true, false, false, p, ImVec2(right - nw, mid - side / 2)).clicked) {
      OpenNewHostModal(c);
    }
    right -= nw + 8;
    const bool importOpen = c.Hooks.multiImportOpen && c.Hooks.multiImportOpen();
    if (compactIconButton(f, "dir-import-small", "导入主机", theme::IconSignIn, importOpen, p,
                          ImVec2(right - side, mid - side / 2))
            .clicked) {
      openImport(c);
    }
    right -= side + 8;
    auto rh = compactIconButton(f, "dir-refresh-small", "刷新主机列表", theme::IconRefresh, c.RefreshingHub, p,
                                ImVec2(right - side, mid - side / 2));
    // The button is drawn the same way whether or not it may be clicked, so the record is marked
    // here and the click is refused on the next line.
    if (auto* rec = f.Recorded("dir-refresh-small")) rec->Disabled = c.RefreshingHub;
    if (rh.clicked && !c.RefreshingHub) c.TriggerHubRefresh();
    return h;
  }
  renderHelpPopoverBtn(f, "help-hosts", ImVec2(cx, mid - 13), &st.helpOpen, "快捷建连说明",
                       {"输入框支持按名称/IP/标签实时筛选", "直接输入 user@host -p 2222 -J bastion 回车即可直连",
                        "点击行尾的新窗口按钮，为同一主机另建连接"},
                       p);
  // Five buttons from the right.
  pageButton nb{"dir-new-host", &theme::IconPlus, 13,   "新建主机", 12, 600, 36, 14, 6, 8, {},
                p.InvertBg,     p.InvertFg,       true, {}};
  pageButton ib{"dir-import-cfg",
                &theme::IconSignIn,
                12.5f,
                "导入主机",
                12,
                400,
                32,
                12,
                6,
                7,
                p.BorderStrong,
                {},
                p.TextSecondary,
                false,
                {}};
  pageButton bb{"dir-vlb-bak",
                &theme::IconArchive,
                12.5f,
                "备份",
                12,
                400,
                32,
                11,
                5,
                7,
                p.BorderSubtle,
                {},
                p.TextSecondary,
                false,
                "导出或恢复加密备份 (.vlb)"};
  pageButton lb{"dir-local-term",
                &theme::IconTerminal,
                12.5f,
                "本机终端",
                12,
                400,
                32,
                12,
                6,
                7,
                p.BorderStrong,
                {},
                p.TextSecondary,
                false,
                {}};
  pageButton rb{
      "dir-refresh", &theme::IconRefresh, 13, "", 12, 400, 32, 9.5f, 0, 7, p.BorderSubtle, {}, p.TextSecondary,
      false,         "刷新列表"};
  // `bx` is the left edge of the button being drawn. Each step left takes off the next button's
  // own width and 8, so the order of these blocks is the order on screen from right to left.
  float bx = right - pageButtonWidth(f, nb);
  if (drawPageButton(f, nb, ImVec2(bx, mid - nb.h / 2), p)) OpenNewHostModal(c);
  bx -= 8 + pageButtonWidth(f, ib);
  if (drawPageButton(f, ib, ImVec2(bx, mid - ib.h / 2), p)) openImport(c);
  bx -= 8 + pageButtonWidth(f, bb);
  if (drawPageButton(f, bb, ImVec2(bx, mid - bb.h / 2), p) && c.Hooks.openBackup) c.Hooks.openBackup(false);
  bx -= 8 + pageButtonWidth(f, lb);
  if (drawPageButton(f, lb, ImVec2(bx, mid - lb.h / 2), p)) OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir);
  bx -= 8 + pageButtonWidth(f, rb);
  if (drawPageButton(f, rb, ImVec2(bx, mid - rb.h / 2), p, c.RefreshingHub)) c.TriggerHubRefresh();
  return h;
}

// The filter and quick-connect box from `y`; returns its height.
float renderQuickInput(Controller& c, Frame& f, const Palette& p, const HostPageGeometry& g, float x, float w,
                       float y) {
  ImDrawList* dl = f.DL();
  // A reference to the shared state: the input edits it in place, and the same text filters the
  // hosts.
  std::string& query = hostsState(c).SearchQuery;
  const float h = controlSize(f, 45);
  ImVec2 a(x, y), b(x + w, y + h);
  const float mid = y + h / 2;
  // The border is drawn before the input, whose focus is known only afterwards. It therefore uses
  // the focus kept from the previous frame and follows a change one frame late.
  bool& focusedLast = f.Local("host-search-box/focus", false);
  dl->AddRectFilled(a, b, Col(p.SubSheet), 9);
  dl->AddRect(a, b, Col(focusedLast ? p.Accent : p.BorderStrong), 9);
  record(f, "host-search-box", a, b, false, focusedLast);
  float ix = x + 12;
  f.Icon(theme::IconSearch, ImVec2(ix + 7, mid), 14, p.TextMuted);
  ix += 14 + 8;
  float right = b.x - 6;
  const bool blank = trimWS(query).empty();
  // Right end first: the go button (small) or the hint, then the clear button.
  if (g.small) {
    // The controls at the right end are laid out first, each lowering `right`, so that the input
    // gets exactly the room that is left.
    const float side = controlSize(f, 44) - 8;
    ImVec2 ga(right - side, mid - side / 2), gb(right, mid + side / 2);
    auto go = compactIconButton(f, "dir-quick-go", "连接输入的地址", theme::IconChevronRight, false, p, ga, gb);
    if (auto* rec = f.Recorded("dir-quick-go")) rec->Disabled = blank;
    // May empty `query` in the middle of the frame, which is why the clear button below tests the
    // text again rather than `blank`.
    if (go.clicked && !blank) quickConnectFromInput(c, query);
    right -= side + 8;
  } else {
    const char* hint = "SSH ↵";
    const ImVec2 hs = f.Measure(hint, 10.5f, true);
    ImVec2 ha(right - hs.x - 10, mid - hs.y / 2 - 2), hb(right, mid + hs.y / 2 + 2);
    dl->AddRectFilled(ha, hb, Col(p.Dock), 4);
    f.Text(ImVec2(ha.x + 5, centredTop(f, mid, 10.5f)), hint, 10.5f, p.TextMuted, true);
    right = ha.x - 8;
  }
  if (!trimWS(query).empty()) {
    const float side = controlSize(f, 23);
    if (closeButton(f, "dir-q-clr", "清除主机搜索", 23, p, ImVec2(right - side, mid - side / 2)).clicked) {
      query.clear();
      // An active ImGui text input works on its own buffer and would write the old text back over
      // the cleared string. Dropping the active ID ends that edit; the label must stay the one
      // under which the input is registered.
      if (ImGui::GetActiveID() == ImGui::GetID("##dir-quick-input")) ImGui::ClearActiveID();
    }
    right -= side + 8;
  }
  const char* placeholder = g.small ? "搜索主机或输入地址" : "搜索主机，或输入 user@host -p 22 回车直连...";
  // EnterReturnsTrue makes the result mean that Enter was pressed, not that the text changed. The
  // width never falls below 20, however little room the right end leaves.
  const bool enter = renderBareInput(f, "dir-quick-input", placeholder, &query, false, 13, ix, mid,
                                     std::max(20.0f, right - ix), p, ImGuiInputTextFlags_EnterReturnsTrue);
  // These item queries refer to the last submitted item, so nothing may be drawn as an item
  // between the input and them.
  const bool active = ImGui::IsItemActive();
  record(f, "dir-quick-input", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false, active, query);
  focusedLast = active;
  const ImGuiIO& io = ImGui::GetIO();
  // Enter with a modifier held does not connect.
  if (enter && !io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper) quickConnectFromInput(c, query);
  return h;
}

// The tag chips from `y`; returns their height (0 without tags).
float renderTagRow(Controller& c, Frame& f, const Palette& p, float x, float w, float y) {
  const auto& tags = c.AllUniqueTags();
  // The caller reads 0 as no row and leaves out the gap above it too.
  if (tags.empty()) return 0;
  ImDrawList* dl = f.DL();
  const float h = controlSize(f, 22), gap = 6;
  float cx = x, cy = y;
  // Draws one chip at cx, cy and moves them on, so the calls must come in display order. It
  // returns whether the chip was clicked.
  auto chip = [&](const std::string& key, const std::string& label, bool mono, float size, bool selected, Color bg,
                  Color fg, float maxW, std::string_view tooltip) -> bool {
    float cw = std::min(maxW, f.Measure(label, size, mono).x + 18);
    // A chip that is first in its row never wraps, even when it is too wide; wrapping it would
    // only leave an empty row above.
    if (cx > x && cx + cw > x + w) {
      cx = x;
      cy += h + gap;
    }
    ImVec2 a(cx, cy), b(cx + cw, cy + h);
    auto hit = f.Button(key, a, b, tooltip);
    pressBox(f, key, hit, a, b, h / 2, hit.hovered && !selected ? theme::Mix(bg, p.TextPrimary, 0.05f) : bg);
    // The 9 on each side is the 18 added to the measured width; the extra half pixel is slack for
    // a label that fits exactly.
    f.TextClipped(ImVec2(cx + 9, centredTop(f, cy + h / 2, size)), label, size, fg, cw - 18 + 0.5f, mono);
    if (auto* rec = f.Recorded(key)) rec->Text = selected ? "selected" : "";
    cx += cw + gap;
    return hit.clicked;
  };
  std::string& chosen = hostsState(c).ActiveTagFilter;
  const bool all = chosen.empty();
  if (chip("tagf-all", "全部", false, 11, all, all ? p.RowSelect : p.SubSheet, p.TextSecondary, 400, "全部标签")) {
    chosen.clear();
  }
  for (const auto& tag : tags) {
    const bool on = chosen == tag;
    if (chip("tagf-" + tag, "#" + tag, true, 10.5f, on, on ? p.LiveSoft : p.SubSheet, on ? p.Live : p.TextSecondary,
             220, "筛选标签 " + tag)) {
      // Clicking the selected tag clears the filter, so each chip works as a toggle.
      chosen = on ? "" : tag;
    }
  }
  (void)dl;
  // The bottom of the last row relative to `y`: two rows of 22 with the gap of 6 give 50.
  return cy + h - y;
}

// The card shown when no host is saved; returns its height.
float renderEmptyCard(Controller& c, Frame& f, const Palette& p, bool small, float x, float w, float y) {
  ImDrawList* dl = f.DL();
  const float padY = 24, padX = 26, gap = 12;
  const float titleH = f.Measure("暂无远程主机", 14).y;
  // The height is needed before anything is drawn, because the background goes underneath. It must
  // follow the steps of `cy` below; the small card leaves out the button row of 33 and its gap.
  float h = padY + 36 + gap + titleH + (small ? 0 : gap + 33) + padY;
  ImVec2 a(x, y), b(x + w, y + h);
  dl->AddRectFilled(a, b, Col(p.SubSheet), 12);
  dl->AddRect(a, b, Col(p.BorderSubtle), 12);
  float cy = y + padY;
  ImVec2 ia(x + padX, cy), ib(ia.x + 36, cy + 36);
  dl->AddRectFilled(ia, ib, Col(p.AccentSoft), 8);
  f.Icon(theme::IconServer, ImVec2(ia.x + 18, ia.y + 18), 18, p.Accent);
  cy += 36 + gap;
  f.Text(ImVec2(x + padX, cy), "暂无远程主机", 14, p.TextPrimary, false, 600);
  cy += titleH + gap;
  // The small card ends here, without buttons; the small title row still offers new host and
  // import.
  if (small) return h;
  pageButton nb{"empty-new", &theme::IconPlus, 13,         "新建主机", 12, 600, 33, 15, 6, 8,
                {},          p.InvertBg,       p.InvertFg, true,       {}};
  pageButton ib2{"empty-imp", nullptr,        0,  "导入 ~/.ssh/config", 12,    400, 33, 14, 0,
                 8,           p.BorderStrong, {}, p.TextPrimary,        false, {}};
  pageButton lb{"empty-loc", &theme::IconTerminal, 13, "本机终端",      12,    400, 33, 14, 6,
                8,           p.BorderSubtle,       {}, p.TextSecondary, false, {}};
  float bx = x + padX;
  if (drawPageButton(f, nb, ImVec2(bx, cy), p)) OpenNewHostModal(c);
  bx += pageButtonWidth(f, nb) + 10;
  if (drawPageButton(f, ib2, ImVec2(bx, cy), p) && c.Hooks.scanLocalSSHConfig) c.Hooks.scanLocalSSHConfig();
  bx += pageButtonWidth(f, ib2) + 10;
  if (drawPageButton(f, lb, ImVec2(bx, cy), p)) OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir);
  return h;
}

}  // namespace

// Draws the page into the rectangle from a to b as a scrolling child. Each part returns its
// height, and `y` collects them from top to bottom. The child window is the only scroll area set
// up here.
void renderHostDirectoryPage(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  const HostPageGeometry g = hostPageGeometry(f.Width, c.ShowWing);
  // The same set serves the count chip and the table, so both speak of the same hosts.
  const auto& visible = visibleHostIndexes(c);
  ImGui::SetCursorScreenPos(a);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("host-directory-page", ImVec2(b.x - a.x, b.y - a.y), false, ImGuiWindowFlags_NoSavedSettings)) {
    const ImVec2 o = ImGui::GetCursorScreenPos();
    // The scroll range comes from the content size of the previous frame, so a scrollbar that
    // appears changes the width one frame later.
    const float scrollbar = ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0;
    const float islandW = b.x - a.x - scrollbar;
    const float colW = std::min(islandW, 1440.0f);
    // The column is centred once the island is wider than 1440. At 2000 it starts 280 in, and with
    // a padding of 34 on each side the content is 1372 wide.
    const float x = o.x + (islandW - colW) / 2 + g.sidePad, w = colW - 2 * g.sidePad;
    float y = o.y + g.vertPad;
    auto& st = hostsState(c);
    // 1. Pull to refresh.
    y += renderPullRefreshBar(
        f, "hosts", c.RefreshingHub, &st.pullDrag, [&c] { c.TriggerHubRefresh(); }, p, ImVec2(x, y), w);
    // 2. Header: title row (at the height of the other hub pages' titles), input, tags.
    y += renderTitleRow(c, f, p, g, x, w, y, visible.size());
    y += 12;
    y += renderQuickInput(c, f, p, g, x, w, y);
    // The row is drawn 12 lower on trial, and that gap counts only if there were tags.
    if (float th = renderTagRow(c, f, p, x, w, y + 12); th > 0) y += 12 + th;
    y += 16;
    // 3. The table, or the empty card.
    if (!c.Connections.empty()) {
      // The choice depends on the saved hosts, not the visible ones: a filter that hides each host
      // still shows the list, not the empty card.
      y += renderHostDirectoryList(c, f, g.tracks, visible, p, ImVec2(x, y), w);
    } else {
      y += renderEmptyCard(c, f, p, g.small, x, w, y);
    }
    y += g.vertPad;
    ImGui::SetCursorScreenPos(o);
    // Much of the page is placed by absolute position, which does not tell ImGui how tall it is.
    // This item spans the full height from the origin and so gives the child its scroll range.
    ImGui::Dummy(ImVec2(1, y - o.y));
  }
  // ImGui requires EndChild whatever BeginChild returned, and the two pops must match the pushes
  // above, so these three stand outside the condition.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace workspace
