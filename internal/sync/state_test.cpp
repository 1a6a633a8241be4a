// The engine's state check, key cache, set-up and unlock.
#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "internal/sync/device_test.h"

namespace velsync::testing {
namespace {

// A failed query is recorded as a test failure and then counts as "no key", so the result is
// dereferenced only when it holds a value.
bool cached(Device& d) {
  auto has = d.engine->HasCachedKey(Bg());
  EXPECT_TRUE(has) << has.error().Message();
  return has && *has;
}

TEST(SyncEngineState, SetUpUnlockAndKeyStatus) {
  auto remote = std::make_shared<testsupport::MemoryRemote>();
  // Both devices share one remote, so the envelope that a uploads is the one b finds.
  Device a(remote), b(remote);

  auto status = a.engine->KeyStatus(Bg());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->HasEnvelope);
  EXPECT_FALSE(cached(a));

  std::string recovery;
  ASSERT_TRUE(a.engine->Initialize(Bg(), kPassphrase, &recovery));
  EXPECT_EQ(recovery.size(), 54u);
  EXPECT_TRUE(cached(a));
  status = a.engine->KeyStatus(Bg());
  EXPECT_TRUE(status->HasEnvelope && status->KeyCached);
  auto state = a.store->LoadSyncState(Bg());
  EXPECT_EQ(state->Backend, "s3");
  EXPECT_TRUE(state->DeviceID.starts_with("dev_")) << state->DeviceID;

  // A second set-up of the same remote is refused by the remote.
  std::string second;
  auto again = b.engine->Initialize(Bg(), kPassphrase, &second);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrVersionChanged()));
  // A refused set-up hands out no recovery key; one returned here would open nothing.
  EXPECT_TRUE(second.empty());

  status = b.engine->KeyStatus(Bg());
  EXPECT_TRUE(status->HasEnvelope);
  EXPECT_FALSE(status->KeyCached);
  auto wrong = b.engine->UnlockWithPassphrase(Bg(), "wrong passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrWrongSyncKey()));
  EXPECT_FALSE(cached(b));
  // The recovery key from a's set-up opens the shared envelope on b without the passphrase.
  ASSERT_TRUE(b.engine->UnlockWithRecoveryKey(Bg(), recovery));
  EXPECT_TRUE(b.engine->KeyStatus(Bg())->KeyCached);
  // Unlocking again with the same key is harmless.
  ASSERT_TRUE(b.engine->UnlockWithPassphrase(Bg(), kPassphrase));

  // The remote's envelope changes (re-created elsewhere): the cache no
  // longer belongs to it.
  remote->EditEnvelope([](std::optional<KeyEnvelope>& env) { env->Argon2Time = 4; });
  // KeyStatus compares the cached key with the remote's present envelope, while cached() only asks
  // whether one is stored. That is why the first now says no and the second still says yes, and
  // why SyncOnce reports the device as locked.
  status = a.engine->KeyStatus(Bg());
  EXPECT_TRUE(status->HasEnvelope);
  EXPECT_FALSE(status->KeyCached);
  EXPECT_TRUE(cached(a));
  EXPECT_TRUE(a.engine->SyncOnce(Bg()).error().Is(ErrSyncLocked()));
}

TEST(SyncEngineState, ACachedKeyIsNeverReplaced) {
  auto first = std::make_shared<testsupport::MemoryRemote>();
  auto second = std::make_shared<testsupport::MemoryRemote>();
  Device a(first), other(second);
  std::string recovery;
  ASSERT_TRUE(a.engine->Initialize(Bg(), kPassphrase, &recovery));
  // This overwrites the first remote's recovery key; from here on `recovery` belongs to the second
  // remote.
  ASSERT_TRUE(other.engine->Initialize(Bg(), kPassphrase, &recovery));

  // The same device pointed at a remote with another data key.
  a.rebuild(second, "s3");
  // The passphrase is right for this remote too, so the refusal comes from the different key
  // already cached, not from a failed unlock.
  auto unlock = a.engine->UnlockWithPassphrase(Bg(), kPassphrase);
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(unlock.error().Is(ErrTargetChanged()));
  // The refused call must leave `recovery` alone: the last unlock of this test still needs the
  // second remote's key in it.
  auto init = a.engine->Initialize(Bg(), kPassphrase, &recovery);
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().Is(ErrTargetChanged()));

  // The old key still opens the first remote.
  a.rebuild(first, "s3");
  EXPECT_TRUE(a.engine->KeyStatus(Bg())->KeyCached);

  // Only a reset removes it; then the other remote unlocks.
  ASSERT_TRUE(a.store->ResetSyncTracking(Bg()));
  a.rebuild(second, "s3");
  ASSERT_TRUE(a.engine->UnlockWithRecoveryKey(Bg(), recovery));
  EXPECT_TRUE(a.engine->KeyStatus(Bg())->KeyCached);
}

