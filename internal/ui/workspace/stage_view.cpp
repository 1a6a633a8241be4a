// The session stage and the placeholder of a popped-out tab.
#include <algorithm>

#include <imgui.h>

#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/primitives.h"
#include "internal/ui/workspace/views.h"

namespace workspace {

using theme::Palette;

// Draws title and subtitle, then one of three bodies. The pane tree comes first for any state but
// connecting, so a disconnected tab that still has a terminal shows its panes and not the error
// text.
void renderSessionIsland(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p, ImVec2 a, ImVec2 b) {
  float alpha = 1;
  ImVec2 off = slideOffset(f, "stage-sess-" + s->ID, c.TabSlideDir, &alpha);
  a.x += off.x;
  a.y += off.y;
  const float pad = 22;
  f.Text(ImVec2(a.x + pad, a.y + pad), s->Title, 15, p.TextPrimary, false, 600);
  std::string sub = s->IsLocal ? s->LocalCWD : endpointText(s->ConnCfg);
  // A directory reported by the terminal replaces the local start directory and also the endpoint
  // of a remote session; an empty report keeps them.
  if (s->Term && !s->Term->WorkingDirectory().empty()) sub = s->Term->WorkingDirectory();
  f.TextClipped(ImVec2(a.x + pad, a.y + pad + 24), sub, 11.5f, p.TextMuted, b.x - a.x - 2 * pad, true);
  if ((s->RootPane || s->Term) && s->State != kStateConnecting) {
    c.renderPaneTree(f, s, p, ImVec2(a.x, a.y + pad + 44), b);
  } else if (s->State == kStateConnecting) {
    // At most 360 wide, less when the island minus its padding of 22 on both sides is narrower.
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

void renderDetachedPlaceholderIsland(Controller& c, Frame& f, const SessionTabPtr& s, const Palette& p,
                                            ImVec2 a, ImVec2 b) {
  std::string title = s->Title + " · 独立窗口运行中";
  float w = std::min(400.0f, b.x - a.x - 64);
  // Top and bottom padding, title, gap and button row add up to 110. The buttons start 56 below
  // the card's top, so 22 stays free beneath them.
  float h = 22 * 2 + 20 + 14 + 32;
  ImVec2 ca((a.x + b.x - w) / 2, (a.y + b.y - h) / 2), cb(ca.x + w, ca.y + h);
  f.DL()->AddRectFilled(ca, cb, Col(p.SubSheet), 12);
  f.TextClipped(ImVec2(ca.x + 26, ca.y + 22), title, 14, p.TextPrimary, w - 52, false, 600);
  float bx = ca.x + 26, by = ca.y + 22 + 20 + 14;
  // The text starts 14 inside the button, so twice that is added to its measured width.
  float w1 = f.Measure("定位窗口", 12).x + 28;
  auto h1 = f.Button("det-focus-" + s->ID, ImVec2(bx, by), ImVec2(bx + w1, by + 32), {});
  f.DL()->AddRect(ImVec2(bx, by), ImVec2(bx + w1, by + 32), Col(p.BorderStrong), 7);
  f.Text(ImVec2(bx + 14, by + 8), "定位窗口", 12, p.TextPrimary);
  // The tab may hold no window, or one already destroyed, so both are tested before it is shown
  // and focused.
  if (h1.clicked && s->DetachedWin && !s->DetachedWin->Destroyed()) {
    s->DetachedWin->Show();
    s->DetachedWin->Focus();
  }
  float bx2 = bx + w1 + 10, w2 = f.Measure("合并回主窗口", 12).x + 30;
  auto h2 = f.Button("det-dock-" + s->ID, ImVec2(bx2, by), ImVec2(bx2 + w2, by + 32), {});
  f.DL()->AddRectFilled(ImVec2(bx2, by), ImVec2(bx2 + w2, by + 32), Col(p.InvertBg), 7);
  f.Text(ImVec2(bx2 + 15, by + 8), "合并回主窗口", 12, p.InvertFg, false, 600);
  // Docking back means dropping the tab's window handle. It stands after the focus button's code,
  // which still uses that handle.
  if (h2.clicked) s->DetachedWin.reset();
  (void)c;
}

}  // namespace workspace
