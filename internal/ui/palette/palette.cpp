/*
 * Builds the rows of the command palette, filters them by the typed query and runs the chosen one.
 * buildPaletteList produces hosts, forward rules and commands in that order, asking paletteMatches
 * about each, and gives each row an action to run later. Rows are addressed by index, so the
 * cursor must be clamped and the key handled against the same list. The cursor functions share the
 * limit kPaletteDrawnRows, so a row that is not drawn cannot be chosen. Query and cursor live on
 * the controller side and survive between frames.
 */
#include "internal/ui/palette/palette.h"

#include <algorithm>

#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

PaletteState& paletteState(Controller& c) {
  if (!c.CmdPalette) c.CmdPalette = std::make_shared<PaletteState>();
  return *c.CmdPalette;
}

// The query is searched as one piece of text, ignoring case. A leading "@", ":" or ">" limits it
// to hosts, forward rules or commands: "@ web" looks for "web" among the hosts, and "@" alone
// lists them all.
bool paletteMatches(std::string_view query, std::string_view kind, std::string_view name, std::string_view detail) {
  const std::string q = lower(trimWS(query));
  if (q.empty()) return true;
  const char lead = q.front();
  if (lead == '@' || lead == ':' || lead == '>') {
    const std::string_view want = lead == '@' ? "主机" : lead == ':' ? "转发" : "指令";
    if (kind != want) return false;
    const std::string rest(trimWS(std::string_view(q).substr(1)));
    if (rest.empty()) return true;
    // After a prefix the kind is no longer searched, since it has already been decided.
    return lower(std::string(name) + " " + std::string(detail)).find(rest) != std::string::npos;
  }
  // The parts are joined with spaces, so a query may run from the end of the name into the detail,
  // and typing a kind lists its rows.
  return lower(std::string(kind) + " " + std::string(name) + " " + std::string(detail)).find(q) != std::string::npos;
}

namespace {

// The focus-mode and inline-generator rows need a session tab shown in the
// main window.
bool sessionInMainWindow(const Controller& c) {
  auto s = c.ActiveSession();
  return s && inMainWindow(s);
}

// The page is set after the dialog is opened, so it replaces whatever page that call left
// selected.
void openSettingsOn(Controller& c, SettingsPageKey page) {
  c.OpenSettings();
  c.SettingsPage = page;
}

}  // namespace

