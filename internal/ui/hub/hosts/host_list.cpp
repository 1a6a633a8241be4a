// The host directory page: search, tag chips, the wide table of hosts with
// its header, rows, state pills and menus, and the compact host cards of
// small windows.
#include <algorithm>
#include <cmath>
#include <thread>
#include <unordered_map>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/connect_dialogs.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/store_task.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/hub/hosts/host_views.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/vault.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Scales the opacity of everything drawn into `dl` since vertex `from`.
void fadeSince(ImDrawList* dl, int from, float alpha) {
  // A settled row passes 1 here, which skips rewriting its vertices.
  if (alpha >= 1) return;
  for (int i = from; i < dl->VtxBuffer.Size; ++i) {
    ImU32& col = dl->VtxBuffer[i].col;
    ImU32 a = (col >> IM_COL32_A_SHIFT) & 0xFF;
    // Rounded to the nearest step: alpha 0.5 turns an opaque 255 into 128. The colour channels
    // keep their bits, since only the alpha byte is replaced.
    a = ImU32(std::lround(float(a) * std::clamp(alpha, 0.0f, 1.0f)));
    col = (col & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
  }
}

// Top y for a line of text whose middle lies on `mid`. `size` is the size before zoom, so it is
// scaled here; mid 25 and size 13 at zoom 1 give 17.5, the last pixel being an upward nudge.
float centredTextY(const Frame& f, float mid, float size) { return mid - size * f.Zoom / 2 - 1; }

// Text cut in the middle with "…" so that both ends stay visible.
std::string middleEllipsis(const Frame& f, const std::string& s, float size, bool mono, float maxWidth) {
  if (f.Measure(s, size, mono).x <= maxWidth) return s;
  std::vector<std::size_t> starts;  // UTF-8 character starts
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so that a cut falls between
    // characters and not inside one.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  std::size_t n = starts.size();
  // Tries the longest candidate first, beginning with one character dropped, so the first one that
  // fits keeps the most text. Each try measures a new string, which makes long texts in narrow
  // cells the costly case.
  for (std::size_t keep = n; keep-- > 0;) {
    // An odd character goes to the head: of "abcdef" with 5 kept, head is 3 and tail 2, giving
    // "abc…ef".
    std::size_t head = (keep + 1) / 2, tail = keep - head;
    std::string out = s.substr(0, head < n ? starts[head] : s.size()) + "…" + s.substr(starts[n - tail]);
    if (tail == 0) out = s.substr(0, starts[head]) + "…";
    if (f.Measure(out, size, mono).x <= maxWidth) return out;
  }
  return "…";
}

// Must be called before BeginPopup, which takes the window's colours, rounding and padding when it
// begins. Pair it with popMenuStyle whether or not the popup is open.
void pushMenuStyle(const Palette& p) {
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImGui::ColorConvertU32ToFloat4(Col(p.Dock)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(Col(p.BorderStrong)));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(5, 5));
  // With no item spacing the entries stack without gaps, which the height computed for the compact
  // menu relies on.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
}

// The counts mirror pushMenuStyle: four style variables and two colours. A push added there needs
// its pop here, or ImGui's style stacks go out of balance.
void popMenuStyle() {
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor(2);
}

// When the row keyed `key` (re)appeared: a row missing from the previous
// frame enters anew.
double rowEnterStart(const Frame& f, const std::string& key) {
  struct seenRow {
    double start;
    int lastFrame;
  };
  // One map shared by all rows for the life of the process. Since the list draws just the rows
  // near the view, a row scrolled out and back in also counts as reappearing.
  static std::unordered_map<std::string, seenRow> seen;
  const int frame = ImGui::GetFrameCount();
  auto [it, inserted] = seen.try_emplace(key, seenRow{f.Now(), frame});
  // A row last drawn in frame 100 and asked for in 101 keeps its start; asked for in 102 it has
  // missed a frame and starts again.
  if (!inserted && it->second.lastFrame < frame - 1) it->second.start = f.Now();
  it->second.lastFrame = frame;
  // Bounds the map's growth by dropping rows not drawn in this frame or the one before. The
  // current row has just been stamped with this frame, so `it` survives, and erasing from an
  // unordered_map leaves other iterators valid.
  if (seen.size() > 4096) {
    for (auto i = seen.begin(); i != seen.end();) i = i->second.lastFrame < frame - 1 ? seen.erase(i) : std::next(i);
  }
  return it->second.start;
}

