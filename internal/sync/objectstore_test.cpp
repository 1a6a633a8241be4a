#include "internal/sync/objectstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "internal/core/encoding.h"
#include "internal/sync/http.h"

namespace velsync {
namespace {

// A store in memory with strong (or, when asked, weak) ETags and the
// conditions of a real one. `beforePut` runs before each write's check.
class MemoryStore : public ObjectStore {
 public:
  std::map<std::string, std::pair<std::string, std::string>> objects;  // key -> bytes, etag
  bool weak = false;
  int weakReads = 0;  // Gets that still see a weak ETag after a write
  int weakAfterWrite = 0;
  bool ignoreIfNoneMatch = false, ignoreIfMatch = false;
  bool unquotedOnly = false;   // If-Match takes the current ETag only unquoted
  bool refuseIfMatch = false;  // every If-Match is refused, current or not
  // A quoted current ETag is refused and an unquoted If-Match is taken as
  // no condition at all: a stale one goes through as well.
  bool unquotedIgnored = false;
  // Writes of the manifest are answered with this status (0: none), after
  // being stored when `storeAnyway` (a gateway failing after the write).
  int failManifest = 0;
  bool storeAnyway = false;
  int counter = 0;
  std::vector<std::string> puts;  // "key condition"
  std::function<void(std::string_view key)> beforePut;

  core::Status Delete(const core::Context&, std::string_view key) override {
    if (objects.erase(std::string(key)) == 0) return core::Fail(ErrRemoteNotFound());
    return core::Ok();
  }
  core::Result<Object> Get(const core::Context&, std::string_view key) override {
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return core::Fail(ErrRemoteNotFound());
    const bool w = weak || weakReads > 0;
    if (weakReads > 0) --weakReads;
    return Object{it->second.first, (w ? "W/" : "") + it->second.second};
  }
  core::Status Put(const core::Context&, std::string_view key, std::string_view bytes,
                   std::string_view expected) override {
    if (beforePut) beforePut(key);
    if (failManifest != 0 && key == "manifest.json") {
      if (storeAnyway) objects[std::string(key)] = {std::string(bytes), "\"" + std::to_string(++counter) + "\""};
      return core::Fail(MakeHTTPError(failManifest, "S3"));
    }
    WriteCondition c = ObjectCondition(expected);
    puts.push_back(std::string(key) + " " + c.header + ": " + c.value);
    auto it = objects.find(std::string(key));
    bool ok = false;
    if (expected.empty()) {
      ok = ignoreIfNoneMatch || it == objects.end();
    } else if (ignoreIfMatch) {
      ok = true;
    } else if (unquotedIgnored && !expected.starts_with('"')) {
      ok = true;
    } else if (it != objects.end() && !refuseIfMatch && !unquotedIgnored) {
      const std::string& etag = it->second.second;
      // Ceph's gateway: a current ETag counts only without its quotes.
      ok = unquotedOnly ? expected == etag.substr(1, etag.size() - 2) : expected == etag;
    }
    if (!ok) return core::Fail(ErrVersionChanged());
    objects[std::string(key)] = {std::string(bytes), "\"" + std::to_string(++counter) + "\""};
    weakReads = weakAfterWrite;
    return core::Ok();
  }
};

PushRecord rec(std::string id, std::int64_t base, std::string ciphertext = "Y2lwaGVy") {
  PushRecord r;
  r.EntityType = "connection";
  r.EntityID = std::move(id);
  r.BaseRev = base;
  r.UpdatedAtMS = 1700000000000;
  r.NonceB64 = "AAAAAAAAAAAAAAAA";
  r.CiphertextB64 = std::move(ciphertext);
  r.ContentHash = std::string(64, 'c');
  return r;
}

class ObjectProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  ObjectProvider a{store, "device-a"};
  ObjectProvider b{store, "device-b"};
  core::Context ctx;

