// The remote-file engine of a tab against a real sshd, as the unprivileged
// test account: transfers of files and trees with the conflict answers,
// pause and resume (also of a source changed meanwhile), the /tmp fallback,
// listings and the remote editor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ui/files/files.h"
#include "internal/ui/files/views.h"
#include "internal/ui/session/dial_worker.h"
#include "tests/integration/sftp_support.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using namespace sftptest;

// Drives a tab's transfers, listings, prompts and editor over a real SFTP service and checks the
// resulting files on disk. The test thread stands in for the UI thread: an operation is started,
// its work goes on in the background, and pump runs the posted results until a condition holds.
// Conflict questions wait in the connection gate, where a test answers them or pauses the transfer
// instead. Since the newest transfer is found by position, its id is taken right after the start
// and used from then on.
class FilesEngine : public PeerServiceTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because OpenService needs its client and peer.
    PeerServiceTest::SetUp();
    c_ = testsupport::NewTestController(tmp_);
    ASSERT_TRUE(c_);
    InstallFileHooks(*c_);
    tab_ = std::make_shared<SessionTab>();
    tab_->ID = "sess_files";
    tab_->Title = "peer";
    tab_->State = SessionState::Connected;
    tabDial(*tab_).SFTPSvc = OpenService(client_, *peer_);
    c_->Sessions.push_back(tab_);
    c_->ActiveTabIdx = 1;
    tab_->RemoteCWD = remote_.path();
    tab_->LocalCWD = tmp_.path().string();
  }
  void TearDown() override {
    // The controller closes before the SFTP service its work uses, and the peer goes last.
    c_->Close();
    (void)tabDial(*tab_).SFTPSvc->Close();
    PeerServiceTest::TearDown();
  }

  bool pump(const std::function<bool()>& done) {
    // Sixty seconds is a ceiling, not a delay; the result tells whether the condition was met, so
    // callers assert on it.
    return testsupport::PumpUntil(c_->UI, done, std::chrono::seconds(60));
  }
  TransferItem item(const std::string& id) {
    for (const auto& t : transferSnapshot(*c_)) {
      if (t.ID == id) return t;
    }
    // An unknown id yields a default item, not a failure, so a wrong id shows up only in the
    // checks on its fields.
    return {};
  }
  // Relies on the snapshot listing the latest transfer first and on at least one having been
  // started.
  std::string newest() { return transferSnapshot(*c_).front().ID; }
  // Waits until the transfer left "running".
  TransferItem finished(const std::string& id) {
    // Any status but Running ends the wait, so a paused transfer counts as finished here. The
    // extra drain runs callbacks posted along with the change, and the item is then read afresh.
    EXPECT_TRUE(pump([&] { return item(id).Status != TransferStatus::Running; })) << id;
    c_->UI.Drain();
    return item(id);
  }
  void answer(sftp::ConflictAction a, bool all = false) {
    auto& gate = *connectState(*c_).Gate;
    // The question is raised by background work, so it has to be waited for. With `all` set, one
    // answer also covers the later conflicts of the same transfer.
    ASSERT_TRUE(pump([&] { return !gate.PendingConflicts.empty(); }));
    gate.answerConflict(a, all);
  }
  std::string local(const std::string& name, const std::string& content) {
    // The name may hold folders: "site/css/a.css" lands in src/site/css under the temporary
    // folder. Calling it again with the same name replaces the content, which is how tests change
    // a source.
    auto p = tmp_.path() / "src" / name;
    std::filesystem::create_directories(p.parent_path());
    testsupport::WriteFile(p, content, 0644);
    return p.string();
  }
  std::string lastToast() { return c_->Toasts.empty() ? "" : c_->Toasts.front().Text; }
  // Writes `name` on the server with `text` and opens it in the tab's editor.
  std::shared_ptr<EditorSession> openRemoteInEditor(const std::string& name, const std::string& text) {
    remote_.Write(name, text, 0640);
    sftp::FileEntry e;
    e.Name = name;
    e.FullPath = remote_ / name;
    OpenFileInEditor(*c_, tab_, true, e);
    // Works only while the tab has no editor yet; with one open the wait would end at once and
    // return the old session.
    if (!pump([&] { return tabFiles(*tab_).Editor != nullptr; })) return nullptr;
    return tabFiles(*tab_).Editor;
  }

  testsupport::TempDir tmp_{"velmora-files-peer"};
  RemoteDir remote_;
  std::shared_ptr<Controller> c_;
  SessionTabPtr tab_;
};

