// The multi-source import dialog: source kind, pickers, scan status and
// warnings, the candidate list and the footer. It draws its state, changes
// only the kind, the ticks and the warnings fold itself, and reports every
// other request through its callbacks.

#include <imgui.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "internal/ui/importer/imports.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/masking.h"

namespace workspace {

using theme::Palette;

namespace {

struct kindPill {
  const char* label;
  std::string_view kind;
};
// Termius has one pill for two kinds; a second row of pills chooses between JSON and CSV. The
// position in this table is the index that the pill callback receives.
const kindPill kKindPills[] = {
    {"自动识别", importer::KindAuto},         {"FinalShell", importer::KindFinalShell},
    {"Xshell (.xsh)", importer::KindXshell},  {"Termius", importer::KindTermiusJSON},
    {"PuTTY (.reg)", importer::KindPuTTYReg}, {"SSH Config", importer::KindSSHConfig},
};

std::string effectiveKind(const MultiImportModalState& m) {
  return m.Kind.empty() ? std::string(importer::KindAuto) : m.Kind;
}

bool isTermius(std::string_view k) { return k == importer::KindTermiusJSON || k == importer::KindTermiusCSV; }

bool publicIPv4(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) != 127;
}

// Takes brackets off both ends, so that the endpoint text can add exactly one pair where it needs
// them: "[::1]" becomes "::1".
std::string trimBrackets(std::string h) {
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  return h;
}

// Returns the height it used, as the other blocks do, so that the caller can stack them without
// knowing how many button rows there were.
float drawSourceBlock(Frame& f, MultiImportModalState& m, const MultiImportCallbacks& cb, bool busy, ImVec2 pos,
                      float width) {
  const Palette& p = cb.Palette;
  float y = pos.y;
  const std::string kind = effectiveKind(m);
  std::vector<std::string> labels;
  int selected = -1;
  for (std::size_t i = 0; i < std::size(kKindPills); ++i) {
    labels.emplace_back(kKindPills[i].label);
    const std::string_view k = kKindPills[i].kind;
    // The Termius pill lights up for CSV as well, since that kind has no pill of its own. A kind
    // that matches no pill leaves `selected` at -1.
    if (k == kind || (k == importer::KindTermiusJSON && kind == importer::KindTermiusCSV)) selected = int(i);
  }
  ImGui::BeginDisabled(busy);
  ImVec2 ps = renderSegmentedPills(
      f, "multi-import-kind", labels, selected,
      [&](int i) {
        if (busy) return;
        const std::string_view k = kKindPills[std::size_t(i)].kind;
        // Clicking the Termius pill while CSV is chosen keeps CSV instead of falling back to JSON.
        if (k == importer::KindTermiusJSON && m.Kind == importer::KindTermiusCSV) return;
        m.Kind = std::string(k);
      },
      p, ImVec2(pos.x, y), width);
  y += ps.y + 7;
  // Asked again and not taken from `kind`, because a click on the pills above may have changed
  // m.Kind in this very frame.
  if (isTermius(effectiveKind(m))) {
    ImVec2 fs = renderSegmentedPills(
        f, "multi-import-termius", {"JSON", "CSV"}, m.Kind == importer::KindTermiusCSV ? 1 : 0,
        [&](int i) {
          if (busy) return;
          m.Kind = std::string(i == 1 ? importer::KindTermiusCSV : importer::KindTermiusJSON);
        },
        p, ImVec2(pos.x, y), width);
    y += fs.y + 7;
  }
  ImGui::EndDisabled();
  struct btn {
    const char* key;
    const char* label;
    // A button whose callback is not set is still drawn, but disabled.
    bool available;
  } buttons[] = {
      {"multi-import-file", "选择文件", bool(cb.OnPickFile)},
      {"multi-import-directory", "选择目录", bool(cb.OnPickDirectory)},
      {"multi-import-ssh", "扫描 ~/.ssh/config", bool(cb.OnScanLocalSSH)},
  };
  float x = pos.x;
  const float bh = controlSize(f, 30);
  for (const auto& b : buttons) {
    const float w = assetActionWidth(f, b.label, false);
    // The first button of a row never wraps, so one wider than the block is still placed. With a
    // width of 300 and three buttons of 120, they start at 0 and 126, and the third would end at
    // 372, so it opens a new row.
    if (x > pos.x && x + w > pos.x + width) {
      x = pos.x;
      y += bh + 6;
    }
    auto r = taskAction(f, b.key, b.label, false, false, false, busy || !b.available, p, ImVec2(x, y));
    if (r.clicked && !busy) {
      // Read at the moment of the click, so the picker is given the kind chosen by then, with auto
      // in place of an empty one.
      const std::string k = effectiveKind(m);
      if (std::string_view(b.key) == "multi-import-file" && cb.OnPickFile) cb.OnPickFile(k);
      if (std::string_view(b.key) == "multi-import-directory" && cb.OnPickDirectory) cb.OnPickDirectory(k);
      if (std::string_view(b.key) == "multi-import-ssh" && cb.OnScanLocalSSH) cb.OnScanLocalSSH();
    }
    x += w + 6;
  }
  y += bh;
  return y - pos.y;
}

float drawStatusBlock(Frame& f, MultiImportModalState& m, const MultiImportCallbacks& cb, ImVec2 pos, float width) {
  const Palette& p = cb.Palette;
  float y = pos.y;
  // A scan can end without having read a file, so the version counts too; otherwise such a result
  // would show no status at all.
  const bool applied = m.batchVersion > 0 || m.FilesScanned > 0;
  if (!m.SourcePath.empty() || m.Scanning || applied) {
    const float rowH = 22, mid = y + rowH / 2;
    std::string right;
    if (m.Scanning) {
      right = "正在扫描…";
    } else if (applied) {
      char t[64];
      std::snprintf(t, sizeof t, "已扫描 %lld 个文件", static_cast<long long>(m.FilesScanned));
      right = t;
    }
    // The extra 20 while scanning is the room for the spinner in front of the text.
    const float rightW = right.empty() ? 0 : f.Measure(right, m.Scanning ? 12 : 11.5f).x + (m.Scanning ? 20 : 0);
    float x = pos.x;
    if (!m.SourcePath.empty()) {
      f.Icon(theme::IconFolder, ImVec2(x + 6.5f, mid), 13, p.TextSecondary);
      x += 13 + 8;
      const std::string shown = cb.PrivacyMask ? "•••" : m.SourcePath;
      // The path gets what the icon and the status text leave. With a width of 600, a status of 80
      // and 21 for the icon, that is 600 - 80 - 8 - 21 = 491. The floor of 10 keeps the width
      // positive in a narrow window.
      const float avail = std::max(10.0f, pos.x + width - rightW - 8 - x);
      textMiddleCut(f, ImVec2(x, textTop(f, mid, 11.5f)), shown, 11.5f, p.TextSecondary, avail, true);
    }
    if (m.Scanning) {
      const float sx = pos.x + width - rightW;
      f.Spinner(ImVec2(sx + 6, mid), 12, p.Live);
      f.Text(ImVec2(sx + 20, textTop(f, mid, 12)), right, 12, p.TextSecondary);
    } else if (!right.empty()) {
      f.Text(ImVec2(pos.x + width - rightW, textTop(f, mid, 11.5f)), right, 11.5f, p.TextSecondary);
    }
    y += rowH + 10;
  }
  if (!m.ErrorMsg.empty()) {
    // An error may quote a path or a host, so under the privacy mask a fixed sentence takes its
    // place.
    const std::string text = cb.PrivacyMask ? "导入操作失败，请重试" : importMessageText(m.ErrorMsg);
    const float e = f.Animate("multi-import-error", 1, 180, theme::Easing::EaseOut, 0);
    const theme::Color ink = theme::WithAlpha(p.Vermilion, std::uint8_t(p.Vermilion.A * e));
    // The height is needed first, since the box has to be filled before the text is drawn on top
    // of it.
    const float textH = renderShownError(f, p, "multi-import-error-text", text, ImVec2(0, 0), width - 24, 12, ink, 1.4f,
                                         false);
    const float h = 16 + textH;
    // The box starts 6 above its place and settles as `e` goes from 0 to 1, fading in at the same
    // time. `y` itself moves by the full height at once, so the blocks below do not slide.
    ImVec2 a(pos.x, y - 6 * (1 - e)), b(pos.x + width, a.y + h);
    f.DL()->AddRectFilled(a, b, ColA(p.VermilionSoft, e), 8);
    f.Button("multi-import-error", a, ImVec2(a.x + 1, b.y));
    // Records the text as it is shown, which under the privacy mask is the fixed sentence and not
    // the error.
    if (auto* rec = f.Recorded("multi-import-error")) rec->Text = text;
    renderShownError(f, p, "multi-import-error-text", text, ImVec2(a.x + 12, a.y + 8), width - 24, 12, ink);
    y += h + 10;
  }
  if (!m.Warnings.empty()) {
    const float th = controlSize(f, 33);
    ImVec2 a(pos.x, y), b(pos.x + width, y + th);
    char label[64];
    // Counts the warnings as they came from the scan, even under the mask, where 12 of them may be
    // summed up in two lines below.
    std::snprintf(label, sizeof label, "%zu 条导入提示", m.Warnings.size());
    auto hit = f.Button("multi-import-warnings", a, b, {});
    // Under the privacy mask the warnings are summed up (once per scan);
    // otherwise each visible one is said as the window says it.
    if (cb.PrivacyMask && m.maskedFor != m.batchVersion) {
      m.maskedWarnings = maskedImportWarnings(m.Warnings);
      m.maskedFor = m.batchVersion;
    }
    const std::size_t count = cb.PrivacyMask ? m.maskedWarnings.size() : m.Warnings.size();
    auto rowText = [&](std::size_t i) {
      return cb.PrivacyMask ? m.maskedWarnings[i] : importMessageText(m.Warnings[i]);
    };
    // Each warning wrapped whole (its advice is its last words), at most
    // about three rows tall before the list scrolls.
    const float lineH = f.Measure("详", 11.5f).y + 3;
    std::vector<std::vector<std::string>> wrapped;
    float totalH = 0;
    // Wrapping measures every warning on each frame, so it is done only while the fold is open.
    if (m.warningsExpanded) {
      wrapped.reserve(count);
      for (std::size_t i = 0; i < count; i++) {
        wrapped.push_back(wrapLines(f, vault::SanitizeLogText(rowText(i)), 11.5f, width - 24));
        // 8 above and 8 below the lines. The drawing loop works out `rh` in the same way, and the
        // two must agree or the end of the list could not be scrolled to.
        totalH += 16 + lineH * float(wrapped.back().size());
      }
    }
    // No taller than its content. With a line height of 17 the cap is max(108, 102) = 108: two
    // one-line warnings take 2 * 33 = 66, while ten would need 330 and scroll within 108.
    const float listH = m.warningsExpanded ? std::min(std::max(108.0f, lineH * 6), totalH) : 0;
    f.DL()->AddRectFilled(a, ImVec2(b.x, b.y + listH), Col(p.SubSheet), 8);
    if (hit.hovered) f.DL()->AddRectFilled(a, b, Col(p.Hover), 8);
    const float mid = (a.y + b.y) / 2;
    f.Icon(theme::IconWarning, ImVec2(a.x + 18, mid), 14, p.Vermilion);
    f.Text(ImVec2(a.x + 32, textTop(f, mid, 12)), label, 12, p.TextPrimary);
    f.Text(ImVec2(b.x - 22, textTop(f, mid, 12)), m.warningsExpanded ? "▾" : "▸", 12, p.TextSecondary);
    if (hit.clicked) m.warningsExpanded = !m.warningsExpanded;
    y += th;
    if (m.warningsExpanded) {
      ImGui::SetCursorScreenPos(ImVec2(a.x, y));
      if (ImGui::BeginChild("multi-import-warning-details", ImVec2(width, listH), false,
                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground)) {
        const ImVec2 lo = ImGui::GetCursorScreenPos();
        const float top = ImGui::GetScrollY(), bottom = top + listH;
        float ry = 0;
        for (const auto& lines : wrapped) {
          const float rh = 16 + lineH * float(lines.size());
          // `ry` and the scroll position both count from the top of the content, so they compare
          // directly. Rows out of sight are not drawn but still add their height.
          if (ry + rh >= top && ry <= bottom) {
            float ty = lo.y + ry + 8;
            for (const auto& line : lines) {
              f.Text(ImVec2(a.x + 12, ty), line, 11.5f, p.TextSecondary);
              ty += lineH;
            }
          }
          ry += rh;
        }
        // Text painted at fixed positions does not give the child window its size, so an item at
        // the very end does, and with it the scroll range.
        ImGui::SetCursorScreenPos(ImVec2(lo.x, lo.y + totalH));
        ImGui::Dummy(ImVec2(1, 0));
      }
      // ImGui wants EndChild whatever BeginChild returned, so it stands outside the condition.
      ImGui::EndChild();
      y += listH;
    }
    y += 10;
  }
  return y - pos.y;
}

float drawCandidates(Frame& f, MultiImportModalState& m, const MultiImportCallbacks& cb, bool busy, ImVec2 pos,
                     float width) {
  const Palette& p = cb.Palette;
  auto& rows = m.Rows();
  const float rowH = 56;
  // The cap of 322 is 5.75 rows of 56, so the last row in a long list is cut and shows that there
  // is more. Three rows take 168 and do not scroll.
  const float listH = std::min(322.0f, rowH * float(rows.size()));
  ImGui::SetCursorScreenPos(pos);
  // The id changes with each applied scan, so ImGui opens a new child window at the top instead of
  // keeping the scroll position of the old list.
  const std::string id = std::to_string(m.batchVersion);
  if (ImGui::BeginChild(id.c_str(), ImVec2(width, listH), false,
                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground)) {
    const ImVec2 lo = ImGui::GetCursorScreenPos();
    // Keeps the rows clear of the scrollbar, but only when the list is long enough to have one.
    const float rw = width - (ImGui::GetScrollMaxY() > 0 ? ImGui::GetStyle().ScrollbarSize + 4 : 0);
    // Only the rows in sight are built, which matters because each one converts its session on
    // every frame. The clipper relies on all rows being exactly `rowH` apart.
    ImGuiListClipper clip;
    clip.Begin(int(rows.size()), rowH);
    while (clip.Step()) {
      for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
        auto& cand = rows[std::size_t(i)];
        // The rows share one button name, so the index is what tells their ids apart.
        ImGui::PushID(i);
        const multiImportRow row = multiImportDisplay(cb.PrivacyMask, cand.Session);
        // The row fills 52 of its 56; the other 4 are the gap to the next one.
        ImVec2 a(lo.x, lo.y + rowH * float(i)), b(a.x + rw, a.y + 52);
        auto hit = f.Button("multi-import-candidate", a, b, row.title, !busy);
        const float s = applyPressMicro(f, "multi-import-candidate-" + std::to_string(i), hit.pressed);
        const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
        // Only the painted box is scaled about its centre. The area that takes the click stays `a`
        // to `b`, so it does not shrink away under the pointer.
        const ImVec2 sa(c.x - (b.x - a.x) / 2 * s, c.y - 26 * s), sb(c.x + (b.x - a.x) / 2 * s, c.y + 26 * s);
        // Press and hover hide the selected colour; the check square still shows the tick then.
        const theme::Color bg = (hit.pressed || hit.hovered) ? p.Hover : cand.Selected ? p.RowSelect : p.SubSheet;
        f.DL()->AddRectFilled(sa, sb, Col(bg), 8);
        renderCheckSquare(f, ImVec2(a.x + 12, c.y - 7), cand.Selected, p, p.Live);
        const float tx = a.x + 12 + 14 + 12;
        const float badgeMax = 144;
        // Line 1: title and source badge.
        const float l1 = a.y + 15;
        const std::string badge = multiImportSourceBadge(cand.Session.Source);
        const float bw1 = std::min(badgeMax, f.Measure(badge, 11).x + 12);
        // Keeps room for the badge. In a row of 600 the text starts at 38, so with a badge of 60
        // the title gets 600 - 12 - 60 - 6 - 38 = 484.
        const float titleW = std::max(10.0f, b.x - 12 - bw1 - 6 - tx);
        f.TextClipped(ImVec2(tx, textTop(f, l1, 12.5f)), row.title, 12.5f, p.TextPrimary, titleW, false, 600);
        // The badge follows the title directly, so the width actually drawn counts here and not
        // the width allowed.
        const float tw = std::min(titleW, f.Measure(row.title, 12.5f).x);
        renderTaskBadge(f, badge, p.Dock, p.TextSecondary, ImVec2(tx + tw + 6, l1 - 9));
        // Line 2: endpoint and group badge.
        const float l2 = a.y + 37;
        const float bw2 = std::min(badgeMax, f.Measure(row.group, 11).x + 12);
        const float epW = std::max(10.0f, b.x - 12 - bw2 - 6 - tx);
        const float ew = std::min(
            epW, textMiddleCut(f, ImVec2(tx, textTop(f, l2, 11.5f)), row.endpoint, 11.5f, p.TextSecondary, epW, true));
        renderTaskBadge(f, row.group, p.Dock, p.TextSecondary, ImVec2(tx + ew + 6, l2 - 9));
        // While busy the ticks are fixed, since the import task may be reading these same rows.
        if (hit.clicked && !busy) cand.Selected = !cand.Selected;
        ImGui::PopID();
      }
    }
    // Sets the content height to that of all rows, seen or not, so the scroll range fits the whole
    // list.
    ImGui::SetCursorScreenPos(ImVec2(lo.x, lo.y + rowH * float(rows.size())));
    ImGui::Dummy(ImVec2(1, 0));
  }
  ImGui::EndChild();
  return listH;
}

}  // namespace

