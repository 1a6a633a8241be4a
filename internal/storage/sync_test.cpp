#include <thread>

#include "internal/storage/testutil_test.h"

namespace storage::testing {
namespace {

class SyncTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Start from an empty catalogue (no seeded snippets).
    RawDB raw(path());
    ASSERT_EQ(raw.Exec("DELETE FROM snippets"), "");
  }

  std::vector<SyncEntity> collect() {
    auto list = store().CollectSyncableEntities(Bg(), &vault_);
    EXPECT_TRUE(list) << list.error().Message();
    return list ? *list : std::vector<SyncEntity>{};
  }

  const SyncEntity* find(const std::vector<SyncEntity>& list, const std::string& type, const std::string& id) {
    for (const auto& e : list) {
      if (e.EntityType == type && e.EntityID == id) return &e;
    }
    return nullptr;
  }

  static SyncEntity entity(std::string type, std::string id, std::string payload, std::int64_t updated = 0) {
    SyncEntity e;
    e.EntityType = std::move(type);
    e.EntityID = std::move(id);
    e.Payload = std::move(payload);
    e.UpdatedAt = updated;
    return e;
  }
  static SyncEntity deletion(std::string type, std::string id, std::int64_t updated = 0) {
    SyncEntity e = entity(std::move(type), std::move(id), "", updated);
    e.Deleted = true;
    return e;
  }
  static SyncChange write(SyncEntity e) {
    SyncChange c;
    c.Entity = std::move(e);
    return c;
  }

  // A fixed catalogue with one row of every type.
  void fill() {
    RawDB raw(path());
    ASSERT_EQ(raw.Exec(R"sql(
      INSERT INTO folders VALUES ('fld_1', '', 'Prod "A"', 2, 111);
      INSERT INTO ssh_key_groups VALUES ('keygrp_1', 'team');
      INSERT INTO proxies VALUES ('prx_1', 'p', 'socks5', '127.0.0.1', 1080, 'u', 'sec_p', 222, 0);
      INSERT INTO ssh_keys VALUES ('key_1', 'k', 'Ed25519', 256, 'SHA256:x', 'ssh-ed25519 AAAA', 'sec_k', '', 5, 333, 0, NULL);
      INSERT INTO connections (id, folder_id, group_name, name, host, port, username, auth_type, credential_secret_id,
        key_id, totp_secret_id, totp_prompt_hint, jump_chain_json, proxy_id, tags_json, favorite, sort_order,
        initial_dir, keep_alive_sec, allow_legacy_crypto, monitor_enabled, allow_mcp, last_connected_at, updated_at)
        VALUES ('conn_1', 'fld_1', 'g', 'n<>&', 'h', 22, 'root', 'key', '', 'key_1', '', '', ' ["j1", "j2"]', '', 'null',
        7, 0, '/', 15, 0, 1, 0, 9, 444);
      INSERT INTO known_hosts VALUES ('h:22', 'ssh-ed25519', 'SHA256:h', 'AAAA', 10, 555);
      INSERT INTO port_forwards VALUES ('tun_1', 'conn_1', 'f', 'L', '127.0.0.1', 8080, 'db', 5432, 1, 0, 666, 0);
      INSERT INTO snippets VALUES ('snip_1', 'c', 't', 'echo {{x}}', 0, 1, 3, 777, 0);
    )sql"),
              "");
  }

  TestSealer vault_;
};

TEST_F(SyncTest, EmptyCatalogueAndDeviceLocalSecretsCollectNothing) {
  EXPECT_TRUE(collect().empty());
  ASSERT_TRUE(store().PutSecret(Bg(), &vault_, "", core::SecretKind::SyncKeyMaterial, core::AsBytes("k")));
  ASSERT_TRUE(store().PutSecret(Bg(), &vault_, "", core::SecretKind::SyncWebDAVPass, core::AsBytes("w")));
  EXPECT_TRUE(collect().empty());
}