  void SetUp() override {
    for (auto* p : {&a, &b}) {
      p->TrustConditionalWrites();
      p->SetWeakETagRetry(3, std::chrono::milliseconds(1));
    }
  }

  ObjectManifest manifest() {
    ObjectManifest m;
    EXPECT_TRUE(DecodeJSONInto(store->objects.at("manifest.json").first, m));
    return m;
  }
};

TEST_F(ObjectProviderTest, EmptyStoreAndFirstPush) {
  auto pull = a.Pull(ctx, 0, 200);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->ServerRev, 0);
  EXPECT_TRUE(pull->Records.empty());
  EXPECT_FALSE(pull->HasMore);
  EXPECT_TRUE(a.ListSnapshots(ctx)->empty());
  EXPECT_TRUE(a.GetKeyEnvelope(ctx).error().Is(ErrRemoteNotFound()));

  auto push = a.Push(ctx, {rec("e1", 0), rec("e2", 0)});
  ASSERT_TRUE(push) << push.error().Message();
  EXPECT_EQ(push->ServerRev, 2);
  ASSERT_EQ(push->Accepted.size(), 2u);
  EXPECT_EQ(push->Accepted[1].NewRev, 2);
  // Records first, each create-only; the manifest last, create-only too.
  ASSERT_EQ(store->puts.size(), 3u);
  EXPECT_EQ(store->puts[2], "manifest.json If-None-Match: *");
  EXPECT_TRUE(store->puts[0].starts_with("records/") && store->puts[0].ends_with(".json If-None-Match: *"));
  std::string m = store->objects.at("manifest.json").first;
  EXPECT_TRUE(
      m.starts_with("{\"server_rev\":2,\"records\":[{\"entity_type\":\"connection\",\"entity_id\":\"e1\","
                    "\"rev\":1,\"blob\":\""))
      << m;
  EXPECT_TRUE(m.ends_with("\"}],\"snapshots\":null}")) << m;

  auto pulled = b.Pull(ctx, 0, 200);
  ASSERT_EQ(pulled->Records.size(), 2u);
  EXPECT_EQ(pulled->Records[0].DeviceID, "device-a");
  EXPECT_EQ(pulled->Records[1].Rev, 2);
  EXPECT_EQ(b.Pull(ctx, 1, 200)->Records.size(), 1u);
}

TEST_F(ObjectProviderTest, ConflictsAndBadPushes) {
  ASSERT_TRUE(a.Push(ctx, {rec("e1", 0)}));
  store->puts.clear();
  // Unknown entity with a base revision, and a stale base: conflicts only,
  // nothing written, server revision unchanged.
  auto push = b.Push(ctx, {rec("new", 3), rec("e1", 0)});
  ASSERT_TRUE(push);
  EXPECT_TRUE(push->Accepted.empty());
  EXPECT_EQ(push->ServerRev, 1);
  ASSERT_EQ(push->Conflicts.size(), 2u);
  EXPECT_FALSE(push->Conflicts[0].ServerRecord);
  ASSERT_TRUE(push->Conflicts[1].ServerRecord);
  EXPECT_EQ(push->Conflicts[1].ServerRecord->Rev, 1);
  EXPECT_EQ(push->Conflicts[1].ClientBaseRev, 0);
  EXPECT_TRUE(store->puts.empty());

  for (const auto& bad :
       std::vector<std::vector<PushRecord>>{{rec("x", 0), rec("x", 0)}, {rec("", 0)}, {rec("y", -1)}}) {
    auto r = a.Push(ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "sync: 推送记录标识或版本无效");
  }
  EXPECT_TRUE(store->puts.empty());
}