// Kinds that match none of the tests, SSH config among them, are shown as SSH.
std::string multiImportSourceBadge(const importer::ImportSourceKind& kind) {
  if (kind == importer::KindXshell) return "Xshell";
  if (kind == importer::KindPuTTYReg) return "PuTTY";
  if (kind == importer::KindFinalShell) return "FinalShell";
  if (isTermius(kind)) return "Termius";
  return "SSH";
}

// Sorts the warnings by phrases within their raw text and gives back only counts, so no host or
// file name gets through. The first match decides, so each warning counts once: two with "non-SSH
// session" and one with "password skipped" give two lines. The phrases must match the wording the
// importer uses, or warnings end up under the last heading.
std::vector<std::string> maskedImportWarnings(const std::vector<std::string>& warnings) {
  int nonSSH = 0, creds = 0, other = 0;
  for (const auto& w : warnings) {
    if (w.find("non-SSH session") != std::string::npos) {
      nonSSH++;
    } else if (w.find("password skipped") != std::string::npos || w.find("private key skipped") != std::string::npos) {
      creds++;
    } else {
      other++;
    }
  }
  std::vector<std::string> out;
  char t[96];
  if (nonSSH > 0) {
    std::snprintf(t, sizeof t, "已跳过 %d 条非 SSH 会话", nonSSH);
    out.emplace_back(t);
  }
  if (creds > 0) {
    std::snprintf(t, sizeof t, "已跳过 %d 条凭据，可在保险箱中重新录入", creds);
    out.emplace_back(t);
  }
  if (other > 0) {
    std::snprintf(t, sizeof t, "其他来源提示 %d 条", other);
    out.emplace_back(t);
  }
  return out;
}

