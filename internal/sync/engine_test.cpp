// Two devices, each with its own store and vault, synchronising through one
// in-memory remote.
#include <set>

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/sync/crypto.h"
#include "internal/sync/device_test.h"
#include "internal/sync/state.h"

namespace velsync::testing {
namespace {

// Both devices talk to one MemoryRemote and end up with the same data key, so what one seals the
// other can open. Tests drive them by hand: an edit on one device reaches the other only after the
// editor syncs and then the receiver does.
class TwoDevices : public ::testing::Test {
 protected:
  // Initialize has to run first, because it fills in the recovery key that b unlocks with.
  void SetUp() override {
    ASSERT_TRUE(a.engine->Initialize(Bg(), kPassphrase, &recovery));
    // The recovery key skips the passphrase derivation on the second device.
    ASSERT_TRUE(b.engine->UnlockWithRecoveryKey(Bg(), recovery));
  }
  // The remote notes breaches of its contract while a test runs, and they are checked here after
  // each test. The streamed front() is evaluated only when the expectation fails, so an empty list
  // is never dereferenced.
  void TearDown() override { EXPECT_TRUE(remote->Violations().empty()) << remote->Violations().front(); }

  // A failed ASSERT returns from this helper alone. The failure is recorded, but the calling test
  // goes on to its next line.
  static void sync(Device& d) {
    auto st = d.engine->SyncOnce(Bg());
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Returns a copy, so changes to it reach the store only through saveHost. An unknown id records
  // a failure and gives back a default connection, since ASSERT cannot be used in a function that
  // returns a value.
  static core::Connection host(Device& d, std::string_view id) {
    auto list = d.store->ListConnections(Bg());
    EXPECT_TRUE(list);
    for (const auto& c : *list) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << "no host " << id;
    return {};
  }
  static std::string saveHost(Device& d, core::Connection c) {
    auto saved = d.store->SaveConnection(Bg(), std::move(c));
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? saved->ID : "";
  }
  // Reads the whole row and saves it back with one field changed, so that host, credentials and
  // the rest survive the rename.
  static std::string rename(Device& d, std::string_view id, std::string name) {
    core::Connection c = host(d, id);
    c.Name = std::move(name);
    return saveHost(d, std::move(c));
  }
  // Both devices hold the same catalogue.
  static void expectSame(Device& x, Device& y) {
    auto ex = x.collect(), ey = y.collect();
    // Must stop here on a mismatch, as the loop indexes both lists by the same position. It also
    // relies on both collect() calls giving the same order.
    ASSERT_EQ(ex.size(), ey.size());
    // The fingerprint is keyed, but only equality counts here, so any fixed key will do as long as
    // both sides use it.
    const core::Bytes k(32, 1);
    for (std::size_t i = 0; i < ex.size(); ++i) {
      EXPECT_EQ(ex[i].EntityType, ey[i].EntityType);
      EXPECT_EQ(ex[i].EntityID, ey[i].EntityID);
      EXPECT_EQ(*fingerprint(k, ex[i]), *fingerprint(k, ey[i])) << ex[i].Payload << "\n" << ey[i].Payload;
    }
  }
  // Sets up a conflict on one host: both devices rename it, a pushes first,
  // b meets the change.
  std::string conflictOnHost(std::string_view nameA, std::string_view nameB) {
    // The host is synced to both devices before the renames, which gives b a tracking row. Its
    // content hash is the baseline that later tells b its own copy was changed.
    core::Connection c;
    c.Name = "shared";
    c.Host = "h.example";
    const std::string id = saveHost(a, c);
    sync(a);
    sync(b);
    rename(a, id, std::string(nameA));
    rename(b, id, std::string(nameB));
    // The order decides who meets the conflict. a's name becomes the remote's newest revision; b
    // then pulls it, finds its local hash differs from the tracked one, and stageIncoming seals
    // both versions into a conflict row instead of overwriting. b's push afterwards skips that
    // host.
    sync(a);
    sync(b);
    auto list = b.engine->ListConflicts(Bg());
    EXPECT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    // An empty string means that no conflict was found; the failure is already recorded by the
    // size check above.
    return list->empty() ? "" : list->front().ID;
  }

  // Declared before the devices, because members are initialised in declaration order and both
  // devices take this pointer.
  std::shared_ptr<testsupport::MemoryRemote> remote = std::make_shared<testsupport::MemoryRemote>();
  Device a{remote}, b{remote};
  std::string recovery;
};

TEST_F(TwoDevices, CreateEditAndDeleteTravel) {
  a.fillCatalogue();
  sync(a);
  sync(b);
  expectSame(a, b);
  // Opened with b's own vault, which shows that the secret is usable on the second device and did
  // not merely arrive.
  auto pw = b.store->GetSecret(Bg(), &b.vault, host(b, a.connID).CredentialSecretID, core::SecretKind::Password);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->view(), "s3cr3t-pass");