TEST_F(ObjectProviderTest, LostRaceIsJudgedAgain) {
  ASSERT_TRUE(a.Push(ctx, {rec("e1", 0)}));
  // Device B writes its manifest between A's read and A's write.
  bool once = false;
  store->beforePut = [&](std::string_view key) {
    if (key != "manifest.json" || once) return;
    once = true;
    auto saved = store->beforePut;
    store->beforePut = nullptr;
    ASSERT_TRUE(b.Push(ctx, {rec("e1", 1)}));
    store->beforePut = saved;
  };
  auto push = a.Push(ctx, {rec("e1", 1), rec("e2", 0)});
  ASSERT_TRUE(push) << push.error().Message();
  ASSERT_EQ(push->Conflicts.size(), 1u);
  EXPECT_EQ(push->Conflicts[0].ServerRecord->DeviceID, "device-b");
  EXPECT_EQ(push->Conflicts[0].ServerRecord->Rev, 2);
  ASSERT_EQ(push->Accepted.size(), 1u);
  EXPECT_EQ(push->Accepted[0].NewRev, 3);
  EXPECT_EQ(manifest().ServerRev, 3);

  // A writer that always gets there first: four attempts, then a version change.
  int lost = 0;
  store->beforePut = [&](std::string_view key) {
    if (key != "manifest.json") return;
    ++lost;
    store->objects["manifest.json"].second = "\"moved" + std::to_string(lost) + "\"";
  };
  auto r = a.Push(ctx, {rec("e3", 0)});
  EXPECT_TRUE(r.error().SameAs(ErrVersionChanged()));
  EXPECT_EQ(lost, 4);
}

// A manifest write refused (4xx) takes its attempt's record objects back.
// One answered with a server error (5xx) is settled by reading the
// manifest again: stored (these bytes), lost to another writer (another
// ETag: tried again, as Ceph's gateway answers a lost race with 500), or
// not done (the error stands). Record objects stay after every 5xx.
TEST_F(ObjectProviderTest, AManifestWriteAnsweredWithAnErrorIsSettled) {
  auto records = [&] {
    return std::count_if(store->objects.begin(), store->objects.end(),
                         [](const auto& o) { return o.first.starts_with("records/"); });
  };
  struct Case {
    int status;
    bool storeAnyway, otherWriter;
    std::string error;  // empty: the push succeeds
    long records;
  };
  const Case cases[] = {
      {403, false, false, "sync: S3 HTTP 403", 0},
      {500, true, false, "", 1},
      {500, false, true, "", 2},
      {503, false, false, "sync: S3 HTTP 503", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    store->objects.clear();
    ASSERT_TRUE(b.Push(ctx, {rec("other", 0)}));
    store->objects.erase(store->objects.find(
        "records/" + manifest().Records[0].Blob + ".json"));  // counted below: only this push's objects
    store->failManifest = c.status;
    store->storeAnyway = c.storeAnyway;
    bool moved = false;
    store->beforePut = [&](std::string_view key) {
      if (key != "manifest.json" || !c.otherWriter) return;
      if (moved) {
        store->failManifest = 0;  // the next attempt goes through
        return;
      }
      moved = true;
      store->objects["manifest.json"].second = "\"moved\"";  // another device wrote it first
    };
    // A provider of its own per case: the store was emptied under it.
    ObjectProvider pa{store, "device-a"};
    pa.TrustConditionalWrites();
    auto r = pa.Push(ctx, {rec("e1", 0)});
    store->beforePut = nullptr;
    store->failManifest = 0;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(records(), c.records);
  }
}

// A manifest that no longer names what this provider pushed was replaced
// by a writer that ignored the condition: the next read says so once,
// hands the lost records over and makes the next write probe again. A
// later version of the same entity is no loss.
TEST_F(ObjectProviderTest, APushedHeadMissingFromTheNextManifestIsReported) {
  ASSERT_TRUE(a.Push(ctx, {rec("x", 0)}));
  const auto before = store->objects.at("manifest.json");
  auto pushed = a.Push(ctx, {rec("e1", 0), rec("e2", 0)});
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(b.Push(ctx, {rec("e2", 3)}));  // a later version: no loss
  ASSERT_TRUE(a.Pull(ctx, 0, 200));
  // A writer that ignored the condition and went on writing.
  ObjectManifest stale;
  ASSERT_TRUE(DecodeJSONInto(before.first, stale));
  stale.ServerRev = 10;
  store->objects["manifest.json"] = {EncodeJSON(stale), "\"stale-writer\""};
  auto pull = a.Pull(ctx, 0, 200);
  ASSERT_FALSE(pull);
  EXPECT_TRUE(pull.error().SameAs(ErrWritesLost()));
  EXPECT_FALSE(a.ConditionalWritesVerified());
  auto lost = a.TakeLostWrites();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].EntityID, "e1");
  EXPECT_EQ(lost[0].BaseRev, 0);
  EXPECT_TRUE(a.TakeLostWrites().empty());
  EXPECT_TRUE(a.Pull(ctx, 0, 200));  // said once
  EXPECT_TRUE(b.Pull(ctx, 0, 200).error().SameAs(ErrWritesLost()));  // b's later e2 is gone too
}

