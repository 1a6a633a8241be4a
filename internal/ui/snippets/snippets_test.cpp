#include "internal/ui/snippets/snippets.h"

#include <gtest/gtest.h>

#include "internal/storage/store.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using testsupport::HeadlessUI;
using testsupport::PumpUntil;
using testsupport::TempDir;

const theme::Palette kPal = theme::WorkspacePalette(true, "glacier");

core::Snippet snip(std::string id, std::string cat, std::string title, std::string tmpl, bool confirm = false,
                   bool autoEnter = false) {
  core::Snippet s;
  s.ID = std::move(id);
  s.Category = std::move(cat);
  s.Title = std::move(title);
  s.Template = std::move(tmpl);
  s.RequireConfirm = confirm;
  s.AutoEnter = autoEnter;
  return s;
}

SnippetTargetSession target(std::string id, bool connected, bool broadcast = false, bool active = false) {
  SnippetTargetSession t;
  t.ID = id;
  t.Title = "tab " + id;
  t.Endpoint = "ops@192.0.2.1";
  t.Connected = connected;
  t.InBroadcast = broadcast;
  t.IsActive = active;
  return t;
}

class FakeWindow final : public Window {
 public:
  int invalidations = 0;
  bool destroyed = false;
  void Invalidate() override { invalidations++; }
  void Show() override {}
  void Hide() override {}
  void Focus() override {}
  bool Visible() const override { return !destroyed; }
  bool Minimized() const override { return false; }
  bool Destroyed() const override { return destroyed; }
  void Destroy() override { destroyed = true; }
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
};

// ---- library filter and categories ----

TEST(SnippetLibrary, FilterByTrimmedCategoryAndCaseInsensitiveSearch) {
  const std::vector<core::Snippet> all = {
      snip("a", " ops ", "Disk usage", "df -h"),
      snip("b", "ops", "Tail logs", "journalctl -n {{lines=100}}"),
      snip("c", "  ", "Uptime", "uptime"),
      snip("d", "网络", "Ping", "ping -c 3 {{host}}"),
  };
  struct Case {
    std::string category, query;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"a", "b", "c", "d"}},
      {"ops", "", {"a", "b"}},  // " ops " matches the pill of its trimmed name
      {"", "  DISK ", {"a"}},   // title, trimmed and case-insensitive
      {"", "JOURNAL", {"b"}},   // template
      {"", "网络", {"d"}},      // category
      {"ops", "ping", {}},      // both must hold
      {"nothing", "", {}},
  };
  for (const auto& tc : cases) {
    SnippetDrawerState st;
    st.ActiveCategory = tc.category;
    st.Query = tc.query;
    std::vector<std::string> got;
    for (const auto& s : st.FilterSnippets(all)) got.push_back(s.ID);
    EXPECT_EQ(got, tc.want) << "category=" << tc.category << " query=" << tc.query;
  }
  // Blank categories are listed under "全部" only; spaces do not make a
  // second pill; byte order puts Latin before Chinese.
  EXPECT_EQ(snippetCategories(all), (std::vector<std::string>{"", "ops", "网络"}));
}

// ---- editor ----

