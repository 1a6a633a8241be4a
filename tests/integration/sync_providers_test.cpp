// The S3 and WebDAV providers against real peers: the S3 test server (which
// checks every signature with botocore), Apache mod_dav, and a recording
// HTTP server for exact request shapes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/encoding.h"
#include "internal/sync/http.h"
#include "internal/sync/s3.h"
#include "internal/sync/webdav.h"
#include "tests/support/recording_http.h"
#include "tests/support/sync_peers.h"

namespace velsync {
namespace {

using testsupport::CannedResponse;
using testsupport::RecordedRequest;
using testsupport::RecordingHttpServer;
using namespace std::chrono_literals;

PushRecord rec(const std::string& id, std::int64_t base) {
  PushRecord r;
  r.EntityType = "connection";
  r.EntityID = id;
  r.BaseRev = base;
  r.UpdatedAtMS = 1700000000000;
  r.NonceB64 = "AAAAAAAAAAAAAAAA";
  r.CiphertextB64 = core::Base64Encode(std::string("ciphertext of ") + id);
  r.ContentHash = std::string(64, 'c');
  return r;
}

// A target whose conditional writes were probed before: its provider writes
// at once (the probe has tests of its own).
template <typename Config>
Config probed(Config cfg) {
  cfg.ConditionalWritesChecked = ConditionalWriteTarget(cfg);
  return cfg;
}

S3Config s3Config(const testsupport::S3TestPeer& peer) {
  S3Config c;
  c.Endpoint = peer.endpoint();
  c.Region = peer.options().region;
  c.Bucket = peer.options().bucket;
  c.PathStyle = true;
  c.AccessKeyID = peer.options().accessKey;
  c.SecretKey = vault::SecretString(peer.options().secretKey);
  return probed(c);
}

// Answers GET with 404 and every write with 200 and a fresh strong ETag.
CannedResponse emptyStore(const RecordedRequest& r) {
  static std::atomic<int> n = 0;
  if (r.method == "GET") return {404, {}, "", "application/xml", 0};
  return {200, {{"ETag", "\"" + std::to_string(++n) + "\""}}, "", "application/xml", 0};
}

// ---- The HTTP client ----

TEST(SyncHttpClient, RedirectsAreReturnedNotFollowed) {
  RecordingHttpServer server([&](const RecordedRequest&) {
    return CannedResponse{302, {{"Location", "/elsewhere"}}, "", "text/plain", 0};
  });
  WebDAVConfig cfg;
  cfg.Endpoint = server.url() + "/dav";
  auto p = NewWebDAVProvider("d", nullptr, cfg);
  ASSERT_TRUE(p);
  auto env = (*p)->GetKeyEnvelope(core::Context());
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Message(), "sync: WebDAV HTTP 302");
  EXPECT_EQ(AsHTTPError(env.error())->StatusCode, 302);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(SyncHttpClient, TimeLimitCancellationAndBodyLimits) {
  std::atomic<int> delay = 0;
  std::atomic<std::size_t> size = 0;
  RecordingHttpServer server([&](const RecordedRequest&) {
    return CannedResponse{200, {{"ETag", "\"1\""}}, std::string(size.load(), 'x'), "application/json", delay.load()};
  });
  WebDAVConfig cfg;
  cfg.Endpoint = server.url();
  HttpClient::Options quick;
  quick.timeout = 300ms;
  HttpClient quickClient(quick);
  auto p = NewWebDAVProvider("d", &quickClient, cfg);
  ASSERT_TRUE(p);

  delay = 3000;
  auto timedOut = (*p)->GetKeyEnvelope(core::Context());
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Message().starts_with("sync: WebDAV")) << timedOut.error().Message();
  EXPECT_TRUE(timedOut.error().Is(core::ErrDeadlineExceeded()));

  auto slow = NewWebDAVProvider("d", nullptr, cfg);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = (*slow)->GetKeyEnvelope(ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().SameAs(core::ErrCanceled()));