  rename(b, a.connID, "renamed on b");
  auto snippets = b.store->ListSnippets(Bg());
  ASSERT_EQ(snippets->size(), 1u);
  ASSERT_TRUE(b.store->DeleteSnippet(Bg(), snippets->front().ID));
  // b holds the changes now, so it syncs first and a picks them up, the deletion arriving as a
  // tombstone.
  sync(b);
  sync(a);
  EXPECT_EQ(host(a, a.connID).Name, "renamed on b");
  EXPECT_TRUE(a.store->ListSnippets(Bg())->empty());
  expectSame(a, b);

  // A run with nothing new sends nothing and asks for one page.
  const auto pushes = remote->PushBatches().size();
  const auto pulls = remote->PullCalls();
  sync(a);
  sync(b);
  EXPECT_EQ(remote->PushBatches().size(), pushes);
  // One pull for each of the two runs. The page reports the revision already stored, so pull
  // returns before it applies anything, and push finds every hash equal to its clean tracking row.
  EXPECT_EQ(remote->PullCalls(), pulls + 2);
  auto state = a.store->LoadSyncState(Bg());
  EXPECT_EQ(state->ServerRev, remote->ServerRev());
  EXPECT_GT(state->LastSyncAt, 0);
  EXPECT_EQ(state->LastError, "");
}

TEST_F(TwoDevices, NothingReachesTheRemoteInTheClear) {
  a.fillCatalogue();
  sync(a);
  const std::string dump = remote->Dump();
  std::vector<std::string> clear = {"s3cr3t-pass", "JBFHX9CSUMMI2IFV", "PRIVATE KEY", "proxy-pw",
                                    "10.0.0.5",    "db\u2028 01",      "deploy",      "team",
                                    "df -h",       a.connID,           "Prod"};
  // Secrets may be carried as Base64 inside a payload, where a search for the plain text would
  // miss them, so the encoded forms are searched for too.
  for (const char* secret : {"s3cr3t-pass", "JBFHX9CSUMMI2IFV", "-----PRIVATE KEY-----", "proxy-pw"}) {
    clear.push_back(core::Base64Encode(std::string_view(secret)));
  }
  // Local ids must not show either: records go out under wireID, which is derived from the data
  // key, the type and the id.
  for (const auto& e : a.collect()) clear.push_back(e.EntityID);
  for (const auto& text : clear) EXPECT_EQ(dump.find(text), std::string::npos) << text;
  for (const auto& r : remote->Heads()) {
    EXPECT_EQ(r.EntityID.size(), 64u);
    EXPECT_EQ(r.ContentHash.size(), 64u);
  }
}

TEST_F(TwoDevices, KeepLocalAndUseRemote) {
  const std::string id = conflictOnHost("from a", "from b");
  ASSERT_FALSE(id.empty());
  auto list = b.engine->ListConflicts(Bg());
  // The engine hands out the opened conflict copies, while the rows in the store hold them sealed.
  EXPECT_NE(list->front().LocalJSON.find("from b"), std::string::npos);
  EXPECT_NE(list->front().RemoteJSON.find("from a"), std::string::npos);
  const std::string hostID = list->front().EntityID;
  // The conflicting entity is not pushed while the conflict is pending.
  sync(b);
  EXPECT_EQ(host(a, hostID).Name, "from a");

  // Resolving settles the conflict on b alone. The next sync(b) sends the kept version and sync(a)
  // then takes it, hence the order below.
  ASSERT_TRUE(b.engine->ResolveConflict(Bg(), id, velsync::ConflictResolution::KeepLocal));
  EXPECT_TRUE(b.engine->ListConflicts(Bg())->empty());
  sync(b);
  sync(a);
  EXPECT_EQ(host(a, hostID).Name, "from b");
  expectSame(a, b);

  // A second round on the same host. A conflict id is \"conf_\" plus the wire id, so this conflict
  // gets the same id as the first one.
  rename(a, hostID, "second a");
  rename(b, hostID, "second b");
  sync(a);
  sync(b);
  list = b.engine->ListConflicts(Bg());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(b.engine->ResolveConflict(Bg(), list->front().ID, velsync::ConflictResolution::UseRemote));
  EXPECT_EQ(host(b, hostID).Name, "second a");
  // After UseRemote the local content equals what the remote holds and the tracking row is clean,
  // so the next run has no batch to send.
  const auto pushes = remote->PushBatches().size();
  sync(b);
  EXPECT_EQ(remote->PushBatches().size(), pushes);  // nothing to send
  expectSame(a, b);

  // The conflict is already gone at this point, yet the error is about the option, so the option
  // is checked before the row is looked up.
  EXPECT_EQ(b.engine->ResolveConflict(Bg(), id, velsync::ConflictResolution(7)).error().Message(),
            "sync: 无效的冲突处理选项");
  EXPECT_TRUE(
      b.engine->ResolveConflict(Bg(), id, velsync::ConflictResolution::KeepLocal).error().Is(storage::ErrNotFound()));
}

TEST_F(TwoDevices, KeepBothGivesTwoHostsWithTheirOwnSecrets) {
  core::Connection c;
  c.Name = "db";
  c.Host = "db.example";
  c.AuthType = "password";
  const std::string id = saveHost(a, c);
  sync(a);
  sync(b);
  // Each device gives the host a password of its own (a new secret each).
  ASSERT_TRUE(a.store->SaveConnectionWithCredentials(Bg(), &a.vault, core::AsBytes("pw-a"), host(a, id), {}));
  // The host row now names a different secret on each device. The two new secrets have ids of
  // their own and travel without a clash, so just the host ends up in conflict.
  ASSERT_TRUE(b.store->SaveConnectionWithCredentials(Bg(), &b.vault, core::AsBytes("pw-b"), host(b, id), {}));
  sync(a);
  sync(b);
  auto list = b.engine->ListConflicts(Bg());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(b.engine->ResolveConflict(Bg(), list->front().ID, velsync::ConflictResolution::KeepBoth));
  sync(b);
  sync(a);
  // Both devices are checked, since the copy is made on b and has to reach a as an ordinary new
  // entity.
  for (Device* d : {&a, &b}) {
    auto hosts = d->store->ListConnections(Bg());
    ASSERT_EQ(hosts->size(), 2u);
    std::set<std::string> passwords;
    for (const auto& h : *hosts) {
      EXPECT_EQ(h.Name, "db");
      EXPECT_TRUE(h.ID == id || h.ID.starts_with("copy_")) << h.ID;
      auto pw = d->store->GetSecret(Bg(), &d->vault, h.CredentialSecretID, core::SecretKind::Password);
      ASSERT_TRUE(pw);
      passwords.insert(std::string(pw->view()));
      // The conflicting id holds the remote version, the copy the local one.
      EXPECT_EQ(pw->view(), h.ID == id ? "pw-a" : "pw-b");
    }
    // Two different passwords prove that neither version was lost and that the two hosts do not
    // share one secret.
    EXPECT_EQ(passwords.size(), 2u);
  }
  expectSame(a, b);
}

// Both versions name the same secret: the copy gets a secret of its own, so a
// password set on the copy leaves the original's alone.
TEST_F(TwoDevices, KeepBothNeverSharesASecretBetweenCopyAndOriginal) {
  core::Connection c;
  c.Name = "db";
  c.Host = "db.example";
  c.AuthType = "password";
  const std::string id = saveHost(a, c);
  ASSERT_TRUE(a.store->SaveConnectionWithCredentials(Bg(), &a.vault, core::AsBytes("shared-pw"), host(a, id),
                                                     core::AsBytes("JBFHX9CSUMMI2IFV")));
  sync(a);
  sync(b);
  rename(a, id, "from a");
  rename(b, id, "from b");
  sync(a);
  sync(b);
  auto list = b.engine->ListConflicts(Bg());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(b.engine->ResolveConflict(Bg(), list->front().ID, velsync::ConflictResolution::KeepBoth));
  auto hosts = b.store->ListConnections(Bg());
  ASSERT_EQ(hosts->size(), 2u);
  // The original is picked by its id, so the test does not depend on the order in which the hosts
  // are listed.
  const core::Connection original = hosts->at(0).ID == id ? hosts->at(0) : hosts->at(1);
  const core::Connection copy = hosts->at(0).ID == id ? hosts->at(1) : hosts->at(0);
  ASSERT_TRUE(copy.ID.starts_with("copy_"));
  EXPECT_NE(copy.CredentialSecretID, original.CredentialSecretID);
  EXPECT_NE(copy.TOTPSecretID, original.TOTPSecretID);
  EXPECT_FALSE(copy.CredentialSecretID.empty());
  // A new id alone would not be enough: the seed itself must have been copied into the new secret.
  EXPECT_EQ(b.store->GetSecret(Bg(), &b.vault, copy.TOTPSecretID, core::SecretKind::TOTPSeed)->view(),
            "JBFHX9CSUMMI2IFV");
  // Writes through the copy's secret. If the two hosts shared one, the original's password checked
  // next would change with it.
  ASSERT_TRUE(b.store->SaveConnectionWithCredentials(Bg(), &b.vault, core::AsBytes("copy-pw"), copy, {}));
  EXPECT_EQ(b.store->GetSecret(Bg(), &b.vault, original.CredentialSecretID, core::SecretKind::Password)->view(),
            "shared-pw");
  EXPECT_EQ(b.store->GetSecret(Bg(), &b.vault, copy.CredentialSecretID, core::SecretKind::Password)->view(), "copy-pw");
  // The copy and its secrets travel as new entities.
  sync(b);
  sync(a);
  expectSame(a, b);
}

TEST_F(TwoDevices, ALocalEditAfterStagingIsShownFirst) {
  const std::string id = conflictOnHost("a1", "b1");
  auto list = b.engine->ListConflicts(Bg());
  const std::string hostID = list->front().EntityID;
  // The conflict row still holds the sealed \"b1\", so the version the user was shown no longer
  // matches the local row.
  rename(b, hostID, "b2");
  // The first attempt is refused and refreshes the stored local copy, so the user sees \"b2\"
  // before it is kept. The same call then succeeds, because the copy and the local row agree
  // again.
  auto first = b.engine->ResolveConflict(Bg(), id, velsync::ConflictResolution::KeepLocal);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrLocalChanged()));
  list = b.engine->ListConflicts(Bg());
  EXPECT_NE(list->front().LocalJSON.find("b2"), std::string::npos);
  ASSERT_TRUE(b.engine->ResolveConflict(Bg(), id, velsync::ConflictResolution::KeepLocal));
  sync(b);
  sync(a);
  EXPECT_EQ(host(a, hostID).Name, "b2");
}