TEST(SnippetEditor, OpensFromTheFilterAndChecksTitleBeforeTemplate) {
  SnippetDrawerState st;
  st.ActiveCategory = "ops";
  st.FormError = "old";
  st.OpenNewEditor();
  EXPECT_TRUE(st.Open && st.EditorOpen);
  EXPECT_EQ(st.FormCategory, "ops");
  EXPECT_TRUE(st.EditingID.empty() && st.FormTitle.empty() && st.FormTemplate.empty());
  EXPECT_FALSE(st.FormRequireConfirm || st.FormAutoEnter);
  EXPECT_EQ(st.FormError, "");

  std::vector<core::Snippet> saved;
  SnippetPanelCallbacks cb;
  cb.OnSave = [&](const core::Snippet& s) { saved.push_back(s); };
  struct Case {
    std::string title, tmpl, wantErr;
  } cases[] = {
      {"   ", "", "请填写标题"},  // the title is checked first
      {"x", "  \t ", "请填写命令模板"},
      {"", "ls", "请填写标题"},
  };
  for (const auto& tc : cases) {
    st.FormTitle = tc.title;
    st.FormTemplate = tc.tmpl;
    saveSnippetEditor(st, cb);
    EXPECT_EQ(st.FormError, tc.wantErr);
  }
  EXPECT_TRUE(saved.empty());

  // An edit keeps the fields the form does not show; the template is saved
  // as typed, category and title trimmed.
  core::Snippet base = snip("snip_1", "db", "Old", "x");
  base.SortOrder = 7;
  base.UpdatedAt = 1234;
  st.OpenEditEditor(base);
  st.FormCategory = "  db2 ";
  st.FormTitle = " New ";
  st.FormTemplate = "  ls {{dir=/tmp}}  ";
  st.FormAutoEnter = true;
  saveSnippetEditor(st, cb);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(st.FormError, "");
  EXPECT_EQ(saved[0].ID, "snip_1");
  EXPECT_EQ(saved[0].Category, "db2");
  EXPECT_EQ(saved[0].Title, "New");
  EXPECT_EQ(saved[0].Template, "  ls {{dir=/tmp}}  ");
  EXPECT_TRUE(saved[0].AutoEnter);
  EXPECT_FALSE(saved[0].RequireConfirm);
  EXPECT_EQ(saved[0].SortOrder, 7);
  EXPECT_EQ(saved[0].UpdatedAt, 1234);
  EXPECT_TRUE(st.EditorOpen);  // until the save's result closes it

  // Closing keeps the query, the filter and the form for the next opening.
  st.Query = "q";
  st.dismiss();
  EXPECT_FALSE(st.Open || st.EditorOpen || st.RunModalOpen);
  EXPECT_EQ(st.Query, "q");
  EXPECT_EQ(st.ActiveCategory, "ops");
  EXPECT_EQ(st.FormTitle, " New ");
}

// ---- run view ----

TEST(SnippetRun, FirstTargetsFollowBroadcastWithTwoOrMoreMembers) {
  struct Case {
    const char* name;
    std::vector<SnippetTargetSession> targets;
    std::vector<std::string> want;
  } cases[] = {
      {"one broadcast member: the active one", {target("t1", true, true), target("t2", true, false, true)}, {"t2"}},
      {"two broadcast members: both, active or not",
       {target("t1", true, true), target("t2", true, false, true), target("t3", true, true)},
       {"t1", "t3"}},
      {"disconnected members do not count",
       {target("t1", true, true), target("t2", false, true), target("t3", true, false, true)},
       {"t3"}},
      {"broadcast off", {target("t1", true), target("t2", true, false, true)}, {"t2"}},
      {"on the hub", {target("t1", true), target("t2", true)}, {}},
  };
  for (const auto& tc : cases) {
    SnippetDrawerState st;
    st.DangerAck = true;
    st.PrepareRun(snip("s", "", "t", "echo {{a}}"), tc.targets);
    EXPECT_TRUE(st.Open && st.RunModalOpen) << tc.name;
    EXPECT_FALSE(st.DangerAck) << tc.name;
    EXPECT_EQ(st.SelectedTargetIDs(tc.targets), tc.want) << tc.name;
  }
}

TEST(SnippetRun, RenderingDefaultsAndConfirmation) {
  SnippetDrawerState st;
  st.PrepareRun(snip("s", "", "t", "ls {{ dir=/var/log }} {{n}} {{dir}}|{{flag=-a}}"), {});
  EXPECT_EQ(st.ParamValues, (std::map<std::string, std::string>{{"dir", "/var/log"}, {"flag", "-a"}, {"n", ""}}));
  EXPECT_EQ(st.RenderedCommand(), "ls /var/log  /var/log|-a");
  st.ParamValues["dir"] = "   ";                           // spaces fall back to the default
  st.ParamValues["n"] = " 5 ";                             // a value is inserted as typed
  EXPECT_EQ(st.RenderedCommand(), "ls /var/log  5  |-a");  // the second {{dir}} has no default
  EXPECT_FALSE(st.NeedsDangerConfirmation());
  // A parameter value can make the rendered command dangerous.
  st.ParamValues["dir"] = "/; rm -rf /";
  EXPECT_TRUE(st.NeedsDangerConfirmation());

  SnippetDrawerState confirm;
  confirm.PrepareRun(snip("s", "", "t", "uptime", true), {});
  EXPECT_TRUE(confirm.NeedsDangerConfirmation());
  confirm.leaveRun();
  EXPECT_FALSE(confirm.NeedsDangerConfirmation());
  EXPECT_EQ(confirm.RenderedCommand(), "");
}

