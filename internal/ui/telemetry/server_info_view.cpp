// The server information dialog: system and hardware facts, CPU and memory,
// every mounted filesystem, swap, network rates and totals, the connection;
// a footer that refreshes the sample and copies a plain-text summary.
#include <algorithm>
#include <cstdio>

#include <imgui.h>

#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/telemetry/telemetry_views.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// ---- fact rows ----

float factRowHeight(const Frame& f, const serverInfoRow& r, float width, bool stacked) {
  // An empty value takes no room. This function must mirror renderServerInfoRow, since
  // renderFactCard sizes its background from here before any row is drawn.
  if (r.value.empty()) return 0;
  if (stacked) {
    auto lines = wrapLines(f, r.value, 12, width, true);
    return lineHeight(f, 11) + 2 + float(lines.size()) * lineHeight(f, 12);
  }
  // Side by side, the label column takes 105 and the gap 12, so a width of 300 leaves 183 for the
  // value. The floor of 10 keeps the wrap width positive in very narrow cards.
  auto lines = wrapLines(f, r.value, 12, std::max(10.0f, width - 105 - 12), true);
  return std::max(lineHeight(f, 12), float(lines.size()) * lineHeight(f, 12));
}

// One fact; nothing when its value is empty. Returns the height.
float renderServerInfoRow(Frame& f, const serverInfoRow& r, const Palette& p, ImVec2 pos, float width, bool stacked) {
  if (r.value.empty()) return 0;
  float y = pos.y;
  float vx = pos.x, vw = width;
  if (stacked) {
    f.Text(pos, r.label, 11, p.TextSecondary);
    y += lineHeight(f, 11) + 2;
  } else {
    f.Text(pos, r.label, 12, p.TextSecondary);
    vx = pos.x + 105 + 12;
    vw = std::max(10.0f, width - 105 - 12);
  }
  // Same size, width and flag as the wrapping in factRowHeight; a difference would change the line
  // count and push text past the card.
  for (const auto& line : wrapLines(f, r.value, 12, vw, true)) {
    f.Text(ImVec2(vx, y), line, 12, p.TextPrimary, true);
    y += lineHeight(f, 12);
  }
  // Side by side, the label needs one line even if wrapping returned none. When stacked, y already
  // includes the label.
  return std::max(y - pos.y, stacked ? 0.0f : lineHeight(f, 12));
}

// A card holding a heading and fact rows; returns its height.
float renderFactCard(Frame& f, std::string_view heading, const std::vector<serverInfoRow>& rows, const Palette& p,
                     ImVec2 pos, float width, bool stacked) {
  // 13 of padding on each side.
  const float inner = width - 26;
  // The height is summed first because the background has to enter the draw list before the text
  // it lies under. With a line height of 16, two one-line rows side by side give 12 + 16 + 2 * (7
  // + 16) + 12 = 86.
  float h = 12 + lineHeight(f, 12);
  for (const auto& r : rows) {
    if (!r.value.empty()) h += 7 + factRowHeight(f, r, inner, stacked);
  }
  h += 12;
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet), 8);
  float y = pos.y + 12;
  f.Text(ImVec2(pos.x + 13, y), heading, 12, p.TextPrimary, false, 600);
  y += lineHeight(f, 12);
  for (const auto& r : rows) {
    // Skips the 7 gap together with the row, as the height sum above does.
    if (r.value.empty()) continue;
    y += 7;
    y += renderServerInfoRow(f, r, p, ImVec2(pos.x + 13, y), inner, stacked);
  }
  return h;
}

// The terms follow the card from top to bottom: padding, label, gap, value, gap, the track of 4,
// padding. Any change to the offsets in renderServerMetricCard has to be made here too.
float metricCardHeight(const Frame& f) { return 11 + lineHeight(f, 11.5f) + 7 + lineHeight(f, 17) + 7 + 4 + 11; }