TEST_F(TwoDevices, SecretPreviewsShowOnlyTheKind) {
  auto secret = a.store->PutSecret(Bg(), &a.vault, "", core::SecretKind::Password, core::AsBytes("one"));
  ASSERT_TRUE(secret);
  sync(a);
  sync(b);
  // Both devices write under the id of the secret they already share, so the two edits meet in a
  // single conflict.
  ASSERT_TRUE(a.store->PutSecret(Bg(), &a.vault, *secret, core::SecretKind::Password, core::AsBytes("two-from-a")));
  ASSERT_TRUE(b.store->PutSecret(Bg(), &b.vault, *secret, core::SecretKind::Password, core::AsBytes("two-from-b")));
  sync(a);
  sync(b);
  auto list = b.engine->ListConflicts(Bg());
  ASSERT_EQ(list->size(), 1u);
  for (const auto& text : {list->front().LocalJSON, list->front().RemoteJSON}) {
    // A preview of a secret has its payload cut down to the kind; neither side's value may appear
    // in it.
    EXPECT_NE(text.find(R"("payload":{"kind":"password"})"), std::string::npos) << text;
    EXPECT_EQ(text.find(core::Base64Encode(std::string_view("two-from"))), std::string::npos);
    EXPECT_EQ(text.find("plaintext"), std::string::npos);
  }
  // The stored copies are not sealed texts a reader could open without the vault.
  auto rows = b.store->ListSyncConflicts(Bg());
  EXPECT_EQ(rows->front().LocalJSON.find("plaintext"), std::string::npos);
}

