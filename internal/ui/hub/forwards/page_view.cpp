// The tunnels and proxies page of the hub: forward rule rows with their live
// state and switch, and the outbound proxies.
#include <algorithm>
#include <cstdio>

#include <imgui.h>

#include "internal/core/hostport.h"
#include "internal/sftp/service.h"
#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/store_task.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Palette;

namespace {


std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char holds for bytes above 127.
  for (auto& ch : out) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

float textY(const Frame& f, float mid, float size) { return textTop(f, mid, size); }

// Centres the text in a card of 22 padding above and below. It returns no height, so
// renderTunnelsHubIsland adds its own fixed 22 * 2 + 18 after it; a change of the padding has to
// be made there too.
void emptyCard(Frame& f, const Palette& p, const char* text, ImVec2 pos, float width) {
  const float h = 22 * 2 + f.Measure(text, 12.5f).y;
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + h), Col(p.SubSheet), 10);
  float tw = f.Measure(text, 12.5f).x;
  f.Text(ImVec2(pos.x + (width - tw) / 2, pos.y + 22), text, 12.5f, p.TextMuted);
}

// The black add button of the title row, right-aligned at `right`.
bool addButton(Frame& f, const Palette& p, std::string_view key, std::string_view label, float right, float y) {
  const float h = controlSize(f, 32);
  // From the left: 14 padding, the 13 wide icon, a 6 gap, the label and 14 padding. The icon and
  // text offsets below repeat these numbers and must change with them.
  const float w = 14 + 13 + 6 + f.Measure(label, 12).x + 14;
  ImVec2 a(right - w, y), b(right, y + h);
  auto hit = f.Button(key, a, b, {});  // labelled: no tooltip
  f.KeepClearOfToasts(a, b);
  float s = applyPressMicro(f, key, hit.pressed);
  // Only the background shrinks while pressed. The hit area, icon and label keep their unscaled
  // places, so the press effect never moves the edge the pointer is tested against.
  ImVec2 sa = scaledAround(ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), a, s);
  ImVec2 sb = scaledAround(ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), b, s);
  f.DL()->AddRectFilled(sa, sb, Col(p.InvertBg), 7);
  const float mid = (a.y + b.y) / 2;
  f.Icon(theme::IconPlus, ImVec2(a.x + 14 + 6.5f, mid), 13, p.InvertFg);
  f.Text(ImVec2(a.x + 14 + 13 + 6, textY(f, mid, 12)), label, 12, p.InvertFg, false, 600);
  return hit.clicked;
}

// A small outlined row button; returns whether it was clicked.
bool rowButton(Frame& f, const Palette& p, std::string_view key, std::string_view label, theme::Color text, ImVec2 pos,
               float* width) {
  const float h = controlSize(f, 26);
  // renderProxyRow works out the same 9 + text + 9 by itself before it calls this, to place the
  // button by its right edge. Both sums must stay equal.
  const float w = 9 + f.Measure(label, 11).x + 9;
  *width = w;
  ImVec2 a = pos, b(pos.x + w, pos.y + h);
  auto hit = f.Button(key, a, b, {});
  float s = applyPressMicro(f, key, hit.pressed);
  ImVec2 ctr((a.x + b.x) / 2, (a.y + b.y) / 2);
  ImVec2 sa = scaledAround(ctr, a, s), sb = scaledAround(ctr, b, s);
  if (hit.hovered) f.DL()->AddRectFilled(sa, sb, Col(p.Hover), 6);
  f.DL()->AddRect(sa, sb, Col(p.BorderSubtle), 6);
  f.Text(ImVec2(a.x + 9, textY(f, ctr.y, 11)), label, 11, text);
  return hit.clicked;
}

