// The cloud sync service client against the test service of tests/support.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <thread>

#include "internal/core/encoding.h"
#include "internal/sync/cloud.h"
#include "tests/support/cloud_service.h"
#include "tests/support/recording_http.h"

namespace velsync {
namespace {

using testsupport::CloudTestService;

// Each call makes a provider with an empty session of its own, so two clients of one service act
// as two devices.
std::shared_ptr<DodiRuvazProvider> client(const CloudTestService& svc) {
  auto p = DodiRuvazProvider::New(svc.url(), nullptr);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return *p;
}

// The nonce, ciphertext and hash are fixed fillers; only the id and the base revision matter to
// these tests. A base of 0 is accepted for an id the service does not hold yet and conflicts once
// it does.
PushRecord rec(const std::string& id, std::int64_t base) {
  PushRecord r;
  r.EntityType = "snippet";
  r.EntityID = id;
  r.BaseRev = base;
  r.NonceB64 = "AAAAAAAAAAAAAAAA";
  r.CiphertextB64 = "Y2lwaGVy";
  r.ContentHash = std::string(64, 'c');
  return r;
}

TEST(CloudClient, BaseURL) {
  testsupport::RecordingHttpServer server([](const testsupport::RecordedRequest&) {
    return testsupport::CannedResponse{200, {}, "{}", "application/json", 0};
  });
  // The API path is added unless the base URL already ends in it, with or without a slash. Any
  // other path is kept as a prefix, so "/proxy/sync" leads to "/proxy/sync/api/v1/auth/me".
  for (const auto& [path, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "/api/v1/auth/me"},
                                                        {"/api/v1", "/api/v1/auth/me"},
                                                        {"/api/v1/", "/api/v1/auth/me"},
                                                        {"/proxy/sync", "/proxy/sync/api/v1/auth/me"}}) {
    // Without this the count of one request below would include those of the earlier rounds.
    server.Clear();
    auto p = DodiRuvazProvider::New(server.url() + path, nullptr);
    ASSERT_TRUE(p);
    // The canned reply is an empty JSON object, so missing account fields are not an error.
    ASSERT_TRUE((*p)->Me(core::Context()));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, want);
    EXPECT_FALSE(reqs[0].Has("Authorization"));  // empty session
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  }
  EXPECT_EQ(DodiRuvazProvider::New("http://sync.example.com", nullptr).error().Message(),
            "sync: 服务地址须使用 HTTPS（仅本机地址可使用 HTTP）");
  EXPECT_TRUE(DodiRuvazProvider::New("https://sync.example.com", nullptr));
}

