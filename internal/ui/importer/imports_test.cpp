/*
 * Drives the backup, multi-source import and ~/.ssh/config dialogs through a real controller, with
 * temporary directories, real key files and a file chooser answered by the test. An action starts
 * on the test's thread, its background task posts the outcome back, and the test pumps the queue
 * until the busy flag falls before it looks at the dialog state, the toast and the store. Anything
 * checked before that pump is what the call did at once, such as a refusal by a locked vault.
 * Tests of closing and disabled buttons draw the dialogs headless and click widgets by id. HOME is
 * redirected wherever the user's own configuration is read, and has to be in place before the scan
 * starts.
 */
#include "internal/ui/importer/imports.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/backup/bundle.h"
#include "internal/vault/vault.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/peers.h"
#include "tests/support/sshconfig_corpus.h"

namespace workspace {
namespace {

using testsupport::PostQueue;
using testsupport::TempDir;

// A controller on its own temporary directory, with the import feature installed. The member order
// matters: the controller is built from the directory and the queue, and being declared after them
// it is also destroyed before them.
struct Fixture {
  TempDir dir{"velmora-imports"};
  PostQueue posts;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir, &posts);
  // What the next file chooser returns (an empty list: cancelled).
  std::vector<std::string> chosen;
  // Every request made to the chooser, oldest first, so that a test can check the title and the
  // proposed name of the last one.
  std::vector<FileChooserRequest> asked;

