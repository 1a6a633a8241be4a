#include "internal/ui/files/views.h"

#include <bitset>
#include <filesystem>
#include <map>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/ui/session/dial_worker.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::HeadlessUI;

// ---- rules of the lists and the popover ----

TEST(FileViews, TerminalCdCommandAndPermissionLabel) {
  EXPECT_EQ(terminalCdCommand("/srv/my dir"), "cd '/srv/my dir'\r");
  EXPECT_EQ(terminalCdCommand("-x"), "cd ./-x\r");
  EXPECT_EQ(terminalCdCommand("-rf x"), "cd './-rf x'\r");
  EXPECT_EQ(terminalCdCommand("/srv/it's"), "cd '/srv/it'\\''s'\r");
  sftp::FileEntry e;
  e.Octal = 0755;
  EXPECT_EQ(permissionMenuLabel(e), "权限 (0755)...");
  e.Octal = 0;
  EXPECT_EQ(permissionMenuLabel(e), "权限 (0000)...");
  e.Octal = 0777;
  e.Special = 01000;
  EXPECT_EQ(permissionMenuLabel(e), "权限 (1777)...");
}

// The columns of a real local listing: modes as on the remote side, no
// invented text on the ".." row.
TEST(FileViews, LocalRowsShowModesAndTheParentRowNoColumns) {
  testsupport::TempDir dir;
  const auto sub = dir.path() / "logs";
  std::filesystem::create_directory(sub);
  std::filesystem::permissions(sub, std::filesystem::perms(0750));
  testsupport::WriteFile(dir.path() / "run.sh", "#!/bin/sh\n");
  std::filesystem::permissions(dir.path() / "run.sh", std::filesystem::perms(0755));
  auto rows = sftp::ListLocalDir(dir.path().string());
  ASSERT_TRUE(rows) << rows.error().Message();
  std::map<std::string, sftp::FileEntry> by;
  for (const auto& e : *rows) by[e.Name] = e;
  ASSERT_TRUE(by.count("..") && by.count("logs") && by.count("run.sh"));
  EXPECT_EQ(permColumnText(by["logs"], false), "drwxr-x---");
  EXPECT_EQ(permColumnText(by["run.sh"], false), "-rwxr-xr-x");
  EXPECT_EQ(permColumnText(by[".."], false), "");
  EXPECT_EQ(timeColumnText(by[".."]), "");
  EXPECT_EQ(timeColumnText(by["run.sh"]), by["run.sh"].ModText);
  sftp::FileEntry remote = by["run.sh"];
  remote.PermText = "-rw-r-----";
  EXPECT_EQ(permColumnText(remote, true), "-rw-r-----");
}

// A transfer with the id "t-<status>".
TransferItem xfer(std::string_view status, std::int64_t done, std::int64_t total) {
  static const std::map<std::string_view, TransferStatus> named = {
      {"running", TransferStatus::Running}, {"paused", TransferStatus::Paused},     {"failed", TransferStatus::Failed},
      {"done", TransferStatus::Done},       {"canceled", TransferStatus::Canceled}, {"queued", TransferStatus::Queued}};
  TransferItem t;
  t.ID = "t-" + std::string(status);
  t.Status = named.at(status);
  t.DoneBytes = done;
  t.TotalBytes = total;
  t.Direction = TransferDirection::Upload;
  t.LocalPath = "/home/u/report.pdf";
  t.HostName = "peer";
  return t;
}