// Measures everything first, then paints: the card background must go down before its contents,
// and its height depends on how the status text wraps. Returns the height used, which the page
// adds to its running y.
float renderForwardRow(Controller& c, Frame& f, const Palette& p, const core::PortForwardRule& rule, ImVec2 pos,
                       float width) {
  // One snapshot serves the whole row, so switch, status and buttons agree with each other even
  // when a click below changes the rule during this frame.
  const auto s = ruleStats(c, rule.ID);
  const bool busy = c.ConnectingTunnels.count(rule.ID) && c.ConnectingTunnels.at(rule.ID);
  const std::string route = forwardRoute(c, s.listenAddr, rule);
  const auto status = forwardRowStatus(c, rule, s);
  const bool small = compactWorkspace(f);
  const float bh = controlSize(f, 30);
  // The hit area is the 38 by 21 switch with a margin of 3 on each side, which is why the switch
  // is drawn at sa + 3 below.
  const float swW = 38 + 6, swH = 21 + 6;
  // Measure the end of the row first (switch, actions): the texts take the rest.
  const bool editable = !s.running && !busy;
  const bool copyable = !s.listenAddr.empty() && !busy;
  const float rmW = editable ? assetActionWidth(f, "删除", false) : 0;
  const float edW = editable ? assetActionWidth(f, "编辑", false) : 0;
  const float cpW = copyable ? assetActionWidth(f, "复制监听地址", false) : 0;
  // Must mirror the steps by which `right` moves while drawing below. With neither editable nor
  // copyable it is 44 + 8 = 52, so the texts end 64 before the row's right edge.
  const float actionsW = swW + 8 + (editable ? rmW + 8 + edW + 8 : 0) + (copyable ? cpW + 8 : 0);
  const float left = pos.x + 12;
  const float textRight = pos.x + width - 12 - actionsW;
  auto host = forwardingHost(c, rule);
  const std::string second = host ? host->Name + " · " + route : "未绑定主机 · " + route;
  // The status column: as wide as its text up to what the name and route
  // leave; a longer text wraps to a second line. The name keeps its room:
  // when the row is too narrow for a column the status goes under the route
  // on lines of its own, never dropped.
  const float statusNeed = f.Measure(status.text, 11).x;
  const float rowText = std::max(0.0f, textRight - left);
  // The route claims at least 120 and at most half of the text room. For example, with rowText 500
  // and a route 300 wide it gets 250, which leaves the status at most 500 - 8 - 250 = 242.
  const float routeNeed = std::max(120.0f, std::min(f.Measure(second, 11, true).x, rowText * 0.5f));
  const float statusMax = std::min(std::max(60.0f, rowText - 8 - routeNeed), small ? 220.0f : 420.0f);
  const float statusW = std::min(statusNeed, statusMax);
  // A failure with details is said like every shown error: its sentence
  // whole under the route, its raw text behind "详情" below it.
  const bool explained = status.kind == forwardStatus::Failed && !status.detail.empty();
  const ShownError shownErr{status.text, status.detail};
  const std::string errKey = "pf-error-" + rule.ID;
  // Only a first answer, from the widths alone. The wrap below can still turn it off when the text
  // needs more than two lines in the column.
  bool showStatus = !explained && fitColumns(rowText, 120, 8, {{std::max(60.0f, statusW), 1}})[0];
  const float lineH = 11 * f.Zoom + 3;
  std::vector<std::string> statusLines;
  // In the column only when two lines hold it whole; else under the route.
  if (explained) {
    // Drawn by renderShownError below.
  } else if (showStatus) {
    statusLines = wrapLines(f, status.text, 11, statusMax);
    showStatus = statusLines.size() <= 2;
  }
  // Wraps afresh, because lines broken for the narrow column would waste the full row width
  // available under the route.
  if (!showStatus && !explained) statusLines = wrapLines(f, status.text, 11, std::max(40.0f, rowText));
  const std::size_t maxLines = showStatus ? 2 : 3;
  bool statusCut = false;
  // A status in the column has two lines at most by now, so this cut only takes effect under the
  // route. A text of five lines keeps three, and the added dots mark that something follows.
  if (statusLines.size() > maxLines) {
    statusLines.resize(maxLines);
    statusLines.back() = ellipsizeMiddle(f, statusLines.back() + "……", 11, showStatus ? statusMax : rowText);
    statusCut = true;
  }
  float rowH = std::max(54.0f, controlSize(f, 30) + 18);
  // At zoom 1 a line is 11 + 3 = 14 high, so three lines add 3 * 14 + 4 = 46 to the base height.
  // Drawing starts 4 above the base's lower edge, which leaves 8 free below the last line.
  if (!showStatus && !statusLines.empty()) rowH += statusLines.size() * lineH + 4;
  const float errW = std::max(40.0f, rowText);
  // This pass, with false at the end, is wanted for its height only, since the card has to be
  // painted before the error. The later drawing call must use the same key, width and sizes, or
  // the block would not fit the card.
  if (explained)
    rowH += renderShownError(f, p, errKey, shownErr, ImVec2(left, 0), errW, 11, p.Vermilion, 1.3f, false) + 8;
  ImVec2 a = pos, b(pos.x + width, pos.y + rowH);
  ImDrawList* dl = f.DL();
  dl->AddRectFilled(a, b, Col(p.SubSheet), 9);
  dl->AddRect(a, b, Col(p.BorderSubtle), 9);
  // The controls stay centred on the first two lines of the row.
  const float mid = a.y + std::max(54.0f, controlSize(f, 30) + 18) / 2;
  // From the end: switch, actions, status; the text column takes the rest.
  float right = b.x - 12;
  const std::string swLabel = (s.running ? "停止 " : "启动 ") + rule.Name;
  {
    ImVec2 sa(right - swW, mid - swH / 2), sb(right, mid + swH / 2);
    const std::string key = "pf-sw-" + rule.ID;
    // While the rule is busy the button gets false and a spinner takes the switch's place, so a
    // start or stop in progress cannot be toggled again from here.
    auto hit = f.Button(key, sa, sb, swLabel, !busy);
    if (busy) {
      f.Spinner(ImVec2((sa.x + sb.x) / 2, mid), 12, p.Live);
    } else {
      renderToggleSwitch(f, key, ImVec2(sa.x + 3, sa.y + 3), s.running, hit.hovered, hit.pressed, p);
    }
    if (hit.clicked) ToggleTunnelRule(c, rule);
    right = sa.x - 8;
  }
  if (editable) {
    if (assetAction(f, "pf-rm-" + rule.ID, "删除", false, true, false, p, ImVec2(right - rmW, mid - bh / 2)).clicked) {
      // Only puts a draft into the page's shared modal state; the row itself deletes nothing. Edit
      // works the same way with its own draft.
      forwardsState(c).TunnelModal = removeTunnelDraft(rule);
    }
    right -= rmW + 8;
    if (assetAction(f, "pf-edit-" + rule.ID, "编辑", false, false, false, p, ImVec2(right - edW, mid - bh / 2))
            .clicked) {
      forwardsState(c).TunnelModal = newTunnelDraft(rule);
    }
    right -= edW + 8;
  }
  if (copyable) {
    if (assetAction(f, "pf-copy-" + rule.ID, "复制监听地址", false, false, false, p, ImVec2(right - cpW, mid - bh / 2))
            .clicked) {
      // Copies the address from the stats, not the rule's BindAddr and BindPort, so a rule with
      // BindPort 0 yields the port really in use.
      ImGui::SetClipboardText(s.listenAddr.c_str());
      c.PushToast(ToastKind::Success, "已复制监听地址");
    }
    right -= cpW + 8;
  }
  // Busy and Running share the live colour; only Failed and Stopped have their own.
  const theme::Color statusCol = status.kind == forwardStatus::Failed    ? p.Vermilion
                                 : status.kind == forwardStatus::Stopped ? p.TextMuted
                                                                         : p.Live;
  if (showStatus) {
    const float colW = std::max(60.0f, statusW);
    const float sx = right - colW;
    float sy = mid - statusLines.size() * lineH / 2 + 1;
    for (const auto& line : statusLines) {
      f.Text(ImVec2(sx, sy), line, 11, statusCol);
      sy += lineH;
    }
    // Drawn text has no hover of its own, so this area carries the tooltip, and its click result
    // is ignored. The full text is passed only when lines were cut; sy already stands below the
    // last line here.
    f.Button("pf-status-" + rule.ID, ImVec2(sx, mid - statusLines.size() * lineH / 2), ImVec2(right, sy),
             statusCut ? std::string_view(status.text) : std::string_view());
    // The record gets the whole status text, whatever was wrapped or cut on screen. Recorded may
    // return null, hence the test.
    if (auto* rec = f.Recorded("pf-status-" + rule.ID)) rec->Text = status.text;
    right = sx - 8;
  }
  // The text column.
  const float colW = std::max(0.0f, right - left);
  const float line1 = a.y + 9;
  float x = left;
  std::string tag = "-" + rule.Kind;
  f.Text(ImVec2(x, line1 + 1), tag, 11, p.Live, true, 600);
  x += f.Measure(tag, 11, true).x + 7;
  std::vector<std::pair<std::string, theme::Color>> marks;
  // The order is the priority: marks are dropped from the back when room is short, so the one for
  // a bind address beyond loopback stays longest.
  if (!isLoopbackBind(rule.BindAddr)) marks.emplace_back("对外开放", p.Vermilion);
  if (rule.AutoStart) marks.emplace_back("自动", p.TextSecondary);
  if (rule.Standalone) marks.emplace_back("独立", p.TextSecondary);
  // Badges give way, last first, before the name is cut below its room.
  const float nameNeed = std::min(f.Measure(rule.Name, 13).x, 120.0f);
  float marksW = 0;
  for (const auto& [m, col] : marks) marksW += f.Measure(m, 10.5f).x + 7;
  // Example: 180 left after the tag, a name needing 120 and marks taking 55 and 30. 180 - 85 = 95
  // is too little, so the last mark goes; 180 - 55 = 125 is enough and the first one stays.
  while (!marks.empty() && left + colW - x - marksW < nameNeed) {
    marksW -= f.Measure(marks.back().first, 10.5f).x + 7;
    marks.pop_back();
  }
  float nameW = std::max(0.0f, left + colW - x - marksW);
  f.TextClipped(ImVec2(x, line1), rule.Name, 13, p.TextPrimary, nameW, false, 600);
  // Marks follow the drawn name directly, so a short name does not leave a hole. When the name
  // fills nameW, its gap of 7 stands in for the one counted after the last mark, which then ends
  // at the column's edge.
  x += std::min(nameW, f.Measure(rule.Name, 13).x) + 7;
  for (const auto& [m, col] : marks) {
    if (x + f.Measure(m, 10.5f).x > left + colW) break;
    f.Text(ImVec2(x, line1 + 2), m, 10.5f, col);
    x += f.Measure(m, 10.5f).x + 7;
  }
  const float line2 = line1 + 17 + 4;
  f.TextClipped(ImVec2(left, line2), second, 11, p.TextSecondary, colW, true);
  // The tooltip with the full route is added only when the line was clipped.
  if (f.Measure(second, 11, true).x > colW && colW > 0) {
    f.Button("pf-route-" + rule.ID, ImVec2(left, line2), ImVec2(left + colW, line2 + 14), second);
  }
  if (explained) {
    const float top = a.y + std::max(54.0f, controlSize(f, 30) + 18) - 4;
    const float h = renderShownError(f, p, errKey, shownErr, ImVec2(left, top), errW, 11, p.Vermilion, 1.3f);
    // Registers the same "pf-status-" key as the plain status forms, so that the record exists in
    // every form. It is one unit wide in order to cover next to nothing of the error block.
    f.Button("pf-status-" + rule.ID, ImVec2(left, top), ImVec2(left + 1, top + h), {});
    if (auto* rec = f.Recorded("pf-status-" + rule.ID)) rec->Text = status.text;
  } else if (!showStatus) {
    // Under the route, across the row's text width.
    float sy = a.y + std::max(54.0f, controlSize(f, 30) + 18) - 4;
    const float top = sy;
    for (const auto& line : statusLines) {
      f.Text(ImVec2(left, sy), line, 11, statusCol);
      sy += lineH;
    }
    f.Button("pf-status-" + rule.ID, ImVec2(left, top), ImVec2(left + rowText, sy),
             statusCut ? std::string_view(status.text) : std::string_view());
    if (auto* rec = f.Recorded("pf-status-" + rule.ID)) rec->Text = status.text;
  }
  return rowH;
}

