// The capsule's modal: header, session line, prompt row, result area and
// footer.
#include <SDL_scancode.h>
#include <imgui.h>

#include <algorithm>

#include "internal/core/strings.h"
#include "internal/ui/aiinline/aiinline.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/paragraph.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/icons.h"

namespace workspace {

namespace {

constexpr float kPad = 20;

std::string shownText(const AIInlineCallbacks& cb, std::string_view text) {
  return cb.display ? cb.display(text) : std::string(text);
}

// The high-risk warning with its acknowledgement, drawn on the card's
// channels (its box on channel 1, under the content of channel 2); 0 when the
// risk asks for none.
float renderWarning(Frame& f, bool* ack, std::string_view sessionTitle, bool runnable,
                    const safety::RiskAssessment& risk, const theme::Palette& p, ImVec2 pos, float width) {
  if (!aiNeedsAck(risk)) return 0;
  ImDrawList* dl = f.DL();
  const float x = pos.x + 10, w = width - 20;
  float y = pos.y + 8;
  if (!risk.Reason.empty()) y += renderAIAlertLine(f, risk.Reason, p, ImVec2(x, y), w) + 4;
  if (runnable && !sessionTitle.empty()) {
    const std::string label = "目标会话：" + std::string(sessionTitle);
    const std::string shown = ellipsizeMiddle(f, label, 11.5f, w);
    const float th = f.Measure("Ag", 11.5f).y;
    f.Button("ai-review-target", ImVec2(x, y), ImVec2(x + w, y + th), label);
    if (auto* rec = f.Recorded("ai-review-target")) rec->Text = shown;
    f.Text(ImVec2(x, y), shown, 11.5f, p.TextPrimary);
    y += th + 4;
  }
  aiCheck(f, "ai-danger-ack", "我已核对命令和目标会话", ack, runnable, false, p, p.Vermilion, ImVec2(x - 6, y));
  y += controlSize(f, 25) + 6;
  dl->ChannelsSetCurrent(1);
  dl->AddRectFilled(pos, ImVec2(pos.x + width, y), Col(p.VermilionSoft), 7);
  dl->ChannelsSetCurrent(2);
  return y - pos.y;
}

// The suggestion card; returns its height.
float renderAIInlineSuggestion(Frame& f, const safety::InlineCommandSuggestion& sug, bool* ack,
                               std::string_view sessionTitle, bool runnable, const AIInlineCallbacks& cb, ImVec2 pos,
                               float width) {
  const auto& p = cb.Palette;
  ImDrawList* dl = f.DL();
  dl->ChannelsSplit(3);  // the card, the warning box, the content
  dl->ChannelsSetCurrent(2);
  const float pad = 12, x = pos.x + pad, w = width - 2 * pad;
  float y = pos.y + pad;
  y += renderAIRiskBadge(f, p, sug.Risk, ImVec2(x, y)).y + 8;
  y += renderAICodeBlock(f, shownText(cb, sug.Command), p, ImVec2(x, y), w) + 8;
  if (!sug.Summary.empty()) y += renderParagraph(f, shownText(cb, sug.Summary), 13, p.TextPrimary, ImVec2(x, y), w, 1.4f) + 6;
  if (!sug.Parts.empty()) {
    f.Text(ImVec2(x, y), "参数说明", 12, p.TextPrimary, false, 600);
    y += 20;
    for (std::size_t i = 0; i < sug.Parts.size(); i++) {
      const auto& part = sug.Parts[i];
      const std::string token = shownText(cb, part.Token);
      ImGui::PushID(int(i));
      const ImVec2 badge = renderTaskBadge(f, token, p.SubSheet, p.TextPrimary, ImVec2(x, y), 11.5f, true);
      f.Button("ai-part-token", ImVec2(x, y), ImVec2(x + badge.x, y + badge.y), token);
      ImGui::PopID();
      const float mx = x + std::max(badge.x + 10, 96.0f);
      const float h = renderParagraph(f, shownText(cb, part.Meaning), 12, p.TextSecondary, ImVec2(mx, y + 1),
                                std::max(40.0f, x + w - mx), 1.4f);
      y += std::max(badge.y, h) + 6;
    }
  }
  if (aiNeedsAck(sug.Risk)) y += renderWarning(f, ack, sessionTitle, runnable, sug.Risk, p, ImVec2(x, y), w) + 4;
  y += pad - 4;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(pos, ImVec2(pos.x + width, y), Col(p.Dock), 8);
  dl->ChannelsMerge();
  return y - pos.y;
}

// What the capsule may do in this frame.
struct capsuleIntent {
  std::string cmd;            // the suggested command (empty: none)
  bool runnable = false;      // it may go to the session's terminal as shown
  bool canGenerate = false;   // a usable model and a generate handler
  bool generateActs = false;  // a generate request would start one now
};

// What may be run and generated; the acknowledgement holds only for the
// command, session and terminal it was given for.
capsuleIntent capsuleIntentOf(AIInlineState& s, const AIInlineCallbacks& cb, bool open) {
  capsuleIntent in;
  const auto& sug = s.Suggestion;
  in.cmd = sug ? sug->Command : std::string();
  const bool candidate = sug && cb.HasActiveSession && !s.Loading && !core::TrimmedCopy(in.cmd).empty();
  in.runnable = candidate && aiCommandIntact(in.cmd) && shownText(cb, in.cmd) == in.cmd;
  if (in.runnable) {
    if (s.review.changed(in.cmd, cb.SessionTitle, cb.target)) s.DangerAck = false;
    s.review = aiReviewStamp{in.cmd, cb.SessionTitle, cb.target};
  } else {
    s.DangerAck = false;
  }
  in.canGenerate = cb.ActiveProfile.has_value() && bool(cb.OnGenerate);
  in.generateActs = open && !s.Loading && in.canGenerate && !core::TrimmedCopy(s.Prompt).empty();
  return in;
}

// The title and the model badge at (x, y) across `w`; returns the height.
float renderCapsuleHeader(Frame& f, const AIInlineCallbacks& cb, float x, float y, float w) {
  const auto& p = cb.Palette;
  const float headH = controlSize(f, 32);
  f.Icon(theme::IconSparkles, ImVec2(x + 8, y + headH / 2), 16, p.Accent);
  f.Text(ImVec2(x + 24, textTop(f, y + headH / 2, 15)), "AI 行内命令", 15, p.TextPrimary, false, 600);
  const float bw =
      cb.ActiveProfile
          ? std::min(
                144.0f,
                f.Measure(cb.ActiveProfile->Model.empty() ? cb.ActiveProfile->Name : cb.ActiveProfile->Model, 11, true)
                        .x +
                    16)
          : aiActionWidth(f, "未配置模型", &theme::IconSliders, kAIActionPlain);
  const ImVec2 at(x + w - bw, y + (headH - controlSize(f, 24)) / 2);
  renderAIModelBadge(f, cb.ActiveProfile ? &*cb.ActiveProfile : nullptr, cb.OnOpenSettings, p, at);
  return headH;
}

// The description input with the generate (or stop) button; returns the
// height. `generate` is set when Enter or the button asked for a generation.
float renderCapsulePrompt(Frame& f, AIInlineState& s, const AIInlineCallbacks& cb, const capsuleIntent& in, float x,
                          float y, float w, bool* generate) {
  const auto& p = cb.Palette;
  const float inH = controlSize(f, 36);
  const bool loadingNow = s.Loading;
  const std::string actKey = loadingNow ? "ai-inline-stop" : "ai-inline-generate";
  const std::string actLabel = loadingNow ? "停止" : "生成";
  const bool showAct = loadingNow || !s.Suggestion;
  const float aw = showAct ? aiActionWidth(f, actLabel, nullptr, kAIActionPrimary) + 8 : 0;
  aiInputOptions opts;
  opts.disabled = !in.canGenerate;
  opts.readOnly = s.Loading;
  opts.password = shownText(cb, s.Prompt) != s.Prompt;
  if (s.focusPrompt && in.canGenerate) {
    ImGui::SetKeyboardFocusHere();
    s.focusPrompt = false;
  }
  auto input = aiPromptInput(f, "ai-inline-prompt", "描述要生成的命令", "如：查看 Nginx 最近 100 行错误日志", &s.Prompt,
                             p, ImVec2(x, y), w - aw, opts);
  if (input.submitted) *generate = true;
  if (showAct) {
    const float by = y + (inH - controlSize(f, 30)) / 2;
    if (loadingNow) {
      auto b = aiAction(f, actKey, actLabel, nullptr, kAIActionPlain, !cb.OnStop, p, ImVec2(x + w - aw + 8, by));
      if (b.clicked && cb.OnStop) cb.OnStop();
    } else {
      auto b =
          aiAction(f, actKey, actLabel, nullptr, kAIActionPrimary, !in.generateActs, p, ImVec2(x + w - aw + 8, by));
      if (b.clicked) *generate = true;
    }
  }
  return inH;
}

// The progress, error and suggestion in a child that scrolls when taller
// than `maxH`, from y across the dialog's `width` (content at x, `w` wide);
// returns the height it took (0 when there is nothing to show).
float renderCapsuleResult(Frame& f, AIInlineState& s, const AIInlineCallbacks& cb, bool runnable, float left,
                          float width, float x, float w, float y, float maxH) {
  const auto& p = cb.Palette;
  const auto& sug = s.Suggestion;
  if (!s.Loading && s.ErrorText.empty() && !sug) return 0;
  const float h = std::min(maxH, std::max(20.0f, s.resultHeight));
  ImGui::SetCursorScreenPos(ImVec2(left, y));
  // Scrolls only when the result is taller than the room for it.
  const bool fits = s.resultHeight <= h + 0.5f;
  ImGui::BeginChild("ai-inline-result", ImVec2(width, h), false,
                    ImGuiWindowFlags_NoBackground | (fits ? ImGuiWindowFlags_NoScrollbar : 0));
  const ImVec2 ro = ImGui::GetCursorScreenPos();
  float ry = ro.y;
  if (s.Loading) ry += renderAIProgress(f, "ai-inline-loading", "正在生成命令…", p, ImVec2(x, ry)).y + 10;
  if (!s.ErrorText.empty()) ry += renderAIError(f, shownText(cb, s.ErrorText), p, ImVec2(x, ry), w) + 10;
  if (sug) ry += renderAIInlineSuggestion(f, *sug, &s.DangerAck, cb.SessionTitle, runnable, cb, ImVec2(x, ry), w);
  s.resultHeight = ry - ro.y + 4;
  ImGui::Dummy(ImVec2(width, s.resultHeight));
  ImGui::EndChild();
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = "ai-inline-result";
    rec.Min = ImVec2(left, y);
    rec.Max = ImVec2(left + width, y + h);
    f.Registry->Elements.push_back(rec);
  }
  return h;
}

// The footer: close, and with a suggestion regenerate, "填入命令栏" and
// "立即执行" (through the gate, with the acknowledgement as it stood at the
// click). Clearing `open` closes the capsule; `generate` asks for a generation.
void renderCapsuleFooter(Frame& f, AIInlineState& s, const AIInlineCallbacks& cb, const capsuleIntent& in, bool& open,
                         bool* generate, ImVec2 pos, float width) {
  const auto& p = cb.Palette;
  const auto& sug = s.Suggestion;
  bool closeClicked = false;
  renderTaskFooter(
      f,
      [&](ImVec2 min, ImVec2 max) {
        const float by = (min.y + max.y) / 2 - controlSize(f, 30) / 2;
        auto close = aiAction(f, "ai-inline-close", "关闭", nullptr, kAIActionPlain, false, p, ImVec2(min.x, by));
        if (close.clicked) {
          open = false;
          closeClicked = true;
        }
        if (!sug || closeClicked) return;
        const float cw = aiActionWidth(f, "关闭", nullptr, kAIActionPlain);
        auto regen = aiAction(f, "ai-inline-regenerate", "重新生成", nullptr, kAIActionPlain, !in.generateActs, p,
                              ImVec2(min.x + cw + 8, by));
        if (regen.clicked) *generate = true;
        const bool high = aiNeedsAck(sug->Risk);
        const std::string& level = sug->Risk.Level;
        const bool canRun = in.runnable && bool(cb.OnRunCommand);
        const bool runEnabled = high ? canRun && s.DangerAck : canRun && (level == "L0" || level == "L1");
        const float rw = aiActionWidth(f, "立即执行", &theme::IconPlay, high ? kAIActionDanger : kAIActionPlain);
        const float iw = aiActionWidth(f, "填入命令栏", nullptr, kAIActionPrimary);
        auto ins = aiAction(f, "ai-inline-insert", "填入命令栏", nullptr, kAIActionPrimary,
                            !(in.runnable && cb.OnInsertCommand), p, ImVec2(max.x - rw - 8 - iw, by));
        if (ins.clicked && in.runnable && cb.OnInsertCommand) cb.OnInsertCommand(in.cmd);
        auto run = aiAction(f, "ai-run", "立即执行", &theme::IconPlay, high ? kAIActionDanger : kAIActionPlain,
                            !runEnabled, p, ImVec2(max.x - rw, by), 0, "立即执行 " + level);
        if (run.clicked && runEnabled) {
          // The gate gets the acknowledgement as it stood at the click.
          aiCardAck ack{s.DangerAck, s.review};
          if (high) s.DangerAck = false;
          cb.OnRunCommand(in.cmd, sug->Risk, ack);
        }
      },
      p, pos, width);
}

}  // namespace