std::vector<cmdItem> buildPaletteList(Controller& c) {
  auto& st = paletteState(c);
  // A reference into the state, which closing the palette clears. It serves for building the list;
  // row actions must not capture it.
  const std::string& q = st.Query;
  const bool mask = c.PrivacyMask;
  // Rows hold a weak pointer, so a list that is still around does not keep the controller alive.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // Every action runs later, from the UI thread, on the Controller as it is then.
  auto act = [weak](std::function<void(Controller&)> fn) -> std::function<void()> {
    return [weak, fn = std::move(fn)] {
      // An action does nothing once the controller is gone or closed.
      if (auto self = weak.lock(); self && !self->Closed()) fn(*self);
    };
  };
  std::vector<cmdItem> out;

  // Hosts: matched on the stored name, so a masked host is still found.
  for (const auto& conn : c.Connections) {
    std::string group = conn.GroupName;
    if (mask) {
      std::string host = conn.Host;
      // Removes IPv6 brackets, so "[::1]" is passed on as "::1" and an address written without
      // brackets in the group name can be matched too.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      group = redactEndpointLabel(group, conn.Username, host);
    }
    std::string sub = maskEndpoint(conn.Username, conn.Host, conn.Port, mask) + " · " + group;
    // The subtitle is matched as it is shown, so in privacy mode the masked text is searched, not
    // the stored endpoint.
    if (!paletteMatches(q, "主机", conn.Name, sub)) continue;
    // The row keeps the host's id, not a copy of the record: the list is
    // built every frame the palette is open, for every host.
    out.push_back(
        cmdItem{"主机", "连接 " + displayConnectionName(conn, mask), sub, "SSH", act([id = conn.ID](Controller& c) {
                  for (const auto& h : c.Connections) {
                    // If the host was deleted after the row was built, no id matches and nothing
                    // happens.
                    if (h.ID != id) continue;
                    const core::Connection picked = h;  // ConnectSSH may change the list
                    ConnectSSH(c, picked);
                    return;
                  }
                })});
  }

  // Forward rules: matched on the name and ":" with the bind port.
  for (const auto& rule : c.ForwardRules) {
    // Typing ":8080" works twice over: the colon selects forward rules, and "8080" is then found
    // in the port text.
    if (!paletteMatches(q, "转发", rule.Name, ":" + std::to_string(rule.BindPort))) continue;
    std::string name = rule.Name, bind = rule.BindAddr, target = rule.TargetHost;
    if (mask) {
      std::string th = rule.TargetHost;
      if (th.size() >= 2 && th.front() == '[' && th.back() == ']') th = th.substr(1, th.size() - 2);
      // A rule has no user name to hide, so that argument is empty.
      name = redactEndpointLabel(rule.Name, "", th);
      bind = displayHost(rule.BindAddr, true);
      target = displayHost(rule.TargetHost, true);
    }
    // Without the hook a rule is shown as stopped.
    const bool running = c.Hooks.ruleRunning && c.Hooks.ruleRunning(rule.ID);
    // A dynamic rule has no target: it is a SOCKS5 server, as the tunnels page says.
    std::string route = bind + ":" + std::to_string(rule.BindPort) + " → ";
    route += rule.Kind == "D" ? std::string("SOCKS5") : target + ":" + std::to_string(rule.TargetPort);
    out.push_back(
        cmdItem{"转发", "-" + rule.Kind + " " + name, route,
                running ? "运行中" : "已停止", act([rule](Controller& c) {
                  // A rule that is still connecting is left alone.
                  if (auto it = c.ConnectingTunnels.find(rule.ID); it != c.ConnectingTunnels.end() && it->second) {
                    return;
                  }
                  // Unlike a host row, this one carries a copy of the rule, so the hook gets it as
                  // it was when the list was built.
                  if (c.Hooks.toggleRule) c.Hooks.toggleRule(rule);
                })});
  }

  // Commands: matched on their title and subtitle.
  const bool sessionHere = sessionInMainWindow(c);
  const bool conflicts = c.Desk && c.Desk->SyncSettings.ConflictCount > 0;
  const PaletteCommands& cmds = st.Commands;
  // Every text a command row shows is Chinese; its English tag (the word a
  // user of other tools types: sync, import, theme...) is matched but not shown.
  auto command = [&](bool present, const char* title, const char* sub, const char* hint, std::function<void()> run,
                     std::string_view tag = {}) {
    // The tag is added to the searched text alone; the row is still pushed with the plain
    // subtitle.
    std::string matched = sub;
    if (!tag.empty()) matched += (matched.empty() ? "" : " ") + std::string(tag);
    if (!present || !paletteMatches(q, "指令", title, matched)) return;
    out.push_back(cmdItem{"指令", title, sub, hint, std::move(run)});
  };
  auto hook = [&](const std::function<void()>& fn) -> std::function<void()> {
    // An unset hook gives an empty action. The row is still listed, and choosing it just closes
    // the palette.
    if (!fn) return {};
    // The function is copied into the row, so the row does not depend on the command table staying
    // unchanged.
    return act([fn](Controller&) { fn(); });
  };
  command(true, "打开本机终端", "本机 Shell", "Ctrl+T",
          act([](Controller& c) { OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir); }), "shell terminal");
  command(true, "新建 SSH 主机", "添加远程连接", "Ctrl+N", act([](Controller& c) {
            // Falls back to the controller's own host dialog flag when no hook is installed.
            if (c.Hooks.newHost)
              c.Hooks.newHost();
            else
              c.HostModalOpen = true;
          }));
  command(true, "打开命令片段库", "常用命令与模板", "Ctrl+J", act([](Controller& c) {
            c.ShowTransfers = false;
            c.CmdPaletteOpen = false;
            c.SnippetDrawerOpen = true;
          }), "snippet");
  command(true, "多客户端主机导入 (FinalShell / Xshell / Termius / PuTTY)", "选择文件或目录", "导入",
          act([](Controller& c) {
            if (c.Hooks.openMultiImport) c.Hooks.openMultiImport();
          }), "import");
  command(true, "导入 ~/.ssh/config", "扫描本机 SSH 配置", "导入", act([](Controller& c) {
            if (c.Hooks.scanLocalSSHConfig) c.Hooks.scanLocalSSHConfig();
          }), "import");
  command(true, "导出加密备份 (.vlb)", "打包主机与密钥", "备份", act([](Controller& c) {
            // The flag tells the two backup rows apart: false for export, true for restore.
            if (c.Hooks.openBackup) c.Hooks.openBackup(false);
          }), "backup export");
  command(true, "恢复加密备份 (.vlb)", "导入备份文件", "恢复", act([](Controller& c) {
            if (c.Hooks.openBackup) c.Hooks.openBackup(true);
          }), "backup restore");
  command(true, "切换深浅主题", "深色 / 浅色", "主题", hook(cmds.toggleTheme), "theme");
  command(true, "切换隐私脱敏", "隐藏 IP 与用户名", "隐私", hook(cmds.togglePrivacy), "privacy");
  command(true, "密钥与凭据", "管理私钥与指纹", "密钥", act([](Controller& c) {
            c.SwitchActiveTab(0);
            c.SwitchHubSection(1);
          }), "vault keys");
  command(sessionHere, "切换专注模式", "收起侧栏与命令栏", "Ctrl+Shift+Z",
          act([](Controller& c) { c.toggleFocusMode(); }));
  command(true, "打开 AI 运维副驾", "", "Ctrl+Shift+A", act([](Controller& c) {
            c.AICopilotOpen = true;
            c.AIInlineOpen = false;
          }));
  command(true, "配置 AI 模型", "", "AI", act([](Controller& c) { openSettingsOn(c, SettingsPageKey::AI); }));
  command(true, "MCP 与审计日志", "", "MCP", act([](Controller& c) { openSettingsOn(c, SettingsPageKey::MCP); }));
  command(true, "账号与云端同步", "登录账号，选择同步位置", "同步",
          cmds.openSyncSettings ? hook(cmds.openSyncSettings)
                                : act([](Controller& c) { openSettingsOn(c, SettingsPageKey::Sync); }),
          "sync");
  command(true, "立即云端同步", "上传并拉取最新变更", "同步", hook(cmds.syncNow), "sync");
  command(conflicts, "处理同步冲突", "逐条选择保留的版本", "同步", act([](Controller& c) {
            if (c.Hooks.openSyncConflicts) c.Hooks.openSyncConflicts();
          }), "sync");
  command(sessionHere, "AI 行内生成命令", "", "Ctrl+I", act([](Controller& c) {
            auto s = c.ActiveSession();
            // Checked again when the row runs, because the active session or the settings dialog
            // may have changed since the list was built.
            if (!c.SettingsOpen && s && inMainWindow(s)) c.AIInlineOpen = true;
          }));
  return out;
}

