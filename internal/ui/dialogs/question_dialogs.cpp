// The confirmation dialogs: a transfer's name conflict, a multi-line paste
// and the close guard. Each binds a flag it sets at the start of every frame;
// a flag cleared by Esc, a click outside or the close button is a dismissal,
// answered only while the field still holds the question drawn.
#include <imgui.h>

#include <algorithm>
#include <ctime>

#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/dialogs/modal_layer.h"
#include "internal/ui/kit/question_layout.h"
#include "internal/ui/session/dial_worker.h"

namespace workspace {

using theme::Palette;

std::string pastePreview(std::string_view text) {
  constexpr std::size_t kLimit = 600;
  if (text.size() <= kLimit) return std::string(text);
  std::size_t cut = kLimit;
  // Back to the first byte of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut)) + "\n...";
}

std::string trimTrailingLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string conflictTimeText(sftp::TimePoint tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

namespace {

bool ownsQuestion(const SessionTabPtr& questionTab, const SessionTabPtr& windowTab) {
  if (!windowTab) return tabUsesMainWindow(questionTab);
  return questionTab == windowTab && !tabUsesMainWindow(windowTab);
}

}  // namespace

void renderConflictModal(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& windowTab) {
  if (!c.Connect) return;
  auto& gate = *c.Connect->Gate;
  auto it = std::find_if(gate.PendingConflicts.begin(), gate.PendingConflicts.end(),
                         [&](const PendingConflictDialog& d) { return ownsQuestion(d.Tab, windowTab); });
  if (it == gate.PendingConflicts.end()) return;
  PendingConflictDialog& d = *it;
  const auto ch = d.ReplyCh;
  bool open = true;
  std::optional<sftp::ConflictAction> answer;
  renderModalShell(
      f, &open, 510, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        if (questionHeader(f, p, o, width, &theme::IconWarning, p.Vermilion, "文件重名冲突", p.TextPrimary,
                           "conflict-x", "取消冲突处理")) {
          open = false;
        }
        const float x0 = o.x + kQuestionInsetX, inner = width - 2 * kQuestionInsetX;
        float y = o.y + questionHeaderHeight(f) + kQuestionInsetY;
        f.TextClipped(ImVec2(x0, y), d.Prompt.RelPath, 12.5f, p.TextPrimary, inner, true, 600);
        y += f.Measure("Ag", 12.5f, true).y + 11;
        const float cw = (inner - 10) / 2, ch = 10 + 13 + 3 + 15 + 3 + 13 + 10;
        auto card = [&](float x, const char* label, std::int64_t size, sftp::TimePoint tp) {
          f.DL()->AddRectFilled(ImVec2(x, y), ImVec2(x + cw, y + ch), Col(p.SubSheet), 8);
          f.Text(ImVec2(x + 12, y + 10), label, 11, p.TextMuted);
          f.Text(ImVec2(x + 12, y + 26), sftp::FormatIECBytes(size), 12, p.TextPrimary, true);
          f.Text(ImVec2(x + 12, y + 44), conflictTimeText(tp), 10.5f, p.TextSecondary, true);
        };
        card(x0, "本机", d.Prompt.LocalSize, d.Prompt.LocalMTime);
        card(x0 + cw + 10, "远端", d.Prompt.RemoteSize, d.Prompt.RemoteMTime);
        y += ch + 11;
        const char* allText = "应用到后续同名冲突";
        const float tw = 8 + 14 + 8 + f.Measure(allText, 11.5f).x + 8;
        auto all = f.Button("cf-apply-all", ImVec2(x0, y), ImVec2(x0 + tw, y + 26), {});
        if (auto* rec = f.Recorded("cf-apply-all")) rec->Text = d.ApplyToAll ? "on" : "off";
        pressBox(f, "cf-apply-all", all, ImVec2(x0, y), ImVec2(x0 + tw, y + 26), 6,
                 all.hovered ? p.Hover : theme::Color{});
        renderCheckSquare(f, ImVec2(x0 + 8, y + 6), d.ApplyToAll, p, p.Live);
        f.Text(ImVec2(x0 + 30, textTop(f, y + 13, 11.5f)), allText, 11.5f, p.TextSecondary);
        if (all.clicked) d.ApplyToAll = !d.ApplyToAll;
        y += 26 + kQuestionInsetY;
        questionFooterLine(f, p, o, width, y);
        const float footer = 52, by = y + (footer - kQuestionButton) / 2;
        const QuestionButton btns[] = {
            {"cf-skip", "跳过", {}, p.BorderSubtle, p.TextSecondary, 500, 12},
            {"cf-rename", "重命名", {}, p.BorderStrong, p.TextPrimary, 500, 12},
            {"cf-resume", "续传", {}, p.BorderStrong, p.Live, 500, 12},
            {"cf-overwrite", "覆盖", p.InvertBg, {}, p.InvertFg, 600, 15},
        };
        const sftp::ConflictAction actions[] = {sftp::kConflictSkip, sftp::kConflictRename, sftp::kConflictResume,
                                                sftp::kConflictOverwrite};
        float total = 0;
        for (const auto& b : btns) total += questionButtonWidth(f, b);
        float x = o.x + width - kQuestionInsetX - total - 8 * 3;
        for (int i = 0; i < 4; i++) {
          if (questionButton(f, p, btns[i], ImVec2(x, by), i == 0) && !answer) answer = actions[i];
          x += questionButtonWidth(f, btns[i]) + 8;
        }
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y + footer - o.y));
      },
      "文件重名冲突");
  // One answer per question: a button wins over a dismissal in the same frame.
  if (answer) {
    gate.answerConflictOf(ch, *answer, d.ApplyToAll);
  } else if (!open) {
    gate.answerConflictOf(ch, sftp::kConflictCancel, false);
  }
}