void RenderAIInlineCapsule(Controller& c, Frame& f, AIInlineState& s, const AIInlineCallbacks& cb) {
  if (!c.AIInlineOpen) return;
  const auto& p = cb.Palette;
  // The shell binds to the Controller's flag (its identity keys the modal).
  bool& open = c.AIInlineOpen;
  renderModalShell(
      f, &open, 620, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        const capsuleIntent in = capsuleIntentOf(s, cb, open);
        bool generate = false;
        const float x = o.x + kPad, w = width - 2 * kPad;
        float y = o.y + 16;
        const float headH = renderCapsuleHeader(f, cb, x, y, w);
        y += headH + 16;
        renderAISessionLabel(f, cb.SessionTitle, cb.HasActiveSession, p, ImVec2(x, y), w);
        y += 18 + 8;
        const float inH = renderCapsulePrompt(f, s, cb, in, x, y, w, &generate);
        y += inH + 20;
        const float footH = controlSize(f, 30) + 16;
        const float reserved = (headH + 16) + 18 + (inH + 20) + footH + 40;
        if (float h = renderCapsuleResult(f, s, cb, in.runnable, o.x, width, x, w, y, dialogBodyMaxHeight(f, reserved));
            h > 0)
          y += h + 8;
        renderCapsuleFooter(f, s, cb, in, open, &generate, ImVec2(o.x, y), width);
        y += footH;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
        if (generate && in.generateActs) {
          s.DangerAck = false;
          cb.OnGenerate(core::TrimmedCopy(s.Prompt));
        }
      },
      "AI 行内命令");
  if (f.Registry) {
    ElementRecord rec;
    rec.Key = "ai-inline-capsule";
    f.Registry->Elements.push_back(rec);
  }
  if (!open) {
    s.DangerAck = false;
    if (cb.OnClose) cb.OnClose();
  }
}

}  // namespace workspace
