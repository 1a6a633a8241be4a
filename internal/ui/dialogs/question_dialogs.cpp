// The confirmation dialogs: a transfer's name conflict, a multi-line paste
// and the close guard. Each binds a flag it sets at the start of every frame;
// a flag cleared by Esc, a click outside or the close button is a dismissal,
// answered only while the field still holds the question drawn.
#include <imgui.h>

#include <algorithm>
#include <ctime>

#include "internal/core/strings.h"
#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/dialogs/modal_layer.h"
#include "internal/ui/kit/question_layout.h"
#include "internal/ui/session/dial_worker.h"

namespace workspace {

using theme::Palette;

// Draws modal questions over the current frame and applies their answers to the pending record
// behind each one. A renderer returns at once when nothing is pending, lays the dialog out inside
// a renderModalShell callback that only notes what was pressed, and acts after the shell has
// returned. The conflict answer goes out through the gate by reply channel, while the paste and
// close guard renderers empty their field before acting. The paste preview is wrapped into rows by
// a pure layout step whose result is kept between frames.
PastePreviewText pastePreview(std::string_view text) { return PastePieces(text); }

// Gives each source line at least one row, so a blank line still shows, and starts x again at 0
// for each line. The measure callback supplies the widths, so this step needs no frame and must be
// given the same sizes the rows are later drawn with.
std::vector<PreviewRow> wrapPastePreview(const PastePreviewText& t, float width,
                                         const std::function<float(PasteMark, std::string_view)>& measure) {
  std::vector<PreviewRow> rows;
  for (const PasteLine& line : t.Lines) {
    rows.emplace_back();
    float x = 0;
    auto place = [&](PasteMark mark, std::string_view s, float w) {
      // The x > 0 test lets a piece wider than the whole row sit alone on it instead of leaving an
      // empty row above. With width 100, a piece of 15 at x 90 would end at 105, so it moves to a
      // new row at x 0.
      if (x > 0 && x + w > width) {
        rows.emplace_back();
        x = 0;
      }
      PreviewRow& row = rows.back();
      // Only neighbouring Text runs are joined, which turns a run cut into characters back into
      // one draw call. Other marks keep a run, with its own X and W, per placed piece.
      if (!row.empty() && row.back().Mark == mark && mark == PasteMark::Text) {
        row.back().Text += s;
        row.back().W += w;
      } else {
        row.push_back({mark, std::string(s), x, w});
      }
      x += w;
    };
    for (const PastePiece& piece : line) {
      const float whole = measure(piece.Mark, piece.Shown);
      // A mark stays whole; a run of text or dots is cut between characters.
      const bool cuttable = !PasteMarkIsLabel(piece.Mark, piece.Shown);
      // A label goes to place whole even when it does not fit, and place then moves it to the next
      // row. Anything else that overflows is placed character by character, filling the rest of
      // the current row first.
      if (!cuttable || x + whole <= width) {
        place(piece.Mark, piece.Shown, whole);
        continue;
      }
      const std::string_view s = piece.Shown;
      for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        core::DecodeUTF8At(s, i, &len);
        // A length of at least 1 keeps the loop moving even if the decoder reports 0 for a broken
        // sequence.
        len = std::max<std::size_t>(len, 1);
        place(piece.Mark, s.substr(i, len), measure(piece.Mark, s.substr(i, len)));
        i += len;
      }
    }
  }
  // The ellipsis row stands for text that the preview left out. It gets a row of its own, so it
  // can't be taken for the end of the last line.
  if (t.Cut) rows.push_back({{PasteMark::Text, "...", 0, measure(PasteMark::Text, "...")}});
  return rows;
}