float renderProxyRow(Controller& c, Frame& f, const Palette& p, const core::ProxyConfig& proxy, ImVec2 pos,
                     float width) {
  const float h = std::max(46.0f, controlSize(f, 26) + 12);
  ImVec2 a = pos, b(pos.x + width, pos.y + h);
  f.DL()->AddRectFilled(a, b, Col(p.SubSheet), 9);
  const float mid = (a.y + b.y) / 2;
  float right = b.x - 14;
  float bw = 0;
  // Measure first so that the texts know their room.
  const float rmW = 9 + f.Measure("删除", 11).x + 9, edW = 9 + f.Measure("编辑", 11).x + 9;
  const float bh = controlSize(f, 26);
  // Starts the deletion at once, without a dialog. The list entry goes away only in
  // deleteProxyFromRow's completion callback.
  if (rowButton(f, p, "prx-rm-" + proxy.ID, "删除", p.TextMuted, ImVec2(right - rmW, mid - bh / 2), &bw)) {
    deleteProxyFromRow(c, proxy);
  }
  right -= rmW + 10;
  if (rowButton(f, p, "prx-ed-" + proxy.ID, "编辑", p.TextSecondary, ImVec2(right - edW, mid - bh / 2), &bw)) {
    // The hook may be unset; the click then does nothing.
    if (c.Hooks.editProxy) c.Hooks.editProxy(proxy);
  }
  right -= edW + 10;
  float x = a.x + 14;
  const float avail = right - x;
  // The protocol column is fixed and the name takes 45% of the rest, up to 180. With avail 400 the
  // name gets (400 - 98) * 0.45 = 135.9 and the endpoint the remaining 166.1.
  const float protoW = 78, nameW = std::min(180.0f, std::max(0.0f, (avail - protoW - 20) * 0.45f));
  f.TextClipped(ImVec2(x, textY(f, mid, 11.5f)), upper(proxy.Protocol), 11.5f, p.Live, protoW - 4, true, 600);
  x += protoW + 10;
  f.TextClipped(ImVec2(x, textY(f, mid, 13)), proxy.Name, 13, p.TextPrimary, nameW, false, 600);
  x += nameW + 10;
  const std::string ep = displayNetworkEndpoint(proxy.Host, proxy.Port, c.PrivacyMask);
  const float epW = std::max(0.0f, right - x);
  f.TextClipped(ImVec2(x, textY(f, mid, 12)), ep, 12, p.TextSecondary, epW, true);
  // The tooltip repeats ep as displayed, so with PrivacyMask on, hovering shows the masked form
  // too.
  if (f.Measure(ep, 12, true).x > epW && epW > 0) {
    f.Button("prx-ep-" + proxy.ID, ImVec2(x, mid - 8), ImVec2(x + epW, mid + 8), ep);
  }
  return h;
}

}  // namespace