TEST(SnippetRun, ADisconnectedChoiceLeavesAndWithdrawsTheAcknowledgement) {
  SnippetDrawerState st;
  std::vector<SnippetTargetSession> targets = {target("t1", true, true), target("t2", true, true)};
  st.PrepareRun(snip("s", "", "t", "reboot", true), targets);
  st.DangerAck = true;
  keepLiveRunTargets(st, targets);
  EXPECT_TRUE(st.DangerAck);
  targets[1].Connected = false;
  keepLiveRunTargets(st, targets);
  EXPECT_FALSE(st.DangerAck);
  EXPECT_EQ(st.TargetSessionIDs, (std::map<std::string, bool>{{"t1", true}}));
}

// ---- the Controller's side ----

struct Fixture {
  TempDir dir{"velmora-snippets"};
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  ~Fixture() {
    if (c) c->Close();
  }
  SessionTabPtr tab(const std::string& id, bool connected = true) {
    auto t = std::make_shared<SessionTab>();
    t->ID = id;
    t->Title = "tab " + id;
    t->IsLocal = true;
    t->State = connected ? SessionState::Connected : SessionState::Disconnected;
    t->Term = widgets::Terminal::NewDetached({});
    c->Sessions.push_back(t);
    return t;
  }
  void pump() { c->UI.Drain(); }
  std::string lastToast() const { return c->Toasts.empty() ? std::string() : c->Toasts.front().Text; }
};

TEST(SnippetExecute, SendsTypedInputWithACarriageReturnOnlyWhenMissing) {
  struct Case {
    std::string text;
    bool autoEnter;
    std::string want;
  } cases[] = {
      {"uptime", true, "uptime\r"},
      {"uptime\n", true, "uptime\n"},
      {"uptime\r", true, "uptime\r"},
      {"uptime", false, "uptime"},
      {"echo a\necho b", false, "echo a\necho b"},  // input, not a paste: no bracketing
  };
  for (const auto& tc : cases) {
    Fixture fx;
    auto t1 = fx.tab("t1"), t2 = fx.tab("t2"), off = fx.tab("off", false);
    ExecuteSnippetOnSessions(*fx.c, tc.text, tc.autoEnter, {"t1", "off", "", "t2", "gone"});
    EXPECT_EQ(t1->Term->TakeOutput(), tc.want);
    EXPECT_EQ(t2->Term->TakeOutput(), tc.want);
    EXPECT_EQ(off->Term->TakeOutput(), "");
    fx.pump();
    EXPECT_EQ(fx.lastToast(), "已发送至 2 个会话");
    const auto& h = connectState(*fx.c).History;
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries.back(), tc.text);
    EXPECT_EQ(fx.c->CommandHistIdx, -1);
  }
}

TEST(SnippetExecute, BlankOrNoLiveTargetRecordsNothing) {
  Fixture fx;
  auto t1 = fx.tab("t1");
  auto closed = fx.tab("closed");
  closed->Term->Close();
  ExecuteSnippetOnSessions(*fx.c, "  \n ", true, {"t1"});
  fx.pump();
  EXPECT_EQ(t1->Term->TakeOutput(), "");
  EXPECT_TRUE(fx.c->Toasts.empty());

  ExecuteSnippetOnSessions(*fx.c, "ls", true, {"closed"});
  fx.pump();
  EXPECT_EQ(fx.lastToast(), "没有已连接的目标会话");
  EXPECT_TRUE(connectState(*fx.c).History.entries.empty());
}

TEST(SnippetExecute, HistoryKeepsRepeatsAndTheNewest100) {
  Fixture fx;
  fx.tab("t1");
  ExecuteSnippetOnSessions(*fx.c, "same", false, {"t1"});
  ExecuteSnippetOnSessions(*fx.c, "same", false, {"t1"});
  fx.pump();
  EXPECT_EQ(connectState(*fx.c).History.entries, (std::vector<std::string>{"same", "same"}));
  for (int i = 0; i < 99; i++) ExecuteSnippetOnSessions(*fx.c, "cmd " + std::to_string(i), false, {"t1"});
  fx.pump();
  const auto& e = connectState(*fx.c).History.entries;
  ASSERT_EQ(e.size(), 100u);
  EXPECT_EQ(e.front(), "same");  // the first of the two went
  EXPECT_EQ(e.back(), "cmd 98");
}

