/*
 * Tests the text buffer, line diff, progress gate, name filter and name check directly, and the
 * listings, name prompt, editor and transfer list through a controller. The controller tests share
 * Fixture, which holds one connected local-shell tab over a temporary folder, so no server is
 * needed. Reads and saves finish later through the UI queue: a test starts one, checks what
 * changes at once, pumps until `loading`, `Busy` or `Saving` clears, and only then looks at the
 * result. Pointers to the pane, prompt or editor session are kept across these steps, because the
 * same object is expected to change in place.
 */
#include "internal/ui/files/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ui/session/dial_worker.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- text buffers and the line diff ----

TEST(TextBuffer, ModifiedVersionResetAndSavedMark) {
  TextBuffer b("a\nb\n");
  EXPECT_FALSE(b.Modified());
  const auto v0 = b.Version();
  // Modified compares the text with the saved text, byte for byte; it does not record that an edit
  // took place. A different line ending therefore counts, and typing the old text back clears it.
  b.SetText("a\nb\r\n");  // only the line ending differs
  EXPECT_TRUE(b.Modified());
  EXPECT_GT(b.Version(), v0);
  b.SetText("a\nb\n");  // edited back to the saved text
  EXPECT_FALSE(b.Modified());
  EXPECT_TRUE(b.Undo());
  EXPECT_EQ(b.Text(), "a\nb\r\n");
  // Saving moves the mark to the current text and Reset starts over, which also drops the undo
  // history.
  b.MarkSaved();
  EXPECT_FALSE(b.Modified());
  b.Reset("x");
  EXPECT_FALSE(b.Modified());
  EXPECT_FALSE(b.CanUndo());
}

// The file name decides where it can; for a name that says nothing, the interpreter in the first
// line does. With neither, the result is plaintext.
TEST(TextBuffer, Language) {
  EXPECT_EQ(DetectLanguage("main.go", ""), "go");
  EXPECT_EQ(DetectLanguage("Dockerfile", ""), "dockerfile");
  EXPECT_EQ(DetectLanguage("run", "#!/usr/bin/env python3\nprint(1)\n"), "python");
  EXPECT_EQ(DetectLanguage("notes", "hello"), "plaintext");
}

TEST(LineDiff, PairsChangesAndRevertsAHunk) {
  const std::string oldText = "one\ntwo\nthree\nfour\n";
  const std::string newText = "one\nTWO\nthree\nfour\nfive\n";
  LineDiff d = DiffTexts(oldText, newText);
  ASSERT_EQ(d.Hunks.size(), 2u);
  EXPECT_EQ(d.Rows[std::size_t(d.Hunks[0].FirstRow)].Kind, DiffKind::Changed);
  EXPECT_EQ(d.Hunks[0].OldStart, 1);
  EXPECT_EQ(d.Hunks[1].NewCount, 1);
  EXPECT_EQ(d.Rows[std::size_t(d.Hunks[1].FirstRow)].Kind, DiffKind::Added);
  // Reverting a hunk touches its own lines only: the first result still has "five" and the second
  // still has "TWO".
  EXPECT_EQ(RevertHunk(d, d.Hunks[0], newText), "one\ntwo\nthree\nfour\nfive\n");
  EXPECT_EQ(RevertHunk(d, d.Hunks[1], newText), "one\nTWO\nthree\nfour\n");
  EXPECT_TRUE(DiffTexts("same\n", "same\n").Hunks.empty());
  LineDiff removed = DiffTexts("a\nb\nc\n", "a\nc\n");
  ASSERT_EQ(removed.Hunks.size(), 1u);
  EXPECT_EQ(removed.Rows[std::size_t(removed.Hunks[0].FirstRow)].Kind, DiffKind::Removed);
  // Undoing a removal has to put the old line back between its neighbours, although the new text
  // has no line there to replace.
  EXPECT_EQ(RevertHunk(removed, removed.Hunks[0], "a\nc\n"), "a\nb\nc\n");
}