TEST(SyncEngineState, InitializeWithACachedKeyNeverContactsTheRemote) {
  auto first = std::make_shared<testsupport::MemoryRemote>();
  auto fresh = std::make_shared<testsupport::MemoryRemote>();
  Device a(first);
  std::string recovery;
  ASSERT_TRUE(a.engine->Initialize(Bg(), kPassphrase, &recovery));
  a.rebuild(fresh, "s3");
  // Cleared so that the emptiness check below speaks about the refused call and not about the key
  // from the first set-up.
  recovery.clear();
  auto init = a.engine->Initialize(Bg(), kPassphrase, &recovery);
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().Is(ErrTargetChanged()));
  EXPECT_TRUE(recovery.empty());
  // The fresh remote still has no envelope, so the refused set-up uploaded nothing.
  EXPECT_TRUE(fresh->GetKeyEnvelope(Bg()).error().Is(ErrRemoteNotFound()));
}

TEST(SyncEngineState, StateCheckComesFirst) {
  auto remote = std::make_shared<testsupport::MemoryRemote>();
  Device d(remote);
  std::string recovery;
  // The backend name "off" disables the engine even though a working remote is passed in.
  d.rebuild(remote, "off");
  EXPECT_TRUE(d.engine->Initialize(Bg(), kPassphrase, &recovery).error().Is(ErrSyncDisabled()));
  EXPECT_TRUE(d.engine->UnlockWithPassphrase(Bg(), kPassphrase).error().Is(ErrSyncDisabled()));
  EXPECT_TRUE(d.engine->SyncOnce(Bg()));  // "off" does nothing
  // The reverse case: a backend is named but there is no remote, which also counts as disabled.
  // The bogus recovery key "x" is not judged, since the state check answers first.
  d.rebuild(nullptr, "webdav");
  EXPECT_TRUE(d.engine->UnlockWithRecoveryKey(Bg(), "x").error().Is(ErrSyncDisabled()));
  EXPECT_TRUE(d.engine->KeyStatus(Bg()).error().Is(ErrSyncDisabled()));

  d.rebuild(remote, "s3");
  d.vault.Lock();
  EXPECT_TRUE(d.engine->Initialize(Bg(), kPassphrase, &recovery).error().Is(core::ErrVaultLocked()));
  EXPECT_TRUE(d.engine->SyncOnce(Bg()).error().Is(core::ErrVaultLocked()));
  // Opened again so that a locked vault cannot be the reason for the refusals below.
  ASSERT_TRUE(d.vault.UnlockWithDevice(d.dir.path(), d.vaultMeta));

  // Tracking bound to another backend.
  storage::SyncState bound;
  // The stored state names webdav while the engine runs as s3; that mismatch alone must stop both
  // set-up and sync.
  bound.Backend = "webdav";
  bound.ServerRev = 7;
  ASSERT_TRUE(d.store->SaveSyncState(Bg(), bound));
  EXPECT_TRUE(d.engine->Initialize(Bg(), kPassphrase, &recovery).error().Is(ErrTargetChanged()));
  EXPECT_TRUE(d.engine->SyncOnce(Bg()).error().Is(ErrTargetChanged()));
  EXPECT_EQ(d.store->LoadSyncState(Bg())->LastError, "");  // the state check records nothing
}