TEST(SnippetStore, SaveReloadsTheListAndClosesTheEditor) {
  Fixture fx;
  auto& d = snippetsState(*fx.c).Drawer;
  d.OpenNewEditor();
  const auto before = fx.c->Snippets.size();
  SaveSnippetAsync(*fx.c, snip("", "ops", "Disk", "df -h {{path=/}}"));
  EXPECT_TRUE(d.Busy);
  SaveSnippetAsync(*fx.c, snip("", "ops", "Twice", "ls"));  // ignored while busy
  ASSERT_TRUE(PumpUntil(fx.c->UI, [&] { return !d.Busy; }));
  EXPECT_FALSE(d.EditorOpen);
  EXPECT_EQ(d.FormError, "");
  EXPECT_EQ(fx.lastToast(), "保存片段成功");
  ASSERT_EQ(fx.c->Snippets.size(), before + 1);
  auto listed = fx.c->Store->ListSnippets(core::Context::Background());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, fx.c->Snippets);

  const std::string id = [&] {
    for (const auto& s : fx.c->Snippets)
      if (s.Title == "Disk") return s.ID;
    return std::string();
  }();
  ASSERT_FALSE(id.empty());
  DeleteSnippetAsync(*fx.c, id);
  ASSERT_TRUE(PumpUntil(fx.c->UI, [&] { return !d.Busy; }));
  EXPECT_EQ(fx.lastToast(), "删除片段成功");
  EXPECT_EQ(fx.c->Snippets.size(), before);
}

TEST(SnippetStore, AFailureKeepsTheViewAndMasksTheReason) {
  for (bool mask : {true, false}) {
    Fixture fx;
    fx.c->PrivacyMask = mask;
    auto& d = snippetsState(*fx.c).Drawer;
    d.OpenNewEditor();
    const auto before = fx.c->Snippets;
    changeSnippetsAsync(*fx.c, "保存片段",
                        [](const core::Context&) -> core::Result<std::function<void(std::vector<core::Snippet>&)>> {
                          return core::Fail("upload to https://ops:hunter2@store.example/db failed");
                        });
    ASSERT_TRUE(PumpUntil(fx.c->UI, [&] { return !d.Busy; }));
    const std::string want =
        mask ? "保存片段失败" : "保存片段失败：upload to https://ops:[REDACTED]@store.example/db failed";
    EXPECT_EQ(d.FormError, want);
    EXPECT_EQ(fx.lastToast(), want);
    EXPECT_EQ(fx.c->Toasts.front().Kind, ToastKind::Error);
    EXPECT_TRUE(d.EditorOpen);
    EXPECT_EQ(fx.c->Snippets, before);
  }
}