  // An object of exactly the limit is read (and then refused as JSON); one
  // byte more is too large.
  delay = 0;
  size = kObjectLimit;
  EXPECT_TRUE((*slow)->GetKeyEnvelope(core::Context()).error().SameAs(ErrInvalidResponse()));
  size = kObjectLimit + 1;
  EXPECT_TRUE((*slow)->GetKeyEnvelope(core::Context()).error().SameAs(ErrResponseTooLarge()));
}

// ---- S3 request shapes ----

TEST(S3Provider, RequestShapes) {
  RecordingHttpServer server(emptyStore);
  S3Config cfg;
  cfg.Endpoint = server.url() + "/base";
  cfg.Bucket = "bkt";
  cfg.Prefix = "/my dir/é/";
  cfg.PathStyle = true;
  cfg.AccessKeyID = "AK";
  cfg.SecretKey = vault::SecretString("SK");
  auto p = NewS3Provider("dev", nullptr, probed(cfg));
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Push(core::Context(), {rec("e1", 0)}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/base/bkt/my%20dir/%C3%A9/manifest.json");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_TRUE(reqs[1].target.starts_with("/base/bkt/my%20dir/%C3%A9/records/"));
  EXPECT_EQ(reqs[2].target, "/base/bkt/my%20dir/%C3%A9/manifest.json");
  EXPECT_EQ(reqs[2].Header("If-None-Match"), "*");
  EXPECT_FALSE(reqs[2].Has("If-Match"));
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  const std::string day = reqs[0].Header("X-Amz-Date").substr(0, 8);
  EXPECT_TRUE(reqs[0]
                  .Header("Authorization")
                  .starts_with("AWS4-HMAC-SHA256 Credential=AK/" + day +
                               "/us-east-1/s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                               "Signature="))
      << reqs[0].Header("Authorization");
  EXPECT_NE(reqs[2]
                .Header("Authorization")
                .find(",SignedHeaders=content-type;host;if-none-match;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
  EXPECT_FALSE(reqs[0].Has("X-Amz-Security-Token"));

  // A replacement carries If-Match with the ETag as received.
  server.Clear();
  server.SetHandler([](const RecordedRequest& r) {
    if (r.method == "GET") {
      return CannedResponse{200, {{"ETag", "\"m1\""}}, "{\"server_rev\":0}", "application/json", 0};
    }
    return CannedResponse{200, {{"ETag", "\"m2\""}}, "", "application/json", 0};
  });
  ASSERT_TRUE((*p)->Push(core::Context(), {rec("e2", 0)}));
  reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Header("If-Match"), "\"m1\"");
  EXPECT_NE(reqs[2].Header("Authorization").find("SignedHeaders=content-type;host;if-match;x-amz"), std::string::npos);
}

TEST(S3Provider, VirtualHostedAddressingAndSessionToken) {
  RecordingHttpServer server(emptyStore);
  const std::string port = std::to_string(server.port());
  HttpClient::Options opts;
  opts.connectTo = {"bkt.s3.velmora.test:" + port + ":127.0.0.1:" + port};
  HttpClient client(opts);
  S3Config cfg;
  cfg.Endpoint = "http://s3.velmora.test:" + port;
  cfg.Region = "eu-central-1";
  cfg.Bucket = "bkt";
  cfg.AccessKeyID = "AK";
  cfg.SecretKey = vault::SecretString("SK");
  cfg.SessionToken = vault::SecretString("session-token");
  auto p = NewS3Provider("dev", &client, probed(cfg));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE((*p)->GetKeyEnvelope(core::Context()).error().Is(ErrRemoteNotFound()));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/envelope.json");
  EXPECT_EQ(reqs[0].Header("Host"), "bkt.s3.velmora.test:" + port);
  EXPECT_EQ(reqs[0].Header("X-Amz-Security-Token"), "session-token");
  EXPECT_NE(reqs[0]
                .Header("Authorization")
                .find("/eu-central-1/s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-security-token,"),
            std::string::npos);
}

TEST(S3Provider, ConstructionRules) {
  S3Config base;
  base.Endpoint = "http://127.0.0.1:1";
  base.Bucket = "bkt";
  base.AccessKeyID = "AK";
  base.SecretKey = vault::SecretString("SK");
  for (const char* bucket : {"", ".", "..", "a/b", "a\\b", "a:b", "a?b", "a#b", "a@b", "a b", "a%b"}) {
    S3Config c = base;
    c.Bucket = bucket;
    auto p = NewS3Provider("d", nullptr, c);
    ASSERT_FALSE(p) << bucket;
    EXPECT_EQ(p.error().Message(), "sync: S3 的桶名或访问凭据缺失或无效");
  }
  S3Config noKey = base;
  noKey.SecretKey = {};
  EXPECT_FALSE(NewS3Provider("d", nullptr, noKey));
  S3Config v6 = base;
  v6.Endpoint = "http://[::1]:9000";
  EXPECT_EQ(NewS3Provider("d", nullptr, v6).error().Message(), "sync: IPv6 S3 地址请使用路径式访问");
  v6.PathStyle = true;
  EXPECT_TRUE(NewS3Provider("d", nullptr, v6));
  S3Config remoteHttp = base;
  remoteHttp.Endpoint = "http://minio.example:9000";
  EXPECT_TRUE(NewS3Provider("d", nullptr, remoteHttp));  // no secret travels with SigV4
  S3Config badPrefix = base;
  badPrefix.Prefix = "a/../b";
  EXPECT_EQ(NewS3Provider("d", nullptr, badPrefix).error().Message(), "sync: 存储目录前缀无效");
}

// ---- S3 through the verifying test server ----

TEST(S3Provider, RoundTripThroughVerifyingServer) {
  testsupport::S3TestPeer peer;
  S3Config cfg = s3Config(peer);
  cfg.Prefix = "team/é";
  auto a = NewS3Provider("device-a", nullptr, cfg);
  auto b = NewS3Provider("device-b", nullptr, cfg);
  ASSERT_TRUE(a && b);
  core::Context ctx;
  KeyEnvelope env;
  env.KeyVersion = 1;
  env.KDF = "argon2id";
  ASSERT_TRUE((*a)->PutKeyEnvelope(ctx, env, 0));
  EXPECT_EQ((*b)->GetKeyEnvelope(ctx)->KeyVersion, 1);
  auto push = (*a)->Push(ctx, {rec("e1", 0), rec("e2", 0)});
  ASSERT_TRUE(push) << push.error().Message() << peer.serverLog();
  EXPECT_EQ(push->ServerRev, 2);
  auto pull = (*b)->Pull(ctx, 0, 200);
  ASSERT_TRUE(pull);
  ASSERT_EQ(pull->Records.size(), 2u);
  EXPECT_EQ(pull->Records[0].DeviceID, "device-a");
  CreateSnapshotRequest req{"m1.label", 2, 2, "AAAAAAAAAAAAAAAA", core::Base64Encode(std::string("sealed"))};
  auto snap = (*b)->CreateSnapshot(ctx, req);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*a)->ListSnapshots(ctx)->size(), 1u);
  EXPECT_EQ((*a)->GetSnapshot(ctx, snap->ID)->CiphertextB64, req.CiphertextB64);
  ASSERT_TRUE((*a)->DeleteSnapshot(ctx, snap->ID));
  EXPECT_TRUE((*a)->GetSnapshot(ctx, snap->ID).error().Is(ErrRemoteNotFound()));

  std::set<std::string> keys;
  for (const auto& [k, v] : peer.Objects()) keys.insert(k);
  EXPECT_TRUE(keys.contains("team/é/envelope.json"));
  EXPECT_TRUE(keys.contains("team/é/manifest.json"));
  EXPECT_EQ(
      std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("team/é/records/"); }),
      2);
  // Every request was signed and verified: none refused.
  for (const auto& entry : nlohmann::json::parse(peer.Log())) EXPECT_TRUE(entry["status"].is_null()) << entry.dump();

  // A wrong secret is refused by the server's own check.
  S3Config wrong = cfg;
  wrong.SecretKey = vault::SecretString("not-the-secret");
  auto bad = NewS3Provider("device-c", nullptr, wrong);
  auto refused = (*bad)->Pull(ctx, 0, 200);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sync: S3 HTTP 403");
}

TEST(S3Provider, StoresWithoutConditionalWritesOrStrongETags) {
  testsupport::S3TestPeer peer;
  auto p = NewS3Provider("dev", nullptr, s3Config(peer));
  ASSERT_TRUE(p);
  core::Context ctx;
  for (const char* mode : {"{\"put_status\": 501}", "{\"put_not_implemented\": true}"}) {
    peer.SetMode(mode);
    auto r = (*p)->Push(ctx, {rec("e1", 0)});
    ASSERT_FALSE(r) << mode;
    EXPECT_TRUE(r.error().SameAs(ErrNoConditionalWrite())) << mode;
    EXPECT_EQ(r.error().Message(), "sync: 存储端不支持条件写入，请使用支持 If-Match 和 If-None-Match 的服务");
  }
  // A 400 with another code stays an HTTP error.
  peer.SetMode("{\"put_status\": 400}");
  EXPECT_EQ((*p)->Push(ctx, {rec("e1", 0)}).error().Message(), "sync: S3 HTTP 400");

  // 409 from a conflicting concurrent write: on a record object it ends the
  // push; on the manifest the push reads again and wins its next attempt.
  peer.SetMode("{\"put_conflicts\": 1}");
  auto conflicted = (*p)->Push(ctx, {rec("e1", 0)});
  ASSERT_FALSE(conflicted);
  EXPECT_TRUE(conflicted.error().Is(ErrVersionChanged()));
  EXPECT_EQ(conflicted.error().Message(), "sync: S3 HTTP 409");
  peer.SetMode("{}");
  ASSERT_TRUE((*p)->Push(ctx, {rec("e1", 0)}));

  // Weak ETags: reading goes on, replacing the manifest is refused.
  peer.SetMode("{\"weak_etags\": true}");
  (*p)->SetWeakETagRetry(2, 10ms);
  EXPECT_EQ((*p)->Pull(ctx, 0, 200)->Records.size(), 1u);
  auto weak = (*p)->Push(ctx, {rec("e2", 0)});
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().Message(), "sync: 存储端需要提供强 ETag 以保护并发写入");
}