TEST_F(ObjectProviderTest, BrokenManifestsAreRefused) {
  const std::string blob(32, 'a');
  for (const std::string& m :
       {"{\"server_rev\":1,\"records\":[{\"entity_type\":\"t\",\"entity_id\":\"i\",\"rev\":2,\"blob\":\"" + blob +
            "\"}]}",
        "{\"server_rev\":2,\"records\":[{\"entity_type\":\"t\",\"entity_id\":\"i\",\"rev\":1,\"blob\":\"" + blob +
            "\"},{\"entity_type\":\"t\",\"entity_id\":\"j\",\"rev\":1,\"blob\":\"" + blob + "\"}]}",
        "{\"server_rev\":1,\"records\":[{\"entity_type\":\"t\",\"entity_id\":\"i\",\"rev\":1,\"blob\":\"" +
            blob.substr(1) + "\"}]}",
        std::string("{\"server_rev\":-1}"), std::string("null"), std::string("[")}) {
    store->objects["manifest.json"] = {m, "\"1\""};
    EXPECT_TRUE(a.Pull(ctx, 0, 10).error().SameAs(ErrInvalidResponse())) << m;
    EXPECT_TRUE(a.Push(ctx, {rec("x", 0)}).error().SameAs(ErrInvalidResponse())) << m;
    EXPECT_TRUE(a.ListSnapshots(ctx).error().SameAs(ErrInvalidResponse())) << m;
  }
  // An empty manifest or envelope is the placeholder of a first write that
  // holds a WebDAV lock on the name: missing, and not to be replaced.
  store->objects["manifest.json"] = {"", "\"1\""};
  store->objects["envelope.json"] = {"", "\"2\""};
  auto pulled = a.Pull(ctx, 0, 10);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->ServerRev, 0);
  EXPECT_TRUE(a.Push(ctx, {rec("x", 0)}).error().SameAs(ErrVersionChanged()));
  EXPECT_TRUE(a.GetKeyEnvelope(ctx).error().SameAs(ErrRemoteNotFound()));
  KeyEnvelope env;
  env.KeyVersion = 1;
  EXPECT_TRUE(a.PutKeyEnvelope(ctx, env, 0).error().SameAs(ErrVersionChanged()));
}