TEST_F(FilesEngine, SingleFilesWithEveryConflictAnswer) {
  const std::string l = local("notes.txt", "first");
  StartUploadFileToTab(*c_, tab_, l, remote_.path(), false);
  auto t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_EQ(t.RemotePath, remote_ / "notes.txt");
  EXPECT_EQ(t.HostName, "peer");
  EXPECT_EQ(Slurp(remote_ / "notes.txt"), "first");
  EXPECT_TRUE(c_->ShowTransfers);
  // The toast is posted separately from the final status, so it gets its own wait.
  ASSERT_TRUE(pump([&] { return lastToast() == "上传完成：notes.txt"; }));

  // The rows depend on their order. Overwrite leaves "second-1" on the server, skip and cancel
  // must keep it although the source has moved on to "second-2" and "second-3", and rename puts
  // "second-4" in a new file. The downloads below still expect "second-1" in notes.txt.
  struct Case {
    sftp::ConflictAction action;
    TransferStatus status;
    std::string msg, remoteFile, want;
  } cases[] = {
      {sftp::kConflictOverwrite, TransferStatus::Done, "", "notes.txt", "second-1"},
      {sftp::kConflictSkip, TransferStatus::Canceled, "已跳过同名文件", "notes.txt", "second-1"},
      {sftp::kConflictCancel, TransferStatus::Canceled, "已跳过同名文件", "notes.txt", "second-1"},
      {sftp::kConflictRename, TransferStatus::Done, "", "notes (1).txt", "second-4"},
  };
  int n = 0;
  for (const auto& k : cases) {
    testsupport::WriteFile(l, "second-" + std::to_string(++n), 0644);
    StartUploadFileToTab(*c_, tab_, l, remote_.path(), false);
    const std::string id = newest();
    answer(k.action);
    t = finished(id);
    EXPECT_EQ(t.Status, k.status) << n;
    EXPECT_EQ(t.ErrorMsg, k.msg) << n;
    EXPECT_EQ(Slurp(remote_ / k.remoteFile), k.want) << n;
    // A skipped file counts as dealt with: its bytes and its file count are full even though
    // nothing was copied.
    if (k.status == TransferStatus::Canceled) {
      EXPECT_EQ(t.DoneBytes, t.TotalBytes);
      EXPECT_EQ(t.DoneFiles, 1);
    }
    if (k.action == sftp::kConflictRename) {
      EXPECT_EQ(t.RemotePath, remote_ / "notes (1).txt");
    }
  }

  // Downloads: a fresh one, then a rename of the existing local file.
  auto rows = tabDial(*tab_).SFTPSvc->ListRemoteDir(core::Context(), remote_.path());
  ASSERT_TRUE(rows);
  auto e = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.Name == "notes.txt"; });
  ASSERT_NE(e, rows->end());
  // The dl folder does not exist yet, so the first download also has to create it.
  const std::string dl = (tmp_.path() / "dl" / "notes.txt").string();
  DownloadRemoteFileFromTab(*c_, tab_, dl, *e);
  t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_EQ(testsupport::ReadFile(dl), "second-1");
  DownloadRemoteFileFromTab(*c_, tab_, dl, *e);
  const std::string id = newest();
  answer(sftp::kConflictRename);
  t = finished(id);
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_EQ(t.LocalPath, (tmp_.path() / "dl" / "notes (1).txt").string());
  EXPECT_EQ(testsupport::ReadFile(t.LocalPath), "second-1");

  // A folder of the same name: no question.
  std::filesystem::create_directories(remote_ / "sub");
  remote_.Own(remote_ / "sub");
  StartUploadFileToTab(*c_, tab_, local("sub", "x"), remote_.path(), false);
  t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Failed);
  EXPECT_EQ(t.ErrorMsg, "目标已是文件夹");
  EXPECT_TRUE(connectState(*c_).Gate->PendingConflicts.empty());
}

