/*
 * Feeds command lines to ParseQuickConnect and compares the connection, or the error text, with
 * tables of expected results. One test checks the whole record for a single line, the next checks
 * address, port, user and jumps for many lines, and the third checks the exact message for refused
 * ones. The last test calls isQuickConnectHost and quickConnectPort directly, at the limits of the
 * host and port rules.
 */
#include "internal/core/quickconnect.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(QuickConnect, FullCommandLineGivesFixedConnectionFields) {
  auto c = ParseQuickConnect("  ssh admin@10.0.0.5 -p 2222 ");
  ASSERT_TRUE(c) << c.error().Message();
  // Connection's == compares each field, so whatever is left unset here must come back as its zero
  // value, times included.
  Connection want;
  want.GroupName = "快速连接";
  want.AuthType = "agent";
  want.KeepAliveSec = 15;
  want.MonitorEnabled = true;
  want.Name = "10.0.0.5";
  want.Host = "10.0.0.5";
  want.Port = 2222;
  want.Username = "admin";
  EXPECT_EQ(*c, want);
  EXPECT_FALSE(c->JumpChain.has_value());
  EXPECT_TRUE(c->ID.empty());
}

// Many rows pin down precedence. A repeated port option or -l keeps the last value, and -l beats
// the user before the "@", while -J lists add up in order. "a@b@host" splits at the last "@". One
// leading lower-case "ssh" is dropped, so "ssh ssh" names the host "ssh". IPv6 comes back
// shortened: the longest run of zeros becomes "::", the first one on a tie, so 1:0:0:1:0:0:0:1
// gives 1:0:0:1::1.
TEST(QuickConnect, AddressesPortsUsersAndJumps) {
  struct Case {
    std::string in;
    std::string host;
    std::int64_t port;
    std::string user;
    // nullopt means that no -J was given, which == tells apart from an empty list.
    std::optional<std::vector<std::string>> jumps;
  } cases[] = {
      {"10.0.0.5:2222", "10.0.0.5", 2222, "root", std::nullopt},
      // The address's own port is applied after the option.
      {"-p 2200 10.0.0.5:2222", "10.0.0.5", 2222, "root", std::nullopt},
      {"-p 2200 -P 2201 host", "host", 2201, "root", std::nullopt},
      {"-p2200 host", "host", 2200, "root", std::nullopt},
      {"-p 0022 host", "host", 22, "root", std::nullopt},
      {"-p +0022 host", "host", 22, "root", std::nullopt},
      {"::1", "::1", 22, "root", std::nullopt},
      {"[::1]", "::1", 22, "root", std::nullopt},
      {"[::1]:2222", "::1", 2222, "root", std::nullopt},
      {"-p 2000 u@[::1]", "::1", 2000, "u", std::nullopt},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 22, "root", std::nullopt},
      {"[2001:0db8:0000:0000:0001:0000:0000:0001]", "2001:db8::1:0:0:1", 22, "root", std::nullopt},
      {"fe80::1%eth0", "fe80::1%eth0", 22, "root", std::nullopt},
      {"[fe80::1%eth0]:2022", "fe80::1%eth0", 2022, "root", std::nullopt},
      {"::FFFF:10.1.2.3", "::ffff:10.1.2.3", 22, "root", std::nullopt},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", 22, "root", std::nullopt},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 22, "root", std::nullopt},
      {"a@b@host", "host", 22, "a@b", std::nullopt},
      {"-l ops other@host", "host", 22, "ops", std::nullopt},
      {"host -l ops -l dev", "host", 22, "dev", std::nullopt},
      {"服务器.内网", "服务器.内网", 22, "root", std::nullopt},
      {"db_1.example-a.com", "db_1.example-a.com", 22, "root", std::nullopt},
      {"SSH", "SSH", 22, "root", std::nullopt},
      {"ssh ssh", "ssh", 22, "root", std::nullopt},
      {"-J a,b host -J c", "host", 22, "root", std::vector<std::string>{"a", "b", "c"}},
      {"-J u@[::1]:22 host", "host", 22, "root", std::vector<std::string>{"u@[::1]:22"}},
  };
  for (const auto& c : cases) {
    auto r = ParseQuickConnect(c.in);
    // A failed ASSERT ends the whole test, so r is not dereferenced without a value.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->Host, c.host) << c.in;
    EXPECT_EQ(r->Name, c.host) << c.in;
    EXPECT_EQ(r->Port, c.port) << c.in;
    EXPECT_EQ(r->Username, c.user) << c.in;
    EXPECT_EQ(r->JumpChain, c.jumps) << c.in;
  }
}

