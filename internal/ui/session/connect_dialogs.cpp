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
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Palette;

namespace {

bool windowOwns(const SessionTabPtr& questionTab, const SessionTabPtr& windowTab) {
  bool mainOwns = !questionTab || !questionTab->DetachedWin || questionTab->DetachedWin->Destroyed();
  if (!windowTab) return mainOwns;
  return !mainOwns && questionTab == windowTab;
}

void renderHostKeyDialog(Controller& c, Frame& f, const Palette& p) {
  auto& gate = *connectState(c).Gate;
  bool open = true;
  auto& d = *gate.PendingHostKey;
  const bool changed = d.Prompt.Mismatch;
  std::string where = displayConnectionEndpoint(d.Prompt.HostPort, 0, c.PrivacyMask);
  std::optional<ssh::HostKeyDecision> answer;
  renderModalShell(
      f, &open, 520, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        theme::Color tone = changed ? p.Vermilion : p.Live;
        f.Icon(changed ? theme::IconWarning : theme::IconShield, ImVec2(o.x + 27, o.y + 24), 15, tone);
        f.Text(ImVec2(o.x + 42, o.y + 15), changed ? "警告 · 主机指纹变更" : "确认主机指纹", 14, tone, false, 600);
        if (closeButton(f, "phk-x", "取消连接", 28, p, ImVec2(o.x + width - 20 - controlSize(f, 28), o.y + 10))
                .clicked) {
          answer = ssh::kHostKeyReject;
        }
        f.DL()->AddLine(ImVec2(o.x, o.y + 48), ImVec2(o.x + width, o.y + 48), Col(p.BorderSubtle));
        float y = o.y + 64;
        if (!changed) {
          f.TextClipped(ImVec2(o.x + 20, y), where + " 的主机指纹尚未记录：", 12, p.TextSecondary, width - 40);
          y += 24;
          f.Text(ImVec2(o.x + 20, y), d.Prompt.KeyType, 11, p.TextMuted);
          f.TextClipped(ImVec2(o.x + 20, y + 16), d.Prompt.Fingerprint, 12, p.TextPrimary, width - 40, true);
          y += 52;
          // Left to right: 取消, 仅本次, 信任并连接 (which holds the keyboard focus).
          const float trustX = o.x + width - 20 - buttonWidth(f, "信任并连接", 16);
          const float onceX = trustX - 8 - buttonWidth(f, "仅本次", 13);
          const float cancelX = onceX - 8 - buttonWidth(f, "取消", 13);
          if (dialogTextButton(f, p, "phk-cancel", "取消", ImVec2(cancelX, y), 13, p.SubSheet, p.TextSecondary, false,
                               true, 500, false))
            answer = ssh::kHostKeyReject;
          f.DL()->AddRect(ImVec2(onceX, y), ImVec2(onceX + buttonWidth(f, "仅本次", 13), y + 32), Col(p.BorderStrong), 7);
          if (dialogTextButton(f, p, "phk-once", "仅本次", ImVec2(onceX, y), 13, p.SubSheet, p.TextPrimary, false, true,
                               500, false) &&
              !answer)
            answer = ssh::kHostKeyAcceptOnce;
          if (dialogTextButton(f, p, "phk-trust", "信任并连接", ImVec2(trustX, y), 16, p.InvertBg, p.InvertFg, true,
                               true, 600, true) &&
              !answer)
            answer = ssh::kHostKeyAcceptAndSave;
        } else {
          f.TextClipped(ImVec2(o.x + 20, y), where + " 返回的公钥与本地记录不符：", 12, p.TextSecondary, width - 40);
          y += 24;
          f.DL()->AddRectFilled(ImVec2(o.x + 20, y), ImVec2(o.x + width - 20, y + 46), Col(p.SubSheet), 8);
          f.Text(ImVec2(o.x + 34, y + 8), "原指纹", 11, p.TextMuted);
          f.TextClipped(ImVec2(o.x + 34, y + 24), d.Prompt.OldFingerprint, 12, p.TextPrimary, width - 68, true);
          y += 54;
          f.DL()->AddRectFilled(ImVec2(o.x + 20, y), ImVec2(o.x + width - 20, y + 46), Col(p.VermilionSoft), 8);
          f.DL()->AddRect(ImVec2(o.x + 20, y), ImVec2(o.x + width - 20, y + 46), Col(p.Vermilion), 8);
          f.Text(ImVec2(o.x + 34, y + 8), "新指纹", 11, p.Vermilion, false, 600);
          f.TextClipped(ImVec2(o.x + 34, y + 24), d.Prompt.Fingerprint, 12, p.Vermilion, width - 68, true, 600);
          y += 56;
          auto ack = f.Button("phk-ack", ImVec2(o.x + 20, y), ImVec2(o.x + width - 20, y + 28), {});
          renderCheckSquare(f, ImVec2(o.x + 28, y + 7), d.RiskAck, p, p.Vermilion);
          f.Text(ImVec2(o.x + 52, y + 6), "确认服务器已重装或轮换密钥，覆盖旧指纹", 11.5f, p.TextPrimary);
          if (ack.clicked) d.RiskAck = !d.RiskAck;
          y += 40;
          // Left to right: 更新并连接 (only once acknowledged), 断开 (which holds the keyboard focus).
          const float abortX = o.x + width - 20 - buttonWidth(f, "断开", 16);
          const float updX = abortX - 8 - buttonWidth(f, "更新并连接", 13);
          if (dialogTextButton(f, p, "phk-upd", "更新并连接", ImVec2(updX, y), 13, d.RiskAck ? p.Vermilion : p.SubSheet,
                               d.RiskAck ? theme::Color{255, 255, 255, 255} : p.TextMuted, true, d.RiskAck, 600, false))
            answer = ssh::kHostKeyAcceptAndSave;
          if (dialogTextButton(f, p, "phk-abort", "断开", ImVec2(abortX, y), 16, p.InvertBg, p.InvertFg, true, true, 600,
                               true) &&
              !answer)
            answer = ssh::kHostKeyReject;
        }
        ImGui::Dummy(ImVec2(width, y - o.y + 48));
      },
      changed ? "警告 · 主机指纹变更" : "确认主机指纹");
  if (!open && !answer) answer = ssh::kHostKeyReject;
  if (answer) gate.answerHostKey(*answer);
}