TEST_F(FilesEngine, PauseDuringTheQuestionThenResumeAndAChangedSource) {
  // A fixed seed gives 2 MiB of repeatable content in which a misplaced block cannot go unnoticed.
  const std::string a = RandomBytes(2 << 20, 7);
  const std::string l = local("blob.bin", a);
  remote_.Write("blob.bin", "old");
  StartUploadFileToTab(*c_, tab_, l, remote_.path(), false);
  std::string id = newest();
  // Pausing while the question is open fixes the stopping point; pausing in mid-copy would depend
  // on the speed of the machine.
  ASSERT_TRUE(pump([&] { return !connectState(*c_).Gate->PendingConflicts.empty(); }));
  PauseTransfer(*c_, id);
  auto t = finished(id);
  EXPECT_EQ(t.Status, TransferStatus::Paused) << "a pause is no skip";
  EXPECT_TRUE(t.Paused);
  EXPECT_EQ(t.ErrorMsg, "已暂停");
  EXPECT_EQ(t.SpeedBps, 0);
  // The pause must also withdraw its question, or the next wait for a conflict would be met by
  // this stale one.
  ASSERT_TRUE(pump([&] { return connectState(*c_).Gate->PendingConflicts.empty(); }));

  // The target went away and half a partial file lies there: resume
  // continues it.
  std::filesystem::remove(remote_ / "blob.bin");
  // The partial holds the first 1 MiB of the 2 MiB source under the name the engine looks for, so
  // resume has a true prefix to continue.
  remote_.Write("blob.bin.velmpart", a.substr(0, 1 << 20), 0600);
  ResumeOrRetryTransfer(*c_, id);
  t = finished(id);
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_TRUE(t.Resumed);
  EXPECT_EQ(Slurp(remote_ / "blob.bin"), a);

  // The same with a source that changed between pause and resume: the
  // copy starts over and ends byte-identical to the new source.
  const std::string b = RandomBytes(2 << 20, 8);
  const std::string l2 = local("data.bin", b);
  remote_.Write("data.bin", "old");
  StartUploadFileToTab(*c_, tab_, l2, remote_.path(), false);
  id = newest();
  ASSERT_TRUE(pump([&] { return !connectState(*c_).Gate->PendingConflicts.empty(); }));
  PauseTransfer(*c_, id);
  ASSERT_EQ(finished(id).Status, TransferStatus::Paused);
  std::filesystem::remove(remote_ / "data.bin");
  remote_.Write("data.bin.velmpart", b.substr(0, 1 << 20), 0600);
  std::string b2 = b;
  // The first 4096 bytes differ and 512 KiB are added, so the 1 MiB partial is no longer a prefix
  // of the source. Continuing it would join an old head to a new tail.
  b2.replace(0, 4096, RandomBytes(4096, 9));
  b2 += RandomBytes(512 << 10, 10);
  testsupport::WriteFile(l2, b2, 0644);
  ResumeOrRetryTransfer(*c_, id);
  t = finished(id);
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_FALSE(t.Resumed);
  // The total is taken anew on resume: 2 MiB plus 512 KiB is 2621440 bytes, not the 2097152 of the
  // first start.
  EXPECT_EQ(t.TotalBytes, std::int64_t(b2.size()));
  // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
  EXPECT_TRUE(Slurp(remote_ / "data.bin") == b2);

  // Cancelling a paused transfer ends it at once and its partial goes.
  remote_.Write("c.bin", "old");
  StartUploadFileToTab(*c_, tab_, local("c.bin", "new"), remote_.path(), false);
  id = newest();
  ASSERT_TRUE(pump([&] { return !connectState(*c_).Gate->PendingConflicts.empty(); }));
  PauseTransfer(*c_, id);
  ASSERT_EQ(finished(id).Status, TransferStatus::Paused);
  remote_.Write("c.bin.velmpart", "ne", 0600);
  CancelTransfer(*c_, id);
  // Read without pumping: a paused transfer has no running work to wait for, so cancel sets the
  // status in the call itself. Only the removal of the partial needs the wait below.
  t = item(id);
  EXPECT_EQ(t.Status, TransferStatus::Canceled);
  EXPECT_EQ(t.ErrorMsg, "已取消");
  EXPECT_TRUE(pump([&] { return !std::filesystem::exists(remote_ / "c.bin.velmpart"); }));
  ResumeOrRetryTransfer(*c_, id);
  EXPECT_EQ(item(id).Status, TransferStatus::Canceled) << "canceled is final";
}

