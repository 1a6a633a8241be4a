/*
 * Draws the two cards a tab shows while it is dialling and after its link has dropped. Both cards
 * add up their height first, because centring in the given box needs it, and then place their rows
 * downwards with a running y. The connecting card hands its top part to the scene, where the
 * picture and the moving signal share one fitted rectangle and so stay aligned at whatever size.
 * Clicks are passed on to CancelSSHDial, ReconnectSessionInPlace or the editHost hook.
 */
#include "internal/ui/stage/connect_views.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "internal/core/secret.h"
#include "internal/platform/appearance.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/stage/connect_scene.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/stage/stage_layout.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Palette;

namespace {

// Lines of `text` that fit `maxW` (broken at code points; at most `maxLines`,
// the last one cut with "…").
std::vector<std::string> wrapText(Frame& f, std::string_view text, float size, bool mono, float maxW,
                                  std::size_t maxLines) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    unsigned char ch = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. A stray continuation byte (0x80 to 0xBF)
    // counts as one byte, so the loop always advances, and substr stops at the end of the text
    // when a sequence is cut short.
    if (ch >= 0xF0)
      n = 4;
    else if (ch >= 0xE0)
      n = 3;
    else if (ch >= 0xC0)
      n = 2;
    std::string_view cp = text.substr(i, n);
    i += n;
    if (cp == "\n") {
      lines.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    std::string next = cur + std::string(cp);
    // Without the test for an empty line, a code point wider than maxW would push an empty line
    // ahead of itself. It gets a line of its own instead.
    if (!cur.empty() && f.Measure(next, size, mono).x > maxW) {
      lines.push_back(std::move(cur));
      cur = std::string(cp);
    } else {
      cur = std::move(next);
    }
  }
  // Empty text still gives one empty line, so the connecting card may read lines[0] without a
  // check. A final newline adds no further line.
  if (!cur.empty() || lines.empty()) lines.push_back(std::move(cur));
  if (lines.size() > maxLines) {
    lines.resize(maxLines);
    lines.back() += "…";
  }
  return lines;
}

// The picture under the signal: the workstation on the left, the curve the
// signal travels, and the server on the right, drawn in the design space.
void drawConnectPicture(Frame& f, const PictureRect& pic, const Palette& p) {
  // X and Y are scaled separately, so the design space fills the picture exactly: X 950 lands in
  // the middle of the width, Y 414 in the middle of the height.
  auto at = [&](float X, float Y) {
    return ImVec2(pic.x + pic.w * X / kConnectDesignW, pic.y + pic.h * Y / kConnectDesignH);
  };
  ImDrawList* dl = f.DL();
  // Radii and line widths follow the width alone. At 320 px wide k is about 0.168, so the 10-unit
  // outline becomes 1.7 px; thinner results are held at 1 px to stay visible.
  const float k = pic.w / kConnectDesignW;
  // Workstation: a screen and its base.
  dl->AddRectFilled(at(360, 330), at(900, 690), Col(p.Dock), 40 * k);
  dl->AddRect(at(360, 330), at(900, 690), Col(p.BorderStrong), 40 * k, 0, std::max(1.0f, 10 * k));
  dl->AddRectFilled(at(420, 390), at(840, 630), Col(p.Island), 20 * k);
  for (int i = 0; i < 3; ++i) {
    float y = 440 + i * 60.0f;
    dl->AddRectFilled(at(460, y), at(i == 2 ? 600.0f : 760.0f - i * 80, y + 22), Col(p.BorderSubtle), 11 * k);
  }
  dl->AddRectFilled(at(300, 700), at(960, 745), Col(p.BorderStrong), 22 * k);
  // The path of the signal.
  dl->PathClear();
  // The curve starts beside the right end of the workstation's base and stops at x 1526, just
  // short of the server's left edge at 1530.
  dl->PathLineTo(at(924, 745));
  dl->PathBezierCubicCurveTo(at(1115, 812), at(1420, 787), at(1526, 692), 24);
  dl->PathStroke(Col(p.BorderStrong), 0, std::max(1.0f, 6 * k));
  // Server: three stacked units with their lights; the signal lands on the top one.
  for (int i = 0; i < 3; ++i) {
    float y = 560 + i * 90.0f;
    dl->AddRectFilled(at(1530, y), at(1840, y + 72), Col(p.Dock), 18 * k);
    dl->AddRect(at(1530, y), at(1840, y + 72), Col(p.BorderStrong), 18 * k, 0, std::max(1.0f, 6 * k));
    dl->AddRectFilled(at(1580, y + 28), at(1700, y + 44), Col(p.BorderSubtle), 8 * k);
    dl->AddCircleFilled(at(1790, y + 36), std::max(1.0f, 11 * k), Col(i == 0 ? p.Live : p.BorderSubtle));
  }
  // The landing pulse of paintConnectSignal is centred on this same x of 1736, so the lamp and the
  // signal's landing point have to move together.
  dl->AddCircleFilled(at(1736, 617), std::max(1.0f, 9 * k), Col(p.LiveSoft));
}

}  // namespace