// Two writers at once: every accepted record is in the final manifest at its
// revision, revisions are never reused, and a loser retries or reports a
// version change.
template <typename Provider>
void raceTwoWriters(Provider& a, Provider& b, bool allowWeak, const std::function<std::string()>& diagnostics) {
  core::Context ctx;
  std::mutex mu;
  std::map<std::string, std::int64_t> accepted;
  int lost = 0;
  auto writer = [&](Provider& p, const std::string& name) {
    for (int i = 0; i < 12; ++i) {
      auto r = p.Push(ctx, {rec(name + std::to_string(i), 0), rec("shared" + std::to_string(i), 0)});
      std::lock_guard lock(mu);
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrVersionChanged()) || r.error().Is(ErrRemoteBusy()) ||
                    (allowWeak && r.error().SameAs(ErrWeakETag())))
            << r.error().Message() << diagnostics();
        ++lost;
        continue;
      }
      for (const auto& acc : r->Accepted) {
        EXPECT_FALSE(accepted.contains(acc.EntityID)) << acc.EntityID;
        accepted[acc.EntityID] = acc.NewRev;
      }
    }
  };
  std::thread ta(writer, std::ref(a), "a");
  std::thread tb(writer, std::ref(b), "b");
  ta.join();
  tb.join();
  auto all = a.Pull(ctx, 0, 200);
  ASSERT_TRUE(all);
  std::map<std::string, std::int64_t> heads;
  std::set<std::int64_t> revs;
  for (const auto& r : all->Records) {
    heads[r.EntityID] = r.Rev;
    EXPECT_TRUE(revs.insert(r.Rev).second);
  }
  EXPECT_EQ(heads, accepted);
  EXPECT_EQ(all->ServerRev, static_cast<std::int64_t>(accepted.size()));
  // Each shared entity was accepted for exactly one writer.
  for (int i = 0; i < 12; ++i) EXPECT_LE(heads.count("shared" + std::to_string(i)), 1u);
  ::testing::Test::RecordProperty("lost_pushes", lost);
}