// Heads for 1 over 165 ms while the popup is open and for 0 over 120 ms while it is not. The
// callers ask in both states and use the result as the menu's opacity.
float menuOpenFraction(Frame& f, std::string_view key, bool open) {
  return f.Animate(std::string(key) + "/menu", open ? 1.0f : 0.0f, open ? 165 : 120, theme::Easing::EaseOut,
                   open ? 0.0f : NAN);
}

}  // namespace

// Returns the pill's width. A live connection takes precedence over dialing, so a host with one
// open session shows as live while another is being dialed. The pill is 23 high and `pos` is its
// top left corner, hence the callers' middle minus 11.5.
float renderHostState(Frame& f, ImVec2 pos, int connected, bool dialing, const Palette& p) {
  std::string text = hostStateText(connected, dialing);
  Color fg = p.TextSecondary, bg = p.SubSheet;
  bool spinner = false;
  if (connected > 0) {
    fg = p.Live;
    bg = p.LiveSoft;
  } else if (dialing) {
    fg = p.Accent;
    bg = p.AccentSoft;
    spinner = true;
  }
  const float h = 23, markW = spinner ? 8.5f : 4;
  float tw = f.Measure(text, 10.5f).x;
  // Padding, mark, gap, text, padding: a 40 px text gives 60 with the dot and 64.5 with the
  // spinner. renderCompactHostRow repeats this sum to align the pill to the right, so change both
  // together.
  float w = 6 + markW + 4 + tw + 6;
  ImVec2 b(pos.x + w, pos.y + h);
  f.DL()->AddRectFilled(pos, b, Col(bg), 5);
  float mid = pos.y + h / 2;
  if (spinner) {
    f.Spinner(ImVec2(pos.x + 6 + markW / 2, mid), 8.5f, fg);
  } else {
    f.DL()->AddRectFilled(ImVec2(pos.x + 6, mid - 2), ImVec2(pos.x + 10, mid + 2), Col(fg), 2);
  }
  f.Text(ImVec2(pos.x + 6 + markW + 4, centredTextY(f, mid, 10.5f)), text, 10.5f, fg);
  return w;
}

// ---- host actions ----

void ToggleFavoriteConnection(Controller& c, const core::Connection& conn) {
  // The flag is flipped on a copy. The listed host stays as it is until the store returns the
  // saved record, so a failed save leaves the star unchanged.
  core::Connection rec = conn;
  rec.Favorite = !rec.Favorite;
  StoreTask(
      c, [rec](storage::Store& s, const core::Context& ctx) { return s.SaveConnection(ctx, rec); },
      [](Controller& c, core::Result<core::Connection> r) {
        if (!r) {
          c.PushToast(ToastKind::Error, "保存失败：" + vault::SanitizeLogText(r.error().Message()));
          return;
        }
        // Flag and name are read out before the record is moved into PutConnection, because `*r`
        // must not be relied on after the move.
        const bool favorite = r->Favorite;
        const std::string name = r->Name;
        c.PutConnection(std::move(*r));
        if (favorite)
          c.PushToast(ToastKind::Success, "已置顶收藏：" + name);
        else
          c.PushToast(ToastKind::Info, "已取消收藏：" + name);
      });
}

void CloneConnection(Controller& c, const core::Connection& conn) {
  core::Connection rec = conn;
  // The copy must not carry the original's identity or its last connection time; the other fields
  // are taken over as they are.
  rec.ID.clear();
  rec.Name = conn.Name + " (副本)";
  rec.LastConnectedAt = 0;
  // The copy gets its own sealed copies of the original's secrets.
  std::shared_ptr<vault::EnvelopeVault> vlt = c.Vault;
  // The task captures the vault's shared_ptr by value, which keeps the vault alive for the task
  // even if the controller lets go of its own.
  StoreTask(
      c, [rec, vlt](storage::Store& s, const core::Context& ctx) { return s.CloneConnection(ctx, vlt.get(), rec); },
      [](Controller& c, core::Result<core::Connection> r) {
        if (!r) {
          c.PushToast(ToastKind::Error, "保存失败：" + vault::SanitizeLogText(r.error().Message()));
          return;
        }
        const std::string name = r->Name;
        c.PutConnection(std::move(*r));
        c.PushToast(ToastKind::Success, "已克隆主机：" + name);
      });
}