TEST(TransferPopover, FractionTitleStatusAndHeight) {
  EXPECT_EQ(transferFraction(xfer("running", 0, 0)), 0.0f) << "an empty file while running";
  EXPECT_EQ(transferFraction(xfer("done", 0, 0)), 1.0f);
  EXPECT_EQ(transferFraction(xfer("running", 50, 200)), 0.25f);
  EXPECT_EQ(transferFraction(xfer("running", 300, 200)), 1.0f);

  auto dir = xfer("running", 3, 12);
  dir.Direction = TransferDirection::Download;
  dir.IsDir = true;
  dir.LocalPath = "/home/u/logs";
  dir.DoneFiles = 3;
  dir.TotalFiles = 12;
  EXPECT_EQ(transferTitle(dir), "↓ logs (3/12)");
  EXPECT_EQ(transferTitle(xfer("running", 0, 1)), "↑ report.pdf");

  auto run = xfer("running", 1024, 4096);
  run.SpeedBps = 2048;
  EXPECT_EQ(transferStatusLine(run, false), "1.0 KiB / 4.0 KiB · 2.0 KiB/s");
  auto done = xfer("done", 4096, 4096);
  done.ErrorMsg = "ignored";
  EXPECT_EQ(transferStatusLine(done, false), "4.0 KiB / 4.0 KiB · 完成");
  auto paused = xfer("paused", 10, 4096);
  paused.ErrorMsg = "已暂停";
  EXPECT_EQ(transferStatusLine(paused, false), "已暂停");
  auto failed = xfer("failed", 10, 4096);
  failed.ErrorMsg = "dial 192.0.2.7: refused";
  EXPECT_EQ(transferStatusLine(failed, true).find("192.0.2.7"), std::string::npos) << "masked";

  EXPECT_EQ(transferListHeight(700, 10, false), 350);
  EXPECT_EQ(transferListHeight(250, 10, false), 96);
  EXPECT_EQ(transferListHeight(700, 1, false), 72);
  EXPECT_EQ(transferListHeight(700, 1, true), 88);
}

// ---- with a Controller ----

struct Fixture {
  testsupport::TempDir dir{"velmora-file-views"};
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  SessionTabPtr tab;
  theme::Palette p;
  explicit Fixture(bool local) {
    InstallFileHooks(*c);
    p = c->workspacePalette(true);
    tab = std::make_shared<SessionTab>();
    tab->ID = local ? "sess_local" : "sess_remote";
    tab->Title = local ? "本机终端" : "peer";
    tab->IsLocal = local;
    tab->State = SessionState::Connected;
    c->Sessions.push_back(tab);
    c->ActiveTabIdx = 1;
    fs::create_directories(dir / "work");
    tab->LocalCWD = work();
    if (!local) tab->RemoteCWD = "/srv";
  }
  ~Fixture() { c->Close(); }
  std::string work() const { return (dir / "work").string(); }
  bool pump(const std::function<bool()>& done) { return testsupport::PumpUntil(c->UI, done); }
  void list() {
    readSFTPDirectory(*c, tab, work(), false, false);
    ASSERT_TRUE(pump([&] { return !filePane(*tab, false).loading; }));
  }
  HeadlessUI::DrawFn sheet(bool right = false, bool dockable = true) {
    return [this, right, dockable](Frame& f) {
      renderSftpSheet(*c, f, tab, right, dockable, p, ImVec2(0, 0), ImVec2(f.Width, f.Height));
    };
  }
};

std::string pfx(const SessionTab& t) { return "sftp-" + t.ID + "-"; }

// A tab's first look at its files starts the local listing: a new SSH tab's
// local pane and a local terminal's single pane show the folder, not an
// empty list until a refresh.
TEST(FileSheet, TheLocalListingStartsWithTheTab) {
  for (bool local : {true, false}) {
    Fixture fx(local);
    testsupport::WriteFile(fx.dir / "work" / "notes.txt", "n");
    HeadlessUI ui(1000, 700);
    ui.Frame(fx.sheet());
    ASSERT_TRUE(fx.pump([&] { return !tabFiles(*fx.tab).LocalFiles.empty(); })) << local;
    bool found = false;
    for (const auto& e : tabFiles(*fx.tab).LocalFiles) found = found || e.Name == "notes.txt";
    EXPECT_TRUE(found) << local;
    if (local) {
      EXPECT_EQ(remoteFilesOf(*fx.tab).size(), tabFiles(*fx.tab).LocalFiles.size());
    }
  }
}

