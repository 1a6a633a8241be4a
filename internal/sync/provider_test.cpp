/*
 * Pins the sync contract to literal expectations: error texts and identity, the JSON bytes of the
 * records, what the reader tolerates or refuses, and the RFC 3339 form of times. Values are
 * encoded and compared with literal text, and JSON text is decoded and compared through the
 * structs' defaulted equality, so a member that is lost or misread shows up as a mismatch. The
 * tests share no state and may run in any order. Since the literals fix member order, omissions
 * and nulls, a deliberate change of the wire form has to be made here as well.
 */
#include "internal/sync/provider.h"

#include <gtest/gtest.h>

namespace velsync {
namespace {

TEST(ProviderContract, ErrorTextsAndIdentity) {
  // Pointers keep the very objects the accessors return, so the identity checks below do not run
  // on copies.
  const std::vector<std::pair<const core::Error*, std::string>> cases = {
      {&ErrWrongSyncKey(), "sync: 同步口令或恢复密钥错误，或密钥信封已损坏"},
      {&ErrInvalidEnvelope(), "sync: 密钥信封的参数无效"},
      {&ErrIntegrity(), "sync: 密文完整性校验失败"},
      {&ErrSyncDisabled(), "sync: 同步尚未启用"},
      {&ErrSyncLocked(), "sync: 请用同步口令或恢复密钥解锁"},
      {&ErrTargetChanged(), "sync: 同步目标已变更，请先解除原同步关联"},
      {&ErrPendingConflicts(), "sync: 请先处理待解决的同步冲突"},
      {&ErrLocalChanged(), "sync: 本地版本已更新，请核对后重新选择"},
      {&ErrKnownHostKeepBoth(), "sync: 主机指纹按地址唯一，请选择本地或远端指纹"},
      {&ErrGroupConflictFirst(), "sync: 请先处理此密钥所属分组的同步冲突"},
      {&ErrRemoteNotFound(), "sync: 远端记录不存在"},
      {&ErrAuthExpired(), "sync: 远端认证已失效"},
      {&ErrVersionChanged(), "sync: 远端版本已变更"},
      {&ErrWeakETag(), "sync: 存储端需要提供强 ETag 以保护并发写入"},
      {&ErrNoConditionalWrite(), "sync: 存储端不支持条件写入，请使用支持 If-Match 和 If-None-Match 的服务"},
      {&ErrInvalidResponse(), "sync: 远端响应格式或版本无效"},
      {&ErrResponseTooLarge(), "sync: 远端响应超过大小限制"},
  };
  // Adding or removing a row means changing this count too.
  ASSERT_EQ(cases.size(), 17u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first->Message(), cases[i].second);
    // Callers add context by wrapping, so a wrapped error must still answer as the one inside it.
    EXPECT_TRUE(core::Wrap(*cases[i].first, "outer").Is(*cases[i].first));
    // Checks each ordered pair, 17 × 16 = 272 in all, because a.Is(b) and b.Is(a) are separate
    // questions; two errors sharing one identity would fail here.
    for (std::size_t k = 0; k < cases.size(); ++k) {
      if (k != i) {
        EXPECT_FALSE(cases[i].first->Is(*cases[k].first)) << i << " " << k;
      }
    }
  }
}

TEST(ProviderContract, SyncConfigWritesEveryBackendAndNoSecret) {
  SyncConfig c;
  c.Backend = "s3";
  c.S3.SecretKey = vault::SecretString("s3-secret-key");
  c.S3.SessionToken = vault::SecretString("s3-token");
  c.WebDAV.Password = vault::SecretString("dav-password");
  c.WebDAV.BearerToken = vault::SecretString("dav-bearer");
  // Shows which members are dropped when empty and which stay. The device id, the false flag and
  // the zero interval vanish, as does the S3 endpoint, while the backend, the bucket, the access
  // key id and the endpoints of the other two backends are written even when blank. The four
  // secrets set above leave no trace.
  EXPECT_EQ(EncodeJSON(c), R"({"backend":"s3","dodiruvaz":{"endpoint":""},"s3":{"bucket":"","access_key_id":""},)"
                           R"("webdav":{"endpoint":""}})");

  c.DeviceID = "dev_1";
  c.AutoSync = true;
  c.SyncIntervalSec = 300;
  // Initialised by position: all seven members are strings, so reordering them in the struct would
  // still compile and silently shift the values.
  c.DodiRuvaz = {"https://api", "https://web", "u1", "a@b", "d1", "sec_a", "sec_r"};
  c.S3.Endpoint = "https://s3";
  c.S3.Region = "r";
  c.S3.Bucket = "b";
  c.S3.Prefix = "p";
  c.S3.PathStyle = true;
  c.S3.AccessKeyID = "AK";
  c.S3.SecretID = "sec_s3";
  c.WebDAV.Endpoint = "https://dav";
  c.WebDAV.Prefix = "x";
  c.WebDAV.Username = "me";
  c.WebDAV.SecretID = "sec_d";
  const std::string text = EncodeJSON(c);
  // Searched only once the ordinary members are filled, so the fuller output is covered as well as
  // the sparse one above.
  for (const char* secret : {"s3-secret-key", "s3-token", "dav-password", "dav-bearer"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  SyncConfig back;
  ASSERT_TRUE(DecodeJSONInto(text, back));
  // The decoded copy has empty secrets because none were written. Equality of the settings
  // includes the secrets by value, so they must be cleared here or the whole comparison would
  // fail.
  c.S3.SecretKey = {};
  c.S3.SessionToken = {};
  c.WebDAV.Password = {};
  c.WebDAV.BearerToken = {};
  EXPECT_EQ(back, c);
}

TEST(ProviderContract, ReadingMatchesNamesWithoutCaseAndIgnoresUnknownMembers) {
  // Letter case varies both at the top level and inside a list element, and the unknown members
  // hold an array and an object, so skipping has to work for nested values too.
  auto r = DecodeReply<PullResponse>(
      R"({"Server_Rev":7,"HAS_MORE":true,"extra":[1,2],"records":[{"Entity_Type":"folder","entity_id":"ab",)"
      R"("rev":7,"deleted":false,"updated_at_ms":5,"device_id":"d","nonce_b64":"n","ciphertext_b64":"c",)"
      R"("content_hash":"h","unknown":{}}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ServerRev, 7);
  EXPECT_TRUE(r->HasMore);
  ASSERT_EQ(r->Records.size(), 1u);
  EXPECT_EQ(r->Records[0], (SyncRecord{"folder", "ab", 7, false, 5, "d", "n", "c", "h"}));
  // Round trip through the writer.
  EXPECT_EQ(DecodeReply<PullResponse>(EncodeJSON(*r)).value(), *r);
}

TEST(ProviderContract, RepliesThatDoNotDecodeAreInvalid) {
  // Each text fails for its own reason: nothing to parse, a null with and without spaces, an array
  // in place of the object, a string or a fraction for an integer, a number for a flag, an object
  // for a list, and 2^64 - 1, which exceeds the signed 64-bit range. All must surface as the same
  // error, whatever the reader reported.
  for (const char* bad : {"", "null", " null ", "[]", "{\"server_rev\":\"1\"}", "{\"server_rev\":1.5}",
                          "{\"has_more\":1}", "{\"records\":{}}", "{\"server_rev\":18446744073709551615}"}) {
    auto r = DecodeReply<PullResponse>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidResponse())) << bad;
  }
  // Absent members are no failure: an object without any leaves the defaults in place, unlike the
  // null refused above.
  auto empty = DecodeReply<PullResponse>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PullResponse{});
}

TEST(ProviderContract, PushConflictServerRecordMayBeNull) {
  PushResponse resp;
  resp.ServerRev = 9;
  resp.Accepted.push_back({"snippet", "aa", 9});
  resp.Conflicts.push_back({"folder", "bb", 3, std::nullopt});
  // A deletion is still a record: revision 4 with the deleted flag set must stay distinct from the
  // null of the conflict before it.
  resp.Conflicts.push_back({"folder", "cc", 0, SyncRecord{"folder", "cc", 4, true, 1, "", "", "", ""}});
  const std::string text = EncodeJSON(resp);
  // The missing record is written as an explicit null, not left out.
  EXPECT_NE(text.find(R"("client_base_rev":3,"server_record":null)"), std::string::npos) << text;
  EXPECT_EQ(DecodeReply<PushResponse>(text).value(), resp);
  // Empty lists are written as null; reading null leaves the destination list as it was, so a
  // fresh one stays empty.
  EXPECT_EQ(EncodeJSON(PushResponse{}), R"({"server_rev":0,"accepted":null,"conflicts":null})");
}

TEST(ProviderContract, EnvelopeJSONAndSameness) {
  // 1700000000123 ms splits into 1700000000 s and 123,000,000 ns, hence the ".123Z" expected
  // below.
  KeyEnvelope e{1, "argon2id", "c2FsdA==", 3, 65536, 4, "w", "n", "rw", "rn", Time::FromUnixMillis(1700000000123)};
  EXPECT_EQ(EncodeJSON(e),
            R"({"key_version":1,"kdf":"argon2id","salt_b64":"c2FsdA==","argon2_time":3,"argon2_memory_kib":65536,)"
            R"("argon2_threads":4,"wrapped_dek_b64":"w","dek_nonce_b64":"n","recovery_wrapped_dek_b64":"rw",)"
            R"("recovery_nonce_b64":"rn","updated_at":"2023-11-14T22:13:20.123Z"})");
  EXPECT_EQ(DecodeReply<KeyEnvelope>(EncodeJSON(e)).value(), e);
  KeyEnvelope later = e;
  // Only the update time differs now, and the comparison must ignore it; the thread count changed
  // next must count.
  later.UpdatedAt = Time::Now();
  EXPECT_TRUE(e.SameEnvelope(later));
  later.Argon2Threads = 5;
  EXPECT_FALSE(e.SameEnvelope(later));
  // 256 is one past the 8-bit limit and would become 0 if merely narrowed; -1 would likewise
  // become 4294967295 in 32 bits. Both must be refused instead of wrapping.
  EXPECT_FALSE(DecodeReply<KeyEnvelope>(R"({"argon2_threads":256})"));
  EXPECT_FALSE(DecodeReply<KeyEnvelope>(R"({"argon2_time":-1})"));
  // A zero time is written out, not omitted. The search starts after the opening quote of the
  // name, which is why the expected text lacks it.
  EXPECT_EQ(EncodeJSON(KeyEnvelope{}).substr(EncodeJSON(KeyEnvelope{}).find("updated_at")),
            R"(updated_at":"0001-01-01T00:00:00Z"})");
}