// The entries shared by the wide row's context menu and the compact row's actions menu. The
// callbacks capture by reference and so are valid just during this call. The compact menu sizes
// its scroll area for seven entries; adding or removing one means changing that count too.
void renderHostActions(Controller& c, Frame& f, const Palette& p, const core::Connection& conn, float width) {
  renderContextMenuItem(
      f, &theme::IconTerminal, "连接主机", false, p, "Enter", [&] { connectSSH(c, conn, false); }, width);
  renderContextMenuItem(
      f, &theme::IconExternalLink, "新建连接窗口", false, p, "", [&] { connectSSH(c, conn, true); }, width);
  renderContextMenuItem(
      f, &theme::IconStar, conn.Favorite ? "取消收藏" : "置顶收藏", false, p, "",
      [&] { ToggleFavoriteConnection(c, conn); }, width);
  renderContextMenuItem(
      f, &theme::IconCopy, "克隆配置", false, p, "", [&] { CloneConnection(c, conn); }, width);
  renderContextMenuItem(
      f, &theme::IconPencil, "编辑...", false, p, "", [&] { OpenEditHostModal(c, conn); }, width);
  renderContextMenuItem(
      f, &theme::IconCommand, "复制 ssh 命令", false, p, "", [&] { copyHostSSHCommand(c, conn); }, width);
  renderContextMenuItem(
      f, &theme::IconTrash, "删除", true, p, "", [&] { deleteHostNow(c, conn); }, width);
}

// ---- wide table ----

namespace {

const char* hostColumnLabel(HostColumn id) {
  switch (id) {
    case HostColumn::Name: return "名称";
    case HostColumn::Address: return "地址";
    case HostColumn::Route: return "链路";
    case HostColumn::Group: return "分组";
    case HostColumn::Auth: return "认证";
    case HostColumn::State: return "状态";
  }
  // Reached for a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a new column without a label.
  return "";
}

void renderHostDirectoryHeader(Frame& f, const std::vector<HostTableColumn>& cols, const Palette& p, ImVec2 pos,
                               float width) {
  // The list reserves the same 36 px above its first row; the two numbers must agree.
  const float h = 36;
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet));
  float mid = pos.y + h / 2;
  for (const auto& col : cols) {
    // Shifts the label past the 25 px server icon and its 8 px gap, so that it lines up with the
    // host names below.
    const float inset = col.id == HostColumn::Name ? 33 : 0;
    f.TextClipped(ImVec2(col.x + inset, centredTextY(f, mid, 11)), hostColumnLabel(col.id), 11, p.TextSecondary,
                  col.w - inset, false, 600);
  }
  float nw = f.Measure("新窗口", 10.5f).x;
  // Centres the label over the 34 px new-window buttons, which end 12 px from the right edge. At
  // width 900 the centre is 871, and a 30 px label starts at 856.
  f.Text(ImVec2(pos.x + width - 12 - 17 - nw / 2, centredTextY(f, mid, 10.5f)), "新窗口", 10.5f, p.TextMuted);
}

