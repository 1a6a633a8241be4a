#include "internal/vault/startup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/encoding.h"
#include "internal/vault/devicekey.h"
#include "internal/vault/testutil_test.h"
#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace vault {
namespace {

namespace fs = std::filesystem;

TEST(StartFromStore, FirstStartRestartAndModes) {
  testsupport::TempDir tmp("vault-start");
  const auto ctx = core::Context::Background();
  const fs::path data = tmp.path();
  auto opened = storage::Store::Open(ctx, (data / "velmora.db").string());
  ASSERT_TRUE(opened) << opened.error().Message();
  storage::Store& store = **opened;

  // First start: a device-mode row and a key file.
  EnvelopeVault v1;
  auto first = StartFromStore(ctx, store, v1, data);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->first_start);
  EXPECT_FALSE(v1.IsLocked());
  EXPECT_TRUE(fs::exists(data / "device.kek.dpapi"));
  auto row = store.LoadVaultMeta(ctx);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ(**row, first->meta);
  EXPECT_EQ((*row)->WrappedDEK.size(), 48u);
  EXPECT_EQ((*row)->DEKNonce.size(), 12u);
  auto id = store.PutSecret(ctx, &v1, "", core::SecretKind::Password, core::AsBytes("hunter2"));
  ASSERT_TRUE(id);

  // Restart in device mode unlocks to the same data key.
  EnvelopeVault v2;
  auto again = StartFromStore(ctx, store, v2, data);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->first_start);
  EXPECT_FALSE(again->unlock_error);
  auto plain = store.GetSecret(ctx, &v2, *id, core::SecretKind::Password);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "hunter2");

  // Password mode through the store saver: the next start stays locked.
  auto sw = v2.SwitchToMasterPassword("pw", data, 60, StoreSaver(store, ctx));
  ASSERT_TRUE(sw.status) << sw.status.error().Message();
  EnvelopeVault v3;
  auto pw = StartFromStore(ctx, store, v3, data);
  ASSERT_TRUE(pw);
  EXPECT_TRUE(v3.IsLocked());
  EXPECT_FALSE(pw->unlock_error);
  EXPECT_EQ(pw->meta.LockTimeoutSec, 60);
  ASSERT_TRUE(v3.UnlockWithPassword("pw", pw->meta));
  plain = store.GetSecret(ctx, &v3, *id, core::SecretKind::Password);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "hunter2");

  // Back to device mode, then lose the key file: the start goes on locked and
  // reports why, and creates no new key file.
  ASSERT_TRUE(v3.SwitchToDeviceMode(data, StoreSaver(store, ctx)));
  fs::remove(data / "device.kek.dpapi");
  EnvelopeVault v4;
  auto lost = StartFromStore(ctx, store, v4, data);
  ASSERT_TRUE(lost);
  ASSERT_TRUE(lost->unlock_error.has_value());
  EXPECT_TRUE(core::Is(*lost->unlock_error, ErrDeviceKeyMissing()));
  EXPECT_TRUE(v4.IsLocked());
  EXPECT_FALSE(fs::exists(data / "device.kek.dpapi"));

  // A mode this build does not know leaves the vault locked.
  Meta odd = lost->meta;
  odd.Mode = "hardware";
  ASSERT_TRUE(store.SaveVaultMeta(ctx, odd));
  EnvelopeVault v5;
  auto unknown = StartFromStore(ctx, store, v5, data);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->unknown_mode);
  EXPECT_TRUE(v5.IsLocked());
}

TEST(StartFromStore, FailedFirstSaveAbortsLocked) {
  testsupport::TempDir tmp("vault-start-fail");
  const auto ctx = core::Context::Background();
  const std::string db = (tmp / "velmora.db").string();
  auto opened = storage::Store::Open(ctx, db);
  ASSERT_TRUE(opened);
  // Make every write of vault_meta fail, reads still work.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER no_meta BEFORE INSERT ON vault_meta "
                         "BEGIN SELECT RAISE(ABORT, 'read-only meta'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  EnvelopeVault v;
  auto r = StartFromStore(ctx, **opened, v, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("read-only meta"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(v.IsLocked());
  auto row = (*opened)->LoadVaultMeta(ctx);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
}

std::string StartAndSeal(const fs::path& data, const std::string& who) {
  return testing::StartAndUse(data, "sec_" + who, who, true);
}

// The desktop program and the command line start on a new data directory at
// the same moment: they end up with one data key, so every secret either of
// them sealed opens afterwards.
TEST(StartFromStore, TwoProcessesFirstStartingShareOneDataKey) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::TempDir tmp("vault-first-race");
    const fs::path data = tmp / "data";
    testsupport::ForkedChild other([&] { return StartAndSeal(data, "child"); }, true);
    other.Go();
    const std::string mine = StartAndSeal(data, "parent");
    const std::string theirs = other.Wait();
    ASSERT_EQ(mine, "");
    ASSERT_EQ(theirs, "");

    for (const std::string who : {"parent", "child"}) {
      EXPECT_EQ(testing::StartAndUse(data, "sec_" + who, who, false), "") << who;
    }
  }
}

// A key file the group or other users can read, or a data directory they can
// write, is refused with a message that names it and the chmod that fixes it;
// once fixed, the same directory starts again.
TEST(StartFromStore, WideModesAreRefusedWithTheFix) {
  testsupport::TempDir tmp("vault-modes");
  const fs::path data = tmp / "my data";
  ASSERT_EQ(StartAndSeal(data, "first"), "");
  const fs::path key = data / "device.kek.dpapi";
  struct Case {
    const char* what;
    fs::path path;
    mode_t wide;
    mode_t fixed;
    std::string fix;
  };
  const Case cases[] = {
      {"key file readable by others", key, 0644, 0600, "chmod 600 '" + key.string() + "'"},
      {"key file readable by the group", key, 0640, 0600, "chmod 600 '" + key.string() + "'"},
      {"directory writable by others", data, 0777, 0700, "chmod 700 '" + data.string() + "'"},
      {"directory writable by the group", data, 0770, 0700, "chmod 700 '" + data.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(c.path.c_str(), c.wide), 0);
    auto started = testing::Start(data);
    ASSERT_TRUE(started.state.unlock_error.has_value()) << started.error;
    const std::string msg = started.state.unlock_error->Message();
    EXPECT_NE(msg.find(c.path.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.fix), std::string::npos) << msg;
    EXPECT_TRUE(started.vault->IsLocked());
    // Switching back to device mode is refused the same way.
    EXPECT_FALSE(LoadOrCreateDeviceKEK(data));
    ASSERT_EQ(::chmod(c.path.c_str(), c.fixed), 0);
    EXPECT_EQ(StartAndSeal(data, "again"), "");
  }
}

}  // namespace
}  // namespace vault