TEST(SnippetStore, ASaveWhoseReloadFailsIsReportedSavedAndCannotBeStoredTwice) {
  Fixture fx;
  auto& d = snippetsState(*fx.c).Drawer;
  d.OpenNewEditor();
  d.FormTitle = "Disk";
  d.FormTemplate = "df -h";
  storage::Store* store = fx.c->Store.get();
  // The store takes the snippet, then its table can no longer be read.
  changeSnippetsAsync(
      *fx.c, "保存片段",
      [store](const core::Context& ctx) -> core::Result<std::function<void(std::vector<core::Snippet>&)>> {
        auto saved = store->SaveSnippet(ctx, snip("", "ops", "Disk", "df -h"));
        if (!saved) return std::unexpected(saved.error());
        if (auto r = store->db().Exec(ctx, "ALTER TABLE snippets RENAME TO snippets_away"); !r)
          return std::unexpected(r.error());
        return [stored = *saved](std::vector<core::Snippet>& list) { list.push_back(stored); };
      });
  ASSERT_TRUE(PumpUntil(fx.c->UI, [&] { return !d.Busy; }));
  EXPECT_FALSE(d.EditorOpen);  // no second save of the same new snippet
  EXPECT_TRUE(d.FormError.starts_with("刷新片段列表失败："));
  EXPECT_NE(d.FormError.find("no such table"), std::string::npos) << d.FormError;
  EXPECT_EQ(fx.c->Toasts.front().Kind, ToastKind::Success);
  EXPECT_TRUE(fx.lastToast().starts_with("保存片段成功，但刷新片段列表失败"));
  ASSERT_FALSE(fx.c->Snippets.empty());
  EXPECT_EQ(fx.c->Snippets.back().Title, "Disk");
  auto rows = store->db().Query(core::Context::Background(), "SELECT COUNT(*) FROM snippets_away WHERE title = 'Disk'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(storage::AsInt64((*rows)[0][0]), 1);  // stored once
}

TEST(SnippetWindows, TheDrawerMovesBetweenWindowsAndFollowsAClosedOne) {
  Fixture fx;
  auto& c = *fx.c;
  auto mainWin = std::make_shared<FakeWindow>();
  c.Win = mainWin;
  auto popped = fx.tab("pop");
  auto popWin = std::make_shared<FakeWindow>();
  popped->DetachedWin = popWin;
  auto& st = snippetsState(c);
  c.ShowTransfers = true;
  c.CmdPaletteOpen = true;

  toggleSnippetsModal(c, nullptr);  // Ctrl+J in the main window
  EXPECT_TRUE(st.Drawer.Open);
  EXPECT_FALSE(c.ShowTransfers || c.CmdPaletteOpen);
  EXPECT_EQ(snippetsWindowOwner(c), nullptr);
  st.Drawer.Query = "kept";
  st.Drawer.PrepareRun(snip("s", "", "t", "ls"), {});

  toggleSnippetsModal(c, popped);  // Ctrl+J in the pop-out window moves it
  EXPECT_TRUE(st.Drawer.Open && st.Drawer.RunModalOpen);
  EXPECT_EQ(st.Drawer.Query, "kept");
  EXPECT_EQ(snippetsWindowOwner(c), popped);
  EXPECT_EQ(mainWin->invalidations, 1);  // the main window drops it

  popWin->destroyed = true;  // the owner's window closes: the main window shows it
  EXPECT_EQ(snippetsWindowOwner(c), nullptr);
  popWin->destroyed = false;

  toggleSnippetsModal(c, popped);  // Ctrl+J again in that window closes it
  EXPECT_FALSE(st.Drawer.Open || st.Drawer.RunModalOpen);
  EXPECT_EQ(st.owner, nullptr);

  // Nothing opens, closes or moves while a store change runs.
  openSnippetsFor(c, nullptr);
  st.Drawer.Busy = true;
  toggleSnippetsModal(c, nullptr);
  EXPECT_TRUE(st.Drawer.Open);
  openSnippetsFor(c, popped);
  EXPECT_EQ(st.owner, nullptr);
  st.Drawer.Busy = false;
}

TEST(SnippetWindows, TargetsAreTheTabsWithTheirLiveState) {
  Fixture fx;
  auto& c = *fx.c;
  auto t1 = fx.tab("t1"), t2 = fx.tab("t2", false);
  t2->IsLocal = false;
  t2->ConnCfg.Username = "ops";
  t2->ConnCfg.Host = "192.0.2.7";
  t2->ConnCfg.Port = 2222;
  t1->InBroadcast = t2->InBroadcast = true;
  auto ts = snippetTargets(c, t1);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].Endpoint, "local");
  EXPECT_TRUE(ts[0].Connected && ts[0].IsActive);
  EXPECT_FALSE(ts[0].InBroadcast);  // broadcast mode is off
  EXPECT_EQ(ts[1].Endpoint, "ops@192.0.2.7:2222");
  EXPECT_FALSE(ts[1].Connected || ts[1].IsActive);
  c.BroadcastMode = true;
  c.PrivacyMask = true;
  ts = snippetTargets(c, nullptr);
  EXPECT_TRUE(ts[0].InBroadcast && !ts[0].IsActive);
  EXPECT_EQ(ts[1].Endpoint.find("192.0.2.7"), std::string::npos) << ts[1].Endpoint;
}

// ---- views ----

