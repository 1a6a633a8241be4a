// The performance dock at the bottom of the session sidebar and of the
// navigation sheet: the card with its three segments and the server
// information button. Also the metric line, gauge and bar track that the
// server information dialog draws with.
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

// The clamp keeps the product within the colour's own alpha, so the narrowing to 8 bits can't
// overflow. The fraction is cut, not rounded: alpha 255 at 0.5 gives 127. `c` is a copy, so the
// palette entry passed in keeps its value.
Color faded(Color c, float alpha) {
  c.A = std::uint8_t(float(c.A) * std::clamp(alpha, 0.0f, 1.0f));
  return c;
}

// One fixed character is measured, so rows of the same size get the same height whatever text they
// hold.
float lineHeight(const Frame& f, float size) { return f.Measure("国", size).y; }

// A zero or negative `pct` draws just the empty track, and one above 100 fills it without running
// past the end. The colour is still chosen from the unclamped value. Small readings stay visible
// through the 1 px minimum: 0.2 per cent of 200 px would be 0.4 px.
void metricTrack(Frame& f, ImVec2 pos, float width, double pct, float h, const Palette& p, float alpha) {
  if (width <= 0) return;
  ImDrawList* dl = f.DL();
  const ImVec2 b(pos.x + width, pos.y + h);
  dl->AddRectFilled(pos, b, Col(faded(p.BorderStrong, alpha)), h / 2);
  if (pct > 0) {
    const float w = std::max(1.0f, float(std::min(pct, 100.0) / 100.0) * width);
    dl->AddRectFilled(pos, ImVec2(pos.x + w, b.y), Col(faded(metricBarColor(pct, p), alpha)), h / 2);
  }
}

// The value is measured first and drawn in full at the right edge; the label gets what is left,
// less a 6 px gap, and is clipped there. Measuring and drawing the value must use the same size
// and face, or it would miss the edge.
float renderMetricLine(Frame& f, ImVec2 pos, float width, std::string_view label, std::string_view value, bool emph,
                       const Palette& p, float alpha) {
  const float h = lineHeight(f, 11);
  const float vw = f.Measure(value, 11, true).x;
  f.TextClipped(pos, label, 11, faded(p.TextSecondary, alpha), std::max(0.0f, width - vw - 6));
  f.Text(ImVec2(pos.x + width - vw, pos.y), value, 11, faded(emph ? p.Accent : p.TextPrimary, alpha), true, 500);
  return h;
}

float renderMetricGauge(Frame& f, ImVec2 pos, float width, std::string_view label, std::string_view value, double pct,
                        const Palette& p, float alpha) {
  float h = renderMetricLine(f, pos, width, label, value, false, p, alpha);
  metricTrack(f, ImVec2(pos.x, pos.y + h + 4), width, pct, 4, p, alpha);
  return h + 4 + 4;
}

namespace {

// The rows of the selected segment.
void renderDockRows(Controller& c, Frame& f, const SessionTab& tab, const core::HostMetricsSnapshot& m, int segment,
                    const Palette& p, ImVec2 pos, float width, float alpha) {
  const float gap = 5;
  float y = pos.y;
  // Both helpers move the shared `y` down by the height drawn plus the gap, so the order of the
  // calls is the order on screen.
  auto gauge = [&](std::string_view label, std::string_view value, double pct) {
    y += renderMetricGauge(f, ImVec2(pos.x, y), width, label, value, pct, p, alpha) + gap;
  };
  auto line = [&](std::string_view label, std::string_view value, bool emph) {
    y += renderMetricLine(f, ImVec2(pos.x, y), width, label, value, emph, p, alpha) + gap;
  };
  const bool mask = c.PrivacyMask;
  // Each branch draws at most two gauges and one line, which is what the 76 px body has room for:
  // with 15 px text that is 2 * 23 + 2 * 5 + 15 = 71. A further row would be clipped.
  if (segment == 1) {
    gauge(m.DiskMount.empty() ? std::string("磁盘") : vault::RedactDisplay(m.DiskMount, mask),
          usageValue(m.DiskUsedBytes, m.DiskTotalBytes), m.DiskUsedPct);
    // Swap takes the second gauge when the host has it; otherwise one other disk does.
    if (m.SwapTotalBytes > 0) {
      gauge("交换空间", usageValue(m.SwapUsedBytes, m.SwapTotalBytes), percent(m.SwapUsedBytes, m.SwapTotalBytes));
    } else {
      for (const auto& d : m.Disks) {
        // The main mount already has the gauge above, so the first different one is used.
        if (d.Mount == m.DiskMount) continue;
        gauge(vault::RedactDisplay(d.Mount, mask), usageValue(d.UsedBytes, d.TotalBytes), d.UsedPct);
        break;
      }
    }
    // The sizes are unsigned: without the `min`, a used figure above the total would wrap to a
    // huge free space instead of giving 0.
    if (m.DiskTotalBytes > 0) {
      line("剩余容量", compactBytes(m.DiskTotalBytes - std::min(m.DiskUsedBytes, m.DiskTotalBytes)), false);
    }
  } else if (segment == 2) {
    line("↓ 下行", sampledNetworkRate(m, m.NetRxBps), true);
    line("↑ 上行", sampledNetworkRate(m, m.NetTxBps), false);
    // The third row depends on the tab: handshake time for a remote one that has it, else the
    // received total, else nothing.
    if (!tab.IsLocal && !tab.RTTText.empty()) {
      line("握手延迟", tab.RTTText, false);
    } else if (m.NetAvailable) {
      line("累计接收", compactBytes(m.NetRxTotal), false);
    }
  } else {
    char cpu[32] = "CPU";
    // With no core count the plain "CPU" label stays.
    if (m.CPUCores > 0) std::snprintf(cpu, sizeof cpu, "CPU · %d 核", m.CPUCores);
    gauge(cpu, sampledCPU(m), m.CPUPercent);
    gauge("内存", usageValue(m.MemUsedBytes, m.MemTotalBytes), percent(m.MemUsedBytes, m.MemTotalBytes));
    if (m.LoadAvailable) {
      char load[32];
      std::snprintf(load, sizeof load, "%.2f", m.Load1);
      line("1 分钟负载", load, false);
    } else if (m.UptimeSec > 0) {
      line("运行时长", monitor::FormatUptime(m.UptimeSec), false);
    }
  }
}

// The position is the value kept in `PerfPanelTab` and tested in `renderDockRows`, so a reordering
// must be made in both.
const char* const kSegments[3] = {"核心", "存储", "网络"};

}  // namespace