TEST_F(FilesEngine, DownloadResumeRestartsWhenTheRemoteSourceChanged) {
  const std::string a = RandomBytes(1 << 20, 11);
  remote_.Write("r.bin", a);
  const std::string dl = (tmp_.path() / "r.bin").string();
  // The existing local file is there to raise the question that gives the pause a fixed point.
  testsupport::WriteFile(dl, "old");
  auto rows = tabDial(*tab_).SFTPSvc->ListRemoteDir(core::Context(), remote_.path());
  ASSERT_TRUE(rows);
  auto e = *std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.Name == "r.bin"; });
  DownloadRemoteFileFromTab(*c_, tab_, dl, e);
  const std::string id = newest();
  ASSERT_TRUE(pump([&] { return !connectState(*c_).Gate->PendingConflicts.empty(); }));
  PauseTransfer(*c_, id);
  ASSERT_EQ(finished(id).Status, TransferStatus::Paused);
  // With the old target gone, resume meets only the partial and has no conflict to ask about.
  std::filesystem::remove(dl);
  testsupport::WriteFile(dl + ".velmpart", a.substr(0, 512 << 10), 0600);
  std::string a2 = a;
  a2.replace(0, 4096, RandomBytes(4096, 12));
  a2 += "tail";
  // The new content has another head and is four bytes longer, 1048580 instead of 1048576. The
  // utimensat call with null times then sets the modification time to now.
  remote_.Write("r.bin", a2);
  ::utimensat(AT_FDCWD, (remote_ / "r.bin").c_str(), nullptr, 0);
  ResumeOrRetryTransfer(*c_, id);
  auto t = finished(id);
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_TRUE(testsupport::ReadFile(dl) == a2);
}

// A partial file left by a copy that never ended (the program was killed),
// with no target beside it, is offered for resume rather than overwritten;
// one as long as the source is not.
TEST_F(FilesEngine, ALonePartialFileIsOfferedForResume) {
  const std::string a = RandomBytes(1 << 20, 21);
  remote_.Write("lone.bin", a);
  auto rows = tabDial(*tab_).SFTPSvc->ListRemoteDir(core::Context(), remote_.path());
  ASSERT_TRUE(rows);
  auto e = *std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.Name == "lone.bin"; });
  const std::string dl = (tmp_.path() / "lone.bin").string();
  struct Case {
    sftp::ConflictAction answer;
    TransferStatus status;
    bool resumed;
  };
  for (const Case& k : {Case{sftp::kConflictResume, TransferStatus::Done, true},
                        Case{sftp::kConflictOverwrite, TransferStatus::Done, false},
                        Case{sftp::kConflictSkip, TransferStatus::Canceled, false}}) {
    // The preceding case may have completed the file; removing it leaves the partial alone, which
    // is the situation under test.
    std::filesystem::remove(dl);
    testsupport::WriteFile(dl + ".velmpart", a.substr(0, 400 << 10), 0600);
    DownloadRemoteFileFromTab(*c_, tab_, dl, e);
    const std::string id = newest();
    auto& gate = *connectState(*c_).Gate;
    ASSERT_TRUE(pump([&] { return !gate.PendingConflicts.empty(); }));
    // The prompt names the partial, not the target, and compares its 409600 bytes with the 1048576
    // of the remote file.
    EXPECT_EQ(gate.PendingConflicts.front().Prompt.RelPath, "lone.bin.velmpart");
    EXPECT_EQ(gate.PendingConflicts.front().Prompt.LocalSize, 400 << 10);
    EXPECT_EQ(gate.PendingConflicts.front().Prompt.RemoteSize, 1 << 20);
    gate.answerConflict(k.answer, false);
    auto t = finished(id);
    EXPECT_EQ(t.Status, k.status);
    EXPECT_EQ(t.Resumed, k.resumed);
    if (k.status == TransferStatus::Done) {
      EXPECT_TRUE(testsupport::ReadFile(dl) == a);
      // Both resuming and overwriting use up the partial; a leftover would be offered again at the
      // next download.
      EXPECT_FALSE(std::filesystem::exists(dl + ".velmpart"));
    } else {
      EXPECT_EQ(std::filesystem::file_size(dl + ".velmpart"), 400u << 10) << "a skipped partial is kept";
    }
  }
  // A partial as long as the remote file is not a copy to continue: no question.
  std::filesystem::remove(dl);
  testsupport::WriteFile(dl + ".velmpart", a, 0600);
  DownloadRemoteFileFromTab(*c_, tab_, dl, e);
  auto t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_TRUE(testsupport::ReadFile(dl) == a);
  EXPECT_TRUE(connectState(*c_).Gate->PendingConflicts.empty());
}