TEST_F(SyncTest, CollectsEveryTypeInOrderWithExactPayloads) {
  fill();
  auto list = collect();
  std::vector<std::string> order;
  for (const auto& e : list) order.push_back(e.EntityType + "/" + e.EntityID);
  EXPECT_EQ(order,
            (std::vector<std::string>{"folder/fld_1", "ssh_key_group/keygrp_1", "proxy/prx_1", "ssh_key/key_1",
                                      "connection/conn_1", "known_host/h:22", "port_forward/tun_1", "snippet/snip_1"}));
  struct Want {
    std::string type, id, payload;
    std::int64_t updated;
  } want[] = {
      {"folder", "fld_1", R"({"id":"fld_1","parent_id":"","name":"Prod \"A\"","sort_order":2,"created_at":111})", 111},
      {"ssh_key_group", "keygrp_1", R"({"id":"keygrp_1","name":"team"})", 0},
      {"proxy", "prx_1",
       R"({"id":"prx_1","name":"p","protocol":"socks5","host":"127.0.0.1","port":1080,"username":"u","password_secret_id":"sec_p"})",
       222},
      {"ssh_key", "key_1",
       R"({"id":"key_1","group_id":"","name":"k","algorithm":"Ed25519","bits":256,"fingerprint_sha256":"SHA256:x","public_key":"ssh-ed25519 AAAA","private_key_secret_id":"sec_k","passphrase_secret_id":"","created_at":5})",
       333},
      {"connection", "conn_1",
       R"({"id":"conn_1","folder_id":"fld_1","group_name":"g","name":"n<>&","host":"h","port":22,"username":"root","auth_type":"key","credential_secret_id":"","key_id":"key_1","totp_secret_id":"","totp_prompt_hint":"","jump_chain":["j1","j2"],"proxy_id":"","tags":null,"favorite":true,"sort_order":0,"initial_dir":"/","keep_alive_sec":15,"allow_legacy_crypto":false,"monitor_enabled":true,"allow_mcp":false,"last_connected_at":9})",
       444},
      {"known_host", "h:22",
       R"({"host_port":"h:22","key_type":"ssh-ed25519","fingerprint_sha256":"SHA256:h","public_key_base64":"AAAA","first_seen_at":10})",
       555},
      {"port_forward", "tun_1",
       R"({"id":"tun_1","connection_id":"conn_1","name":"f","kind":"L","bind_addr":"127.0.0.1","bind_port":8080,"target_host":"db","target_port":5432,"auto_start":true,"standalone":false})",
       666},
      {"snippet", "snip_1",
       R"({"id":"snip_1","category":"c","title":"t","template":"echo {{x}}","require_confirm":false,"auto_enter":true,"sort_order":3})",
       777},
  };
  for (const auto& w : want) {
    const SyncEntity* e = find(list, w.type, w.id);
    ASSERT_NE(e, nullptr) << w.type;
    EXPECT_EQ(e->Payload, w.payload) << w.type;
    EXPECT_EQ(e->UpdatedAt, w.updated) << w.type;
    EXPECT_FALSE(e->Deleted);
    // The token: payload, update time and deletion time as one JSON array.
    EXPECT_EQ(e->RowToken(), "[" + w.payload + "," + std::to_string(w.updated) + ",0]") << w.type;
  }
  EXPECT_EQ(
      EncodeSyncEntity(*find(list, "ssh_key_group", "keygrp_1")),
      R"({"entity_type":"ssh_key_group","entity_id":"keygrp_1","deleted":false,"payload":{"id":"keygrp_1","name":"team"}})");
}

TEST_F(SyncTest, ListColumnsAndDeletedRows) {
  RawDB raw(path());
  ASSERT_EQ(raw.Exec("INSERT INTO connections (id, name, host, updated_at, tags_json, jump_chain_json) VALUES "
                     "('c_empty', 'a', 'h', 1, '[]', 'not json'), ('c_obj', 'b', 'h', 1, '{\"a\":1}', '[1,2]'),"
                     "('c_gone', 'c', 'h', 42, '[]', '[]');"
                     "UPDATE connections SET deleted_at = 50 WHERE id = 'c_gone'"),
            "");
  auto list = collect();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_NE(find(list, "connection", "c_empty")->Payload.find(R"("jump_chain":null,"proxy_id":"","tags":[])"),
            std::string::npos);
  EXPECT_NE(find(list, "connection", "c_obj")->Payload.find(R"("jump_chain":[1,2],"proxy_id":"","tags":null)"),
            std::string::npos);
  const SyncEntity* gone = find(list, "connection", "c_gone");
  EXPECT_TRUE(gone->Deleted);
  EXPECT_EQ(gone->UpdatedAt, 42);
  EXPECT_TRUE(gone->Payload.empty());
  EXPECT_EQ(EncodeSyncEntity(*gone),
            R"({"entity_type":"connection","entity_id":"c_gone","deleted":true,"updated_at_ms":42})");
}