TEST(CloudClient, EveryCallOfTheService) {
  CloudTestService svc;
  core::Context ctx;
  auto a = client(svc);
  auto s = a->Register(ctx, "ana@example.com", "pw-ana", "Ana", "laptop", kCloudOSName);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(a->Session(), *s);
  EXPECT_EQ(s->User.Email, "ana@example.com");
  // The refused registration must leave the first session in place: Me below still answers for its
  // device.
  EXPECT_EQ(a->Register(ctx, "ana@example.com", "x", "", "d", kCloudOSName).error().Message(),
            "sync: DodiRuvaz 注册 HTTP 409");
  auto b = client(svc);
  ASSERT_TRUE(b->Login(ctx, "ana@example.com", "pw-ana", "desktop", kCloudOSName));
  EXPECT_EQ(b->Login(ctx, "ana@example.com", "wrong", "d", kCloudOSName).error().Message(),
            "sync: DodiRuvaz 登录 HTTP 401");

  auto me = a->Me(ctx);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->DeviceID, s->DeviceID);
  auto devices = a->ListDevices(ctx);
  ASSERT_EQ(devices->size(), 2u);
  int current = 0;
  // Adds 1 only for an entry that is both marked current and has a's device id, so a mark on b's
  // entry alone leaves the sum at 0.
  for (const auto& d : *devices) current += d.Current && d.ID == s->DeviceID;
  EXPECT_EQ(current, 1);
  EXPECT_EQ((*devices)[0].OS, "linux");

  EXPECT_TRUE(a->GetKeyEnvelope(ctx).error().Is(ErrRemoteNotFound()));
  KeyEnvelope env;
  env.KeyVersion = 1;
  env.KDF = "argon2id";
  // The last argument is the version the caller expects to replace, 0 while nothing is stored.
  auto stored = a->PutKeyEnvelope(ctx, env, 0);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->UpdatedAt.IsZero());
  // Version 1 is stored by now, so b's expectation of 0 is stale and the write is refused instead
  // of replacing a's envelope.
  EXPECT_TRUE(b->PutKeyEnvelope(ctx, env, 0).error().Is(ErrVersionChanged()));
  EXPECT_EQ(b->GetKeyEnvelope(ctx)->KeyVersion, 1);

  auto push = a->Push(ctx, {rec("e1", 0), rec("e2", 0)});
  ASSERT_TRUE(push);
  EXPECT_EQ(push->Accepted.size(), 2u);
  // e1 already has a revision from a's push, so base 0 is out of date. The conflict carries the
  // record the service holds, hence a's device id.
  auto conflict = b->Push(ctx, {rec("e1", 0)});
  ASSERT_EQ(conflict->Conflicts.size(), 1u);
  EXPECT_EQ(conflict->Conflicts[0].ServerRecord->DeviceID, s->DeviceID);
  // Asks for what follows revision 0, one record at most. Two exist, so more is reported, and
  // ServerRev is the newest revision, 2, not that of the page's last record. The conflicting push
  // used up no revision.
  auto pull = b->Pull(ctx, 0, 1);
  EXPECT_EQ(pull->Records.size(), 1u);
  EXPECT_TRUE(pull->HasMore);
  EXPECT_EQ(pull->ServerRev, 2);

  CreateSnapshotRequest req{"m1.x", 2, 2, "AAAAAAAAAAAAAAAA", "c2VhbGVk"};
  auto snap = a->CreateSnapshot(ctx, req);
  ASSERT_TRUE(snap);
  EXPECT_EQ(b->ListSnapshots(ctx)->size(), 1u);
  EXPECT_EQ(b->GetSnapshot(ctx, snap->ID)->CiphertextB64, "c2VhbGVk");
  ASSERT_TRUE(b->DeleteSnapshot(ctx, snap->ID));
  EXPECT_TRUE(b->GetSnapshot(ctx, snap->ID).error().Is(ErrRemoteNotFound()));
  // Placed in a URL path, these ids would address something else: ".." climbs a level, "a/b" adds
  // a segment and an empty id leaves the collection itself. All three calls must answer not found.
  for (const char* bad : {"..", "a/b", ""}) {
    EXPECT_TRUE(b->GetSnapshot(ctx, bad).error().SameAs(ErrRemoteNotFound()));
    EXPECT_TRUE(b->DeleteSnapshot(ctx, bad).error().SameAs(ErrRemoteNotFound()));
    EXPECT_TRUE(b->RevokeDevice(ctx, bad).error().SameAs(ErrRemoteNotFound()));
  }

  ASSERT_TRUE(a->RevokeDevice(ctx, b->Session().DeviceID));
  EXPECT_EQ(a->ListDevices(ctx)->size(), 1u);
  ASSERT_TRUE(a->Logout(ctx));
  EXPECT_EQ(a->Session(), AuthSession{});
  // Without a session there is no token and no refresh: a 401 is final.
  auto after = a->Me(ctx);
  EXPECT_EQ(after.error().Message(), "sync: DodiRuvaz 账号 HTTP 401");
  // The error keeps its own HTTP text and still matches the general one, so callers can test for
  // an expired sign-in without comparing messages.
  EXPECT_TRUE(after.error().Is(ErrAuthExpired()));
}