// Returns no height; the caller advances by metricCardHeight, which lets two cards share one row.
void renderServerMetricCard(Frame& f, const theme::Icon& icon, std::string_view label, std::string_view value,
                            double pct, const Palette& p, ImVec2 pos, float width) {
  const float h = metricCardHeight(f);
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet), 8);
  float y = pos.y + 11;
  const float lh = lineHeight(f, 11.5f);
  f.Icon(icon, ImVec2(pos.x + 13 + 6.5f, y + lh / 2), 13, p.Accent);
  // The label loses 19 more than the value: 13 for the icon and 6 for the gap after it.
  f.TextClipped(ImVec2(pos.x + 13 + 13 + 6, y), label, 11.5f, p.TextSecondary, width - 26 - 19, false, 500);
  y += lh + 7;
  f.TextClipped(ImVec2(pos.x + 13, y), value, 17, p.TextPrimary, width - 26, true, 600);
  y += lineHeight(f, 17) + 7;
  metricTrack(f, ImVec2(pos.x + 13, y), width - 26, pct, 4, p);
}

// Stacks the hardware card, the CPU and memory cards and the identity card from pos downwards, and
// returns the height used so that the caller can size the scroll content.
float renderOverview(Controller& c, Frame& f, const SessionTab& tab, const core::HostMetricsSnapshot& m,
                     const Palette& p, ImVec2 pos, float width) {
  // Decided by the frame's width, not the card's. renderServerNetwork uses the same limit, so fact
  // rows change layout together on both panels.
  const bool stacked = f.Width < 348;
  float y = pos.y;
  y += renderFactCard(f, "系统与硬件", serverHardwareRows(c.PrivacyMask, m), p, ImVec2(pos.x, y), width, stacked);
  y += 11;
  const float mh = metricCardHeight(f);
  const std::string mem = usageValue(m.MemUsedBytes, m.MemTotalBytes);
  const double memPct = percent(m.MemUsedBytes, m.MemTotalBytes);
  if (stacked) {
    renderServerMetricCard(f, theme::IconCpu, "处理器占用", sampledCPU(m), m.CPUPercent, p, ImVec2(pos.x, y), width);
    y += mh + 11;
    renderServerMetricCard(f, theme::IconActivity, "物理内存", mem, memPct, p, ImVec2(pos.x, y), width);
    y += mh + 11;
  } else {
    // Two columns with a gap of 8: a width of 518 gives 255 each, the second starting 263 from the
    // left.
    const float half = (width - 8) / 2;
    renderServerMetricCard(f, theme::IconCpu, "处理器占用", sampledCPU(m), m.CPUPercent, p, ImVec2(pos.x, y), half);
    renderServerMetricCard(f, theme::IconActivity, "物理内存", mem, memPct, p, ImVec2(pos.x + half + 8, y), half);
    y += mh + 11;
  }
  y += renderFactCard(f, "系统与连接", serverIdentityRows(c.PrivacyMask, tab, m), p, ImVec2(pos.x, y), width, stacked);
  return y - pos.y;
}

