// The MCP page's view: permissions, client configuration and the audit list.
#include <algorithm>
#include <cstdio>

#include "internal/core/strings.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/paragraph.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/mcppage/mcppage.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

constexpr float kGap = 10;
constexpr float kSectionGap = 22;

// Records a drawn element that is not a button (tests read it back).
void note(Frame& f, std::string_view key, ImVec2 min, ImVec2 max, std::string_view text = {}) {
  if (!f.Registry) return;
  ElementRecord r;
  r.Key = std::string(key);
  r.Min = min;
  r.Max = max;
  r.Text = std::string(text);
  f.Registry->Elements.push_back(std::move(r));
}


struct switchRow {
  const char* key;
  const char* label;
  bool mcp::Settings::*field;
};
constexpr switchRow kDependents[] = {
    {"mcp-saved-credentials", "允许使用已保存凭据", &mcp::Settings::AllowSavedCredentials},
    {"mcp-exec", "允许执行远端 SSH 命令", &mcp::Settings::AllowExec},
    {"mcp-file-transfer", "允许 SFTP 文件上传与下载", &mcp::Settings::AllowFileTransfer},
    {"mcp-sudo", "允许 sudo / 切换用户运行（高危）", &mcp::Settings::AllowSudo},
};

constexpr const char* kSudoNote =
    "关闭 sudo 时，远端命令在 no_new_privs 下运行（Linux 且有 setpriv），sudo、su、pkexec 等 setuid 程序无法提权；"
    "做不到时结果会注明只按命令文本检查。同一主机的其他登录、替用户运行命令的服务（at、cron、systemd-run --user、"
    "tmux）以及登录时执行的文件（~/.bashrc、~/.ssh/rc）仍可提权：MCP 会话请使用没有 sudo 权限的账号。";

float renderMCPSettingsPermissions(Frame& f, MCPSettingsState& s, const MCPSettingsCallbacks& cb,
                                   const theme::Palette& p, ImVec2 pos, float width) {
  mcp::Settings copy = s.Settings;  // the working copy of this frame
  const bool locked = s.BusySave || !cb.update;
  const float rowGap = 6;
  float y = pos.y;

  // Every switch reaches the content's edge; the main one's help button
  // follows its label, and the saving spinner stands before its track.
  const float mainW = width;
  const float rowH = controlSize(f, 38);
  // The help button first: it lies on the switch's row and takes the pointer
  // from it where they overlap.
  const float helpX = pos.x + kSettingsRowInset + f.Measure("启用本地 MCP", 12.5f).x + 6;
  renderHelpPopoverBtn(f, "mcp-permission-help", ImVec2(helpX, y + (rowH - 24) / 2), &s.serverHelpOpen, "授权主机",
                       {"在要访问的主机设置中启用「允许 MCP 访问此会话」。"}, p);
  auto main = aiMCPSettingsSwitch(f, "mcp-enabled", "启用本地 MCP", s.Settings.Enabled, locked, p, p.TextPrimary,
                                  ImVec2(pos.x, y), mainW);
  if (s.BusySave) {
    ImVec2 c(pos.x + mainW - kSettingsRowInset - 38 - 10 - 6, y + rowH / 2);
    f.Spinner(c, 12, p.Accent);
    note(f, "mcp-saving", ImVec2(c.x - 6, c.y - 6), ImVec2(c.x + 6, c.y + 6), "正在保存 MCP 设置");
    if (auto* r = f.Recorded("mcp-saving")) r->Spinner = true;
  }
  if (main.clicked && !locked) {
    copy.Enabled = !copy.Enabled;
    cb.update(copy);
    copy = s.Settings;
  }
  y += rowH + rowGap;

  for (const auto& row : kDependents) {
    const bool disabled = locked || !s.Settings.Enabled;
    auto r = aiMCPSettingsSwitch(f, row.key, row.label, s.Settings.*row.field, disabled, p,
                                 row.field == &mcp::Settings::AllowSudo ? p.Vermilion : p.TextPrimary,
                                 ImVec2(pos.x, y), mainW);
    if (r.clicked && !disabled && !s.BusySave) {
      copy.*row.field = !(copy.*row.field);
      cb.update(copy);
    }
    y += (r.max.y - r.min.y) + rowGap;
  }
  // What the sudo switch guards, and what it cannot.
  const float noteH = renderParagraph(f, kSudoNote, 12, p.TextSecondary, ImVec2(pos.x, y), width, 1.45f);
  note(f, "mcp-sudo-note", ImVec2(pos.x, y), ImVec2(pos.x + width, y + noteH), kSudoNote);
  y += noteH + rowGap;
  return y - pos.y;
}

