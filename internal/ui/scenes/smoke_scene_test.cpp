// Screenshot scenes prepared on a Controller: the assistant scenes need a
// live local terminal; the generated wallpaper starts with the stated pixel.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/scenes/smoke.h"
#include "internal/ui/chrome/topbar.h"
#include "internal/ui/aiinline/aiinline.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/importer/imports.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// A throwaway data directory with a Controller opened on it. c stays null when NewController
// fails, which is why the destructor checks it before closing.
struct Profile {
  fs::path dir;
  std::shared_ptr<Controller> c;
  Profile() {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-scene-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto r = NewController(core::Context::Background(), (dir / "data").string());
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) c = *r;
  }
  ~Profile() {
    // Closing comes first because the Controller's data lives below dir, which the next line
    // deletes.
    if (c) c->Close();
    fs::remove_all(dir);
  }
};

// Prepares each assistant scene twice: once with no shell tab, where it must refuse with an exact
// message, and once after a local shell was opened.
TEST(SmokeScenes, AssistantScenesNeedALiveLocalTerminal) {
  for (const char* scene : {"ai-inline", "ai-copilot"}) {
    // A new profile for each scene, so the shell opened for "ai-inline" can't satisfy the
    // requirement of "ai-copilot".
    Profile p;
    ASSERT_TRUE(p.c);
    auto st = prepareSmokeScene(*p.c, scene);
    ASSERT_FALSE(st) << scene;
    EXPECT_EQ(st.error().Message(), std::string("smoke scene ") + scene + " requires a live local terminal");
    ASSERT_TRUE(OpenLocalShellTab(*p.c, p.dir.string()));
    ASSERT_TRUE(prepareSmokeScene(*p.c, scene)) << scene;
    auto& d = deskState(*p.c);
    EXPECT_EQ(p.c->StageMode, 0);
    // Still one profile after two preparations: the refused attempt must not leave an extra entry
    // behind.
    ASSERT_EQ(d.AISettings.Profiles.size(), 1u);
    EXPECT_EQ(d.AISettings.ActiveProfileID, "smoke-local");
    // The string_view makes this compare characters; comparing the two const char pointers would
    // compare addresses.
    if (std::string_view(scene) == "ai-inline") {
      EXPECT_TRUE(p.c->AIInlineOpen);
      const auto& s = aiInlineState(*p.c);
      ASSERT_TRUE(s.Suggestion);
      EXPECT_EQ(s.Suggestion->Command, "ls -la");
      // The size is asserted fatally because the next line indexes the second part.
      ASSERT_EQ(s.Suggestion->Parts.size(), 2u);
      EXPECT_EQ(s.Suggestion->Parts[1].Meaning, "包含隐藏文件和目录，逐行显示详情");
    } else {
      EXPECT_TRUE(p.c->AICopilotOpen);
      EXPECT_FALSE(p.c->AIInlineOpen);
      const auto& msgs = copilotState(*p.c).AICopilot.Messages;
      ASSERT_EQ(msgs.size(), 2u);
      ASSERT_EQ(msgs[1].Commands.size(), 2u);
      EXPECT_EQ(msgs[1].Commands[0].Command, "ls -la");
      EXPECT_EQ(msgs[1].Commands[1].Command, "sudo shutdown -r +1");
    }
  }
}