TEST(FileSheet, LocalShellToolbarAndList) {
  Fixture fx(true);
  fs::create_directories(fx.dir / "work" / "var");
  testsupport::WriteFile(fx.dir / "work" / "Syslog", "s");
  testsupport::WriteFile(fx.dir / "work" / "auth.LOG", "a");
  testsupport::WriteFile(fx.dir / "work" / "notes.txt", "n");
  fx.list();
  HeadlessUI ui(1000, 700);
  auto draw = fx.sheet();
  ui.Frame(draw);
  const std::string k = pfx(*fx.tab);
  for (const char* absent : {"remote-pane", "local-pane", "upload", "upload-dir", "dual"}) {
    EXPECT_EQ(ui.registry.Find(k + absent), nullptr) << absent;
  }
  for (const char* present : {"up", "path", "filter", "mkdir", "new", "hidden", "refresh"}) {
    EXPECT_NE(ui.registry.Find(k + present), nullptr) << present;
  }
  EXPECT_EQ(ui.registry.Find(k + "path")->Max.y - ui.registry.Find(k + "path")->Min.y, 28);
  // Rows keyed by the full path; the filter matches without case.
  const std::string syslog = fx.work() + "/Syslog";
  EXPECT_NE(ui.registry.Find(syslog), nullptr);
  EXPECT_NE(ui.registry.Find(fx.work() + "/notes.txt"), nullptr);
  tabFiles(*fx.tab).SFTPFilter = " log ";
  ui.Frame(draw);
  EXPECT_NE(ui.registry.Find(syslog), nullptr);
  EXPECT_NE(ui.registry.Find(fx.work() + "/auth.LOG"), nullptr);
  EXPECT_EQ(ui.registry.Find(fx.work() + "/notes.txt"), nullptr);
  tabFiles(*fx.tab).SFTPFilter = "zzz";
  ui.Frame(draw);
  const std::string lp = "filepane-" + fx.tab->ID + "-false-";
  ASSERT_NE(ui.registry.Find(lp + "empty"), nullptr);
  EXPECT_EQ(ui.registry.Find(lp + "empty")->Text, "没有匹配的文件");
  tabFiles(*fx.tab).SFTPFilter.clear();

  // The folder button acts on the local directory.
  ASSERT_TRUE(ui.Click(k + "mkdir", draw));
  ASSERT_TRUE(fx.c->SFTPPromptModal);
  EXPECT_FALSE(fx.c->SFTPPromptModal->IsRemote);
  EXPECT_EQ(fx.c->SFTPPromptModal->Dir, fx.work());
  fx.c->SFTPPromptModal = nullptr;

  // A double click on a folder lists it in the same pane; it is empty.
  const std::string var = fx.work() + "/var";
  ui.Frame(draw);
  ASSERT_TRUE(ui.Click(var, draw));
  EXPECT_EQ(filePane(*fx.tab, false).selectedPath, var);
  ASSERT_TRUE(ui.Click(var, draw));
  ASSERT_TRUE(fx.pump([&] { return fx.tab->LocalCWD == var && !filePane(*fx.tab, false).loading; }));
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find(lp + "empty")->Text, "此文件夹为空");
  // Up returns to the parent; at the root it is disabled.
  ASSERT_TRUE(ui.Click(k + "up", draw));
  ASSERT_TRUE(fx.pump([&] { return fx.tab->LocalCWD == fx.work() && !filePane(*fx.tab, false).loading; }));
  fx.tab->LocalCWD = "/";
  ui.Frame(draw);
  EXPECT_TRUE(ui.registry.Find(k + "up")->Disabled);
}