// Builds the route text from the address actually listened on when listenAddr parses, else from
// the rule's own bind fields. An empty listenAddr, as for a rule with no reported listener,
// therefore falls back to the rule.
std::string forwardRoute(const Controller& c, const std::string& listenAddr, const core::PortForwardRule& rule) {
  const bool mask = c.PrivacyMask;
  std::string listen;
  auto hp = core::SplitHostPort(listenAddr);
  auto port = hp ? core::ParsePort(hp->second, core::PortZero::Allowed) : std::nullopt;
  // A parsed port implies that hp is set, so hp->first can be read without a further test.
  if (port) {
    listen = displayNetworkEndpoint(hp->first, *port, mask);
  } else {
    listen = displayNetworkEndpoint(rule.BindAddr, rule.BindPort, mask);
    // Port 0 in the rule means the port is picked at start, so the text says so until a real
    // address is reported.
    if (rule.BindPort == 0) listen += ":自动端口";
  }
  // Kind "D" has no fixed target, so it returns before the target fields are read.
  if (rule.Kind == "D") return listen + " → SOCKS5";
  const std::string target = displayNetworkEndpoint(rule.TargetHost, rule.TargetPort, mask);
  // For "R" the listener is on the remote side and the target on this machine. Any other kind
  // falls through to the local form below.
  if (rule.Kind == "R") return "远端 " + listen + " → 本机 " + target;
  return "本机 " + listen + " → 远端 " + target;
}

