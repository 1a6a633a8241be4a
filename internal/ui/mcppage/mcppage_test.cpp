/*
 * Tests the MCP settings page at three levels: the pure text functions, the background load, save
 * and audit query against real files in a temporary directory, and the drawn page in a headless
 * UI. Fixture supplies one controller, and PageView draws its state. Background results reach that
 * state through posted functions, so a test starts an action, checks the flags set at once, and
 * then pumps until the flag or value it waits for changes. Audit tests write the log through the
 * real logger, so the hash chain is genuine until a test alters it.
 */
#include "internal/ui/mcppage/mcppage.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the controller goes before the post queue and the
// directory it uses. Keep `dir` and `posts` declared above `c`.
struct Fixture {
  testsupport::TempDir dir;
  testsupport::PostQueue posts;
  std::shared_ptr<Controller> c;
  Fixture() { c = testsupport::NewTestController(dir, &posts); }
  ~Fixture() {
    // Closing in the destructor body happens while the members are all still alive.
    if (c) c->Close();
  }
  MCPSettingsState& s() { return mcpSettingsState(*c); }
  bool pumpUntil(const std::function<bool()>& done) { return testsupport::PumpUntil(c->UI, done); }
  // Has to name the same file as auditPath, since the tests write here and the queries read there.
  std::string log() const { return (dir.path() / "data" / "mcp-audit.jsonl").string(); }
  std::vector<std::string> toastTexts() const {
    std::vector<std::string> out;
    for (const auto& t : c->Toasts) out.push_back(t.Text);
    return out;
  }
  // Opens a second connection to the database file, so a test can change the schema behind the
  // store's back. A failed ASSERT leaves this helper, not the test that called it.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "data" / "velmora.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // sqlite3_free accepts null, which is what `err` stays when the statement succeeds.
    sqlite3_free(err);
    sqlite3_close(db);
  }
  void append(const std::string& host, const std::string& source, const std::string& summary, int exitCode = 0) {
    audit::Entry e;
    e.Source = source;
    e.Action = source == "ai" ? "terminal_send" : "run_command";
    e.Host = host;
    e.Summary = summary;
    e.ExitCode = exitCode;
    // Each record goes through a new logger on the same file. Four records appended this way still
    // verify as one chain in the query test.
    auto r = audit::NewLogger(log()).Append(e);
    ASSERT_TRUE(r) << r.error().Message();
  }
};

// Fills the switches by position, so a switch added to Settings needs a value here too or this no
// longer means all on.
mcp::Settings allOn() { return mcp::Settings{true, true, true, true, true}; }