  Fixture() {
    InstallImports(*c);
    // The chooser answers inside the call itself, so `chosen` has to be set before the action that
    // asks. Whatever follows the choice has already been started when that action returns.
    c->Hooks.chooseFiles = [this](const FileChooserRequest& req, FileChooserDone done) {
      asked.push_back(req);
      done(chosen);
    };
  }
  // The controller is closed in the destructor's body, while the queue and the directory still
  // exist; members are destroyed only after it.
  ~Fixture() {
    if (c) c->Close();
  }
  // Background results arrive through this queue, so flags such as Busy or Scanning fall while it
  // is pumped and stay up until then.
  bool pump(const std::function<bool()>& done) { return testsupport::PumpUntil(*posts.loop, done); }
  // Reads the front of the list, where the tests expect the newest message: a second import in one
  // test is checked through the same call.
  std::string lastToast() const { return c->Toasts.empty() ? "" : c->Toasts.front().Text; }
};

TEST(BackupDialog, DefaultFileNameCarriesTheLocalDate) {
  std::tm t{};
  t.tm_year = 2027 - 1900;
  // tm_mon counts from 0 and tm_year from 1900, so 2 is March and 127 is 2027. Month and day are
  // padded to two digits, giving 20270303.
  t.tm_mon = 2;
  t.tm_mday = 3;
  EXPECT_EQ(backupDefaultFileName(t), "velmora-backup-20270303.vlb");
}

// One fixture exports and a second one restores, so the host found at the end can have come only
// through the file. Each step reuses the dialog the step before left open or closed.
TEST(BackupDialog, ExportThenRestoreIntoAnotherDataDirectory) {
  Fixture a;
  core::Connection host;
  host.Name = "web";
  host.Host = "192.0.2.7";
  host.Username = "root";
  ASSERT_TRUE(a.c->Store->SaveConnection(core::Context::Background(), host));

  // A too short passphrase: the message, not busy, the passphrase wiped.
  OpenBackupModal(*a.c, false);
  // Three characters, one below the minimum of four that the message names.
  a.c->BackupModal.Passphrase = "abc";
  runBackupAction(*a.c);
  ASSERT_TRUE(a.pump([&] { return !a.c->BackupModal.Busy; }));
  EXPECT_EQ(a.c->BackupModal.StatusMsg, "请设置至少 4 位备份加密口令");
  EXPECT_TRUE(a.c->BackupModal.IsErr);
  EXPECT_TRUE(a.c->BackupModal.Open);
  EXPECT_EQ(a.c->BackupModal.Passphrase, "");

  // A cancelled save dialog writes nothing and shows nothing.
  a.c->BackupModal.Passphrase = "good-pass";
  // `chosen` is still empty here, which stands for a cancelled chooser. The chooser is reached
  // this time because the passphrase is long enough.
  runBackupAction(*a.c);
  ASSERT_TRUE(a.pump([&] { return !a.c->BackupModal.Busy; }));
  EXPECT_EQ(a.c->BackupModal.StatusMsg, "");
  EXPECT_TRUE(a.c->BackupModal.Open);
  ASSERT_FALSE(a.asked.empty());
  EXPECT_EQ(a.asked.back().Title, "保存加密备份");
  // A save dialog proposing the day's name.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The proposed name carries the local date, so the expectation is built with localtime_r rather
  // than from UTC, which can be on another day.
  localtime_r(&now, &local);
  EXPECT_TRUE(a.asked.back().Save);
  EXPECT_EQ(a.asked.back().SaveName, backupDefaultFileName(local));

  const auto outDir = a.dir.path() / "out";
  std::filesystem::create_directories(outDir);
  const auto file = outDir / "mine.vlb";
  a.chosen = {file.string()};
  // The passphrase is typed again for this attempt; the refused one above left the field empty.
  a.c->BackupModal.Passphrase = "good-pass";
  runBackupAction(*a.c);
  ASSERT_TRUE(a.pump([&] { return !a.c->BackupModal.Busy; }));
  EXPECT_FALSE(a.c->BackupModal.Open) << a.c->BackupModal.StatusMsg;
  EXPECT_EQ(a.lastToast(), "已导出备份：mine.vlb");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A separate directory and store, holding no hosts. The chooser is answered with the file
  // written above.
  Fixture b;
  b.chosen = {file.string()};
  OpenBackupModal(*b.c, true);
  b.c->BackupModal.Passphrase = "wrong-pass";
  runBackupAction(*b.c);
  ASSERT_TRUE(b.pump([&] { return !b.c->BackupModal.Busy; }));
  EXPECT_EQ(b.c->BackupModal.StatusMsg, "backup: 备份解锁口令错误或备份文件已被篡改");
  EXPECT_EQ(b.c->BackupModal.Passphrase, "");  // wiped after the attempt
  EXPECT_EQ(b.asked.back().Title, "选择 .vlb 备份文件");

  // The failed attempt left the dialog open with an empty passphrase, so the retry needs only the
  // right one, not a reopened dialog.
  b.c->BackupModal.Passphrase = "good-pass";
  runBackupAction(*b.c);
  ASSERT_TRUE(b.pump([&] { return !b.c->BackupModal.Busy; }));
  EXPECT_FALSE(b.c->BackupModal.Open) << b.c->BackupModal.StatusMsg;
  EXPECT_EQ(b.lastToast(), "已恢复 1 台主机、0 把密钥");
  // The catalogue is waited for separately, since the reloaded host list may arrive after the
  // dialog has stopped being busy.
  ASSERT_TRUE(b.pump([&] { return b.c->Connections.size() == 1u; }));
  EXPECT_EQ(b.c->Connections[0].Name, "web");
}

// Peak resident memory of this process since the last reset, in bytes.
std::size_t peakRSS() {
  // The line reads like "VmHWM:   2048 kB". Cutting six characters removes the label, stoull skips
  // the blanks and stops before the unit, and 2048 times 1024 gives 2097152 bytes.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  // Without such a line the result is 0 for both readings, and the memory check of the caller then
  // holds without measuring anything.
  return 0;
}
// On Linux, writing 5 to clear_refs lowers the recorded peak to the present resident size. The
// temporary stream is destroyed at the end of the statement, which flushes the write before the
// next reading.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A file chosen in the save dialog that exists (the dialog asked first) is
// replaced whole, private to the user; a folder that cannot be written
// leaves the dialog open with the file system's words and no file behind.
TEST(BackupDialog, ExportReplacesTheChosenFileOrSaysWhyNot) {
  Fixture a;
  const auto outDir = a.dir.path() / "out";
  std::filesystem::create_directories(outDir);
  const auto file = outDir / "old.vlb";
  // The old content does not begin with the backup's magic, so the check for "VLB1" below tells a
  // replaced file from one left alone.
  testsupport::WriteFile(file, "an older backup, readable by all");
  ::chmod(file.c_str(), 0644);
  a.chosen = {file.string()};
  OpenBackupModal(*a.c, false);
  a.c->BackupModal.Passphrase = "good-pass";
  runBackupAction(*a.c);
  ASSERT_TRUE(a.pump([&] { return !a.c->BackupModal.Busy; }));
  EXPECT_FALSE(a.c->BackupModal.Open) << a.c->BackupModal.StatusMsg;
  EXPECT_EQ(a.lastToast(), "已导出备份：old.vlb");
  EXPECT_TRUE(testsupport::ReadFile(file).starts_with("VLB1"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The parent folder is absent, not just the file, so nothing can be created at this path unless
  // the export makes the folder itself.
  const auto missing = outDir / "no-such-folder" / "x.vlb";
  a.chosen = {missing.string()};
  OpenBackupModal(*a.c, false);
  a.c->BackupModal.Passphrase = "good-pass";
  runBackupAction(*a.c);
  ASSERT_TRUE(a.pump([&] { return !a.c->BackupModal.Busy; }));
  EXPECT_TRUE(a.c->BackupModal.Open);
  EXPECT_TRUE(a.c->BackupModal.IsErr);
  // The message has to name the folder that could not be written, so that the user can see which
  // part of the chosen path failed.
  EXPECT_NE(a.c->BackupModal.StatusMsg.find(missing.parent_path().string()), std::string::npos)
      << a.c->BackupModal.StatusMsg;
  // A failed export must not create the folder on its way.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

// Hostile files picked for a restore: each gives an error under the
// passphrase at once, the memory stays small and the dialog can be closed.
TEST(BackupDialog, HostileRestoreFilesFailFastAndTheDialogStaysClosable) {
  Fixture x;
  testsupport::HeadlessUI ui;
  const theme::Palette p = x.c->workspacePalette(true);
  auto draw = [&](Frame& f) { renderBackupModal(*x.c, f, p); };
  // Writes the leading bytes, then sets the length with truncate. The added part is a hole that
  // reads as zeros and needs no data written, which makes files of gigabytes cheap to set up.
  const auto sized = [&](const char* name, std::string_view head, off_t size) {
    const auto path = x.dir.path() / name;
    testsupport::WriteFile(path, std::string(head));
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path.string();
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The restore has to see that it is no regular file, or the pump below would not finish.
  const auto fifo = x.dir.path() / "pipe.vlb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, message;
  };
  // The lengths are 1 TiB (1 << 40), 2 GiB (2 << 30) and 4096 bytes; off_t keeps the shifts out of
  // int, where they would overflow. The first file begins with zeros and fails on its magic. The
  // next two differ in the fifth byte: with 1 the size limit is what refuses the file, with 7 the
  // version is.
  const Case cases[] = {
      {sized("sparse.vlb", "", off_t{1} << 40), "backup: 不是有效的 Velmora .vlb 加密备份文件"},
      {sized("big.vlb", std::string_view("VLB1\x01", 5), off_t{2} << 30), "backup: 备份文件超过 64 MiB 上限，无法恢复"},
      {sized("newer.vlb", std::string_view("VLB1\x07", 5), 4096),
       "backup: 此备份由更新版本的 Velmora 制作，请升级后再恢复"},
      {fifo.string(), "read " + fifo.string() + ": 不是普通文件，无法作为备份读取"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    resetPeakRSS();
    // Taken after the reset, so that a peak left by an earlier case does not hide what this one
    // uses.
    const std::size_t before = peakRSS();
    OpenBackupModal(*x.c, true);
    x.c->BackupModal.Passphrase = "some-pass";
    x.chosen = {c.path};
    runBackupAction(*x.c);
    ASSERT_TRUE(x.pump([&] { return !x.c->BackupModal.Busy; }));
    EXPECT_EQ(x.c->BackupModal.StatusMsg, c.message);
    EXPECT_TRUE(x.c->BackupModal.IsErr);
    // Allows 100 MiB above the starting point. That leaves room for ordinary work but not for
    // loading the 2 GiB file, whose refusal has to come before its content is read into memory.
    EXPECT_LT(peakRSS(), std::max<std::size_t>(before, 1) + 100u * 1024 * 1024);
    // Frames are drawn before the click so that the close button is laid out and can be found by
    // its id.
    ui.Frames(2, draw);
    ASSERT_TRUE(ui.Click("vlb-x", draw));
    EXPECT_FALSE(x.c->BackupModal.Open);
  }
  // None of the refused files may have added a host, not even in part.
  EXPECT_TRUE(x.c->Connections.empty());
}

// Busy is set by hand and no task runs, so the lock is tested on the drawing code alone and lasts
// until the test lifts it.
TEST(BackupDialog, BusyDialogCannotBeClosedAndClosingWipesThePassphrase) {
  Fixture x;
  testsupport::HeadlessUI ui;
  const theme::Palette p = x.c->workspacePalette(true);
  auto draw = [&](Frame& f) { renderBackupModal(*x.c, f, p); };
  OpenBackupModal(*x.c, false);
  x.c->BackupModal.Passphrase = "typed";
  x.c->BackupModal.Busy = true;
  ui.Frames(2, draw);
  ui.Press(ImGuiKey_Escape, draw);
  EXPECT_TRUE(x.c->BackupModal.Open);
  // The click's own result is ignored, because a locked button may not take it. What counts is
  // that the dialog remains busy.
  ui.Click("vlb-go", draw);
  EXPECT_TRUE(x.c->BackupModal.Busy);
  x.c->BackupModal.Busy = false;
  ui.Frames(2, draw);
  // Switching the mode clears the message.
  x.c->BackupModal.StatusMsg = "旧消息";
  // The second mode is restore, which the dialog state keeps as IsImport. The test opened it in
  // export mode, so the click is a real change.
  ASSERT_TRUE(ui.Click("vlb-mode-1", draw));
  EXPECT_TRUE(x.c->BackupModal.IsImport);
  EXPECT_EQ(x.c->BackupModal.StatusMsg, "");
  ASSERT_TRUE(ui.Click("vlb-x", draw));
  EXPECT_FALSE(x.c->BackupModal.Open);
  EXPECT_EQ(x.c->BackupModal.Passphrase, "");
}

// ---- import ----

std::string keygen(const std::filesystem::path& path, const char* type, const char* pass = "") {
  std::string out;
  // An empty -N makes an unprotected key without asking. Input comes from /dev/null, so a prompt
  // cannot hang the test. Path and passphrase stand between single quotes for the shell, so
  // neither may contain one.
  const std::string cmd = std::string("ssh-keygen -q -t ") + type + " -N '" + pass + "' -f '" + path.string() +
                          "' -C test </dev/null";
  EXPECT_EQ(testsupport::RunCommand(cmd, &out), 0) << out;
  return path.string();
}

// Builds a session as an OpenSSH configuration would give it. With an identity the host logs in by
// key; without one it is set to the agent and has no identity path.
importer::ImportedSession session(const std::string& name, const std::string& host, const std::string& identity,
                                  const std::string& source) {
  importer::ImportedSession s;
  s.Source = "ssh_config";
  s.SourceFile = source;
  s.Name = name;
  s.Host = host;
  s.Port = 22;
  s.Username = "ops";
  s.AuthType = identity.empty() ? "agent" : "key";
  s.IdentityFile = identity;
  // The identity is resolved against the file that named it: "shared_ed25519" in exports/config
  // becomes exports/shared_ed25519. An absolute path needs no such base.
  s.IdentityPath = identity.empty() ? "" : importer::ResolveImportIdentity(identity, source);
  return s;
}

TEST(MultiImport, KeysAreStoredOnceAndFoundAgainByFingerprint) {
  Fixture x;
  const auto exports = x.dir.path() / "exports";
  std::filesystem::create_directories(exports);
  keygen(exports / "shared_ed25519", "ed25519");
  keygen(exports / "locked_ed25519", "ed25519", "secret-pass");
  const std::string source = (exports / "config").string();
  // Sessions a and b name one key file in two ways, c names an absent file, d a key with a
  // passphrase and e none. That makes five hosts but one key that can be stored.
  std::vector<importer::ImportedSession> sessions = {
      session("a", "192.0.2.1", "shared_ed25519", source),  // relative: beside the export
      session("b", "192.0.2.2", (exports / "shared_ed25519").string(), source),
      session("c", "192.0.2.3", "missing_key", source),
      session("d", "192.0.2.4", "locked_ed25519", source),
      session("e", "192.0.2.5", "", source),
  };
  OpenMultiImportModal(*x.c);
  ConfirmMultiImportAsync(*x.c, sessions);
  // The dialog is locked before the call returns, so no second import can be started while the
  // first waits for its task.
  EXPECT_TRUE(importsState(*x.c).MultiImport.busy());
  ASSERT_TRUE(x.pump([&] { return !importsState(*x.c).MultiImport.Importing; }));
  // The two skipped keys are those of c and d. Their hosts are still created, so the count of new
  // hosts stays at five.
  EXPECT_EQ(x.lastToast(), "导入完成：新增 5 / 更新 0 · 跳过 2 项私钥");
  EXPECT_FALSE(importsState(*x.c).MultiImport.Open);
  ASSERT_EQ(x.c->SSHKeys.size(), 1u);
  // The stored key is named after the first session that brought it; b finds it by fingerprint and
  // adds no name of its own.
  EXPECT_EQ(x.c->SSHKeys[0].Name, "a-key");
  std::map<std::string, core::Connection> byName;
  for (const auto& conn : x.c->Connections) byName[conn.Name] = conn;
  EXPECT_EQ(byName["a"].KeyID, x.c->SSHKeys[0].ID);
  EXPECT_EQ(byName["b"].KeyID, x.c->SSHKeys[0].ID);
  EXPECT_EQ(byName["a"].AuthType, "key");
  // A host whose key could not be stored falls back to the agent, so that it does not refer to a
  // key that is not there.
  EXPECT_EQ(byName["c"].AuthType, "agent");
  EXPECT_EQ(byName["d"].AuthType, "agent");
  // Both hosts that share the key, a and b, count as its users.
  EXPECT_EQ(x.c->KeyRefCounts[x.c->SSHKeys[0].ID].size(), 2u);

  // The same export again: every host merged, no key stored twice.
  OpenMultiImportModal(*x.c);
  // Hosts are matched with the stored ones and the key is found again by its fingerprint, while c
  // and d fail for the same reasons as before and are counted again.
  ConfirmMultiImportAsync(*x.c, sessions);
  ASSERT_TRUE(x.pump([&] { return !importsState(*x.c).MultiImport.Importing; }));
  EXPECT_EQ(x.lastToast(), "导入完成：新增 0 / 更新 5 · 跳过 2 项私钥");
  EXPECT_EQ(x.c->SSHKeys.size(), 1u);
}

// The dialog's click imports the ticked rows without copying them on the UI
// thread: the rows go to the import task whole (the dialog still shows
// them) and come back when it ends, their ticks as they were.
TEST(MultiImport, TheTickedRowsGoToTheImportAndComeBack) {
  Fixture x;
  OpenMultiImportModal(*x.c);
  auto& m = importsState(*x.c).MultiImport;
  importer::ImportBatchResult res;
  for (int i = 0; i < 3; ++i) {
    res.Sessions.push_back(session("h" + std::to_string(i), "192.0.2." + std::to_string(i + 1), "", "/x/config"));
  }
  // Applying a batch ticks its rows, so unticking the middle one leaves h0 and h2 to be imported.
  m.ApplyBatchResult("/x/config", res);
  m.Candidates[1].Selected = false;
  ConfirmMultiImportSelectionAsync(*x.c);
  EXPECT_TRUE(m.Importing);
  EXPECT_TRUE(m.Candidates.empty());
  // Candidates is empty while the import runs. Code that shows rows has to go through Rows(),
  // which follows the handed-over list.
  EXPECT_EQ(m.Rows().size(), 3u);
  ASSERT_TRUE(x.pump([&] { return !m.Importing; }));
  ASSERT_EQ(m.Candidates.size(), 3u);
  // The shared list is let go of at the end, so Rows() reads Candidates again.
  EXPECT_FALSE(m.importingRows);
  EXPECT_TRUE(m.Candidates[0].Selected);
  EXPECT_FALSE(m.Candidates[1].Selected);
  std::set<std::string> names;
  for (const auto& conn : x.c->Connections) names.insert(conn.Name);
  EXPECT_EQ(names, (std::set<std::string>{"h0", "h2"}));
  EXPECT_FALSE(m.Open);
  EXPECT_EQ(x.lastToast(), "导入完成：新增 2 / 更新 0");
}

TEST(MultiImport, LockedVaultRefusesKeyCarryingImports) {
  Fixture x;
  x.c->Vault->Lock();
  OpenMultiImportModal(*x.c);
  // The key file does not exist, yet the message is about the vault: the lock is checked before
  // any identity file is looked at.
  ConfirmMultiImportAsync(*x.c, {session("a", "192.0.2.1", "/nonexistent/key", "/x/config")});
  auto& m = importsState(*x.c).MultiImport;
  // Checked without pumping, since the refusal is given inside the call and no task is started.
  // The dialog stays open so that the user can unlock and try again.
  EXPECT_FALSE(m.busy());
  EXPECT_TRUE(m.Open);
  EXPECT_EQ(m.ErrorMsg, "保险箱已锁定：请先解锁保险箱，再导入带私钥的主机");
  EXPECT_TRUE(x.c->Store->ListConnections(core::Context::Background())->empty());
  // Hosts without keys still import.
  ConfirmMultiImportAsync(*x.c, {session("b", "192.0.2.2", "", "/x/config")});
  ASSERT_TRUE(x.pump([&] { return !m.Importing; }));
  EXPECT_EQ(x.lastToast(), "导入完成：新增 1 / 更新 0");
}

TEST(MultiImport, IdentityFilesAreCheckedBeforeTheyAreRead) {
  TempDir tmp("velmora-identity");
  auto store = storage::Store::Open(core::Context::Background(), (tmp / "velmora.db").string());
  ASSERT_TRUE(store);
  vault::EnvelopeVault v;
  ASSERT_TRUE(v.InitDeviceMode(tmp.path()));
  std::map<std::string, std::string> fp;
  const auto big = tmp / "big";
  // The limit is 256 KiB, or 262144 bytes; this file is one byte longer.
  testsupport::WriteFile(big, std::string(262145, 'a'));
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Too large, a FIFO, a directory and an absent path: each has to give an empty key id, and the
  // FIFO has to do so without blocking the test.
  for (const auto& path : {big, fifo, tmp.path(), tmp / "absent"}) {
    auto got = importIdentityFile(**store, &v, path.string(), "x", fp);
    EXPECT_EQ(got.keyID, "") << path;
  }
  // A real key of any size up to the limit imports.
  auto key = keygen(tmp / "rsa", "rsa");
  // The same fingerprint map is passed on after the failures, and the key still counts as new and
  // is stored.
  auto got = importIdentityFile(**store, &v, key, "r", fp);
  EXPECT_FALSE(got.keyID.empty());
  EXPECT_EQ((*store)->ListSSHKeys(core::Context::Background())->at(0).Algorithm, "RSA");
}

TEST(MultiImport, ScanFillsTheDialogAndErrorsKeepTheLastScan) {
  Fixture x;
  const auto cfg = x.dir.path() / "config";
  testsupport::WriteFile(cfg, "Host web\n  HostName 192.0.2.9\n  User deploy\n");
  OpenMultiImportModal(*x.c);
  ScanMultiImportPathAsync(*x.c, cfg.string(), "ssh_config");
  auto& m = importsState(*x.c).MultiImport;
  ASSERT_TRUE(x.pump([&] { return !m.Scanning; }));
  ASSERT_EQ(m.Candidates.size(), 1u);
  EXPECT_TRUE(m.Candidates[0].Selected);
  EXPECT_EQ(m.batchVersion, 1u);
  EXPECT_EQ(m.Kind, "ssh_config");
  // A failed scan sets the message but replaces nothing: the row stays, and batchVersion does not
  // move, as the 2 after the next scan shows.
  ScanMultiImportPathAsync(*x.c, (x.dir.path() / "absent").string(), "auto");
  ASSERT_TRUE(x.pump([&] { return !m.Scanning; }));
  EXPECT_TRUE(m.ErrorMsg.starts_with("扫描失败：")) << m.ErrorMsg;
  EXPECT_EQ(m.Candidates.size(), 1u);
  // An empty folder: no candidates, the batch still counts.
  std::filesystem::create_directories(x.dir.path() / "empty");
  ScanMultiImportPathAsync(*x.c, (x.dir.path() / "empty").string(), "auto");
  ASSERT_TRUE(x.pump([&] { return !m.Scanning; }));
  // Unlike an error, an empty result is a result: it replaces the old rows and counts as the
  // second batch.
  EXPECT_TRUE(m.Candidates.empty());
  EXPECT_EQ(m.FilesScanned, 0);
  EXPECT_EQ(m.batchVersion, 2u);
  // The file picker asks with the kind chosen in the dialog.
  x.chosen = {cfg.string()};
  // The chooser answers at once, so the scan is already under way when the call returns and
  // Scanning can be checked without pumping.
  PickMultiImportSource(*x.c, "termius_csv", false);
  EXPECT_EQ(x.asked.back().Title, "选择主机配置文件");
  EXPECT_TRUE(m.Scanning);
  ASSERT_TRUE(x.pump([&] { return !m.Scanning; }));
  // The dialog keeps the kind it was asked to scan with, although the chosen file holds an OpenSSH
  // configuration.
  EXPECT_EQ(m.Kind, "termius_csv");
}

TEST(MultiImport, RowTextsAndTheMaskedWarnings) {
  // The name itself contains the address, so under the mask the whole title has to go. A name that
  // gives nothing away, such as "web" below, stays readable.
  auto s = session("ops@192.0.2.50", "192.0.2.50", "", "");
  s.GroupName = "运维";
  auto plain = multiImportDisplay(false, s);
  EXPECT_EQ(plain.title, "ops@192.0.2.50");
  EXPECT_EQ(plain.endpoint, "ops@192.0.2.50:22");
  auto masked = multiImportDisplay(true, s);
  EXPECT_EQ(masked.title, "•••");
  // Of an IPv4 address the first and last numbers stay, enough to tell rows apart. IPv6 addresses
  // and host names are hidden whole, and the port is shown in each case.
  EXPECT_EQ(masked.endpoint, "•••@192.•.•.50:22");
  auto v6 = session("v6", "[2001:db8::1]", "", "");
  EXPECT_EQ(multiImportDisplay(false, v6).endpoint, "ops@[2001:db8::1]:22");
  EXPECT_EQ(multiImportDisplay(true, v6).endpoint, "•••@•••:22");
  auto named = session("web", "gw.example.test", "", "");
  EXPECT_EQ(multiImportDisplay(true, named).endpoint, "•••@•••:22");
  importer::SSHConfigHost h;
  h.User = "backup";
  h.Port = 22;
  // The address comes with and without brackets and must end up with one pair, or the port could
  // not be told from the address.
  for (const char* host : {"2001:db8::20", "[2001:db8::20]"}) {
    h.HostName = host;
    EXPECT_EQ(sshConfigEndpoint(h), "backup@[2001:db8::20]:22");
  }
  h.HostName = "db.example.test";
  h.Port = 2222;
  EXPECT_EQ(sshConfigEndpoint(h), "backup@db.example.test:2222");
  EXPECT_EQ(multiImportDisplay(true, named).title, "web");

  // Saved passwords and inline keys are summed as credentials, so /b and /c make the 2. The
  // session of /a and the unknown text of /d count 1 each, and no path is shown.
  EXPECT_EQ(maskedImportWarnings({"/a: skipped non-SSH session", "/b: saved password skipped; x",
                                  "/c: inline private key skipped; y", "/d: other"}),
            (std::vector<std::string>{"已跳过 1 条非 SSH 会话", "已跳过 2 条凭据，可在保险箱中重新录入",
                                      "其他来源提示 1 条"}));
  EXPECT_EQ(multiImportSourceBadge("termius_csv"), "Termius");
  EXPECT_EQ(multiImportSourceBadge("ssh_config"), "SSH");
}

// Renders the dialog on the controller's state but with the test's own callbacks, so that
// confirming hands over the sessions and imports nothing.
TEST(MultiImport, DialogSelectionAndBusyLock) {
  Fixture x;
  testsupport::HeadlessUI ui;
  const theme::Palette p = x.c->workspacePalette(true);
  auto& m = importsState(*x.c).MultiImport;
  std::vector<importer::ImportedSession> confirmed;
  MultiImportCallbacks cb;
  cb.Palette = p;
  // OnConfirmSelection is left unset, which makes the dialog copy the ticked sessions and pass
  // them here.
  cb.OnConfirmImport = [&](std::vector<importer::ImportedSession> s) { confirmed = std::move(s); };
  auto draw = [&](Frame& f) { RenderMultiImportModal(f, &m, cb); };
  OpenMultiImportModal(*x.c);
  importer::ImportBatchResult batch;
  batch.Sessions = {session("a", "192.0.2.1", "", ""), session("b", "192.0.2.2", "", "")};
  m.ApplyBatchResult("exports", batch);
  ui.Frames(3, draw);
  ASSERT_NE(ui.registry.Find("multi-import-select-all"), nullptr);
  // All rows are ticked after a batch, so the button clears them. With none ticked it selects all
  // again, and confirming is disabled in between.
  ASSERT_TRUE(ui.Click("multi-import-select-all", draw));  // "清空选择"
  EXPECT_TRUE(m.SelectedSessions().empty());
  EXPECT_TRUE(ui.registry.Find("multi-import-confirm")->Disabled);
  ASSERT_TRUE(ui.Click("multi-import-select-all", draw));  // "全选"
  EXPECT_EQ(m.SelectedSessions().size(), 2u);
  ASSERT_TRUE(ui.Click("multi-import-confirm", draw));
  EXPECT_EQ(confirmed.size(), 2u);
  // While importing, nothing closes the dialog.
  m.Importing = true;
  ui.Frames(2, draw);
  ui.Press(ImGuiKey_Escape, draw);
  EXPECT_TRUE(m.Open);
  EXPECT_TRUE(ui.registry.Find("multi-import-cancel")->Disabled);
  m.Importing = false;
  ui.Frames(2, draw);
  // OnClose is not set in this test, yet the dialog closes: the rendering clears Open itself.
  ASSERT_TRUE(ui.Click("multi-import-cancel", draw));
  EXPECT_FALSE(m.Open);
}

// The host web has a plain key, db a protected one and skip none. The same list is then imported
// three times: as new, as an update, and with the vault locked.
TEST(SSHConfigImport, ImportsTheTickedHostsWithTheirKeys) {
  Fixture x;
  const auto home = x.dir.path() / "home";
  std::filesystem::create_directories(home / ".ssh");
  keygen(home / ".ssh" / "id_ed25519", "ed25519");
  keygen(home / ".ssh" / "locked", "ed25519", "pw-1234");
  testsupport::WriteFile(home / ".ssh" / "config",
                         "Host web\n  HostName 192.0.2.9\n  User deploy\n  IdentityFile " +
                             (home / ".ssh" / "id_ed25519").string() +
                             "\n"
                             "Host db\n  HostName 192.0.2.10\n  IdentityFile " +
                             (home / ".ssh" / "locked").string() +
                             "\n"
                         "Host skip\n  HostName 192.0.2.11\n");
  const char* oldHome = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  std::string openedKey;
  // Stands in for the key dialog and notes only the name, so the bytes of the protected key are
  // dropped here.
  x.c->Hooks.openKeyImport = [&](const std::string& name, const std::string&, core::SecretBytes) { openedKey = name; };
  // HOME is put back right after this call, so the configuration's place has to be settled before
  // it returns, although the reading goes on in the background.
  ScanLocalSSHConfig(*x.c);
  ::setenv("HOME", savedHome.c_str(), 1);
  auto& st = importsState(*x.c);
  ASSERT_TRUE(st.ImportModalOpen);
  ASSERT_TRUE(x.pump([&] { return !st.sshConfigScanning; }));
  ASSERT_EQ(st.ImportList.size(), 3u);
  st.ImportList[2].Selected = false;
  runSSHConfigImport(*x.c);
  ASSERT_TRUE(x.pump([&] { return !st.sshConfigBusy; }));
  EXPECT_FALSE(st.ImportModalOpen);
  EXPECT_EQ(x.lastToast(), "导入完成：新增 2，更新 0");
  // The protected key is not skipped silently: it is handed on for its passphrase, under the
  // host's alias with "-key" added.
  EXPECT_EQ(openedKey, "db-key");
  // Only the key of web is stored. It is waited for because the catalogue is read again in the
  // background after the import.
  ASSERT_TRUE(x.pump([&] { return x.c->SSHKeys.size() == 1u; }));
  std::map<std::string, core::Connection> byName;
  for (const auto& conn : x.c->Connections) byName[conn.Name] = conn;
  EXPECT_EQ(byName["web"].AuthType, "key");
  EXPECT_EQ(byName["web"].GroupName, "SSH Config");
  EXPECT_EQ(byName["web"].KeepAliveSec, 15);
  // The key of db was not stored by this import, so the host uses the agent.
  EXPECT_EQ(byName["db"].AuthType, "agent");
  EXPECT_EQ(byName.count("skip"), 0u);
  // Again: the hosts are updated and the key is not stored a second time.
  st.ImportModalOpen = true;
  // The list and its ticks came back when the first import ended, so opening the dialog by hand is
  // enough to run the same selection again.
  runSSHConfigImport(*x.c);
  ASSERT_TRUE(x.pump([&] { return !st.sshConfigBusy; }));
  EXPECT_EQ(x.lastToast(), "导入完成：新增 0，更新 2");
  EXPECT_EQ(x.c->SSHKeys.size(), 1u);
  // A locked vault refuses a key-carrying import and keeps the dialog.
  x.c->Vault->Lock();
  st.ImportModalOpen = true;
  runSSHConfigImport(*x.c);
  // Refused inside the call: the dialog is still open and no busy state was entered, so nothing
  // needs pumping.
  EXPECT_TRUE(st.ImportModalOpen);
  EXPECT_FALSE(st.sshConfigBusy);
  EXPECT_EQ(x.lastToast(), "保险箱已锁定：请先解锁保险箱，再导入带私钥的主机");
}

// HOME set for one scope (the local configuration is found below it).
class HomeGuard {
 public:
  explicit HomeGuard(const std::filesystem::path& home) {
    const char* old = std::getenv("HOME");
    // Copied, since the string getenv points to may change with the setenv that follows.
    saved_ = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() { ::setenv("HOME", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

std::string describeHost(const std::string& name, const std::string& host, std::int64_t port, const std::string& user,
                         const std::string& identity, const std::vector<std::string>& jumps,
                         const std::vector<std::string>& warnings) {
  std::string out = name + " " + user + "@" + host + ":" + std::to_string(port) + " key=" + identity + " via=";
  for (const auto& j : jumps) out += j + ",";
  for (const auto& w : warnings) out += " | " + w;
  return out;
}

// Describes the stored hosts in no particular order, since the two imports may list them
// differently. Hosts with equal descriptions fall together in the set, so the number of hosts has
// to be checked apart from it.
std::set<std::string> storedHosts(Controller& c) {
  std::set<std::string> out;
  for (const auto& conn : c.Connections) {
    // The identity's place carries the group and the authentication type instead, because a stored
    // host refers to its key by an id that differs between two stores.
    out.insert(describeHost(conn.Name, conn.Host, conn.Port, conn.Username, conn.GroupName + "/" + conn.AuthType,
                            conn.JumpChain.value_or(std::vector<std::string>{}), {}));
  }
  return out;
}

// The multi-source dialog's "扫描 ~/.ssh/config" and the ~/.ssh/config list
// read every configuration of the corpus alike, and store the same hosts.
TEST(SSHConfigImport, BothImportPathsGiveTheSameHostsForTheCorpus) {
  for (const auto& cs : testsupport::LoadSSHConfigCorpus()) {
    SCOPED_TRACE(cs.name);
    Fixture list, multi;
    const auto home = list.dir.path() / "home";
    testsupport::WriteSSHConfigCase(cs, home);
    // Covers both scans of this case. Declared after the fixtures, it puts HOME back before they
    // are torn down.
    HomeGuard guard(home);

    ScanLocalSSHConfig(*list.c);
    ASSERT_TRUE(list.pump([&] { return !importsState(*list.c).sshConfigScanning; }));
    // A reference, not a copy: the rows leave this list while the import runs and are back when it
    // ends, so its size is right again in the last checks.
    auto& rows = importsState(*list.c).ImportList;
    OpenMultiImportModal(*multi.c);
    ScanLocalSSHConfigIntoMultiImport(*multi.c);
    auto& m = importsState(*multi.c).MultiImport;
    ASSERT_TRUE(multi.pump([&] { return !m.Scanning; }));
    ASSERT_EQ(m.ErrorMsg, "");

    std::vector<std::string> fromList, fromMulti;
    for (const auto& row : rows) {
      const auto& h = row.Host;
      // The list keeps the identity as written, while the other dialog's sessions carry the
      // resolved path. It is resolved here so that both sides compare alike.
      fromList.push_back(describeHost(h.Alias, h.HostName, h.Port, h.User,
                                      importer::ResolveImportIdentity(h.IdentityFile, h.SourceFile), h.ProxyJump,
                                      h.Warnings));
    }
    for (const auto& cand : m.Candidates) {
      const auto& s = cand.Session;
      fromMulti.push_back(describeHost(s.Name, s.Host, s.Port, s.Username, s.IdentityPath,
                                       s.JumpChain.value_or(std::vector<std::string>{}), s.Warnings));
    }
    // Two empty lists would be equal too, so each case has to yield at least one host.
    EXPECT_FALSE(fromList.empty());
    // The lists are compared as they stand, so order, jumps and warnings have to agree as well as
    // the hosts.
    EXPECT_EQ(fromList, fromMulti);

    auto& st = importsState(*list.c);
    runSSHConfigImport(*list.c);
    ASSERT_TRUE(list.pump([&] { return !st.sshConfigBusy; }));
    ConfirmMultiImportAsync(*multi.c, m.SelectedSessions());
    ASSERT_TRUE(multi.pump([&] { return !m.Importing; }));
    // The list import reads the catalogue again in the background.
    list.c->Tasks.Wait();
    // Waiting comes first: once the tasks have ended their results are queued, and this delivers
    // them. The other way round, a late result would be missed.
    list.c->UI.Drain();
    EXPECT_FALSE(list.c->Connections.empty());
    EXPECT_EQ(storedHosts(*list.c), storedHosts(*multi.c));
    // Every row is a host of its own: none merged into another.
    EXPECT_EQ(list.c->Connections.size(), rows.size());
    EXPECT_EQ(multi.c->Connections.size(), rows.size());
  }
}

// The list is read in a background task: the dialog opens at once with its
// loading state, and closing it drops the read; opening it again reads anew.
TEST(SSHConfigImport, TheListIsReadInTheBackgroundAndClosingDropsTheRead) {
  Fixture x;
  const auto home = x.dir.path() / "home";
  std::filesystem::create_directories(home / ".ssh");
  // Large enough to make the read real work; 3000 is also the number of rows expected when the
  // read is left to finish.
  testsupport::WriteFile(home / ".ssh" / "config", testsupport::LargeSSHConfig(3000));
  HomeGuard guard(home);
  auto& st = importsState(*x.c);

  ScanLocalSSHConfig(*x.c);
  EXPECT_TRUE(st.ImportModalOpen);
  EXPECT_TRUE(st.sshConfigScanning);
  EXPECT_TRUE(st.ImportList.empty());
  // Its result reaches the UI thread only when the test drains it, so the
  // dialog is still loading here.
  testsupport::HeadlessUI ui;
  const theme::Palette p = x.c->workspacePalette(true);
  auto draw = [&](Frame& f) { renderSSHConfigImportModal(*x.c, f, p); };
  ui.Frames(2, draw);
  // While the list loads there is no confirm button at all, so nothing can be imported from a
  // half-read list.
  EXPECT_EQ(ui.registry.Find("ws-imp-ok"), nullptr);
  ASSERT_TRUE(ui.Click("ws-imp-c", draw));
  EXPECT_FALSE(st.sshConfigScanning);
  x.c->Tasks.Wait();
  // Anything the stopped read still posted is delivered here. The list must stay empty, which
  // shows that closing gave up the result and did not just hide the dialog.
  x.c->UI.Drain();
  EXPECT_TRUE(st.ImportList.empty());
  EXPECT_FALSE(st.ImportModalOpen);

  ScanLocalSSHConfig(*x.c);
  ASSERT_TRUE(x.pump([&] { return !st.sshConfigScanning; }));
  EXPECT_EQ(st.ImportList.size(), 3000u);
}

// The multi-source dialog reads in the background too, and closing it while
// it reads (取消, its close button or Escape) stops the read: the dialog is
// gone at once, no row of the stopped read ever arrives, and the next scan
// lists only its own file.
TEST(MultiImport, ClosingTheDialogWhileItScansStopsTheRead) {
  Fixture x;
  const auto home = x.dir.path() / "home";
  std::filesystem::create_directories(home / ".ssh");
  testsupport::WriteFile(home / ".ssh" / "config", testsupport::LargeSSHConfig(3000));
  testsupport::WriteFile(x.dir.path() / "small", "Host one\n  HostName 192.0.2.1\nHost two\n  HostName 192.0.2.2\n");
  HomeGuard guard(home);
  auto& m = importsState(*x.c).MultiImport;
  testsupport::HeadlessUI ui;
  const theme::Palette p = x.c->workspacePalette(true);
  // Draws through the slot that InstallImports filled, so the dialog runs with its real callbacks
  // and closing it really cancels the scan.
  auto draw = [&](Frame& f) { x.c->Hooks.modalSlots[ModalSlot::MultiImport](f, p); };
  // The three ways out of the dialog, each of which has to stop the read in the same way.
  const std::function<void()> closings[] = {
      [&] { ASSERT_TRUE(ui.Click("multi-import-cancel", draw)); },
      [&] { ASSERT_TRUE(ui.Click("multi-import-close", draw)); },
      [&] { ui.Press(ImGuiKey_Escape, draw); },
  };
  for (std::size_t i = 0; i < std::size(closings); ++i) {
    SCOPED_TRACE("closing " + std::to_string(i));
    OpenMultiImportModal(*x.c);
    ASSERT_TRUE(m.Open);
    ui.Frames(2, draw);
    ASSERT_TRUE(ui.Click("multi-import-ssh", draw));
    // Its result reaches the UI thread only when the test drains it, so the
    // dialog is still reading here.
    ASSERT_TRUE(m.Scanning);
    ui.Frames(2, draw);
    EXPECT_TRUE(ui.registry.Find("multi-import-confirm")->Disabled);
    // A scan, unlike an import, does not lock the dialog: cancel stays usable while confirm is
    // disabled.
    EXPECT_FALSE(ui.registry.Find("multi-import-cancel")->Disabled);
    closings[i]();
    EXPECT_FALSE(m.Open);
    EXPECT_FALSE(m.Scanning);
    // After the last closing nothing is waited for, so the stopped read may still be running when
    // the dialog is opened again below.
    if (i + 1 < std::size(closings)) {
      x.c->Tasks.Wait();
      x.c->UI.Drain();
      EXPECT_TRUE(m.Candidates.empty());
      EXPECT_FALSE(m.Open);
    }
  }
  // Opened again at once, before the stopped read has ended: the new scan
  // lists its own file only.
  OpenMultiImportModal(*x.c);
  // Starts a new read with its own id, so a late result of the stopped one is no longer the
  // awaited one and is dropped.
  ScanMultiImportPathAsync(*x.c, (x.dir.path() / "small").string(), "ssh_config");
  ASSERT_TRUE(x.pump([&] { return !m.Scanning; }));
  x.c->Tasks.Wait();
  x.c->UI.Drain();
  // Two rows, not 3000 or 3002: the stopped read neither replaced the new list nor added to it.
  EXPECT_EQ(m.Candidates.size(), 2u);
  EXPECT_EQ(m.SourcePath, (x.dir.path() / "small").string());
  // Nothing was imported.
  EXPECT_TRUE(x.c->Store->ListConnections(core::Context::Background())->empty());
  // Left to finish, the large file is listed whole.
  ScanLocalSSHConfigIntoMultiImport(*x.c);
  // The same large file as in the closings, so their empty lists came from stopping the read and
  // not from a file that cannot be read.
  ASSERT_TRUE(x.pump([&] { return !m.Scanning; }));
  EXPECT_EQ(m.Candidates.size(), 3000u);
}

}  // namespace
}  // namespace workspace