TEST_F(TwoDevices, KnownHostsCannotBeKeptTwice) {
  ASSERT_TRUE(a.store->UpsertKnownHost(Bg(), {"h:22", "ssh-ed25519", "SHA256:one", "AAAA1", 0, 0}));
  sync(a);
  sync(b);
  ASSERT_TRUE(a.store->UpsertKnownHost(Bg(), {"h:22", "ssh-ed25519", "SHA256:two", "AAAA2", 0, 0}));
  ASSERT_TRUE(b.store->UpsertKnownHost(Bg(), {"h:22", "ssh-ed25519", "SHA256:three", "AAAA3", 0, 0}));
  sync(a);
  sync(b);
  auto list = b.engine->ListConflicts(Bg());
  ASSERT_EQ(list->size(), 1u);
  // The refusal must leave the conflict pending, so that the same id can still be settled with
  // UseRemote below.
  EXPECT_TRUE(b.engine->ResolveConflict(Bg(), list->front().ID, velsync::ConflictResolution::KeepBoth)
                  .error()
                  .Is(ErrKnownHostKeepBoth()));
  ASSERT_TRUE(b.engine->ResolveConflict(Bg(), list->front().ID, velsync::ConflictResolution::UseRemote));
  EXPECT_EQ(b.store->GetKnownHost(Bg(), "h:22")->value().FingerprintSHA256, "SHA256:two");
}

TEST_F(TwoDevices, ARemoteThatGoesBackIsRefused) {
  a.fillCatalogue();
  sync(a);
  const std::int64_t rev = remote->ServerRev();
  // Makes sure that the rollback to 2, and the answer of 1 further down, really lie below the
  // stored revision.
  ASSERT_GT(rev, 3);
  remote->RollBack(2);
  auto st = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTargetChanged()));
  auto state = a.store->LoadSyncState(Bg());
  // A refused run saves its error but keeps the revision. Lowering it would make the next run
  // accept the remote that went back.
  EXPECT_EQ(state->ServerRev, rev);
  EXPECT_EQ(state->LastError, ErrTargetChanged().Message());

  // A push answer below the stored revision is refused as well.
  remote->RollBack(rev);
  // With the remote back at its old revision the pull passes, so the run gets as far as the push.
  // The records are really stored by PushDirect, and only the reported revision is forged.
  remote->OnPush = [&](const std::vector<PushRecord>& records) -> std::optional<core::Result<PushResponse>> {
    PushResponse r = remote->PushDirect(records);
    r.ServerRev = 1;
    return r;
  };
  rename(a, a.connID, "changed");
  EXPECT_TRUE(a.engine->SyncOnce(Bg()).error().Is(ErrTargetChanged()));
}

// The data key a device keeps in its key cache.
core::Bytes cachedDataKey(Device& d) {
  // Lets a test compute wire ids and seal records just as the device would. The cache is a secret
  // in the device's store, opened with its vault, holding JSON with the key in Base64 under
  // \"dek\".
  auto secret = d.store->GetSecret(Bg(), &d.vault, kKeyCacheSecretID, core::SecretKind::SyncKeyMaterial);
  EXPECT_TRUE(secret);
  if (!secret) return {};
  auto j = core::ParseJSON(secret->view());
  EXPECT_TRUE(j && j->contains("dek"));
  auto dek = core::Base64Decode((*j)["dek"].get<std::string>());
  EXPECT_TRUE(dek);
  return dek ? *dek : core::Bytes{};
}