// Falls from the most readable name to the least. A remote tab without system details, as before
// its first sample, shows its endpoint, passed through the privacy mask.
std::string serverInfoSubtitle(const Controller& c, const SessionTab& tab, const core::HostMetricsSnapshot& m) {
  if (!m.PrettyOS.empty()) return m.PrettyOS;
  if (!m.OSRelease.empty()) return m.OSRelease;
  if (tab.IsLocal) return "本机环境";
  return maskEndpoint(tab.ConnCfg.Username, tab.ConnCfg.Host, tab.ConnCfg.Port, c.PrivacyMask);
}

// Repeats the sums of `renderSessionBottomLeftDock`, which places a bottom-anchored dock by this
// result; change both together. If `controlSize` gave 21 and 0, the header would be 25, the card
// 126 and the button 42, in all 126 + 6 + 42 = 174.
float sessionDockHeight(const Frame& f) {
  const float header = controlSize(f, 21) + 4;
  const float card = 8 + header + 8 + 76 + 9;
  const float button = std::max(controlSize(f, 0), 8 + 26 + 8.0f);
  return card + 6 + button;
}

float renderSessionBottomLeftDock(Controller& c, Frame& f, const SessionTabPtr& tab, const Palette& p, ImVec2 min,
                                  float width, float bottom) {
  if (!tab || width < 40) return 0;
  auto& st = telemetryState(c);
  const core::HostMetricsSnapshot m = tab->Metrics;  // one copy for the whole dock
  const float total = sessionDockHeight(f);
  ImDrawList* dl = f.DL();
  // A `bottom` of 0 or more overrides `min.y`: with 800 and a height of 174 the dock starts at
  // 626.
  ImVec2 a(min.x, bottom >= 0 ? bottom - total : min.y);
  // 2. The performance card.
  const float header = controlSize(f, 21) + 4;
  const float cardH = 8 + header + 8 + 76 + 9;
  ImVec2 ca = a, cb(a.x + width, a.y + cardH);
  dl->AddRectFilled(ca, cb, Col(p.Island), 14);
  dl->AddRect(ca, cb, Col(p.BorderSubtle), 14);
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = "sess-perf-card";
    rec.Min = ca;
    rec.Max = cb;
    rec.Text = metricStatus(*tab);
    f.Registry->Elements.push_back(std::move(rec));
  }
  // 3. Header: title and the segment group.
  const float innerX = ca.x + 10, innerW = width - 20;
  const float hy = ca.y + 8, hmid = hy + header / 2;
  const float segH = controlSize(f, 21), segMin = controlSize(f, 0);
  // Starts with the 2 px padding on both sides. The widths are needed before drawing because the
  // group is right-aligned: three segments of 30 make 4 + 90 + 2 = 96.
  float segW[3], groupW = 2 + 2;
  for (int i = 0; i < 3; i++) {
    segW[i] = std::max(segMin, f.Measure(kSegments[i], 10.5f).x + 10);
    groupW += segW[i] + (i > 0 ? 1 : 0);
  }
  const float gx = ca.x + width - 10 - groupW;
  f.TextClipped(ImVec2(innerX, textTop(f, hmid, 11)), "性能占用", 11, p.TextPrimary, std::max(0.0f, gx - 4 - innerX),
                false, 600);
  dl->AddRectFilled(ImVec2(gx, hy), ImVec2(gx + groupW, hy + header), Col(p.SubSheet), 8);
  float sx = gx + 2;
  for (int i = 0; i < 3; i++) {
    const std::string key = "perf-seg-" + std::to_string(i);
    ImVec2 sa(sx, hy + 2), sb(sx + segW[i], hy + 2 + segH);
    auto hit = f.Button(key, sa, sb, kSegments[i]);
    const bool sel = i == st.PerfPanelTab;
    if (auto* rec = f.Recorded(key)) rec->Text = sel ? "selected" : "";
    Color bg{};
    if (hit.pressed || (sel && hit.hovered))
      bg = p.RowSelect;
    else if (sel)
      bg = p.AccentSoft;
    else if (hit.hovered)
      bg = p.Hover;
    pressBox(f, key, hit, sa, sb, 5, bg);
    ImVec2 ts = f.Measure(kSegments[i], 10.5f);
    f.Text(ImVec2((sa.x + sb.x - ts.x) / 2, (sa.y + sb.y - ts.y) / 2), kSegments[i], 10.5f,
           sel ? p.Accent : p.TextSecondary, false, 500);
    // `st` is a reference, so the body below already shows the new segment in this frame, though
    // this button was painted as unselected.
    if (hit.clicked && !sel) SwitchPerfPanelTab(c, i);
    sx += segW[i] + 1;
  }
  // 5-6. The body: 76 high, clipped; a new segment or tab slides in.
  const int segment = (st.PerfPanelTab >= 0 && st.PerfPanelTab <= 2) ? st.PerfPanelTab : 0;
  ImVec2 ba(innerX, hy + header + 8), bb(innerX + innerW, hy + header + 8 + 76);
  char bodyKey[96];
  // Segment and tab ID are both in the key, so a change of either counts as new content for the
  // slide.
  std::snprintf(bodyKey, sizeof bodyKey, "perf-body-%d-%s", st.PerfPanelTab, tab->ID.c_str());
  float alpha = 1;
  const int dir = st.PerfSlideDir < 0 ? -1 : (st.PerfSlideDir > 0 ? 1 : 0);
  ImVec2 off = slideOffset(f, bodyKey, dir, &alpha);
  // Keeps the sliding rows inside the body; the matching pop must be reached on every path.
  dl->PushClipRect(ba, bb, true);
  const std::string status = metricStatus(*tab);
  // A status sentence replaces all the rows, and slides and fades as they do.
  if (!status.empty()) {
    ImVec2 ts = f.Measure(status, 11);
    f.Text(ImVec2((ba.x + bb.x - ts.x) / 2 + off.x, (ba.y + bb.y - ts.y) / 2 + off.y), status, 11,
           faded(p.TextSecondary, alpha));
  } else {
    renderDockRows(c, f, *tab, m, segment, p, ImVec2(ba.x + off.x, ba.y + off.y), innerW, alpha);
  }
  dl->PopClipRect();
  // 7. The server information button.
  const float btnH = std::max(controlSize(f, 0), 8 + 26 + 8.0f);
  ImVec2 ia(a.x, cb.y + 6), ib(a.x + width, cb.y + 6 + btnH);
  auto hit = f.Button("sess-server-info-btn", ia, ib, "服务器信息");
  const bool hot = hit.hovered || hit.pressed;
  pressBox(f, "sess-server-info-btn", hit, ia, ib, 14, hot ? p.Hover : p.Island, hot ? p.BorderStrong : p.BorderSubtle);
  const float mid = (ia.y + ib.y) / 2;
  ImVec2 ga(ia.x + 10, mid - 13), gb(ga.x + 26, mid + 13);
  dl->AddRectFilled(ga, gb, Col(p.AccentSoft), 8);
  f.Icon(theme::IconServer, ImVec2(ga.x + 13, mid), 13, p.Accent);
  // `chevX` is the chevron's left edge, and both texts end 8 px before it. At width 240 the text
  // starts at 44 and the chevron at 217.5, leaving 165.5.
  const float tx = gb.x + 8, chevX = ib.x - 10 - 12.5f;
  const float th = lineHeight(f, 12), sh = lineHeight(f, 10.5f);
  // Centres the two lines and their 1 px gap as one block.
  const float top = mid - (th + 1 + sh) / 2;
  f.TextClipped(ImVec2(tx, top), "服务器信息", 12, p.TextPrimary, chevX - 8 - tx, false, 600);
  f.TextClipped(ImVec2(tx, top + th + 1), serverInfoSubtitle(c, *tab, m), 10.5f, p.TextSecondary, chevX - 8 - tx);
  f.Icon(theme::IconChevronRight, ImVec2(chevX + 6.25f, mid), 12.5f, p.TextSecondary);
  if (hit.clicked) openServerInfo(c);
  return ib.y - a.y;
}

}  // namespace workspace