// `idx` is the host's index in c.Connections and goes into the selection and the menu flags;
// `position` is its place in the filtered list and sets just the entrance delay.
void renderHostDirectoryRow(Controller& c, Frame& f, const std::vector<HostTableColumn>& cols, int idx, int position,
                            bool selected, int connected, const Palette& p, const core::Connection& conn, bool dialing,
                            ImVec2 pos, float width) {
  ImDrawList* dl = f.DL();
  // Taken before anything is drawn, so that the fade at the end covers the whole row.
  const int from = dl->VtxBuffer.Size;
  const std::string frameKey = "conn-frame-" + conn.ID;
  // Entrance: 165 ms ease-out after 12 ms per position (at most 8).
  const float delay = 12.0f * float(std::min(position, 8));
  const double start = rowEnterStart(f, frameKey);
  // At position 3 the delay is 36 ms, so 118.5 ms after the start t is 0.5. During the delay the
  // value is negative and the clamp holds it at 0.
  float t = std::clamp(float((f.Now() - start) * 1000.0 - delay) / 165.0f, 0.0f, 1.0f);
  float e = theme::Ease(theme::Easing::EaseOut, t);
  if (t < 1) {  // keeps frames coming until the row is in
    // The result is not used. The start time is part of the key, so a row that enters again gets a
    // new animation instead of one already finished.
    f.Animate(frameKey + "/entering/" + std::to_string(start), 1.0f, int(165 + delay), theme::Easing::EaseOut, 0.0f);
  }
  const float h = 50;
  // The row rises 6 px into place while it enters, and its buttons move with it.
  ImVec2 a(pos.x, pos.y + 6 * (1 - e)), b(pos.x + width, a.y + h);
  const std::string name = displayConnectionName(conn, c.PrivacyMask);
  // Main button over the grid.
  ImVec2 ma(a.x + 12, a.y + 1), mb(b.x - 12 - 34 - 10, b.y - 1);
  auto main = f.Button("conn-row-" + conn.ID, ma, mb, {});
  // Tests the whole row, so the highlight stays while the pointer is over the new-window button.
  // The rectangle test ignores clipping and other windows, which is why the window hover test is
  // needed as well.
  bool rowHovered = ImGui::IsMouseHoveringRect(a, b, false) && ImGui::IsWindowHovered();
  Color bg = (selected || main.pressed) ? p.RowSelect : rowHovered ? p.Hover : p.Island;
  // A settled row at rest shows the list's opaque card under it: painting
  // the same colour again would change no pixel and cost a layer of the
  // whole list in software GL.
  if (bg != p.Island || p.Island.A != 255 || e < 1) dl->AddRectFilled(a, b, Col(bg));
  dl->AddLine(a, ImVec2(b.x, a.y), Col(p.BorderSubtle));
  if (main.pressed) dl->AddRectFilled(ma, mb, Col(p.AccentSoft), 5);
  if (main.focused) dl->AddRect(ma, mb, Col(p.Accent), 5, 0, 1.5f);
  float mid = (a.y + b.y) / 2;
  for (const auto& col : cols) {
    switch (col.id) {
      case HostColumn::Name: {
        const float x = col.x;
        ImVec2 ba(x, mid - 12.5f), bb(x + 25, mid + 12.5f);
        dl->AddRectFilled(ba, bb, Col(connected > 0 ? p.LiveSoft : p.SubSheet), 6);
        f.Icon(theme::IconServer, ImVec2(x + 12.5f, mid), 13, connected > 0 ? p.Live : p.TextSecondary);
        // Leaves room for the icon and, on a favourite, the star: a 200 px column gives the name
        // 167 px, or 150 with the star.
        float nx = x + 25 + 8, maxW = col.w - 33 - (conn.Favorite ? 17 : 0);
        f.TextClipped(ImVec2(nx, centredTextY(f, mid, 13)), name, 13, p.TextPrimary, maxW, false, 600);
        if (conn.Favorite) {
          // Keeps the star right behind a short name, and at the cut edge of one too long for the
          // column.
          float nw = std::min(f.Measure(name, 13).x, maxW);
          f.Icon(theme::IconStar, ImVec2(nx + nw + 5 + 5.5f, mid), 11, p.Vermilion);
        }
        break;
      }
      case HostColumn::Address:
        f.TextClipped(ImVec2(col.x, centredTextY(f, mid, 11.5f)),
                      maskEndpoint(conn.Username, conn.Host, conn.Port, c.PrivacyMask), 11.5f, p.TextSecondary, col.w,
                      true);
        break;
      case HostColumn::Route:
        // renderHostRoute is given no width, so the clip is what keeps a long route out of the
        // next column. Intersecting with the current clip also keeps it inside the list.
        dl->PushClipRect(ImVec2(col.x, a.y), ImVec2(col.x + col.w, b.y), true);
        renderHostRoute(c, f, p, conn, connected > 0, ImVec2(col.x, centredTextY(f, mid, 11.5f)));
        dl->PopClipRect();
        break;
      case HostColumn::Group:
        f.TextClipped(ImVec2(col.x, centredTextY(f, mid, 11.5f)), hostGroupText(conn), 11.5f, p.TextSecondary, col.w);
        break;
      case HostColumn::Auth:
        f.TextClipped(ImVec2(col.x, centredTextY(f, mid, 11.5f)), hostAuthText(conn), 11.5f, p.TextSecondary, col.w);
        break;
      case HostColumn::State:
        dl->PushClipRect(ImVec2(col.x, a.y), ImVec2(col.x + col.w, b.y), true);
        renderHostState(f, ImVec2(col.x, mid - 11.5f), connected, dialing, p);
        dl->PopClipRect();
        break;
    }
  }
  // Context menu.
  if (idx >= 0 && std::size_t(idx) < c.ConnMenus.size()) {
    std::string menuID = "conn-menu-" + conn.ID;
    // Mouse button 1 is the right button. The area is that of the main button, so a right click on
    // the new-window button does not open the menu.
    if (ImGui::IsMouseHoveringRect(ma, mb, false) && ImGui::IsWindowHovered() && ImGui::IsMouseClicked(1)) {
      ImGui::OpenPopup(menuID.c_str());
    }
    pushMenuStyle(p);
    ImGui::SetNextWindowSize(ImVec2(200, 0));
    bool open = ImGui::BeginPopup(menuID.c_str());
    // Also called while the popup is closed, so that the fraction is sent back towards 0.
    float appear = menuOpenFraction(f, menuID, open);
    if (open) {
      ImGui::PushStyleVar(ImGuiStyleVar_Alpha, appear);
      renderHostActions(c, f, p, conn, 190);
      ImGui::PopStyleVar();
      ImGui::EndPopup();
    }
    popMenuStyle();
    c.ConnMenus[std::size_t(idx)] = open;
  }
  // New-window button.
  ImVec2 na(b.x - 12 - 34, mid - 15), nb(na.x + 34, mid + 15);
  std::string nkey = "conn-new-window-" + conn.ID;
  auto nw = f.Button(nkey, na, nb, "新建连接窗口");
  float s = applyPressMicro(f, nkey, nw.pressed);
  ImVec2 nc((na.x + nb.x) / 2, mid);
  // The press effect scales the drawn shape about its centre; the hit area `na` to `nb` keeps its
  // size.
  ImVec2 sa(nc.x - 17 * s, mid - 15 * s), sb(nc.x + 17 * s, mid + 15 * s);
  bool lit = nw.pressed || nw.hovered || nw.focused;
  dl->AddRectFilled(sa, sb, Col(lit ? p.AccentSoft : p.SubSheet), 6);
  if (!lit) dl->AddRect(sa, sb, Col(p.BorderSubtle), 6);
  f.Icon(theme::IconExternalLink, nc, 14 * s, lit ? p.Accent : p.TextSecondary);
  // Must follow the row's last draw call, as vertices added later would appear at full opacity.
  fadeSince(dl, from, e);
  auto& st = hostsState(c);
  // Both buttons select the host and connect; the last argument asks for a new window.
  if (main.clicked) {
    st.SelectedConn = idx;
    connectSSH(c, conn, false);
  } else if (nw.clicked) {
    st.SelectedConn = idx;
    connectSSH(c, conn, true);
  }
}