TEST(CloudClient, ConcurrentUnauthorizedCallsRefreshOnce) {
  CloudTestService svc;
  core::Context ctx;
  auto a = client(svc);
  ASSERT_TRUE(a->Register(ctx, "bo@example.com", "pw", "Bo", "laptop", kCloudOSName));
  std::vector<AuthSession> saved;
  std::mutex mu;
  // The client hands over each refreshed session here to be saved. The call comes from whichever
  // thread did the refresh, hence the lock.
  a->SetRefreshCallback([&](const core::Context&, const AuthSession& s) {
    std::lock_guard lock(mu);
    saved.push_back(s);
    return core::Ok();
  });
  const AuthSession before = a->Session();
  svc.ExpireAccessTokens();
  // Holds the refresh reply back for 300 ms, so that the other calls meet their 401 while it is
  // still under way and have to share its result.
  svc.faults().refreshDelayMs = 300;
  std::vector<std::thread> calls;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 6; ++i) {
    calls.emplace_back([&] { ok += a->ListDevices(ctx).has_value(); });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(svc.refreshCount(), 1);
  // All threads are joined, so the list is read without the lock. One entry means that the waiting
  // calls did not save the session again.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(a->Session().AccessToken.Reveal(), before.AccessToken.Reveal());
  EXPECT_EQ(saved[0], a->Session());

  // One 401 more than the retry: final, without a second refresh.
  svc.faults().refreshDelayMs = 0;
  svc.faults().unauthorized = 2;
  auto twice = a->Me(ctx);
  EXPECT_EQ(twice.error().Message(), "sync: DodiRuvaz 账号 HTTP 401");
  // The count runs over the whole test: 1 from the six calls and 1 from this one. Refreshing again
  // for the second 401 would make it 3.
  EXPECT_EQ(svc.refreshCount(), 2);
}

TEST(CloudClient, RefreshForAnotherDeviceOrUnsaved) {
  CloudTestService svc;
  core::Context ctx;
  auto a = client(svc);
  ASSERT_TRUE(a->Register(ctx, "cy@example.com", "pw", "Cy", "laptop", kCloudOSName));
  const AuthSession before = a->Session();
  svc.faults().refreshOtherDevice = true;
  // Forces a single 401, which sends Me into a refresh. That reply names another device, so it is
  // refused and the old session stays whole.
  svc.faults().unauthorized = 1;
  auto r = a->Me(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrInvalidResponse()));
  EXPECT_EQ(a->Session(), before);

  svc.faults().refreshOtherDevice = false;
  // A failed save fails the call, but the refresh is not rolled back: the client keeps the new
  // tokens in memory.
  a->SetRefreshCallback([](const core::Context&, const AuthSession&) { return core::Status(core::Fail("disk full")); });
  svc.faults().unauthorized = 1;
  auto unsaved = a->Me(ctx);
  EXPECT_EQ(unsaved.error().Message(), "sync: 登录已刷新，本地凭据保存失败");
  EXPECT_NE(a->Session().AccessToken.Reveal(), before.AccessToken.Reveal());
  EXPECT_TRUE(a->Me(ctx));  // later calls use the new tokens
}