TEST_F(ObjectProviderTest, WeakETagsGuardEveryReplacement) {
  store->weak = true;
  KeyEnvelope env;
  env.KeyVersion = 1;
  env.KDF = "argon2id";
  // Creating the envelope and the manifest needs no ETag.
  ASSERT_TRUE(a.PutKeyEnvelope(ctx, env, 0));
  ASSERT_TRUE(a.Push(ctx, {rec("e1", 0)}));
  EXPECT_TRUE(a.Pull(ctx, 0, 200));
  EXPECT_TRUE(a.ListSnapshots(ctx));
  EXPECT_TRUE(a.Push(ctx, {rec("e2", 0)}).error().SameAs(ErrWeakETag()));
  env.KeyVersion = 2;
  EXPECT_TRUE(a.PutKeyEnvelope(ctx, env, 1).error().SameAs(ErrWeakETag()));
  CreateSnapshotRequest req{"m1.x", 1, 1, "AAAAAAAAAAAAAAAA", "Y2lwaGVy"};
  EXPECT_TRUE(a.CreateSnapshot(ctx, req).error().SameAs(ErrWeakETag()));
  EXPECT_TRUE(a.DeleteSnapshot(ctx, std::string(32, '0')).error().SameAs(ErrWeakETag()));
}

TEST_F(ObjectProviderTest, PagesOf200AndAbout8MiB) {
  std::vector<PushRecord> many;
  for (int i = 0; i < 250; ++i) many.push_back(rec("e" + std::to_string(i), 0));
  ASSERT_TRUE(a.Push(ctx, many));
  for (int limit : {0, -1, 500, 200}) {
    auto p = a.Pull(ctx, 0, limit);
    EXPECT_EQ(p->Records.size(), 200u) << limit;
    EXPECT_TRUE(p->HasMore);
    EXPECT_EQ(p->Records.back().Rev, 200);
  }
  EXPECT_EQ(a.Pull(ctx, 0, 7)->Records.size(), 7u);
  auto rest = a.Pull(ctx, 200, 200);
  EXPECT_EQ(rest->Records.size(), 50u);
  EXPECT_FALSE(rest->HasMore);

  // A record of 9 MiB comes alone in its page.
  ASSERT_TRUE(a.Push(ctx, {rec("big", 0, std::string(9 * 1024 * 1024, 'A')), rec("after", 0)}));
  auto big = a.Pull(ctx, 250, 200);
  ASSERT_EQ(big->Records.size(), 1u);
  EXPECT_EQ(big->Records[0].EntityID, "big");
  EXPECT_TRUE(big->HasMore);
  EXPECT_EQ(a.Pull(ctx, 251, 200)->Records.size(), 1u);
}

TEST_F(ObjectProviderTest, EnvelopeVersions) {
  KeyEnvelope env;
  env.KeyVersion = 1;
  env.KDF = "argon2id";
  auto put = a.PutKeyEnvelope(ctx, env, 0);
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->UpdatedAt.IsZero());
  EXPECT_EQ(store->puts.back(), "envelope.json If-None-Match: *");
  EXPECT_TRUE(a.PutKeyEnvelope(ctx, env, 0).error().SameAs(ErrVersionChanged()));
  EXPECT_TRUE(a.PutKeyEnvelope(ctx, env, 1).error().SameAs(ErrVersionChanged()));  // not newer
  env.KeyVersion = 2;
  ASSERT_TRUE(a.PutKeyEnvelope(ctx, env, 1));
  EXPECT_TRUE(store->puts.back().starts_with("envelope.json If-Match: \""));
  EXPECT_EQ(b.GetKeyEnvelope(ctx)->KeyVersion, 2);
  // The envelope is a bare object.
  EXPECT_TRUE(store->objects.at("envelope.json").first.starts_with("{\"key_version\":2,"));
}