// Draws one card per filesystem and one for swap, each followed by a gap of 11, and returns the
// height without the last gap.
float renderServerStorage(Controller& c, Frame& f, const core::HostMetricsSnapshot& m, const Palette& p, ImVec2 pos,
                          float width) {
  float y = pos.y;
  // This early return also guarantees that at least one card is drawn below, which the subtraction
  // of the trailing gap at the end relies on.
  if (m.Disks.empty() && m.SwapTotalBytes == 0) {
    f.Text(pos, "暂无存储数据", 12, p.TextSecondary);
    return lineHeight(f, 12);
  }
  const float inner = width - 26, lh = lineHeight(f, 11);
  for (std::size_t i = 0; i < m.Disks.size(); i++) {
    const auto& d = m.Disks[i];
    // Padding, two text lines with a gap of 5 after each, the track of 4, padding. The drawing
    // steps below use the same gaps and must stay in step with it.
    const float h = 10 + lh + 5 + lh + 5 + 4 + 10;
    ImVec2 a(pos.x, y), b(pos.x + width, y + h);
    f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
    if (f.Registry) {
      ElementRecord rec;
      // Keyed by position in the list, so the first disk is "srv-disk-0" whatever its mount is
      // called.
      rec.Key = "srv-disk-" + std::to_string(i);
      rec.Min = a;
      rec.Max = b;
      rec.Text = d.Mount;
      f.Registry->Elements.push_back(std::move(rec));
    }
    char pct[32];
    // The percentage and the bar use the sample's own UsedPct, not percent() of the two byte
    // counts shown beside it.
    std::snprintf(pct, sizeof pct, "%.0f%%", d.UsedPct);
    float iy = y + 10;
    iy +=
        renderMetricLine(f, ImVec2(a.x + 13, iy), inner, vault::RedactDisplay(d.Mount, c.PrivacyMask), pct, false, p) +
        5;
    iy += renderMetricLine(f, ImVec2(a.x + 13, iy), inner, displayMetricFilesystem(d.Filesystem, c.PrivacyMask),
                           usageValue(d.UsedBytes, d.TotalBytes), false, p) +
          5;
    metricTrack(f, ImVec2(a.x + 13, iy), inner, d.UsedPct, 4, p);
    y += h + 11;
  }
  // A host without swap gets no card, rather than one with a dash and an empty bar.
  if (m.SwapTotalBytes > 0) {
    const float h = 10 + lh + 4 + 4 + 10;
    f.DL()->AddRectFilled(ImVec2(pos.x, y), ImVec2(pos.x + width, y + h), Col(p.SubSheet), 8);
    renderMetricGauge(f, ImVec2(pos.x + 13, y + 10), inner, "交换空间", usageValue(m.SwapUsedBytes, m.SwapTotalBytes),
                      percent(m.SwapUsedBytes, m.SwapTotalBytes), p);
    y += h + 11;
  }
  // Takes off the gap after the last card: a single card of height 66 moves y by 77 and returns
  // 66.
  return y - 11 - pos.y;
}

// Draws two live rate tiles side by side, then one card with the totals and the handshake delay.
// Totals depend on NetAvailable and rates on NetRateReady, so either part can have data without
// the other.
float renderServerNetwork(Controller& c, Frame& f, const SessionTab& tab, const core::HostMetricsSnapshot& m,
                          const Palette& p, ImVec2 pos, float width) {
  (void)c;
  float y = pos.y;
  const float half = (width - 8) / 2;
  // Must match the text offsets in the loop: label at 12, value 5 below the label's line.
  const float tileH = 12 + lineHeight(f, 11.5f) + 5 + lineHeight(f, 17) + 12;
  const char* labels[2] = {"↓ 实时下行", "↑ 实时上行"};
  const std::uint64_t rates[2] = {m.NetRxBps, m.NetTxBps};
  for (int i = 0; i < 2; i++) {
    ImVec2 a(pos.x + float(i) * (half + 8), y);
    f.DL()->AddRectFilled(a, ImVec2(a.x + half, a.y + tileH), Col(p.SubSheet), 8);
    f.TextClipped(ImVec2(a.x + 13, a.y + 12), labels[i], 11.5f, p.TextSecondary, half - 26);
    f.TextClipped(ImVec2(a.x + 13, a.y + 12 + lineHeight(f, 11.5f) + 5), sampledNetworkRate(m, rates[i]), 17, p.Accent,
                  half - 26, true, 600);
  }
  y += tileH + 11;
  std::vector<serverInfoRow> rows;
  if (m.NetAvailable) {
    rows.push_back({"累计接收", compactBytes(m.NetRxTotal)});
    rows.push_back({"累计发送", compactBytes(m.NetTxTotal)});
  }
  if (!tab.IsLocal) rows.push_back({"握手延迟", tab.RTTText});
  const bool stacked = f.Width < 348;
  const float inner = width - 26;
  // The card is measured in one pass and drawn in a second, and both must skip the same rows and
  // gaps. firstItem puts the gap of 7 only between items: two one-line rows at line height 16 give
  // 24 + 16 + 7 + 16 = 63.
  float h = 12 + 12;
  bool firstItem = true;
  // The "no totals" notice counts as the first item, so a delay row after it still gets its gap.
  if (!m.NetAvailable) {
    h += lineHeight(f, 12);
    firstItem = false;
  }
  for (const auto& r : rows) {
    if (r.value.empty()) continue;
    h += (firstItem ? 0 : 7) + factRowHeight(f, r, inner, stacked);
    firstItem = false;
  }
  f.DL()->AddRectFilled(ImVec2(pos.x, y), ImVec2(pos.x + width, y + h), Col(p.SubSheet), 8);
  float iy = y + 12;
  // Reset for the drawing pass, which repeats the decisions of the measuring pass.
  firstItem = true;
  if (!m.NetAvailable) {
    f.Text(ImVec2(pos.x + 13, iy), "暂无累计流量数据", 12, p.TextSecondary);
    iy += lineHeight(f, 12);
    firstItem = false;
  }
  for (const auto& r : rows) {
    if (r.value.empty()) continue;
    if (!firstItem) iy += 7;
    iy += renderServerInfoRow(f, r, p, ImVec2(pos.x + 13, iy), inner, stacked);
    firstItem = false;
  }
  y += h;
  return y - pos.y;
}

