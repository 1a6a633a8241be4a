/*
 * Tests the command palette at two levels. Matching, list building and key handling are called
 * directly on a test controller without drawing, while the PaletteView cases render the dialog
 * headlessly and drive it with clicks, keys and typed text. Fixture fills the controller's hosts
 * and forward rules, and its list() stores a query in the palette state and rebuilds the rows from
 * that live data. A list is therefore a snapshot: a later change to the controller shows up only
 * in a list built after it. The view cases draw frames before they look elements up in the
 * registry.
 */
#include "internal/ui/palette/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using testsupport::HeadlessUI;

// Used only to draw the dialog; no expectation depends on its colours.
const theme::Palette kPal = theme::WorkspacePalette(true, "glacier");

struct Fixture {
  // Declared before the controller, so it is destroyed after it: the destructor body closes the
  // controller first, while the directory still exists.
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  ~Fixture() { c->Close(); }

  void host(const std::string& name, const std::string& user, const std::string& host, int port,
            const std::string& group = "") {
    core::Connection conn;
    // The ID follows the list's size (h-0, h-1, ...), so it is unique only as long as no host is
    // erased before another is added.
    conn.ID = "h-" + std::to_string(c->Connections.size());
    conn.Name = name;
    conn.Username = user;
    conn.Host = host;
    conn.Port = port;
    conn.GroupName = group;
    c->Connections.push_back(conn);
  }
  void rule(const std::string& name, int bind, const std::string& target, int port) {
    core::PortForwardRule r;
    r.ID = "r-" + std::to_string(c->ForwardRules.size());
    r.Name = name;
    // A local forward, which the list titles as "-L " plus the name. Dynamic rules have no target
    // and are built by hand where they are needed.
    r.Kind = "L";
    r.BindAddr = "127.0.0.1";
    r.BindPort = bind;
    r.TargetHost = target;
    r.TargetPort = port;
    c->ForwardRules.push_back(r);
  }
  // The query stays in the palette state after the call, so whatever is built or drawn next in the
  // same test still uses it.
  std::vector<cmdItem> list(const std::string& q) {
    paletteState(*c).Query = q;
    return buildPaletteList(*c);
  }
  std::vector<std::string> titles(const std::string& q) {
    std::vector<std::string> out;
    for (const auto& it : list(q)) out.push_back(it.title);
    return out;
  }
  // Each entry covers a case: the first host has a group and port 22, the second has no group and
  // another port, the third mixes case for the search. The rules get the IDs r-0 and r-1, which
  // the running-state check relies on.
  void demo() {
    host("web-01", "ops", "192.0.2.10", 22, "生产");
    host("db-main", "root", "198.51.100.7", 2222);
    host("WebProxy", "deploy", "203.0.113.5", 22);
    rule("数据库隧道", 8080, "10.0.0.5", 5432);
    rule("web-admin", 9000, "192.0.2.80", 80);
  }
};

int countKind(const std::vector<cmdItem>& items, const std::string& kind) {
  return int(std::count_if(items.begin(), items.end(), [&](const cmdItem& i) { return i.kind == kind; }));
}