// Covers escaping of backslashes, quotes, control characters and HTML-sensitive characters, and
// the argument list with and without a data directory.
TEST(MCPClientSnippet, PathsAreJSONStringsAndTheArgumentsFollowTheDataDirectory) {
  EXPECT_EQ(buildMCPClientSnippet(R"(C:\Apps\tool.exe)", R"(D:\data)"),
            "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"command\": \"C:\\\\Apps\\\\tool.exe\",\n"
            "      \"args\": [\"mcp\", \"serve\", \"--data-dir\", \"D:\\\\data\"]\n    }\n  }\n}");
  const std::string bare = buildMCPClientSnippet("/opt/velmora/velmora", "");
  // The bracket right after "serve" shows that the data directory flag is gone, not passed with an
  // empty value.
  EXPECT_NE(bare.find("\"args\": [\"mcp\", \"serve\"]\n"), std::string::npos) << bare;
  EXPECT_FALSE(bare.ends_with("\n"));
  // Odd characters stay inside their strings, and the text is JSON.
  const std::string odd = buildMCPClientSnippet("/home/a \"b\"/<x>&y/velmora", "/d\nq");
  EXPECT_NE(odd.find(R"("/home/a \"b\"/\u003cx\u003e\u0026y/velmora")"), std::string::npos) << odd;
  auto j = core::ParseJSON(odd);
  ASSERT_TRUE(j) << odd;
  const auto& server = (*j)["mcpServers"]["velmora"];
  EXPECT_EQ(server["command"], "/home/a \"b\"/<x>&y/velmora");
  EXPECT_EQ(server["args"], nlohmann::json({"mcp", "serve", "--data-dir", "/d\nq"}));
}

TEST(MCPAuditTime, RecordTimesReadInUTC) {
  // The offset rows cross a date boundary: 01:30:05 at +08:00 is 17:30:05 on the last day of
  // February, and 23:59:59 at -01:00 falls in the next year. The rows expecting an empty string
  // cover an impossible date, missing seconds, a missing zone, a dot without digits and plain
  // text.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-01T08:00:00Z", "03-01 08:00:00 UTC"},
      {"2026-12-15T07:46:38.5Z", "12-15 07:46:38 UTC"},
      {"2026-03-01T08:00:00.123456789Z", "03-01 08:00:00 UTC"},
      {"2026-03-01T01:30:05+08:00", "02-28 17:30:05 UTC"},
      {"2026-12-31T23:59:59-01:00", "01-01 00:59:59 UTC"},
      {"2026-02-30T08:00:00Z", ""},
      {"2026-03-01 08:00", ""},
      {"2026-03-01T08:00:00", ""},
      {"2026-03-01T08:00:00.Z", ""},
      {"yesterday", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(auditTimeText(in), want) << in;
}

TEST(MCPSettingsPage, SavesSkipBusyAndUnchangedStatesAndReachTheStore) {
  Fixture fx;
  auto& c = *fx.c;
  EXPECT_EQ(fx.s().Settings, mcp::Settings{});

  UpdateMCPSettingsAsync(c, mcp::Settings{});  // unchanged: nothing happens
  // The flag is set before the task starts, so checking it without pumping is enough to show that
  // no save began.
  EXPECT_FALSE(fx.s().BusySave);

  mcp::Settings on;
  on.Enabled = true;
  on.AllowExec = true;
  UpdateMCPSettingsAsync(c, on);
  EXPECT_TRUE(fx.s().BusySave);
  UpdateMCPSettingsAsync(c, allOn());  // ignored while the first save runs
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().BusySave; }));
  EXPECT_EQ(fx.s().Settings, on);
  // Exactly one toast: the call made during the save did not run later either.
  EXPECT_EQ(fx.toastTexts(), std::vector<std::string>{"MCP 设置已保存"});
  // Reads the store directly, because the page's copy alone would not show that the write
  // happened.
  auto stored = mcp::LoadSettings(core::Context::Background(), *c.Store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, on);

  // A failed write keeps the old switches and says so.
  fx.sql(
      "CREATE TRIGGER no_prefs BEFORE UPDATE ON preferences BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
      "CREATE TRIGGER no_new_prefs BEFORE INSERT ON preferences BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // With triggers on both INSERT and UPDATE the write aborts whichever one the store uses.
  UpdateMCPSettingsAsync(c, allOn());
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().BusySave; }));
  EXPECT_EQ(fx.s().Settings, on);
  auto texts = fx.toastTexts();
  // Searches the list instead of comparing it, as the toast of the first save may still be there.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "保存 MCP 设置失败"), texts.end());
}

TEST(MCPSettingsPage, AnUnreadableRecordLoadsAsNothingAllowed) {
  Fixture fx;
  auto& c = *fx.c;
  // Two switches are properly true and one has the wrong type. The whole record must be refused;
  // keeping the two good values would grant access from a damaged record.
  ASSERT_TRUE(c.Store->SetPreference(core::Context::Background(), storage::PrefMCPSettings,
                                     R"({"enabled":true,"allow_saved_credentials":true,"allow_exec":"yes"})"));
  // Starts from all on, so the reset can be seen. A fresh state already equals the expected result
  // and the wait would end at once.
  mcpSettingsState(c).Settings = allOn();
  LoadMCPSettingsAsync(c);
  EXPECT_FALSE(fx.s().ExecutablePath.empty());
  EXPECT_TRUE(fs::path(fx.s().ExecutablePath).is_absolute());
  EXPECT_TRUE(fs::path(fx.s().DataDir).is_absolute());
  ASSERT_TRUE(fx.pumpUntil([&] { return !(fx.s().Settings == allOn()); }));
  EXPECT_EQ(fx.s().Settings, mcp::Settings{});
  // No audit file yet: a valid, empty chain.
  EXPECT_TRUE(fx.s().AuditVerify.Valid);
  EXPECT_EQ(fx.s().AuditVerify.Count, 0);
}