float renderMCPClientConfig(Frame& f, MCPSettingsState& s, bool privacy, const MCPSettingsCallbacks& cb,
                            const theme::Palette& p, ImVec2 pos, float width) {
  const std::string text = buildMCPClientSnippet(s.ExecutablePath, s.DataDir);
  const bool haveExe = !s.ExecutablePath.empty();
  float y = pos.y;
  const std::string copyLabel = s.CopiedSnippet ? "已复制" : "复制配置";
  const float copyW = assetActionWidth(f, copyLabel, false);
  const float rowH = controlSize(f, 30);
  const float headH = aiMCPSettingsHeading(f, "MCP 客户端配置", p, ImVec2(pos.x, y + (rowH - 18) / 2));
  (void)headH;
  float right = pos.x + width - copyW;
  auto copy = taskAction(f, "mcp-copy-config", copyLabel, false, false, false, !haveExe || !cb.copy, p,
                         ImVec2(right, y));
  if (copy.clicked && haveExe && cb.copy) cb.copy(text);
  if (haveExe) {
    const float discW = f.Measure("查看 JSON", 12).x + 40;
    s.previewOpen =
        aiDisclosure(f, "mcp-config-preview", "查看 JSON", s.previewOpen, p, ImVec2(right - kGap - discW, y + 2));
  }
  y += rowH + 8;
  if (!haveExe) {
    y += renderParagraph(f, "未找到 Velmora 可执行文件", 12, p.TextSecondary, ImVec2(pos.x, y), width, 1.45f);
  } else if (s.previewOpen) {
    const std::string shown = aiDisplayText(text, privacy);
    const float pad = 10;
    auto* dl = f.DL();
    // Measure first, then draw the box under the lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
      auto nl = shown.find('\n', start);
      for (auto& l : wrapLines(f, shown.substr(start, nl == std::string::npos ? std::string::npos : nl - start), 11.5f,
                               width - 2 * pad, true))
        lines.push_back(std::move(l));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    const float lh = 11.5f * 1.5f;
    const float boxH = pad * 2 + lh * float(lines.size());
    dl->AddRectFilled(ImVec2(pos.x, y), ImVec2(pos.x + width, y + boxH), Col(p.SubSheet), 8);
    dl->AddRect(ImVec2(pos.x, y), ImVec2(pos.x + width, y + boxH), Col(p.BorderSubtle), 8, 0, 1);
    float ly = y + pad;
    for (const auto& l : lines) {
      f.Text(ImVec2(pos.x + pad, ly), l, 11.5f, p.TextPrimary, true);
      ly += lh;
    }
    note(f, "mcp-config-text", ImVec2(pos.x, y), ImVec2(pos.x + width, y + boxH), shown);
    y += boxH;
  }
  return y - pos.y;
}