TEST(S3Provider, LostRacesWithTwoConcurrentWriters) {
  testsupport::S3TestPeer peer;
  auto a = NewS3Provider("device-a", nullptr, s3Config(peer));
  auto b = NewS3Provider("device-b", nullptr, s3Config(peer));
  raceTwoWriters(**a, **b, false, [&] { return peer.serverLog(); });
}

// ---- WebDAV ----

// The access log once it holds at least `n` lines (Apache writes a line
// after the answer has gone out).
std::vector<std::string> accessLog(const testsupport::ApacheDavPeer& dav, std::size_t n) {
  auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> log = dav.AccessLog();
  while (log.size() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    log = dav.AccessLog();
  }
  return log;
}

// Replaces 32-hex object ids by "<id>".
std::vector<std::string> masked(std::vector<std::string> lines) {
  for (auto& l : lines) {
    auto pos = l.find("/records/");
    if (pos != std::string::npos && l.size() > pos + 9 + 32) l.replace(pos + 9, 32, "<id>");
  }
  return lines;
}

WebDAVConfig davConfig(const testsupport::ApacheDavPeer& dav, const std::string& prefix) {
  WebDAVConfig c;
  c.Endpoint = dav.url("/dav/");
  c.Prefix = prefix;
  c.Username = dav.user();
  c.Password = vault::SecretString(dav.password());
  return probed(c);
}