TEST_F(SyncTest, SecretsCarryPlaintextAndTokensFollowTheSealedBytes) {
  auto id = store().PutSecret(Bg(), &vault_, "", core::SecretKind::Password, core::AsBytes("pw"));
  ASSERT_TRUE(id);
  auto first = collect();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Payload, R"({"id":")" + *id + R"(","kind":"password","plaintext":"cHc=","updated_at":0})");
  ASSERT_TRUE(store().PutSecret(Bg(), &vault_, *id, core::SecretKind::Password, core::AsBytes("pw")));
  auto second = collect();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Payload, first[0].Payload);
  EXPECT_NE(second[0].RowToken(), first[0].RowToken());
  RawDB raw0(path());
  EXPECT_EQ(second[0].RowToken(), R"([{"id":")" + *id + R"(","kind":"password"},)" +
                                      raw0.One("SELECT updated_at FROM secrets") + ",0,1,\"" +
                                      raw0.One("SELECT hex(nonce) FROM secrets") + "\",\"" +
                                      raw0.One("SELECT hex(ciphertext) FROM secrets") + "\"]");

  // Without a vault, or with a damaged row, nothing is returned.
  auto locked = store().CollectSyncableEntities(Bg(), nullptr);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(core::Is(locked.error(), core::ErrVaultLocked()));
  RawDB raw(path());
  ASSERT_EQ(raw.Exec("UPDATE secrets SET cipher_version = 2"), "");
  auto version = store().CollectSyncableEntities(Bg(), &vault_);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(), "storage: 不支持的本地凭据加密版本");
  // A soft-deleted secret is never opened.
  ASSERT_EQ(raw.Exec("UPDATE secrets SET deleted_at = 9"), "");
  auto deleted = store().CollectSyncableEntities(Bg(), nullptr);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_TRUE((*deleted)[0].Deleted);
}

TEST_F(SyncTest, StateMetaConflictsAndReset) {
  auto s = store().LoadSyncState(Bg());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Backend, "off");
  SyncState st;
  st.ServerRev = 7;
  st.DeviceID = "dev_1";
  st.LastError = "GET https://alice:s3cr:et/x@dav.example/v failed";
  ASSERT_TRUE(store().SaveSyncState(Bg(), st));
  s = store().LoadSyncState(Bg());
  EXPECT_EQ(s->Backend, "off");
  EXPECT_EQ(s->LastError, "GET https://alice:[REDACTED]@dav.example/v failed");
  EXPECT_EQ(s->ServerRev, 7);

  SyncChange c;
  c.Meta = SyncEntityMeta{"connection", "conn_1", 3, "h", false, 10};
  c.Conflict = SyncConflict{"cf_1", "connection", "conn_1", "{}", "{}", 4, 20};
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {c}));
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT dirty FROM sync_entity_meta"), "0");
  auto key = store().PutSecret(Bg(), &vault_, "", core::SecretKind::SyncKeyMaterial, core::AsBytes("k"));
  ASSERT_TRUE(key);

  auto reset = store().ResetSyncTracking(Bg());
  ASSERT_FALSE(reset);
  EXPECT_TRUE(core::Is(reset.error(), ErrUnresolvedConflicts()));
  EXPECT_EQ(store().ListSyncEntityMeta(Bg())->size(), 1u);
  EXPECT_EQ(store().LoadSyncState(Bg())->DeviceID, "dev_1");
  EXPECT_TRUE(store().GetSecret(Bg(), &vault_, *key, core::SecretKind::SyncKeyMaterial));

  // A conflict recorded again keeps its type, entity and creation time.
  SyncChange again;
  again.Conflict = SyncConflict{"cf_1", "proxy", "x", "{\"a\":1}", "{}", 5, 99};
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {again}));
  auto conflicts = store().ListSyncConflicts(Bg());
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ(conflicts->front(), (SyncConflict{"cf_1", "connection", "conn_1", "{\"a\":1}", "{}", 5, 20}));

  SyncChange resolve;
  resolve.DeleteConflictID = "cf_1";
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {resolve}));
  ASSERT_TRUE(store().ResetSyncTracking(Bg()));
  EXPECT_TRUE(store().ListSyncEntityMeta(Bg())->empty());
  EXPECT_EQ(store().LoadSyncState(Bg())->Backend, "off");
  EXPECT_EQ(store().LoadSyncState(Bg())->DeviceID, "");
  EXPECT_TRUE(
      core::Is(store().GetSecret(Bg(), &vault_, *key, core::SecretKind::SyncKeyMaterial).error(), ErrNotFound()));
}