TEST_F(FilesEngine, TreesWithTheConflictAnswersAndTheLoopNote) {
  local("site/index.html", "v1");
  local("site/css/a.css", "body{}");
  const std::string src = (tmp_.path() / "src" / "site").string();
  // The link points to its own folder, so css/loop/loop/... would never end if followed. It is
  // left out of the file count, which stays at 2, and reported in the note of a transfer that
  // still succeeds.
  std::filesystem::create_directory_symlink(".", tmp_.path() / "src" / "site" / "css" / "loop");
  const std::string dst = remote_ / "site";
  std::string doneDir;
  StartUploadTreeToTab(*c_, tab_, src, dst, [&](const std::string& d) { doneDir = d; });
  auto t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_EQ(t.TotalFiles, 2);
  EXPECT_EQ(t.DoneFiles, 2);
  EXPECT_EQ(t.ErrorMsg, "跳过 1 个循环软链");
  EXPECT_EQ(Slurp(dst + "/css/a.css"), "body{}");
  ASSERT_TRUE(pump([&] { return doneDir == dst; }));
  EXPECT_EQ(lastToast(), "文件夹上传完成：site");

  std::filesystem::remove(tmp_.path() / "src" / "site" / "css" / "loop");
  local("site/index.html", "v2");
  local("site/css/a.css", "body{color:red}");
  // Again the order counts: skip keeps "v1", overwrite brings "v2", and cancel must then leave
  // that "v2" in place while ending the whole transfer as canceled.
  struct Case {
    sftp::ConflictAction action;
    TransferStatus status;
    std::string index;
  } cases[] = {
      {sftp::kConflictSkip, TransferStatus::Done, "v1"},
      {sftp::kConflictOverwrite, TransferStatus::Done, "v2"},
      {sftp::kConflictCancel, TransferStatus::Canceled, "v2"},
  };
  for (const auto& k : cases) {
    StartUploadTreeToTab(*c_, tab_, src, dst);
    const std::string id = newest();
    // Both files of the tree already exist, so the answer is given for all; otherwise the second
    // conflict would hold the transfer open.
    answer(k.action, true);
    t = finished(id);
    EXPECT_EQ(t.Status, k.status);
    EXPECT_EQ(Slurp(dst + "/index.html"), k.index);
  }
  StartUploadTreeToTab(*c_, tab_, src, dst);
  std::string id = newest();
  answer(sftp::kConflictRename, true);
  EXPECT_EQ(finished(id).Status, TransferStatus::Done);
  // Rename keeps the target and puts the copy beside it, numbered before the extension.
  EXPECT_EQ(Slurp(dst + "/index (1).html"), "v2");

  // Down again into a local folder.
  auto rows = tabDial(*tab_).SFTPSvc->ListRemoteDir(core::Context(), remote_.path());
  ASSERT_TRUE(rows);
  auto e = *std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.Name == "site"; });
  const std::string into = (tmp_.path() / "down" / "site").string();
  // The same call takes files and folders; here the entry from the listing is a folder.
  DownloadRemoteFileFromTab(*c_, tab_, into, e);
  t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Done);
  EXPECT_TRUE(t.IsDir);
  // The stylesheet shows that the overwritten text came down, and the numbered page that the
  // renamed copy belongs to the tree as well.
  EXPECT_EQ(testsupport::ReadFile(into + "/css/a.css"), "body{color:red}");
  EXPECT_EQ(testsupport::ReadFile(into + "/index (1).html"), "v2");
  ASSERT_TRUE(pump([&] { return lastToast() == "文件夹下载完成：site"; }));
}