TEST_F(ObjectProviderTest, SnapshotsExpireAndMustMatchTheirEntry) {
  CreateSnapshotRequest req{"m1.label", 7, 3, "AAAAAAAAAAAAAAAA", core::Base64Encode(std::string(10, 'z'))};
  auto first = a.CreateSnapshot(ctx, req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->SizeBytes, 10);
  EXPECT_EQ(first->DeviceID, "device-a");
  EXPECT_EQ(first->ExpiresAt.Sec - first->CreatedAt.Sec, 720 * 3600);
  req.Label = "m1.second";
  auto second = b.CreateSnapshot(ctx, req);
  ASSERT_TRUE(second);
  auto list = a.ListSnapshots(ctx);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, second->ID);  // newest first
  auto got = a.GetSnapshot(ctx, first->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Snapshot, *first);
  EXPECT_EQ(got->CiphertextB64, req.CiphertextB64);

  req.CiphertextB64 = "not base64!";
  EXPECT_TRUE(a.CreateSnapshot(ctx, req).error().SameAs(ErrIntegrity()));
  for (const char* bad : {"..", "a/b", "0123"})
    EXPECT_TRUE(a.GetSnapshot(ctx, bad).error().SameAs(ErrRemoteNotFound()));

  // A payload whose metadata differs from the manifest entry.
  std::string key = "snapshots/" + second->ID + ".json";
  std::string& payload = store->objects.at(key).first;
  payload.replace(payload.find("m1.second"), 9, "m1.forged");
  EXPECT_TRUE(a.GetSnapshot(ctx, second->ID).error().SameAs(ErrInvalidResponse()));

  // Age the first snapshot past its expiry: no longer listed or returned,
  // but still deleted with its object.
  ObjectManifest m = manifest();
  m.Snapshots[0].CreatedAt = Time::Now().AddSeconds(-31 * 86400);
  m.Snapshots[0].ExpiresAt = Time::Now().AddSeconds(-86400);
  store->objects["manifest.json"].first = EncodeJSON(m);
  EXPECT_EQ(a.ListSnapshots(ctx)->size(), 1u);
  EXPECT_TRUE(a.GetSnapshot(ctx, first->ID).error().SameAs(ErrRemoteNotFound()));
  ASSERT_TRUE(a.DeleteSnapshot(ctx, first->ID));
  EXPECT_FALSE(store->objects.contains("snapshots/" + first->ID + ".json"));
  EXPECT_EQ(manifest().Snapshots.size(), 1u);
  // An id the manifest does not list still has its object deleted.
  EXPECT_TRUE(a.DeleteSnapshot(ctx, first->ID).error().Is(ErrRemoteNotFound()));
}

