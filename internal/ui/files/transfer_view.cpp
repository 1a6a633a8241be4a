// The transfer popover under the top bar's transfer button: every upload and
// download with its progress, speed or outcome, pause, resume or retry and
// cancel per transfer, and the sweep of finished ones.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/kit/usertext.h"
#include "internal/ui/files/views.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Color;
using theme::Palette;

float transferFraction(const TransferItem& t) {
  if (t.TotalBytes <= 0) return t.Status == TransferStatus::Done ? 1.0f : 0.0f;
  return std::min(1.0f, float(double(t.DoneBytes) / double(t.TotalBytes)));
}

std::string transferTitle(const TransferItem& t) {
  std::string title = t.Direction == TransferDirection::Download ? "↓ " : "↑ ";
  title += std::filesystem::path(t.LocalPath).filename().string();
  if (t.IsDir && t.TotalFiles > 0) {
    char buf[48];
    std::snprintf(buf, sizeof buf, " (%d/%d)", t.DoneFiles, t.TotalFiles);
    title += buf;
  }
  return title;
}

std::string transferStatusLine(const TransferItem& t, bool privacyMask) {
  std::string base = sftp::FormatIECBytes(t.DoneBytes) + " / " + sftp::FormatIECBytes(t.TotalBytes);
  if (t.Status == TransferStatus::Running && t.SpeedBps > 0)
    return base + " · " + sftp::FormatIECBytes(t.SpeedBps) + "/s";
  if (t.Status == TransferStatus::Done) return base + " · 完成";
  if (!t.ErrorMsg.empty()) return vault::RedactDisplay(ExplainError(t.ErrorMsg).Sentence, privacyMask);
  return base;
}

float transferListHeight(float windowHeight, std::size_t items, bool small) {
  const float cap = std::clamp(windowHeight - 160, 96.0f, 350.0f);
  return std::min(cap, float(items) * (small ? 88.0f : 72.0f));
}