TEST_F(FilesEngine, APermissionDeniedUploadFallsBackToTmpUnderAFreeName) {
  // This folder is set to 0555 below, which denies new files even to its owner, and gets its write
  // bit back at the end of the test.
  std::filesystem::create_directories(remote_ / "locked");
  remote_.Own(remote_ / "locked");
  ::chmod((remote_ / "locked").c_str(), 0555);
  // /tmp is shared with the whole machine, so a generated name avoids clashes with other files
  // there.
  const std::string name = core::NewID("fb") + ".txt";
  const std::string taken = "/tmp/" + name;
  testsupport::WriteFile(taken, "someone else's");
  ::chown(taken.c_str(), UidOf(testsupport::kUser1), UidOf(testsupport::kUser1));
  std::string got;
  bool usedTmp = false;
  // The true argument permits the fallback; the callback reports where the file really went and
  // whether that was /tmp.
  StartUploadFileToTab(*c_, tab_, local(name, "payload"), remote_ / "locked", true,
                       [&](const std::string& p, bool tmp) {
                         got = p;
                         usedTmp = tmp;
                       });
  auto t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Done) << t.ErrorMsg;
  // Dropping the last four characters removes ".txt", so a name like "x.txt" is expected back as
  // "x (1).txt".
  const std::string want = "/tmp/" + name.substr(0, name.size() - 4) + " (1).txt";
  EXPECT_EQ(t.RemotePath, want);
  ASSERT_TRUE(pump([&] { return !got.empty(); }));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(usedTmp);
  EXPECT_EQ(Slurp(want), "payload");
  EXPECT_EQ(Slurp(taken), "someone else's");
  // Neither temporary folder of the fixture covers /tmp, so both files are removed by hand.
  std::filesystem::remove(want);
  std::filesystem::remove(taken);

  // Without the fallback the error stands.
  StartUploadFileToTab(*c_, tab_, local("b.txt", "x"), remote_ / "locked", false);
  t = finished(newest());
  EXPECT_EQ(t.Status, TransferStatus::Failed);
  EXPECT_FALSE(t.ErrorMsg.empty());
  ::chmod((remote_ / "locked").c_str(), 0755);
}

TEST_F(FilesEngine, ListingsDropStaleResultsAndLargeFoldersLoadInTheBackground) {
  std::filesystem::create_directories(remote_ / "a");
  remote_.Own(remote_ / "a");
  std::filesystem::create_directories(remote_ / "big");
  remote_.Own(remote_ / "big");
  for (int i = 0; i < 10000; i++) {
    const std::string p = remote_ / ("big/f" + std::to_string(i));
    testsupport::WriteFile(p, "");
    remote_.Own(p);
  }
  auto& pane = filePane(*tab_, true);
  // The two reads start back to back with nothing pumped between them, so the result for the big
  // folder belongs to a request that is already out of date.
  readSFTPDirectory(*c_, tab_, remote_ / "big", true, false);
  readSFTPDirectory(*c_, tab_, remote_ / "a", true, false);
  ASSERT_TRUE(pump([&] { return !pane.loading; }));
  // Runs anything else already posted, so that a late result for the big folder would show in the
  // checks below.
  c_->UI.Drain();
  EXPECT_EQ(tab_->RemoteCWD, remote_ / "a");
  EXPECT_EQ(remoteFilesOf(*tab_).size(), 1u) << "only the parent row";

  // The big folder: the call returns at once, the rows arrive later.
  readSFTPDirectory(*c_, tab_, remote_ / "big", true, false);
  EXPECT_TRUE(pane.loading);
  // While loading, the old rows stay: still the single parent row of the folder shown before.
  EXPECT_EQ(remoteFilesOf(*tab_).size(), 1u);
  ASSERT_TRUE(pump([&] { return !pane.loading; }));
  // 10000 files and the parent row. The menus must match the rows one for one.
  EXPECT_EQ(remoteFilesOf(*tab_).size(), 10001u);
  EXPECT_EQ(tabDial(*tab_).RemoteMenus.size(), 10001u);
  // Among f0 to f9999 only one name contains "f9999"; the second row is the parent, which the
  // filter keeps.
  EXPECT_EQ(pane.visibleFiles(remoteFilesOf(*tab_), "f9999", false).size(), 2u);
}

