// The remote-file views against a real sshd through the Controller: the
// sheet browses and uploads (the file chooser answered by the test), the row
// menus' downloads, rename, delete, permissions and cd into the terminal,
// and the editor pane saves an edit typed into its text view.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/dialogs/modal_layer.h"
#include "internal/ui/files/views.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "tests/integration/sftp_support.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using namespace sftptest;
using testsupport::HeadlessUI;

// Fixture with one Controller and one session tab whose SFTP service runs over the base fixture's
// client. Tests act through the headless sheet or by calling the view functions directly, then
// pump the UI queue until the asynchronous result shows up in the tab, the transfers or the
// toasts.
class FileViews : public PeerServiceTest {
 protected:
  void SetUp() override {
    PeerServiceTest::SetUp();
    c_ = testsupport::NewTestController(tmp_);
    ASSERT_TRUE(c_);
    InstallFileHooks(*c_);
    InstallDialogHooks(*c_);
    p_ = c_->workspacePalette(true);
    tab_ = std::make_shared<SessionTab>();
    tab_->ID = "sess_views";
    tab_->Title = "peer";
    tab_->State = SessionState::Connected;
    // Nothing is dialled for this tab: its state is set by hand and the service goes straight into
    // its dial data, where the file views find it.
    tabDial(*tab_).SFTPSvc = OpenService(client_, *peer_);
    c_->Sessions.push_back(tab_);
    c_->ActiveTabIdx = 1;
    tab_->LocalCWD = tmp_.path().string();
    // The chooser is replaced by a recorder: the request is kept and its callback parked, so a
    // test can change state between the click and the answer. Only the latest callback is held; a
    // second request replaces it.
    c_->Hooks.chooseFiles = [this](const FileChooserRequest& req, FileChooserDone done) {
      asked_.push_back(req);
      pending_ = std::move(done);
    };
    listRemote(remote_.path());
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the Controller first, then the service opened
    // on client_, then the base fixture that owns that client.
    c_->Close();
    (void)tabDial(*tab_).SFTPSvc->Close();
    PeerServiceTest::TearDown();
  }
  bool pump(const std::function<bool()>& done) {
    return testsupport::PumpUntil(c_->UI, done, std::chrono::seconds(60));
  }
  // Loading turning false only says that the read ended. The RemoteCWD check shows that it
  // succeeded, and prints the pane's error if not.
  void listRemote(const std::string& dir) {
    readSFTPDirectory(*c_, tab_, dir, true, false);
    ASSERT_TRUE(pump([&] { return !filePane(*tab_, true).loading; }));
    ASSERT_EQ(tab_->RemoteCWD, dir) << filePane(*tab_, true).readError;
  }
  // Points into the tab's current listing, so use it at once and copy the entry if a re-read can
  // follow. Null when the name is not listed.
  const sftp::FileEntry* remoteEntry(const std::string& name) {
    for (const auto& e : remoteFilesOf(*tab_)) {
      if (e.Name == name) return &e;
    }
    return nullptr;
  }
  int remoteIndex(const std::string& name) {
    const auto& rows = remoteFilesOf(*tab_);
    for (std::size_t i = 0; i < rows.size(); i++) {
      if (rows[i].Name == name) return int(i);
    }
    return -1;
  }
  // `n` is a minimum, and earlier transfers count too. The size check matters because all_of is
  // true for an empty list, which would end the wait before anything was queued. A transfer that
  // fails never satisfies this, so the pump times out.
  bool allDone(std::size_t n) {
    auto items = transferSnapshot(*c_);
    if (items.size() < n) return false;
    return std::all_of(items.begin(), items.end(),
                       [](const TransferItem& t) { return t.Status == TransferStatus::Done; });
  }
  std::string local(const std::string& rel, const std::string& content) {
    auto p = tmp_.path() / "src" / rel;
    std::filesystem::create_directories(p.parent_path());
    testsupport::WriteFile(p, content, 0644);
    return p.string();
  }
  // The returned function reads the tab and palette afresh on every frame, so one copy serves a
  // whole test. Clicks take it as well, because they have to draw frames.
  HeadlessUI::DrawFn sheet() {
    return
        [this](Frame& f) { renderSftpSheet(*c_, f, tab_, false, true, p_, ImVec2(0, 0), ImVec2(f.Width, f.Height)); };
  }
  std::string lastToast() { return c_->Toasts.empty() ? "" : c_->Toasts.front().Text; }