// The order of the tests is the precedence: a pending start or stop hides everything else, and
// lastError counts only while the rule is not running, so a running rule shows its traffic even if
// an error is still stored.
forwardStatus forwardRowStatus(Controller& c, const core::PortForwardRule& rule, const tunnel::ForwardStats& s) {
  auto it = c.ConnectingTunnels.find(rule.ID);
  if (it != c.ConnectingTunnels.end() && it->second) return {"处理中…", forwardStatus::Busy, {}};
  if (!s.running && !s.lastError.empty()) {
    // Under the privacy mask only the bind port is shown, as the error text may name hosts. The
    // empty detail also makes renderForwardRow treat it as a plain status, not an expandable
    // error.
    if (c.PrivacyMask) return {"转发异常 · :" + std::to_string(rule.BindPort), forwardStatus::Failed, {}};
    ShownError shown = ExplainError(s.lastError);
    return {std::move(shown.Sentence), forwardStatus::Failed, std::move(shown.Detail)};
  }
  if (s.running) {
    char buf[160];
    // conns is cast so that the argument matches %lld whatever its own integer type is.
    std::snprintf(buf, sizeof buf, "%lld 连接 · %s/s · 累计 %s", static_cast<long long>(s.conns),
                  sftp::FormatIECBytes(s.bps).c_str(), sftp::FormatIECBytes(s.totalBytes).c_str());
    return {buf, forwardStatus::Running, {}};
  }
  return {"已停止", forwardStatus::Stopped, {}};
}