TEST_F(SyncTest, SeenVersionsOnlyRiseAndOutliveADetach) {
  auto commit = [&](std::int64_t version, std::string hash) {
    SyncChange c;
    c.Seen = SyncSeenVersion{"snippet", std::string(64, 'a'), version, std::move(hash)};
    ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {c}));
  };
  commit(3, "h3");
  commit(2, "h2");     // lower: kept at 3
  commit(3, "other");  // equal: the recorded version's hash stays
  auto seen = store().ListSyncSeenVersions(Bg());
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front(), (SyncSeenVersion{"snippet", std::string(64, 'a'), 3, "h3"}));
  commit(4, "h4");
  ASSERT_TRUE(store().ResetSyncTracking(Bg()));
  seen = store().ListSyncSeenVersions(Bg());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().Version, 4);
  EXPECT_EQ(seen->front().ContentHash, "h4");
}

TEST_F(SyncTest, CommitRoundTripsIntoAnotherStore) {
  fill();
  ASSERT_TRUE(store().PutSecret(Bg(), &vault_, "sec_k", core::SecretKind::PrivateKey, core::AsBytes("PRIVATE")));
  RawDB rawA(path());
  ASSERT_EQ(rawA.Exec("UPDATE ssh_keys SET group_id = 'keygrp_1'"), "");
  auto source = collect();

  testsupport::TempDir other("velmora-storage");
  auto b = Store::Open(Bg(), (other / "velmora.db").string());
  ASSERT_TRUE(b);
  RawDB rawB(other / "velmora.db");
  ASSERT_EQ(rawB.Exec("DELETE FROM snippets"), "");
  TestSealer otherVault;
  std::vector<SyncChange> changes;
  // Reverse order: the commit itself puts key groups first.
  for (auto it = source.rbegin(); it != source.rend(); ++it) changes.push_back(write(*it));
  SyncState state;
  state.Backend = "webdav";
  auto st = (*b)->CommitSyncChanges(Bg(), &otherVault, state, changes);
  ASSERT_TRUE(st) << st.error().Message();
  auto copied = (*b)->CollectSyncableEntities(Bg(), &otherVault);
  ASSERT_TRUE(copied);
  ASSERT_EQ(copied->size(), source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ((*copied)[i].EntityType, source[i].EntityType);
    EXPECT_EQ((*copied)[i].Payload, source[i].Payload) << source[i].EntityType;
    EXPECT_EQ((*copied)[i].UpdatedAt, source[i].UpdatedAt) << source[i].EntityType;
  }
  // The secret is sealed under the other store's key.
  EXPECT_EQ((*b)->GetSecret(Bg(), &otherVault, "sec_k", core::SecretKind::PrivateKey)->view(), "PRIVATE");
  EXPECT_EQ((*b)->LoadSyncState(Bg())->Backend, "webdav");
  EXPECT_EQ(rawB.One("SELECT group_id FROM ssh_keys"), "keygrp_1");
  EXPECT_EQ(rawB.One("SELECT tags_json FROM connections"), "null");
}