void renderAuthDialog(Controller& c, Frame& f, const Palette& p) {
  auto& gate = *connectState(c).Gate;
  bool open = true;
  auto& d = *gate.PendingAuth;
  std::optional<bool> answer;
  std::string title = "身份验证 · " + vault::RedactDisplay(d.HostLabel, c.PrivacyMask);
  renderModalShell(
      f, &open, 420, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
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
        buf.resize(256, '\0');
        ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
        if (!d.Echo) flags |= ImGuiInputTextFlags_Password;
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        bool enter = ImGui::InputText("##pauth-in", buf.data(), buf.size(), flags);
        buf.resize(std::strlen(buf.c_str()));
        if (enter) answer = true;
        y += 44;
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
        const float cancelX = okX - 8 - buttonWidth(f, "取消", 13);
        if (dialogTextButton(f, p, "pauth-c", "取消", ImVec2(cancelX, y), 13, p.SubSheet, p.TextSecondary, false, true,
                             500, false))
          answer = false;
        if (dialogTextButton(f, p, "pauth-ok", "确定", ImVec2(okX, y), 16, p.InvertBg, p.InvertFg, true, true, 600,
                             true) &&
            !answer)
          answer = true;
        ImGui::Dummy(ImVec2(width, y - o.y + 48));
      },
      title);
  if (!open && !answer) answer = false;
  if (answer) {
    answerInteractivePrompt(c, *answer);
    wipeImGuiInputState();
  }
}

}  // namespace

void renderPendingHostKeyModal(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& windowTab) {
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
  authShown = auth && gate.PendingAuth.has_value();
}

void renderConnectDialogs(Controller& c, Frame& f, const Palette& p, const SessionTabPtr& windowTab) {
  renderPendingHostKeyModal(c, f, p, windowTab);
  renderPendingAuthModal(c, f, p, windowTab);
}

float renderHostRoute(Controller& c, Frame& f, const Palette& p, const core::Connection& conn, bool live, ImVec2 pos) {
  const float gap = 7, size = 11.5f;
  float x = pos.x;
  auto text = [&](const std::string& s, theme::Color col, bool mono) {
    f.Text(ImVec2(x, pos.y), s, size, col, mono);
    x += f.Measure(s, size, mono).x + gap;
  };
  auto arrow = [&](theme::Color col) {
    renderTopologyArrow(f, ImVec2(x, pos.y + size / 2 - 5), 14, col);  // the arrow sits 5 px below its top
    x += 14 + gap;
  };
  text("本机", p.TextSecondary, false);
  std::size_t jumps = conn.JumpChain ? conn.JumpChain->size() : 0;
  if (jumps > 0) {
    arrow(p.TextMuted);
    text(std::to_string(jumps) + " 跳", p.TextSecondary, false);
  }
  theme::Color end = live ? p.Live : p.TextSecondary;
  arrow(end);
  text(":" + std::to_string(conn.Port), end, true);
  float width = x - gap - pos.x;
  f.Button("route-" + conn.ID, pos, ImVec2(pos.x + width, pos.y + size + 4),
           hostRouteTooltip(conn, c.Connections, c.PrivacyMask));
  return width;
}

}  // namespace workspace