// An option word after -l or -J counts as a missing argument, so "-J -p 22 host" blames -J. An
// empty user and an empty host have separate texts: "@host" against "user@".
TEST(QuickConnect, ErrorTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "连接串不能为空"},
      {" \t\n", "连接串不能为空"},
      {"host -p", "请填写 SSH 端口"},
      {"-p 0 host", "SSH 端口应为 1–65535"},
      {"-p 70000 host", "SSH 端口应为 1–65535"},
      {"-p -1 host", "SSH 端口应为 1–65535"},
      {"-p -22 host", "SSH 端口应为 1–65535"},
      {"-pabc host", "SSH 端口应为 1–65535"},
      {"-p host", "SSH 端口应为 1–65535"},  // "-p" takes the next word whatever it is
      {"host:", "SSH 端口应为 1–65535"},
      {"host:0", "SSH 端口应为 1–65535"},
      {"[::1]:99999", "SSH 端口应为 1–65535"},
      {"host -l", "-l 缺少参数"},
      {"host -J", "-J 缺少参数"},
      {"-J -p 22 host", "-J 缺少参数"},
      {"-l -p host", "-l 缺少参数"},
      {"-J a,,b host", "跳板地址不能为空"},
      {"-J ,a host", "跳板地址不能为空"},
      {"-J a, host", "跳板地址不能为空"},
      {"-i key host", "快捷连接支持 -p、-l 和 -J 参数"},
      {"-lroot host", "快捷连接支持 -p、-l 和 -J 参数"},
      {"- host", "快捷连接支持 -p、-l 和 -J 参数"},
      {"host1 host2", "请填写单个目标主机"},
      {"my host", "请填写单个目标主机"},
      {"ssh", "未识别到目标主机地址"},
      {"-p 22", "未识别到目标主机地址"},
      {"@host", "SSH 用户名不能为空"},
      {"user@", "主机地址无效"},
      {"host!", "主机地址无效"},
      {"a:b:c", "主机地址无效"},
      {"[host", "主机地址无效"},
      {"h\xffst", "主机地址无效"},
      {"1.2.3.4%eth0", "主机地址无效"},
  };
  for (const auto& c : cases) {
    auto r = ParseQuickConnect(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(QuickConnect, HostTest) {
  EXPECT_TRUE(isQuickConnectHost("10.0.0.1"));
  EXPECT_TRUE(isQuickConnectHost("fe80::1%en0"));
  EXPECT_TRUE(isQuickConnectHost("ホスト-１"));  // letters and full-width digits
  EXPECT_FALSE(isQuickConnectHost(""));
  EXPECT_FALSE(isQuickConnectHost("a b"));
  EXPECT_FALSE(isQuickConnectHost("a/b"));
  // The explicit length 9 keeps the NUL and the "x" after it; a check that stopped at the NUL
  // would see a valid 1.2.3.4.
  EXPECT_FALSE(isQuickConnectHost(std::string("1.2.3.4\0x", 9)));
  // 0 is outside the port range, so a failure replaced by 0 cannot match an expected port.
  EXPECT_EQ(quickConnectPort("00022").value_or(0), 22);
  EXPECT_EQ(quickConnectPort("65535").value_or(0), 65535);
  EXPECT_FALSE(quickConnectPort("65536"));
  // Too large for 64 bits: the value must be refused, not wrapped into range.
  EXPECT_FALSE(quickConnectPort("99999999999999999999999"));
  EXPECT_FALSE(quickConnectPort("+"));
  EXPECT_EQ(quickConnectPort("+22").value_or(0), 22);
  EXPECT_EQ(quickConnectPort("000022").value_or(0), 22);
  EXPECT_FALSE(quickConnectPort("-22"));
  EXPECT_FALSE(quickConnectPort("22 "));
}

}  // namespace
}  // namespace core
