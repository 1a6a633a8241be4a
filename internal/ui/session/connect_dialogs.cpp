// The connect road's questions drawn as dialogs (host key, keyboard-interactive)
// and the route line of a host.
#include "internal/ui/session/connect_dialogs.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "internal/core/secret.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/kit/question_layout.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Palette;

namespace {

// Picks the one window that draws a question. A null windowTab stands for the main window, which
// takes questions without a tab and those whose tab has no living pop-out. A pop-out takes only
// the questions of its own tab.
bool windowOwns(const SessionTabPtr& questionTab, const SessionTabPtr& windowTab) {
  bool mainOwns = !questionTab || !questionTab->DetachedWin || questionTab->DetachedWin->Destroyed();
  if (!windowTab) return mainOwns;
  return !mainOwns && questionTab == windowTab;
}

// Lines of `text` wrapped to `width` from (x, y); returns the height drawn.
float drawWrapped(Frame& f, std::string_view text, float size, theme::Color color, bool mono, int weight, float x,
                  float y, float width) {
  float h = 0;
  for (const auto& line : wrapLines(f, text, size, width, mono)) {
    f.Text(ImVec2(x, y + h), line, size, color, mono, weight);
    // An empty line is measured as "A" so that it keeps its height; 2 px separate the lines.
    h += f.Measure(line.empty() ? std::string_view("A") : std::string_view(line), size, mono).y + 2;
  }
  return h;
}

// Adds up heights exactly as drawWrapped does. The two must stay in step, because boxes are sized
// with this one before their text is drawn.
float wrappedHeight(Frame& f, std::string_view text, float size, bool mono, float width) {
  float h = 0;
  for (const auto& line : wrapLines(f, text, size, width, mono))
    h += f.Measure(line.empty() ? std::string_view("A") : std::string_view(line), size, mono).y + 2;
  return h;
}

// A fingerprint box: a caption over the fingerprint (monospace, wrapped
// where it must), padded `padY` by 14, radius 8; returns its height.
struct fingerprintLook {
  float captionSize = 11;
  theme::Color captionColor;
  bool captionMono = false;
  int captionWeight = 400;
  theme::Color valueColor;
  int valueWeight = 400;
  theme::Color fill, border;
  float padY = 10, gap = 2;
};

float renderFingerprintBox(Frame& f, std::string_view caption, std::string_view value, const fingerprintLook& look,
                           ImVec2 pos, float width) {
  // 14 px of padding on each side.
  const float inner = width - 28;
  const float capH = f.Measure(caption, look.captionSize, look.captionMono).y;
  // The height is needed before any text is drawn, since the fill has to go underneath. With a 13
  // px caption, one value line of 16 + 2 px and the default look, it is 20 + 13 + 2 + 18 = 53.
  const float h = look.padY * 2 + capH + look.gap + wrappedHeight(f, value, 12, true, inner);
  const ImVec2 b(pos.x + width, pos.y + h);
  f.DL()->AddRectFilled(pos, b, Col(look.fill), 8);
  // A border colour with zero alpha means no border.
  if (look.border.A) f.DL()->AddRect(pos, b, Col(look.border), 8);
  f.Text(ImVec2(pos.x + 14, pos.y + look.padY), caption, look.captionSize, look.captionColor, look.captionMono,
         look.captionWeight);
  drawWrapped(f, value, 12, look.valueColor, true, look.valueWeight, pos.x + 14, pos.y + look.padY + capH + look.gap,
              inner);
  return h;
}

// Needs a pending host key question; the caller checks for it. One body serves two cases: a host
// seen for the first time, and a host whose key no longer matches the stored one.
void renderHostKeyDialog(Controller& c, Frame& f, const Palette& p) {
  auto& gate = *connectState(c).Gate;
  bool open = true;
  auto& d = *gate.PendingHostKey;
  const bool changed = d.Prompt.Mismatch;
  // The host is masked here when privacy masking is on, so title and body don't have to care.
  const std::string where = vault::RedactDisplay(d.Prompt.HostPort, c.PrivacyMask);
  const std::string title = changed ? "警告 · 主机指纹变更" : "确认主机指纹";
  // Collected while drawing and passed to the gate only after the shell returns, because d refers
  // to the pending question and the body reads it to the end.
  std::optional<ssh::HostKeyDecision> answer;
  renderModalShell(
      f, &open, 520, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        const theme::Color tone = changed ? p.Vermilion : p.Live;
        // A taller header than the other questions: 48 px, a 15 px icon and a 14 px title.
        const QuestionHeaderLook header{48, 15, 14};
        if (questionHeader(f, p, o, width, changed ? &theme::IconWarning : &theme::IconShield, tone, title, tone,
                           "phk-x", "取消连接", header)) {
          // Closing from the header is a refusal, the same as the cancel button.
          answer = ssh::kHostKeyReject;
        }
        // The body: the host, then the fingerprints.
        const float x = o.x + kQuestionInsetX, w = width - 2 * kQuestionInsetX;
        // From here y runs down the body: each block adds its own height and the gap below it, and
        // the total gives the dialog's size.
        float y = o.y + questionHeaderHeight(f, header) + kQuestionInsetY;
        if (!changed) {
          y += drawWrapped(f, where, 12.5f, p.TextPrimary, true, 600, x, y, w) + 10;
          fingerprintLook look;
          look.captionColor = p.Live;
          look.captionMono = true;
          look.valueColor = p.TextPrimary;
          look.valueWeight = 600;
          look.fill = p.SubSheet;
          look.padY = 11;
          look.gap = 3;
          y += renderFingerprintBox(f, d.Prompt.KeyType, d.Prompt.Fingerprint, look, ImVec2(x, y), w);
        } else {
          y += drawWrapped(f, where + " 返回的公钥与本地记录不符：", 12, p.TextSecondary, false, 400, x, y, w) + 11;
          fingerprintLook old;
          old.captionColor = p.TextMuted;
          old.valueColor = p.TextPrimary;
          old.fill = p.SubSheet;
          y += renderFingerprintBox(f, "原指纹", d.Prompt.OldFingerprint, old, ImVec2(x, y), w) + 11;
          // The old fingerprint is drawn in neutral colours; the new one gets the warning colour,
          // bold text and a border, so the two can't be mixed up.
          fingerprintLook now;
          now.captionColor = p.Vermilion;
          now.captionWeight = 600;
          now.valueColor = p.Vermilion;
          now.valueWeight = 600;
          now.fill = p.VermilionSoft;
          now.border = p.Vermilion;
          y += renderFingerprintBox(f, "新指纹", d.Prompt.Fingerprint, now, ImVec2(x, y), w) + 11;
          // The acknowledgement: a full-width toggle.
          const std::string ackText = "确认服务器已重装或轮换密钥，覆盖旧指纹";
          // Left padding, the 14 px check square and a gap: text starts 30 px in. With another 8
          // px on the right, a 470 px row leaves 432 px for wrapping.
          const float textX = 8 + 14 + 8;
          // Never lower than the check square, plus 6 px above and below. Two text lines of 14 + 2
          // px give 32 + 12 = 44.
          const float ackH = std::max(14.0f, wrappedHeight(f, ackText, 11.5f, false, w - textX - 8)) + 12;
          const ImVec2 aa(x, y), ab(x + w, y + ackH);
          // The button is placed before anything is painted because its hover state decides the
          // background.
          auto ack = f.Button("phk-ack", aa, ab, {});
          pressBox(f, "phk-ack", ack, aa, ab, 7, ack.hovered || ack.pressed ? p.Hover : theme::Color{});
          renderCheckSquare(f, ImVec2(aa.x + 8, (aa.y + ab.y) / 2 - 7), d.RiskAck, p, p.Vermilion);
          drawWrapped(f, ackText, 11.5f, p.TextPrimary, false, 400, aa.x + textX, aa.y + 6, w - textX - 8);
          // The square above was drawn with the old value and follows on the next frame; the
          // update button below already uses the new one.
          if (ack.clicked) d.RiskAck = !d.RiskAck;
          y += ackH;
        }
        y += kQuestionInsetY;
        // The footer: the answers at its end, the keyboard's default last.
        const float footer = 52, bh = 32, by = y + (footer - bh) / 2;
        questionFooterLine(f, p, o, width, y);
        if (!changed) {
          const QuestionButton cancel{"phk-cancel", "取消", {}, {}, p.TextSecondary, 500, 13, bh};
          const QuestionButton once{"phk-once", "仅本次", {}, p.BorderStrong, p.TextPrimary, 500, 13, bh};
          const QuestionButton trust{"phk-trust", "信任并连接", p.InvertBg, {}, p.InvertFg, 600, 16, bh};
          // Widths are placed from the right edge inwards, so the default button is placed first
          // and ends up last in the row.
          EndRow row{o.x + width - kQuestionInsetX, 10};
          const float tx = row.place(questionButtonWidth(f, trust));
          const float ox = row.place(questionButtonWidth(f, once));
          const float cx = row.place(questionButtonWidth(f, cancel));
          if (questionButton(f, p, cancel, ImVec2(cx, by))) answer = ssh::kHostKeyReject;
          // The first answer in a frame stands: a refusal from the header or the cancel button
          // isn't overwritten by an acceptance.
          if (questionButton(f, p, once, ImVec2(ox, by)) && !answer) answer = ssh::kHostKeyAcceptOnce;
          if (questionButton(f, p, trust, ImVec2(tx, by), true) && !answer) answer = ssh::kHostKeyAcceptAndSave;
        } else {
          // "更新并连接" answers only once the change is acknowledged.
          const QuestionButton update{"phk-upd",
                                      "更新并连接",
                                      d.RiskAck ? p.Vermilion : p.SubSheet,
                                      {},
                                      d.RiskAck ? theme::RGB(0xFFFFFF) : p.TextMuted,
                                      600,
                                      13,
                                      bh,
                                      d.RiskAck ? "" : "请先确认服务器已重装或轮换密钥"};
          const QuestionButton abort{"phk-abort", "断开", p.InvertBg, {}, p.InvertFg, 600, 16, bh};
          EndRow row{o.x + width - kQuestionInsetX, 10};
          const float ax = row.place(questionButtonWidth(f, abort));
          const float ux = row.place(questionButtonWidth(f, update));
          if (questionButton(f, p, update, ImVec2(ux, by))) answer = ssh::kHostKeyAcceptAndSave;
          // For a changed key the default is to disconnect, so pressing Enter out of habit doesn't
          // replace the stored fingerprint.
          if (questionButton(f, p, abort, ImVec2(ax, by), true) && !answer) answer = ssh::kHostKeyReject;
        }
        y += footer;
        ImGui::SetCursorScreenPos(o);
        // Drawing at fixed positions doesn't advance ImGui's layout, so the whole body is reserved
        // as one item to give the dialog its height.
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      title);
  // Dismissing the dialog in another way also counts as a refusal; otherwise the question would
  // stay pending.
  if (!open && !answer) answer = ssh::kHostKeyReject;
  if (answer) gate.answerHostKey(*answer);
}

// Needs a pending question, like the host key dialog. The typed text goes straight into the
// question's own buffer, so no second copy is made here.
void renderAuthDialog(Controller& c, Frame& f, const Palette& p) {
  auto& gate = *connectState(c).Gate;
  bool open = true;
  auto& d = *gate.PendingAuth;
  // Empty while the user is still typing, true to submit, false to cancel.
  std::optional<bool> answer;
  std::string title = "身份验证 · " + vault::RedactDisplay(d.HostLabel, c.PrivacyMask);
  renderModalShell(
      f, &open, 420, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        // Clipped so a long host name stays clear of the close button: the title ends 60 px from
        // the right edge, and a 28 px button with its 20 px margin starts at 48.
        f.TextClipped(ImVec2(o.x + 20, o.y + 14), title, 14, p.TextPrimary, width - 80, false, 600);
        if (closeButton(f, "pauth-x", "取消身份验证", 28, p, ImVec2(o.x + width - 20 - controlSize(f, 28), o.y + 9))
                .clicked) {
          answer = false;
        }
        f.DL()->AddLine(ImVec2(o.x, o.y + 46), ImVec2(o.x + width, o.y + 46), Col(p.BorderSubtle));
        float y = o.y + 60;
        f.Text(ImVec2(o.x + 20, y), d.PromptLabel, 11.5f, p.TextSecondary);
        y += 20;
        ImGui::SetCursorScreenPos(ImVec2(o.x + 20, y));
        ImGui::SetNextItemWidth(width - 40);
        auto& buf = d.InputValue->value;
        if (buf.capacity() < 256) buf.reserve(256);  // no reallocation leaves a copy behind
        // InputText edits a fixed, zero-terminated buffer, so the string is stretched to 256 bytes
        // for the call: at most 255 of text and the terminator.
        buf.resize(256, '\0');
        ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
        if (!d.Echo) flags |= ImGuiInputTextFlags_Password;
        // Only on the frame the dialog appears; doing it on every frame would keep the focus from
        // ever reaching the buttons.
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        bool enter = ImGui::InputText("##pauth-in", buf.data(), buf.size(), flags);
        // Cut back to the typed length, so "abc" is 3 bytes again and no padding ends up in the
        // answer.
        buf.resize(std::strlen(buf.c_str()));
        if (enter) answer = true;
        y += 44;
        // Saving is offered only when the question belongs to a stored connection; without an ID
        // there is nothing to save it under.
        if (!d.ConnID.empty()) {
          auto t = f.Button("pauth-save", ImVec2(o.x + 20, y), ImVec2(o.x + width - 20, y + 26), {});
          renderCheckSquare(f, ImVec2(o.x + 28, y + 6), d.SaveToVault, p, p.Live);
          f.Text(ImVec2(o.x + 52, y + 5), "保存至本地保险箱", 11.5f, p.TextSecondary);
          if (t.clicked) d.SaveToVault = !d.SaveToVault;
          y += 34;
        }
        // Enter in the field answers; once the focus has left it, Enter
        // presses the focused button (确定 by default).
        const float okX = o.x + width - 20 - buttonWidth(f, "确定", 16);
        // Laid out from the right: 确定 ends 20 px from the edge and 取消 sits 8 px before it.
        const float cancelX = okX - 8 - buttonWidth(f, "取消", 13);
        if (dialogTextButton(f, p, "pauth-c", "取消", ImVec2(cancelX, y), 13, p.SubSheet, p.TextSecondary, false, true,
                             500, false))
          answer = false;
        // Cancelling wins within a frame: 取消 overwrites an Enter from the field, while 确定 doesn't
        // overwrite an earlier answer.
        if (dialogTextButton(f, p, "pauth-ok", "确定", ImVec2(okX, y), 16, p.InvertBg, p.InvertFg, true, true, 600,
                             true) &&
            !answer)
          answer = true;
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y + 48));
      },
      title);
  if (!open && !answer) answer = false;
  if (answer) {
    answerInteractivePrompt(c, *answer);
    // ImGui keeps its own copy of the text being edited, so that copy is cleared as soon as the
    // answer has been handed over.
    wipeImGuiInputState();
  }
}

}  // namespace