TEST_F(SyncTest, RemoteDeletionsSoftOrHard) {
  fill();
  ASSERT_TRUE(
      store().CommitSyncChanges(Bg(), nullptr, std::nullopt,
                                {write(deletion("connection", "conn_1", 1000)), write(deletion("known_host", "h:22")),
                                 write(deletion("folder", "fld_1")), write(deletion("ssh_key_group", "keygrp_1"))}));
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT deleted_at || '/' || updated_at FROM connections"), "1000/1000");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM known_hosts") + raw.One("SELECT COUNT(*) FROM folders") +
                raw.One("SELECT COUNT(*) FROM ssh_key_groups"),
            "000");
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {write(deletion("connection", "conn_1", 2000))}));
  EXPECT_EQ(raw.One("SELECT deleted_at FROM connections"), "1000");
  // A missing row is no error; without a time the deletion takes now.
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {write(deletion("proxy", "prx_none"))}));
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {write(deletion("proxy", "prx_1"))}));
  EXPECT_GT(std::stoll(raw.One("SELECT deleted_at FROM proxies")), 1000000000000LL);
}

TEST_F(SyncTest, RemoteLiveRowRevivesSoftDeletedOne) {
  fill();
  ASSERT_TRUE(store().DeleteConnection(Bg(), "conn_1"));
  auto deletedList = collect();
  auto e = find(deletedList, "connection", "conn_1");
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Deleted);
  std::string payload =
      R"({"id":"conn_1","folder_id":"","group_name":"g2","name":"back","host":"h2","port":2222,"username":"u","auth_type":"password","credential_secret_id":"sec_1","key_id":"","totp_secret_id":"","totp_prompt_hint":"","jump_chain":null,"proxy_id":"","tags":["x"],"favorite":false,"sort_order":1,"initial_dir":"","keep_alive_sec":0,"allow_legacy_crypto":true,"monitor_enabled":false,"allow_mcp":true,"last_connected_at":5})";
  ASSERT_TRUE(
      store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {write(entity("connection", "conn_1", payload, 3000))}));
  auto list = store().ListConnections(Bg());
  ASSERT_EQ(list->size(), 1u);
  const auto& c = list->front();
  EXPECT_EQ(c.Name, "back");
  EXPECT_EQ(c.Port, 2222);
  EXPECT_EQ(c.UpdatedAt, 3000);
  EXPECT_FALSE(c.JumpChain.has_value());
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(c.AllowLegacyCrypto);
  EXPECT_TRUE(c.AllowMCP);
  EXPECT_EQ(find(collect(), "connection", "conn_1")->Payload, payload);
}

