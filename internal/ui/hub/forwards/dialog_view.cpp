// The forward rule dialog: new rule, edit and the removal confirmation.
#include <algorithm>

#include <imgui.h>

#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

using theme::Palette;

namespace {

// One labelled address field; the characters are hidden while masked when
// the mask would change how the address reads.
float renderForwardHostInput(Frame& f, std::string_view key, std::string_view label, std::string* value, bool masked,
                             const Palette& p, ImVec2 pos, float width) {
  // Caption and box are drawn at absolute positions, and the box starts 5 below the measured
  // caption.
  f.Text(pos, label, 11.5f, p.TextSecondary, false, 500);
  const float capH = f.Measure(label, 11.5f).y;
  const float h = controlSize(f, 36);
  ImVec2 a(pos.x, pos.y + capH + 5), b(pos.x + width, a.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 8);
  f.DL()->AddRect(a, b, Col(p.BorderStrong), 8);
  // The comparison runs on the current text in each frame, so the field can change between plain
  // characters and dots while the user types.
  const bool hide = masked && displayHost(*value, true) != displayHost(*value, false);
  // The text starts 11 inside the box and is 22 narrower than it, which leaves the same margin on
  // both sides: a box 310 wide gives 288 for the text.
  renderBareInput(f, key, "127.0.0.1", value, true, 12, a.x + 11, (a.y + b.y) / 2, width - 22, p,
                  hide ? ImGuiInputTextFlags_Password : 0);
  return capH + 5 + h;
}

// The form inside the dialog's scroll area; returns its height.
float renderTunnelForm(Controller& c, Frame& f, const Palette& p, TunnelDraft& d, ImVec2 o, float width) {
  // The form is laid out by hand: y is the running top edge and grows by the height each row
  // returns plus a gap. A row that forgets to add its height is overdrawn by the next one. With a
  // width of 476, w is 436.
  const float x = o.x + 20, w = width - 40, gap = 10;
  float y = o.y + 16;
  // A removal draft carries only the rule's ID and name, so there is nothing else to show here.
  if (d.Removing) {
    std::string text = "「" + d.Name + "」将从列表移除。";
    for (const auto& line : wrapLines(f, text, 12.5f, w)) {
      f.Text(ImVec2(x, y), line, 12.5f, p.TextPrimary);
      y += f.Measure(line, 12.5f).y + 2;
    }
  } else {
    const bool busy = d.Busy;
    // Clamped only for choosing captions: an index of 3 would draw the captions of "R", while
    // TunnelDraft::rule() still refuses it.
    const auto& kind = kTunnelKinds[std::clamp(d.KindIdx, 0, int(kTunnelKinds.size()) - 1)];
    y += renderFormInputRow(f, "tun-name", "名称", "例如：数据库转发", &d.Name, false, p, ImVec2(x, y), w) + gap;
    std::vector<std::string> pills;
    for (const auto& k : kTunnelKinds) pills.emplace_back(k.pill);
    y += renderSegmentedPills(
             f, "tun-kind", pills, d.KindIdx,
             [&](int i) {
               // The running task works on its own copy of the draft, so a choice made now would
               // show here but not be saved.
               if (busy) return;
               d.KindIdx = i;
               // The last refusal may not apply to the new kind; a target port message, for
               // instance, means nothing for "D".
               d.ErrorMsg.clear();
             },
             p, ImVec2(x, y), w)
             .y +
         gap;
    std::vector<assetChoice> hosts;
    // Rebuilt from the catalogue in each frame, so a host added or removed while the dialog is
    // open shows up in the list without touching the draft's ConnectionID.
    for (const auto& conn : c.Connections) {
      hosts.push_back({conn.ID, displayConnectionName(conn, c.PrivacyMask) + " · " +
                                    maskEndpoint(conn.Username, conn.Host, conn.Port, c.PrivacyMask)});
    }
    // The order matters: an empty catalogue is named first even if the draft has an ID; after that
    // a set ID is worded as a host that has gone, and an empty one as a choice still to make.
    const char* none = c.Connections.empty()     ? "暂无已保存主机"
                       : !d.ConnectionID.empty() ? "原承载主机已移除"
                                                 : "选择承载主机";
    y +=
        renderAssetSelect(f, "tun-conn-pick", "承载主机", none, &d.ConnectionID, busy, p, hosts, ImVec2(x, y), w) + gap;
    if (c.PrivacyMask) {
      const char* label = d.RevealAddresses ? "隐藏配置地址" : "显示配置地址";
      if (assetAction(f, "tun-reveal-addresses", label, false, false, busy, p,
                      ImVec2(x + w - assetActionWidth(f, label, false), y))
              .clicked &&
          !busy) {
        // The flag lives in the draft, so each newly opened dialog starts with the addresses
        // hidden again.
        d.RevealAddresses = !d.RevealAddresses;
      }
      y += controlSize(f, 30) + gap;
    }
    const bool masked = c.PrivacyMask && !d.RevealAddresses;
    const float portW = 116, addrW = w - portW - 10;
    // The returned height is dropped because the port field beside it, drawn at the same y, moves
    // the row on.
    renderForwardHostInput(f, "tun-baddr", kind.listenLabel, &d.BindAddr, masked, p, ImVec2(x, y), addrW);
    y += renderFormInputRow(f, "tun-bport", "监听端口", "0 为自动分配", &d.BindPort, true, p, ImVec2(x + addrW + 10, y),
                            portW) +
         gap;
    // Only "D" has no target caption. The target texts stay in the draft while hidden, so
    // switching back to "L" or "R" brings them back.
    if (kind.targetLabel != nullptr) {
      renderForwardHostInput(f, "tun-thost", kind.targetLabel, &d.TargetHost, masked, p, ImVec2(x, y), addrW);
      y += renderFormInputRow(f, "tun-tport", "目标端口", "5432", &d.TargetPort, true, p, ImVec2(x + addrW + 10, y),
                              portW) +
           gap;
    }
    y += renderPrefSwitchCompact(
             f, "tun-auto", "随主机连接自动开启", d.AutoStart,
             [&] {
               if (!busy) d.AutoStart = !d.AutoStart;
             },
             p, ImVec2(x, y), w) +
         4;
    y += renderPrefSwitchCompact(
             f, "tun-independent", "使用独立 SSH 连接", d.Standalone,
             [&] {
               if (!busy) d.Standalone = !d.Standalone;
             },
             p, ImVec2(x, y), w) +
         4;
    // A listener other devices can reach must be allowed explicitly.
    // The switch first, then what it means as it stands: the warning only
    // once other devices are allowed, before that why the rule needs it.
    if (!isLoopbackBind(d.BindAddr)) {
      y += renderPrefSwitchCompact(
               f, "tun-allow-exposed", "允许其他设备连接", d.AllowExposed,
               [&] {
                 if (!busy) d.AllowExposed = !d.AllowExposed;
               },
               p, ImVec2(x, y), w) +
           4;
      const char* note = d.AllowExposed ? "此监听地址可被其他设备访问" : "监听地址不是本机回环地址，保存前需允许其他设备连接";
      const theme::Color col = d.AllowExposed ? p.Vermilion : p.TextSecondary;
      if (d.AllowExposed) f.Icon(theme::IconWarning, ImVec2(x + 7, y + 9), 12, col);
      // With the warning icon the note starts further in to clear it. The wrap width is taken from
      // the same nx, so the right edge stays at x + w in both cases.
      const float nx = d.AllowExposed ? x + 20 : x + kSettingsRowInset;
      for (const auto& line : wrapLines(f, note, 11.5f, x + w - nx)) {
        f.Text(ImVec2(nx, y + 2), line, 11.5f, col);
        y += f.Measure(line, 11.5f).y + 4;
      }
      y += 6;
    }
  }
  if (!d.ErrorMsg.empty()) {
    y += 4;
    y += renderShownError(f, p, "pf-dialog-error", d.ErrorMsg, ImVec2(x, y), w, 11.5f, p.Vermilion);
  }
  // Counts the margin of 16 above the first row and another 16 below the last; the caller uses it
  // as the scroll height.
  return y - o.y + 16;
}

}  // namespace