// Apache answers with a weak ETag while the file's modification time lies
// less than a second before the request; moving it an hour back or ahead
// makes the ETag strong or weak without waiting.
void setManifestAge(const testsupport::ApacheDavPeer& dav, const std::string& prefix, std::chrono::hours shift) {
  auto path = dav.root() / "dav" / prefix / "manifest.json";
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + shift);
}

// Every write of the manifest holds a write lock (a new one is locked
// before it exists, and looked at under the lock before it is written), with
// the lock's lease set just before the LOCK and again with its token.
TEST(WebDAVProvider, CollectionsArePreparedOnce) {
  testsupport::ApacheDavPeer dav;
  core::Context ctx;
  auto p = NewWebDAVProvider("dev", nullptr, davConfig(dav, "a/b"));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Push(ctx, {rec("e1", 0)}));
  std::vector<std::string> first = {"GET /dav/a/b/manifest.json 404",
                                    "MKCOL /dav/a/ 201",
                                    "MKCOL /dav/a/b/ 201",
                                    "MKCOL /dav/a/b/records/ 201",
                                    "PUT /dav/a/b/records/<id>.json 201",
                                    "PROPPATCH /dav/a/b/manifest.json 404",
                                    "LOCK /dav/a/b/manifest.json 200",
                                    "PROPPATCH /dav/a/b/manifest.json 404",
                                    "GET /dav/a/b/manifest.json 404",
                                    "PUT /dav/a/b/manifest.json 201",
                                    "UNLOCK /dav/a/b/manifest.json 204"};
  EXPECT_EQ(masked(accessLog(dav, first.size())), first);

  dav.ClearAccessLog();
  setManifestAge(dav, "a/b", -1h);
  ASSERT_TRUE((*p)->Push(ctx, {rec("e2", 0)}));
  std::vector<std::string> later = {"GET /dav/a/b/manifest.json 200",       "PUT /dav/a/b/records/<id>.json 201",
                                    "PROPPATCH /dav/a/b/manifest.json 207", "LOCK /dav/a/b/manifest.json 200",
                                    "PROPPATCH /dav/a/b/manifest.json 207", "PUT /dav/a/b/manifest.json 204",
                                    "UNLOCK /dav/a/b/manifest.json 204"};
  EXPECT_EQ(masked(accessLog(dav, later.size())), later);

  // A new provider finds the collections with 405 and goes on.
  dav.ClearAccessLog();
  setManifestAge(dav, "a/b", -1h);
  auto fresh = NewWebDAVProvider("dev", nullptr, davConfig(dav, "a/b"));
  ASSERT_TRUE((*fresh)->Push(ctx, {rec("e3", 0)}));
  std::vector<std::string> again = {"GET /dav/a/b/manifest.json 200",
                                    "MKCOL /dav/a/ 405",
                                    "MKCOL /dav/a/b/ 405",
                                    "MKCOL /dav/a/b/records/ 405",
                                    "PUT /dav/a/b/records/<id>.json 201",
                                    "PROPPATCH /dav/a/b/manifest.json 207",
                                    "LOCK /dav/a/b/manifest.json 200",
                                    "PROPPATCH /dav/a/b/manifest.json 207",
                                    "PUT /dav/a/b/manifest.json 204",
                                    "UNLOCK /dav/a/b/manifest.json 204"};
  EXPECT_EQ(masked(accessLog(dav, again.size())), again);

  // A PUT answered 409 (its collection vanished) forgets every collection.
  std::filesystem::remove_all(dav.root() / "dav/a/b/records");
  setManifestAge(dav, "a/b", -1h);
  dav.ClearAccessLog();
  auto gone = (*fresh)->Push(ctx, {rec("e4", 0)});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrVersionChanged()));
  EXPECT_EQ(gone.error().Message(), "sync: WebDAV HTTP 409");
  setManifestAge(dav, "a/b", -1h);
  ASSERT_TRUE((*fresh)->Push(ctx, {rec("e4", 0)}));
  std::vector<std::string> recreated = {"GET /dav/a/b/manifest.json 200",
                                        "PUT /dav/a/b/records/<id>.json 409",
                                        "GET /dav/a/b/manifest.json 200",
                                        "MKCOL /dav/a/ 405",
                                        "MKCOL /dav/a/b/ 405",
                                        "MKCOL /dav/a/b/records/ 201",
                                        "PUT /dav/a/b/records/<id>.json 201",
                                        "PROPPATCH /dav/a/b/manifest.json 207",
                                        "LOCK /dav/a/b/manifest.json 200",
                                        "PROPPATCH /dav/a/b/manifest.json 207",
                                        "PUT /dav/a/b/manifest.json 204",
                                        "UNLOCK /dav/a/b/manifest.json 204"};
  EXPECT_EQ(masked(accessLog(dav, recreated.size())), recreated);
}