// Works on the Connection the session would become, so the list shows the name, group and port
// that the import would store.
multiImportRow multiImportDisplay(bool mask, const importer::ImportedSession& s) {
  const core::Connection c = s.ToConnection();
  const std::string host = trimBrackets(c.Host);
  const std::string port = std::to_string(c.Port);
  auto endpoint = [&](const std::string& user, const std::string& h) {
    // A colon in the host means IPv6, which needs brackets to keep the port apart: user root, host
    // fe80::1 and port 22 give "root@[fe80::1]:22".
    const std::string hh = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    return user + "@" + hh + ":" + port;
  };
  if (!mask) return {c.Name, c.GroupName, endpoint(c.Username, host)};
  multiImportRow r;
  // Names and groups are free text and may repeat the user or the host, so both are redacted with
  // these in hand.
  r.title = redactEndpointLabel(c.Name, c.Username, host);
  r.group = redactEndpointLabel(c.GroupName, c.Username, host);
  // The user is always replaced by dots, and so is a host that is not an IPv4 address outside
  // 127.x. Other addresses go in as they are and are left to RedactDisplay.
  r.endpoint = vault::RedactDisplay(endpoint("•••", publicIPv4(host) ? host : "•••"), true, {});
  return r;
}

void RenderMultiImportModal(Frame& f, MultiImportModalState* st, const MultiImportCallbacks& cb) {
  if (st == nullptr || !st->Open) return;
  auto& m = *st;
  const Palette& p = cb.Palette;
  // Read once for the whole frame, so the blocks agree with each other even if a callback starts a
  // task halfway through.
  const bool busy = m.busy();
  // A scan under way is stopped by closing the dialog (its close button,
  // 取消 or Escape); a file being chosen or hosts being imported keep it.
  const bool closable = m.closable();
  bool keepOpen = true;
  // While the dialog may not be closed, the shell gets a local flag, so its own ways of closing do
  // not reach m.Open.
  bool* open = closable ? &m.Open : &keepOpen;
  renderModalShell(
      f, open, 680, p,
      [&](float width) {
        const ImVec2 o = ImGui::GetCursorScreenPos();
        float y = o.y;
        y += renderAssetDialogHeader(
            f, "multi-import-close", "导入主机", !closable,
            [&] {
              if (closable) m.Open = false;
            },
            p, ImVec2(o.x, y), width);
        // The body scrolls within what the window leaves.
        const float reserved = taskFooterHeight(f) + 48;
        const float maxBody = dialogBodyMaxHeight(f, reserved);
        // Uses the height measured in the frame before, so the dialog follows a change of content
        // one frame later. The floor of 32 serves the first frame, when nothing has been measured.
        const float bodyH = std::min(maxBody, std::max(32.0f, m.bodyHeight));
        ImGui::SetCursorScreenPos(ImVec2(o.x, y));
        if (ImGui::BeginChild("multi-import-body", ImVec2(width, bodyH), false,
                              ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground)) {
          const ImVec2 bo = ImGui::GetCursorScreenPos();
          // Margins of 16 on both sides, and 8 more when the body itself scrolls.
          const float bx = bo.x + 16, bw = width - 32 - (ImGui::GetScrollMaxY() > 0 ? 8 : 0);
          float by = bo.y + 14;
          by += drawSourceBlock(f, m, cb, busy, ImVec2(bx, by), bw) + 10;
          by += drawStatusBlock(f, m, cb, ImVec2(bx, by), bw);
          if (!m.Rows().empty()) {
            by += drawCandidates(f, m, cb, busy, ImVec2(bx, by), bw);
          } else if (!busy && m.ErrorMsg.empty() &&
                     (m.batchVersion > 0 || !m.SourcePath.empty() || m.FilesScanned >= 1)) {
            f.Text(ImVec2(bx, by), "未发现可导入主机", 12, p.TextSecondary);
            by += f.Measure("未发现可导入主机", 12).y;
          }
          by += 14;
          // Stored before the frame ends for the next one to use. It holds the full content
          // height, with 14 above and 14 below, and not the part in view.
          m.bodyHeight = by - bo.y;
          ImGui::SetCursorScreenPos(bo);
          ImGui::Dummy(ImVec2(1, by - bo.y));
        }
        ImGui::EndChild();
        y += bodyH;
        // Footer.
        renderTaskFooter(
            f,
            [&](ImVec2 a, ImVec2 b) {
              const auto& rows = m.Rows();
              const bool any = !rows.empty();
              // all_of is true for an empty list, so `any` is asked first; otherwise an empty
              // dialog would offer to clear the selection.
              const bool all = any && std::all_of(rows.begin(), rows.end(), [](const auto& x) { return x.Selected; });
              auto sel = taskAction(f, "multi-import-select-all", all ? "清空选择" : "全选", false, false, false,
                                    busy || !any, p, a);
              if (sel.clicked && !busy && any) m.SelectAll(!all);
              // Counted after the select-all click was handled, so the number and the confirm
              // button are right in the same frame.
              const int n = int(std::count_if(rows.begin(), rows.end(), [](const auto& x) { return x.Selected; }));
              char count[48];
              std::snprintf(count, sizeof count, "已选 %d 台", n);
              const float mid = (a.y + b.y) / 2;
              f.Text(ImVec2(sel.max.x + 10, textTop(f, mid, 12)), count, 12, p.TextSecondary);
              EndRow row{b.x, 7};
              const float okW = assetActionWidth(f, "导入所选主机", m.Importing);
              auto ok = taskAction(f, "multi-import-confirm", "导入所选主机", true, false, m.Importing,
                                   n == 0 || busy || !(cb.OnConfirmImport || cb.OnConfirmSelection), p,
                                   ImVec2(row.place(okW), a.y));
              const float cancelW = assetActionWidth(f, "取消", false);
              auto cancel = taskAction(f, "multi-import-cancel", "取消", false, false, false, !closable, p,
                                       ImVec2(row.place(cancelW), a.y));
              if (cancel.clicked && closable) m.Open = false;
              if (ok.clicked && !busy && n > 0) {
                if (cb.OnConfirmSelection) {
                  // Preferred because it hands the rows over without copying every session, as
                  // SelectedSessions must. It may empty the list behind `rows`, so nothing reads
                  // them after this call.
                  cb.OnConfirmSelection();
                } else if (cb.OnConfirmImport) {
                  cb.OnConfirmImport(m.SelectedSessions());
                }
              }
            },
            p, ImVec2(o.x, y), width);
        y += taskFooterHeight(f);
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(width, y - o.y));
      },
      "导入主机", kListDialogTallest);
  // All ways of closing, by the shell, the header or 取消, only clear the flag, so they meet here.
  // It runs once per close, since the next frame returns at the top.
  if (!m.Open && cb.OnClose) cb.OnClose();
}

}  // namespace workspace
