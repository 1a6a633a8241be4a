/*
 * Checks that the features wired by InstallFeatures clear the typed sync secrets on both ways out
 * of the sync page: choosing another settings page and closing the settings.
 */
#include <gtest/gtest.h>

#include "internal/ui/root/views.h"
#include "internal/ui/settings/settings.h"
#include "internal/ui/sync/sync.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

TEST(RootWiring, SettingsWipesTheSyncSecretsWhenTheSyncPageIsLeft) {
  testsupport::TempDir dir;
  auto c = testsupport::NewTestController(dir);
  ASSERT_TRUE(c);
  InstallFeatures(*c);
  ASSERT_TRUE(c->Sync);
  auto& page = c->Sync->SyncSettings;
  openSettingsPage(*c, SettingsPageKey::Sync);
  page.PassphraseInput = "correct horse";
  page.S3SecretInput = "s3-secret";
  // Taken before the first selection, so the later edit + 1 also proves that reselecting the sync
  // page did not count as a wipe.
  const auto edit = page.secretEdit;
  selectSettingsPage(*c, SettingsPageKey::Sync);  // staying on the sync page keeps them
  EXPECT_EQ(page.PassphraseInput, "correct horse");
  selectSettingsPage(*c, SettingsPageKey::Terminal);
  EXPECT_EQ(page.PassphraseInput, "");
  EXPECT_EQ(page.S3SecretInput, "");
  EXPECT_EQ(page.secretEdit, edit + 1);
  // Typed while the Terminal page is selected: closing must wipe whichever page is showing.
  page.RecoveryInput = "recovery";
  c->SettingsOpen = false;
  settingsClosed(*c);
  EXPECT_EQ(page.RecoveryInput, "");
  EXPECT_EQ(page.secretEdit, edit + 2);
  c->Close();
}

}  // namespace
}  // namespace workspace