void renderPendingHostKeyModal(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& windowTab) {
  // Without connect state there can be no question, and drawing must not create that state.
  if (!c.Connect) return;
  auto& gate = *c.Connect->Gate;
  if (gate.PendingHostKey && windowOwns(gate.PendingHostKey->Tab, windowTab)) renderHostKeyDialog(c, f, p);
}

void renderPendingAuthModal(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& windowTab) {
  if (!c.Connect) return;
  auto& gate = *c.Connect->Gate;
  // A question withdrawn by its worker (dial cancelled or failed) takes the
  // typed answer out of ImGui's input state too.
  bool& authShown = f.Local("pauth-shown");
  const bool auth = gate.PendingAuth && windowOwns(gate.PendingAuth->Tab, windowTab);
  if (auth)
    renderAuthDialog(c, f, p);
  else if (authShown)
    wipeImGuiInputState();
  // Read again after drawing, because answering may have removed the question. The dialog has then
  // wiped the input itself, and the next frame needn't do it again.
  authShown = auth && gate.PendingAuth.has_value();
}

void renderConnectDialogs(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& windowTab) {
  renderPendingHostKeyModal(c, f, p, windowTab);
  renderPendingAuthModal(c, f, p, windowTab);
}

// Draws the route from this machine to the host's port and returns its width. Two jumps and port
// 22 read as 本机, arrow, "2 跳", arrow, ":22"; without jumps the middle part and its arrow are left
// out.
float renderHostRoute(Controller& c, Frame& f, const Palette& p, const core::Connection& conn, bool live, ImVec2 pos) {
  const float gap = 7, size = 11.5f;
  float x = pos.x;
  // Both helpers move x past what they drew plus one gap, so the order of the calls is the order
  // on screen.
  auto text = [&](const std::string& s, theme::Color col, bool mono) {
    f.Text(ImVec2(x, pos.y), s, size, col, mono);
    x += f.Measure(s, size, mono).x + gap;
  };
  auto arrow = [&](theme::Color col) {
    renderTopologyArrow(f, ImVec2(x, pos.y + size / 2 - 5), 14, col);  // the arrow sits 5 px below its top
    x += 14 + gap;
  };
  text("本机", p.TextSecondary, false);
  // A missing jump chain counts as no jumps.
  std::size_t jumps = conn.JumpChain ? conn.JumpChain->size() : 0;
  if (jumps > 0) {
    arrow(p.TextMuted);
    text(std::to_string(jumps) + " 跳", p.TextSecondary, false);
  }
  // Only the last arrow and the port show the live colour; the part up to the jumps stays muted.
  theme::Color end = live ? p.Live : p.TextSecondary;
  arrow(end);
  text(":" + std::to_string(conn.Port), end, true);
  // The last helper call left a gap behind the port, which doesn't belong to the width.
  float width = x - gap - pos.x;
  // Placed over the finished row just to show the tooltip; clicks are ignored. The connection's ID
  // keeps the widget IDs of several hosts apart.
  f.Button("route-" + conn.ID, pos, ImVec2(pos.x + width, pos.y + size + 4),
           hostRouteTooltip(conn, c.Connections, c.PrivacyMask));
  return width;
}

}  // namespace workspace