void renderNewTunnelModal(Controller& c, Frame& f, const Palette& p) {
  auto& d = forwardsState(c).TunnelModal;
  const bool busy = d.Busy;
  // While a task runs the shell gets a flag that is thrown away, so closing it there leaves d.Open
  // alone and the dialog stays to show a failure.
  bool throwaway = true;
  bool* open = busy ? &throwaway : &d.Open;
  // Removing is tested first because a removal draft has an EditingID as well.
  const char* title = d.Removing ? "删除转发规则" : d.EditingID.empty() ? "新建转发规则" : "编辑转发规则";
  // Last frame's form height, kept between openings and shared by the form and the removal
  // question, since the body must be sized before its content is drawn.
  static float contentH = 0;
  renderModalShell(
      f, open, 476, p,
      [&](float width) {
        ImVec2 o = ImGui::GetCursorScreenPos();
        float y = o.y;
        y += renderAssetDialogHeader(
            f, "tun-x", title, busy, [&] { d.Open = false; }, p, o, width);
        // As tall for every kind of rule, so that switching kinds moves
        // neither the header nor the footer; what does not fit scrolls.
        const float maxH = std::max(160.0f, (f.InFrame ? f.Height : 720) - 132);
        // A window height of 720 gives a maxH of 588, and maxH stays at 160 or more in small
        // windows. A removal fits its measured text, and takes maxH while nothing has been
        // measured yet.
        const float bodyH = d.Removing ? std::min(contentH > 0 ? contentH : maxH, maxH)
                                       : std::min(maxH, tabbedBodyHeight(f, "tunnel-dialog", contentH, 0, 132));
        ImGui::SetCursorScreenPos(ImVec2(o.x, y));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
        if (ImGui::BeginChild("tun-form", ImVec2(width, bodyH), false, ImGuiWindowFlags_NoSavedSettings)) {
          ImVec2 bo = ImGui::GetCursorScreenPos();
          // Keeps the rows clear of the scrollbar when there is something to scroll.
          float bw = width - (ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0);
          float used = renderTunnelForm(c, f, p, d, bo, bw);
          // The rows are drawn at absolute positions, so the Dummy tells ImGui how tall the
          // content is; without it the area would not scroll properly.
          ImGui::SetCursorScreenPos(bo);
          ImGui::Dummy(ImVec2(1, used));
          contentH = used;
        }
        // ImGui wants EndChild even when BeginChild returned false, and the style pops must match
        // the two pushes above.
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar();
        y += bodyH;
        const float footerH = std::max(50.0f, controlSize(f, 30) + 16);
        f.DL()->AddLine(ImVec2(o.x, y), ImVec2(o.x + width, y), Col(p.BorderSubtle));
        const float bh = controlSize(f, 30);
        EndRow row{o.x + width - 20, 8};
        const char* confirm = d.Removing ? "删除规则" : "保存";
        float cw = assetActionWidth(f, confirm, busy);
        // A removal is a question: Enter answers "取消" until the focus moves.
        auto save = assetAction(f, "tun-save", confirm, !d.Removing, d.Removing, busy, p,
                                ImVec2(row.place(cw), y + (footerH - bh) / 2));
        if (d.Removing) save = dialogKeyed(f, p, "tun-save", save, false, !busy);
        // The local busy was read at the start of the frame, so the buttons are drawn as busy from
        // the next frame on.
        if (save.clicked && !busy) saveTunnelDraft(c);
        float xw = assetActionWidth(f, "取消", false);
        auto cancel =
            assetAction(f, "tun-cancel", "取消", false, false, busy, p, ImVec2(row.place(xw), y + (footerH - bh) / 2));
        if (d.Removing) cancel = dialogKeyed(f, p, "tun-cancel", cancel, true, !busy);
        if (cancel.clicked && !busy) d.Open = false;
        y += footerH;
        // Claims the whole dialog area from its origin, so that the shell can size itself to the
        // content.
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      title);
}

}  // namespace workspace