TEST(FileSheet, TypedPathAndPull) {
  Fixture fx(false);
  auto& files = tabFiles(*fx.tab);
  fx.tab->PathEditMode = true;
  files.PathEditInput = "   ";
  applySFTPPathInput(*fx.c, fx.tab, true);
  EXPECT_TRUE(fx.tab->PathEditMode) << "blank input keeps the field open";

  // Local side: a relative text is joined to the current directory.
  fs::create_directories(fx.dir / "work" / "log");
  files.PathEditInput = "log";
  applySFTPPathInput(*fx.c, fx.tab, false);
  EXPECT_FALSE(fx.tab->PathEditMode);
  EXPECT_EQ(filePane(*fx.tab, false).targetDir, fx.work() + "/log");
  ASSERT_TRUE(fx.pump([&] { return !filePane(*fx.tab, false).loading; }));

  // A pull refreshes from 28 px on, never while a listing loads.
  releaseSFTPPull(*fx.c, fx.tab, 27);
  EXPECT_FALSE(filePane(*fx.tab, false).loading);
  releaseSFTPPull(*fx.c, fx.tab, 28);
  EXPECT_TRUE(filePane(*fx.tab, false).loading);
  const auto serial = filePane(*fx.tab, false).readSerial;
  releaseSFTPPull(*fx.c, fx.tab, 40);
  EXPECT_EQ(filePane(*fx.tab, false).readSerial, serial);
  ASSERT_TRUE(fx.pump([&] { return !filePane(*fx.tab, false).loading; }));

  // The path button opens the field with the unmasked directory.
  HeadlessUI ui(1000, 700);
  fx.tab->PathEditMode = false;
  fx.c->PrivacyMask = true;
  fx.tab->LocalCWD = fx.work();
  filesViewState(*fx.c).DualPane = false;
  auto draw = fx.sheet();
  files.sftpLocalSide = false;
  ui.Frame(draw);
  // No SFTP service: the remote side's path button is disabled.
  EXPECT_TRUE(ui.registry.Find(pfx(*fx.tab) + "path")->Disabled);
}

TEST(FileSheet, RemoteLayouts) {
  Fixture fx(false);
  const std::string k = pfx(*fx.tab);
  {
    HeadlessUI ui(1000, 700);
    ui.Frame(fx.sheet(false));
    // Two panes: local left, remote right; the remote one says why it is empty.
    const auto* local = ui.registry.Find("filepane-sess_remote-false-empty");
    const auto* remote = ui.registry.Find("filepane-sess_remote-true-empty");
    ASSERT_TRUE(local && remote);
    EXPECT_LT(local->Max.x, remote->Min.x);
    EXPECT_EQ(remote->Text, "SFTP 通道未就绪");
    EXPECT_EQ(ui.registry.Find("filepane-sess_remote-true-retry"), nullptr);
    EXPECT_TRUE(ui.registry.Find(k + "mkdir")->Disabled);
    EXPECT_TRUE(ui.registry.Find(k + "upload")->Disabled);
    EXPECT_FALSE(ui.registry.Find(k + "hidden")->Disabled);
  }
  {
    // Docked right: only the remote pane; "dual" moves the sheet down with two panes.
    HeadlessUI ui(1000, 700);
    fx.c->SftpRightSide = true;
    filesViewState(*fx.c).DualPane = false;
    auto draw = fx.sheet(true);
    ui.Frame(draw);
    EXPECT_EQ(ui.registry.Find("filepane-sess_remote-false-empty"), nullptr);
    const auto* dual = ui.registry.Find(k + "dual");
    ASSERT_TRUE(dual);
    EXPECT_EQ(dual->Max.x - dual->Min.x, 28) << "text hidden";
    ASSERT_TRUE(ui.Click(k + "dual", draw));
    EXPECT_FALSE(fx.c->SftpRightSide);
    EXPECT_TRUE(filesViewState(*fx.c).DualPane);
  }
  {
    // The small sheet: side switch, 42 px rows, icon-only uploads, no dual or dock.
    HeadlessUI ui(420, 760);
    auto draw = fx.sheet(false);
    ui.Frame(draw);
    ASSERT_NE(ui.registry.Find(k + "remote-pane"), nullptr);
    const auto* up = ui.registry.Find(k + "upload");
    EXPECT_EQ(up->Max.y - up->Min.y, 42);
    EXPECT_EQ(up->Max.x - up->Min.x, 42);
    EXPECT_EQ(ui.registry.Find(k + "dual"), nullptr);
    EXPECT_EQ(ui.registry.Find(k + "dock"), nullptr);
    ASSERT_TRUE(ui.Click(k + "local-pane", draw));
    EXPECT_TRUE(tabFiles(*fx.tab).sftpLocalSide);
    ui.Frame(draw);
    EXPECT_EQ(ui.registry.Find(k + "upload"), nullptr) << "the local side has no uploads";
    EXPECT_NE(ui.registry.Find("filepane-sess_remote-false-empty"), nullptr);
  }
}