TEST(MCPSettingsPage, AuditQueriesFilterExactlyAndTheNewestWins) {
  Fixture fx;
  auto& c = *fx.c;
  fx.append("db01", "cli", "uptime on db01");
  // The trailing space makes this a different host from "db01", which the exact filter must tell
  // apart.
  fx.append("db01 ", "mcp", "spaced host");
  fx.append("web", "ai", "ls");
  fx.append("db01", "mcp", "df -h", 3);

  RefreshAuditLogAsync(c, "  db01 \t");
  EXPECT_EQ(fx.s().AuditHostFilter, "db01");
  EXPECT_TRUE(fx.s().AuditLoading);
  RefreshAuditLogAsync(c, "web");  // started later: only its result shows
  // The older query does not clear AuditLoading, so this wait ends with the result for "web".
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().AuditLoading; }));
  c.Tasks.Wait();  // the older query's result arrives too, and is dropped
  // Waiting ends the tasks, but their posted results still have to run before the checks mean
  // anything.
  fx.posts.Drain();
  ASSERT_EQ(fx.s().AuditEntries.size(), 1u);
  EXPECT_EQ(fx.s().AuditEntries[0].Host, "web");
  EXPECT_TRUE(fx.s().AuditVerify.Valid);
  // The chain check counts the four records in the log, although the filter lets one through.
  EXPECT_EQ(fx.s().AuditVerify.Count, 4);

  RefreshAuditLogAsync(c, "db01");
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().AuditLoading; }));
  ASSERT_EQ(fx.s().AuditEntries.size(), 2u);  // newest first, "db01 " not matched
  EXPECT_EQ(fx.s().AuditEntries[0].Summary, "df -h");
  EXPECT_EQ(fx.s().AuditEntries[1].Summary, "uptime on db01");

  // A record changed in the middle: the chain check names it.
  {
    std::ifstream in(fx.log());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto at = all.find("spaced host");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same length and stays valid text inside its JSON string, so the line
    // still parses and the hash is what fails.
    all.replace(at, 6, "SPACED");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next query reads it.
    std::ofstream(fx.log(), std::ios::trunc) << all;
  }
  RefreshAuditLogAsync(c, "");
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().AuditLoading; }));
  EXPECT_FALSE(fx.s().AuditVerify.Valid);
  EXPECT_EQ(fx.s().AuditVerify.BrokenAtSeq, 2u);
  EXPECT_EQ(fx.s().AuditVerify.Reason, "entry hash mismatch");
  ASSERT_EQ(fx.s().AuditEntries.size(), 1u);  // only what verified before the break
  // A broken chain is a result of the check, not a read failure, so there is no error text.
  EXPECT_EQ(fx.s().AuditError, "");

  // A log that cannot be read.
  fs::remove(fx.log());
  // Removing the log would not be enough, since a missing file counts as a valid, empty chain. A
  // directory in its place makes the read itself fail.
  fs::create_directory(fx.log());
  RefreshAuditLogAsync(c, "");
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().AuditLoading; }));
  EXPECT_EQ(fx.s().AuditError, "读取审计日志失败");
}

TEST(MCPSettingsPage, RecordsShowMaskedHostsUnderThePrivacyFlag) {
  audit::Entry e;
  e.Host = "db01.internal";
  e.Summary = "uptime on db01.internal by token=abc";
  auto plain = auditEntryDisplay(e, false);
  EXPECT_EQ(plain.host, "db01.internal");
  EXPECT_EQ(plain.summary.find("db01.internal") != std::string::npos, true);
  auto masked = auditEntryDisplay(e, true);
  EXPECT_NE(masked.host, "db01.internal");
  // The mask contains the bullet character U+2022.
  EXPECT_NE(masked.host.find("\u2022"), std::string::npos) << masked.host;
  EXPECT_EQ(masked.summary.find("db01.internal"), std::string::npos) << masked.summary;
  // The summary carries the same masked form as the host field, so the two can still be matched by
  // eye.
  EXPECT_NE(masked.summary.find(masked.host), std::string::npos) << masked.summary;

  // The local host name is left readable under the privacy flag.
  e.Host = "localhost";
  e.Summary = "on localhost";
  EXPECT_EQ(auditEntryDisplay(e, true).host, "localhost");
  EXPECT_EQ(auditEntryDisplay(e, true).summary, "on localhost");
}

// The page as the settings dialog draws it.
struct PageView {
  Fixture& fx;
  testsupport::HeadlessUI ui{1000, 900};
  bool privacy = false;
  float height = 0;
  // The returned function captures this view, so the view must outlive it. Calling the renderer
  // directly goes past the installed page hook, so no audit query starts merely because the page
  // appears.
  testsupport::HeadlessUI::DrawFn draw() {
    return [this](Frame& f) {
      auto p = fx.c->workspacePalette(true);
      height = RenderMCPSettingsPage(f, fx.s(), privacy, mcpSettingsCallbacks(*fx.c), p, ImVec2(20, 20), 760);
    };
  }
  // The tests draw a frame after a state change before they look a key up here.
  const ElementRecord* find(std::string_view key) { return ui.registry.Find(key); }
};