// The width goes back to the footer, which places the next control after it.
struct actionResult {
  bool clicked = false;
  float width = 0;
};

// Kept apart from the drawing so that the footer can place its right-hand buttons before they
// exist. A label 24 wide with a mark needs 10 + 24 + 10 + 18 = 62, unless the control minimum is
// larger.
float serverActionWidth(const Frame& f, std::string_view label, bool icon) {
  float w = 10 + f.Measure(label, 12).x + 10 + (icon ? 13 + 5 : 0);
  return std::max(w, controlSize(f, 0));
}

// pos is the left edge and the vertical centre of the button, not its top left corner.
actionResult renderServerAction(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon,
                                bool disabled, bool busy, const Palette& p, ImVec2 pos) {
  actionResult r;
  // The spinner takes the icon's place at the same 13 + 5, so a button with an icon keeps its
  // width while busy. One without an icon grows by 18.
  const bool hasMark = icon != nullptr || busy;
  r.width = serverActionWidth(f, label, hasMark);
  const float h = controlSize(f, 34);
  ImVec2 a(pos.x, pos.y - h / 2), b(pos.x + r.width, pos.y + h / 2);
  auto hit = f.Button(key, a, b, {}, !disabled);  // labelled: no tooltip
  if (busy) {
    if (auto* rec = f.Recorded(key)) rec->Spinner = true;
  }
  Color bg{};
  // Pressed wins over hovered, and keyboard focus looks like hover. A disabled button keeps the
  // default colour in each state.
  if (!disabled && hit.pressed)
    bg = p.RowSelect;
  else if (!disabled && (hit.hovered || hit.focused))
    bg = p.Hover;
  pressBox(f, key, hit, a, b, 8, bg, p.BorderStrong);
  // 255 * 0.52 is cut to an alpha of 132.
  const Color fg = disabled ? theme::WithAlpha(p.TextPrimary, std::uint8_t(255 * 0.52f)) : p.TextPrimary;
  const float tw = f.Measure(label, 12).x;
  // Centres mark and label as one group, which matters when the minimum width leaves spare room.
  float x = a.x + (r.width - tw - (hasMark ? 13 + 5 : 0)) / 2;
  if (busy) {
    f.Spinner(ImVec2(x + 6.5f, pos.y), 12, p.Accent);
    x += 13 + 5;
  } else if (icon) {
    f.Icon(*icon, ImVec2(x + 6.5f, pos.y), 13, fg);
    x += 13 + 5;
  }
  f.Text(ImVec2(x, textTop(f, pos.y, 12)), label, 12, fg);
  r.clicked = hit.clicked && !disabled;
  return r;
}

}  // namespace