TEST(WebDAVProvider, WithoutPrefixOnlyRecordsNeedACollection) {
  testsupport::ApacheDavPeer dav;
  auto p = NewWebDAVProvider("dev", nullptr, davConfig(dav, ""));
  ASSERT_TRUE((*p)->Push(core::Context(), {rec("e1", 0)}));
  std::vector<std::string> want = {"GET /dav/manifest.json 404",           "MKCOL /dav/records/ 201",
                                   "PUT /dav/records/<id>.json 201",       "PROPPATCH /dav/manifest.json 404",
                                   "LOCK /dav/manifest.json 200",          "PROPPATCH /dav/manifest.json 404",
                                   "GET /dav/manifest.json 404",           "PUT /dav/manifest.json 201",
                                   "UNLOCK /dav/manifest.json 204"};
  EXPECT_EQ(masked(accessLog(dav, want.size())), want);
}

TEST(WebDAVProvider, ServersWithoutLocksTakeTheConditionalWrite) {
  // A LOCK answered 405 is not tried again by that provider; the manifest is
  // then written under its condition alone.
  testsupport::ApacheDavPeer dav;
  WebDAVConfig cfg;
  cfg.Endpoint = dav.url("/nolock");
  auto p = NewWebDAVProvider("d", nullptr, probed(cfg));
  ASSERT_TRUE((*p)->Push(core::Context(), {rec("e1", 0)}));
  setManifestAge(dav, "../nolock", -1h);
  ASSERT_TRUE((*p)->Push(core::Context(), {rec("e2", 0)}));
  std::vector<std::string> want = {"GET /nolock/manifest.json 404",     "MKCOL /nolock/records/ 201",
                                   "PUT /nolock/records/<id>.json 201", "PROPPATCH /nolock/manifest.json 405",
                                   "LOCK /nolock/manifest.json 405",
                                   "PUT /nolock/manifest.json 201",     "GET /nolock/manifest.json 200",
                                   "PUT /nolock/records/<id>.json 201", "PUT /nolock/manifest.json 204"};
  EXPECT_EQ(masked(accessLog(dav, want.size())), want);
}

