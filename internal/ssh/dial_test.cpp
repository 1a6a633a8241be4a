/*
 * Checks the parts of dialling that need no SSH server: hop addresses, proxy settings, TCP dial
 * errors, the authentication methods offered, quoting of the start directory and the order of
 * host-key algorithms. The helpers conn and hopWith build the input hops, and kinds reduces a
 * built configuration to its method order so that it can be compared as a list. Several error
 * texts are compared literally, so rewording a message in the code under test breaks these cases.
 */
#include "internal/ssh/dial.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/ssh/keys.h"
#include "internal/ssh/pty.h"
#include "internal/ssh/transport.h"

namespace ssh {
namespace {

// The name "web" is fixed because the HopAddress test expects it inside the error text.
core::Connection conn(const std::string& host, std::int64_t port) {
  core::Connection c;
  c.Name = "web";
  c.Host = host;
  c.Port = port;
  return c;
}

TEST(HopAddress, FormsAndLimits) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want;  // empty: fails
  };
  // Port 0 becomes 22; 65535 is the highest port taken, with 65536 and -1 failing just outside the
  // range. An IPv6 host gains brackets so that its own colons can't be confused with the port
  // separator.
  std::vector<Case> cases = {
      {"example.org", 0, "example.org:22"},
      {"example.org", 2222, "example.org:2222"},
      {"fe80::1", 2222, "[fe80::1]:2222"},
      {"::1", 22, "[::1]:22"},
      {"[::1]", 0, "[::1]:22"},  // stored in brackets: not bracketed twice
      {"10.0.0.1", 65535, "10.0.0.1:65535"},
      {"", 22, ""},
      {"h", 65536, ""},
      {"h", -1, ""},
  };
  for (const auto& c : cases) {
    auto a = HopAddress(conn(c.host, c.port));
    if (c.want.empty()) {
      ASSERT_FALSE(a) << c.host;
      // The message names the hop by its Name, which still identifies it when Host is empty.
      EXPECT_EQ(a.error().Message(), "主机 web 的地址或端口无效");
    } else {
      ASSERT_TRUE(a) << c.host;
      EXPECT_EQ(*a, c.want);
    }
  }
}

// Each step repairs the previous bad value before planting the next, so the expected message can
// come from one setting only. Had the code connected first, a connect error would appear instead
// of these texts.
TEST(DialBaseTransport, ProxySettingsAreCheckedBeforeConnecting) {
  core::ProxyConfig p;
  p.Protocol = "socks5";
  p.Host = "  ";
  p.Port = 1080;
  auto r = DialBaseTransport(core::Context(), "127.0.0.1:22", p, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "出站代理地址或端口无效");
  p.Host = "127.0.0.1";
  // Port 0 is refused for a proxy, unlike a hop's port, where it means 22.
  p.Port = 0;
  EXPECT_EQ(DialBaseTransport(core::Context(), "127.0.0.1:22", p, "").error().Message(), "出站代理地址或端口无效");
  p.Port = 1080;
  p.Protocol = "socks4";
  EXPECT_EQ(DialBaseTransport(core::Context(), "127.0.0.1:22", p, "").error().Message(),
            "出站代理协议仅支持 SOCKS5 或 HTTP CONNECT");
}

TEST(DialTCP, RefusedAndCancelled) {
  // Port 1 on loopback: nothing listens.
  auto r = DialTCP(core::Context(), "127.0.0.1", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  // Same target as above, so only the cancelled context can turn "connection refused" into
  // ErrCanceled.
  auto c = DialTCP(ctx, "127.0.0.1", 1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), core::ErrCanceled()));
}

// Leaves PrivateKey, Passphrase and Proxy unset; a test that needs a key fills it in afterwards.
ResolvedHop hopWith(const std::string& authType, const std::string& password, const std::string& seed) {
  ResolvedHop h;
  h.Conn = conn("127.0.0.1", 22);
  h.Conn.AuthType = authType;
  h.Password = password;
  h.TOTPSeed = seed;
  return h;
}

std::vector<AuthMethod::Kind> kinds(const HopConfig& hc) {
  std::vector<AuthMethod::Kind> k;
  for (const auto& m : hc.config.methods) k.push_back(m.kind);
  return k;
}