// Strips any mix of CR and LF from the end only: "a\nb\r\n\n" becomes "a\nb". Inner breaks and
// trailing spaces stay, and text made only of breaks becomes empty.
std::string trimTrailingLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Formats in the local time zone without a year, as in "03-07 14:05". localtime_r fills a caller's
// struct, so no static buffer is shared between threads.
std::string conflictTimeText(sftp::TimePoint tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

namespace {

// Decides which window draws a question. A null windowTab means the main window, which takes the
// questions of tabs shown there; a tab's own window takes only that tab's questions, and none once
// the tab uses the main window. The two cases exclude each other, so one question isn't drawn in
// both.
bool ownsQuestion(const SessionTabPtr& questionTab, const SessionTabPtr& windowTab) {
  if (!windowTab) return tabUsesMainWindow(questionTab);
  return questionTab == windowTab && !tabUsesMainWindow(windowTab);
}

}  // namespace

// Shows the first pending conflict in list order that belongs to this window. Later ones wait in
// the list, as one call draws a single question.
void renderConflictModal(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& windowTab) {
  if (!c.Connect) return;
  auto& gate = *c.Connect->Gate;
  auto it = std::find_if(gate.PendingConflicts.begin(), gate.PendingConflicts.end(),
                         [&](const PendingConflictDialog& d) { return ownsQuestion(d.Tab, windowTab); });
  if (it == gate.PendingConflicts.end()) return;
  PendingConflictDialog& d = *it;
  // The channel identifies the question when it is answered below, so the answer doesn't depend on
  // the entry's position in the list.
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
        // This ch is the card height, 10 + 13 + 3 + 15 + 3 + 13 + 10 = 67, and hides the reply
        // channel of the same name inside the lambda. The text offsets 10, 26 and 44 in card
        // follow from the same sum, so change them together. With inner at 470, each card is (470
        // - 10) / 2 = 230 wide.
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
        // Puts the checkbox state into the recorded widget as text, since the square itself is
        // only drawn. The pointer can be null, hence the test.
        if (auto* rec = f.Recorded("cf-apply-all")) rec->Text = d.ApplyToAll ? "on" : "off";
        pressBox(f, "cf-apply-all", all, ImVec2(x0, y), ImVec2(x0 + tw, y + 26), 6,
                 all.hovered ? p.Hover : theme::Color{});
        renderCheckSquare(f, ImVec2(x0 + 8, y + 6), d.ApplyToAll, p, p.Live);
        f.Text(ImVec2(x0 + 30, textTop(f, y + 13, 11.5f)), allText, 11.5f, p.TextSecondary);
        // The flag lives in the pending record, so it survives from frame to frame. The square was
        // already drawn above, so a click shows in the next frame.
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
        // Paired with btns by index: reordering one array without the other would send the wrong
        // action.
        const sftp::ConflictAction actions[] = {sftp::kConflictSkip, sftp::kConflictRename, sftp::kConflictResume,
                                                sftp::kConflictOverwrite};
        float total = 0;
        for (const auto& b : btns) total += questionButtonWidth(f, b);
        // Right-aligns the row: the button widths plus three gaps of 8 between four buttons are
        // taken off the right inset.
        float x = o.x + width - kQuestionInsetX - total - 8 * 3;
        for (int i = 0; i < 4; i++) {
          // The button call stands left of the && so that it is still drawn after an answer was
          // found. The first press in row order wins.
          if (questionButton(f, p, btns[i], ImVec2(x, by), i == 0) && !answer) answer = actions[i];
          x += questionButtonWidth(f, btns[i]) + 8;
        }
        // The content was drawn at absolute positions, which doesn't advance ImGui's layout. The
        // Dummy claims the full width and height, so the shell can know the size of its content.
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y + footer - o.y));
      },
      "文件重名冲突");
  // One answer per question: a button wins over a dismissal in the same frame.
  if (answer) {
    gate.answerConflictOf(ch, *answer, d.ApplyToAll);
  } else if (!open) {
    // Cancel passes false even when the box is ticked, so a dismissal covers this one conflict
    // only.
    gate.answerConflictOf(ch, sftp::kConflictCancel, false);
  }
}

