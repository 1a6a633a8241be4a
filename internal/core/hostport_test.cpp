/*
 * Drives the address splitter and the port parser from tables of inputs, then checks the
 * typed-field helpers built on them. The port table runs each input through three settings, from
 * strictest to most lenient, so one row shows what each option changes. Refusals matter as much as
 * results here, since callers rely on nullopt for malformed text.
 */
#include "internal/core/hostport.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(SplitHostPort, Forms) {
  // An empty host or port still splits successfully; only the form is judged. "[a:b]:c:22" fails
  // because its closing bracket is not directly before the last colon.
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
    // Stops before r is dereferenced when a row that should split does not.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

// The one port rule: digits only, 1..65535, 0 only where a caller allows it,
// a sign only where a caller allows it.
TEST(ParsePort, Rule) {
  struct Case {
    std::string_view in;
    std::int64_t want;     // -1: refused
    std::int64_t wantAny;  // with PortZero::Allowed
    std::int64_t wantSigned = -2;  // with PortZero::Allowed and PortSign::Allowed; -2: as wantAny
  } cases[] = {
      {"22", 22, 22},
      {"1", 1, 1},
      {"65535", 65535, 65535},
      {"00022", 22, 22},
      {"00000", -1, 0},
      {"000080", 80, 80},
      {"0", -1, 0},
      {"00", -1, 0},
      {"65536", -1, -1},
      {"99999999999999999999999", -1, -1},
      {"", -1, -1},
      {"+22", -1, -1, 22},
      {"+0022", -1, -1, 22},
      {"-1", -1, -1},
      {"-0", -1, -1, 0},
      {"+", -1, -1},
      {"-", -1, -1},
      {"++22", -1, -1},
      {"+ 22", -1, -1},
      {"+65536", -1, -1},
      {" 22", -1, -1},
      {"22 ", -1, -1},
      {"2 2", -1, -1},
      {"22a", -1, -1},
      {"0x16", -1, -1},
      {"２２", -1, -1},  // full-width digits
      {std::string_view("22\0", 3), -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePort(c.in);
    // No accepted port is negative, so -1 can stand for nullopt in the comparisons.
    EXPECT_EQ(p.value_or(-1), c.want);
    auto any = ParsePort(c.in, PortZero::Allowed);
    EXPECT_EQ(any.value_or(-1), c.wantAny);
    auto withSign = ParsePort(c.in, PortZero::Allowed, PortSign::Allowed);
    // Only rows where a sign changes the outcome state a third value; the others fall back to
    // wantAny.
    EXPECT_EQ(withSign.value_or(-1), c.wantSigned == -2 ? c.wantAny : c.wantSigned);
  }
}

TEST(HostPort, TypedPortsAndHosts) {
  // "0" and "+22" are refused because inputPort keeps ParsePort's strict defaults for zero and
  // sign.
  for (auto bad : {"0", "65536", "22a", "", "-1", "+22", "2 2"}) {
    auto p = inputPort(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Message(), "端口应为 1–65535");
  }
  EXPECT_EQ(*inputPort("  2222 "), 2222);
  EXPECT_EQ(*forwardHost(" [::1] "), "::1");
  EXPECT_EQ(*forwardHost("db-1.example_x"), "db-1.example_x");
  // "[::1" has no closing bracket, so nothing is stripped and the host check sees the stray "[".
  for (auto bad : {"bad host", "", "[]", "a/b", "[::1"}) {
    auto h = forwardHost(bad);
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().Message(), "主机地址无效");
  }
}

}  // namespace
}  // namespace core