// For example "@ WEB " is trimmed and lower-cased to "@ web"; the "@" selects hosts, and the rest
// must be trimmed again to "web" to be found in "web-01 ops@h". The pair "指令" and ">指令" shows that
// the kind's own name is searchable only without a prefix.
TEST(PaletteMatch, PrefixesAndPlainText) {
  struct Case {
    const char *q, *kind, *name, *detail;
    bool want;
  } cases[] = {
      {"", "主机", "a", "b", true},
      {"   ", "指令", "a", "b", true},
      {"@", "主机", "a", "b", true},
      {"@", "转发", "a", "b", false},
      {":", "转发", "a", ":22", true},
      {">", "指令", "打开本机终端", "", true},
      {">", "主机", "打开本机终端", "", false},
      {"@ WEB ", "主机", "Web-01", "ops@h", true},
      {"@web", "主机", "db", "ops@web.example.test", true},
      {":8080", "转发", "隧道", ":8080", true},
      {"8080", "转发", "隧道", ":8080", true},
      {"指令", "指令", "打开本机终端", "", true},
      {">指令", "指令", "打开本机终端", "", false},
      {"  SYNC  ", "指令", "立即云端同步", "Sync", true},
      {"主机", "主机", "x", "y", true},
      {"x y", "主机", "x", "y", true},  // name and detail joined by one space
      {"@x y", "主机", "x", "y", true},
      {"nothing", "主机", "x", "y", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(paletteMatches(k.q, k.kind, k.name, k.detail), k.want) << k.q << " / " << k.name;
  }
}

TEST(PaletteList, GroupsInOrderAndCommandsOnTheHub) {
  Fixture fx;
  fx.demo();
  auto items = fx.list("");
  // An assertion that ends the test, because the lines below index the first five rows directly.
  ASSERT_GE(items.size(), 5u);
  EXPECT_EQ(items[0].title, "连接 web-01");
  EXPECT_EQ(items[0].subtitle, "ops@192.0.2.10 · 生产");
  EXPECT_EQ(items[0].hint, "SSH");
  // Port 2222 is shown while the first host's port 22 is left out, and an empty group still leaves
  // the separator at the end.
  EXPECT_EQ(items[1].subtitle, "root@198.51.100.7:2222 · ");
  EXPECT_EQ(items[3].title, "-L 数据库隧道");
  EXPECT_EQ(items[3].subtitle, "127.0.0.1:8080 → 10.0.0.5:5432");
  EXPECT_EQ(items[3].hint, "已停止");
  const std::vector<std::string> commands = {
      "打开本机终端",        "新建 SSH 主机",
      "打开命令片段库",      "多客户端主机导入 (FinalShell / Xshell / Termius / PuTTY)",
      "导入 ~/.ssh/config",  "导出加密备份 (.vlb)",
      "恢复加密备份 (.vlb)", "切换深浅主题",
      "切换隐私脱敏",        "密钥与凭据",
      "打开 AI 运维副驾",    "配置 AI 模型",
      "MCP 与审计日志",      "账号与云端同步",
      "立即云端同步"};
  std::vector<std::string> got;
  // The commands start at index 5, after demo's three hosts and two rules.
  for (std::size_t i = 5; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, "指令");
    got.push_back(items[i].title);
  }
  // Comparing the whole vector checks order and count as well, so a conditional command that
  // appears on the hub by mistake fails here.
  EXPECT_EQ(got, commands) << "no focus, inline or conflict rows on the hub without conflicts";
}

