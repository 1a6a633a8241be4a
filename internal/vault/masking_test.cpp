#include "internal/vault/masking.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vault {
namespace {

std::string Bullets(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xE2\x80\xA2";
  return s;
}

TEST(SanitizeLogText, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"dial https://bob:hunter2@example.com/x failed", "dial https://bob:[REDACTED]@example.com/x failed"},
      // Two URLs: both passwords go, both users and hosts stay.
      {"a=socks5://u1:p1@h1:1080 b=http://u2:p2@h2", "a=socks5://u1:[REDACTED]@h1:1080 b=http://u2:[REDACTED]@h2"},
      // No "://" at all.
      {"user:password@host", "user:password@host"},
      {"", ""},
      // The password runs from the user's ":" to the first "@" and may hold ":" and "/".
      {"ftp://alice:pa:ss/w@rd@host", "ftp://alice:[REDACTED]@rd@host"},
      // A user containing "/" cannot be matched before the ":".
      {"http://a/b:secret@host", "http://a/b:secret@host"},
      // White space before the "@" interrupts the password.
      {"ssh://root:pa ss@host", "ssh://root:pa ss@host"},
      {"svn+ssh://me:x@h", "svn+ssh://me:[REDACTED]@h"},
      // No password part.
      {"https://example.com/path@x", "https://example.com/path@x"},
      // Non-ASCII text around and inside.
      {"连接失败 https://用户:密码@主机", "连接失败 https://用户:[REDACTED]@主机"},
      // Bytes that are not valid UTF-8 are still "other characters".
      {std::string("http://u:\xff\xfe@h"), "http://u:[REDACTED]@h"},
  };
  for (const auto& c : cases) {
    const std::string got = SanitizeLogText(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_EQ(SanitizeLogText(got), got) << "not idempotent for: " << c.in;
  }
}

TEST(RedactDisplay, Quads) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"192.0.2.15", "192." + Bullets(1) + "." + Bullets(1) + ".15"},
      {"host 10.200.3.7:22", "host 10." + Bullets(3) + "." + Bullets(1) + ".7:22"},
      {"127.0.0.1", "127.0.0.1"},
      {"x192.0.2.15", "x192.0.2.15"},
      {"192.0.2.15x", "192.0.2.15x"},
      {"999.999.999.999", "999." + Bullets(3) + "." + Bullets(3) + ".999"},
      // A 4-digit number is no quad member: no boundary inside "1234".
      {"1234.0.2.15", "1234.0.2.15"},
      {"a 1.2.3.4, b 5.6.7.8",
       "a 1." + Bullets(1) + "." + Bullets(1) + ".4, b 5." + Bullets(1) + "." + Bullets(1) + ".8"},
      // Five numbers: the first four form the match; the fifth stays.
      {"1.2.3.4.5", "1." + Bullets(1) + "." + Bullets(1) + ".4.5"},
      {"127.10.20.30 and 128.10.20.30", "127.10.20.30 and 128." + Bullets(2) + "." + Bullets(2) + ".30"},
      {"地址 192.0.2.15。", "地址 192." + Bullets(1) + "." + Bullets(1) + ".15。"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDisplay(c.in, true), c.want) << "input: " << c.in;
}

TEST(RedactDisplay, UserNames) {
  const std::string masked_addr = "192." + Bullets(1) + "." + Bullets(1) + ".15";
  for (const std::string name : {"admin", "admin@", "  admin  ", "\tadmin@"}) {
    EXPECT_EQ(RedactDisplay("ssh admin@192.0.2.15", true, {name}), "ssh " + Bullets(5) + "@" + masked_addr)
        << "name: [" << name << "]";
  }
  // Occurrences without a following "@" stay.
  EXPECT_EQ(RedactDisplay("admin logs in as admin@h", true, {"admin"}), "admin logs in as " + Bullets(5) + "@h");
  // Empty and all-space names are ignored.
  EXPECT_EQ(RedactDisplay("a@h", true, {"", "   ", "@"}), "a@h");
  // A two-character Chinese name is 6 bytes, so six bullets.
  EXPECT_EQ(RedactDisplay("张三@主机", true, {"张三"}), Bullets(6) + "@主机");
  // Names apply in order, each on the result of the previous.
  EXPECT_EQ(RedactDisplay("root@a bob@b", true, {"root", "bob"}), Bullets(4) + "@a " + Bullets(3) + "@b");
}

TEST(RedactDisplay, SwitchOffOrEmpty) {
  EXPECT_EQ(RedactDisplay("admin@192.0.2.15", false, {"admin"}), "admin@192.0.2.15");
  EXPECT_EQ(RedactDisplay("", true, {"admin"}), "");
}

TEST(SecretString, NeverPrintsItsValue) {
  const SecretString s("sk-very-secret");
  const SecretString& ref = s;
  EXPECT_EQ(s.String(), "[REDACTED]");
  EXPECT_EQ(ref.LogValue(), "[REDACTED]");
  std::ostringstream os;
  os << "key=" << s << " " << ref;
  EXPECT_EQ(os.str(), "key=[REDACTED] [REDACTED]");
  EXPECT_EQ(ref.Reveal(), "sk-very-secret");
}

// Short values live in the string object itself, so the bytes of an old
// value stay there unless they are wiped: replacing a value (by copy or by
// move) and moving it out both leave zeros behind.
TEST(SecretString, ReplacedOrMovedValuesLeaveNoBytesBehind) {
  auto wiped = [](const std::string& s) {
    for (std::size_t i = s.size(); i < s.capacity(); ++i) {
      if (s.data()[i] != '\0') return false;
    }
    return true;
  };
  for (int how = 0; how < 3; ++how) {
    SecretString s("pw-1234567");
    const std::string& value = s.Reveal();
    const char* buf = value.data();
    SecretString other("x");
    if (how == 0) s = other;
    if (how == 1) s = std::move(other);
    if (how == 2) {
      SecretString taken(std::move(s));
      EXPECT_EQ(taken.Reveal(), "pw-1234567");
      EXPECT_TRUE(s.empty());
    } else {
      EXPECT_EQ(s.Reveal(), "x") << how;
    }
    ASSERT_EQ(value.data(), buf) << how;  // the same small buffer
    EXPECT_TRUE(wiped(value)) << how;
  }
}

}  // namespace
}  // namespace vault