void renderMultilinePasteModal(Controller& c, Frame& f, const Palette& p) {
  if (!c.PendingPaste) return;
  const PendingPasteDialog& d = *c.PendingPaste;
  const std::string title = (d.Dangerous ? "高危命令预警 (" : "确认多行粘贴 (") + std::to_string(d.LineCount) + " 行)";
  const theme::Color tone = d.Dangerous ? p.Vermilion : p.TextPrimary;
  const std::string preview = pastePreview(d.RawText);
  bool open = true;
  enum class Choice { None, Cancel, Strip, Raw } choice = Choice::None;
  renderModalShell(
      f, &open, 500, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        if (questionHeader(f, p, o, width, &theme::IconWarning, tone, title, tone, "paste-x", "取消粘贴")) open = false;
        const float x0 = o.x + kQuestionInsetX, inner = width - 2 * kQuestionInsetX;
        float y = o.y + questionHeaderHeight(f) + kQuestionInsetY;
        // The preview box: at most 14 lines shown, each cut to the width.
        const float lineH = f.Measure("Ag", 11.5f, true).y + 3;
        std::vector<std::string_view> lines;
        std::string_view rest = preview;
        while (true) {
          auto nl = rest.find('\n');
          lines.push_back(rest.substr(0, nl));
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
        const std::size_t shown = std::min<std::size_t>(lines.size(), 14);
        const float boxH = 22 + lineH * float(shown);
        ImVec2 a(x0, y), b(x0 + inner, y + boxH);
        f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
        if (d.Dangerous) f.DL()->AddRect(a, b, Col(p.Vermilion), 8);
        float ly = y + 11;
        for (std::size_t i = 0; i < shown; i++) {
          const bool last = i + 1 == shown && shown < lines.size();
          f.TextClipped(ImVec2(a.x + 14, ly), last ? std::string_view("...") : lines[i], 11.5f, p.TextPrimary,
                        inner - 28, true);
          ly += lineH;
        }
        y = b.y + kQuestionInsetY;
        questionFooterLine(f, p, o, width, y);
        const float footer = 50, by = y + (footer - kQuestionButton) / 2;
        const QuestionButton cancel{"mlp-cancel", "取消", {}, {}, p.TextSecondary, 500, 13};
        const QuestionButton strip{"mlp-strip", "去除末尾换行", {}, p.BorderStrong, p.TextPrimary, 500, 13};
        const QuestionButton raw{"mlp-raw", "原样粘贴", p.InvertBg, {}, p.InvertFg, 600, 15};
        float x = o.x + width - kQuestionInsetX - questionButtonWidth(f, cancel) - questionButtonWidth(f, strip) -
                  questionButtonWidth(f, raw) - 20;
        if (questionButton(f, p, cancel, ImVec2(x, by), true)) choice = Choice::Cancel;
        x += questionButtonWidth(f, cancel) + 10;
        if (questionButton(f, p, strip, ImVec2(x, by)) && choice == Choice::None) choice = Choice::Strip;
        x += questionButtonWidth(f, strip) + 10;
        if (questionButton(f, p, raw, ImVec2(x, by)) && choice == Choice::None) choice = Choice::Raw;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y + footer - o.y));
      },
      "paste-confirm");
  if (choice == Choice::None && open) return;
  // The field is emptied first; then the text goes to the terminal.
  PendingPasteDialog rec = std::move(*c.PendingPaste);
  c.PendingPaste.reset();
  if (!rec.Term || (choice != Choice::Strip && choice != Choice::Raw)) return;
  rec.Term->PasteText(choice == Choice::Strip ? trimTrailingLineBreaks(rec.RawText) : rec.RawText);
}