TEST(PaletteList, EdgeCasesOfTheQuery) {
  Fixture fx;
  fx.demo();
  // Only the second rule, web-admin on port 9000, reports as running; its row's hint is checked
  // below.
  fx.c->Hooks.ruleRunning = [](const std::string& id) { return id == "r-1"; };
  EXPECT_EQ(fx.titles("@"), (std::vector<std::string>{"连接 web-01", "连接 db-main", "连接 WebProxy"}));
  EXPECT_EQ(fx.titles("@ WEB"), (std::vector<std::string>{"连接 web-01", "连接 WebProxy"}));
  EXPECT_EQ(fx.titles(":"), (std::vector<std::string>{"-L 数据库隧道", "-L web-admin"}));
  EXPECT_EQ(fx.titles(":8080"), (std::vector<std::string>{"-L 数据库隧道"}));
  EXPECT_EQ(fx.titles("8080"), (std::vector<std::string>{"-L 数据库隧道"}));
  // 5432 is the first rule's target port: it is visible in the subtitle, yet a rule is not found
  // by it, unlike its bind port 8080.
  EXPECT_TRUE(fx.titles(":5432").empty()) << "the shown addresses are not searched";
  EXPECT_EQ(fx.list(":9000")[0].hint, "运行中");
  auto cmds = fx.list("指令");
  EXPECT_EQ(countKind(cmds, "指令"), 15);
  EXPECT_EQ(int(cmds.size()), 15);
  EXPECT_TRUE(fx.list(">指令").empty());
  auto hosts = fx.list("主机");
  EXPECT_EQ(countKind(hosts, "主机"), 3);
  std::vector<std::string> hostCmds;
  for (const auto& i : hosts)
    if (i.kind == "指令") hostCmds.push_back(i.title);
  // Without a prefix the word also finds commands. The first two have it in their titles; the
  // backup export has it in neither kind nor title, so it matches through its search detail.
  EXPECT_EQ(hostCmds,
            (std::vector<std::string>{"新建 SSH 主机", "多客户端主机导入 (FinalShell / Xshell / Termius / PuTTY)",
                                      "导出加密备份 (.vlb)"}));
  EXPECT_EQ(fx.titles("  SYNC "), (std::vector<std::string>{"账号与云端同步", "立即云端同步"}));
  EXPECT_TRUE(fx.list("zzz-nothing").empty());
}

TEST(PaletteList, RowsSpeakChineseAndADynamicRuleIsASocksServer) {
  Fixture fx;
  fx.demo();
  core::PortForwardRule d;
  d.ID = "r-d";
  d.Name = "出口";
  d.Kind = "D";
  d.BindAddr = "127.0.0.1";
  d.BindPort = 1080;
  // No target is set for this rule, so its row must name the SOCKS5 service where a local forward
  // shows host and port.
  fx.c->ForwardRules.push_back(d);
  auto rows = fx.list(":1080");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subtitle, "127.0.0.1:1080 → SOCKS5");
  // Subtitles and hints of commands: Chinese, names of things and keys only.
  const std::vector<std::string> allowed = {"SSH", "Shell", "IP", "AI", "MCP"};
  for (const auto& row : fx.list(">")) {
    for (const std::string& text : {row.subtitle, row.hint}) {
      if (text.starts_with("Ctrl+")) continue;  // a shortcut names its keys
      // Works on a copy with each allowed word erased wherever it occurs; a Latin letter left over
      // is untranslated text.
      std::string rest = text;
      for (const auto& w : allowed)
        for (auto at = rest.find(w); at != std::string::npos; at = rest.find(w)) rest.erase(at, w.size());
      // The cast matters because the bytes of Chinese UTF-8 text can be negative as char, and
      // isalpha is undefined for such values.
      EXPECT_TRUE(std::none_of(rest.begin(), rest.end(), [](char ch) { return std::isalpha((unsigned char)ch); }))
          << row.title << ": " << text;
    }
  }
  EXPECT_EQ(fx.titles("import").size(), 2u) << "the English tags are still found";
  EXPECT_EQ(fx.titles("Theme"), (std::vector<std::string>{"切换深浅主题"}));
}

TEST(PaletteList, PrivacyMaskShowsMaskedRowsButMatchesStoredNames) {
  Fixture fx;
  // The address stands in the name, the host and the group, so a single unmasked field is enough
  // to fail the checks below.
  fx.host("192.0.2.10", "ops", "192.0.2.10", 22, "ops@192.0.2.10");
  fx.host("billing", "deploy", "203.0.113.5", 22, "财务");
  fx.rule("203.0.113.9 转发", 8443, "203.0.113.9", 443);
  fx.c->PrivacyMask = true;
  auto items = fx.list("@192.0.2");
  ASSERT_EQ(items.size(), 1u) << "found by the stored name";
  EXPECT_EQ(items[0].title.find("192.0.2"), std::string::npos) << items[0].title;
  EXPECT_EQ(items[0].subtitle.find("192.0.2"), std::string::npos) << items[0].subtitle;
  EXPECT_EQ(items[0].subtitle.find("ops"), std::string::npos) << items[0].subtitle;
  items = fx.list("@billing");
  ASSERT_EQ(items.size(), 1u);
  // Masking leaves a name without an address readable; only the address in the subtitle has to go.
  EXPECT_EQ(items[0].title, "连接 billing");
  EXPECT_EQ(items[0].subtitle.find("203.0.113"), std::string::npos);
  items = fx.list(":203.0.113.9");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title.find("203.0.113.9"), std::string::npos) << items[0].title;
  EXPECT_EQ(items[0].subtitle.find("203.0.113.9"), std::string::npos) << items[0].subtitle;
}