TEST(FileList, SmallRowsAndEmptyTexts) {
  Fixture fx(true);
  testsupport::WriteFile(fx.dir / "work" / "a.sh", "#!/bin/sh\n");
  fx.list();
  HeadlessUI ui(420, 760);
  ui.Frame(fx.sheet());
  const std::string path = fx.work() + "/a.sh";
  const auto* row = ui.registry.Find(path);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Max.y - row->Min.y, 44);
  ASSERT_NE(ui.registry.Find(path + "-actions"), nullptr);
  EXPECT_EQ(ui.registry.Find(fx.work() + "/..-actions"), nullptr);

  bool retry = true;
  std::vector<sftp::FileEntry> none;
  auto& pane = filePane(*fx.tab, false);
  pane.loading = true;
  EXPECT_EQ(fileListEmptyText(*fx.tab, none, false, {}, &retry), "正在读取目录…");
  EXPECT_FALSE(retry);
  pane.loading = false;
  pane.readError = "boom";
  EXPECT_EQ(fileListEmptyText(*fx.tab, none, false, {}, &retry), "读取目录失败");
  EXPECT_TRUE(retry);
  pane.readError.clear();
  sftp::FileEntry parent;
  parent.Name = "..";
  parent.IsParent = true;
  std::vector<sftp::FileEntry> onlyParent{parent};
  EXPECT_EQ(fileListEmptyText(*fx.tab, onlyParent, false, {0}, &retry), "此文件夹为空");
}

// ---- transfer popover ----

TEST(TransferPopover, RowsButtonsAndSweep) {
  Fixture fx(false);
  {
    std::lock_guard l(fx.c->Transfers->Mu);
    for (const char* s : {"running", "paused", "failed", "done", "canceled"}) {
      fx.c->Transfers->Items.push_back(xfer(s, 10, 100));
    }
  }
  fx.c->ShowTransfers = true;
  HeadlessUI ui(1200, 700);
  auto draw = [&](Frame& f) { renderAnchoredTransferPopover(*fx.c, f, ImVec2(1100, 10), ImVec2(1130, 38), fx.p); };
  ui.Frames(12, draw);
  EXPECT_NE(ui.registry.Find("xf-pause-t-running"), nullptr);
  EXPECT_NE(ui.registry.Find("xf-cancel-t-running"), nullptr);
  EXPECT_NE(ui.registry.Find("xf-resume-t-paused"), nullptr);
  EXPECT_NE(ui.registry.Find("xf-cancel-t-paused"), nullptr);
  EXPECT_NE(ui.registry.Find("xf-resume-t-failed"), nullptr);
  EXPECT_EQ(ui.registry.Find("xf-cancel-t-failed"), nullptr);
  EXPECT_EQ(ui.registry.Find("xf-resume-t-done"), nullptr);
  const auto* list = ui.registry.Find("xf-list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Max.y - list->Min.y, 350);
  const auto* pop = ui.registry.Find("xf-close");
  EXPECT_LE(pop->Max.x, 1130);
  ASSERT_TRUE(ui.Click("xf-clear", draw));
  std::vector<std::string> left;
  for (const auto& t : transferSnapshot(*fx.c)) left.push_back(t.ID);
  EXPECT_EQ(left, (std::vector<std::string>{"t-running", "t-paused", "t-failed"}));
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("xf-clear"), nullptr);
  ASSERT_TRUE(ui.Click("xf-close", draw));
  EXPECT_FALSE(fx.c->ShowTransfers);

  // Empty: no sweep, the empty text.
  {
    std::lock_guard l(fx.c->Transfers->Mu);
    fx.c->Transfers->Items.clear();
  }
  fx.c->ShowTransfers = true;
  ui.Frames(3, draw);
  EXPECT_EQ(ui.registry.Find("xf-list"), nullptr);
  EXPECT_EQ(ui.registry.Find("xf-clear"), nullptr);
}