TEST(MCPSettingsPage, SwitchesLockWhileSavingAndDependOnTheMainSwitch) {
  Fixture fx;
  PageView v{fx};
  v.ui.Frames(2, v.draw());
  const char* dependents[] = {"mcp-saved-credentials", "mcp-exec", "mcp-file-transfer", "mcp-sudo"};
  ASSERT_NE(v.find("mcp-enabled"), nullptr);
  EXPECT_FALSE(v.find("mcp-enabled")->Disabled);
  for (auto* k : dependents) {
    ASSERT_NE(v.find(k), nullptr) << k;
    EXPECT_TRUE(v.find(k)->Disabled) << k;
  }
  // One click saves; the switch shows the stored value until the save is back.
  ASSERT_TRUE(v.ui.Click("mcp-enabled", v.draw()));
  EXPECT_TRUE(fx.s().BusySave);
  v.ui.Frame(v.draw());
  // While a save runs even the main switch is locked, so no click is lost to the busy check.
  EXPECT_TRUE(v.find("mcp-enabled")->Disabled);
  EXPECT_NE(v.find("mcp-saving"), nullptr);
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().BusySave; }));
  EXPECT_TRUE(fx.s().Settings.Enabled);
  v.ui.Frames(2, v.draw());
  for (auto* k : dependents) EXPECT_FALSE(v.find(k)->Disabled) << k;
  ASSERT_TRUE(v.ui.Click("mcp-exec", v.draw()));
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().BusySave; }));
  EXPECT_TRUE(fx.s().Settings.AllowExec);
  // Off again: the dependents keep their stored values but are disabled.
  v.ui.Frames(2, v.draw());
  ASSERT_TRUE(v.ui.Click("mcp-enabled", v.draw()));
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().BusySave; }));
  EXPECT_FALSE(fx.s().Settings.Enabled);
  // Turning the main switch off saves just that change, so turning it on again brings the earlier
  // choices back.
  EXPECT_TRUE(fx.s().Settings.AllowExec);
  v.ui.Frames(2, v.draw());
  EXPECT_TRUE(v.find("mcp-exec")->Disabled);
}

TEST(MCPSettingsPage, CopyAndRefreshControls) {
  Fixture fx;
  auto& c = *fx.c;
  fx.append("db01", "cli", "uptime");
  LoadMCPSettingsAsync(c);
  ASSERT_TRUE(fx.pumpUntil([&] { return fx.s().AuditVerify.Valid; }));
  PageView v{fx};
  v.ui.Frames(2, v.draw());
  ASSERT_NE(v.find("mcp-copy-config"), nullptr);
  EXPECT_FALSE(v.find("mcp-copy-config")->Disabled);
  ASSERT_TRUE(v.ui.Click("mcp-copy-config", v.draw()));
  EXPECT_TRUE(fx.s().CopiedSnippet);
  // The clipboard must hold exactly what the builder gives for the paths that the load has filled
  // in.
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), buildMCPClientSnippet(fx.s().ExecutablePath, fx.s().DataDir));

  // Set directly, as an edit in the field would leave it; the refresh trims it and writes it back.
  fx.s().AuditHostFilter = " db01 ";
  ASSERT_TRUE(v.ui.Click("mcp-audit-refresh", v.draw()));
  EXPECT_TRUE(fx.s().AuditLoading);
  v.ui.Frame(v.draw());
  EXPECT_TRUE(v.find("mcp-audit-refresh")->Disabled);
  ASSERT_TRUE(fx.pumpUntil([&] { return !fx.s().AuditLoading; }));
  EXPECT_EQ(fx.s().AuditHostFilter, "db01");
  ASSERT_EQ(fx.s().AuditEntries.size(), 1u);
  v.ui.Frames(2, v.draw());
  EXPECT_NE(v.find("mcp-audit-entry-1"), nullptr);

  // Without an executable path there is nothing to copy.
  fx.s().ExecutablePath.clear();
  v.ui.Frames(2, v.draw());
  EXPECT_TRUE(v.find("mcp-copy-config")->Disabled);
  // The preview is not drawn at all, while the copy button stays visible but disabled.
  EXPECT_EQ(v.find("mcp-config-preview"), nullptr);
}

}  // namespace
}  // namespace workspace