// Checks that the conflict count in the sync settings agrees with the list in the conflict dialog,
// then writes a wallpaper and decodes it again.
TEST(SmokeScenes, SyncDemoStateAndWallpaper) {
  Profile p;
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(prepareSmokeScene(*p.c, "sync-conflicts"));
  EXPECT_EQ(deskState(*p.c).SyncSettings.Backend, "dodiruvaz");
  EXPECT_EQ(deskState(*p.c).SyncSettings.ConflictCount, 2);
  EXPECT_EQ(syncSide(*p.c).SyncConflict.Items.size(), 2u);
  EXPECT_TRUE(syncSide(*p.c).SyncConflict.Open);
  EXPECT_TRUE(syncSide(*p.c).SyncConflict.ErrorMsg.empty());

  // Placed inside the profile's directory, so the destructor removes the image with everything
  // else.
  const std::string png = (p.dir / "smoke-wallpaper.png").string();
  ASSERT_TRUE(writeSmokeWallpaper(png));
  theme::WallpaperManager m(p.dir.string());
  auto img = m.DecodeAndProcess(png, 0, 0);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->Width, 1440);
  ASSERT_EQ(img->Height, 900);
  // Copied into ints so that a mismatch is compared and printed as numbers.
  EXPECT_EQ(std::vector<int>(img->Pixels.begin(), img->Pixels.begin() + 4), (std::vector<int>{16, 27, 54, 255}));
}

// Each row gives a scene, its expected page number and its theme. Pages 0 and 1 occur in both
// themes, so a scene that gets only one of the two right still fails.
TEST(SmokeScenes, SettingsScenesOpenTheirPage) {
  struct Case {
    const char* scene;
    int page;
    bool dark;
  } cases[] = {{"settings-terminal", 1, true}, {"settings-general", 2, true},         {"settings-data", 3, true},
               {"settings-light", 0, false},   {"settings-terminal-light", 1, false}, {"about-light", 7, false},
               {"settings-wallpaper", 0, true}};
  for (const auto& k : cases) {
    Profile p;
    ASSERT_TRUE(p.c);
    ASSERT_TRUE(IsSmokeScene(k.scene)) << k.scene;
    ASSERT_TRUE(prepareSmokeScene(*p.c, k.scene)) << k.scene;
    EXPECT_TRUE(p.c->SettingsOpen) << k.scene;
    EXPECT_EQ(int(p.c->SettingsPage), k.page) << k.scene;
    EXPECT_EQ(p.c->isDark(), k.dark) << k.scene;
  }
  // The wallpaper scene is prepared once more on its own profile to check its side effects: the
  // backdrop mode changes and the image it names exists on disk.
  Profile p;
  ASSERT_TRUE(prepareSmokeScene(*p.c, "settings-wallpaper"));
  EXPECT_EQ(backdropConfig(*p.c).Mode, "wallpaper");
  EXPECT_TRUE(fs::exists(backdropConfig(*p.c).WallpaperPath));
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("settings-wallpaper"));
}

TEST(SmokeScenes, ImportAndBackupScenesOpenTheirDialog) {
  Profile p;
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(prepareSmokeScene(*p.c, "multi-import"));
  auto& m = importsState(*p.c).MultiImport;
  EXPECT_TRUE(m.Open);
  EXPECT_EQ(m.Candidates.size(), 3u);
  // All three candidates start out selected.
  EXPECT_EQ(m.SelectedSessions().size(), 3u);
  EXPECT_TRUE(m.Warnings.empty());
  EXPECT_EQ(m.batchVersion, 1u);
  EXPECT_EQ(m.SourcePath, "exports/ssh-sessions");

  // One Controller serves two scenes in turn, so the import dialog must also open after the
  // restore dialog was prepared.
  Profile q;
  ASSERT_TRUE(prepareSmokeScene(*q.c, "backup-restore"));
  EXPECT_TRUE(q.c->BackupModal.Open);
  EXPECT_TRUE(q.c->BackupModal.IsImport);
  ASSERT_TRUE(prepareSmokeScene(*q.c, "ssh-config-import"));
  EXPECT_TRUE(importsState(*q.c).ImportModalOpen);
  EXPECT_EQ(importsState(*q.c).ImportList.size(), 4u);  // one row with a warning

  Profile l;
  // This variant differs from "multi-import" in two ways: the light theme, and four warnings where
  // the plain scene has none.
  ASSERT_TRUE(prepareSmokeScene(*l.c, "multi-import-warnings-light"));
  EXPECT_FALSE(l.c->isDark());
  EXPECT_EQ(importsState(*l.c).MultiImport.Warnings.size(), 4u);
}

}  // namespace
}  // namespace workspace
