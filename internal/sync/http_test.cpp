/*
 * Exercises the HTTP helpers in memory; no test here sends a request. Endpoint text is parsed
 * first, and the resulting URLs feed the plain-http check and the path joining. Where a test
 * dereferences a parse result directly, its input must be one the parser accepts. The error tests
 * check both the wording and which error values a failure answers for, and the body tests use
 * hand-made responses in place of a client's.
 */
#include "internal/sync/http.h"

#include <gtest/gtest.h>

#include "internal/sync/provider.h"

namespace velsync {
namespace {

// Only the scheme is lowered: "Example.com" keeps its case. A missing path stays empty rather than
// becoming "/", and "%20" comes back decoded.
TEST(ParseEndpoint, AcceptsAbsoluteHttpURLs) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"  HTTPS://Example.com/dav/  ", "https", "Example.com", "", "/dav/"},
      {"http://127.0.0.1:9000", "http", "127.0.0.1", "9000", ""},
      {"http://[::1]:8080/a%20b", "http", "::1", "8080", "/a b"},
      {"https://h/", "https", "h", "", "/"},
  };
  for (const auto& c : cases) {
    auto u = ParseEndpoint(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
}

// A bare "?" is refused even with no query after it. Ports 0 and 65536 lie just outside the valid
// range of 1 to 65535.
TEST(ParseEndpoint, RefusesEverythingElse) {
  for (const char* in : {"ftp://h/", "http://:80/", "http://user:pw@h/", "http://h/?", "http://h/?a=1", "http://h/#f",
                         "http:h", "http:/h", "h/path", "", "http://h:8a/", "http://h/%zz", "http://bad host/",
                         "http://dav.example:abc/", "http://h:0/", "http://h:65536/"}) {
    auto u = ParseEndpoint(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().Message(), "sync: 请输入有效的 HTTP(S) 服务地址") << in;
  }
}

TEST(ParseEndpoint, PlainHttpOnlyToLoopback) {
  for (const char* ok : {"https://dav.example/", "http://127.0.0.1:1/", "http://localhost/", "http://[::1]:2/",
                         "http://127.9.9.9/", "http://127.1/", "http://[::0001]/", "http://dav.localhost/"}) {
    EXPECT_TRUE(RequireSecureEndpoint(*ParseEndpoint(ok))) << ok;
  }
  for (const char* bad : {"http://dav.example/", "http://10.0.0.1/", "http://[::2]/"}) {
    EXPECT_FALSE(RequireSecureEndpoint(*ParseEndpoint(bad))) << bad;
  }
}

TEST(ObjectPrefix, NormalisesAndChecksSegments) {
  EXPECT_EQ(*ObjectPrefix(""), "");
  EXPECT_EQ(*ObjectPrefix("///"), "");
  EXPECT_EQ(*ObjectPrefix("/a/b/"), "a/b");
  // Only slashes are trimmed; spaces at either end belong to the name.
  EXPECT_EQ(*ObjectPrefix(" my dir /é "), " my dir /é ");
  for (const char* bad : {"a//b", "a/./b", "../a", "a\\b", "a/.."}) {
    auto p = ObjectPrefix(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Message(), "sync: 存储目录前缀无效");
  }
  // The explicit length keeps the NUL inside the view; a plain literal would end at it and test
  // just "a".
  EXPECT_FALSE(ObjectPrefix(std::string_view("a\0b", 3)));
  EXPECT_FALSE(SafeSegment("a\rb"));
  EXPECT_TRUE(SafeSegment("a %?#é"));
}

TEST(AtPath, JoinsWithOneSlash) {
  Url base = *ParseEndpoint("http://h:1");
  EXPECT_EQ(AtPath(base, "records/x.json").String(), "http://h:1/records/x.json");
  // Slashes on both sides of the joint collapse: "/dav//" and "//k" give "/dav/k".
  base = *ParseEndpoint("http://h/dav//");
  EXPECT_EQ(AtPath(base, "//k").String(), "http://h/dav/k");
  EXPECT_EQ(AtPath(base, "").String(), "http://h/dav/");
  // "é" is two bytes in UTF-8, hence the two escapes %C3%A9.
  EXPECT_EQ(AtPath(base, "my dir/é?#%").String(), "http://h/dav/my%20dir/%C3%A9%3F%23%25");
}

TEST(ObjectLimit, SnapshotsGetMore) {
  EXPECT_EQ(ObjectLimit("snapshots/ab.json"), 69970604u);
  EXPECT_EQ(ObjectLimit("records/ab.json"), 33554432u);
  EXPECT_EQ(ObjectLimit("manifest.json"), 33554432u);
}

TEST(HTTPError, AnswersForItsStatusesOnly) {
  struct Case {
    int status;
    // Null when the status must answer for none of the three values.
    const core::Error* answers;
  } cases[] = {{404, &ErrRemoteNotFound()}, {401, &ErrAuthExpired()}, {409, &ErrVersionChanged()},
               {412, &ErrVersionChanged()}, {500, nullptr},           {302, nullptr}};
  const core::Error* all[] = {&ErrRemoteNotFound(), &ErrAuthExpired(), &ErrVersionChanged()};
  for (const auto& c : cases) {
    core::Error e = MakeHTTPError(c.status, "S3");
    EXPECT_EQ(e.Message(), "sync: S3 HTTP " + std::to_string(c.status));
    // Compares addresses, so each accessor has to return the same object on every call.
    for (const core::Error* s : all) EXPECT_EQ(e.Is(*s), s == c.answers) << c.status;
    auto h = AsHTTPError(core::Wrap(e, "outer"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->StatusCode, c.status);
    EXPECT_EQ(h->operation, "S3");
  }
  // ObjectProvider::tryAgain retries on ErrVersionChanged, so a 409 that is no lost race must not
  // match it.
  core::Error plain = MakePlainHTTPError(409, "WebDAV");
  EXPECT_EQ(plain.Message(), "sync: WebDAV HTTP 409");
  EXPECT_FALSE(plain.Is(ErrVersionChanged()));
  EXPECT_EQ(AsHTTPError(plain)->StatusCode, 409);
  // The status comes from the error's own data, not from parsing its text.
  EXPECT_FALSE(AsHTTPError(core::Error("sync: S3 HTTP 404")));
}

TEST(TransportError, DropsTheCause) {
  core::Context bg;
  core::Error e = TransportError(bg, "WebDAV 下载", core::Error("Could not resolve host: secret.example"));
  EXPECT_EQ(e.Message(), "sync: WebDAV 下载 网络请求失败");
  EXPECT_EQ(e.Cause(), nullptr);

  core::Error t = TransportError(bg, "S3", ErrClientTimeout());
  EXPECT_EQ(t.Message(), "sync: S3: context deadline exceeded");
  EXPECT_TRUE(t.Is(core::ErrDeadlineExceeded()));

  // Once the context has ended, its own error wins over the failure passed in.
  auto [ctx, cancel] = core::WithCancel(bg);
  cancel();
  EXPECT_TRUE(TransportError(ctx, "S3", core::Error("x")).SameAs(core::ErrCanceled()));
}

// The flag is set by hand because no client counts the bytes here.
HttpResponse response(std::string body, bool tooLarge = false) {
  HttpResponse r;
  r.status = 200;
  r.body = std::move(body);
  r.bodyTooLarge = tooLarge;
  return r;
}

TEST(ReadBody, LimitIsInclusive) {
  core::Context bg;
  HttpResponse at = response(std::string(10, 'a'));
  EXPECT_EQ(ReadBody(bg, at, "S3 下载", 10)->size(), 10u);
  // Eleven bytes with the flag set is what a client hands over at limit 10: it keeps one byte past
  // the limit.
  HttpResponse over = response(std::string(11, 'a'), true);
  EXPECT_TRUE(ReadBody(bg, over, "S3 下载", 10).error().SameAs(ErrResponseTooLarge()));
  HttpResponse broken = response("");
  broken.bodyError = core::Error("reset by peer");
  EXPECT_EQ(ReadBody(bg, broken, "S3 下载", 10).error().Message(), "sync: S3 下载 网络请求失败");
}

TEST(ReadJSONBody, NullAndGarbageAreInvalid) {
  core::Context bg;
  // " null\n" is valid JSON yet is refused like broken or empty text.
  for (const char* body : {" null\n", "{", ""}) {
    HttpResponse r = response(body);
    EXPECT_TRUE(ReadJSONBody(bg, r, "x", 100).error().SameAs(ErrInvalidResponse())) << body;
  }
  HttpResponse ok = response("{}");
  EXPECT_TRUE(ReadJSONBody(bg, ok, "x", 100)->is_object());
}

}  // namespace
}  // namespace velsync