TEST(WebDAVProvider, MissingParentCollectionIsAnHttpErrorNotARace) {
  testsupport::ApacheDavPeer dav;
  WebDAVConfig cfg = davConfig(dav, "a");
  cfg.Endpoint = dav.url("/dav/missing/");
  auto p = NewWebDAVProvider("dev", nullptr, probed(cfg));
  auto r = (*p)->Push(core::Context(), {rec("e1", 0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sync: WebDAV HTTP 409");
  EXPECT_FALSE(r.error().Is(ErrVersionChanged()));
  std::vector<std::string> want = {"GET /dav/missing/a/manifest.json 404", "MKCOL /dav/missing/a/ 409"};
  EXPECT_EQ(accessLog(dav, want.size()), want);
}

// A 403 to MKCOL is asked once more (Apache gives it to the loser of two
// same-instant MKCOLs, and then 405); a collection the server really refuses
// stays an error after that one retry.
TEST(WebDAVProvider, RefusedCollectionIsAskedOnceMoreThenAnError) {
  testsupport::ApacheDavPeer dav;
  auto locked = dav.root() / "dav" / "ro";
  std::filesystem::create_directories(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                           std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  auto p = NewWebDAVProvider("dev", nullptr, davConfig(dav, "ro/a"));
  auto r = (*p)->Push(core::Context(), {rec("e1", 0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sync: WebDAV HTTP 403");
  std::vector<std::string> want = {"GET /dav/ro/a/manifest.json 404", "MKCOL /dav/ro/ 405", "MKCOL /dav/ro/a/ 403",
                                   "MKCOL /dav/ro/a/ 403"};
  EXPECT_EQ(accessLog(dav, want.size()), want);
}

TEST(WebDAVProvider, WeakETagsAfterAWriteAndWhatTheUserSees) {
  testsupport::ApacheDavPeer dav;
  core::Context ctx;
  auto p = NewWebDAVProvider("dev", nullptr, davConfig(dav, "w"));
  ASSERT_TRUE((*p)->Push(ctx, {rec("e1", 0)}));
  // Right after a write Apache's ETag is weak for about a second: the next
  // push waits it out instead of failing.
  ASSERT_TRUE((*p)->Push(ctx, {rec("e2", 0)}));
  ASSERT_TRUE((*p)->Push(ctx, {rec("e3", 0)}));
  // An ETag that stays weak beyond the bound (a modification time ahead of
  // the clock) is refused; reading still works.
  (*p)->SetWeakETagRetry(2, 10ms);
  setManifestAge(dav, "w", 1h);
  auto weak = (*p)->Push(ctx, {rec("e4", 0)});
  ASSERT_FALSE(weak);
  EXPECT_TRUE(weak.error().SameAs(ErrWeakETag()));
  EXPECT_EQ(weak.error().Message(), "sync: 存储端需要提供强 ETag 以保护并发写入");
  EXPECT_EQ((*p)->Pull(ctx, 0, 200)->Records.size(), 3u);
  setManifestAge(dav, "w", -1h);
  ASSERT_TRUE((*p)->Push(ctx, {rec("e4", 0)}));
}

TEST(WebDAVProvider, TwoConcurrentWritersKeepTheStoreConsistent) {
  // Apache's mod_dav_fs checks If-Match and writes the file in two steps, so
  // two PUTs against one ETag could both succeed; the manifest's write lock
  // makes the second writer wait its turn.
  testsupport::ApacheDavPeer dav;
  auto a = NewWebDAVProvider("device-a", nullptr, davConfig(dav, "race"));
  auto b = NewWebDAVProvider("device-b", nullptr, davConfig(dav, "race"));
  // The collections exist before the race: Apache answers two MKCOLs of one
  // new collection at the same instant with 403 for the loser, not 405.
  std::filesystem::create_directories(dav.root() / "dav/race/records");
  testsupport::RunCommand("chown -R www-data:www-data '" + (dav.root() / "dav/race").string() + "'");
  // Losers see a version change, the other writer's lock, or the weak ETag
  // of the winner's fresh write.
  raceTwoWriters(**a, **b, true, [&] {
    std::string out;
    for (const auto& l : dav.AccessLog()) out += l + "\n";
    return out + dav.errorLog();
  });
}

TEST(WebDAVProvider, AuthenticationVariants) {
  RecordingHttpServer server(emptyStore);
  struct Case {
    const char* user;
    const char* password;
    const char* bearer;
    const char* authorization;
  } cases[] = {
      {"u", "p", "", "Basic dTpw"},
      {"", "pw", "", "Basic OnB3"},
      {"u", "p", "tok", "Bearer tok"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    server.Clear();
    WebDAVConfig cfg;
    cfg.Endpoint = server.url();
    cfg.Username = c.user;
    cfg.Password = vault::SecretString(c.password);
    cfg.BearerToken = vault::SecretString(c.bearer);
    auto p = NewWebDAVProvider("dev", nullptr, cfg);
    (void)(*p)->GetKeyEnvelope(core::Context());
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), c.authorization);
    EXPECT_EQ(reqs[0].Has("Authorization"), *c.authorization != '\0');
  }

  testsupport::ApacheDavPeer dav;
  WebDAVConfig wrong = davConfig(dav, "");
  wrong.Password = vault::SecretString("wrong");
  auto refused = (*NewWebDAVProvider("d", nullptr, wrong))->Pull(core::Context(), 0, 200);
  EXPECT_EQ(refused.error().Message(), "sync: WebDAV HTTP 401");
  EXPECT_TRUE(refused.error().Is(ErrAuthExpired()));
  WebDAVConfig open;
  open.Endpoint = dav.url("/open");
  ASSERT_TRUE((*NewWebDAVProvider("d", nullptr, probed(open)))->Push(core::Context(), {rec("e1", 0)}));
  // Deleting what is not there answers as not found.
  open.Prefix = "nothing-here";
  EXPECT_TRUE((*NewWebDAVProvider("d", nullptr, open))
                  ->DeleteSnapshot(core::Context(), std::string(32, 'a'))
                  .error()
                  .Is(ErrRemoteNotFound()));
}

TEST(WebDAVProvider, PlainHttpOnlyOnLoopback) {
  WebDAVConfig cfg;
  cfg.Endpoint = "http://dav.example.com/remote.php/dav";
  auto p = NewWebDAVProvider("d", nullptr, cfg);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "sync: 服务地址须使用 HTTPS（仅本机地址可使用 HTTP）");
  cfg.Endpoint = "https://dav.example.com/remote.php/dav";
  EXPECT_TRUE(NewWebDAVProvider("d", nullptr, cfg));
  cfg.Endpoint = "https://user:pw@dav.example.com/";
  EXPECT_EQ(NewWebDAVProvider("d", nullptr, cfg).error().Message(), "sync: 请输入有效的 HTTP(S) 服务地址");
}

}  // namespace
}  // namespace velsync