TEST_F(FilesEngine, RemotePromptActions) {
  auto run = [&](const std::string& kind, const std::string& old, const std::string& name) {
    showSFTPPrompt(*c_, tab_, kind, true, old, name);
    // Holding the state itself lets the test read Open, Error and Busy after the submit, whatever
    // becomes of the controller's own pointer.
    auto st = c_->SFTPPromptModal;
    submitSFTPPrompt(*c_, st);
    EXPECT_TRUE(pump([&] { return !st->Busy; }));
    return st;
  };
  EXPECT_FALSE(run("mkdir", "", "logs")->Open);
  EXPECT_TRUE(std::filesystem::is_directory(remote_ / "logs"));
  EXPECT_FALSE(run("touch", "", "a.txt")->Open);
  // A taken name is said plainly; the server's own refusal stays as detail.
  auto st = run("touch", "", "a.txt");
  EXPECT_TRUE(st->Open);
  EXPECT_EQ(st->Error, "已存在同名文件或文件夹");
  st = run("mkdir", "", "logs");
  EXPECT_TRUE(st->Open);
  EXPECT_EQ(st->Error, "已存在同名文件或文件夹");
  // SFTP's general failure code does not say that the name is taken, so the plain message cannot
  // come from the code alone.
  EXPECT_NE(st->ErrorDetail.find("SSH_FX_FAILURE"), std::string::npos) << st->ErrorDetail;
  // A rename takes the full path of the source but a bare new name, which stays in the same
  // folder.
  st = run("rename", remote_ / "a.txt", "logs");
  EXPECT_TRUE(st->Open);
  EXPECT_EQ(st->Error, "已存在同名文件或文件夹");
  EXPECT_TRUE(std::filesystem::exists(remote_ / "a.txt"));
  // A source that is gone.
  st = run("rename", remote_ / "missing.txt", "c.txt");
  EXPECT_TRUE(st->Open);
  EXPECT_EQ(st->Error, "文件或文件夹不存在");
  EXPECT_FALSE(st->ErrorDetail.empty());
  EXPECT_FALSE(run("rename", remote_ / "a.txt", "b.txt")->Open);
  EXPECT_TRUE(std::filesystem::exists(remote_ / "b.txt"));
  EXPECT_FALSE(run("delete", remote_ / "logs", "logs")->Open);
  EXPECT_FALSE(std::filesystem::exists(remote_ / "logs"));
  EXPECT_EQ(lastToast(), "已删除 logs");
}