// ---- compact rows ----

void renderCompactHostRow(Controller& c, Frame& f, int idx, bool selected, int connected, bool dialing,
                          const Palette& p, const core::Connection& conn, ImVec2 pos, float width) {
  ImDrawList* dl = f.DL();
  const float h = 58;
  ImVec2 a = pos, b(pos.x + width, pos.y + h);
  Color card = selected ? theme::Mix(p.SubSheet, p.Accent, 0.12f) : p.SubSheet;
  dl->AddRectFilled(a, b, Col(card), 9);
  dl->AddRect(a, b, Col(p.BorderSubtle), 9);
  const std::string name = displayConnectionName(conn, c.PrivacyMask);
  // Connect button.
  ImVec2 ca(a.x + 5, a.y + 3), cb(b.x - 5 - 44 - 4, b.y - 3);
  std::string ckey = "compact-connect-" + conn.ID;
  auto hit = f.Button(ckey, ca, cb, {});
  float s = applyPressMicro(f, ckey, hit.pressed);
  ImVec2 cc((ca.x + cb.x) / 2, (ca.y + cb.y) / 2);
  // Scales the corners about the centre: one 100 px from it lies 98 px away at a scale of 0.98.
  ImVec2 sa(cc.x + (ca.x - cc.x) * s, cc.y + (ca.y - cc.y) * s), sb(cc.x + (cb.x - cc.x) * s, cc.y + (cb.y - cc.y) * s);
  if (hit.pressed || hit.hovered || hit.focused)
    dl->AddRectFilled(sa, sb, Col(theme::Mix(card, p.TextPrimary, 0.06f)), 7);
  // Status pill at the right end of the button.
  std::string stateText = hostStateText(connected, dialing);
  // The width is needed before the pill is drawn, because the pill is placed from its right end.
  // The spinner's 8.5 applies just when nothing is connected, the same precedence as in
  // renderHostState.
  float pillW = 6 + (dialing && connected == 0 ? 8.5f : 4) + 4 + f.Measure(stateText, 10.5f).x + 6;
  float pillX = cb.x - 8 - pillW;
  renderHostState(f, ImVec2(pillX, cc.y - 11.5f), connected, dialing, p);
  // Name and endpoint both stop 8 px short of the pill.
  float x = ca.x + 8, textW = pillX - 8 - x;
  // The name ends 3 px above the middle and the endpoint starts 2 px below it. The font size is
  // scaled by the zoom, so the gap holds at other zooms.
  float nameY = cc.y - 3 - 13 * f.Zoom;
  float nx = x;
  if (conn.Favorite) {
    f.Icon(theme::IconStar, ImVec2(x + 6.5f, nameY + 13 * f.Zoom / 2 + 1), 13, p.Vermilion);
    nx += 13 + 5;
  }
  // The width runs from `nx`, so a star's 18 px come off the name and the right limit stays the
  // same.
  f.TextClipped(ImVec2(nx, nameY), name, 13, p.TextPrimary, x + textW - nx, false, 600);
  std::string ep = maskEndpoint(conn.Username, conn.Host, conn.Port, c.PrivacyMask);
  f.Text(ImVec2(x, cc.y + 2), middleEllipsis(f, ep, 11.5f, true, textW), 11.5f, p.TextSecondary, true);
  if (hit.clicked) {
    hostsState(c).SelectedConn = idx;
    connectSSH(c, conn, false);
  }
  // Actions button and its menu (open flag local to the row).
  std::string rowKey = "host-compact-" + conn.ID;
  // A reference into state kept per row across frames. It records what the button last asked for,
  // while ImGui decides whether the popup is really open; the end of this function reconciles the
  // two.
  bool& menuOpen = f.Local(rowKey + "/host-actions", false);
  std::string mkey = "compact-host-menu-" + conn.ID;
  ImVec2 ma(b.x - 5 - 44, cc.y - 22), mb(ma.x + 44, ma.y + 44);
  auto mh = f.Button(mkey, ma, mb, "主机操作 " + name);
  float ms = applyPressMicro(f, mkey, mh.pressed);
  ImVec2 mc((ma.x + mb.x) / 2, (ma.y + mb.y) / 2);
  if (mh.hovered || mh.pressed || menuOpen) {
    dl->AddRectFilled(ImVec2(mc.x - 22 * ms, mc.y - 22 * ms), ImVec2(mc.x + 22 * ms, mc.y + 22 * ms), Col(p.Hover), 7);
  }
  // "⋯" at 20 px, drawn as three dots (not every UI font has the glyph).
  for (int i = -1; i <= 1; ++i)
    dl->AddCircleFilled(ImVec2(mc.x + 5.5f * float(i) * f.Zoom, mc.y), 1.6f * f.Zoom, Col(p.TextPrimary));
  std::string popupID = "host-actions-" + conn.ID;
  // A press on the button while the menu is open closes the menu (the
  // toolkit's outside click); the click that follows must not reopen it.
  bool& closedByPress = f.Local(rowKey + "/closed-by-press", false);
  if (mh.clicked) {
    // The flag was set in an earlier frame, when the press closed the menu. This click is the
    // release of that press, so it is used up without toggling.
    if (closedByPress) {
      closedByPress = false;
    } else {
      menuOpen = !menuOpen;
      if (menuOpen) ImGui::OpenPopup(popupID.c_str());
    }
  }
  // Must come after the click test, since the click arrives in a frame where the button is already
  // up. It also clears the flag when the press is dragged off and released elsewhere, so the next
  // click opens the menu normally.
  if (!ImGui::IsMouseDown(0)) closedByPress = false;
  pushMenuStyle(p);
  // The pivot (1, 0) puts the menu's top right corner 4 px below the button's bottom right, so it
  // opens leftwards from the row's end.
  ImGui::SetNextWindowPos(ImVec2(mb.x, mb.y + 4), ImGuiCond_Appearing, ImVec2(1, 0));
  // The 186 px content plus the 5 px window padding on either side.
  ImGui::SetNextWindowSize(ImVec2(196, 0));
  bool open = ImGui::BeginPopup(popupID.c_str());
  float appear = menuOpenFraction(f, popupID, open);
  if (open) {
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, appear);
    // Low windows limit the menu: at a height of 240 it gets 192 px, and seven entries of 30 px,
    // 210 in all, then scroll.
    float maxH = std::min(330.0f, f.Height - 48);
    float contentH = controlSize(f, 30) * 7;
    ImGui::BeginChild("host-actions-scroll", ImVec2(186, std::min(maxH, contentH)), false);
    // Narrows the entries by the scrollbar's width when the content is taller than the limit, so
    // that the bar does not cover them.
    renderHostActions(c, f, p, conn, 186 - (contentH > maxH ? ImGui::GetStyle().ScrollbarSize : 0));
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::EndPopup();
  }
  popMenuStyle();
  // The popup is gone although the row still believes it open, as after an outside click, Escape
  // or a chosen entry. If the mouse is held down on the actions button at this moment, that press
  // did the closing, and its coming click has to be swallowed.
  if (!open && !mh.clicked && menuOpen) {
    menuOpen = false;
    closedByPress = mh.hovered && ImGui::IsMouseDown(0);
  }
}