  // Declared before c_, so the directory is destroyed after the Controller that was created on it.
  testsupport::TempDir tmp_{"velmora-file-views-peer"};
  RemoteDir remote_;
  std::shared_ptr<Controller> c_;
  SessionTabPtr tab_;
  theme::Palette p_;
  std::vector<FileChooserRequest> asked_;
  FileChooserDone pending_;
};

TEST_F(FileViews, BrowseAndUploadFromTheToolbar) {
  remote_.Write("sub/inner.txt", "inner");
  // SetUp listed the directory before this file existed, so it is read again.
  listRemote(remote_.path());
  HeadlessUI ui(1100, 760);
  auto draw = sheet();
  ui.Frame(draw);
  const std::string k = "sftp-" + tab_->ID + "-";
  EXPECT_FALSE(ui.registry.Find(k + "upload")->Disabled);

  // A double click enters the folder; "up" comes back.
  const std::string sub = remote_ / "sub";
  // Rows are registered under their full remote path, toolbar buttons under the "sftp-<tab ID>-"
  // prefix.
  ASSERT_TRUE(ui.Click(sub, draw));
  ASSERT_TRUE(ui.Click(sub, draw));
  // Both conditions are needed: loading is also false before the read has begun.
  ASSERT_TRUE(pump([&] { return tab_->RemoteCWD == sub && !filePane(*tab_, true).loading; }));
  ui.Frame(draw);
  EXPECT_NE(ui.registry.Find(sub + "/inner.txt"), nullptr);
  ASSERT_TRUE(ui.Click(k + "up", draw));
  ASSERT_TRUE(pump([&] { return tab_->RemoteCWD == remote_.path() && !filePane(*tab_, true).loading; }));

  // Three files go to the directory that was current at the click, even when
  // the pane moved on before the chooser answered.
  const std::vector<std::string> picked = {local("a.txt", "A"), local("b.txt", "BB"), local("c.txt", "CCC")};
  ui.Frame(draw);
  ASSERT_TRUE(ui.Click(k + "upload", draw));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].Title, "选择上传文件");
  EXPECT_TRUE(asked_[0].Multiple);
  listRemote(sub);
  pending_(picked);
  ASSERT_TRUE(pump([&] { return allDone(3); }));
  EXPECT_EQ(transferSnapshot(*c_).size(), 3u);
  EXPECT_EQ(Slurp(remote_ / "a.txt"), "A");
  EXPECT_EQ(Slurp(remote_ / "c.txt"), "CCC");
  // Its absence here proves that the target was fixed at the click, as the pane was already
  // showing sub when the answer came.
  EXPECT_FALSE(std::filesystem::exists(sub + "/a.txt"));

  // A folder upload lands under its own name.
  local("tree/x/deep.txt", "deep");
  ASSERT_TRUE(pump([&] { return !filePane(*tab_, true).loading; }));  // the re-read after the uploads
  ui.Frame(draw);
  ASSERT_TRUE(ui.Click(k + "upload-dir", draw));
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[1].Title, "选择上传文件夹");
  EXPECT_TRUE(asked_[1].Directories);
  // The pane has stayed in sub since the listing above, so this upload goes there and not to the
  // root.
  pending_(std::vector<std::string>{(tmp_.path() / "src" / "tree").string()});
  // The three finished uploads are still in the list, so the folder brings the total to four.
  ASSERT_TRUE(pump([&] { return allDone(4); }));
  EXPECT_EQ(Slurp(sub + "/tree/x/deep.txt"), "deep");

  // The popover shows them done and sweeps them.
  c_->ShowTransfers = true;
  auto pop = [&](Frame& f) { renderAnchoredTransferPopover(*c_, f, ImVec2(1000, 10), ImVec2(1030, 38), p_); };
  ui.Frames(2, pop);
  ASSERT_NE(ui.registry.Find("xf-clear"), nullptr);
  ASSERT_TRUE(ui.Click("xf-clear", pop));
  EXPECT_TRUE(transferSnapshot(*c_).empty());
}