TEST(BuildClientConfig, MethodOrderAndRefusals) {
  using K = AuthMethod::Kind;
  QuestionFunc ask = [](const std::string&, const std::string&, bool) -> core::Result<std::string> {
    return std::string();
  };
  auto key = GenerateKeyPair("ed25519", "t", "");
  ASSERT_TRUE(key);
  ResolvedHop withKey = hopWith("key", "pw", "");
  withKey.PrivateKey = key->PrivateKeyPEM.Clone();
  // No question function and no TOTP seed are given, yet keyboard-interactive is still expected,
  // after the key and the password.
  auto hc = BuildClientConfig(core::Context(), nullptr, nullptr, withKey);
  ASSERT_TRUE(hc) << hc.error().Message();
  EXPECT_EQ(kinds(*hc), (std::vector<K>{K::PublicKey, K::Password, K::KeyboardInteractive}));
  hc->cleanup();

  // Only a question function: keyboard-interactive alone.
  hc = BuildClientConfig(core::Context(), nullptr, ask, hopWith("password", "", ""));
  ASSERT_TRUE(hc);
  EXPECT_EQ(kinds(*hc), (std::vector<K>{K::KeyboardInteractive}));
  // A TOTP seed alone also offers keyboard-interactive.
  hc = BuildClientConfig(core::Context(), nullptr, nullptr, hopWith("password", "", "JBFHX9CSUMMI2IFV"));
  ASSERT_TRUE(hc);
  EXPECT_EQ(kinds(*hc), (std::vector<K>{K::KeyboardInteractive}));
  // Nothing at all.
  auto none = BuildClientConfig(core::Context(), nullptr, nullptr, hopWith("password", "", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "未提供可用的密钥、密码或 SSH Agent 凭据");

  // A protected key without its passphrase keeps the parser's sentinel.
  auto locked = GenerateKeyPair("ed25519", "t", "secret");
  ASSERT_TRUE(locked);
  ResolvedHop lockedHop = hopWith("key", "", "");
  lockedHop.PrivateKey = locked->PrivateKeyPEM.Clone();
  auto bad = BuildClientConfig(core::Context(), nullptr, nullptr, lockedHop);
  ASSERT_FALSE(bad);
  // The sentinel must survive the added prefix, so that a caller can tell a missing passphrase
  // from a damaged key. The rfind call with position 0 is a starts-with test.
  EXPECT_TRUE(core::Is(bad.error(), ErrKeyPassphraseRequired()));
  EXPECT_EQ(bad.error().Message().rfind("解析私钥失败: ", 0), 0u);
}

TEST(ShellQuote, QuotesForPosixShells) {
  EXPECT_EQ(ShellQuote("/srv/my app"), "'/srv/my app'");
  // A single quote can't be escaped inside single quotes, so the quoting closes, adds \' and
  // reopens: it's becomes 'it'\''s'.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(*InitialDirCommand("/srv/my app"), "cd '/srv/my app'\r");
  EXPECT_EQ(*InitialDirCommand("~/projects"), "cd '~/projects'\r");
  // Without the leading ./ the cd command would read -rf as options.
  EXPECT_EQ(*InitialDirCommand("-rf"), "cd './-rf'\r");
  // Control characters are refused because the command is typed into a terminal: a newline would
  // end the cd and run the rest as a second command. The last case is U+009B in UTF-8; its literal
  // is split because \x takes as many hex digits as follow and would swallow the "31".
  for (std::string bad : {std::string("/tmp/a\nrm -rf ~"), std::string("a\x1b[2J"), std::string("x\x7f"),
                          std::string("x\xc2\x9b"
                                      "31m")}) {
    auto r = InitialDirCommand(bad);
    EXPECT_FALSE(r) << bad;
  }
  // These characters contain the bytes 0x95 and 0x8D, so a check for control codes made byte by
  // byte, not by character, would wrongly refuse this path.
  EXPECT_TRUE(InitialDirCommand("/srv/数据"));
}

// The host-key algorithms offered: ed25519 and ECDSA before RSA on first
// contact; the trusted key type's algorithms first once a key is stored.
TEST(HostKeyAlgorithms, TrustedTypeFirstElseEd25519AndEcdsaBeforeRsa) {
  auto names = [](const std::string& list) {
    std::vector<std::string> v;
    std::size_t pos = 0;
    // With <= the text after the last comma is handled like the rest, and an empty list yields one
    // empty name. For "a,b" pos goes 0, 2, 4 and stops, as 4 exceeds the size 3.
    while (pos <= list.size()) {
      std::size_t c = list.find(',', pos);
      if (c == std::string::npos) c = list.size();
      v.push_back(list.substr(pos, c - pos));
      pos = c + 1;
    }
    return v;
  };
  // An absent name gets the list's size as its index, so a missing ed25519 or ECDSA entry fails
  // the less-than checks below.
  auto index = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) - v.begin();
  };
  for (bool legacy : {false, true}) {
    const auto all = names(HostKeyAlgorithmsFor("", legacy));
    for (const char* rsa : {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}) {
      EXPECT_LT(index(all, "ssh-ed25519"), index(all, rsa)) << legacy;
      EXPECT_LT(index(all, "ecdsa-sha2-nistp256"), index(all, rsa)) << legacy;
    }
    EXPECT_EQ(all.back(), "ssh-rsa");
    struct Case {
      std::string trusted;
      std::vector<std::string> front;
    };
    // One RSA key can sign under three algorithm names, so a trusted "ssh-rsa" key moves all three
    // to the front; the other types have a single name each.
    for (const Case& c : std::vector<Case>{{"ssh-rsa", {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}},
                                           {"ssh-ed25519", {"ssh-ed25519"}},
                                           {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384"}}}) {
      const auto got = names(HostKeyAlgorithmsFor(c.trusted, legacy));
      // Guards the iterator arithmetic below, which would run past the end of a shorter list.
      ASSERT_GE(got.size(), c.front.size());
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(c.front.size())), c.front)
          << c.trusted;
      // Nothing lost, nothing doubled.
      auto sorted = got, want = all;
      std::sort(sorted.begin(), sorted.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sorted, want) << c.trusted;
    }
    // A type the list does not offer changes nothing.
    EXPECT_EQ(HostKeyAlgorithmsFor("ssh-dss", legacy), HostKeyAlgorithmsFor("", legacy));
  }
}

}  // namespace
}  // namespace ssh