TEST(CloudClient, SignOutDuringARefreshWins) {
  CloudTestService svc;
  core::Context ctx;
  auto a = client(svc);
  ASSERT_TRUE(a->Register(ctx, "gu@example.com", "pw", "Gu", "laptop", kCloudOSName));
  svc.ExpireAccessTokens();
  // Longer than the wait loop below, which sleeps 500 times 2 ms, about one second, so the reply
  // is still outstanding when the session is cleared.
  svc.faults().refreshDelayMs = 1500;
  std::thread call([&] {
    auto r = a->Me(ctx);
    // A fatal assertion only returns from this lambda; the test itself goes on and still joins the
    // thread.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrAuthExpired()));
  });
  // Signing out while the refresh request is on its way: wait until it is.
  for (int i = 0; i < 500 && svc.refreshCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  a->SetSession({});
  call.join();
  // The refresh reply that came in after the sign-out must not bring the session back.
  EXPECT_EQ(a->Session(), AuthSession{});
}

TEST(CloudClient, OversizedRepliesAndRedirectsAreRefused) {
  CloudTestService svc;
  core::Context ctx;
  auto a = client(svc);
  ASSERT_TRUE(a->Register(ctx, "di@example.com", "pw", "Di", "laptop", kCloudOSName));
  // One byte over the limit is refused; a reply of exactly the limit, tried next, still passes.
  svc.faults().oversized = static_cast<long>(kObjectLimit) + 1;
  auto big = a->Me(ctx);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().SameAs(ErrResponseTooLarge())) << big.error().Message();
  svc.faults().oversized = static_cast<long>(kObjectLimit);
  auto fits = a->Me(ctx);
  EXPECT_TRUE(fits) << fits.error().Message();
  svc.faults().oversized = 0;
  svc.faults().redirect = true;
  auto r = a->ListSnapshots(ctx);
  // The redirect is reported as a failed call with its status and is not followed.
  EXPECT_EQ(r.error().Message(), "sync: DodiRuvaz 快照列表 HTTP 307");
}

TEST(CloudClient, DesktopSignInWithPKCE) {
  CloudTestService svc;
  core::Context ctx;
  auto a = client(svc);
  ASSERT_TRUE(a->Register(ctx, "ed@example.com", "pw", "Ed", "laptop", kCloudOSName));
  svc.AgreeAs("ed@example.com");
  // PKCE asks for 43 to 128 characters; this has 45.
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-xyz";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The challenge is the SHA-256 of the verifier in unpadded URL-safe base64: 32 bytes become 43
  // characters, none of which needs escaping in the query below.
  std::string challenge = core::Base64Encode(std::span<const std::uint8_t>(digest, sizeof digest), core::B64::URLRaw);
  // httplib does not follow redirects by default, so the 302 and its Location can be read here.
  httplib::Client browser("127.0.0.1", svc.port());
  auto page =
      browser.Get(("/auth/desktop?code_challenge=" + challenge + "&device_name=desk&os=linux&state=st4te").c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  std::string location = page->get_header_value("Location");
  ASSERT_TRUE(location.starts_with("velmora://auth/callback?code=")) << location;
  // The prefix up to and including "code=" is 29 characters long, so the code runs from there to
  // the "&". With "&" at 32 the code would have 3 characters.
  std::string code = location.substr(29, location.find('&') - 29);
  EXPECT_TRUE(location.ends_with("&state=st4te"));

  auto b = client(svc);
  // The failed exchange uses the code up as well, even though the verifier was wrong.
  EXPECT_EQ(b->ExchangeDesktopCode(ctx, code, "wrong-verifier", "desk", kCloudOSName).error().Message(),
            "sync: DodiRuvaz 桌面授权 HTTP 400");
  // A code is good for one exchange only, and so a new page visit is needed.
  page = browser.Get(("/auth/desktop?code_challenge=" + challenge + "&device_name=desk&os=linux&state=s2").c_str());
  location = page->get_header_value("Location");
  code = location.substr(29, location.find('&') - 29);
  auto s = b->ExchangeDesktopCode(ctx, code, verifier, "desk", kCloudOSName);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->User.Email, "ed@example.com");
  EXPECT_EQ(b->Session(), *s);
}