void renderMultilinePasteModal(Controller& c, Frame& f, const Palette& p) {
  if (!c.PendingPaste) return;
  // A reference into the field, valid until the field is reset after the shell has returned.
  const PendingPasteDialog& d = *c.PendingPaste;
  const std::string title = (d.Dangerous ? "高危命令预警 (" : "确认多行粘贴 (") + std::to_string(d.LineCount) + " 行)";
  const theme::Color tone = d.Dangerous ? p.Vermilion : p.TextPrimary;
  bool open = true;
  enum class Choice { None, Cancel, Strip, Raw } choice = Choice::None;
  renderModalShell(
      f, &open, 500, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        if (questionHeader(f, p, o, width, &theme::IconWarning, tone, title, tone, "paste-x", "取消粘贴")) open = false;
        const float x0 = o.x + kQuestionInsetX, inner = width - 2 * kQuestionInsetX;
        float y = o.y + questionHeaderHeight(f) + kQuestionInsetY;
        // The preview box: every row of the wrapped lines; past 14 rows the
        // box scrolls.
        constexpr float kSize = 11.5f, kLabelSize = 10, kLabelPad = 3;
        constexpr std::size_t kRowsShown = 14;
        const float lineH = f.Measure("Ag", kSize, true).y + 3;
        // Leaves 14 on either side of the text inside the box.
        const float textW = inner - 28;
        // Laid out once per text, width and font size, not every frame.
        static struct {
          std::string head;
          std::size_t size = 0;
          float w = 0, h = 0;
          std::vector<PreviewRow> rows;
        } cache;
        // Comparing the first 16400 bytes and the total length avoids going through a huge paste
        // every frame. Since kSize is constant, a change of font scale is noticed through lineH.
        const std::string_view head = std::string_view(d.RawText).substr(0, 16384 + 16);
        if (cache.head != head || cache.size != d.RawText.size() || cache.w != textW || cache.h != lineH) {
          cache.head = std::string(head);
          cache.size = d.RawText.size();
          cache.w = textW;
          cache.h = lineH;
          // Wrapping to 8 less than textW leaves room for the scrollbar, which is 6 wide. The
          // widths measured here must match how drawRows draws: a label whose text is 20 wide
          // takes 20 + 2 * 3 + 2 = 28, its box runs from 1 to 27 and its text starts at 4.
          cache.rows = wrapPastePreview(pastePreview(d.RawText), textW - 8, [&](PasteMark m, std::string_view s) {
            if (PasteMarkIsLabel(m, s)) return f.Measure(s, kLabelSize, true).x + 2 * kLabelPad + 2;
            return f.Measure(s, kSize, true).x;
          });
        }
        const auto& rows = cache.rows;
        const std::size_t shown = std::min(rows.size(), kRowsShown);
        // The 22 is 11 above and 11 below the rows. With lineH 17 and 20 rows, 14 are shown and
        // the box is 22 + 238 = 260 high.
        const float boxH = 22 + lineH * float(shown);
        ImVec2 a(x0, y), b(x0 + inner, y + boxH);
        f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
        if (d.Dangerous) f.DL()->AddRect(a, b, Col(p.Vermilion), 8);
        auto colourOf = [&](PasteMark m) {
          switch (m) {
            case PasteMark::Text: return p.TextPrimary;
            case PasteMark::Control:
            case PasteMark::Code: return p.Vermilion;
            case PasteMark::LineEnd: return p.Live;
            default: return p.TextSecondary;
          }
        };
        // Names, codes, counts and line ends are labels in a box, so that
        // none reads as typed text.
        const float labelH = f.Measure("Ag", kLabelSize, true).y;
        // Takes the position of row 0, not of row from, because each row is offset by its absolute
        // index. Run positions are relative to at.x.
        auto drawRows = [&](ImVec2 at, std::size_t from, std::size_t to) {
          for (std::size_t r = from; r < to; r++) {
            const float ry = at.y + lineH * float(r);
            for (const PreviewRun& run : rows[r]) {
              const ImVec2 pos(at.x + run.X, ry);
              const theme::Color colour = colourOf(run.Mark);
              if (!PasteMarkIsLabel(run.Mark, run.Text)) {
                f.Text(pos, run.Text, kSize, colour, true);
                continue;
              }
              const ImVec2 a0(pos.x + 1, pos.y + 1), b0(pos.x + run.W - 1, pos.y + lineH - 4);
              f.DL()->AddRectFilled(a0, b0, ColA(colour, 0.14f), 3);
              f.DL()->AddRect(a0, b0, ColA(colour, 0.5f), 3);
              f.Text(ImVec2(a0.x + kLabelPad, (a0.y + b0.y - labelH) / 2), run.Text, kLabelSize, colour, true, 500);
            }
          }
        };
        if (rows.size() <= kRowsShown) {
          drawRows(ImVec2(a.x + 14, y + 11), 0, rows.size());
        } else {
          ImGui::SetCursorScreenPos(ImVec2(a.x + 14, y + 11));
          // The child has no padding, so its rows line up with those of the unscrolled case, and a
          // clear background lets the box drawn above show through.
          ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
          ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
          ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
          if (ImGui::BeginChild("mlp-preview", ImVec2(textW, lineH * float(kRowsShown)), false,
                                ImGuiWindowFlags_NoSavedSettings)) {
            // Inside the child the cursor position already includes the scroll, so row 0 lies
            // above the visible area once scrolled and drawRows needs no further offset.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float top = ImGui::GetScrollY();
            // Only rows near the view are drawn. With lineH 17 and a scroll of 40, first is 2 and
            // rows 2 to 17 are drawn; the two extra rows cover those partly visible at the top and
            // bottom.
            const std::size_t first = std::size_t(std::max(0.0f, top / lineH));
            drawRows(at, first, std::min(rows.size(), first + kRowsShown + 2));
            // Claims the height of all rows, drawn or not, which gives the child its scroll range.
            ImGui::Dummy(ImVec2(textW - 8, lineH * float(rows.size())));
          }
          // ImGui requires EndChild whatever BeginChild returned, so it stays outside the if, as
          // do the pops that match the pushes above.
          ImGui::EndChild();
          ImGui::PopStyleColor();
          ImGui::PopStyleVar(2);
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
        // The button is drawn before choice is tested. If several report a press in one frame, the
        // leftmost wins, so Cancel beats both ways of pasting.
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
  // A dismissal leaves choice at None and drops the text, as does a record without a terminal. A
  // paste button pressed in the same frame as a dismissal still pastes.
  if (!rec.Term || (choice != Choice::Strip && choice != Choice::Raw)) return;
  rec.Term->PasteText(choice == Choice::Strip ? trimTrailingLineBreaks(rec.RawText) : rec.RawText);
}

// The caller passes the field, so the same dialog can serve different holders of a guard.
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
        // Takes back the 4 of spacing that the last text line added below itself.
        y += kQuestionInsetY - 4;
        questionFooterLine(f, p, o, width, y);
        const float footer = 50, by = y + (footer - kQuestionButton) / 2;
        const QuestionButton no{"cg-cancel", "取消", {}, p.BorderStrong, p.TextPrimary, 500, 14};
        const QuestionButton yes{"cg-confirm", d.ConfirmLabel, p.Vermilion, {}, theme::RGB(0xFFFFFF), 600, 15};
        float x = o.x + width - kQuestionInsetX - questionButtonWidth(f, no) - questionButtonWidth(f, yes) - 10;
        if (questionButton(f, p, no, ImVec2(x, by), true)) cancel = true;
        x += questionButtonWidth(f, no) + 10;
        // Cancel wins if both buttons report a press in one frame.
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