namespace {

float transferScroll = 0;

// A soft shadow under the popover between `a` and `b`: layers that spread by
// the blur and fade outwards.
void drawPopoverShadow(ImDrawList* dl, const Palette& p, ImVec2 a, ImVec2 b, float alpha) {
  const float blur = p.Dark ? 40 : 28, dy = p.Dark ? 16 : 10;
  const int base = p.Dark ? 115 : 31;
  const ImU32 rgb = p.Dark ? IM_COL32(0, 0, 0, 0) : IM_COL32(24, 24, 27, 0);
  for (int i = 5; i >= 0; i--) {
    const float spread = blur * float(i + 1) / 12;
    const int al = int(float(base) * alpha / 8);
    dl->AddRectFilled(ImVec2(a.x - spread, a.y + dy - spread), ImVec2(b.x + spread, b.y + dy + spread),
                      rgb | (ImU32(al) << IM_COL32_A_SHIFT), 12 + spread);
  }
}

// What the popover's controls asked for in a frame.
struct popoverClicks {
  bool close = false;
  bool sweep = false;
  std::string action, actionID;  // "pause", "resume" or "cancel" of one transfer
};

// The header row from `y`: the title, the sweep of finished transfers
// (while there are any) and the close button.
void renderTransferHeader(Frame& f, const Palette& p, const std::vector<TransferItem>& items, ImVec2 a, ImVec2 b,
                          float y, float pad, float headH, float gap, popoverClicks& clicks) {
  const float mid = y + headH / 2;
  float r = b.x - pad;
  const float closeSide = controlSize(f, 28);
  r -= closeSide;
  clicks.close = closeButton(f, "xf-close", "关闭传输队列", 28, p, ImVec2(r, mid - closeSide / 2)).clicked;
  r -= gap;
  const bool anyFinished =
      std::any_of(items.begin(), items.end(), [](const TransferItem& i) { return transferFinished(i.Status); });
  if (anyFinished) {
    const float sh = controlSize(f, 22);
    const float sw = f.Measure("清理已结束", 11).x + 14;
    r -= sw;
    ImVec2 sa(r, mid - sh / 2), sb(r + sw, mid + sh / 2);
    auto hit = f.Button("xf-clear", sa, sb, "清理已结束");
    pressBox(f, "xf-clear", hit, sa, sb, 5, hit.hovered ? p.Hover : Color{});
    f.Text(ImVec2(sa.x + 7, textTop(f, mid, 11)), "清理已结束", 11, p.TextMuted);
    clicks.sweep = hit.clicked;
    r -= gap;
  }
  f.TextClipped(ImVec2(a.x + pad, textTop(f, mid, 12.5f)), "传输队列", 12.5f, p.TextPrimary, r - a.x - pad, false, 600);
}

// One transfer's row between `ra` and `rb`: its buttons from the right
// (cancel, pause or resume), its percentage, host and title, its track and
// its status line.
void renderTransferRow(Controller& c, Frame& f, const Palette& p, const TransferItem& it, ImVec2 ra, ImVec2 rb,
                       popoverClicks& clicks) {
  const float frac = transferFraction(it);
  const float btn = controlSize(f, 24);
  float lineTop = ra.y + 10;
  const float lmid = lineTop + btn / 2;
  // Buttons from the right.
  float bx = rb.x - 11;
  if (it.Status == TransferStatus::Running || it.Status == TransferStatus::Paused) {
    const float cs = controlSize(f, 22);
    bx -= cs;
    if (closeButton(f, "xf-cancel-" + it.ID, "取消传输", 22, p, ImVec2(bx, lmid - cs / 2)).clicked) {
      clicks.action = "cancel";
      clicks.actionID = it.ID;
    }
    bx -= 6;
  }
  if (it.Status == TransferStatus::Running) {
    bx -= btn;
    if (sizedSFTPButton(f, "xf-pause-" + it.ID, "暂停传输", &theme::IconPause, false, false, false, btn, p,
                        ImVec2(bx, lmid - btn / 2))
            .clicked) {
      clicks.action = "pause";
      clicks.actionID = it.ID;
    }
    bx -= 6;
  } else if (it.Status == TransferStatus::Paused || it.Status == TransferStatus::Failed) {
    bx -= btn;
    if (sizedSFTPButton(f, "xf-resume-" + it.ID, it.Status == TransferStatus::Paused ? "继续传输" : "重试传输",
                        &theme::IconPlay, false, false, false, btn, p, ImVec2(bx, lmid - btn / 2))
            .clicked) {
      clicks.action = "resume";
      clicks.actionID = it.ID;
    }
    bx -= 6;
  }
  // The name keeps its room, and the host shows whole beside it while the
  // row has room for both. When it has not, the host gives way to 86 px
  // (cut with "…", the whole of it in the tooltip), then drops out, and
  // then the percentage does (the track below still shows it).
  char pct[16];
  std::snprintf(pct, sizeof pct, "%.0f%%", double(frac) * 100);
  const std::string title = vault::RedactDisplay(transferTitle(it), c.PrivacyMask);
  const std::string host = "→ " + vault::RedactDisplay(it.HostName, c.PrivacyMask);
  const float tx = ra.x + 11;
  const float pw = f.Measure(pct, 11, true).x;
  const float hostW = f.Measure(host, 10.5f, true).x, hw = std::min(86.0f, hostW);
  const float titleW = f.Measure(title, 11.5f, true).x, titleMin = std::min(titleW, 160.0f);
  const auto cols = fitColumns(bx - tx, titleMin, 6, {{pw, 2}, {hw, 1}});
  if (cols[0]) {
    bx -= pw;
    f.Text(ImVec2(bx, textTop(f, lmid, 11)), pct, 11, p.TextPrimary, true, 600);
    bx -= 6;
  }
  if (cols[1]) {
    // What the whole title leaves over goes to the host, up to its whole
    // text (a pixel to spare, so that rounding never cuts the title).
    const float room = std::max(hw, std::min(hostW, std::floor(bx - tx - titleW - 6 - 1)));
    bx -= room;
    const ImVec2 ha(bx, textTop(f, lmid, 10.5f));
    f.TextClipped(ha, host, 10.5f, p.TextMuted, room, true);
    if (f.Registry)
      f.Registry->Elements.push_back(
          ElementRecord{"xf-host-" + it.ID, ha, ImVec2(bx + room, ha.y + 13), false, 1, false, false, host});
    bx -= 6;
  }
  const std::string shownTitle = ellipsizeMiddle(f, title, 11.5f, bx - tx, true);
  f.Text(ImVec2(tx, textTop(f, lmid, 11.5f)), shownTitle, 11.5f, p.TextPrimary, true, 500);
  if (shownTitle != title) f.HoverTip(ImVec2(tx, lineTop), ImVec2(bx, lineTop + btn), title);
  float ty = lineTop + btn + 6;
  Color fill = p.Live;
  if (it.Status == TransferStatus::Failed || it.Status == TransferStatus::Canceled) fill = p.Vermilion;
  if (it.Status == TransferStatus::Paused) fill = p.TextSecondary;
  renderThinTrack(f, "xf-track-" + it.ID, ImVec2(tx, ty), rb.x - 11 - tx, frac, 3.5f, p.BorderSubtle, fill);
  ty += 3.5f + 6;
  const std::string status = transferStatusLine(it, c.PrivacyMask);
  f.TextClipped(ImVec2(tx, ty), status, 10.5f, p.TextMuted, rb.x - 11 - tx);
  const std::string skey = "xf-status-" + it.ID;
  f.Button(skey, ImVec2(tx, ty), ImVec2(rb.x - 11, ty + 13), status);
  if (auto* rec = f.Recorded(skey)) rec->Text = status;
}

}  // namespace