// A remote that serves an older ciphertext of an entity again, above its
// head revision, is refused by every device that has seen a newer version:
// the pull fails naming the record, nothing is applied or pushed. A record
// without a counter (written before counters) is taken only until a counted
// version of its entity was seen. Restoring a snapshot is the deliberate way
// back: it goes out as a new version that the other device takes.
TEST_F(TwoDevices, OlderVersionsAreRefusedAndARestoreIsTheWayBack) {
  core::Snippet sn;
  sn.Title = "部署";
  sn.Template = "echo v1-old";
  auto saved = a.store->SaveSnippet(Bg(), sn);
  ASSERT_TRUE(saved);
  sync(a);
  auto snap = a.engine->CreateSnapshot(Bg(), "v1");
  ASSERT_TRUE(snap);
  auto headOf = [&](const std::string& wid) {
    for (const auto& r : remote->Heads()) {
      if (r.EntityID == wid) return r;
    }
    ADD_FAILURE() << "no head " << wid;
    return SyncRecord{};
  };
  const core::Bytes dek = cachedDataKey(a);
  // Taken before the second edit is pushed, while this ciphertext is still the head of its entity.
  // Its body carries counter 1.
  const SyncRecord v1 = headOf(wireID(dek, "snippet", saved->ID));
  saved->Template = "echo v2-current";
  ASSERT_TRUE(a.store->SaveSnippet(Bg(), *saved));
  sync(a);
  // b first meets the snippet at counter 2, so the later replay of counter 1 is refused although b
  // never held that version.
  sync(b);
  ASSERT_EQ(b.snippetTemplate(saved->ID), "echo v2-current");

  std::vector<SyncRecord> replays;
  // Appends the replayed records above the true head with ascending revisions: after head 2 the
  // replay becomes revision 3 and the page reports 3. The revision checks in pull therefore pass,
  // and the refusal can come only from the version check. Records are copied, so one list serves
  // several runs.
  remote->OnPull = [&](std::int64_t since, int limit) -> std::optional<core::Result<PullResponse>> {
    PullResponse p = remote->PullDirect(since, limit);
    for (SyncRecord r : replays) {
      r.Rev = ++p.ServerRev;
      p.Records.push_back(std::move(r));
    }
    return p;
  };
  // Notes the revision and the batch count before the run, then checks that the failed pull moved
  // neither, left the content alone and saved the same message as LastError.
  auto expectRefused = [&](Device& d, const std::string& id, const std::string& name, const std::string& want) {
    const std::int64_t serverRev = d.store->LoadSyncState(Bg())->ServerRev;
    const std::size_t pushes = remote->PushBatches().size();
    auto st = d.engine->SyncOnce(Bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrRolledBack()));
    EXPECT_EQ(st.error().Message(), ErrRolledBack().Message() + "：snippet " + id + " “" + name + "”");
    EXPECT_EQ(d.snippetTemplate(id), want);
    EXPECT_EQ(d.store->LoadSyncState(Bg())->ServerRev, serverRev);
    EXPECT_EQ(d.store->LoadSyncState(Bg())->LastError, st.error().Message());
    EXPECT_EQ(remote->PushBatches().size(), pushes);
  };
  replays = {v1};
  expectRefused(b, saved->ID, "部署", "echo v2-current");
  // a never pulled counter 2; it knows it from the accepted push, which stores the seen version
  // together with the tracking row.
  expectRefused(a, saved->ID, "部署", "echo v2-current");  // the writer keeps its own newer write

  // An uncounted record is taken while nothing newer of its entity was seen.
  replays.clear();
  core::Snippet old;
  old.Title = "旧";
  old.Template = "echo uncounted";
  auto legacy = a.store->SaveSnippet(Bg(), old);
  ASSERT_TRUE(legacy);
  storage::SyncEntity legacyEntity;
  for (auto& e : a.collect()) {
    if (e.EntityID == legacy->ID) legacyEntity = e;
  }
  // As a device wrote it before counters: no counter in the body.
  const SyncRecord sealed = sealedRecord(dek, legacyEntity, 0);
  // Put on the remote directly, with base revision 0 for an entity that is new there, so that no
  // engine adds a counter on the way.
  const PushResponse put = remote->PushDirect({PushRecord{sealed.EntityType, sealed.EntityID, 0, false, sealed.UpdatedAtMS,
                                                          sealed.NonceB64, sealed.CiphertextB64, sealed.ContentHash}});
  ASSERT_EQ(put.Accepted.size(), 1u);
  const SyncRecord uncounted = headOf(wireID(dek, "snippet", legacy->ID));
  // a holds the same content without a tracking row. The hashes match, so stageIncoming just
  // starts tracking it: no conflict arises, and nothing is pushed that would add a counter.
  sync(a);
  sync(b);
  ASSERT_EQ(b.snippetTemplate(legacy->ID), "echo uncounted");
  legacy->Template = "echo counted";
  ASSERT_TRUE(a.store->SaveSnippet(Bg(), *legacy));
  sync(a);
  sync(b);
  ASSERT_EQ(b.snippetTemplate(legacy->ID), "echo counted");
  // The first engine push of this entity carried counter 1, so the record without a counter now
  // ranks as older.
  replays = {uncounted};
  expectRefused(b, legacy->ID, "旧", "echo counted");

  // The hook must stop replaying first, or the pull in the next run would fail before the restored
  // version could be pushed.
  replays.clear();
  ASSERT_TRUE(a.engine->RestoreSnapshot(Bg(), snap->ID));
  EXPECT_EQ(a.snippetTemplate(saved->ID), "echo v1-old");
  // The old text goes out under a new counter, one above the newest seen: 2 becomes 3. That is why
  // b takes it, where the same text under counter 1 was refused.
  sync(a);
  sync(b);
  EXPECT_EQ(b.snippetTemplate(saved->ID), "echo v1-old");
  // This snippet was created after the snapshot, and the restore leaves it in place.
  EXPECT_EQ(b.snippetTemplate(legacy->ID), "echo counted");
  expectSame(a, b);
}