// The rows [first, last) of `count` rows `pitch` apart from `top` that start
// within [from, to].
std::pair<std::size_t, std::size_t> rowsBetween(float from, float to, float top, float pitch, std::size_t count) {
  // Clamped while still a float, because converting a negative float to an unsigned type is
  // undefined. With no rows both ends become 0.
  auto row = [count](float r) { return std::size_t(std::clamp(r, 0.0f, float(count))); };
  // For a range of 100 to 300, top 0, pitch 50 and 20 rows, this gives 2 and the end 7: rows 2 to
  // 6, which start at 100 to 300.
  const std::size_t first = row(std::ceil((from - top) / pitch));
  // The max turns an inverted range into an empty one, so that callers can loop from first to last
  // without a check.
  return {first, std::max(first, row(std::floor((to - top) / pitch) + 1))};
}

// The room each host's cells ask for, measured once per host list, font and
// privacy mask (see HostListing).
const std::vector<std::array<float, 4>>& hostCellMeasures(Controller& c, Frame& f) {
  HostListing& l = hostsState(c).listing;
  if (l.hosts != c.HostListVersion()) (void)visibleHostIndexes(c);  // brings the listing up to the host list
  const HostListing::Measures with{f.UIFont(), f.MonoFont(), f.Zoom, c.PrivacyMask};
  if (l.measuredWith == with && l.cellNeeds.size() == c.Connections.size()) return l.cellNeeds;
  l.cellNeeds.clear();
  // The maxima were derived from the old measures and must go with them.
  l.visibleNeeds.reset();
  l.cellNeeds.reserve(c.Connections.size());
  for (const auto& conn : c.Connections) {
    // The order is name, address, group, auth, and the list reads the values by position. Route
    // and state are not measured. The name's extras, 33 for the icon and 17 for the star, match
    // what the row draws.
    l.cellNeeds.push_back(
        {25 + 8 + f.Measure(displayConnectionName(conn, c.PrivacyMask), 13).x + (conn.Favorite ? 17 : 0),
         f.Measure(maskEndpoint(conn.Username, conn.Host, conn.Port, c.PrivacyMask), 11.5f, true).x,
         f.Measure(hostGroupText(conn), 11.5f).x, f.Measure(hostAuthText(conn), 11.5f).x});
  }
  l.measuredWith = with;
  return l.cellNeeds;
}

}  // namespace