void renderConnectingScene(Frame& f, const std::string& tabID, const Palette& p, ImVec2 a, float width) {
  const float w = std::min(320.0f, width), h = 140;
  ImVec2 box(a.x + (width - w) / 2, a.y);
  PictureRect pic = fitConnectPicture(box.x, box.y, w, h);
  if (pic.w <= 0) return;
  drawConnectPicture(f, pic, p);
  // With less motion asked for, the picture stays still and no frames are
  // requested for it.
  static const bool reduceMotion = platform::SystemReducesMotion();
  // The system is asked once, on the first call that gets this far, and the answer is kept for the
  // life of the process.
  if (reduceMotion) return;
  // "started": the first frame this card was drawn; the tween also keeps the
  // window repainting while the card is on screen.
  constexpr int kSpanMs = 1 << 30;
  // The tween serves as a clock: it runs linearly from 0 to 1 over 2^30 ms, about 12 days, so its
  // value times the span is the time since the start. The tab's ID in the key gives each tab its
  // own start.
  float v = f.Animate("connect-scene-started/" + tabID, 1.0f, kSpanMs, theme::Easing::Linear, 0.0f);
  double elapsed = double(v) * kSpanMs / 1000.0;
  // The phase within the cycle: after 6.5 s, 6.5 mod 2.6 is 1.3, which gives t = 0.5.
  float t = float(std::fmod(elapsed, kConnectCycleSec) / kConnectCycleSec);
  for (const auto& cc : paintConnectSignal(pic, t, p.Live)) {
    f.DL()->AddCircleFilled(ImVec2(cc.cx, cc.cy), cc.d / 2, Col(cc.color), 16);
  }
}

void renderConnectingCard(Controller& c, Frame& f, const SessionTabPtr& tab, const Palette& p, ImVec2 a, ImVec2 b) {
  (void)c;
  const float padY = 18, padX = 22, gap = 14;
  const float w = std::max(0.0f, std::min(378.0f, b.x - a.x - 32));
  const float inner = w - 2 * padX;
  const float btnH = controlSize(f, 30);
  // The terms stand in drawing order, and the steps of y below repeat them, so a changed row has
  // to change in both places. With a 30 px button the sum is 272.
  const float h = padY + 140 + gap + 20 + gap + 4 + gap + btnH + padY;
  // Modal-panel entrance: from 8 px lower.
  float t = f.Animate("connect-card-" + tab->ID, 1.0f, 220, theme::Easing::EaseOut, 0.0f);
  // In a box too short for the card the top stays 16 px below a.y and the card runs over the
  // bottom edge, not up into the header.
  ImVec2 ca((a.x + b.x - w) / 2, std::max(a.y + 16, (a.y + b.y - h) / 2) + 8 * (1 - t)), cb(ca.x + w, ca.y + h);
  f.DL()->AddRectFilled(ca, cb, Col(p.SubSheet), 12);
  f.DL()->AddRect(ca, cb, Col(p.BorderIsland), 12);
  float y = ca.y + padY;
  renderConnectingScene(f, tab->ID, p, ImVec2(ca.x + padX, y), inner);
  y += 140 + gap;
  {
    // The step text is part of the key, so a changed step starts a new tween and slides up from 3
    // px lower.
    float st = f.Animate("connect-step-" + tab->ID + "/" + tab->StepText, 1.0f, 180, theme::Easing::EaseOut, 0.0f);
    auto lines = wrapText(f, tab->StepText, 13.5f, false, inner, 1);
    ImVec2 ts = f.Measure(lines[0], 13.5f);
    f.Text(ImVec2(ca.x + (w - ts.x) / 2, y + 3 * (1 - st)), lines[0], 13.5f, p.TextPrimary, false, 600);
  }
  y += 20 + gap;
  renderThinTrack(f, "connect-" + tab->ID, ImVec2(ca.x + padX, y), inner, std::clamp(tab->ConnectProgress, 0.0f, 1.0f),
                  4, p.BorderSubtle, p.Live);
  y += 4 + gap;
  // Without a cancel function the button is still drawn, at 58 % opacity, but it shows no hover
  // fill and ignores clicks.
  const bool enabled = bool(tab->CancelDial);
  const std::string label = "取消连接";
  float bw = buttonWidth(f, label, 14);
  ImVec2 ba(ca.x + (w - bw) / 2, y), bb(ba.x + bw, y + btnH);
  auto hit = f.Button("abort-dial-" + tab->ID, ba, bb, {});  // labelled: no tooltip
  float op = enabled ? 1.0f : 0.58f;
  if (enabled && hit.hovered) f.DL()->AddRectFilled(ba, bb, ColA(p.Hover, op), 7);
  f.DL()->AddRect(ba, bb, ColA(p.BorderStrong, op), 7);
  ImVec2 ls = f.Measure(label, 12);
  theme::Color fg = p.TextPrimary;
  fg.A = std::uint8_t(fg.A * op);
  f.Text(ImVec2(ba.x + (bw - ls.x) / 2, ba.y + (btnH - ls.y) / 2), label, 12, fg);
  if (enabled && hit.clicked) CancelSSHDial(c, tab);
}