TEST_F(TwoDevices, PagesAndAnswersThatBreakTheContractAreRefused) {
  a.fillCatalogue();
  sync(a);
  const std::int64_t head = remote->ServerRev();
  // A case builds the page served for a given cursor. Each breaks one rule that pull checks while
  // collecting, before anything is applied.
  struct Case {
    const char* name;
    std::function<PullResponse(std::int64_t since)> page;
  };
  const Case cases[] = {
      {"more without records",
       [&](std::int64_t) {
         // Claims that more will follow but brings no record, so the cursor could never advance
         // and the loop would not end.
         return PullResponse{head, true, {}};
       }},
      {"record at the cursor",
       [&](std::int64_t since) {
         auto p = remote->PullDirect(since, 200);
         // A fresh device starts at cursor 0, so the first record gets revision 0, which is not
         // above the cursor.
         p.Records.front().Rev = since;
         return p;
       }},
      {"record above the head",
       [&](std::int64_t since) {
         auto p = remote->PullDirect(since, 200);
         // The last record now lies one above the reported head. The records before it pass, yet
         // none of them may be stored.
         p.ServerRev = p.Records.back().Rev - 1;
         return p;
       }},
  };
  for (const auto& c : cases) {
    // A new device per case starts at revision 0 with an empty store, so that one case cannot
    // influence the next.
    Device fresh(remote);
    ASSERT_TRUE(fresh.engine->UnlockWithRecoveryKey(Bg(), recovery));
    remote->OnPull = [&](std::int64_t since, int) -> std::optional<core::Result<PullResponse>> {
      return c.page(since);
    };
    auto st = fresh.engine->SyncOnce(Bg());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrInvalidResponse())) << c.name;
    EXPECT_TRUE(fresh.collect().empty()) << c.name;  // nothing of the pull stored
    remote->OnPull = nullptr;
  }
}

TEST_F(TwoDevices, PushBatchesAt200RecordsAnd8MiB) {
  auto snippet = [&](std::string tmpl) {
    core::Snippet sn;
    sn.Title = "t";
    sn.Template = std::move(tmpl);
    auto saved = a.store->SaveSnippet(Bg(), sn);
    EXPECT_TRUE(saved);
  };
  for (int i = 0; i < 201; ++i) snippet("echo " + std::to_string(i));
  sync(a);
  auto batches = remote->PushBatches();
  // The 201st record finds the batch at its limit of 200, so the full batch is sent and the last
  // one goes alone.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].first, 200u);
  EXPECT_EQ(batches[1].first, 1u);
  sync(b);
  EXPECT_EQ(b.store->ListSnippets(Bg())->size(), 201u);

  // Seven records of about 1.3 MiB each: six fit under 8 MiB.
  for (int i = 0; i < 7; ++i) snippet(std::string(1000000, static_cast<char>('a' + i)));
  sync(a);
  batches = remote->PushBatches();
  // Two batches from before plus two new ones. A template of 1,000,000 bytes takes at least
  // 1,333,336 characters in Base64; six make about 8.0 million, under the 8,388,608 of 8 MiB, and
  // a seventh would pass it.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[2].first, 6u);
  EXPECT_EQ(batches[3].first, 1u);
  EXPECT_LE(batches[2].second, kPushBatchBytes);
  // Together the two batches exceed the limit, so the split was needed and did not come too early.
  EXPECT_GT(batches[2].second + batches[3].second, kPushBatchBytes);

  // One record above 8 MiB is refused; what was sent before stays sent.
  snippet(std::string(6400000, 'z'));
  // 6,400,000 bytes become more than 8,533,000 in Base64, above 8 MiB for a single record, so no
  // split can help and push fails.
  auto st = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync: 单条记录超过推送大小限制");
  EXPECT_EQ(a.store->LoadSyncState(Bg())->LastError, "sync: 单条记录超过推送大小限制");
  sync(b);
  // 201 small snippets and 7 large ones; the refused one never left a.
  EXPECT_EQ(b.store->ListSnippets(Bg())->size(), 208u);
}

