// The permissions dialog against a real sshd: the mode it opens with comes
// from the listing, apply changes it in the background, and `stat` on the
// server's files shows the result.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/session/dial_worker.h"
#include "tests/integration/sftp_support.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

using namespace sftptest;
namespace fs = std::filesystem;

class ChmodDialog : public PeerServiceTest {
 protected:
  void SetUp() override {
    PeerServiceTest::SetUp();
    c_ = testsupport::NewTestController(tmp_);
    ASSERT_TRUE(c_);
    tab_ = std::make_shared<SessionTab>();
    tab_->ID = "sess_chmod";
    tabDial(*tab_).SFTPSvc = OpenService(client_, *peer_);
    c_->Hooks.rereadRemoteDir = [this](const SessionTabPtr&) { rereads_++; };
  }
  void TearDown() override {
    c_->Close();
    (void)tabDial(*tab_).SFTPSvc->Close();
    PeerServiceTest::TearDown();
  }
  // The entry `name` of the remote listing of `dir`.
  sftp::FileEntry entry(const std::string& dir, const std::string& name, int* index) {
    auto rows = tabDial(*tab_).SFTPSvc->ListRemoteDir(core::Context(), dir);
    EXPECT_TRUE(rows) << rows.error().Message();
    for (std::size_t i = 0; rows && i < rows->size(); i++) {
      if ((*rows)[i].Name == name) {
        *index = int(i);
        return (*rows)[i];
      }
    }
    ADD_FAILURE() << "no " << name << " in " << dir;
    return {};
  }
  // Applies the open dialog and waits for its toast to finish.
  ToastNotice apply() {
    applyChmod(*c_);
    EXPECT_FALSE(dialogsState(*c_).ChmodModal.Open);
    EXPECT_TRUE(testsupport::PumpUntil(
        c_->UI, [&] { return !c_->Toasts.empty() && c_->Toasts.front().Kind != ToastKind::Loading; }));
    return c_->Toasts.empty() ? ToastNotice{} : c_->Toasts.front();
  }
  static int modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return int(st.st_mode & 07777);
  }

  testsupport::TempDir tmp_;
  std::shared_ptr<Controller> c_;
  SessionTabPtr tab_;
  int rereads_ = 0;
};

TEST_F(ChmodDialog, AppliesTheToggledModeAndRereadsTheShownFolder) {
  RemoteDir d;
  d.Write("deploy.sh", "#!/bin/sh\n", 0755);
  tab_->RemoteCWD = d.path();
  int idx = -1;
  auto e = entry(d.path(), "deploy.sh", &idx);
  ASSERT_TRUE(e.ModeKnown);
  OpenChmodForEntry(*c_, tab_, idx, e);
  auto& m = dialogsState(*c_).ChmodModal;
  EXPECT_EQ(chmodSymbolic(m.IsDir, m.Bits), "-rwxr-xr-x");
  m.Bits = chmodBits(0640);
  ToastNotice t = apply();
  EXPECT_EQ(t.Kind, ToastKind::Success);
  EXPECT_EQ(t.Text, "权限已更新为 0640");
  EXPECT_EQ(modeOf(d / "deploy.sh"), 0640);
  EXPECT_EQ(rereads_, 1);

  // The pane moved on meanwhile: no re-read.
  tab_->RemoteCWD = "/";
  OpenChmodForEntry(*c_, tab_, idx, entry(d.path(), "deploy.sh", &idx));
  dialogsState(*c_).ChmodModal.Bits = chmodBits(0);
  EXPECT_EQ(apply().Kind, ToastKind::Success);
  EXPECT_EQ(modeOf(d / "deploy.sh"), 0);
  EXPECT_EQ(rereads_, 1);
}

// A file whose mode is 0000 opens as 0000, so applying without an edit
// leaves it as it is (not 0644).
TEST_F(ChmodDialog, AFileWithMode0000StaysUnchanged) {
  RemoteDir d;
  d.Write("sealed", "x", 0);
  int idx = -1;
  auto e = entry(d.path(), "sealed", &idx);
  ASSERT_TRUE(e.ModeKnown);
  EXPECT_EQ(e.Octal, 0);
  OpenChmodForEntry(*c_, tab_, idx, e);
  EXPECT_EQ(chmodMode(dialogsState(*c_).ChmodModal.Bits), 0);
  EXPECT_EQ(apply().Kind, ToastKind::Success);
  EXPECT_EQ(modeOf(d / "sealed"), 0);
}

// The setuid, setgid and sticky bits come back with the nine bits: a 1777
// folder applied without an edit stays 1777, and a setuid program whose
// owner execute bit is cleared keeps its setuid bit.
TEST_F(ChmodDialog, SpecialBitsAreKept) {
  RemoteDir d;
  const std::string shared = d / "shared";
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  d.Own(shared);
  d.Write("tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chmod((d / "tool").c_str(), 04755), 0);

  int idx = -1;
  auto dir = entry(d.path(), "shared", &idx);
  ASSERT_TRUE(dir.ModeKnown);
  EXPECT_EQ(dir.Special, 01000);
  OpenChmodForEntry(*c_, tab_, idx, dir);
  const auto& m = dialogsState(*c_).ChmodModal;
  EXPECT_EQ(chmodMode(m.Bits, m.Special), 01777);
  EXPECT_EQ(chmodSymbolic(m.IsDir, m.Bits, m.Special), "drwxrwxrwt");
  ToastNotice t = apply();
  EXPECT_EQ(t.Kind, ToastKind::Success) << t.Text;
  EXPECT_EQ(t.Text, "权限已更新为 1777");
  EXPECT_EQ(modeOf(shared), 01777);

  OpenChmodForEntry(*c_, tab_, idx, entry(d.path(), "tool", &idx));
  auto& tool = dialogsState(*c_).ChmodModal;
  EXPECT_EQ(chmodSymbolic(tool.IsDir, tool.Bits, tool.Special), "-rwsr-xr-x");
  tool.Bits[2] = false;  // the owner's execute
  EXPECT_EQ(chmodSymbolic(tool.IsDir, tool.Bits, tool.Special), "-rwSr-xr-x");
  EXPECT_EQ(apply().Text, "权限已更新为 4655");
  EXPECT_EQ(modeOf(d / "tool"), 04655);
}

TEST_F(ChmodDialog, AFailureEndsInTheErrorToast) {
  RemoteDir d;
  sftp::FileEntry gone;
  gone.Name = "gone";
  gone.FullPath = d / "gone";
  gone.ModeKnown = true;
  gone.Octal = 0644;
  tab_->RemoteCWD = d.path();
  OpenChmodForEntry(*c_, tab_, 1, gone);
  ToastNotice t = apply();
  EXPECT_EQ(t.Kind, ToastKind::Error);
  EXPECT_EQ(t.Text.rfind("权限更新失败：", 0), 0u) << t.Text;
  EXPECT_GT(t.Text.size(), std::string("权限更新失败：").size());
  EXPECT_EQ(rereads_, 0) << "a failure re-reads nothing";
}

}  // namespace
}  // namespace workspace