void renderCloseGuardModal(Controller&, Frame& f, std::optional<PendingCloseGuardDialog>& field, const Palette& p) {
  if (!field) return;
  const PendingCloseGuardDialog& d = *field;
  bool open = true;
  bool cancel = false, confirm = false;
  renderModalShell(
      f, &open, 440, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        if (questionHeader(f, p, o, width, &theme::IconWarning, p.Vermilion, d.Title, p.TextPrimary, "close-guard-x",
                           "取消关闭操作")) {
          open = false;
        }
        const float x0 = o.x + kQuestionInsetX, inner = width - 2 * kQuestionInsetX;
        float y = o.y + questionHeaderHeight(f) + kQuestionInsetY;
        const float lineH = f.Measure("Ag", 12.5f).y + 4;
        for (const auto& line : wrapLines(f, d.Message, 12.5f, inner)) {
          f.Text(ImVec2(x0, y), line, 12.5f, p.TextSecondary);
          y += lineH;
        }
        if (!d.Detail.empty()) {
          y += 6;
          const float detailH = f.Measure("Ag", 12).y + 4;
          for (const auto& line : wrapLines(f, d.Detail, 12, inner)) {
            f.Text(ImVec2(x0, y), line, 12, p.TextMuted);
            y += detailH;
          }
        }
        y += kQuestionInsetY - 4;
        questionFooterLine(f, p, o, width, y);
        const float footer = 50, by = y + (footer - kQuestionButton) / 2;
        const QuestionButton no{"cg-cancel", "取消", {}, p.BorderStrong, p.TextPrimary, 500, 14};
        const QuestionButton yes{"cg-confirm", d.ConfirmLabel, p.Vermilion, {}, theme::RGB(0xFFFFFF), 600, 15};
        float x = o.x + width - kQuestionInsetX - questionButtonWidth(f, no) - questionButtonWidth(f, yes) - 10;
        if (questionButton(f, p, no, ImVec2(x, by), true)) cancel = true;
        x += questionButtonWidth(f, no) + 10;
        if (questionButton(f, p, yes, ImVec2(x, by)) && !cancel) confirm = true;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y + footer - o.y));
      },
      "close-guard");
  if (!confirm && !cancel && open) return;
  // Emptied before the action runs: the action may raise a new guard.
  std::function<void()> action = confirm ? d.OnConfirm : nullptr;
  field.reset();
  if (action) action();
}

}  // namespace workspace