struct View {
  SnippetDrawerState st;
  SnippetPanelCallbacks cb;
  HeadlessUI ui;
  int closed = 0;
  std::vector<std::tuple<std::string, bool, std::vector<std::string>>> executed;
  std::vector<std::string> deleted;

  explicit View(float w = 1200, float h = 800) : ui(w, h) {
    cb.Palette = kPal;
    cb.OnSave = [](const core::Snippet&) {};
    cb.OnDelete = [this](const std::string& id) { deleted.push_back(id); };
    cb.OnExecute = [this](const std::string& t, bool a, const std::vector<std::string>& ids) {
      executed.emplace_back(t, a, ids);
    };
    cb.OnClose = [this] { closed++; };
    st.Open = true;
  }
  HeadlessUI::DrawFn draw() {
    // Inside a modal layer, as the windows draw their dialogs.
    return [this](Frame& f) {
      beginModalLayer();
      RenderSnippetsModal(f, &st, cb);
      endModalLayer();
    };
  }
  // Enough frames for the dialog's size and the cards' entrance to settle.
  void frames(int n = 20) { ui.Frames(n, draw()); }
  bool click(std::string_view key) { return ui.Click(key, draw()); }
  const ElementRecord* find(std::string_view key) { return ui.registry.Find(key); }
  std::vector<const ElementRecord*> all(std::string_view key) {
    std::vector<const ElementRecord*> out;
    for (const auto& e : ui.registry.Elements)
      if (e.Key == key) out.push_back(&e);
    return out;
  }
  std::vector<std::string> badges() {
    std::vector<std::string> out;
    for (const auto* e : all("badge")) out.push_back(e->Text);
    return out;
  }
};

TEST(SnippetViews, LibraryEmptyTextsRowsAndBadges) {
  View v;
  v.frames();
  ASSERT_TRUE(v.find("snippets-empty"));
  EXPECT_EQ(v.find("snippets-empty")->Text, "还没有命令片段");

  v.cb.Snippets = {snip("dup", " ", "One", "tail -n {{n=5}} {{file}} {{n}}", true, true),
                   snip("dup", "ops", "Two", "uptime"), snip("", "ops", "No id", "ls")};
  v.frames();
  EXPECT_EQ(v.all("run").size(), 3u);  // both rows of the repeated id
  EXPECT_EQ(v.badges(), (std::vector<std::string>{"未分类", "需确认", "自动回车", "2 个参数", "ops", "ops"}));
  const auto dels = v.all("delete");
  ASSERT_EQ(dels.size(), 3u);
  EXPECT_FALSE(dels[0]->Disabled);
  EXPECT_TRUE(dels[2]->Disabled);  // no id: cannot be deleted

  v.st.Query = "nothing at all";
  v.frames();
  EXPECT_EQ(v.find("snippets-empty")->Text, "没有匹配的片段");
  v.st.Query.clear();
  v.frames();

  ASSERT_TRUE(v.click("category:ops"));
  EXPECT_EQ(v.st.ActiveCategory, "ops");
  v.frames();
  EXPECT_EQ(v.all("run").size(), 2u);
  ASSERT_TRUE(v.click("snippets-new"));
  EXPECT_TRUE(v.st.EditorOpen);
  EXPECT_EQ(v.st.FormCategory, "ops");
}

TEST(SnippetViews, EditorShowsPlaceholdersAsTypedAndItsErrors) {
  View v;
  v.st.OpenNewEditor();
  v.st.FormTitle = " ";
  v.frames();
  ASSERT_TRUE(v.click("snippet-save"));
  v.frames();
  ASSERT_TRUE(v.find("snippet-form-error"));
  EXPECT_EQ(v.find("snippet-form-error")->Text, "请填写标题");
  v.st.FormTemplate = "ping {{host}} -c {{count=3}} {{host=x}}";
  v.frames();
  EXPECT_EQ(v.badges(), (std::vector<std::string>{"{{host}}", "{{count}}"}));
  ASSERT_TRUE(v.click("snippet-auto-enter"));
  EXPECT_TRUE(v.st.FormAutoEnter);
  ASSERT_TRUE(v.click("snippet-edit-back"));
  EXPECT_FALSE(v.st.EditorOpen);
  EXPECT_EQ(v.st.FormError, "");
}