TEST_F(FileViews, RowMenuActions) {
  remote_.Write("notes.txt", "notes", 0755);
  // The C++ escape stands for a single backslash in the file name.
  remote_.Write("bad\\name.txt", "x");
  std::filesystem::create_directories(remote_ / "-rf x");
  remote_.Own(remote_ / "-rf x");
  listRemote(remote_.path());

  // A secondary click opens the row's menu.
  HeadlessUI ui(1100, 760);
  auto draw = sheet();
  ui.Frame(draw);
  const auto* row = ui.registry.Find(remote_ / "notes.txt");
  ASSERT_TRUE(row);
  ImGuiIO& io = ImGui::GetIO();
  // ImGui derives clicks from changes between frames, so the move, the press and the release each
  // get a frame of their own.
  io.MousePos = ImVec2((row->Min.x + row->Max.x) / 2, (row->Min.y + row->Max.y) / 2);
  ui.Frame(draw);
  io.MouseDown[1] = true;
  ui.Frame(draw);
  io.MouseDown[1] = false;
  ui.Frames(2, draw);
  EXPECT_TRUE(tabDial(*tab_).RemoteMenus[std::size_t(remoteIndex("notes.txt"))]);
  EXPECT_EQ(filePane(*tab_, true).selectedPath, remote_ / "notes.txt");
  // A left click away from the row dismisses the menu before the next steps.
  io.MousePos = ImVec2(5, 5);
  ui.Frame(draw);
  io.MouseDown[0] = true;
  ui.Frame(draw);
  io.MouseDown[0] = false;
  ui.Frames(2, draw);

  // Downloads: a name the local system cannot hold is refused first.
  downloadEntryWithDialog(*c_, tab_, *remoteEntry("bad\\name.txt"));
  EXPECT_EQ(lastToast(), "此名称不适用于本机，请先在远端重命名");
  // No request was recorded, so the refusal came before the chooser was opened.
  EXPECT_TRUE(asked_.empty());
  downloadEntryWithDialog(*c_, tab_, *remoteEntry("notes.txt"));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].Title, "保存文件");
  std::filesystem::create_directories(tmp_.path() / "dl");
  pending_(std::vector<std::string>{(tmp_.path() / "dl" / "notes.txt").string()});
  ASSERT_TRUE(pump([&] { return allDone(1); }));
  EXPECT_EQ(testsupport::ReadFile(tmp_.path() / "dl" / "notes.txt"), "notes");

  // Permissions: the label and the dialog carry the listed mode.
  EXPECT_EQ(permissionMenuLabel(*remoteEntry("notes.txt")), "权限 (0755)...");
  c_->Hooks.openChmod(tab_, remoteIndex("notes.txt"), *remoteEntry("notes.txt"));
  auto& chmod = dialogsState(*c_).ChmodModal;
  ASSERT_TRUE(chmod.Open);
  chmod.Bits = chmodBits(0640);
  applyChmod(*c_);
  // The change's own toast: the download's may still arrive after it.
  auto chmodToast = [&]() -> const ToastNotice* {
    // Loading toasts are skipped so that a progress message cannot end the wait before the result
    // is in.
    for (const auto& t : c_->Toasts) {
      if (t.Kind != ToastKind::Loading && t.Text.starts_with("权限")) return &t;
    }
    return nullptr;
  };
  ASSERT_TRUE(pump([&] { return chmodToast() != nullptr; }));
  EXPECT_EQ(chmodToast()->Text, "权限已更新为 0640");
  struct stat st {};
  // The server runs on this machine, so the mode can be read straight from disk. The mask drops
  // the file type bits: 0100640 becomes 0640.
  ASSERT_EQ(::stat((remote_ / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Rename and delete go through the name prompt.
  showSFTPPrompt(*c_, tab_, "rename", true, remote_ / "notes.txt", "notes.txt");
  auto prompt = c_->SFTPPromptModal;
  prompt->InputName = "renamed.txt";
  submitSFTPPrompt(*c_, prompt);
  ASSERT_TRUE(pump([&] { return !prompt->Busy; }));
  EXPECT_TRUE(std::filesystem::exists(remote_ / "renamed.txt"));
  showSFTPPrompt(*c_, tab_, "delete", true, remote_ / "renamed.txt", "renamed.txt");
  // Fetched again, since the earlier pointer refers to the rename prompt.
  prompt = c_->SFTPPromptModal;
  submitSFTPPrompt(*c_, prompt);
  ASSERT_TRUE(pump([&] { return !prompt->Busy; }));
  EXPECT_FALSE(std::filesystem::exists(remote_ / "renamed.txt"));

  // "终端进入目录" lists the folder and types the quoted cd.
  auto term = widgets::Terminal::NewDetached({});
  tab_->Term = term;
  ASSERT_TRUE(pump([&] { return !filePane(*tab_, true).loading; }));
  // Copied, because entering the directory replaces the listing that the pointer refers to.
  const sftp::FileEntry dash = *remoteEntry("-rf x");
  enterDirectoryInTerminal(*c_, tab_, dash);
  // The quotes keep the space inside one argument, the absolute path keeps "-rf" from being read
  // as options, and the carriage return acts as Enter.
  EXPECT_EQ(term->TakeOutput(), "cd '" + remote_ / "-rf x" + "'\r");
  ASSERT_TRUE(pump([&] { return tab_->RemoteCWD == remote_ / "-rf x" && !filePane(*tab_, true).loading; }));
}

TEST_F(FileViews, EditorPaneSavesATypedEdit) {
  remote_.Write("app.conf", "port=1\n");
  listRemote(remote_.path());
  openSFTPEntry(*c_, tab_, true, *remoteEntry("app.conf"));
  ASSERT_TRUE(pump([&] { return tabFiles(*tab_).Editor != nullptr; }));
  EXPECT_EQ(c_->StageMode, 2);
  auto ed = tabFiles(*tab_).Editor;
  HeadlessUI ui(1100, 760);
  auto draw = [&](Frame& f) { renderEditorPane(*c_, f, tab_, p_, ImVec2(0, 0), ImVec2(f.Width, f.Height)); };
  ui.Frame(draw);
  EXPECT_TRUE(ui.registry.Find("ed-save")->Disabled);
  // The click gives the text view focus but leaves the caret wherever it landed; Ctrl+Home then
  // puts it at the very start, so the expected file contents are exact. Ctrl is released again so
  // that later typing arrives as plain text.
  auto toStart = [&] {
    ASSERT_TRUE(ui.Click("ed-text", draw));
    ImGui::GetIO().KeyCtrl = true;
    ui.Press(ImGuiKey_Home, draw);
    ImGui::GetIO().KeyCtrl = false;
  };
  toStart();
  ImGui::GetIO().AddInputCharactersUTF8("# 注释 ");
  ui.Frame(draw);
  ASSERT_TRUE(ed->EditBuf->Modified());
  // The edit was taken in during the previous frame; this one draws the save button from the
  // modified state before it is clicked.
  ui.Frame(draw);
  ASSERT_TRUE(ui.Click("ed-save", draw));
  // Saving is false before the save starts as well, so the status message is what marks its end.
  ASSERT_TRUE(pump([&] { return !ed->Saving && !ed->StatusMsg.empty(); }));
  EXPECT_FALSE(ed->SaveError) << ed->StatusMsg;
  EXPECT_EQ(Slurp(remote_ / "app.conf"), "# 注释 port=1\n");

  // A change on the server meanwhile: the save turns into a reviewed overwrite.
  remote_.Write("app.conf", "port=2\n");
  toStart();
  ImGui::GetIO().AddInputCharactersUTF8("x");
  ui.Frame(draw);
  ui.Frame(draw);
  ASSERT_TRUE(ui.Click("ed-save", draw));
  // The first save stops at the conflict, and the same button then serves as the confirmation.
  ASSERT_TRUE(pump([&] { return !ed->Saving && ed->HasConflict; }));
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("ed-save")->Text, "确认覆盖");
  EXPECT_NE(ui.registry.Find("ed-diff"), nullptr);
  ASSERT_TRUE(ui.Click("ed-save", draw));
  ASSERT_TRUE(pump([&] { return !ed->Saving && !ed->HasConflict; }));
  // The whole buffer replaces the server's file: port=2 is gone, not merged, and "x" stands before
  // the comment saved earlier.
  EXPECT_EQ(Slurp(remote_ / "app.conf"), "x# 注释 port=1\n");
}

}  // namespace
}  // namespace workspace