// The host beside a short title shows whole; beside a title that needs the
// row it keeps 86 px, cut.
TEST(TransferPopover, HostKeepsItsTextWhileThereIsRoom) {
  struct Case {
    const char* localPath;
    bool whole;
  } cases[] = {{"/home/u/a.txt", true}, {"/home/u/release-candidate-build-artifacts-2026-12-15-final.tar.gz", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.localPath);
    Fixture fx(false);
    auto t = xfer("running", 10, 100);
    t.LocalPath = k.localPath;
    t.HostName = "backup-01.eu-central.example.test";
    {
      std::lock_guard l(fx.c->Transfers->Mu);
      fx.c->Transfers->Items.push_back(t);
    }
    fx.c->ShowTransfers = true;
    HeadlessUI ui(1200, 700);
    auto draw = [&](Frame& f) { renderAnchoredTransferPopover(*fx.c, f, ImVec2(1100, 10), ImVec2(1130, 38), fx.p); };
    ui.Frames(12, draw);
    const auto* host = ui.registry.Find("xf-host-t-running");
    ASSERT_NE(host, nullptr);
    const float whole = ui.frame.Measure(host->Text, 10.5f, true).x;
    if (k.whole) {
      EXPECT_FLOAT_EQ(host->Max.x - host->Min.x, whole);
    } else {
      EXPECT_FLOAT_EQ(host->Max.x - host->Min.x, 86);
    }
  }
}

// ---- editor ----

TEST(EditorPane, ButtonsFollowTheSession) {
  Fixture fx(true);
  HeadlessUI ui(1000, 700);
  auto draw = [&](Frame& f) { renderEditorPane(*fx.c, f, fx.tab, fx.p, ImVec2(0, 0), ImVec2(f.Width, f.Height)); };
  ui.Frame(draw);
  fx.c->StageMode = 2;
  ASSERT_TRUE(ui.Click("ed-empty-back", draw));
  EXPECT_EQ(fx.c->StageMode, 1);

  auto ed = std::make_shared<EditorSession>();
  ed->DisplayName = "app.conf";
  ed->Encoding = "UTF-8 · LF";
  ed->PermText = "0644";
  ed->OrigBuf = std::make_shared<TextBuffer>("a\n");
  ed->EditBuf = std::make_shared<TextBuffer>("a\n");
  ed->EdState.Buffer = ed->EditBuf;
  ed->DiffState.Old = ed->OrigBuf;
  ed->DiffState.New = ed->EditBuf;
  tabFiles(*fx.tab).Editor = ed;
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ed-discard"), nullptr);
  EXPECT_TRUE(ui.registry.Find("ed-save")->Disabled);
  EXPECT_EQ(ui.registry.Find("ed-save")->Text, "保存");

  // Typing into the text view modifies the buffer.
  ASSERT_TRUE(ui.Click("ed-text", draw));
  ImGui::GetIO().KeyCtrl = true;
  ui.Press(ImGuiKey_Home, draw);
  ImGui::GetIO().KeyCtrl = false;
  ImGui::GetIO().AddInputCharactersUTF8("中x");
  ui.Frame(draw);
  EXPECT_EQ(ed->EditBuf->Text(), "中xa\n");
  ui.Frame(draw);
  EXPECT_NE(ui.registry.Find("ed-discard"), nullptr);
  EXPECT_FALSE(ui.registry.Find("ed-save")->Disabled);
  ASSERT_TRUE(ui.Click("ed-discard", draw));
  EXPECT_TRUE(ed->DiscardOpen);
  ASSERT_TRUE(ui.Click("ed-discard-cancel", draw));
  EXPECT_FALSE(ed->DiscardOpen);

  // Saving: everything but "文件" is disabled and the label has a spinner.
  ed->Saving = true;
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ed-save")->Text, "保存中…");
  EXPECT_TRUE(ui.registry.Find("ed-save")->Spinner);
  EXPECT_TRUE(ui.registry.Find("ed-save")->Disabled);
  EXPECT_TRUE(ui.registry.Find("ed-diff-toggle")->Disabled);
  EXPECT_TRUE(ui.registry.Find("ed-discard")->Disabled);
  ed->Saving = false;

  // A conflict: with the diff hidden the click only shows the diff.
  ed->HasConflict = true;
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ed-save")->Text, "确认覆盖");
  ASSERT_TRUE(ui.Click("ed-save", draw));
  EXPECT_TRUE(ed->ShowDiff);
  EXPECT_FALSE(ed->Saving);
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ed-diff")->Text, "side-by-side");

  // Small: 42 px buttons, the discard icon alone, a unified diff.
  HeadlessUI small(500, 700);
  small.Frame(draw);
  const auto* discard = small.registry.Find("ed-discard");
  EXPECT_EQ(discard->Max.y - discard->Min.y, 42);
  EXPECT_EQ(discard->Max.x - discard->Min.x, 42);
  EXPECT_EQ(small.registry.Find("ed-diff")->Text, "unified");
  EXPECT_GT(small.registry.Find("ed-save")->Min.y, small.registry.Find("ed-title")->Max.y) << "own row";
}

