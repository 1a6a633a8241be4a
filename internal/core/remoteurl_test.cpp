#include "internal/core/remoteurl.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(IsLoopbackHost, EverySpelling) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"127.1", true},
      {"127.0.1", true},
      {"0x7f.1", true},
      {"017700000001", true},
      {"2130706433", true},
      {"::1", true},
      {"::0001", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[::1]", true},
      {"[::1%lo]", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:7f00:1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"foo.localhost", true},
      {"A.b.LOCALHOST.", true},
      {"", false},
      {"[]", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::]", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"127.0.0.1 x", false},
      {" 127.0.0.1", false},
      {"127.0.0.1.", false},
      {"127.0.0.256", false},
      {"127.example.com", false},
      {"localhost.example", false},
      {"notlocalhost", false},
      {".localhost", false},
      {"a..localhost", false},
      {"localhost..", false},
      {"evil.com/.localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(ParseRemoteURL, OneRuleForRemoteServices) {
  struct Case {
    std::string_view in;
    bool ok;
    // Rejected rows leave these at their defaults, since their parts are not compared.
    std::string_view scheme = "", host = "", port = "", path = "";
  } cases[] = {
      {"https://dav.example/remote.php/webdav", true, "https", "dav.example", "", "/remote.php/webdav"},
      {"HTTP://Example.COM", true, "http", "Example.COM", "", ""},
      {"http://127.0.0.1:9000/", true, "http", "127.0.0.1", "9000", "/"},
      {"http://[::1]:8080/a%20b", true, "http", "::1", "8080", "/a%20b"},
      {"http://[fe80::1%25eth0]/", true, "http", "fe80::1%25eth0", "", "/"},
      {"https://my_host-1.example:65535", true, "https", "my_host-1.example", "65535", ""},
      {"http://dav.example:abc/", false},
      {"http://dav.example:/", false},
      {"http://dav.example:0/", false},
      {"http://dav.example:65536/", false},
      {"http://dav.example:000080/", false},
      {"http://dav.example:-1/", false},
      {"http://user:pw@dav.example/", false},
      {"http://user@dav.example/", false},
      {"http://@dav.example/", false},
      {"http://dav.example/?", false},
      {"http://dav.example/?a=1", false},
      {"http://dav.example/#f", false},
      {"ftp://dav.example/", false},
      {"http:dav.example", false},
      {"http:/dav.example", false},
      {"dav.example", false},
      {"", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://[dav.example]/", false},
      {"http://[]/", false},
      {"http://::1/", false},
      {"http://bad host/", false},
      {" http://dav.example/", false},
      {"http://dav.example/a b", false},
      {"http://dav.example/\t", false},
      {"http://dav.exa!mple/", false},
      {"http://dav.example/%zz", false},
      {"http://dav.example/%4", false},
  };
  for (const auto& c : cases) {
    auto u = ParseRemoteURL(c.in);
    // Stops the test on a mismatch, so the dereferences below cannot reach an empty result.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
  // Without a written port, the number follows from the scheme.
  EXPECT_EQ(ParseRemoteURL("https://h")->PortNumber(), 443);
  EXPECT_EQ(ParseRemoteURL("http://h:8080")->PortNumber(), 8080);
  EXPECT_TRUE(ParseRemoteURL("http://10.0.0.1/")->PlainRemote());
  EXPECT_FALSE(ParseRemoteURL("http://127.1/")->PlainRemote());
  EXPECT_FALSE(ParseRemoteURL("http://foo.localhost/")->PlainRemote());
  EXPECT_FALSE(ParseRemoteURL("https://10.0.0.1/")->PlainRemote());
}

}  // namespace
}  // namespace core