TEST(PaletteList, ConditionalCommands) {
  Fixture fx;
  // Rebuilds the list on each call, so every check sees the controller as it is at that moment.
  auto has = [&](const std::string& t) {
    auto ts = fx.titles(">");
    return std::find(ts.begin(), ts.end(), t) != ts.end();
  };
  EXPECT_FALSE(has("处理同步冲突"));
  fx.c->Desk->SyncSettings.ConflictCount = 2;
  EXPECT_TRUE(has("处理同步冲突"));
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "t1";
  fx.c->Sessions.push_back(tab);
  // Index 0 is the hub, so 1 selects the only session.
  fx.c->ActiveTabIdx = 1;
  EXPECT_TRUE(has("切换专注模式"));
  EXPECT_TRUE(has("AI 行内生成命令"));
  // A window that does nothing but report itself as visible and not destroyed, so the tab it is
  // attached to counts as detached.
  struct Gone : Window {
    void Invalidate() override {}
    void Show() override {}
    void Hide() override {}
    void Focus() override {}
    bool Visible() const override { return true; }
    bool Minimized() const override { return false; }
    bool Destroyed() const override { return false; }
    void Destroy() override {}
    void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
  };
  // The controller holds the same tab object through its shared pointer, so this takes effect
  // without storing the tab again.
  tab->DetachedWin = std::make_shared<Gone>();
  EXPECT_FALSE(has("切换专注模式")) << "a tab in its own window";
  EXPECT_FALSE(has("AI 行内生成命令"));
}

TEST(PaletteKeys, CursorStaysOnDrawnRowsAndEnterRunsThem) {
  Fixture fx;
  for (int i = 0; i < 30; ++i) fx.host("srv-" + std::to_string(i), "u", "192.0.2." + std::to_string(i), 22);
  auto& c = *fx.c;
  OpenCommandPalette(c);
  auto items = fx.list("@srv");
  ASSERT_EQ(items.size(), 30u);
  std::vector<int> ran;
  // Replaces the connect actions with recorders, so Enter shows which row ran without opening a
  // connection. The index is captured by value, one per row.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].run = [&ran, i] { ran.push_back(int(i)); };
  // Far more presses than drawn rows: the cursor stops at 11, the last of twelve, without
  // wrapping, and the key still counts as handled.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(paletteKey(c, items, PaletteKey::Down));
  EXPECT_EQ(c.CmdPaletteCursor, 11) << "the last drawn row";
  EXPECT_TRUE(paletteKey(c, items, PaletteKey::Up));
  EXPECT_EQ(c.CmdPaletteCursor, 10);
  c.CmdPaletteCursor = 29;  // set from outside: clamped in the next frame
  clampPaletteCursor(c, items.size());
  EXPECT_EQ(c.CmdPaletteCursor, 11);
  EXPECT_TRUE(paletteKey(c, items, PaletteKey::Enter));
  EXPECT_EQ(ran, std::vector<int>{11});
  EXPECT_FALSE(c.CmdPaletteOpen);
  EXPECT_TRUE(paletteState(c).Query.empty());

  // The list shrinks under the cursor.
  c.CmdPaletteCursor = 7;
  clampPaletteCursor(c, 3);
  EXPECT_EQ(c.CmdPaletteCursor, 2);
  // Two presses reach row 0 from row 2; the other two must leave it there rather than wrap or go
  // negative.
  for (int i = 0; i < 4; ++i) paletteKey(c, items, PaletteKey::Up);
  EXPECT_EQ(c.CmdPaletteCursor, 0);

  // Nothing matches: Enter is handled, nothing runs, the palette stays open.
  OpenCommandPalette(c);
  paletteState(c).Query = "zzz";
  ran.clear();
  EXPECT_TRUE(paletteKey(c, {}, PaletteKey::Enter));
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(c.CmdPaletteOpen);
  EXPECT_EQ(paletteState(c).Query, "zzz");
  // With no rows the cursor must become 0, not the -1 that "last row" would give.
  clampPaletteCursor(c, 0);
  EXPECT_EQ(c.CmdPaletteCursor, 0);
}