TEST_F(FilesEngine, RemoteEditorConflictResolvedFromTheDiff) {
  auto ed = openRemoteInEditor("app.yml", "port: 1\n");
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->IsRemote);
  EXPECT_EQ(ed->PermText, "0640");
  EXPECT_EQ(ed->Encoding, "UTF-8 · LF");
  // From here the buffer, the text first loaded and the server's file can all differ, which is
  // what the save has to detect.
  ed->EditBuf->SetText("port: 2\n");

  remote_.Write("app.yml", "port: 3\n", 0640);  // a second writer
  // False means no conflict has been confirmed, so a changed server file stops the save and its
  // text is loaded as the other side of the diff.
  SaveActiveEditor(*c_, tab_, false);
  ASSERT_TRUE(pump([&] { return !ed->Saving; }));
  ASSERT_TRUE(ed->HasConflict);
  EXPECT_EQ(ed->OrigBuf->Text(), "port: 3\n");
  EXPECT_EQ(ed->StatusMsg, "文件已被修改，请核对差异");

  // Confirmed after a further change by the other writer: conflict again.
  remote_.Write("app.yml", "port: 4\n", 0640);
  // The confirmation covers only the server text on show, "port: 3". The file now says "port: 4",
  // which the user has not seen, so it must not be overwritten.
  SaveActiveEditor(*c_, tab_, true);
  ASSERT_TRUE(pump([&] { return !ed->Saving; }));
  ASSERT_TRUE(ed->HasConflict);
  EXPECT_EQ(ed->OrigBuf->Text(), "port: 4\n");

  // Nobody has written since "port: 4" was shown, so this confirmed save goes through.
  SaveActiveEditor(*c_, tab_, true);
  ASSERT_TRUE(pump([&] { return !ed->Saving; }));
  EXPECT_FALSE(ed->HasConflict);
  EXPECT_EQ(Slurp(remote_ / "app.yml"), "port: 2\n");
  EXPECT_EQ(ed->StatusMsg.rfind("已保存 ", 0), 0u);

  // Too large for the editor.
  remote_.Write("big.log", std::string(10 * 1024 * 1024 + 1, 'a'));
  sftp::FileEntry big;
  big.Name = "big.log";
  big.FullPath = remote_ / "big.log";
  ed->EditBuf->MarkSaved();
  OpenFileInEditor(*c_, tab_, true, big);
  // No new editor will appear, so the wait is on the loading flag; the session already open must
  // survive the refusal.
  ASSERT_TRUE(pump([&] { return !tabFiles(*tab_).EditorLoading; }));
  EXPECT_EQ(lastToast(), "打开失败：请下载后打开此文件");
  EXPECT_EQ(tabFiles(*tab_).Editor, ed);
}

// The conflict diff merges per hunk: one hunk taken back from the server's
// text with its button, the other kept, and the merged text saved through
// the usual check.
TEST_F(FilesEngine, ConflictDiffMergesPerHunkAndSavesTheMergedText) {
  auto ed = openRemoteInEditor("app.yml", "a: 1\nb: 1\nc: 1\nd: 1\ne: 1\n");
  ASSERT_TRUE(ed);
  // The edit changes lines a and e, the second writer only a. Against the server's text that makes
  // two hunks, a and e, kept apart by three equal lines.
  ed->EditBuf->SetText("a: 2\nb: 1\nc: 1\nd: 1\ne: 2\n");
  remote_.Write("app.yml", "a: 3\nb: 1\nc: 1\nd: 1\ne: 1\n", 0640);  // a second writer
  SaveActiveEditor(*c_, tab_, false);
  ASSERT_TRUE(pump([&] { return !ed->Saving; }));
  ASSERT_TRUE(ed->HasConflict);
  ed->ShowDiff = true;

  testsupport::HeadlessUI ui(1000, 600);
  // The view exists only while it is drawn, so the same function serves the plain frames and the
  // click.
  auto draw = [&](Frame& f) {
    renderDiffView(f, "ed-diff", ed->DiffState, c_->workspacePalette(true), ImVec2(0, 0), ImVec2(1000, 600));
  };
  ui.Frame(draw);
  ASSERT_NE(ui.registry.Find("ed-diff-take-0"), nullptr);
  ASSERT_NE(ui.registry.Find("ed-diff-take-1"), nullptr);
  ASSERT_TRUE(ui.Click("ed-diff-take-0", draw));
  // Taking hunk 0 brings back the server's "a: 3" and leaves the user's "e: 2" alone.
  EXPECT_EQ(ed->EditBuf->Text(), "a: 3\nb: 1\nc: 1\nd: 1\ne: 2\n");
  // The registry reflects the last frame drawn, so the view is drawn again before looking for the
  // button that should be gone.
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ed-diff-take-1"), nullptr) << "one hunk is left";

  // The server file has not changed since the conflict was shown, so the confirmed save is
  // accepted and writes the merged text.
  SaveActiveEditor(*c_, tab_, true);
  ASSERT_TRUE(pump([&] { return !ed->Saving; }));
  EXPECT_FALSE(ed->HasConflict);
  EXPECT_EQ(Slurp(remote_ / "app.yml"), "a: 3\nb: 1\nc: 1\nd: 1\ne: 2\n");
}

}  // namespace
}  // namespace workspace
