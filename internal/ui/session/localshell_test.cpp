#include "internal/ui/session/localshell.h"

#include "internal/ui/workspace/controller.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {
using TmpDir = testsupport::TempDir;

using testsupport::PostQueue;

std::shared_ptr<Controller> newController(const TmpDir& d, PostQueue* posts) {
  return testsupport::NewTestController(d, posts);
}

TEST(LocalShellTabs, WriterCoalescesBurstsAndCloseIsIdempotent) {
  TmpDir d;
  PostQueue posts;
  auto c = newController(d, &posts);
  ASSERT_TRUE(c);
  std::mutex mu;
  std::condition_variable cv;
  bool holdFirst = true, firstArrived = false;
  std::map<std::string, int> writes;
  c->writeObserver = [&](std::string_view key) {
    std::unique_lock l(mu);
    writes[std::string(key)]++;
    if (!firstArrived) {
      firstArrived = true;
      cv.notify_all();
      cv.wait(l, [&] { return !holdFirst; });
    }
  };
  OpenLocalShellTab(*c, "/tmp");  // makes snapshots worth saving
  for (int i = 0; i < 100; i++) {
    c->Prefs.TermFontSize = 11 + float(i % 10);
    c->Prefs.ClipboardClearSec = 100 + i;
    c->SavePrefsAsync();
    c->SaveWorkspaceSnapshotAsync();
    if (i == 0) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return firstArrived; });
    }
  }
  {
    std::lock_guard l(mu);
    holdFirst = false;
  }
  cv.notify_all();
  c->Close();
  c->Close();  // second call returns at once
  EXPECT_LE(writes["ui_prefs"], 2);
  EXPECT_GE(writes["ui_prefs"], 1);
  EXPECT_LE(writes["snapshot"], 2);
  EXPECT_GE(writes["snapshot"], 1);
  EXPECT_TRUE(c->Closed());

  // The newest record is what was stored; saves after Close are refused.
  c->SavePrefsAsync();
  auto c2 = newController(d, nullptr);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->Prefs.ClipboardClearSec, 199);
  auto snap = c2->Store->LoadWorkspaceSnapshot(core::Context::Background());
  ASSERT_TRUE(snap && snap->has_value());
  ASSERT_TRUE((*snap)->Tabs);
  ASSERT_EQ((*snap)->Tabs->size(), 1u);
  EXPECT_TRUE((*snap)->Tabs->at(0).IsLocal);
  EXPECT_EQ((*snap)->Tabs->at(0).PaneCount, 1);
  auto layout = c2->Store->GetPreferenceText(core::Context::Background(), "workbench_layout");
  ASSERT_TRUE(layout && layout->has_value());
  EXPECT_EQ(**layout, R"({"show_wing":true,"sftp_right_side":false})");
  c2->Close();
}

TEST(LocalShellTabs, NavigationRules) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  c->SwitchHubSection(3);
  EXPECT_TRUE(c->SettingsOpen);
  EXPECT_EQ(c->HubSection, 0);
  EXPECT_EQ(c->PageSlideDir, 1);
  c->SwitchHubSection(2);
  EXPECT_EQ(c->PageSlideDir, 1);
  c->SwitchHubSection(1);
  EXPECT_EQ(c->PageSlideDir, -1);
  c->SwitchHubSection(1);
  EXPECT_EQ(c->PageSlideDir, -1);

  OpenLocalShellTab(*c, "/tmp");
  OpenLocalShellTab(*c, "/tmp");
  EXPECT_EQ(c->ActiveTabIdx, 2);
  EXPECT_EQ(c->Sessions[0]->ID.rfind("local_", 0), 0u);
  EXPECT_EQ(c->Sessions[0]->Title, "本机终端");
  c->FocusMode = true;
  c->SwitchActiveTab(1);
  EXPECT_TRUE(c->FocusMode);  // another main-window session keeps focus mode
  EXPECT_EQ(c->TabSlideDir, -1);
  c->SwitchActiveTab(0);
  EXPECT_FALSE(c->FocusMode);  // the hub leaves it
  EXPECT_EQ(c->ActiveSession(), nullptr);
  c->ActiveTabIdx = 9;
  EXPECT_EQ(c->ActiveSession(), nullptr);
  c->Close();
}

}  // namespace
}  // namespace workspace