// A host row connects the host as it is stored when the row runs, and a
// host removed since the list was built is not connected.
TEST(PaletteList, HostRowsConnectTheStoredHostByID) {
  Fixture fx;
  auto& c = *fx.c;
  fx.host("srv-a", "u", "192.0.2.1", 22);
  fx.host("srv-x", "u", "192.0.2.2", 22);
  auto items = fx.list("@srv");
  ASSERT_EQ(items.size(), 2u);
  // Connecting leaves a trace either way: a new session or an error message. Neither is reset
  // here, so the removed host has to be tried first.
  auto acted = [&] { return c.Sessions.size() > 0 || !c.VaultErrorMsg.empty(); };

  c.Connections.erase(c.Connections.begin() + 1);
  items[1].run();
  EXPECT_FALSE(acted()) << "a removed host is not connected";

  c.Connections[0].Name = "srv-b";
  items[0].run();
  EXPECT_TRUE(acted());
  // The attempt may have ended in the error message instead, so the name is checked only when a
  // session exists.
  if (!c.Sessions.empty()) {
    EXPECT_EQ(c.Sessions.front()->ConnCfg.Name, "srv-b");
  }
}

struct PaletteView : ::testing::Test {
  Fixture fx;
  HeadlessUI ui{1200, 800};
  // Draws nothing once the palette is closed, so frames after a close do not bring the dialog
  // back.
  HeadlessUI::DrawFn draw() {
    return [this](Frame& f) {
      if (fx.c->CmdPaletteOpen) renderCommandPaletteModal(*fx.c, f, kPal);
    };
  }
};