TEST(SyncEngineState, AMalformedCacheCountsAsNone) {
  auto remote = std::make_shared<testsupport::MemoryRemote>();
  Device d(remote);
  // Three kinds of damage: an empty envelope with a 31-byte key, text that is not JSON, and a
  // number where the key's text belongs.
  for (const std::string& text :
       {std::string(R"({"envelope":{},"dek":")") + core::Base64Encode(core::Bytes(31, 7)) + "\"}",
        std::string("not json"), std::string(R"({"dek":5})")}) {
    // Written straight to the store under the cache's own ID, bypassing the engine, which would
    // not produce such contents.
    ASSERT_TRUE(
        d.store->PutSecret(Bg(), &d.vault, kKeyCacheSecretID, core::SecretKind::SyncKeyMaterial, core::AsBytes(text)));
    // cached() also fails the test on an error, so damaged contents must read as "no key" and not
    // as a failed query.
    EXPECT_FALSE(cached(d)) << text;
  }
}

TEST(SyncEngineState, DeviceIDComesFromTheConfigurationOrTheStoredState) {
  auto remote = std::make_shared<testsupport::MemoryRemote>();
  Device d(remote);
  storage::SyncState stored;
  // A stored backend of "off" does not bind the device: the s3 set-up below succeeds, where a
  // stored "webdav" would be refused as a changed target.
  stored.Backend = "off";
  stored.DeviceID = "dev_stored";
  ASSERT_TRUE(d.store->SaveSyncState(Bg(), stored));
  std::string recovery;
  ASSERT_TRUE(d.engine->Initialize(Bg(), kPassphrase, &recovery));
  EXPECT_EQ(d.store->LoadSyncState(Bg())->DeviceID, "dev_stored");
  // Built directly in order to pass a configured device ID. It takes precedence over the stored
  // one, and the unlock saves it even though the same key is already cached.
  d.engine = std::make_unique<Engine>(d.store.get(), &d.vault, "s3", "dev_config", remote);
  ASSERT_TRUE(d.engine->UnlockWithPassphrase(Bg(), kPassphrase));
  EXPECT_EQ(d.store->LoadSyncState(Bg())->DeviceID, "dev_config");
}

TEST(SyncMemoryRemote, RefusesCallsThatBreakTheContract) {
  testsupport::MemoryRemote remote;
  EXPECT_FALSE(remote.Pull(Bg(), 0, 0));
  EXPECT_FALSE(remote.Pull(Bg(), -1, 200));
  // The well-formed baseline; the three variants below each change one field, so each refusal has
  // a single cause.
  PushRecord good{"folder",
                  std::string(64, 'a'),
                  0,
                  false,
                  1,
                  "AAAAAAAAAAAAAAAA",
                  core::Base64Encode(core::Bytes(16)),
                  std::string(64, 'b')};
  ASSERT_TRUE(remote.Push(Bg(), {good}));
  PushRecord upper = good;
  upper.EntityID = std::string(64, 'A');
  PushRecord type = good;
  type.EntityType = "wallpaper";
  PushRecord nonce = good;
  // Four Base64 characters decode to 3 bytes, where the baseline's sixteen decode to 12.
  nonce.NonceB64 = "AAAA";
  EXPECT_FALSE(remote.Push(Bg(), {upper}));
  EXPECT_FALSE(remote.Push(Bg(), {type}));
  EXPECT_FALSE(remote.Push(Bg(), {nonce}));
  // The remaining refusals concern the batch, not a field: the same record twice, 201 records, and
  // none.
  EXPECT_FALSE(remote.Push(Bg(), {good, good}));
  EXPECT_FALSE(remote.Push(Bg(), std::vector<PushRecord>(201, good)));
  EXPECT_FALSE(remote.Push(Bg(), {}));
  // Two pulls and six pushes were refused, each recorded once; the accepted push added nothing.
  EXPECT_EQ(remote.Violations().size(), 8u);
  // A well-formed record against a stale base revision is a conflict, not a
  // contract breach.
  auto stale = remote.Push(Bg(), {good});
  ASSERT_TRUE(stale);
  // The push as a whole succeeds and reports the conflict in its result, so callers have to look
  // at Conflicts as well as the status.
  ASSERT_EQ(stale->Conflicts.size(), 1u);
  // The conflict carries the server's record, still at revision 1 from the one accepted push: none
  // of the refused batches changed it.
  EXPECT_EQ(stale->Conflicts[0].ServerRecord->Rev, 1);
  EXPECT_EQ(remote.Violations().size(), 8u);
}

}  // namespace
}  // namespace velsync::testing