// A store is trusted with no write until it refused a second create-only
// write and a replacement under a stale ETag, and took one under the
// current ETag (quoted, or else unquoted, which is then used); the probe
// leaves nothing behind and runs once per provider.
TEST(ObjectStoreProbe, ConditionalWritesAreProvedBeforeTheFirstWrite) {
  struct Case {
    bool ignoreIfNoneMatch, ignoreIfMatch, unquotedOnly, refuseIfMatch;
    std::string error;  // empty: trusted
    bool unquotedIgnored = false;
  };
  const Case cases[] = {
      {false, false, false, false, ""},
      {false, false, true, false, ""},
      {true, false, false, false, "sync: 存储端忽略了条件写入（If-None-Match: *），请使用支持 If-Match 和 If-None-Match 的服务"},
      {false, true, false, false, "sync: 存储端忽略了条件写入（If-Match），请使用支持 If-Match 和 If-None-Match 的服务"},
      {true, true, false, false, "sync: 存储端忽略了条件写入（If-None-Match: *），请使用支持 If-Match 和 If-None-Match 的服务"},
      {false, false, false, true,
       "sync: 存储端拒绝了带当前 ETag 的替换写入（If-Match），同步无法更新清单，请使用支持 If-Match 和 If-None-Match "
       "的服务"},
      {false, false, false, false, "sync: 存储端忽略了条件写入（If-Match），请使用支持 If-Match 和 If-None-Match 的服务",
       true},
  };
  core::Context ctx;
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->ignoreIfNoneMatch = c.ignoreIfNoneMatch;
    store->ignoreIfMatch = c.ignoreIfMatch;
    store->unquotedOnly = c.unquotedOnly;
    store->refuseIfMatch = c.refuseIfMatch;
    store->unquotedIgnored = c.unquotedIgnored;
    ObjectProvider p(store, "dev");
    KeyEnvelope env;
    env.KeyVersion = 1;
    auto put = p.PutKeyEnvelope(ctx, env, 0);
    auto push = p.Push(ctx, {rec("e1", 0)});
    auto snap = p.CreateSnapshot(ctx, CreateSnapshotRequest{"l", 0, 0, "AAAAAAAAAAAAAAAA", "Y2lwaGVy"});
    if (c.error.empty()) {
      EXPECT_TRUE(put && push && snap);
      EXPECT_TRUE(p.ConditionalWritesVerified());
      // One probe: its writes (four, six when the quoted ETag was refused),
      // then the protocol's own.
      ASSERT_GE(store->puts.size(), 4u);
      EXPECT_TRUE(store->puts[0].starts_with("conditional-write-probe-"));
      EXPECT_TRUE(store->puts[1].ends_with("If-None-Match: *"));
      EXPECT_TRUE(store->puts[2].find("If-Match: \"") != std::string::npos);
      EXPECT_EQ(std::count_if(store->puts.begin(), store->puts.end(),
                              [](const std::string& s) { return s.starts_with("conditional-write-probe-"); }),
                c.unquotedOnly ? 6 : 4);
      EXPECT_EQ(p.ConditionalETagForm(), c.unquotedOnly ? "unquoted" : "");
      // The manifest is replaced under the form the probe found.
      ASSERT_TRUE(p.Push(ctx, {rec("e2", 0)}));
      const std::string last = store->puts.back();
      EXPECT_TRUE(last.starts_with("manifest.json If-Match: ")) << last;
      EXPECT_EQ(last.find('"') == std::string::npos, c.unquotedOnly) << last;
    } else {
      for (const auto* err : {&put.error(), &push.error(), &snap.error()}) {
        EXPECT_TRUE(err->Is(ErrNoConditionalWrite()));
        EXPECT_EQ(err->Message(), c.error);
      }
      // Nothing of the protocol reached the store.
      for (const auto& w : store->puts) EXPECT_TRUE(w.starts_with("conditional-write-probe-")) << w;
    }
    EXPECT_TRUE(std::none_of(store->objects.begin(), store->objects.end(),
                             [](const auto& o) { return o.first.starts_with("conditional-write-probe-"); }));
  }
}

// Apache's weak ETag right after a write is waited out; one that stays weak
// beyond the bound is refused as before.
TEST_F(ObjectProviderTest, AWeakETagAfterAWriteIsWaitedOut) {
  ASSERT_TRUE(a.Push(ctx, {rec("e1", 0)}));
  store->weakReads = 2;  // the next two reads still see the fresh write
  auto second = a.Push(ctx, {rec("e2", 0)});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(manifest().ServerRev, 2);
  store->weakReads = 4;  // beyond three retries
  auto refused = a.Push(ctx, {rec("e3", 0)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrWeakETag()));
  // The envelope is waited for alike.
  KeyEnvelope env;
  env.KeyVersion = 1;
  ASSERT_TRUE(a.PutKeyEnvelope(ctx, env, 0));
  store->weakReads = 3;
  env.KeyVersion = 2;
  EXPECT_TRUE(a.PutKeyEnvelope(ctx, env, 1));
}

TEST(ObjectStoreRules, ETagsAndObjectIDs) {
  EXPECT_TRUE(StrongETag("\"abc\""));
  EXPECT_TRUE(StrongETag("\"\""));
  for (const char* weak : {"W/\"abc\"", "", "abc", "\"", "\"a\"b\"", "\"a\rb\""})
    EXPECT_FALSE(StrongETag(weak)) << weak;
  EXPECT_TRUE(ValidObjectID("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(ValidObjectID("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(ValidObjectID("0123456789abcdef0123456789abcdeg"));
  EXPECT_EQ(ObjectCondition("").header, "If-None-Match");
  EXPECT_EQ(ObjectCondition("W/\"x\"").value, "W/\"x\"");
}

}  // namespace
}  // namespace velsync