TEST_F(PaletteView, TwelveRowsDrawnAndKeysRunTheShownRow) {
  auto& c = *fx.c;
  InstallCommandPalette(c, {});
  OpenCommandPalette(c);
  paletteState(c).Query = ">";
  // The input asks for the keyboard focus while it is inactive; the extra frames let that request
  // take effect before the focus is checked.
  ui.Frames(3, draw());
  for (int i = 0; i < 12; ++i) EXPECT_NE(ui.registry.Find("ws-cp-r-" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(ui.registry.Find("ws-cp-r-12"), nullptr) << "15 commands, 12 drawn";
  ASSERT_NE(ui.registry.Find("ws-cp-in"), nullptr);
  EXPECT_TRUE(ui.registry.Find("ws-cp-in")->Focused);
  // Each press is followed by a frame with the key up.
  auto press = [&](ImGuiKey k) {
    // Enter is read without key repeat and the arrows with it, so without a release in between, a
    // second press of the same key would look like one long hold.
    ui.Press(k, draw());
    ui.Frame(draw());
  };
  for (int i = 0; i < 20; ++i) press(ImGuiKey_DownArrow);
  EXPECT_EQ(c.CmdPaletteCursor, 11);
  press(ImGuiKey_UpArrow);
  EXPECT_EQ(c.CmdPaletteCursor, 10);
  press(ImGuiKey_DownArrow);
  press(ImGuiKey_Enter);  // row 12: "配置 AI 模型"
  EXPECT_FALSE(c.CmdPaletteOpen);
  EXPECT_TRUE(paletteState(c).Query.empty());
  EXPECT_TRUE(c.SettingsOpen);
  EXPECT_EQ(c.SettingsPage, SettingsPageKey::AI);
}

TEST_F(PaletteView, PillsCloseButtonAndEsc) {
  auto& c = *fx.c;
  fx.demo();
  OpenCommandPalette(c);
  ui.Frames(2, draw());
  ASSERT_TRUE(ui.Click("ws-cp-seg-2", draw()));
  EXPECT_EQ(paletteState(c).Query, ":");
  // The pill ends the input's edit so that it shows the new text. These frames let it take the
  // focus back and put the caret after the ":", where the typed digits must go.
  ui.Frames(2, draw());
  EXPECT_NE(ui.registry.Find("ws-cp-r-1"), nullptr);
  EXPECT_EQ(ui.registry.Find("ws-cp-r-2"), nullptr) << "two forward rules";
  // Typing goes after the pill's prefix.
  ImGui::GetIO().AddInputCharactersUTF8("8080");
  ui.Frames(2, draw());
  EXPECT_EQ(paletteState(c).Query, ":8080");
  EXPECT_NE(ui.registry.Find("ws-cp-r-0"), nullptr);
  EXPECT_EQ(ui.registry.Find("ws-cp-r-1"), nullptr);
  // Esc keeps the query; the next opening shows it with the first row lit.
  c.CmdPaletteCursor = 1;
  // Esc closes through the modal's open flag, not through closeCommandPalette, which would empty
  // the query. The search bar also restores the text that the input itself would revert.
  ui.Press(ImGuiKey_Escape, draw());
  EXPECT_FALSE(c.CmdPaletteOpen);
  EXPECT_EQ(paletteState(c).Query, ":8080") << "Esc keeps what was typed";
  OpenCommandPalette(c);
  EXPECT_EQ(c.CmdPaletteCursor, 0);
  ui.Frames(2, draw());
  ASSERT_TRUE(ui.Click("command-close", draw()));
  EXPECT_FALSE(c.CmdPaletteOpen);
  EXPECT_TRUE(paletteState(c).Query.empty());
}

TEST_F(PaletteView, ClickOnARowRunsIt) {
  auto& c = *fx.c;
  OpenCommandPalette(c);
  paletteState(c).Query = ">密钥与凭据";
  ui.Frames(3, draw());
  // The query leaves the wanted command as row 0. The click is acted on after the dialog is drawn,
  // and its action selects the hub's section 1.
  ASSERT_TRUE(ui.Click("ws-cp-r-0", draw()));
  EXPECT_FALSE(c.CmdPaletteOpen);
  EXPECT_EQ(c.HubSection, 1);
  EXPECT_EQ(c.ActiveTabIdx, 0);
}

TEST_F(PaletteView, StaysInPlaceAsTheResultsChange) {
  auto& c = *fx.c;
  InstallCommandPalette(c, {});
  OpenCommandPalette(c);
  // Negative means not measured yet; the first query sets the position that the others must keep.
  float top = -1;
  // The list's height changes with the results: twelve drawn rows need 12 + 12 * 38 + 11 * 2 = 490
  // px and are cut to 320, one row needs 50 and none 12. A dialog centred by its current height
  // would move.
  for (const char* q : {">", ">密钥与凭据", ">no such command", ""}) {
    SCOPED_TRACE(q);
    paletteState(c).Query = q;
    ui.Frames(3, draw());
    const auto* in = ui.registry.Find("ws-cp-in");
    ASSERT_NE(in, nullptr);
    if (top < 0) top = in->Min.y;
    EXPECT_EQ(in->Min.y, top);
  }
}

}  // namespace
}  // namespace workspace