float renderMCPAuditEntry(Frame& f, const audit::Entry& e, std::size_t index, bool privacy, const theme::Palette& p,
                          ImVec2 pos, float width) {
  const auto shown = auditEntryDisplay(e, privacy);
  const float top = pos.y;
  float y = pos.y + 8;
  float x = pos.x;
  const float rowH = 20;
  auto inRow = [&](float w) {
    if (x > pos.x && x + w > pos.x + width) {
      x = pos.x;
      y += rowH + 4;
    }
  };
  const std::string seq = "#" + std::to_string(e.Seq);
  float w = f.Measure(seq, 11.5f, true).x;
  f.Text(ImVec2(x, y + 3), seq, 11.5f, p.TextMuted, true);
  x += w + 8;
  const std::string source = aiDisplayText(e.Source, privacy);
  const float pillW = f.Measure(source, 11.5f).x + 14;
  inRow(pillW);
  aiMCPSettingsPill(f, source, p.TextSecondary, p.Dock, ImVec2(x, y), width);
  x += pillW + 8;
  const std::string action = aiDisplayText(e.Action, privacy);
  w = std::min(width, f.Measure(action, 12).x);
  inRow(w);
  f.TextClipped(ImVec2(x, y + 2), action, 12, p.TextPrimary, width, false, 500);
  x += w + 8;
  if (!(e.Source == "ai" && e.Action == "terminal_send")) {
    const std::string code = "退出码 " + std::to_string(e.ExitCode);
    const float cw = f.Measure(code, 11.5f).x + 14;
    inRow(cw);
    aiMCPSettingsPill(f, code, e.ExitCode != 0 ? p.Vermilion : p.TextSecondary,
                      e.ExitCode != 0 ? p.VermilionSoft : p.SubSheet, ImVec2(x, y), width);
    note(f, "mcp-audit-exit-" + std::to_string(index + 1), ImVec2(x, y), ImVec2(x + cw, y + rowH), code);
    x += cw + 8;
  }
  if (auto when = auditTimeText(e.Timestamp); !when.empty()) {
    const float tw = f.Measure(when, 12, true).x;
    inRow(tw);
    // At 11.5 px the monospace hyphen falls between pixel rows; 12 keeps it.
    f.Text(ImVec2(x, y + 3), when, 12, p.TextMuted, true);
  }
  y += rowH + 4;
  if (!shown.host.empty()) {
    f.TextClipped(ImVec2(pos.x, y), shown.host, 11.5f, p.TextPrimary, width, true);
    y += 18;
  }
  if (!shown.summary.empty()) y += renderParagraph(f, shown.summary, 12, p.TextSecondary, ImVec2(pos.x, y), width, 1.45f);
  y += 8;
  f.DL()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y), Col(p.BorderSubtle), 1);
  note(f, "mcp-audit-entry-" + std::to_string(index + 1), ImVec2(pos.x, top), ImVec2(pos.x + width, y),
       shown.host + "\n" + shown.summary);
  return y + 1 - top;
}