// Call this after the list changes and before the cursor is used. With 3 rows a cursor at 7 moves
// to 2; with no rows it rests at 0, which points at nothing, so users of the cursor still compare
// it with the row count.
void clampPaletteCursor(Controller& c, std::size_t n) {
  const int drawn = int(std::min<std::size_t>(n, kPaletteDrawnRows));
  if (c.CmdPaletteCursor >= drawn) c.CmdPaletteCursor = drawn > 0 ? drawn - 1 : 0;
  if (c.CmdPaletteCursor < 0) c.CmdPaletteCursor = 0;
}

// Resets the cursor but not the query, which closeCommandPalette has already cleared.
void OpenCommandPalette(Controller& c) {
  c.CmdPaletteOpen = true;
  c.CmdPaletteCursor = 0;
}

void closeCommandPalette(Controller& c) {
  c.CmdPaletteOpen = false;
  paletteState(c).Query.clear();
}

void choosePaletteRow(Controller& c, const std::vector<cmdItem>& items, int i) {
  if (i < 0 || i >= int(std::min<std::size_t>(items.size(), kPaletteDrawnRows))) return;
  // The action is copied out first, so it stays valid even if running it causes the list to be
  // rebuilt.
  auto run = items[std::size_t(i)].run;
  // Closing comes before the action, so whatever the action opens or sets is not undone by the
  // close.
  closeCommandPalette(c);
  if (run) run();
}

// Returns true for a handled key even when nothing moved, such as Up on the first row or Enter on
// an empty list.
bool paletteKey(Controller& c, const std::vector<cmdItem>& items, PaletteKey key) {
  const int drawn = int(std::min<std::size_t>(items.size(), kPaletteDrawnRows));
  switch (key) {
    case PaletteKey::Enter:
      // The range test covers an empty list, where the cursor is 0 but there is no row 0.
      if (c.CmdPaletteCursor >= 0 && c.CmdPaletteCursor < drawn) choosePaletteRow(c, items, c.CmdPaletteCursor);
      return true;
    case PaletteKey::Up:
      if (c.CmdPaletteCursor > 0) c.CmdPaletteCursor--;
      return true;
    case PaletteKey::Down:
      // The cursor stops at the last drawn row and does not wrap round.
      if (c.CmdPaletteCursor + 1 < drawn) c.CmdPaletteCursor++;
      return true;
  }
  return false;
}

}  // namespace workspace