TEST(SyncEngine, CloudRecordsAreLimitedTo256KiBOfPlaintext) {
  auto remote = std::make_shared<testsupport::MemoryRemote>();
  Device d(remote, std::string(BackendDodiRuvaz));
  std::string recovery;
  ASSERT_TRUE(d.engine->Initialize(Bg(), kPassphrase, &recovery));
  core::Snippet sn;
  sn.Template = "x";
  auto saved = d.store->SaveSnippet(Bg(), sn);
  ASSERT_TRUE(saved);
  // The limit counts the body as sealed, version counter included (1 for
  // the first push, 2 for the second).
  const auto base = entityPlaintext(d.collect().front(), 1)->size();
  // base already counts a template of one character, so adding 262128 - base more brings the body
  // to exactly 262128 bytes. With the 16 that push adds this is 262144, or 256 KiB, which still
  // passes because the check refuses only what is above the limit.
  saved->Template = std::string(1 + (262128 - base), 'x');
  ASSERT_TRUE(d.store->SaveSnippet(Bg(), *saved));
  // Measured again after the save, so the boundary is known to be exact before the sync relies on
  // it.
  ASSERT_EQ(entityPlaintext(d.collect().front(), 1)->size(), 262128u);
  ASSERT_TRUE(d.engine->SyncOnce(Bg()));
  // One byte more gives 262129 + 16 = 262145. The counter goes from 1 to 2 but keeps its single
  // digit, so the body grows by this byte alone.
  saved->Template += "y";
  ASSERT_TRUE(d.store->SaveSnippet(Bg(), *saved));
  auto st = d.engine->SyncOnce(Bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync: 单条记录超过 DodiRuvaz 推送大小限制");
}

TEST_F(TwoDevices, ServerRevisionMovesOnlyOverOwnContiguousRevisions) {
  for (int i = 0; i < 3; ++i) {
    core::Snippet sn;
    sn.Title = std::to_string(i);
    ASSERT_TRUE(a.store->SaveSnippet(Bg(), sn));
  }
  // Another device's revision lands between this device's second and third.
  remote->OnPush = [&](const std::vector<PushRecord>& records) -> std::optional<core::Result<PushResponse>> {
    PushResponse r = remote->PushDirect(records);
    // The accepted revisions become 1, 2 and 4 with a server revision of 4, leaving 3 to the other
    // device.
    r.Accepted.back().NewRev += 1;
    r.ServerRev += 1;
    return r;
  };
  sync(a);
  // Only 1 and 2 follow on without a gap. Storing 4 would make the next pull start above revision
  // 3 and miss the other device's record.
  EXPECT_EQ(a.store->LoadSyncState(Bg())->ServerRev, 2);

  // A repeated revision breaks the contract; the batch stays marked dirty.
  remote->OnPush = [&](const std::vector<PushRecord>& records) -> std::optional<core::Result<PushResponse>> {
    PushResponse r = remote->PushDirect(records);
    // The same record is now accepted twice. The second answer finds its place in the batch
    // already claimed, so pushBatch fails before it commits any result.
    r.Accepted.push_back(r.Accepted.front());
    return r;
  };
  core::Snippet more;
  more.Title = "more";
  ASSERT_TRUE(a.store->SaveSnippet(Bg(), more));
  auto st = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidResponse()));
  int dirty = 0;
  const auto meta = a.store->ListSyncEntityMeta(Bg());
  for (const auto& m : *meta) dirty += m.Dirty ? 1 : 0;
  // Just the new snippet was in the batch and was marked before the push. The mark survives the
  // bad answer, so the record will be sent again, while the first three stay clean.
  EXPECT_EQ(dirty, 1);
  remote->OnPush = nullptr;
}