// The editor's text view over `text` in a headless window of `w` by `h`,
// clicked so that it has the keys.
struct editorUnderTest {
  HeadlessUI ui;
  EditorViewState st;
  theme::Palette p;
  float w, h;
  HeadlessUI::DrawFn draw = [this](Frame& f) { renderTextEditor(f, "te", st, p, ImVec2(0, 0), ImVec2(w, h)); };
  editorUnderTest(const std::string& text, float width, float height) : ui(width, height), w(width), h(height) {
    st.Buffer = std::make_shared<TextBuffer>(text);
    ui.Frame(draw);
    EXPECT_TRUE(ui.Click("te", draw));
  }
};

TEST(TextEditor, KeysSelectionClipboardAndUndo) {
  editorUnderTest e("alpha\n中文 beta\n", 800, 600);
  auto& [ui, st, p, w, h, draw] = e;
  // A key down for one frame and up for the next (a held key does not repeat at once).
  auto press = [&](ImGuiKey k, const HeadlessUI::DrawFn& d) {
    ui.Press(k, d);
    ui.Frame(d);
  };
  ASSERT_TRUE(st.Focused);
  // Home of the document, then down one line and right past the two CJK characters.
  ImGui::GetIO().KeyCtrl = true;
  press(ImGuiKey_Home, draw);
  ImGui::GetIO().KeyCtrl = false;
  press(ImGuiKey_DownArrow, draw);
  press(ImGuiKey_RightArrow, draw);
  press(ImGuiKey_RightArrow, draw);
  EXPECT_EQ(st.CaretLine, 1);
  EXPECT_EQ(st.CaretCol, 6) << "two three-byte characters";
  press(ImGuiKey_Backspace, draw);
  EXPECT_EQ(st.Buffer->Text(), "alpha\n中 beta\n");
  // Select the first line and cut it, paste it back at the end.
  ImGui::GetIO().KeyCtrl = true;
  press(ImGuiKey_Home, draw);
  ImGui::GetIO().KeyCtrl = false;
  ImGui::GetIO().KeyShift = true;
  press(ImGuiKey_End, draw);
  ImGui::GetIO().KeyShift = false;
  ImGui::GetIO().KeyCtrl = true;
  press(ImGuiKey_X, draw);
  EXPECT_EQ(st.Buffer->Text(), "\n中 beta\n");
  press(ImGuiKey_End, draw);
  press(ImGuiKey_V, draw);
  EXPECT_EQ(st.Buffer->Text(), "\n中 beta\nalpha");
  press(ImGuiKey_Z, draw);
  EXPECT_EQ(st.Buffer->Text(), "\n中 beta\n");
  ImGui::GetIO().KeyCtrl = false;
  // Enter keeps the indentation; read-only takes no edits.
  st.Buffer->SetText("  x");
  ui.Frame(draw);
  ImGui::GetIO().KeyCtrl = true;
  press(ImGuiKey_End, draw);
  ImGui::GetIO().KeyCtrl = false;
  press(ImGuiKey_Enter, draw);
  EXPECT_EQ(st.Buffer->Text(), "  x\n  ");
  st.ReadOnly = true;
  ImGui::GetIO().AddInputCharactersUTF8("q");
  ui.Frame(draw);
  EXPECT_EQ(st.Buffer->Text(), "  x\n  ");
}