float renderMCPAuditSettings(Frame& f, MCPSettingsState& s, bool privacy, const MCPSettingsCallbacks& cb,
                             const theme::Palette& p, ImVec2 pos, float width) {
  float y = pos.y;
  f.DL()->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y), Col(p.BorderSubtle), 1);
  y += 16;
  // The heading and the chain status.
  aiMCPSettingsHeading(f, "审计日志", p, ImVec2(pos.x, y + 2));
  const float headW = f.Measure("审计日志", 13).x + 14;
  float statusX = pos.x + headW;
  float statusY = y;
  if (!s.AuditLoading) {
    std::string pill;
    theme::Color fg{}, bg{};
    if (s.AuditVerify.Valid) {
      pill = "哈希链完整 · " + std::to_string(s.AuditVerify.Count) + " 条记录";
      fg = p.Live;
      bg = p.LiveSoft;
    } else if (s.AuditVerify.BrokenAtSeq != 0 || !s.AuditVerify.Reason.empty()) {
      pill = "检测到篡改 · 第 #" + std::to_string(s.AuditVerify.BrokenAtSeq) +
             " 条: " + aiDisplayText(s.AuditVerify.Reason, privacy);
      fg = p.Vermilion;
      bg = p.VermilionSoft;
    }
    const float room = width - headW;
    if (!pill.empty()) {
      const float pw = std::min(width, f.Measure(pill, 11.5f).x + 14);
      if (pw > room) {
        statusX = pos.x;
        statusY = y + 24;
      }
      auto sz = aiMCPSettingsPill(f, pill, fg, bg, ImVec2(statusX, statusY), width);
      note(f, "mcp-audit-status", ImVec2(statusX, statusY), ImVec2(statusX + sz.x, statusY + sz.y), pill);
    } else if (s.AuditError.empty()) {
      f.Text(ImVec2(statusX, statusY + 3), "尚未校验", 11.5f, p.TextMuted);
      note(f, "mcp-audit-status", ImVec2(statusX, statusY), ImVec2(statusX + 60, statusY + 20), "尚未校验");
    }
  }
  y = std::max(y + 24, statusY + 24) + 8;

  // The filter and the refresh button.
  const std::string refreshLabel = "刷新并校验";
  // The field keeps the room of the busy button; the button ends where the
  // content does, busy or not.
  const float btnW = assetActionWidth(f, refreshLabel, true);
  const float inputW = std::max(80.0f, width - btnW - kGap);
  const float btnX = pos.x + width - assetActionWidth(f, refreshLabel, s.AuditLoading);
  auto in = aiMCPSettingsInput(f, "mcp-audit-host", "主机筛选", "按主机筛选", &s.AuditHostFilter, true, p, privacy,
                               ImVec2(pos.x, y), inputW);
  const float inputH = in.max.y - in.min.y;
  const float btnH = controlSize(f, 30);
  ButtonResult refresh;
  if (!cb.refresh && !s.AuditLoading) {
    refresh = taskAction(f, "mcp-audit-refresh", refreshLabel, true, false, false, true, p,
                         ImVec2(btnX, y + (inputH - btnH) / 2));
  } else {
    refresh = assetAction(f, "mcp-audit-refresh", refreshLabel, true, false, s.AuditLoading, p,
                          ImVec2(btnX, y + (inputH - btnH) / 2));
  }
  if (refresh.clicked && !s.AuditLoading && cb.refresh) cb.refresh(s.AuditHostFilter);
  y += std::max(inputH, btnH) + 10;

  if (!s.AuditLoading) {
    if (!s.AuditError.empty()) {
      const std::string shown = vault::RedactDisplay(vault::SanitizeLogText(s.AuditError), privacy);
      const float top = y;
      y += renderShownError(f, p, "mcp-audit-error-text", shown, ImVec2(pos.x, y), width, 12, p.Vermilion, 1.45f) + 6;
      note(f, "mcp-audit-error", ImVec2(pos.x, top), ImVec2(pos.x + width, y), shown);
    } else if (s.AuditVerify.Valid && s.AuditEntries.empty()) {
      y += renderParagraph(f, "暂无匹配的审计记录", 12, p.TextMuted, ImVec2(pos.x, y), width, 1.45f) + 6;
      note(f, "mcp-audit-empty", ImVec2(pos.x, y - 20), ImVec2(pos.x + width, y));
    }
  }
  for (std::size_t i = 0; i < s.AuditEntries.size(); i++)
    y += renderMCPAuditEntry(f, s.AuditEntries[i], i, privacy, p, ImVec2(pos.x, y), width);
  return y - pos.y;
}

}  // namespace

AuditEntryDisplay auditEntryDisplay(const audit::Entry& e, bool privacy) {
  AuditEntryDisplay d{aiDisplayText(e.Host, privacy), aiDisplayText(e.Summary, privacy)};
  if (privacy && !e.Host.empty() && d.host == e.Host && e.Host != "localhost") {
    d.host = maskAIHost(e.Host);
    core::ReplaceAll(d.summary, e.Host, d.host);
  }
  return d;
}

float RenderMCPSettingsPage(Frame& f, MCPSettingsState& s, bool privacy, const MCPSettingsCallbacks& cb,
                            const theme::Palette& p, ImVec2 pos, float width) {
  float y = pos.y;
  y += renderMCPSettingsPermissions(f, s, cb, p, ImVec2(pos.x, y), width) + kSectionGap - 6;
  y += renderMCPClientConfig(f, s, privacy, cb, p, ImVec2(pos.x, y), width) + kSectionGap;
  y += renderMCPAuditSettings(f, s, privacy, cb, p, ImVec2(pos.x, y), width);
  note(f, "settings-mcp", pos, ImVec2(pos.x + width, y));
  return y - pos.y;
}

}  // namespace workspace