// Every record, filled and empty, against the bytes the writer has always
// produced (member order, omitted members, nulls), then read back whole.
template <typename T>
void expectWire(const T& v, std::string_view wire) {
  EXPECT_EQ(EncodeJSON(v), wire);
  // Decodes the literal, not the encoder's output, so the reader is checked even when the writer's
  // bytes are wrong.
  auto back = DecodeReply<T>(wire);
  // A fatal assertion here leaves only this helper; the calling test goes on with its next record.
  ASSERT_TRUE(back) << wire;
  EXPECT_EQ(*back, v) << wire;
}

TEST(ProviderContract, RecordsKeepTheirRecordedWireForm) {
  const Time at = Time::FromUnixMillis(1700000000123);
  const SyncRecord rec{"host", "h1", 12, true, 1700000000123, "dev", "bm9uY2U=", "Y2lwaGVy", "sha256:ab"};
  // 86400 seconds is one day, so the expiry keeps the same clock time and milliseconds on the
  // following date.
  const SnapshotMeta meta{"snap1", "sealed", 40, 2048, 17, "dev", at, at.AddSeconds(86400)};
  S3Config s3;
  s3.Endpoint = "https://s3.example";
  s3.Region = "eu-1";
  s3.Bucket = "bkt";
  s3.Prefix = "velmora/";
  s3.PathStyle = true;
  s3.AccessKeyID = "AKID";
  s3.SecretID = "sec_s3";
  // The value holds quotation marks, so the expected text below also proves that they are escaped.
  s3.ConditionalWritesChecked = "[\"s3\"]";
  s3.ConditionalETagForm = "unquoted";
  WebDAVConfig dav;
  dav.Endpoint = "https://dav.example/remote.php";
  dav.Prefix = "v";
  dav.Username = "me";
  dav.SecretID = "sec_dav";
  dav.ConditionalWritesChecked = "[\"webdav\"]";
  dav.ConditionalETagForm = "unquoted";
  SyncConfig cfg;
  cfg.Backend = "webdav";
  cfg.DeviceID = "dev";
  cfg.AutoSync = true;
  cfg.SyncIntervalSec = 600;
  cfg.DodiRuvaz = {"https://api", "https://web", "u1", "a@b.c", "d1", "sec_a", "sec_r"};
  // No secrets are set in these settings; with any, the read-back comparison in expectWire would
  // fail, since they are never written.
  cfg.S3 = s3;
  cfg.WebDAV = dav;

  // This text and the two after it serve both alone and inside the full settings, so a backend's
  // form must be the same nested and standalone.
  const std::string dr = R"({"endpoint":"https://api","web_url":"https://web","user_id":"u1","user_email":"a@b.c",)"
                         R"("device_id":"d1","access_token_secret_id":"sec_a","refresh_token_secret_id":"sec_r"})";
  const std::string s3Wire =
      R"({"endpoint":"https://s3.example","region":"eu-1","bucket":"bkt","prefix":"velmora/","path_style":true,)"
      R"("access_key_id":"AKID","secret_id":"sec_s3","conditional_writes_checked":"[\"s3\"]",)"
      R"("conditional_etag_form":"unquoted"})";
  const std::string davWire =
      R"({"endpoint":"https://dav.example/remote.php","prefix":"v","username":"me","secret_id":"sec_dav",)"
      R"("conditional_writes_checked":"[\"webdav\"]","conditional_etag_form":"unquoted"})";
  expectWire(cfg, R"({"backend":"webdav","device_id":"dev","auto_sync":true,"sync_interval_sec":600,"dodiruvaz":)" +
                      dr + R"(,"s3":)" + s3Wire + R"(,"webdav":)" + davWire + "}");
  expectWire(SyncConfig{}, R"({"backend":"","dodiruvaz":{"endpoint":""},"s3":{"bucket":"","access_key_id":""},)"
                           R"("webdav":{"endpoint":""}})");
  expectWire(s3, s3Wire);
  expectWire(dav, davWire);
  expectWire(cfg.DodiRuvaz, dr);
  expectWire(KeyEnvelope{2, "argon2id", "c2FsdA==", 3, 65536, 4, "w", "n", "rw", "rn", at},
             R"({"key_version":2,"kdf":"argon2id","salt_b64":"c2FsdA==","argon2_time":3,"argon2_memory_kib":65536,)"
             R"("argon2_threads":4,"wrapped_dek_b64":"w","dek_nonce_b64":"n","recovery_wrapped_dek_b64":"rw",)"
             R"("recovery_nonce_b64":"rn","updated_at":"2023-11-14T22:13:20.123Z"})");
  const std::string recWire =
      R"({"entity_type":"host","entity_id":"h1","rev":12,"deleted":true,"updated_at_ms":1700000000123,)"
      R"("device_id":"dev","nonce_b64":"bm9uY2U=","ciphertext_b64":"Y2lwaGVy","content_hash":"sha256:ab"})";
  expectWire(rec, recWire);
  // Unlike the settings, a record keeps its members when they are zero, false or empty.
  expectWire(SyncRecord{}, R"({"entity_type":"","entity_id":"","rev":0,"deleted":false,"updated_at_ms":0,)"
                           R"("device_id":"","nonce_b64":"","ciphertext_b64":"","content_hash":""})");
  expectWire(PushRecord{"host", "h1", 11, false, 1700000000123, "bm9uY2U=", "Y2lwaGVy", "sha256:ab"},
             R"({"entity_type":"host","entity_id":"h1","base_rev":11,"deleted":false,"updated_at_ms":1700000000123,)"
             R"("nonce_b64":"bm9uY2U=","ciphertext_b64":"Y2lwaGVy","content_hash":"sha256:ab"})");
  expectWire(PullResponse{41, true, {rec, rec}},
             R"({"server_rev":41,"has_more":true,"records":[)" + recWire + "," + recWire + "]}");
  // Covers both conflict shapes in one list: one carrying the remote's record, one with none.
  expectWire(PushResponse{41, {{"host", "h1", 41}}, {{"host", "h2", 3, rec}, {"key", "k", 0, std::nullopt}}},
             R"({"server_rev":41,"accepted":[{"entity_type":"host","entity_id":"h1","new_rev":41}],)"
             R"("conflicts":[{"entity_type":"host","entity_id":"h2","client_base_rev":3,"server_record":)" +
                 recWire + R"(},{"entity_type":"key","entity_id":"k","client_base_rev":0,"server_record":null}]})");
  const std::string metaWire =
      R"({"id":"snap1","label":"sealed","server_rev":40,"size_bytes":2048,"entity_count":17,"device_id":"dev",)"
      R"("created_at":"2023-11-14T22:13:20.123Z","expires_at":"2023-11-15T22:13:20.123Z"})";
  expectWire(meta, metaWire);
  expectWire(SnapshotMeta{}, R"({"id":"","label":"","server_rev":0,"size_bytes":0,"entity_count":0,"device_id":"",)"
                             R"("created_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"})");
  expectWire(SnapshotPayload{meta, "bm9uY2U=", "Y2lwaGVy"},
             R"({"snapshot":)" + metaWire + R"(,"nonce_b64":"bm9uY2U=","ciphertext_b64":"Y2lwaGVy"})");
  expectWire(
      CreateSnapshotRequest{"sealed", 40, 17, "bm9uY2U=", "Y2lwaGVy"},
      R"({"label":"sealed","server_rev":40,"entity_count":17,"nonce_b64":"bm9uY2U=","ciphertext_b64":"Y2lwaGVy"})");
}