void renderDisconnectedCard(Controller& c, Frame& f, const SessionTabPtr& tab, const Palette& p, ImVec2 a, ImVec2 b) {
  const float padY = 24, padX = 28, gap = 14;
  const float w = std::max(0.0f, std::min(480.0f, b.x - a.x - 64));
  const float inner = w - 2 * padX;
  const std::string errKey = "disconnected-err-" + tab->ID;
  // This call is made for its height alone, which the centring needs before anything is drawn. The
  // later call has to use the same text, width and size, or the card would not fit its message.
  const float errH = renderShownError(f, p, errKey, tab->ErrorMsg, ImVec2(0, 0), inner, 12, p.TextSecondary, 1.4f, false);
  const float h = padY + 20 + gap + errH + gap + 32 + padY;
  float t = f.Animate("disconnected-card-" + tab->ID, 1.0f, 220, theme::Easing::EaseOut, 0.0f);
  ImVec2 ca((a.x + b.x - w) / 2, std::max(a.y + 32, (a.y + b.y - h) / 2) + 8 * (1 - t)), cb(ca.x + w, ca.y + h);
  f.DL()->AddRectFilled(ca, cb, Col(p.SubSheet), 12);
  float y = ca.y + padY;
  f.Text(ImVec2(ca.x + padX, y), "连接已断开", 15, p.Vermilion, false, 600);
  y += 20 + gap;
  y += renderShownError(f, p, errKey, tab->ErrorMsg, ImVec2(ca.x + padX, y), inner, 12, p.TextSecondary);
  y += gap;
  float x = ca.x + padX;
  if (textButton(f, "retry-" + tab->ID, "重新连接", ImVec2(x, y), 14, p.InvertBg, p.InvertFg, true, true, 600)) {
    ReconnectSessionInPlace(c, tab);
  }
  // The first button's width is worked out again from its label and padding, so both must match
  // the call above.
  x += buttonWidth(f, "重新连接", 14) + 10;
  if (!tab->ConnCfg.ID.empty()) {
    float ew = buttonWidth(f, "编辑配置", 14);
    f.DL()->AddRect(ImVec2(x, y), ImVec2(x + ew, y + 32), Col(p.BorderStrong), 7);
    if (textButton(f, "edit-err-" + tab->ID, "编辑配置", ImVec2(x, y), 14, p.SubSheet, p.TextPrimary, false, true)) {
      // Without an editHost hook the button is still shown and a click does nothing.
      if (c.Hooks.editHost) c.Hooks.editHost(tab->ConnCfg);
    }
  }
}

}  // namespace workspace