TEST(CloudClient, EventStream) {
  CloudTestService svc;
  core::Context ctx;
  auto a = client(svc);
  ASSERT_TRUE(a->Register(ctx, "fa@example.com", "pw", "Fa", "laptop", kCloudOSName));
  auto b = client(svc);
  ASSERT_TRUE(b->Login(ctx, "fa@example.com", "pw", "desk", kCloudOSName));

  auto [streamCtx, stop] = core::WithCancel(ctx);
  // Subscribed before the push, so that the event for revision 1 finds an open stream.
  auto events = a->SubscribeEvents(streamCtx);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_TRUE(b->Push(ctx, {rec("e1", 0)}));
  auto ev = (*events)->Receive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ServerRev, 1);
  EXPECT_EQ(ev->OriginDeviceID, b->Session().DeviceID);
  stop();
  EXPECT_FALSE((*events)->Receive());  // the stream ends with its context

  // Scripted streams: which events arrive, and when the stream ends.
  const std::string other = "{\"server_rev\":42,\"origin_device_id\":\"dev_other\"}";
  // Data lines of one event are joined by a newline, so the CRLF case parses as one object with
  // revision 7. An event without the sync_changed name, with revision 0 or with data that is not
  // JSON is skipped, and the stream goes on. In the last case the space after "data:" does not
  // count: 40,000 + 1 for the newline + 25,535 = 65,536, reached before the third line.
  struct Case {
    std::string raw;
    std::vector<std::int64_t> revs;
  } cases[] = {
      {"event: sync_changed\ndata: " + other + "\n\n", {42}},
      {"event: sync_changed\r\ndata: {\"server_rev\":\r\ndata: 7}\r\n\r\n", {7}},
      {"data: " + other + "\n\n", {}},
      {"event: sync_changed\ndata: {\"server_rev\":0}\n\n", {}},
      {"event: sync_changed\ndata: not json\n\n: comment\nid: 3\nretry: 10\nevent: sync_changed\ndata: "
       "{\"server_rev\":3}\n\n",
       {3}},
      // A line of 65,537 bytes with its line end ends the stream.
      {"event: sync_changed\ndata: " + other + "\n\n: " + std::string(65534, 'x') +
           "\nevent: sync_changed\ndata: {\"server_rev\":9}\n\n",
       {42}},
      // 65,536 bytes of data for one event end the stream too.
      {"event: sync_changed\ndata: " + std::string(40000, ' ') + "\ndata: " + std::string(25535, ' ') +
           "\ndata: {\"server_rev\":5}\n\n",
       {}},
  };
  for (const auto& c : cases) {
    svc.ScriptEvents(c.raw);
    auto q = a->SubscribeEvents(ctx);
    ASSERT_TRUE(q);
    // Receive yields nothing once the stream has ended, so the loop also checks that each script
    // comes to an end.
    std::vector<std::int64_t> got;
    while (auto e = (*q)->Receive()) got.push_back(e->ServerRev);
    // Only the start of the script is printed, as some run to more than 65,000 bytes.
    EXPECT_EQ(got, c.revs) << c.raw.substr(0, 80);
  }

  // A stream cut in the middle of an event delivers nothing and ends.
  svc.faults().cutEvents = true;
  auto cut = a->SubscribeEvents(ctx);
  ASSERT_TRUE(cut);
  ASSERT_TRUE(b->Push(ctx, {rec("e2", 0)}));
  EXPECT_FALSE((*cut)->Receive());
  svc.faults().cutEvents = false;

  svc.faults().wrongEventType = true;
  // The refusal comes from subscribing itself, not from the first Receive.
  EXPECT_TRUE(a->SubscribeEvents(ctx).error().SameAs(ErrInvalidResponse()));
  svc.faults().wrongEventType = false;
  // A 401 on the stream is refreshed once like any call.
  svc.ExpireAccessTokens();
  // The earlier stream context is cancelled for good, so this stream needs one of its own.
  auto [lastCtx, stopLast] = core::WithCancel(ctx);
  auto again = a->SubscribeEvents(lastCtx);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(svc.refreshCount(), 1);
  stopLast();
  EXPECT_FALSE((*again)->Receive());
}

}  // namespace
}  // namespace velsync