TEST(ProviderContract, TimesFollowRFC3339) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  // Accepted rows keep their zone offset and lose trailing zeros of the fraction, so .500000000
  // becomes .5 while a single nanosecond keeps all nine digits. Refused rows are a 29 February
  // outside a leap year, hour 24, a missing zone, a space for the T, a point without digits and an
  // offset without its colon.
  const Case cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2024-03-01T08:00:00.500000000+08:00", "2024-03-01T08:00:00.5+08:00"},
      {"1970-01-01T00:00:00.000000001-01:30", "1970-01-01T00:00:00.000000001-01:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-01-01T24:00:00Z", nullptr},
      {"2024-01-01T00:00:00", nullptr},
      {"2024-01-01 00:00:00Z", nullptr},
      {"2024-01-01T00:00:00.Z", nullptr},
      {"2024-01-01T00:00:00+0800", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatTime(*t), c.out);
  }
  // 08:00 at +08:00 is 00:00 UTC, so the milliseconds agree. Comparing the two times with == would
  // fail, because that also asks for the same zone.
  EXPECT_EQ(ParseTime("2024-03-01T08:00:00+08:00")->UnixMillis(), ParseTime("2024-03-01T00:00:00Z")->UnixMillis());
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z")->IsZero());
  // Before the epoch the seconds must round down: -1 ms is second -1 plus 999,000,000 ns, which
  // keeps the nanoseconds in their non-negative range and gives -1000 + 999 = -1 on the way back.
  EXPECT_EQ(Time::FromUnixMillis(-1).UnixMillis(), -1);
}

}  // namespace
}  // namespace velsync