// The text follows the current privacy setting. A copyText set in the telemetry state replaces the
// system clipboard; without it the clipboard is written only when an ImGui context exists, as
// SetClipboardText needs one.
void CopyServerSummary(Controller& c, const SessionTab& tab) {
  const std::string text = formatServerSummaryText(c.PrivacyMask, &tab);
  auto& st = telemetryState(c);
  if (st.copyText) {
    st.copyText(text);
  } else if (ImGui::GetCurrentContext()) {
    ImGui::SetClipboardText(text.c_str());
  }
  c.PushToast(ToastKind::Success, "已复制服务器信息");
}

// Draws one frame of the dialog. Button clicks inside the shell's callback only set flags; refresh
// and copy run after the shell has returned, so the frame is drawn from one consistent state.
void renderServerInfoModal(Controller& c, Frame& f, const Palette& p) {
  auto& st = telemetryState(c);
  // Every opening starts on the overview, whichever button opened it.
  if (!c.ServerInfoModalOpen) {
    st.serverInfoWasOpen = false;
    return;
  }
  // Resets the panel only on the first open frame; doing it on later ones would undo the user's
  // choice of pill.
  if (!st.serverInfoWasOpen) st.ServerInfoPanel = 0;
  st.serverInfoWasOpen = true;
  // 1. The active tab; with the hub selected the dialog closes itself.
  SessionTabPtr tab = c.ActiveSession();
  if (!tab) {
    c.ServerInfoModalOpen = false;
    st.serverInfoWasOpen = false;
    return;
  }
  // Held by value, so body and footer of this frame show the same sample even if tab->Metrics is
  // assigned meanwhile.
  const core::HostMetricsSnapshot m = tab->Metrics;
  // 2. Measures of the window.
  const float W = f.InFrame ? f.Width : 0, H = f.InFrame ? f.Height : 0;
  // Leaves 198 of the window's height for everything but the body: 600 gives 402, 700 is capped at
  // 420, and 200 still gets the minimum of 32.
  const float bodyH = std::min(420.0f, std::max(32.0f, H - 198));
  // Below this width the pills use shorter names, the footer buttons lose their icons and the
  // footer spacing shrinks.
  const bool narrow = W < 295;
  const std::vector<std::string> pills = narrow ? std::vector<std::string>{"概览", "存储", "网络"}
                                                : std::vector<std::string>{"概览", "存储挂载", "网络流量"};
  const float footPad = narrow ? 6 : 12, footGap = narrow ? 3 : 6;
  // Read once per frame. A pill click changes the state, not this copy, so the scroll ID,
  // animation key and body of a frame agree and the new panel shows on the next one.
  const int panel = st.ServerInfoPanel;
  bool refresh = false, copy = false;
  // 3. The modal shell.
  renderModalShell(
      f, &c.ServerInfoModalOpen, 550, p,
      [&](float width) {
        ImDrawList* dl = f.DL();
        ImVec2 o = ImGui::GetCursorScreenPos();
        if (f.Registry) {
          ElementRecord rec;
          rec.Key = "srv-info-dialog";
          rec.Min = o;
          // Only a strip 1 high, which records the dialog's origin and width; its full height is
          // not known yet.
          rec.Max = ImVec2(o.x + width, o.y + 1);
          f.Registry->Elements.push_back(std::move(rec));
        }
        // 4. Header.
        const float hh = 55, mid = o.y + hh / 2;
        ImVec2 ga(o.x + 16, mid - 15);
        dl->AddRectFilled(ga, ImVec2(ga.x + 30, ga.y + 30), Col(p.AccentSoft), 8);
        f.Icon(theme::IconServer, ImVec2(ga.x + 15, mid), 15, p.Accent);
        float x = ga.x + 30 + 10;
        f.Text(ImVec2(x, textTop(f, mid, 15)), "服务器信息", 15, p.TextPrimary, false, 600);
        x += f.Measure("服务器信息", 15).x + 10;
        const float side = controlSize(f, 28);
        // Worked out before the subtitle, which is clipped to end 10 short of the close button.
        // The maximum with 0 below covers a header too narrow for both.
        const float closeX = o.x + width - 16 - side;
        f.TextClipped(ImVec2(x, textTop(f, mid, 11)), tab->IsLocal ? "本机环境" : "SSH 远端", 11, p.TextSecondary,
                      std::max(0.0f, closeX - 10 - x));
        if (closeButton(f, "srv-info-x", "关闭服务器信息", 28, p, ImVec2(closeX, mid - side / 2)).clicked) {
          // Only clears the flag; the rest of this frame is still drawn, so the ImGui calls below
          // stay balanced.
          c.ServerInfoModalOpen = false;
        }
        dl->AddLine(ImVec2(o.x, o.y + hh - 0.5f), ImVec2(o.x + width, o.y + hh - 0.5f), Col(p.BorderSubtle));
        float y = o.y + hh;
        // 5. Pills.
        ImVec2 ps = renderSegmentedPills(
            f, "srv-section", pills, panel, [&st](int i) { st.ServerInfoPanel = i; }, p, ImVec2(o.x + 16, y + 9),
            width - 32);
        y += 9 + ps.y + 9;
        // 6. The scroll body.
        char scrollID[32];
        // A separate child ID per panel, since ImGui keeps the scroll position by window: each
        // panel keeps its own.
        std::snprintf(scrollID, sizeof scrollID, "srv-scroll-%d", panel);
        ImGui::SetCursorScreenPos(ImVec2(o.x, y));
        // Three style variables are pushed here and popped by PopStyleVar(3) after EndChild;
        // adding one means changing that count. With padding and spacing at zero, the margins are
        // set by hand below.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 4);
        ImGui::BeginChild(scrollID, ImVec2(width, bodyH), false, ImGuiWindowFlags_NoBackground);
        {
          ImVec2 so = ImGui::GetCursorScreenPos();
          char sectionKey[32];
          std::snprintf(sectionKey, sizeof sectionKey, "srv-section-%d", panel);
          float alpha = 1;
          // Gives the offset and opacity of the panel change; only the vertical part of the offset
          // is used.
          ImVec2 off = slideOffset(f, sectionKey, 0, &alpha);
          ImGui::PushStyleVar(ImGuiStyleVar_Alpha, alpha);
          const float cx = so.x + 16, cw = width - 32;
          float cy = so.y + 3 + off.y;
          // Drawn above the panel, not instead of it, so the last numbers stay readable after a
          // disconnect.
          const std::string status = metricStatus(*tab);
          if (!status.empty()) {
            f.Text(ImVec2(cx, cy), status, 11.5f, p.TextSecondary);
            cy += lineHeight(f, 11.5f) + 11;
          }
          if (panel == 1) {
            cy += renderServerStorage(c, f, m, p, ImVec2(cx, cy), cw);
          } else if (panel == 2) {
            cy += renderServerNetwork(c, f, *tab, m, p, ImVec2(cx, cy), cw);
          } else {
            cy += renderOverview(c, f, *tab, m, p, ImVec2(cx, cy), cw);
          }
          ImGui::PopStyleVar();
          // The content is drawn at absolute positions, so ImGui learns its height only from this
          // item, placed back at the origin. Without it the child would not scroll.
          ImGui::SetCursorScreenPos(so);
          // The slide offset is taken out so the scroll range holds still during the animation.
          // With so.y = 100, off.y = 8 and a panel of 300, cy ends at 411 and the height is 411 -
          // 8 + 12 - 100 = 315.
          ImGui::Dummy(ImVec2(1, std::max(1.0f, cy - off.y + 12 - so.y)));
        }
        ImGui::EndChild();
        ImGui::PopStyleVar(3);
        y += bodyH;
        // 7. Footer.
        const float fh = std::max(52.0f, controlSize(f, 34) + 8);
        dl->AddLine(ImVec2(o.x, y + 0.5f), ImVec2(o.x + width, y + 0.5f), Col(p.BorderSubtle));
        const float fmid = y + fh / 2;
        float fx = o.x + footPad;
        // Also false while a refresh is under way, so the button is disabled and shows its spinner
        // until the result clears RefreshingVitals.
        const bool canRefresh = canRefreshMetrics(tab);
        auto r1 = renderServerAction(f, "srv-info-refresh", "刷新", narrow ? nullptr : &theme::IconRefresh, !canRefresh,
                                     tab->RefreshingVitals, p, ImVec2(fx, fmid));
        if (r1.clicked) refresh = true;
        fx += r1.width + footGap;
        // The right-hand buttons are placed from the right edge inwards, so their widths are
        // needed first. The icon argument must match what is passed to renderServerAction, or the
        // buttons would overlap or leave a gap.
        const float closeW = serverActionWidth(f, "关闭", false);
        const float copyW = serverActionWidth(f, "复制信息", !narrow);
        const float rightX = o.x + width - footPad - closeW - footGap - copyW;
        // Shown only once a sample exists and the window has room; the text is then clipped to the
        // space between the refresh and copy buttons.
        if (m.UpdatedAt > 0 && W >= 430) {
          const std::string when = "更新于 " + sampleClockText(m.UpdatedAt);
          f.TextClipped(ImVec2(fx, textTop(f, fmid, 11)), when, 11, p.TextSecondary,
                        std::max(0.0f, rightX - footGap - fx));
          if (f.Registry) {
            ElementRecord rec;
            rec.Key = "srv-info-updated";
            rec.Min = ImVec2(fx, fmid - 6);
            rec.Max = ImVec2(rightX, fmid + 6);
            rec.Text = when;
            f.Registry->Elements.push_back(std::move(rec));
          }
        }
        auto r2 = renderServerAction(f, "srv-info-copy", "复制信息", narrow ? nullptr : &theme::IconCopy, false, false,
                                     p, ImVec2(rightX, fmid));
        if (r2.clicked) copy = true;
        auto r3 = renderServerAction(f, "srv-info-close", "关闭", nullptr, false, false, p,
                                     ImVec2(rightX + copyW + footGap, fmid));
        if (r3.clicked) c.ServerInfoModalOpen = false;
        // Goes back to the origin and reserves the whole area from header to footer, so the shell
        // can take its size from the layout and not from the drawn shapes.
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y + fh - o.y));
      },
      "服务器信息");
  // A successful call sets RefreshingVitals at once and leaves the sampling to the tab's metrics
  // loop, so the UI does not wait for it.
  if (refresh && canRefreshMetrics(tab)) RefreshSessionMetricsNow(c, tab);
  if (copy) CopyServerSummary(c, *tab);
  // Covers a close during this very frame, by either button or by the shell through the flag it
  // was given. Reopening before the next call then still starts on the overview.
  if (!c.ServerInfoModalOpen) st.serverInfoWasOpen = false;
}

// Connects the telemetry code to the controller through its hooks. The lambdas hold the controller
// by reference, so they must not be called after it is destroyed.
void InstallTelemetry(Controller& c) {
  // Called for its side effect: it creates the telemetry state if there is none yet.
  telemetryState(c);
  c.Hooks.startSessionMetrics = [&c](const SessionTabPtr& tab, std::shared_ptr<ssh::Client> client) {
    startSessionMetrics(c, tab, std::move(client));
  };
  c.Hooks.sessionDock = [&c](Frame& f, const SessionTabPtr& tab, const Palette& p, ImVec2 min, float width,
                             float bottom) { return renderSessionBottomLeftDock(c, f, tab, p, min, width, bottom); };
  c.Hooks.modalSlots[ModalSlot::ServerInfo] = [&c](Frame& f, const Palette& p) { renderServerInfoModal(c, f, p); };
}

}  // namespace workspace