// Draws the list at `pos` and returns the height it takes. Empty `tracks` select the compact
// cards. `visible` holds indexes into c.Connections, in display order.
float renderHostDirectoryList(Controller& c, Frame& f, const HostColumnTracks& tracks, const std::vector<int>& visible,
                              const Palette& p, ImVec2 pos, float width) {
  ImDrawList* dl = f.DL();
  if (visible.empty()) {
    const char* text = "无匹配主机";
    float h = 24 * 2 + 14;
    ImVec2 b(pos.x + width, pos.y + h);
    dl->AddRectFilled(pos, b, Col(p.SubSheet), 9);
    dl->AddRect(pos, b, Col(p.BorderSubtle), 9);
    float tw = f.Measure(text, 12.5f).x;
    // Centres icon, gap and text as one group: at width 400 with a 78 px text the group is 100
    // wide and starts 150 px in.
    float x = pos.x + (width - 14 - 8 - tw) / 2, mid = pos.y + h / 2;
    f.Icon(theme::IconSearch, ImVec2(x + 7, mid), 14, p.TextMuted);
    f.Text(ImVec2(x + 22, centredTextY(f, mid, 12.5f)), text, 12.5f, p.TextSecondary);
    return h;
  }
  auto counts = connectedCounts(c);
  // Read once before the loop, so a click on a row shows its selection from the next frame on.
  const int selected = hostsState(c).SelectedConn;
  float y = pos.y;
  if (!tracks.empty()) {
    // The columns, the same for the header and every row: the grid between
    // the rows' side padding and the new-window buttons.
    const auto& measured = hostCellMeasures(c, f);
    // Taken over the listed hosts once per listing and measure, not per frame.
    HostListing& listing = hostsState(c).listing;
    // Compared by address: the cached maxima belong to the listing's own vector. For another
    // vector they are worked out anew on each call and not stored.
    std::optional<std::array<float, 4>> most = &visible == &listing.visible ? listing.visibleNeeds : std::nullopt;
    if (!most) {
      most = std::array<float, 4>{0, 0, 0, 0};
      for (int idx : visible) {
        const auto& m = measured[std::size_t(idx)];
        // Each column takes its own widest cell, so the four values may come from different hosts.
        for (std::size_t k = 0; k < 4; ++k) (*most)[k] = std::max((*most)[k], m[k]);
      }
      if (&visible == &listing.visible) listing.visibleNeeds = most;
    }
    HostCellNeeds need{(*most)[0], (*most)[1], (*most)[2], (*most)[3]};
    // Leaves the side padding, the 10 px gap and the 34 px button: a width of 900 gives 832. The
    // columns thus end where the rows' main buttons end.
    const auto cols = hostTableColumns(tracks, pos.x + 12, width - 24 - 10 - 34, need);
    // Counts every listed host and not just those drawn, so the returned height stays the same
    // while scrolling: 100 hosts give 5036.
    const float total = 36 + 50 * float(visible.size());
    ImVec2 b(pos.x + width, pos.y + total);
    // The card lies on the island, filled with the same colour: where that
    // is opaque, filling it again changes no pixel but those of the island's
    // border at the top and bottom of the view, which a card running past
    // them covers. Only those rows are filled: a fill of the whole card
    // would cost a layer of the list in software GL at every scroll.
    if (p.Island.A != 255) {
      dl->AddRectFilled(pos, b, Col(p.Island), 8);
    } else {
      const ImVec2 lo = dl->GetClipRectMin(), hi = dl->GetClipRectMax();
      for (float edge : {lo.y, hi.y - 2}) {
        dl->PushClipRect(ImVec2(lo.x, edge), ImVec2(hi.x, edge + 2), true);
        dl->AddRectFilled(pos, b, Col(p.Island), 8);
        dl->PopClipRect();
      }
    }
    dl->PushClipRect(pos, b, true);
    renderHostDirectoryHeader(f, cols, p, pos, width);
    y += 36;
    // Read after the card's clip was pushed, so these are the limits of the part of the card that
    // is in view.
    const float clipTop = dl->GetClipRectMin().y, clipBottom = dl->GetClipRectMax().y;
    // Only the rows on screen are drawn; the others when scrolled into view.
    const auto [first, last] = rowsBetween(clipTop - 56, clipBottom, y, 50, visible.size());
    for (std::size_t i = first; i < last; ++i) {
      // Worked out from the index, because the rows before `first` were skipped.
      y = pos.y + 36 + 50 * float(i);
      int idx = visible[i];
      const auto& conn = c.Connections[std::size_t(idx)];
      auto it = counts.find(conn.ID);
      // A host missing from the counts has no connection and counts as 0.
      renderHostDirectoryRow(c, f, cols, idx, int(i), idx == selected, it == counts.end() ? 0 : it->second, p, conn,
                             IsConnectionDialing(c, conn.ID), ImVec2(pos.x, y), width);
    }
    dl->PopClipRect();
    // Drawn last and outside the card's clip, so the row backgrounds do not cover the border.
    dl->AddRect(pos, b, Col(p.BorderIsland), 8);
    return total;
  }
  const float clipTop = dl->GetClipRectMin().y, clipBottom = dl->GetClipRectMax().y;
  // The margin is one full pitch, the 58 px card and its 6 px gap, so a card partly above the view
  // is still drawn.
  const auto [first, last] = rowsBetween(clipTop - 64, clipBottom, y, 58 + 6, visible.size());
  for (std::size_t i = first; i < last; ++i) {
    int idx = visible[i];
    const auto& conn = c.Connections[std::size_t(idx)];
    auto it = counts.find(conn.ID);
    renderCompactHostRow(c, f, idx, idx == selected, it == counts.end() ? 0 : it->second,
                         IsConnectionDialing(c, conn.ID), p, conn, ImVec2(pos.x, pos.y + (58 + 6) * float(i)), width);
  }
  // No gap follows the last card: three hosts give 186. The empty list has returned earlier, so
  // the result is at least 58.
  return (58 + 6) * float(visible.size()) - 6;
}

}  // namespace workspace