void renderAnchoredTransferPopover(Controller& c, Frame& f, ImVec2 anchorMin, ImVec2 anchorMax, const Palette& given) {
  const bool open = c.ShowTransfers;
  const float t = f.Animate("xf-popover", open ? 1.0f : 0.0f, open ? 165 : 120, theme::Easing::EaseOut, 0.0f);
  if (!open && t <= 0.01f) return;
  if (open) f.HoldKeyboard();  // a popover of the window: the terminal behind it takes no keys
  const Palette p = c.workspacePalette(given.Dark);
  const bool small = compactWorkspace(f);
  const std::vector<TransferItem> items = transferSnapshot(c);
  const float w = std::min(396.0f, f.Width - 16);
  const float pad = 12, gap = 8;
  const float headH = 28;
  const float bodyH = items.empty() ? 16 * 2 + 16 : transferListHeight(f.Height, items.size(), small);
  const float h = pad * 2 + headH + gap + bodyH;
  const float lift = open ? 6 * (1 - t) : 4 * (1 - t);
  ImVec2 a(anchorMax.x - w, anchorMax.y + 6 - lift), b(anchorMax.x, a.y + h);
  if (a.x < 8) {
    a.x = 8;
    b.x = 8 + w;
  }

  ImGui::SetNextWindowPos(a);
  ImGui::SetNextWindowSize(ImVec2(w, h));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##xf-popover", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  ImDrawList* dl = f.DL();
  const float alpha = t;
  // The shadow reaches outside the window.
  dl->PushClipRectFullScreen();
  drawPopoverShadow(dl, p, a, b, alpha);
  dl->PopClipRect();
  dl->AddRectFilled(a, b, ColA(p.Dock, alpha), 12);
  dl->AddRect(a, b, ColA(p.BorderStrong, alpha), 12);
  if (!open) {
    ImGui::End();
    ImGui::PopStyleVar(2);
    return;
  }

  // Header.
  float y = a.y + pad;
  popoverClicks clicks;
  renderTransferHeader(f, p, items, a, b, y, pad, headH, gap, clicks);
  y += headH + gap;

  // Body.
  if (items.empty()) {
    const std::string msg = "暂无传输任务";
    ImVec2 ts = f.Measure(msg, 11.5f);
    f.Text(ImVec2((a.x + b.x - ts.x) / 2, y + (bodyH - ts.y) / 2), msg, 11.5f, p.TextMuted);
  } else {
    const float rowH = small ? 88 : 72;
    ImVec2 la(a.x + pad, y), lb(b.x - pad, y + bodyH);
    if (f.Registry) f.Registry->Elements.push_back(ElementRecord{"xf-list", la, lb, false, 1, false, false, {}});
    const float maxScroll = std::max(0.0f, rowH * float(items.size()) - bodyH);
    if (ImGui::IsMouseHoveringRect(la, lb)) transferScroll -= ImGui::GetIO().MouseWheel * rowH;
    transferScroll = std::clamp(transferScroll, 0.0f, maxScroll);
    ImGui::PushClipRect(la, lb, true);
    const int first = std::max(0, int(transferScroll / rowH));
    const int last = std::min(int(items.size()), int((transferScroll + bodyH) / rowH) + 1);
    for (int i = first; i < last; i++) {
      const TransferItem& it = items[std::size_t(i)];
      const float ry = la.y + float(i) * rowH - transferScroll;
      const float in = f.Animate("xf-row-" + it.ID, 1, 165, theme::Easing::EaseOut, 0);
      ImVec2 ra(la.x, ry + 6 * (1 - in)), rb(lb.x, ry + rowH - 6 + 6 * (1 - in));
      if (f.Registry) f.Registry->Elements.push_back(ElementRecord{"xf-" + it.ID, ra, rb, false, in, false, false, {}});
      dl->AddRectFilled(ra, rb, ColA(p.SubSheet, in), 8);
      renderTransferRow(c, f, p, it, ra, rb, clicks);
    }
    ImGui::PopClipRect();
  }
  // A click outside the popover and its button dismisses it.
  const bool outside = ImGui::IsMouseClicked(0) && !ImGui::IsMouseHoveringRect(a, b, false) &&
                       !ImGui::IsMouseHoveringRect(anchorMin, anchorMax, false);
  ImGui::End();
  ImGui::PopStyleVar(2);

  if (clicks.close || outside) c.ShowTransfers = false;
  if (clicks.sweep) ClearFinishedTransfers(c);
  if (clicks.action == "pause") PauseTransfer(c, clicks.actionID);
  if (clicks.action == "resume") ResumeOrRetryTransfer(c, clicks.actionID);
  if (clicks.action == "cancel") CancelTransfer(c, clicks.actionID);
}

}  // namespace workspace