TEST_F(SyncTest, MalformedPayloadsWriteNothing) {
  fill();
  RawDB raw(path());
  const std::string before = raw.One("SELECT group_concat(name || port || favorite) FROM connections");
  const std::string base =
      R"({"id":"conn_2","folder_id":"","group_name":"g","name":"n","host":"h","username":"u","auth_type":"key","credential_secret_id":"","key_id":"","totp_secret_id":"","totp_prompt_hint":"","jump_chain":[],"proxy_id":"","tags":[],"sort_order":0,"initial_dir":"","keep_alive_sec":0,"allow_legacy_crypto":false,"monitor_enabled":true,"allow_mcp":false,"last_connected_at":0)";
  struct Case {
    SyncEntity e;
    std::string want;
  } cases[] = {
      {entity("connection", "conn_2", base + R"(,"port":22,"favorite":1})"), "storage: 同步字段 favorite 格式无效"},
      {entity("connection", "conn_2", base + R"(,"favorite":true})"), "storage: 同步字段 port 格式无效"},
      {entity("connection", "conn_2", base + R"(,"port":22.5,"favorite":true})"), "storage: 同步字段 port 格式无效"},
      {entity("connection", "conn_2", base + R"(,"port":null,"favorite":true})"), "storage: 同步字段 port 格式无效"},
      {entity("connection", "conn_2", base + R"(,"port":9223372036854775808,"favorite":true})"),
       "storage: 同步字段 port 格式无效"},
      {entity("connection", "conn_3", base + R"(,"port":22,"favorite":true})"), "storage: 同步记录标识或内容无效"},
      {entity("connection", "conn_2", "[1]"), "storage: 同步记录标识或内容无效"},
      {entity("connection", "conn_2", "{broken"), "storage: 同步记录标识或内容无效"},
      {entity("connection", "", "{}"), "storage: 同步记录缺少标识"},
      {entity("users", "x", "{}"), "storage: 不支持的同步实体类型"},
      {entity("secret", "sec_9", R"({"id":"sec_9","kind":"password"})"), "storage: 同步凭据的类型或内容无效"},
      {entity("secret", "sec_9", R"({"id":"sec_9","kind":"sync_key_material","plaintext":"cHc="})"),
       "storage: 同步凭据的类型或内容无效"},
      {entity("secret", "sec_9", R"({"id":"sec_9","kind":"password","plaintext":"not base64!"})"),
       "storage: 同步凭据的类型或内容无效"},
  };
  for (const auto& c : cases) {
    // A valid write in the same commit must not survive either.
    auto st = store().CommitSyncChanges(Bg(), &vault_, SyncState{"s3", 1, "", 0, ""},
                                        {write(deletion("connection", "conn_1", 5)), write(c.e)});
    ASSERT_FALSE(st) << c.e.Payload;
    EXPECT_EQ(st.error().Message(), c.want) << c.e.Payload;
  }
  EXPECT_EQ(raw.One("SELECT group_concat(name || port || favorite) FROM connections"), before);
  EXPECT_EQ(raw.One("SELECT deleted_at FROM connections"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sync_state"), "0");
  EXPECT_EQ(vault_.seals, 0);

  SyncChange badBefore;
  badBefore.Before = entity("nope", "x", "");
  EXPECT_EQ(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {badBefore}).error().Message(),
            "storage: 不支持的同步实体类型");
  auto noVault = store().CommitSyncChanges(
      Bg(), nullptr, std::nullopt,
      {write(entity("secret", "sec_9", R"({"id":"sec_9","kind":"password","plaintext":"cHc="})"))});
  ASSERT_FALSE(noVault);
  EXPECT_TRUE(core::Is(noVault.error(), core::ErrVaultLocked()));
}

TEST_F(SyncTest, KeyGroupsWrittenBeforeKeysAndRemovedAfter) {
  std::string key =
      R"({"id":"key_9","group_id":"keygrp_9","name":"k","algorithm":"RSA","bits":4096,"fingerprint_sha256":"f","public_key":"p","private_key_secret_id":"sec_x","passphrase_secret_id":"","created_at":1})";
  ASSERT_TRUE(
      store().CommitSyncChanges(Bg(), nullptr, std::nullopt,
                                {write(entity("ssh_key", "key_9", key)),
                                 write(entity("ssh_key_group", "keygrp_9", R"({"id":"keygrp_9","name":"g"})"))}));
  RawDB raw(path());
  EXPECT_EQ(raw.One("SELECT group_id FROM ssh_keys"), "keygrp_9");

  // Deleting the group after writing the key into it: the key ends ungrouped.
  ASSERT_TRUE(store().CommitSyncChanges(
      Bg(), nullptr, std::nullopt,
      {write(deletion("ssh_key_group", "keygrp_9")), write(entity("ssh_key", "key_9", key))}));
  EXPECT_EQ(raw.One("SELECT group_id FROM ssh_keys"), "NULL");

  // An empty group id is stored as NULL.
  std::string ungrouped = key;
  ungrouped.replace(ungrouped.find("keygrp_9"), 8, "");
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {write(entity("ssh_key", "key_9", ungrouped))}));
  EXPECT_EQ(raw.One("SELECT group_id FROM ssh_keys"), "NULL");

  // A key naming a group that does not exist fails as a whole (references are enforced).
  EXPECT_FALSE(store().CommitSyncChanges(
      Bg(), nullptr, std::nullopt, {write(deletion("connection", "c", 1)), write(entity("ssh_key", "key_9", key))}));
}

