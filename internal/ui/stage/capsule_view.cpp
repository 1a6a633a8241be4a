// The command capsule under the session stage: one input with history on Up
// and Down, three quick commands, broadcast switch and send button.
#include <imgui.h>

#include <cstdio>

#include "internal/core/strings.h"
#include "internal/ui/session/capsule.h"
#include "internal/ui/stage/connect_views.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/kit/astral_fields.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/stage/stage_layout.h"

namespace workspace {

namespace {

struct historyCallback {
  Controller* c;
};

int capsuleInputCallback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackHistory) return 0;
  auto* hc = static_cast<historyCallback*>(data->UserData);
  auto& h = connectState(*hc->c).History;
  // The history holds commands as typed; the field holds them with its
  // stand-ins for characters above U+FFFF.
  std::string input = DecodeForActiveField(std::string_view(data->Buf, std::size_t(data->BufTextLen)));
  auto key = data->EventKey == ImGuiKey_UpArrow ? CapsuleKey::Up : CapsuleKey::Down;
  if (capsuleKey(h, input, key, false).consumed) {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, EncodeForActiveField(input).c_str());
  }
  return 0;
}

}  // namespace

// Draws the capsule in [a, b]; `tab` is given in a pop-out window, whose
// capsule sends to that tab (broadcast mode aside).
void renderCommandCapsule(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a,
                          ImVec2 b) {
  const bool small = f.Width <= kSmallWidth;
  const bool condensed = small || (!tab && aiCondensedStage(f.Width, c.ShowWing, c.FocusMode, c.AICopilotOpen));
  const int bc = broadcastCount(c);
  const bool bcast = c.BroadcastMode;
  f.DL()->AddRectFilled(a, b, Col(p.Island));
  ImVec2 ca(a.x + (condensed ? 8 : 18), a.y + 4), cb(b.x - (condensed ? 8 : 18), b.y - (condensed ? 6 : 10));
  f.DL()->AddRectFilled(ca, cb, Col(p.Dock), 8);
  f.DL()->AddRect(ca, cb, Col(bcast ? p.Vermilion : p.BorderStrong), 8);
  float midY = (ca.y + cb.y) / 2;
  // The prompt sign "❯" (drawn as its chevron: the monospace atlas is Latin only).
  f.Icon(theme::IconChevronRight, ImVec2(ca.x + 12 + 5, midY), 12.5f, bcast ? p.Vermilion : p.TextMuted);

  // Right-hand controls, laid out from the right edge.
  float x = cb.x - 8;
  std::string trimmed = core::TrimmedCopy(c.CommandInput);
  auto send = [&] {
    std::string t = core::TrimmedCopy(c.CommandInput);
    if (t.empty()) return;
    SendCommandToSession(c, t, tab);
    c.CommandInput.clear();
  };
  // Where the input would keep less than its room, the buttons beside it
  // show their icons alone (their tips name them).
  char bcLabel[32];
  if (bcast)
    std::snprintf(bcLabel, sizeof bcLabel, "群发 · %d", bc);
  else
    std::snprintf(bcLabel, sizeof bcLabel, "群发");
  const float sendW = !trimmed.empty() || small ? f.Measure(bcast ? "广播" : "发送", 11.5f).x + 20 + 6 : 0;
  const float labelsW = f.Measure(bcLabel, 11.5f).x + 6 + (!tab ? f.Measure("AI", 11.5f).x + 6 : 0) +
                        (c.StageMode != 2 ? f.Measure("片段", 11.5f).x + 6 : 0);
  const float iconsW = 27 + 6 + (!tab ? 30 + 6 : 0) + (c.StageMode != 2 ? 30 + 6 : 0);
  const bool iconsOnly = (cb.x - 8) - sendW - iconsW - labelsW - (ca.x + 30) - 8 < 150;
  if (!trimmed.empty() || small) {
    const char* label = bcast ? "广播" : "发送";
    float w = f.Measure(label, 11.5f).x + 20;
    x -= w;
    ImVec2 ba(x, midY - 12), bb(x + w, midY + 12);
    auto hit = f.Button("ws-cmd-send", ba, bb, {});  // labelled: no tooltip
    bool enabled = !trimmed.empty();
    f.DL()->AddRectFilled(ba, bb, Col(!enabled ? p.SubSheet : bcast ? p.Vermilion : p.InvertBg), 6);
    f.Text(ImVec2(x + 10, midY - 7), label, 11.5f, enabled ? p.InvertFg : p.TextMuted, false, 600);
    if (enabled && hit.clicked) send();
    x -= 6;
  }
  {
    const char* label = bcLabel;
    // Icons alone, the count of a running broadcast stays.
    const bool bare = iconsOnly && !bcast;
    float w = bare ? 30 : f.Measure(label, 11.5f).x + 36;
    x -= w;
    ImVec2 ba(x, midY - 12), bb(x + w, midY + 12);
    auto hit = f.Button("ws-bc-btn", ba, bb, "命令群发");
    if (bcast || hit.hovered) f.DL()->AddRectFilled(ba, bb, Col(bcast ? p.VermilionSoft : p.Hover), 6);
    f.Icon(theme::IconBroadcast, ImVec2(x + 15, midY), 12.5f, bcast ? p.Vermilion : p.TextSecondary);
    if (!bare) f.Text(ImVec2(x + 27, midY - 7), label, 11.5f, bcast ? p.Vermilion : p.TextSecondary, false, 500);
    if (hit.clicked) c.BroadcastMode = !c.BroadcastMode;
    x -= 6;
  }
  if (!tab) {
    // The inline command generator (main window only).
    const bool open = c.AIInlineOpen;
    float w = iconsOnly ? 28 : f.Measure("AI", 11.5f).x + 16 + 17.5f;
    float h = controlSize(f, 24);
    x -= w;
    ImVec2 ba(x, midY - h / 2), bb(x + w, midY + h / 2);
    auto hit = f.Button("ws-open-ai-inline", ba, bb, "AI 行内生成命令 (Ctrl+I)");
    if (open)
      f.DL()->AddRectFilled(ba, bb, Col(p.AccentSoft), 6);
    else if (hit.hovered || hit.pressed)
      f.DL()->AddRectFilled(ba, bb, Col(p.Hover), 6);
    f.Icon(theme::IconSparkles, ImVec2(x + 8 + 6, midY), 12.5f, p.Accent);
    if (!iconsOnly)
      f.Text(ImVec2(x + 8 + 17.5f, midY - 7), "AI", 11.5f, open ? p.TextPrimary : p.TextSecondary, false, 500);
    if (hit.clicked) c.AIInlineOpen = !c.AIInlineOpen;
    x -= 6;
  }
  if (c.StageMode != 2) {
    float w = iconsOnly ? 30 : f.Measure("片段", 11.5f).x + 18 + 17.5f;
    float h = controlSize(f, 24);
    x -= w;
    ImVec2 ba(x, midY - h / 2), bb(x + w, midY + h / 2);
    auto hit = f.Button("ws-open-snippets", ba, bb, "命令片段 (Ctrl+J)");
    if (hit.hovered || hit.pressed) f.DL()->AddRectFilled(ba, bb, Col(p.Hover), 6);
    f.Icon(theme::IconCode, ImVec2(x + 9 + 6, midY), 12.5f, p.TextSecondary);
    if (!iconsOnly) f.Text(ImVec2(x + 9 + 17.5f, midY - 7), "片段", 11.5f, p.TextSecondary, false, 500);
    if (hit.clicked) c.SnippetDrawerOpen = true;
    x -= 6;
  }
  // The input keeps its room (200 px at least); the quick commands give way
  // first.
  static const char* kQuick[] = {"ls -la", "df -h", "pwd"};
  float chipsW = 10;
  for (const char* q : kQuick) chipsW += f.Measure(q, 11, true).x + 16 + 6;
  const bool chips = !small && fitColumns(x - (ca.x + 30) - 8, 200, 0, {{chipsW, 1}})[0];
  if (chips) {
    x -= 10;
    f.DL()->AddLine(ImVec2(x, midY - 7), ImVec2(x, midY + 7), Col(p.BorderSubtle));
    for (int i = 2; i >= 0; --i) {
      float w = f.Measure(kQuick[i], 11, true).x + 16;
      x -= w + 6;
      ImVec2 ba(x, midY - 11), bb(x + w, midY + 11);
      std::string key = "ws-snip-" + std::to_string(i);
      auto hit = f.Button(key, ba, bb, kQuick[i]);
      f.DL()->AddRectFilled(ba, bb, Col(hit.hovered ? p.RowSelect : p.SubSheet), 5);
      f.Text(ImVec2(x + 8, midY - 7), kQuick[i], 11, p.TextSecondary, true);
      if (hit.clicked) SendCommandToSession(c, kQuick[i], tab);
    }
  }

  // The input fills what is left.
  float inX = ca.x + 30;
  ImGui::SetCursorScreenPos(ImVec2(inX, midY - 10));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  const float inW = std::max(24.0f, x - inX - 8);
  ImGui::SetNextItemWidth(inW);
  // The longest placeholder the field holds whole: never one cut at its edge.
  char placeholder[64];
  if (bcast)
    std::snprintf(placeholder, sizeof placeholder, "群发命令至 %d 个会话...", bc);
  else
    std::snprintf(placeholder, sizeof placeholder, "发送命令 (↑/↓ 历史)...");
  const float hintRoom = inW - 2 * ImGui::GetStyle().FramePadding.x;
  if (ImGui::CalcTextSize(placeholder).x > hintRoom)
    std::snprintf(placeholder, sizeof placeholder, "%s", bcast ? "群发命令..." : "发送命令...");
  if (ImGui::CalcTextSize(placeholder).x > hintRoom) placeholder[0] = '\0';
  historyCallback hc{&c};
  const bool enter =
      GuardedHintInput("##ws-cmd-in", placeholder, &c.CommandInput,
                       ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackHistory, capsuleInputCallback,
                       &hc);
  ImGui::PopStyleColor();
  if (enter && !ImGui::GetIO().KeyShift && !ImGui::GetIO().KeyCtrl && !ImGui::GetIO().KeyAlt) {
    send();
    ImGui::SetKeyboardFocusHere(-1);
  }
}

}  // namespace workspace