TEST(SnippetViews, RunViewGatesExecutionAndLeavesAfterIt) {
  View v;
  v.cb.Targets = {target("t1", true, false, true), target("t2", true), target("t3", false)};
  const auto s = snip("s1", "", "Wipe", "rm -rf {{dir=/}}");
  v.cb.Snippets = {s};
  v.st.PrepareRun(s, v.cb.Targets);
  v.frames();
  const auto* exec = v.find("snippet-execute");
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->Text, "填入终端");
  EXPECT_TRUE(exec->Disabled);  // dangerous and not acknowledged
  ASSERT_TRUE(v.find("snippet-danger-ack"));
  EXPECT_EQ(v.find("target:t3")->Disabled, true);
  EXPECT_EQ(v.find("snippet-run-count")->Text, "已选 1 个会话");

  ASSERT_TRUE(v.click("snippet-danger-ack"));
  EXPECT_TRUE(v.st.DangerAck);
  ASSERT_TRUE(v.click("target:t2"));  // a target change unticks it
  EXPECT_FALSE(v.st.DangerAck);
  v.frames();
  EXPECT_EQ(v.find("snippet-run-count")->Text, "已选 2 个会话");
  ASSERT_TRUE(v.click("snippet-danger-ack"));
  v.frames();
  EXPECT_FALSE(v.find("snippet-execute")->Disabled);
  ASSERT_TRUE(v.click("snippet-execute"));
  ASSERT_EQ(v.executed.size(), 1u);
  EXPECT_EQ(std::get<0>(v.executed[0]), "rm -rf /");
  EXPECT_FALSE(std::get<1>(v.executed[0]));
  EXPECT_EQ(std::get<2>(v.executed[0]), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(v.st.Open);  // back in the library
  EXPECT_FALSE(v.st.RunModalOpen || v.st.RunningSnippet);

  // Nothing chosen: unavailable; a blank command: unavailable.
  v.cb.Targets.clear();
  v.st.PrepareRun(snip("s2", "", "Blank", "{{x}}", false, true), {});
  v.frames();
  EXPECT_EQ(v.find("snippet-execute")->Text, "执行");
  EXPECT_TRUE(v.find("snippet-execute")->Disabled);
  ASSERT_TRUE(v.find("snippet-targets-empty"));
}

TEST(SnippetViews, BusyKeepsTheDrawerOpenAndEscClosesItOtherwise) {
  View v;
  v.st.Busy = true;
  v.frames();
  ASSERT_TRUE(v.find("snippets-library-busy"));
  EXPECT_TRUE(v.find("snippets-close")->Disabled);
  EXPECT_TRUE(v.find("snippets-new")->Disabled);
  v.ui.Press(ImGuiKey_Escape, v.draw());
  v.frames();
  EXPECT_TRUE(v.st.Open);
  EXPECT_EQ(v.closed, 0);
  v.st.Busy = false;
  v.st.EditorOpen = true;
  v.frames();
  v.ui.Press(ImGuiKey_Escape, v.draw());
  EXPECT_FALSE(v.st.Open || v.st.EditorOpen);
  EXPECT_EQ(v.closed, 1);
}

TEST(SnippetViews, SmallLayoutMovesSearchAndRowButtons) {
  for (float width : {1200.0f, 600.0f}) {
    View v(width, 800);
    v.cb.Snippets = {snip("a", "ops", "Disk", "df -h")};
    v.frames(3);
    const auto* search = v.find("snippets-search");
    const auto* close = v.find("snippets-close");
    const auto* run = v.find("run");
    const auto* pill = v.find("category:");
    ASSERT_TRUE(search && close && run && pill);
    const bool small = width <= 600;
    EXPECT_EQ(search->Min.y > close->Max.y, small) << width;
    EXPECT_EQ(run->Max.y - run->Min.y >= 44, small) << width;
    EXPECT_EQ(pill->Max.y - pill->Min.y >= 44, small) << width;
    const auto badge = v.all("badge");
    ASSERT_FALSE(badge.empty());
    EXPECT_EQ(run->Min.y > badge[0]->Max.y, small) << width;  // under the text in the small layout
  }
}

}  // namespace
}  // namespace workspace
