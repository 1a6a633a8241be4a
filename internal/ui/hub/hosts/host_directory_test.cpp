// The host directory page: its measures, count chip, tag chips, quick
// connect input and the host menu's delete and copy.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "internal/storage/store.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/hub/hosts/host_views.h"
#include "tests/support/headless_ui.h"
#include "tests/support/tempdir.h"
#include "tests/support/ui_pump.h"

namespace workspace {
namespace {

using testsupport::HeadlessUI;

const theme::Palette kPal = theme::WorkspacePalette(true, "glacier");

// A controller on its own temporary data folder. `dir` is declared before `c`, so it is destroyed
// after it and the folder outlives the controller that uses it.
struct Fixture {
  testsupport::TempDir dir{"velmora-hostpage"};
  std::shared_ptr<Controller> c;
  Fixture() {
    auto r = NewController(core::Context::Background(), (dir.path() / "data").string());
    if (!r) throw std::runtime_error(r.error().Message());
    c = *r;
  }
  ~Fixture() { c->Close(); }
  // Saves a host with fixed connection data and returns the stored row, whose ID the tests need. A
  // refusal throws, so a broken setup does not pass for a test result.
  core::Connection save(const std::string& name, std::vector<std::string> tags = {}) {
    core::Connection conn;
    conn.Name = name;
    conn.Host = "192.0.2.10";
    conn.Port = 22;
    conn.Username = "ops";
    conn.AuthType = "agent";
    if (!tags.empty()) conn.Tags = std::move(tags);
    auto r = c->Store->SaveConnection(core::Context::Background(), conn);
    if (!r) throw std::runtime_error(r.error().Message());
    // Reloads the list in the same call, so c->Connections holds the host on return without
    // pumping.
    c->LoadCatalogNow(core::Context::Background());
    return *r;
  }
  // Results of background store work arrive through the controller's UI queue; a test that waits
  // for them has to pump it.
  bool pumpUntil(const std::function<bool()>& pred) { return testsupport::PumpUntil(c->UI, pred); }
  // The returned function captures `this`, so it must not be used after the fixture is gone.
  HeadlessUI::DrawFn page() {
    return
        [this](Frame& f) { renderHostDirectoryPage(*c, f, kPal, ImVec2(10, 42), ImVec2(f.Width - 10, f.Height - 10)); };
  }
};

TEST(HostPage, GeometryByWindowWidth) {
  auto g = hostPageGeometry(600, false);
  EXPECT_TRUE(g.small);
  EXPECT_EQ(g.sidePad, 12);
  EXPECT_EQ(g.vertPad, 12);
  EXPECT_TRUE(g.tracks.empty());
  // One pixel past the limit: 600 still belongs to the small layout.
  g = hostPageGeometry(601, false);
  EXPECT_FALSE(g.small);
  EXPECT_EQ(g.vertPad, 26);
  // The side tray on a 1000-wide window: four columns.
  g = hostPageGeometry(1000, true);
  EXPECT_FLOAT_EQ(g.available, 770);
  EXPECT_NEAR(g.sidePad, 20.02f, 1e-3);
  // 770 less twice 20.02 and less 46.
  EXPECT_NEAR(g.tableWidth, 683.96f, 1e-3);
  EXPECT_EQ(g.tracks.size(), 4u);
  // Below 820 the tray does not narrow the page.
  EXPECT_FLOAT_EQ(hostPageGeometry(819, true).available, 799);
  // Very wide: the padding stops at 34 and the table at 1440 less the paddings.
  g = hostPageGeometry(3000, false);
  EXPECT_EQ(g.sidePad, 34);
  // 68 is the padding of 34 on both sides, 46 the sum of the constants 2, 34 and 10. The resulting
  // 1326 is well over 792, hence six tracks.
  EXPECT_FLOAT_EQ(g.tableWidth, 1440 - 68 - 46);
  EXPECT_EQ(g.tracks.size(), 6u);
  EXPECT_EQ(hostPageGeometry(400, false).sidePad, 12);
  // 700 leaves 680 available, and 0.026 of that is 17.68. At 620 the share would be 15.6, so the
  // lower stop of 16 applies.
  EXPECT_NEAR(hostPageGeometry(700, false).sidePad, 17.68f, 1e-3);
  EXPECT_EQ(hostPageGeometry(620, false).sidePad, 16);
}

TEST(HostPage, ColumnsByTableWidth) {
  // Both limits are inclusive, and each is tried just below as well.
  EXPECT_EQ(hostDirectoryColumns(792).size(), 6u);
  EXPECT_EQ(hostDirectoryColumns(791.9f).size(), 4u);
  EXPECT_EQ(hostDirectoryColumns(548).size(), 4u);
  EXPECT_TRUE(hostDirectoryColumns(547.9f).empty());
  auto six = hostDirectoryColumns(1000);
  EXPECT_EQ(six[0], (HostColumnTrack{1.12f, 125, 0}));
  EXPECT_EQ(six[4], (HostColumnTrack{0, 0, 100}));
  EXPECT_EQ(six[5], (HostColumnTrack{0, 0, 80}));
  EXPECT_EQ(hostDirectoryColumns(600)[3], (HostColumnTrack{0, 0, 74}));
}

// As the table narrows a long name keeps its room: 分组 drops out first, then
// 认证, then 链路; the address and the state stay. A short name keeps every
// column of the tracks.
TEST(HostPage, ColumnsDropInTheirOrderAndTheNameKeepsItsWidth) {
  using enum HostColumn;
  // Only the name's need differs between the two, so the cases of equal width show its effect
  // alone.
  const HostCellNeeds longName{300, 180, 90, 60}, shortName{100, 180, 90, 60};
  struct Case {
    float width;
    HostCellNeeds need;
    std::vector<HostColumn> shown;
  } cases[] = {
      {1000, longName, {Name, Address, Route, Group, Auth, State}},
      {900, longName, {Name, Address, Route, Auth, State}},
      {800, longName, {Name, Address, Route, State}},
      {700, longName, {Name, Address, Route, State}},
      {600, longName, {Name, Address, State}},
      {792, shortName, {Name, Address, Route, Group, Auth, State}},
      {600, shortName, {Name, Address, Route, State}},
  };
  // The two narrow cases for the long name turn on the route. At 700 the four tracks leave 457
  // beside the address and the state; the route takes 142, and the name keeps 315. At 600 the same
  // sum leaves 215, less than 300, so the route goes.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.width);
    const auto cols = hostTableColumns(hostDirectoryColumns(k.width), 10, k.width, k.need);
    std::vector<HostColumn> shown;
    for (const auto& col : cols) shown.push_back(col.id);
    EXPECT_EQ(shown, k.shown);
    ASSERT_FALSE(cols.empty());
    EXPECT_GE(cols[0].w, k.need.name);
    // The columns fill the width, side by side.
    EXPECT_FLOAT_EQ(cols.front().x, 10);
    // Moving width to the name must not change the total: the last column still ends at the
    // table's right edge.
    EXPECT_NEAR(cols.back().x + cols.back().w, 10 + k.width, 0.01);
    for (std::size_t i = 1; i < cols.size(); ++i) EXPECT_NEAR(cols[i].x, cols[i - 1].x + cols[i - 1].w + 12, 0.01);
  }
  // 500 is below the lower limit, so there are no tracks and therefore no columns.
  EXPECT_TRUE(hostTableColumns(hostDirectoryColumns(500), 0, 500, longName).empty());
}

TEST(HostPage, CountChip) {
  EXPECT_EQ(hostCountChip(10, 10), "10 台");
  EXPECT_EQ(hostCountChip(3, 10), "3 / 10 台");
  EXPECT_EQ(hostCountChip(0, 0), "0 台");
}

TEST(HostPage, QuickConnectRefusedTextStaysAndBlankDoesNothing) {
  Fixture fx;
  auto& c = *fx.c;
  std::string text = "   ";
  quickConnectFromInput(c, text);
  EXPECT_TRUE(c.Toasts.empty());
  EXPECT_TRUE(c.Sessions.empty());
  // Not blank, so it reaches the parser and is refused there; nothing is dialled.
  text = "ops@192.0.2.1 ops@192.0.2.2";  // two targets
  quickConnectFromInput(c, text);
  ASSERT_EQ(c.Toasts.size(), 1u);
  EXPECT_EQ(c.Toasts.front().Kind, ToastKind::Error);
  EXPECT_EQ(c.Toasts.front().Text, "地址格式无效");
  EXPECT_EQ(text, "ops@192.0.2.1 ops@192.0.2.2");
  EXPECT_TRUE(c.Sessions.empty());
}

TEST(HostPage, DeleteNowRemovesTheHostAndReportsAFailure) {
  Fixture fx;
  auto& c = *fx.c;
  auto a = fx.save("web-01");
  auto b = fx.save("db-01");
  ASSERT_EQ(c.Connections.size(), 2u);
  deleteHostNow(c, a);
  // The list changes only in the completion, and that runs when the queue is pumped on the next
  // line.
  EXPECT_EQ(c.Connections.size(), 2u) << "the store is written in the background";
  ASSERT_TRUE(fx.pumpUntil([&] { return c.Connections.size() == 1u; }));
  EXPECT_EQ(c.Connections[0].ID, b.ID);
  ASSERT_FALSE(c.Toasts.empty());
  EXPECT_EQ(c.Toasts.front().Kind, ToastKind::Info);
  EXPECT_EQ(c.Toasts.front().Text, "已删除主机：web-01");

  // The store refuses: the host stays and the failure is shown.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((fx.dir / "data" / "velmora.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // The trigger aborts updates of a connections row. It makes the delete fail because deleting a
    // host updates its row; if that became a DELETE statement, this trigger would no longer stop
    // it.
    int rc = sqlite3_exec(db,
                          "CREATE TRIGGER keep_hosts BEFORE UPDATE ON connections BEGIN "
                          "SELECT RAISE(ABORT, 'disk is read-only'); END;",
                          nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    // The extra handle is closed before the controller writes again; the trigger stays in the
    // database file.
    sqlite3_close(db);
  }
  // Removes the toast of the first delete, so the wait below ends on the new one.
  c.Toasts.clear();
  deleteHostNow(c, b);
  ASSERT_TRUE(fx.pumpUntil([&] { return !c.Toasts.empty(); }));
  ASSERT_EQ(c.Connections.size(), 1u);
  EXPECT_EQ(c.Toasts.front().Kind, ToastKind::Error);
  // Only the prefix is compared, because the rest is the store's own message.
  EXPECT_EQ(c.Toasts.front().Text.rfind("删除主机失败：", 0), 0u) << c.Toasts.front().Text;
}

TEST(HostPage, CopySSHCommandRefusesOptionLikeNames) {
  Fixture fx;
  auto& c = *fx.c;
  HeadlessUI ui;  // an ImGui context for the clipboard
  core::Connection conn;
  conn.Username = "a;b";
  conn.Host = "192.0.2.10";
  conn.Port = 2222;
  copyHostSSHCommand(c, conn);
  // The user name is quoted because a bare semicolon would end the command in a shell.
  EXPECT_STREQ(ImGui::GetClipboardText(), "ssh 'a;b'@192.0.2.10 -p 2222");
  EXPECT_EQ(c.Toasts.front().Text, "已复制 ssh 命令");
  conn.Host = "-oProxyCommand=x";
  copyHostSSHCommand(c, conn);
  EXPECT_STREQ(ImGui::GetClipboardText(), "ssh 'a;b'@192.0.2.10 -p 2222") << "left as it was";
  // The newest toast is at the front: the success message of the first copy is now behind this
  // error.
  EXPECT_EQ(c.Toasts.front().Kind, ToastKind::Error);
}

TEST(HostPage, ChipButtonsAndTagFilters) {
  Fixture fx;
  auto& c = *fx.c;
  HeadlessUI ui(1200, 800);
  ui.Frames(2, fx.page());
  // No host: the empty card with its three buttons, the count "0 台".
  EXPECT_NE(ui.registry.Find("empty-new"), nullptr);
  EXPECT_NE(ui.registry.Find("empty-imp"), nullptr);
  EXPECT_NE(ui.registry.Find("empty-loc"), nullptr);
  EXPECT_EQ(ui.registry.Find("dir-count")->Text, "0 台");
  EXPECT_EQ(ui.registry.Find("tagf-all"), nullptr) << "no tags, no tag row";

  // The tags overlap on purpose: "prod" matches two of the three hosts, so the filtered count
  // differs from the full one.
  fx.save("web-01", {"prod"});
  fx.save("web-02", {"prod", "edge"});
  fx.save("db-01", {"db"});
  ui.Frames(2, fx.page());
  EXPECT_EQ(ui.registry.Find("empty-new"), nullptr);
  EXPECT_EQ(ui.registry.Find("dir-count")->Text, "3 台");
  for (const char* k : {"dir-refresh", "dir-local-term", "dir-vlb-bak", "dir-import-cfg", "dir-new-host", "help-hosts"})
    EXPECT_NE(ui.registry.Find(k), nullptr) << k;
  EXPECT_EQ(ui.registry.Find("tagf-all")->Text, "selected");
  ASSERT_TRUE(ui.Click("tagf-prod", fx.page()));
  EXPECT_EQ(hostsState(c).ActiveTagFilter, "prod");
  // The click changes the filter; the count is read from a frame drawn after it.
  ui.Frames(1, fx.page());
  EXPECT_EQ(ui.registry.Find("dir-count")->Text, "2 / 3 台");
  EXPECT_EQ(ui.registry.Find("tagf-prod")->Text, "selected");
  ASSERT_TRUE(ui.Click("tagf-prod", fx.page()));
  EXPECT_TRUE(hostsState(c).ActiveTagFilter.empty()) << "the selected chip again: all tags";
  // A filter whose tag is gone selects no chip and hides every host; "全部" clears it.
  hostsState(c).ActiveTagFilter = "gone";
  ui.Frames(1, fx.page());
  EXPECT_EQ(ui.registry.Find("dir-count")->Text, "0 / 3 台");
  for (const auto& e : ui.registry.Elements) {
    // The prefix also covers "tagf-all", which counts as selected only when the filter is empty.
    if (e.Key.rfind("tagf-", 0) == 0) {
      EXPECT_TRUE(e.Text.empty()) << e.Key;
    }
  }
  ASSERT_TRUE(ui.Click("tagf-all", fx.page()));
  EXPECT_TRUE(hostsState(c).ActiveTagFilter.empty());

  // Text in the input: the clear button empties it.
  hostsState(c).SearchQuery = "web";
  ui.Frames(1, fx.page());
  EXPECT_EQ(ui.registry.Find("dir-count")->Text, "2 / 3 台");
  // This button exists only while the input holds text other than blanks, so the text has to be
  // set and drawn first.
  ASSERT_TRUE(ui.Click("dir-q-clr", fx.page()));
  EXPECT_TRUE(hostsState(c).SearchQuery.empty());
}

TEST(HostPage, SmallLayoutAt600) {
  Fixture fx;
  auto& c = *fx.c;
  HeadlessUI ui(600, 800);
  ui.Frames(2, fx.page());
  EXPECT_EQ(ui.registry.Find("empty-new"), nullptr) << "no card buttons in the small layout";
  EXPECT_NE(ui.registry.Find("dir-new-small"), nullptr);
  EXPECT_NE(ui.registry.Find("dir-import-small"), nullptr);
  EXPECT_NE(ui.registry.Find("dir-refresh-small"), nullptr);
  EXPECT_EQ(ui.registry.Find("dir-new-host"), nullptr);
  ASSERT_NE(ui.registry.Find("dir-quick-go"), nullptr);
  EXPECT_TRUE(ui.registry.Find("dir-quick-go")->Disabled) << "blank input";
  // Two targets enable the button, since the text is not blank, but do not parse. The click thus
  // runs the whole path without opening a connection.
  hostsState(c).SearchQuery = "ops@192.0.2.1 ops@192.0.2.2";
  ui.Frames(1, fx.page());
  EXPECT_FALSE(ui.registry.Find("dir-quick-go")->Disabled);
  ASSERT_TRUE(ui.Click("dir-quick-go", fx.page()));
  EXPECT_EQ(c.Toasts.front().Text, "地址格式无效");
  EXPECT_EQ(hostsState(c).SearchQuery, "ops@192.0.2.1 ops@192.0.2.2");
}

// Another process (the sqlite3 shell) holding the database's write lock
// until Release.
class OtherWriter {
 public:
  // Starts the shell with a pipe as its standard input and keeps the write end, through which it
  // sends the commands that take and release the lock.
  explicit OtherWriter(const std::filesystem::path& db) : ready_(db.parent_path() / "other-writer.ready") {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    // The child must not keep the write end: with its own copy open it would never see the end of
    // its input and would not exit.
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::string path = db.string();
    char* argv[] = {const_cast<char*>("sqlite3"), path.data(), nullptr};
    // posix_spawnp returns an error number instead of setting pid_ to something usable. -1 marks
    // the failure, and the throw waits until the file actions and the read end are cleaned up.
    if (posix_spawnp(&pid_, "sqlite3", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    in_ = fds[1];
    if (pid_ < 0) throw std::runtime_error("sqlite3 shell did not start (scripts/setup installs it)");
    // The shell works through the lines in order, so "locked" is written after BEGIN EXCLUSIVE has
    // been handled. Switching the output back to stdout closes the file, which puts the word on
    // disk for Locked to read.
    send("BEGIN EXCLUSIVE;\n.output " + ready_.string() + "\n.print locked\n.output stdout\n");
  }
  ~OtherWriter() { Release(); }
  // True once the shell holds the lock.
  bool Locked() {
    // Up to 3000 tries 10 ms apart, about 30 seconds. A file that is absent or still empty just
    // means another try.
    for (int i = 0; i < 3000; ++i) {
      std::ifstream f(ready_);
      std::string word;
      if (f >> word && word == "locked") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Can be called more than once: pid_ is -1 after the first time, so the destructor does nothing
  // after an explicit release.
  void Release() {
    if (pid_ < 0) return;
    // The end of the input makes the shell exit, so the pipe is closed before waitpid; waiting
    // first would block for good.
    send("COMMIT;\n");
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // The negation uses the result of write, which a plain cast to void does not always do for
  // functions marked to warn when it is ignored.
  void send(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  std::filesystem::path ready_;
  pid_t pid_ = -1;
  int in_ = -1;
};

TEST(HostPage, RefreshWhileAnotherProcessHoldsTheWriteLock) {
  Fixture fx;
  auto& c = *fx.c;
  for (const char* name : {"web-01", "web-02", "db-01"}) fx.save(name);
  HeadlessUI ui(1200, 800);
  ui.Frames(2, fx.page());
  ASSERT_EQ(ui.registry.Find("dir-count")->Text, "3 台");

  // Declared after the fixture, so it is destroyed first and the lock is gone before the
  // controller closes, even when an assertion ends the test early.
  OtherWriter other(fx.dir.path() / "data" / "velmora.db");
  ASSERT_TRUE(other.Locked());
  // Taken before the click, so that time spent inside the click itself counts as waiting too.
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(ui.Click("dir-refresh", fx.page()));
  ASSERT_TRUE(c.RefreshingHub);
  // The window goes on drawing while the read waits for the lock: frames come
  // well after the click, each showing the three hosts.
  int lateFrames = 0;
  const auto limit = clicked + std::chrono::seconds(60);
  while (c.RefreshingHub && std::chrono::steady_clock::now() < limit) {
    // Draining runs the completions that have arrived, and that is how the refresh can end;
    // without it the loop would run to its limit of 60 seconds.
    c.UI.Drain();
    ui.Frame(fx.page());
    ASSERT_EQ(ui.registry.Find("dir-count")->Text, "3 台");
    // Counts frames drawn more than a second after the click with the refresh still pending. With
    // a pause of 16 ms per turn, more than ten of them need the wait to last only some 0.2 seconds
    // longer.
    if (c.RefreshingHub && std::chrono::steady_clock::now() - clicked > std::chrono::seconds(1)) lateFrames++;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  // The lock is held until here, so the refresh ended while it could not read; that is why an
  // error is expected below.
  other.Release();
  ASSERT_FALSE(c.RefreshingHub);
  EXPECT_GT(lateFrames, 10);
  ui.Frame(fx.page());
  EXPECT_EQ(ui.registry.Find("dir-count")->Text, "3 台");
  // A failed refresh leaves the loaded hosts as they were rather than emptying the list.
  EXPECT_EQ(c.Connections.size(), 3u);
  ASSERT_FALSE(c.Toasts.empty());
  EXPECT_EQ(c.Toasts.front().Kind, ToastKind::Error);
  EXPECT_TRUE(c.Toasts.front().Text.starts_with("列表刷新失败：")) << c.Toasts.front().Text;
  // The failure must not be accompanied by the success message, wherever it stands among the
  // toasts.
  for (const auto& t : c.Toasts) EXPECT_NE(t.Text, "列表已刷新");
}

}  // namespace
}  // namespace workspace