TEST_F(SyncTest, GuardsAbortOnRowsChangedSinceCollection) {
  fill();
  auto list = collect();
  const SyncEntity conn = *find(list, "connection", "conn_1");
  SyncChange guarded;
  guarded.Before = conn;
  guarded.Entity = deletion("connection", "conn_1", 5);
  guarded.Meta = SyncEntityMeta{"connection", "conn_1", 1, "h", false, 1};

  // Only the update time moves.
  RawDB raw(path());
  ASSERT_EQ(raw.Exec("UPDATE connections SET updated_at = updated_at + 1"), "");
  auto st = store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {guarded});
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrChangedDuringSync()));
  EXPECT_EQ(raw.One("SELECT deleted_at FROM connections"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sync_entity_meta"), "0");

  // With a fresh collection the same commit goes through.
  guarded.Before = *find(collect(), "connection", "conn_1");
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {guarded}));
  EXPECT_EQ(raw.One("SELECT deleted_at FROM connections"), "5");

  // An entity built elsewhere (empty token) demands that the row is absent.
  SyncChange absent;
  absent.Before = entity("proxy", "prx_1", "");
  EXPECT_TRUE(
      core::Is(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {absent}).error(), ErrChangedDuringSync()));
  absent.Before = entity("proxy", "prx_new", "");
  EXPECT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {absent}));

  // A secret re-sealed with the same plaintext counts as changed.
  auto id = store().PutSecret(Bg(), &vault_, "", core::SecretKind::Password, core::AsBytes("pw"));
  ASSERT_TRUE(id);
  SyncChange secretGuard;
  secretGuard.Before = *find(collect(), "secret", *id);
  ASSERT_TRUE(store().PutSecret(Bg(), &vault_, *id, core::SecretKind::Password, core::AsBytes("pw")));
  EXPECT_TRUE(
      core::Is(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {secretGuard}).error(), ErrChangedDuringSync()));
}

TEST_F(SyncTest, DeviceLocalSecretsAreNeverOverwrittenBySync) {
  auto local = store().PutSecret(Bg(), &vault_, "", core::SecretKind::SyncKeyMaterial, core::AsBytes("local key"));
  ASSERT_TRUE(local);
  for (const auto& e : {entity("secret", *local, R"({"id":")" + *local + R"(","kind":"password","plaintext":"cHc="})"),
                        deletion("secret", *local)}) {
    auto st = store().CommitSyncChanges(Bg(), &vault_, std::nullopt, {write(e)});
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrChangedDuringSync()));
  }
  EXPECT_EQ(store().GetSecret(Bg(), &vault_, *local, core::SecretKind::SyncKeyMaterial)->view(), "local key");

  // A synchronised secret takes the remote kind and value, and revives.
  auto synced = store().PutSecret(Bg(), &vault_, "", core::SecretKind::Password, core::AsBytes("old"));
  ASSERT_TRUE(synced);
  ASSERT_TRUE(store().CommitSyncChanges(Bg(), &vault_, std::nullopt, {write(deletion("secret", *synced, 7))}));
  EXPECT_TRUE(core::Is(store().GetSecret(Bg(), &vault_, *synced, core::SecretKind::Password).error(), ErrNotFound()));
  ASSERT_TRUE(store().CommitSyncChanges(
      Bg(), &vault_, std::nullopt,
      {write(entity("secret", *synced, R"({"id":")" + *synced + R"(","kind":"totp_seed","plaintext":"bmV3"})", 8))}));
  EXPECT_EQ(store().GetSecret(Bg(), &vault_, *synced, core::SecretKind::TOTPSeed)->view(), "new");
}

TEST_F(SyncTest, EmptyCommitTouchesNothing) {
  RawDB raw(path());
  ASSERT_EQ(raw.Exec("BEGIN IMMEDIATE"), "");  // even with the write lock taken elsewhere
  EXPECT_TRUE(store().CommitSyncChanges(Bg(), nullptr, std::nullopt, {}));
  raw.Exec("ROLLBACK");
  EXPECT_TRUE(IsSyncableEntityType("known_host"));
  EXPECT_FALSE(IsSyncableEntityType("preferences"));
}

}  // namespace
}  // namespace storage::testing
