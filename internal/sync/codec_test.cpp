/*
 * Pins down the record codec: the exact bytes of canonical bodies, what does and does not change a
 * fingerprint, which pulled records are refused, and how version counters decide what may be
 * taken. Most tests build an entity by hand, seal or hash it under one fixed key, then read it
 * back or damage one part and expect a particular error. Two tests use in-memory devices with
 * their own vaults, one to carry a whole catalogue across and one to seal conflict copies.
 */
#include "internal/sync/codec.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "internal/sync/crypto.h"
#include "internal/sync/device_test.h"

namespace velsync::testing {
namespace {

// 32 bytes counting up from 0xa0 to 0xbf. The key is the same on each call, so hashes and wire ids
// made at different points of a test can be compared.
core::Bytes testKey() {
  core::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

// The fixed UpdatedAt keeps two entities built from the same arguments equal; a test that cares
// about time overwrites it.
storage::SyncEntity entity(std::string type, std::string id, std::string payload, bool deleted = false) {
  storage::SyncEntity e;
  e.EntityType = std::move(type);
  e.EntityID = std::move(id);
  e.Payload = std::move(payload);
  e.Deleted = deleted;
  e.UpdatedAt = 1700000000000;
  return e;
}

TEST(SyncCodec, CanonicalObjectSortsMembersAndKeepsValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {" { \"z\" : [ 1 , {\"q\" : null} ] ,\n \"a\" : true } ", R"({"a":true,"z":[1,{"q":null}]})"},
      {R"({"s":"<a&b>","e":"\u00e9\n"})", R"({"e":"\u00e9\n","s":"\u003ca\u0026b\u003e"})"},
      {"{\"s\":\"\xe2\x80\xa8\xe2\x80\xa9\"}", R"({"s":"\u2028\u2029"})"},
      {R"({"B":1,"a":2,"\u0041":3})", R"({"A":3,"B":1,"a":2})"},
      {R"({})", R"({})"},
      {R"({"n":1.50,"m":-0e0})", R"({"m":-0e0,"n":1.50})"},
  };
  for (const auto& c : cases) {
    auto got = canonicalObject(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (const char* bad : {"", "null", "[]", "\"x\"", "{", R"({"a":})", R"({"a":1} x)", R"({"a":1,"a":2})",
                          R"({"a":1,"\u0061":2})", R"({"a":{"q":1,"q":2}})"}) {
    EXPECT_FALSE(canonicalObject(bad)) << bad;
  }
}

TEST(SyncCodec, FingerprintIgnoresLayoutButNotContent) {
  const core::Bytes dek = testKey();
  auto a = fingerprint(dek, entity("snippet", "s1", R"({"id":"s1","title":"t","n":1})"));
  auto b = fingerprint(dek, entity("snippet", "s1", "{ \"n\" : 1,\n\"title\":\"t\", \"id\":\"s1\" }"));
  auto c = fingerprint(dek, entity("snippet", "s1", R"({"id":"s1","title":"u","n":1})"));
  // Same content with another UpdatedAt: the time must stay out of the hash, or touching a row
  // would look like an edit.
  storage::SyncEntity later = entity("snippet", "s1", R"({"id":"s1","title":"t","n":1})");
  later.UpdatedAt = 5;
  auto d = fingerprint(dek, later);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *d);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(a->size(), 64u);
  // A deletion carries no payload whatever the entity holds.
  auto del1 = fingerprint(dek, entity("snippet", "s1", "", true));
  auto del2 = fingerprint(dek, entity("snippet", "s1", R"({"x":1})", true));
  ASSERT_TRUE(del1 && del2);
  EXPECT_EQ(*del1, *del2);
  // Only a live entity needs an object as payload; the same empty text was accepted above for a
  // deleted one.
  for (const char* bad : {"", "null", "[1]"}) {
    auto r = fingerprint(dek, entity("snippet", "s1", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrIntegrity()));
  }
  // These bytes are what gets hashed, so they are compared literally. The outer members keep a
  // fixed order, id before deleted, while the payload's own are sorted; any change here would
  // change existing fingerprints.
  auto plain = entityPlaintext(entity("snippet", "s1", R"({"b":"<","a":1})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), R"({"id":"s1","deleted":false,"payload":{"a":1,"b":"\u003c"}})");
}

TEST(SyncCodec, DecodeRecordRefusesMovedOrAlteredRecords) {
  const core::Bytes dek = testKey();
  const auto e1 = entity("connection", "conn_1", R"({"id":"conn_1","name":"a"})");
  const auto e2 = entity("connection", "conn_2", R"({"id":"conn_2","name":"b"})");
  const SyncRecord r1 = sealedRecord(dek, e1, 3);
  const SyncRecord r2 = sealedRecord(dek, e2, 4);
  auto ok = decodeRecord(dek, r1);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Entity.EntityID, "conn_1");
  // The body has no member for the time, so it has to come from the record's fields outside the
  // ciphertext.
  EXPECT_EQ(ok->Entity.UpdatedAt, e1.UpdatedAt);
  EXPECT_EQ(ok->Fingerprint, *fingerprint(dek, e1));

  // A body that names another local id, sealed under this record's wire id.
  storage::SyncEntity other = e2;
  auto plain = entityPlaintext(other);
  SyncRecord renamed = r1;
  auto sealed = seal(dek, entityAAD(r1.EntityType, r1.EntityID), plain->span());
  renamed.NonceB64 = sealed->NonceB64;
  renamed.CiphertextB64 = sealed->CiphertextB64;
  // The hash is computed again over the foreign body, so both decryption and the hash check pass.
  // Only comparing the wire id of the id inside, conn_2, with the record's own can refuse it.
  renamed.ContentHash = contentHash(dek, r1.EntityType, r1.EntityID, plain->span());

  SyncRecord moved = r1;  // another entity's ciphertext
  moved.NonceB64 = r2.NonceB64;
  moved.CiphertextB64 = r2.CiphertextB64;
  SyncRecord hashed = r1;
  // Picks a digit that surely differs and is still lower-case hexadecimal, so the value is wrong
  // but well formed.
  hashed.ContentHash[0] = hashed.ContentHash[0] == 'a' ? 'b' : 'a';
  SyncRecord flipped = r1;
  // The sealed body still says "deleted":false, so the flag outside now contradicts it.
  flipped.Deleted = true;
  SyncRecord retyped = r1;
  retyped.EntityType = "proxy";

  // Seals any text correctly under the type and wire id of r1, with a matching content hash. A
  // refusal of such a record therefore comes from reading the body, not from decryption or the
  // hash.
  auto sealBody = [&](std::string_view body) {
    SyncRecord r = r1;
    auto s = seal(dek, entityAAD(r.EntityType, r.EntityID), core::AsBytes(body));
    r.NonceB64 = s->NonceB64;
    r.CiphertextB64 = s->CiphertextB64;
    r.ContentHash = contentHash(dek, r.EntityType, r.EntityID, core::AsBytes(body));
    return r;
  };
  SyncRecord nullPayload = sealBody(R"({"id":"conn_1","deleted":false,"payload":null})");
  SyncRecord deletedWithPayload = sealBody(R"({"id":"conn_1","deleted":true,"payload":{}})");
  // sealBody copies the flag of r1, which is false. Without this line the record would fail for
  // disagreeing flags and the payload on a deletion would go untested.
  deletedWithPayload.Deleted = true;
  SyncRecord noID = sealBody(R"({"deleted":false,"payload":{}})");
  SyncRecord notJSON = sealBody("garbage");
  // The next three bodies are sound apart from "ver", so the counter alone causes the refusal:
  // below zero, a string, and not a whole number.
  SyncRecord negativeVersion = sealBody(R"({"id":"conn_1","deleted":false,"ver":-1,"payload":{"id":"conn_1"}})");
  SyncRecord textVersion = sealBody(R"({"id":"conn_1","deleted":false,"ver":"2","payload":{"id":"conn_1"}})");
  SyncRecord fractionVersion = sealBody(R"({"id":"conn_1","deleted":false,"ver":1.5,"payload":{"id":"conn_1"}})");

  const std::pair<const char*, SyncRecord> cases[] = {
      {"renamed", renamed},
      {"moved", moved},
      {"hash", hashed},
      {"deleted flag", flipped},
      {"entity type", retyped},
      {"null payload", nullPayload},
      {"deleted payload", deletedWithPayload},
      {"no id", noID},
      {"not JSON", notJSON},
      {"negative version", negativeVersion},
      {"version as text", textVersion},
      {"fractional version", fractionVersion},
  };
  for (const auto& [name, rec] : cases) {
    auto r = decodeRecord(dek, rec);
    ASSERT_FALSE(r) << name;
    // The kind of error matters as well as the failure: a caller must be able to tell a damaged
    // record from other trouble.
    EXPECT_TRUE(r.error().Is(ErrIntegrity())) << name << ": " << r.error().Message();
  }
}

// The version counter travels inside the sealed body; the fingerprint does
// not depend on it, and a body without one (written before counters) reads
// as version 0.
TEST(SyncCodec, VersionTravelsInsideTheBodyOnly) {
  const core::Bytes dek = testKey();
  const auto e = entity("snippet", "snip_1", R"({"id":"snip_1","title":"t","template":"echo v1"})");
  auto body = entityPlaintext(e, 7);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->view(),
            R"({"id":"snip_1","deleted":false,"ver":7,"payload":{"id":"snip_1","template":"echo v1","title":"t"}})");
  auto withVersion = decodeRecord(dek, sealedRecord(dek, e, 3, 7));
  ASSERT_TRUE(withVersion) << withVersion.error().Message();
  EXPECT_EQ(withVersion->Version, 7);
  auto legacy = decodeRecord(dek, sealedRecord(dek, e, 2));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Version, 0);
  // Counter 7 and no counter give one fingerprint, because decodeRecord computes it afresh from a
  // body without "ver". Equal content is thus recognised whatever version carried it.
  EXPECT_EQ(withVersion->Fingerprint, legacy->Fingerprint);
  EXPECT_EQ(withVersion->Fingerprint, *fingerprint(dek, e));
}

TEST(SyncCodec, VersionRules) {
  // versionAllowed gets no type or id to compare with these, so only the counter 3 and the hash
  // "h3" matter to the cases.
  const storage::SyncSeenVersion seen3{"snippet", std::string(64, 'a'), 3, "h3"};
  const storage::SyncSeenVersion legacySeen{"snippet", std::string(64, 'a'), 0, "h0"};
  struct Case {
    const char* name;
    const storage::SyncSeenVersion* seen;
    std::int64_t version;
    const char* hash;
    bool want;
  };
  // After counter 3, a 4 is taken with any hash, a 3 only with "h3", and a 2 or 0 is refused even
  // with "h3". After counter 0 the hash is not compared: "x" is taken although "h0" was seen,
  // since uncounted records have no order to enforce.
  const Case cases[] = {
      {"nothing seen, counted", nullptr, 5, "x", true},
      {"nothing seen, no counter", nullptr, 0, "x", true},
      {"newer", &seen3, 4, "x", true},
      {"much newer", &seen3, 90, "x", true},
      {"equal, same content", &seen3, 3, "h3", true},
      {"equal, other content", &seen3, 3, "x", false},
      {"older", &seen3, 2, "h3", false},
      {"no counter after a counted one", &seen3, 0, "h3", false},
      {"no counter while only uncounted seen", &legacySeen, 0, "x", true},
      {"counted after uncounted", &legacySeen, 1, "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(versionAllowed(c.seen, c.version, c.hash), c.want) << c.name;
}

TEST(SyncCodec, RolledBackErrorNamesTheRecordButNeverASecret) {
  const auto snippet = entity("snippet", "snip_1", R"({"id":"snip_1","title":"部署","template":"echo"})");
  const auto host = entity("connection", "conn_1", R"({"id":"conn_1","name":"billing"})");
  // The payload has a "name", yet the expected text stops at the id: a secret's payload must not
  // reach an error message. The exact comparison below would catch any extra text.
  const auto secret = entity("secret", "sec_1", R"({"id":"sec_1","kind":"password","name":"hunter2"})");
  // A deletion has no payload to take a name from, so type and id have to do.
  const auto gone = entity("proxy", "prx_1", "", true);
  const std::pair<storage::SyncEntity, std::string> cases[] = {
      {snippet, "：snippet snip_1 “部署”"},
      {host, "：connection conn_1 “billing”"},
      {secret, "：secret sec_1"},
      {gone, "：proxy prx_1"},
  };
  for (const auto& [e, tail] : cases) {
    const core::Error err = rolledBackError(e);
    EXPECT_TRUE(err.Is(ErrRolledBack()));
    EXPECT_EQ(err.Message(), ErrRolledBack().Message() + tail);
  }
}

// Every synchronisable type leaves one device as a sealed record and arrives
// on another as the same row.
TEST(SyncCodec, EveryEntityTypeTravelsToAnotherStoreUnchanged) {
  auto remote = std::make_shared<testsupport::MemoryRemote>();
  Device a(remote), b(remote);
  a.fillCatalogue();
  const core::Bytes dek = testKey();
  auto source = a.collect();
  std::set<std::string> types;
  std::vector<storage::SyncChange> changes;
  for (const auto& e : source) {
    types.insert(e.EntityType);
    const SyncRecord rec = sealedRecord(dek, e, 1);
    // The sealed record shows no plaintext: no name, host or secret.
    for (const char* clear : {"conn_", "10.0.0.5", "s3cr3t", "team", "deploy"}) {
      EXPECT_EQ(EncodeJSON(rec).find(clear), std::string::npos) << clear;
    }
    auto dec = decodeRecord(dek, rec);
    ASSERT_TRUE(dec) << e.EntityType << ": " << dec.error().Message();
    EXPECT_EQ(dec->Entity.EntityType, e.EntityType);
    EXPECT_EQ(dec->Entity.EntityID, e.EntityID);
    // Compared in canonical form because sealing sorts the members, so the raw texts may differ in
    // order and spacing.
    EXPECT_EQ(*canonicalObject(dec->Entity.Payload), *canonicalObject(e.Payload));
    EXPECT_EQ(dec->Fingerprint, *fingerprint(dek, e));
    storage::SyncChange ch;
    // The move empties the decoded entity, so it has to follow the checks that read it.
    ch.Entity = std::move(dec->Entity);
    changes.push_back(std::move(ch));
  }
  // Guards the test itself: if the catalogue lost one of these nine types, the loop above would
  // pass without having covered it.
  EXPECT_EQ(types, (std::set<std::string>{"folder", "ssh_key_group", "secret", "proxy", "ssh_key", "connection",
                                          "known_host", "port_forward", "snippet"}));
  ASSERT_TRUE(b.store->CommitSyncChanges(Bg(), &b.vault, std::nullopt, changes));
  auto arrived = b.collect();
  // Stops here on a difference, since the loop indexes both lists by position. It also relies on
  // both stores listing their entities in the same order.
  ASSERT_EQ(arrived.size(), source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(arrived[i].EntityType, source[i].EntityType);
    EXPECT_EQ(arrived[i].EntityID, source[i].EntityID);
    EXPECT_EQ(*fingerprint(dek, arrived[i]), *fingerprint(dek, source[i])) << source[i].Payload;
  }
  // The secrets open on the other device under its own vault.
  auto conns = b.store->ListConnections(Bg());
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->size(), 1u);
  auto pw = b.store->GetSecret(Bg(), &b.vault, (*conns)[0].CredentialSecretID, core::SecretKind::Password);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->view(), "s3cr3t-pass");
  // The name contains U+2028, which the canonical body writes as an escape; it must come back as
  // the character itself.
  EXPECT_EQ((*conns)[0].Name, "db\u2028 01");
}

TEST(SyncCodec, ConflictCopiesOpenOnlyUnderTheirOwnSealID) {
  auto remote = std::make_shared<testsupport::MemoryRemote>();
  Device d(remote);
  const auto e = entity("secret", "sec_1", R"({"id":"sec_1","kind":"password","plaintext":"cHc=","updated_at":0})");
  auto sealed = sealConflict(&d.vault, localSealID("conf_x"), e);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("cHc="), std::string::npos);
  auto opened = openConflict(&d.vault, localSealID("conf_x"), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(storage::EncodeSyncEntity(*opened), storage::EncodeSyncEntity(e));
  // The seal id is bound to the sealed text: the same conflict in the other role fails, and so
  // does another conflict in the same role. A local copy thus cannot be opened as the remote one.
  EXPECT_TRUE(openConflict(&d.vault, remoteSealID("conf_x"), *sealed).error().Is(vault::ErrSecretIntegrity()));
  EXPECT_TRUE(openConflict(&d.vault, localSealID("conf_y"), *sealed).error().Is(vault::ErrSecretIntegrity()));
  // Text that does not even parse as a sealed copy gives ErrIntegrity, unlike the vault's own
  // error for a copy that parses but does not open.
  EXPECT_TRUE(openConflict(&d.vault, localSealID("conf_x"), "not a copy").error().Is(ErrIntegrity()));
  EXPECT_TRUE(openConflict(&d.vault, localSealID("conf_x"), R"({"nonce":"!"})").error().Is(ErrIntegrity()));
  // Locking comes last because the openings above need the vault open. The arguments below are
  // those that succeeded earlier, so the lock is the only difference.
  d.vault.Lock();
  EXPECT_TRUE(openConflict(&d.vault, localSealID("conf_x"), *sealed).error().Is(core::ErrVaultLocked()));
}

TEST(SyncCodec, ReferencedGroup) {
  auto g = referencedGroup(entity("ssh_key", "k", R"({"id":"k","group_id":"grp"})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (entityKey{"ssh_key_group", "grp"}));
  // A key outside any group still gives the kind with an empty id, which is not equal to the empty
  // entityKey returned for other entities. Code testing for "no group" has to look at the id.
  EXPECT_EQ(*referencedGroup(entity("ssh_key", "k", R"({"id":"k","group_id":""})")), (entityKey{"ssh_key_group", ""}));
  // The payload here is empty and would not decode, so the deleted flag must be looked at first.
  EXPECT_EQ(*referencedGroup(entity("ssh_key", "k", "", true)), entityKey{});
  EXPECT_EQ(*referencedGroup(entity("proxy", "p", R"({"group_id":"x"})")), entityKey{});
  // A group_id of the wrong type is an error and is not treated as having no group.
  EXPECT_TRUE(referencedGroup(entity("ssh_key", "k", R"({"group_id":5})")).error().Is(ErrIntegrity()));
}

}  // namespace
}  // namespace velsync::testing