// A key held across frames longer than the toolkit's repeat delay (a busy
// machine, a slow frame) edits once; it edits again only when the keyboard
// repeats it. One Backspace never takes two characters, one Enter never
// makes two lines.
TEST(TextEditor, AHeldKeyEditsAgainOnlyWhenTheKeyboardRepeatsIt) {
  editorUnderTest e("abcdef", 800, 600);
  auto& [ui, st, p, w, h, draw] = e;
  ImGui::GetIO().KeyCtrl = true;
  ui.Press(ImGuiKey_End, draw);
  ImGui::GetIO().KeyCtrl = false;
  ui.Frame(draw);
  const int index = 256 + ImGuiKey_Backspace;  // the headless key map
  for (int i = 0; i < 40; i++) ui.Press(ImGuiKey_Backspace, draw);  // 0.67 s of frames
  EXPECT_EQ(st.Buffer->Text(), "abcde");
  std::bitset<kScancodes> repeated;
  repeated.set(std::size_t(index));
  setKeysRepeatedThisFrame(repeated);
  ui.Press(ImGuiKey_Backspace, draw);
  setKeysRepeatedThisFrame({});
  ui.Press(ImGuiKey_Backspace, draw);
  ui.Frame(draw);
  EXPECT_EQ(st.Buffer->Text(), "abcd");
  for (int i = 0; i < 40; i++) ui.Press(ImGuiKey_Enter, draw);
  ui.Frame(draw);
  EXPECT_EQ(st.Buffer->Text(), "abcd\n");
}

TEST(TextEditor, SoftWrapMovesByRowsOnScreen) {
  std::string longLine;
  for (int i = 0; i < 40; i++) longLine += "word" + std::to_string(i) + " ";
  editorUnderTest e(longLine + "\nnext\n", 320, 400);
  auto& [ui, st, p, w, h, draw] = e;
  auto press = [&](ImGuiKey k) {
    ui.Press(k, draw);
    ui.Frame(draw);
  };
  ImGui::GetIO().KeyCtrl = true;
  press(ImGuiKey_Home);
  ImGui::GetIO().KeyCtrl = false;
  ASSERT_EQ(st.firstRow.size(), 4u);  // three lines (the last one empty)
  const int longRows = st.firstRow[1];
  EXPECT_GT(longRows, 3) << "the long line wraps";
  // Every byte of the line is on one of its rows, in order.
  int prev = 0;
  for (int c : st.wrapCols[0]) {
    EXPECT_GT(c, prev);
    prev = c;
  }
  press(ImGuiKey_DownArrow);
  EXPECT_EQ(st.CaretLine, 0) << "down goes to the line's next row";
  EXPECT_EQ(st.CaretCol, st.wrapCols[0][0]);
  for (int i = 1; i < longRows; i++) press(ImGuiKey_DownArrow);
  EXPECT_EQ(st.CaretLine, 1);
  press(ImGuiKey_UpArrow);
  EXPECT_EQ(st.CaretLine, 0);
  EXPECT_GE(st.CaretCol, st.wrapCols[0].back());
  // Typing on a wrapped row edits the same line.
  ImGui::GetIO().AddInputCharactersUTF8("X");
  ui.Frame(draw);
  EXPECT_EQ(st.Buffer->Text().find('\n'), longLine.size() + 1);

  // Without soft wrap a line is one row and down goes to the next line.
  st.SoftWrap = false;
  ImGui::GetIO().KeyCtrl = true;
  press(ImGuiKey_Home);
  ImGui::GetIO().KeyCtrl = false;
  EXPECT_EQ(st.firstRow[1], 1);
  press(ImGuiKey_DownArrow);
  EXPECT_EQ(st.CaretLine, 1);
}

}  // namespace
}  // namespace workspace