TEST_F(TwoDevices, SnapshotsAreSealedListedRestoredAndChecked) {
  a.fillCatalogue();
  sync(a);
  const std::string label = "before cleanup 清理前";
  auto snap = a.engine->CreateSnapshot(Bg(), label);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->Label, label);
  EXPECT_EQ(static_cast<std::size_t>(snap->EntityCount), a.collect().size());
  const std::string dump = remote->Dump();
  for (const char* clear : {"before cleanup", "s3cr3t-pass", "10.0.0.5"}) {
    EXPECT_EQ(dump.find(clear), std::string::npos) << clear;
  }
  // b made no snapshot of its own; it reads the sealed label from the remote with the shared data
  // key.
  auto list = b.engine->ListSnapshots(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Label, label);

  // Right after a sync a restore changes nothing and marks nothing dirty.
  ASSERT_TRUE(a.engine->RestoreSnapshot(Bg(), snap->ID));
  const auto meta = a.store->ListSyncEntityMeta(Bg());
  for (const auto& m : *meta) EXPECT_FALSE(m.Dirty) << m.EntityType;

  // Local changes are undone, and the restored state is pushed as changes.
  rename(a, a.connID, "after");
  // With the rename, this gives the restore both an edit to undo and a deleted entity to bring
  // back.
  ASSERT_TRUE(a.store->DeleteSnippet(Bg(), a.store->ListSnippets(Bg())->front().ID));
  sync(a);
  sync(b);
  // Restored on the device that did not take the snapshot. This changes b's store alone, so b has
  // to push before a can see the old state again.
  ASSERT_TRUE(b.engine->RestoreSnapshot(Bg(), snap->ID));
  EXPECT_EQ(host(b, a.connID).Name, "db\u2028 01");
  EXPECT_EQ(b.store->ListSnippets(Bg())->size(), 1u);
  sync(b);
  sync(a);
  EXPECT_EQ(host(a, a.connID).Name, "db\u2028 01");
  expectSame(a, b);

  // A body that was changed, or moved under another label, does not open.
  auto second = a.engine->CreateSnapshot(Bg(), "second");
  ASSERT_TRUE(second);
  remote->EditSnapshots([&](std::vector<SnapshotPayload>& all) {
    for (auto& p : all) {
      // Swaps one letter for another that is valid in Base64, so the text still decodes and it is
      // the integrity check that must catch the change.
      if (p.Snapshot.ID == snap->ID) p.CiphertextB64[8] = p.CiphertextB64[8] == 'A' ? 'B' : 'A';
    }
  });
  auto tampered = a.engine->RestoreSnapshot(Bg(), snap->ID);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().Is(ErrIntegrity()));
  std::string otherLabel;
  remote->EditSnapshots([&](std::vector<SnapshotPayload>& all) {
    otherLabel = all.front().Snapshot.Label;
    for (auto& p : all) {
      // The label is copied in its sealed form and the body stays untouched, so the failure below
      // comes from the body being tied to its own label.
      if (p.Snapshot.ID == second->ID) p.Snapshot.Label = otherLabel;
    }
  });
  EXPECT_TRUE(a.engine->RestoreSnapshot(Bg(), second->ID).error().Is(ErrIntegrity()));
  // One byte above the limit of 350, which SealedForm below shows to be accepted.
  EXPECT_TRUE(a.engine->CreateSnapshot(Bg(), std::string(351, 'x')).error().Message() ==
              "sync: 快照名称最多为 350 字节");
}

TEST(SyncSnapshotLabel, SealedForm) {
  const core::Bytes key(32, 9);
  auto full = snapshotLabel(key, std::string(350, 'l'));
  ASSERT_TRUE(full);
  // The prefix takes 3 characters. The other 504 hold 378 bytes, which is the 350 of the label and
  // 28 of sealing overhead.
  EXPECT_EQ(full->size(), 3u + 504u);
  EXPECT_EQ(*openSnapshotLabel(key, *full), std::string(350, 'l'));
  auto empty = snapshotLabel(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*openSnapshotLabel(key, *empty), "");
  const std::string body = full->substr(3);
  // In turn: no prefix, a character too many, a replaced character, a text cut to 36 characters,
  // the prefix alone, and another prefix. The cut one holds 27 bytes, one short of the 28 of
  // overhead that even an empty label carries.
  for (const std::string& bad : {body, "m1." + body + "A", "m1." + body.substr(0, 100) + "+" + body.substr(101),
                                 "m1." + empty->substr(3, 36), std::string("m1."), std::string("m2.") + body}) {
    auto r = openSnapshotLabel(key, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrIntegrity()));
  }
}

TEST_F(TwoDevices, PendingConflictsBlockRestoreAndDetachUntilConfirmed) {
  const std::string id = conflictOnHost("from a", "from b");
  // A pending conflict does not stop a snapshot from being taken; it blocks the restore, which
  // would write over entities still in dispute.
  auto snap = b.engine->CreateSnapshot(Bg(), "with conflict");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(b.engine->RestoreSnapshot(Bg(), snap->ID).error().Is(ErrPendingConflicts()));

  // Works on the store without the engine. The last argument is the user's confirmation, and
  // without it a pending conflict stops the detach.
  auto refused = DetachSync(Bg(), *b.store, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrPendingConflicts()));
  // The refused call must not have removed anything: the conflict row and the cached key are both
  // still there.
  EXPECT_EQ(b.store->ListSyncConflicts(Bg())->size(), 1u);
  EXPECT_TRUE(*b.engine->HasCachedKey(Bg()));

  // Confirmed: the conflict goes with the tracking and the key cache; the
  // local row keeps the local version.
  const std::string hostID = b.store->ListSyncConflicts(Bg())->front().EntityID;
  ASSERT_TRUE(DetachSync(Bg(), *b.store, true));
  EXPECT_TRUE(b.store->ListSyncConflicts(Bg())->empty());
  EXPECT_TRUE(b.store->ListSyncEntityMeta(Bg())->empty());
  EXPECT_FALSE(*b.engine->HasCachedKey(Bg()));
  EXPECT_EQ(host(b, hostID).Name, "from b");
  // The key cache was only a local copy, so the recovery key is enough to unlock the same remote
  // again after a detach.
  ASSERT_TRUE(b.engine->UnlockWithRecoveryKey(Bg(), recovery));
}

}  // namespace
}  // namespace velsync::testing
