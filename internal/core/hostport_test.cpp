#include "internal/core/hostport.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  } cases[] = {
      {"example.com:22", true, "example.com", "22"},
      {"[::1]:2222", true, "::1", "2222"},
      {"[fe80::1%eth0]:22", true, "fe80::1%eth0", "22"},
      {":22", true, "", "22"},
      {"host:", true, "host", ""},
      {"host", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]22:", false, "", ""},
      {"[::1]:22]", false, "", ""},
      {"a[b:22", false, "", ""},
      {"[a:b]:c:22", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

}  // namespace
}  // namespace core