// ---- progress of one copy ----

TEST(ProgressGate, At160msUnlessFinishedAndSpeedFromThisRun) {
  // The times are made up, so the result does not depend on how fast the test runs.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ProgressGate g(t0);
  std::int64_t speed = -1;
  // A resumed copy reports the partial's size first: it does not count as
  // bytes moved by this run.
  ASSERT_TRUE(g.Accept(1'000'000, 2'000'000, t0 + 10ms, &speed));
  EXPECT_EQ(speed, 0);
  // Only 90 ms after the last accepted report, so it is refused.
  EXPECT_FALSE(g.Accept(1'100'000, 2'000'000, t0 + 100ms, &speed));
  ASSERT_TRUE(g.Accept(1'500'000, 2'000'000, t0 + 1s, &speed));
  // The first report set the base to 1,000,000, so 500,000 bytes moved in the one second since t0.
  // Counting from zero would give 1,500,000.
  EXPECT_EQ(speed, 500'000);
  EXPECT_TRUE(g.Accept(2'000'000, 2'000'000, t0 + 1s + 1ms, &speed)) << "the final report always passes";
}

// ---- filtered view and names ----

sftp::FileEntry entry(const std::string& name, bool parent = false) {
  sftp::FileEntry e;
  e.Name = name;
  e.FullPath = "/d/" + name;
  e.IsParent = parent;
  e.IsDir = parent;
  return e;
}

TEST(FilePane, VisibleFilesFiltersAndCaches) {
  filePaneState p;
  std::vector<sftp::FileEntry> rows = {entry("..", true), entry(".env"), entry("README.md"), entry("app.go")};
  // The result holds indices into `rows`. The parent row stays although its name starts with a
  // dot, while ".env" is left out until hidden files are shown.
  EXPECT_EQ(p.visibleFiles(rows, "", false), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(p.visibleFiles(rows, "", true), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(p.visibleFiles(rows, "readme", false), (std::vector<int>{0, 2}));
  // The parent row passes any query, so the way up remains even when no name matches.
  EXPECT_EQ(p.visibleFiles(rows, "zzz", true), (std::vector<int>{0}));
  const auto* cached = &p.visibleFiles(rows, "zzz", true);
  EXPECT_EQ(cached, &p.visibleFiles(rows, "zzz", true));
  // New entries in the same list object: the version tells them apart.
  rows = {entry("..", true), entry("zzz.txt")};
  p.entriesVersion++;
  EXPECT_EQ(p.visibleFiles(rows, "zzz", true), (std::vector<int>{0, 1}));
  rows.clear();
  // The version is not raised here, but the query and the hidden flag both differ from the last
  // call, which is enough for a rebuild.
  EXPECT_TRUE(p.visibleFiles(rows, "", true).empty());
}

TEST(FilePane, EntryNames) {
  // " .. " is refused although it is not exactly "..": the check looks at the trimmed name, while
  // an accepted name such as " lead" keeps its space.
  for (const char* bad : {"", " ", ".", "..", " .. ", "a/b"}) {
    EXPECT_TRUE(validateSFTPEntryName(bad, true)) << bad;
    EXPECT_TRUE(validateSFTPEntryName(bad, false)) << bad;
  }
  // The explicit length of 3 keeps the zero byte and the "b"; without it the string would end
  // after "a".
  EXPECT_TRUE(validateSFTPEntryName(std::string("a\0b", 3), true));
  // A backslash is refused for a local name but accepted for a remote one, so the side passed in
  // matters.
  EXPECT_TRUE(validateSFTPEntryName("a\\b", false));
  EXPECT_FALSE(validateSFTPEntryName("a\\b", true));
  EXPECT_FALSE(validateSFTPEntryName("new file.txt", false));
  EXPECT_FALSE(validateSFTPEntryName(" lead", true)) << "used untrimmed";
  EXPECT_EQ(validateSFTPEntryName("..", true)->Message(), "请输入单个文件或文件夹名称");
}

// ---- with a Controller: local-shell panes, the name prompt, the editor ----

struct Fixture {
  // Declared first, so the folder exists before the controller is made from it and is destroyed
  // after it. The destructor closes the controller before any member goes.
  testsupport::TempDir dir{"velmora-files"};
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  SessionTabPtr tab;
  Fixture() {
    InstallFileHooks(*c);
    tab = std::make_shared<SessionTab>();
    tab->ID = "sess_local";
    tab->Title = "本机终端";
    // With this flag the tab has no remote side, and requests for the remote pane end up at the
    // local one.
    tab->IsLocal = true;
    tab->State = SessionState::Connected;
    c->Sessions.push_back(tab);
    c->ActiveTabIdx = 1;
    fs::create_directories(dir / "work");
  }
  ~Fixture() { c->Close(); }
  bool pump(const std::function<bool()>& done) { return testsupport::PumpUntil(c->UI, done); }
  std::string work() const { return (dir / "work").string(); }
  // The newest notice is at the front. Without any, a blank one is returned, so a check fails on
  // its text instead of reading an empty list.
  ToastNotice lastToast() const { return c->Toasts.empty() ? ToastNotice{} : c->Toasts.front(); }
};

TEST(FilePane, LocalShellListingMirrorsIntoTheRemoteFields) {
  Fixture f;
  testsupport::WriteFile(f.dir / "work" / "a.txt", "a");
  // Asks for the remote side, yet the local pane starts loading, and the result must appear in
  // both sets of fields.
  readSFTPDirectory(*f.c, f.tab, f.work(), true, false);
  auto& pane = filePane(*f.tab, false);
  EXPECT_TRUE(pane.loading);
  ASSERT_TRUE(f.pump([&] { return !pane.loading; }));
  EXPECT_EQ(f.tab->LocalCWD, f.work());
  EXPECT_EQ(f.tab->RemoteCWD, f.work());
  ASSERT_EQ(tabFiles(*f.tab).LocalFiles.size(), remoteFilesOf(*f.tab).size());
  EXPECT_EQ(tabFiles(*f.tab).LocalMenus.size(), tabFiles(*f.tab).LocalFiles.size());

  // Two reads in flight: only the newer one is applied.
  fs::create_directories(f.dir / "other");
  pane.selectedPath = "x";
  readSFTPDirectory(*f.c, f.tab, (f.dir / "other").string(), false, false);
  readSFTPDirectory(*f.c, f.tab, f.work(), false, true);
  // The second read is the one that notifies, so waiting for the toast makes sure that its result
  // has arrived.
  ASSERT_TRUE(f.pump([&] { return !pane.loading && !f.c->Toasts.empty(); }));
  // Runs whatever is still queued, so a late result of the first read would show up as a wrong
  // folder below.
  f.c->UI.Drain();
  EXPECT_EQ(f.tab->LocalCWD, f.work());
  EXPECT_EQ(pane.selectedPath, "x") << "a re-read of the same folder keeps the selection";
  EXPECT_EQ(f.lastToast().Text, "目录已刷新");

  // A failed read keeps the rows and shows the error.
  const auto rows = tabFiles(*f.tab).LocalFiles.size();
  // No notification was asked for, but the error toast appears all the same; `notify` matters only
  // for success.
  readSFTPDirectory(*f.c, f.tab, (f.dir / "missing").string(), false, false);
  ASSERT_TRUE(f.pump([&] { return !pane.loading; }));
  EXPECT_FALSE(pane.readError.empty());
  EXPECT_EQ(tabFiles(*f.tab).LocalFiles.size(), rows);
  EXPECT_EQ(f.tab->LocalCWD, f.work());
  EXPECT_EQ(f.lastToast().Text.rfind("读取目录失败：", 0), 0u);
}

TEST(FilePane, LocalPromptActions) {
  Fixture f;
  f.tab->LocalCWD = f.work();
  // Runs one prompt from opening to its result. A name refused by the check never sets Busy, so
  // there is nothing to wait for. The returned state stays readable after the prompt has closed.
  auto submit = [&](const std::string& kind, const std::string& old, const std::string& name) {
    showSFTPPrompt(*f.c, f.tab, kind, false, old, "");
    auto st = f.c->SFTPPromptModal;
    st->InputName = name;
    submitSFTPPrompt(*f.c, st);
    if (st->Busy) {
      EXPECT_TRUE(f.pump([&] { return !st->Busy; }));
    }
    return st;
  };
  auto st = submit("mkdir", "", "logs");
  EXPECT_FALSE(st->Open);
  EXPECT_TRUE(fs::is_directory(f.dir / "work" / "logs"));
  EXPECT_EQ(f.lastToast().Text, "已创建 logs");
  // The new entry is selected by its full path.
  EXPECT_EQ(filePane(*f.tab, false).selectedPath, f.work() + "/logs");

  st = submit("touch", "", "a.txt");
  EXPECT_FALSE(st->Open);
  st = submit("touch", "", "a.txt");
  EXPECT_TRUE(st->Open) << "an existing name fails in the dialog";
  EXPECT_FALSE(st->Error.empty());

  // The name check fails before any work starts: the error is there at once and Busy stays false.
  st = submit("touch", "", "a\\b");
  EXPECT_EQ(st->Error, "请输入单个文件或文件夹名称");
  EXPECT_FALSE(st->Busy);

  // A rename never replaces an existing entry.
  testsupport::WriteFile(f.dir / "work" / "b.txt", "keep me");
  st = submit("rename", f.work() + "/a.txt", "b.txt");
  EXPECT_TRUE(st->Open);
  EXPECT_EQ(testsupport::ReadFile(f.dir / "work" / "b.txt"), "keep me");
  st = submit("rename", f.work() + "/a.txt", "c.txt");
  EXPECT_FALSE(st->Open);
  EXPECT_TRUE(fs::exists(f.dir / "work" / "c.txt"));
  // Renaming to its own name closes the prompt at once.
  const auto toasts = f.c->Toasts.size();
  st = submit("rename", f.work() + "/c.txt", "c.txt");
  EXPECT_FALSE(st->Open);
  EXPECT_FALSE(st->Busy);
  // No new toast: nothing was renamed, so nothing is reported.
  EXPECT_EQ(f.c->Toasts.size(), toasts);
}

sftp::FileEntry localEntry(const fs::path& p) {
  sftp::FileEntry e;
  e.Name = p.filename().string();
  e.FullPath = p.string();
  return e;
}

// Takes one session through its whole life: open, edit, conflict, review, overwrite, second
// conflict, discard and reopening. The order matters, since each step starts from the state the
// last one left.
TEST(Editor, LocalOpenSaveConflictAndDiscard) {
  Fixture f;
  const fs::path file = f.dir / "work" / "app.conf";
  testsupport::WriteFile(file, "port=1\r\nhost=a\r\n", 0644);
  OpenFileInEditor(*f.c, f.tab, true, localEntry(file));
  ASSERT_TRUE(tabFiles(*f.tab).EditorLoading);
  ASSERT_TRUE(f.pump([&] { return tabFiles(*f.tab).Editor != nullptr; }));
  auto ed = tabFiles(*f.tab).Editor;
  EXPECT_FALSE(ed->IsRemote) << "a local-shell tab has no remote side";
  EXPECT_EQ(ed->Encoding, "UTF-8 · CRLF");
  EXPECT_EQ(ed->PermText, "本机");
  EXPECT_EQ(f.c->StageMode, 2);

  // A second file is refused while the first one is modified.
  ed->EditBuf->SetText("port=2\nhost=a\n");
  testsupport::WriteFile(f.dir / "work" / "other.txt", "x");
  OpenFileInEditor(*f.c, f.tab, false, localEntry(f.dir / "work" / "other.txt"));
  EXPECT_EQ(f.lastToast().Text, "请先保存或放弃当前文件的更改");
  EXPECT_EQ(tabFiles(*f.tab).Editor, ed);
  EXPECT_EQ(connectState(*f.c).unsavedEditor(*f.tab), "app.conf");

  // Someone else writes the file: the save meets a conflict.
  testsupport::WriteFile(file, "port=9\r\nhost=b\r\n", 0644);
  // `force` is false, and the file no longer matches the snapshot taken when it was opened, so the
  // save must stop without writing.
  SaveActiveEditor(*f.c, f.tab, false);
  EXPECT_TRUE(ed->Saving);
  // The text is locked while the save runs.
  EXPECT_TRUE(ed->EdState.ReadOnly);
  ASSERT_TRUE(f.pump([&] { return !ed->Saving; }));
  EXPECT_TRUE(ed->HasConflict);
  EXPECT_TRUE(ed->ShowDiff);
  EXPECT_EQ(ed->StatusMsg, "文件已被修改，请核对差异");
  // A conflict moves the diff's base to the text now on disk, so the user compares the edit with
  // what an overwrite would destroy.
  EXPECT_EQ(ed->OrigBuf->Text(), "port=9\r\nhost=b\r\n");
  EXPECT_FALSE(DiffTexts(ed->OrigBuf->Text(), ed->EditBuf->Text()).Hunks.empty());

  // Save again without the diff's confirmation only shows the diff.
  ed->ShowDiff = false;
  SaveActiveEditor(*f.c, f.tab, false);
  EXPECT_TRUE(ed->ShowDiff);
  // No save was started: in a conflict, an unforced call only opens the diff.
  EXPECT_FALSE(ed->Saving);
  EXPECT_EQ(f.lastToast().Text, "核对差异后点击「确认覆盖」");

  // Confirmed: saved against the reviewed text.
  SaveActiveEditor(*f.c, f.tab, true);
  ASSERT_TRUE(f.pump([&] { return !ed->Saving; }));
  EXPECT_FALSE(ed->HasConflict);
  EXPECT_FALSE(ed->EditBuf->Modified());
  EXPECT_EQ(ed->StatusMsg.rfind("已保存 ", 0), 0u);
  // The 8 bytes after the prefix are the clock time, as in "12:34:56".
  EXPECT_EQ(ed->StatusMsg.size(), std::string("已保存 ").size() + 8);
  EXPECT_EQ(testsupport::ReadFile(file), "port=2\r\nhost=a\r\n") << "CRLF kept";

  // Conflict, then discard: the editor holds the file as found.
  ed->EditBuf->SetText("port=3\nhost=a\n");
  testsupport::WriteFile(file, "port=7\r\n", 0644);
  SaveActiveEditor(*f.c, f.tab, false);
  ASSERT_TRUE(f.pump([&] { return !ed->Saving; }));
  ASSERT_TRUE(ed->HasConflict);
  discardActiveEditor(*f.c, f.tab);
  EXPECT_FALSE(ed->HasConflict);
  // The discard goes back to the text found at the conflict, not to "port=2", which was the base
  // before someone else wrote the file.
  EXPECT_EQ(ed->EditBuf->Text(), "port=7\r\n");
  EXPECT_FALSE(ed->EditBuf->Modified());
  EXPECT_EQ(connectState(*f.c).unsavedEditor(*f.tab), "");

  // The same file again only moves the caret.
  OpenFileInEditorAt(*f.c, f.tab, false, 3, 4, localEntry(file));
  EXPECT_FALSE(tabFiles(*f.tab).EditorLoading);
  EXPECT_EQ(ed->EdState.CaretLine, 2);
  EXPECT_EQ(ed->EdState.CaretCol, 3);
}

TEST(Editor, LoadErrorsAndAnEditDuringTheSave) {
  Fixture f;
  OpenFileInEditor(*f.c, f.tab, false, localEntry(f.dir / "work" / "missing.txt"));
  ASSERT_TRUE(f.pump([&] { return !tabFiles(*f.tab).EditorLoading; }));
  EXPECT_EQ(f.lastToast().Kind, ToastKind::Error);
  EXPECT_EQ(f.lastToast().Text.rfind("打开失败：", 0), 0u);
  // A failed load must also clear EditorLoading, which the wait above relies on, and leaves no
  // half-made session behind.
  EXPECT_FALSE(tabFiles(*f.tab).Editor);

  const fs::path file = f.dir / "work" / "a.txt";
  testsupport::WriteFile(file, "a\n", 0644);
  OpenFileInEditor(*f.c, f.tab, false, localEntry(file));
  ASSERT_TRUE(f.pump([&] { return tabFiles(*f.tab).Editor != nullptr; }));
  auto ed = tabFiles(*f.tab).Editor;
  ed->EditBuf->SetText("b\n");
  SaveActiveEditor(*f.c, f.tab, false);
  // The save works with the text it was started with. "b" reaches the disk and becomes the new
  // base, while the buffer holds "c" and so still counts as modified.
  ed->EditBuf->SetText("c\n");  // typed while the save runs
  ASSERT_TRUE(f.pump([&] { return !ed->Saving; }));
  EXPECT_EQ(testsupport::ReadFile(file), "b\n");
  EXPECT_TRUE(ed->EditBuf->Modified()) << "the later edit stays unsaved";
  EXPECT_EQ(ed->OrigBuf->Text(), "b\n");
}

TEST(Transfers, UnknownOrFinishedItemsAreLeftAlone) {
  Fixture f;
  PauseTransfer(*f.c, "nope");
  CancelTransfer(*f.c, "nope");
  ResumeOrRetryTransfer(*f.c, "nope");
  // A local-shell tab transfers nothing.
  StartUploadFileToTab(*f.c, f.tab, "/etc/hostname", "/tmp", false);
  EXPECT_TRUE(transferSnapshot(*f.c).empty());
  {
    // The item is added by hand, under the lock that guards the list, and has no control. This
    // tests the update steps without a running copy.
    std::lock_guard l(f.c->Transfers->Mu);
    TransferItem it;
    it.ID = "xf_1";
    it.SessionID = "s";
    it.Name = "a";
    it.Status = TransferStatus::Done;
    f.c->Transfers->Items.push_back(it);
  }
  updateTransferFull(
      *f.c, "xf_1",
      {.status = TransferStatus::Failed, .totalBytes = 10, .doneFiles = -1, .resumed = true, .message = "boom"});
  auto items = transferSnapshot(*f.c);
  EXPECT_EQ(items[0].TotalBytes, 10);
  EXPECT_EQ(items[0].ErrorMsg, "boom");
  EXPECT_TRUE(items[0].Resumed);
  updateTransferPaused(*f.c, "xf_1");
  items = transferSnapshot(*f.c);
  EXPECT_TRUE(items[0].Paused);
  // The pause text replaces the "boom" of the failed update.
  EXPECT_EQ(items[0].ErrorMsg, "已暂停");
  ResumeOrRetryTransfer(*f.c, "xf_1");  // no control: nothing
  EXPECT_EQ(transferSnapshot(*f.c)[0].Status, TransferStatus::Paused);
}

TEST(Transfers, KeepAwakePreference) {
  Fixture f;
  setKeepAwakeOnTransfer(*f.c, false);
  EXPECT_FALSE(f.c->Prefs.KeepAwakeOnTransfer);
  // The call returns a release function, and the second pair of brackets runs it. It must be
  // callable even when no request was made, so callers need no check.
  acquireTransferWakeLock (*f.c)();  // does nothing with the preference off
  setKeepAwakeOnTransfer(*f.c, true);
  // The preference is held in two places, Prefs and the transfer queue, and the setter has to
  // reach both.
  EXPECT_TRUE(f.c->Transfers->KeepAwakeOnTransfer);
}

}  // namespace
}  // namespace workspace