// The store delete and the UI update are separate callbacks. Both capture copies of the id and
// name, because the row's proxy reference may be gone by the time they run.
void deleteProxyFromRow(Controller& c, const core::ProxyConfig& proxy) {
  bool started = StoreTask(
      c, [id = proxy.ID](storage::Store& s, const core::Context& ctx) { return s.DeleteProxy(ctx, id); },
      [id = proxy.ID, name = proxy.Name](Controller& c, core::Status st) {
        if (!st) {
          c.PushToast(ToastKind::Error, "删除代理失败：" + vault::SanitizeLogText(st.error().Message()));
          return;
        }
        // The entry is dropped only after the store has deleted it, so a failure leaves the row in
        // the list.
        c.DropProxy(id);
        c.PushToast(ToastKind::Info, "已删除代理：" + name);
      });
  // Covers a task that never started, where no result can be expected from the completion
  // callback.
  if (!started) c.PushToast(ToastKind::Error, "删除代理失败：storage: 数据库未打开");
}

void renderTunnelsHubIsland(Controller& c, Frame& f, const Palette& p, ImVec2 a, ImVec2 b) {
  auto& st = forwardsState(c);
  const bool small = compactWorkspace(f);
  const float padX = small ? 14 : 34, padY = small ? 14 : 26;
  ImGui::SetCursorScreenPos(a);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("tunnels-page", ImVec2(b.x - a.x, b.y - a.y), false, ImGuiWindowFlags_NoSavedSettings)) {
    ImVec2 o = ImGui::GetCursorScreenPos();
    // The scrollbar takes its width out of the child, so it is subtracted once the content
    // scrolls; otherwise the right-aligned controls would slide under it.
    const float full = b.x - a.x - (ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize : 0);
    // Example: a 1200 wide page at normal size without a scrollbar gives 1200 - 68 = 1132; wider
    // pages stop at 1140.
    const float w = std::min(1140.0f, full - 2 * padX);
    const float x = o.x + padX;
    float y = o.y;
    y += renderPullRefreshBar(
        f, "tunnels", c.RefreshingHub, &st.pullOffset, [&c] { c.TriggerHubRefresh(); }, p, ImVec2(x, y), w);
    y += padY;
    // Title row.
    const float rowH = controlSize(f, 32);
    const float mid = y + rowH / 2;
    f.Text(ImVec2(x, textY(f, mid, 17)), "端口转发", 17, p.TextPrimary, false, 600);
    const float tw = f.Measure("端口转发", 17).x;
    renderHelpPopoverBtn(f, "help-tun", ImVec2(x + tw + 8, mid - 13), &st.HelpPopoverTunnel, "转发与代理说明",
                         {"-L 本地转发：将远端内网端口映射至本机", "-R 远端暴露：将本机端口反向暴露至远端",
                          "-D 动态代理：在本机启动 SOCKS5 出口代理"},
                         c.workspacePalette(p.Dark));
    if (st.TunnelsSub == 1) {
      // addButton has to come first in the condition: it draws the button, which would vanish if
      // the unset hook were tested before it.
      if (addButton(f, p, "prx-hub-add", "新建代理", x + w, y) && c.Hooks.newProxy) c.Hooks.newProxy();
    } else if (addButton(f, p, "tun-hub-add", "新建规则", x + w, y)) {
      st.TunnelModal = newTunnelDraft(core::PortForwardRule{});
      // With exactly one connection there is nothing to choose, so the draft starts with it
      // selected.
      if (c.Connections.size() == 1) st.TunnelModal.ConnectionID = c.Connections.front().ID;
    }
    y += rowH + 18;
    // Sub-tabs.
    char rulesLabel[64], proxiesLabel[64];
    std::snprintf(rulesLabel, sizeof rulesLabel, "转发规则 (%d)", int(c.ForwardRules.size()));
    std::snprintf(proxiesLabel, sizeof proxiesLabel, "出站代理 (%d)", int(c.Proxies.size()));
    y += renderSegmentedPills(
             f, "tun-sub", {rulesLabel, proxiesLabel}, st.TunnelsSub, [&](int i) { st.TunnelsSub = i; }, p,
             ImVec2(x, y), w)
             .y +
         18;
    // The sub-tab's content slides in when the sub-tab changes.
    float alpha = 1;
    // The index is part of the key, so each sub-tab has its own slide state and a change of
    // sub-tab starts under another key.
    const std::string viewKey = "tsub-view-" + std::to_string(st.TunnelsSub);
    ImVec2 off = slideOffset(f, viewKey, 1, &alpha);
    const float cx = x + off.x;
    y += off.y;
    if (st.TunnelsSub == 1) {
      if (c.Proxies.empty()) {
        emptyCard(f, p, "暂无出站代理", ImVec2(cx, y), w);
        y += 22 * 2 + 18;
      } else {
        for (const auto& proxy : c.Proxies) y += renderProxyRow(c, f, p, proxy, ImVec2(cx, y), w) + 3;
      }
    } else if (c.ForwardRules.empty()) {
      emptyCard(f, p, "暂无转发规则", ImVec2(cx, y), w);
      y += 22 * 2 + 18;
    } else {
      // Rows may toggle rules and reload the list: draw from a copy.
      const auto rules = c.ForwardRules;
      for (const auto& rule : rules) y += renderForwardRow(c, f, p, rule, ImVec2(cx, y), w) + 3;
    }
    y += padY;
    ImGui::SetCursorScreenPos(o);
    // Everything above was placed at explicit positions, so ImGui has not been told the full
    // extent. Going back to the origin and reserving one item of the total height gives the child
    // its scroll range.
    ImGui::Dummy(ImVec2(1, y - o.y));
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stands outside the if; the two
  // pops likewise match the unconditional pushes.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace workspace
