#include "internal/ssh/keys.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <sstream>

#include "internal/core/encoding.h"
#include "internal/ssh/openssh_key.h"
#include "internal/ssh/ppk.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace ssh {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::RunCommand;

constexpr const char* kPass = "fixture-pass";

fs::path testdata(const std::string& name) { return fs::path(VELMORA_SSH_TESTDATA) / name; }

std::string fixture(const std::string& name) {
  std::string s = ReadFile(testdata(name));
  if (s.empty()) ADD_FAILURE() << "missing fixture " << name;
  return s;
}

// "type base64" of an OpenSSH .pub file (the comment dropped).
std::string pubLine(const std::string& pubFile) {
  std::istringstream in(fixture(pubFile));
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

// The SHA256 fingerprint as ssh-keygen -lf prints it.
std::string keygenFingerprint(const fs::path& pubOrPrivate) {
  std::string out;
  EXPECT_EQ(RunCommand("ssh-keygen -E sha256 -lf " + pubOrPrivate.string(), &out), 0) << out;
  std::istringstream in(out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

std::string sh(const std::string& s) { return "'" + s + "'"; }

// ---------------------------------------------------------------- import

struct ImportCase {
  const char* file;
  const char* passphrase;
  const char* pub;
  std::int64_t bits;
};

TEST(ParsePrivateKeyAny, ImportsKeysMadeByOpenSSHAndPuTTY) {
  const ImportCase cases[] = {
      {"ed25519_openssh", "", "ed25519_openssh.pub", 256},
      {"ed25519_openssh_enc", kPass, "ed25519_openssh_enc.pub", 256},
      {"ecdsa521_openssh", "", "ecdsa521_openssh.pub", 521},
      {"ecdsa384_openssh_enc", kPass, "ecdsa384_openssh_enc.pub", 384},
      {"rsa3072_openssh", "", "rsa3072_openssh.pub", 3072},
      {"rsa2048_pem", "", "rsa2048_pem.pub", 2048},
      {"rsa2048_pem_enc", kPass, "rsa2048_pem_enc.pub", 2048},
      {"ecdsa256_pkcs8", "", "ecdsa256_pkcs8.pub", 256},
      {"ecdsa256_pkcs8_enc", kPass, "ecdsa256_pkcs8_enc.pub", 256},
      // PuTTY files converted from the keys above.
      {"ed25519_v3_none.ppk", "", "ed25519_openssh.pub", 256},
      {"ed25519_v3_none.ppk", "ignored", "ed25519_openssh.pub", 256},
      {"ed25519_v3_argon2id.ppk", kPass, "ed25519_openssh.pub", 256},
      {"rsa2048_v3_argon2i.ppk", kPass, "rsa2048_pem.pub", 2048},
      {"rsa2048_v2_enc.ppk", kPass, "rsa2048_pem.pub", 2048},
      {"ecdsa256_v2_none.ppk", "", "ecdsa256_pkcs8.pub", 256},
      {"ecdsa256_v2_none.ppk", "ignored", "ecdsa256_pkcs8.pub", 256},
      {"ecdsa384_v3_argon2id.ppk", kPass, "ecdsa384_openssh_enc.pub", 384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.passphrase);
    auto k = ParsePrivateKeyAny(fixture(c.file), c.passphrase);
    ASSERT_TRUE(k.has_value()) << k.error().Message();
    EXPECT_EQ(k->publicLine, pubLine(c.pub));
    EXPECT_EQ(k->fingerprint, keygenFingerprint(testdata(c.pub)));
    EXPECT_EQ(k->bits, c.bits);
    ASSERT_NE(k->signer, nullptr);
    EXPECT_NE(k->signer->Key(), nullptr);
    EXPECT_EQ(ssh_key_is_private(k->signer->Key()), 1);
    EXPECT_EQ(k->publicLine.substr(0, k->publicLine.find(' ')), k->signer->Type());
  }
}

TEST(ParsePrivateKeyAny, LeadingBlankLinesStillTakeThePPKPath) {
  auto k = ParsePrivateKeyAny("\n\n  \r\n" + fixture("ed25519_v3_none.ppk"), "");
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  EXPECT_EQ(k->publicLine, pubLine("ed25519_openssh.pub"));
}

TEST(ParsePrivateKeyAny, PassphraseErrors) {
  const std::string wrongText = ErrKeyPassphraseWrong().Message() + ": ";
  // Protected keys without a passphrase: exactly the sentinel.
  for (const char* f : {"ed25519_openssh_enc", "ecdsa384_openssh_enc", "rsa2048_pem_enc", "ecdsa256_pkcs8_enc",
                        "ed25519_v3_argon2id.ppk", "rsa2048_v2_enc.ppk", "rsa2048_v3_argon2i.ppk"}) {
    SCOPED_TRACE(f);
    auto k = ParsePrivateKeyAny(fixture(f), "");
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(k.error().SameAs(ErrKeyPassphraseRequired())) << k.error().Message();
  }
  // Wrong passphrase on OpenSSH and PEM keys: the sentinel's text, ": ", the cause.
  for (const char* f : {"ed25519_openssh_enc", "rsa2048_pem_enc", "ecdsa256_pkcs8_enc"}) {
    SCOPED_TRACE(f);
    auto k = ParsePrivateKeyAny(fixture(f), "not-the-pass");
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(core::Is(k.error(), ErrKeyPassphraseWrong()));
    EXPECT_TRUE(k.error().Message().starts_with(wrongText)) << k.error().Message();
    EXPECT_GT(k.error().Message().size(), wrongText.size());
  }
  // A passphrase given for an unprotected OpenSSH or PEM key also counts as wrong.
  for (const char* f : {"ed25519_openssh", "rsa2048_pem", "ecdsa256_pkcs8"}) {
    SCOPED_TRACE(f);
    auto k = ParsePrivateKeyAny(fixture(f), "unneeded");
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(core::Is(k.error(), ErrKeyPassphraseWrong())) << k.error().Message();
  }
  // Wrong passphrase on PPK files: the MAC does not match.
  for (const char* f : {"ed25519_v3_argon2id.ppk", "rsa2048_v2_enc.ppk", "ecdsa384_v3_argon2id.ppk"}) {
    SCOPED_TRACE(f);
    auto k = ParsePrivateKeyAny(fixture(f), "not-the-pass");
    ASSERT_FALSE(k.has_value());
    EXPECT_TRUE(k.error().SameAs(ErrKeyPassphraseWrong())) << k.error().Message();
  }
}

TEST(ParsePrivateKeyAny, GarbageIsAClearError) {
  for (const char* data : {"", "hello", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----",
                           "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----"}) {
    auto k = ParsePrivateKeyAny(data, "");
    ASSERT_FALSE(k.has_value());
    EXPECT_FALSE(k.error().Message().empty());
    EXPECT_FALSE(core::Is(k.error(), ErrKeyPassphraseRequired()));
  }
}

// --------------------------------------------------------------- PPK errors

// A PPK file split into its headers (in order) for editing.
struct PPKText {
  std::vector<std::pair<std::string, std::string>> headers;  // name, value (with line-count bodies folded in)
  static PPKText Parse(const std::string& text) {
    PPKText p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 2);
      if (name == "Public-Lines" || name == "Private-Lines") {
        int n = std::stoi(value);
        for (int i = 0; i < n && std::getline(in, line); ++i) value += "\n" + line;
      }
      p.headers.emplace_back(name, value);
    }
    return p;
  }
  std::string& Get(const std::string& name) {
    for (auto& [n, v] : headers) {
      if (n == name) return v;
    }
    headers.emplace_back(name, "");
    return headers.back().second;
  }
  void Remove(const std::string& name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  }
  void Rename(const std::string& from, const std::string& to) {
    for (auto& h : headers) {
      if (h.first == from) h.first = to;
    }
  }
  std::string Str() const {
    std::string out;
    for (const auto& [n, v] : headers) out += n + ": " + v + "\n";
    return out;
  }
};

std::string b64Lines(std::span<const std::uint8_t> blob, int* count) {
  std::string b64 = core::Base64Encode(blob), out;
  *count = 0;
  for (std::size_t i = 0; i < b64.size(); i += 64, ++*count) out += "\n" + b64.substr(i, 64);
  return out;
}

// An unencrypted version-3 file with a correct MAC around arbitrary blobs.
std::string craftPPK3(const std::string& type, const core::Bytes& pub, const core::Bytes& priv) {
  int pubN = 0, privN = 0;
  std::string pubText = b64Lines(pub, &pubN), privText = b64Lines(priv, &privN);
  auto input = buildPPKMACInput(type, "none", "crafted", pub, priv);
  std::uint8_t mac[32];
  unsigned macLen = 0;
  static const std::uint8_t empty[1] = {0};
  HMAC(EVP_sha256(), empty, 0, input.data(), input.size(), mac, &macLen);
  return "PuTTY-User-Key-File-3: " + type +
         "\nEncryption: none\nComment: crafted\nPublic-Lines: " + std::to_string(pubN) + pubText +
         "\nPrivate-Lines: " + std::to_string(privN) + privText +
         "\nPrivate-MAC: " + core::HexEncode(std::span<const std::uint8_t>(mac, macLen)) + "\n";
}

core::Bytes sshStrings(std::initializer_list<core::Bytes> parts) {
  core::Bytes out;
  for (const auto& p : parts) writeSSHString(out, p);
  return out;
}
core::Bytes str(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// The blobs of an unencrypted fixture.
std::pair<core::Bytes, core::Bytes> blobsOf(const std::string& file) {
  PPKText p = PPKText::Parse(fixture(file));
  auto decode = [](std::string lines) {
    std::erase(lines, '\n');
    auto b = core::Base64Decode(lines.substr(lines.find_first_not_of("0123456789")));
    return b.value_or(core::Bytes{});
  };
  return {decode(p.Get("Public-Lines")), decode(p.Get("Private-Lines"))};
}

std::string errorOf(const std::string& data, const std::string& pass = "") {
  auto k = ParsePrivateKeyAny(data, pass);
  if (k.has_value()) return "<parsed>";
  return k.error().Message();
}

TEST(ParsePuTTYPPK, HeaderAndFramingErrors) {
  const std::string v3enc = fixture("ed25519_v3_argon2id.ppk");
  const std::string v3 = fixture("ed25519_v3_none.ppk");
  const std::string v2 = fixture("ecdsa256_v2_none.ppk");
  struct Case {
    std::string name, base;
    std::function<void(PPKText&)> edit;
    std::string pass, want;
  };
  const std::vector<Case> cases = {
      {"version 1", v3, [](PPKText& p) { p.Rename("PuTTY-User-Key-File-3", "PuTTY-User-Key-File-1"); }, "",
       "ppk: 不支持的 PPK 版本头 PuTTY-User-Key-File-1"},
      {"memory not a number", v3enc, [](PPKText& p) { p.Get("Argon2-Memory") = "-8"; }, kPass,
       "ppk: Argon2 内存参数无效"},
      {"memory above 32 bits", v3enc, [](PPKText& p) { p.Get("Argon2-Memory") = "4294967296"; }, kPass,
       "ppk: Argon2 内存参数无效"},
      {"passes", v3enc, [](PPKText& p) { p.Get("Argon2-Passes") = "two"; }, kPass, "ppk: Argon2 次数无效"},
      {"parallelism 300", v3enc, [](PPKText& p) { p.Get("Argon2-Parallelism") = "300"; }, kPass,
       "ppk: Argon2 并行度无效"},
      {"public lines 0", v3, [](PPKText& p) { p.Get("Public-Lines") = "0"; }, "", "ppk: Public-Lines 无效"},
      {"private lines text", v3, [](PPKText& p) { p.Get("Private-Lines") = "x\nAAAA"; }, "", "ppk: Private-Lines 无效"},
      {"truncated", v3, [](PPKText& p) { p.Get("Private-Lines") = "9" + p.Get("Private-Lines").substr(1); }, "",
       "ppk: 文件意外截断"},
      {"line too long", v3, [](PPKText& p) { p.Get("Comment") = std::string(70000, 'c'); }, "",
       "读取 PPK 失败: 有一行超过 65536 字节的上限"},
      {"no private lines", v3, [](PPKText& p) { p.Remove("Private-Lines"); }, "", "ppk: 私钥文件头或密钥数据不完整"},
      {"mac of 19 bytes (v2)", v2, [](PPKText& p) { p.Get("Private-MAC").resize(38); }, "",
       "ppk: 私钥完整性校验字段缺失或无效"},
      {"mac not hex", v3, [](PPKText& p) { p.Get("Private-MAC")[0] = 'z'; }, "", "ppk: 私钥完整性校验字段缺失或无效"},
      {"public base64", v3, [](PPKText& p) { p.Get("Public-Lines")[3] = '*'; }, "",
       "ppk public base64: illegal base64 data"},
      {"private base64", v3, [](PPKText& p) { p.Get("Private-Lines")[3] = '*'; }, "",
       "ppk private base64: illegal base64 data"},
      {"cipher", v3, [](PPKText& p) { p.Get("Encryption") = "aes128-cbc"; }, "", "ppk: 不支持的加密算法 aes128-cbc"},
      {"no cipher header", v3, [](PPKText& p) { p.Remove("Encryption"); }, "", "ppk: 不支持的加密算法 "},
      {"block length", v3, [](PPKText& p) { p.Get("Encryption") = "aes256-cbc"; }, kPass,
       "ppk: 加密私钥块长度不是 16 字节整数倍"},
      {"salt too short", v3enc, [](PPKText& p) { p.Get("Argon2-Salt") = "00112233445566"; }, kPass,
       "ppk: Argon2 盐值缺失或无效"},
      {"salt not hex", v3enc, [](PPKText& p) { p.Get("Argon2-Salt") = "zz112233445566778899"; }, kPass,
       "ppk: Argon2 盐值缺失或无效"},
      {"v3 with no salt", v3enc, [](PPKText& p) { p.Remove("Argon2-Salt"); }, "", "ppk: Argon2 盐值缺失或无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PPKText p = PPKText::Parse(c.base);
    c.edit(p);
    EXPECT_EQ(errorOf(p.Str(), c.pass), c.want);
  }
}

TEST(ParsePuTTYPPK, Argon2Limits) {
  const std::string base = fixture("ed25519_v3_argon2id.ppk");
  const std::string range = "ppk: Argon2 参数无效或超出导入范围，请将密钥另存为 OpenSSH 格式";
  auto with = [&](const char* mem, const char* passes, const char* par) {
    PPKText p = PPKText::Parse(base);
    p.Get("Argon2-Memory") = mem;
    p.Get("Argon2-Passes") = passes;
    p.Get("Argon2-Parallelism") = par;
    return p.Str();
  };
  // 262144 KiB × 8 passes is the largest accepted cost: no passphrase → the
  // passphrase question, not the range error.
  EXPECT_EQ(errorOf(with("262144", "8", "1"), ""), ErrKeyPassphraseRequired().Message());
  for (const char* pass : {"", kPass}) {
    EXPECT_EQ(errorOf(with("262144", "9", "1"), pass), range);
    EXPECT_EQ(errorOf(with("262145", "1", "1"), pass), range);
    EXPECT_EQ(errorOf(with("1024", "0", "1"), pass), range);
    EXPECT_EQ(errorOf(with("1024", "2", "0"), pass), range);
    EXPECT_EQ(errorOf(with("1024", "2", "17"), pass), range);
    EXPECT_EQ(errorOf(with("127", "2", "16"), pass), range);
  }
}

TEST(ParsePuTTYPPK, KeyDerivationNames) {
  // Argon2ID in any case is Argon2id.
  PPKText p = PPKText::Parse(fixture("ed25519_v3_argon2id.ppk"));
  p.Get("Key-Derivation") = "Argon2ID";
  auto k = ParsePrivateKeyAny(p.Str(), kPass);
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  EXPECT_EQ(k->publicLine, pubLine("ed25519_openssh.pub"));

  const std::string d = errorOf(fixture("ed25519_v3_argon2d.ppk"), kPass);
  EXPECT_TRUE(d.starts_with("ppk: ")) << d;
  EXPECT_TRUE(d.ends_with("请使用 puttygen 将 Argon2d 转换为 Argon2id 或 OpenSSH 格式")) << d;
}

TEST(ParsePuTTYPPK, MACKeys) {
  // Version 3 unencrypted: HMAC-SHA-256 under the empty key (a changed
  // comment breaks it). Version 2 unencrypted: the key ignores any passphrase.
  for (const char* f : {"ed25519_v3_none.ppk", "ecdsa256_v2_none.ppk"}) {
    PPKText p = PPKText::Parse(fixture(f));
    p.Get("Comment") += "x";
    EXPECT_TRUE(ParsePrivateKeyAny(p.Str(), "").error().SameAs(ErrKeyPassphraseWrong())) << f;
  }
  EXPECT_TRUE(ParsePrivateKeyAny(fixture("ecdsa256_v2_none.ppk"), "whatever").has_value());
}

TEST(ParsePuTTYPPK, KeyRebuildErrors) {
  auto [edPub, edPriv] = blobsOf("ed25519_v3_none.ppk");
  auto [ecPub, ecPriv] = blobsOf("ecdsa256_v2_none.ppk");
  auto [ec521Pub, ec521Priv] = blobsOf("ecdsa521_v3_none.ppk");
  // A tiny but consistent RSA key: n = 61·53, e = 17, d = 2753.
  const core::Bytes e{17}, n{0x0c, 0xa1}, d{0x0a, 0xc1}, p{61}, q{53};
  const core::Bytes rsaPub = sshStrings({str("ssh-rsa"), e, n});
  struct Case {
    std::string name, type;
    core::Bytes pub, priv;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rsa public blob", "ssh-rsa", {0, 0}, sshStrings({d}), "ppk: rsa public blob 格式错误"},
      {"rsa exponent", "ssh-rsa", sshStrings({str("ssh-rsa")}), sshStrings({d}), "ppk: rsa exponent 读取失败"},
      {"rsa modulus", "ssh-rsa", sshStrings({str("ssh-rsa"), e}), sshStrings({d}), "ppk: rsa modulus 读取失败"},
      {"rsa d", "ssh-rsa", rsaPub, {1, 2, 3}, "ppk: rsa d 读取失败"},
      {"rsa p", "ssh-rsa", rsaPub, sshStrings({d}), "ppk: rsa p 读取失败"},
      {"rsa q", "ssh-rsa", rsaPub, sshStrings({d, p}), "ppk: rsa q 读取失败"},
      {"rsa modulus mismatch", "ssh-rsa", rsaPub, sshStrings({d, p, core::Bytes{59}}),
       "ppk: RSA 密钥无效: crypto/rsa: invalid modulus"},
      {"rsa exponents", "ssh-rsa", rsaPub, sshStrings({core::Bytes{0x0a, 0xc2}, p, q}),
       "ppk: RSA 密钥无效: crypto/rsa: invalid exponents"},
      {"ecdsa public garbage", "ecdsa-sha2-nistp256", {0, 0, 0, 9, 1}, ecPriv, "ppk ecdsa public: ssh: short read"},
      {"ecdsa certificate blob", "ecdsa-sha2-nistp256",
       sshStrings({str("ecdsa-sha2-nistp256-cert-v01@openssh.com"), str("x")}), ecPriv, "ppk: 无法提取 ECDSA 公钥坐标"},
      {"ecdsa with ed25519 blob", "ecdsa-sha2-nistp256", edPub, ecPriv, "ppk: 公钥类型不是 ECDSA"},
      {"ecdsa scalar missing", "ecdsa-sha2-nistp256", ecPub, {0, 0, 1}, "ppk: ecdsa 私钥标量读取失败"},
      {"ecdsa scalar zero", "ecdsa-sha2-nistp256", ecPub, sshStrings({core::Bytes{0}}), "ppk: ECDSA 私钥标量无效"},
      {"ecdsa scalar too long", "ecdsa-sha2-nistp256", ecPub, sshStrings({core::Bytes(33, 0xff)}),
       "ppk: ECDSA 私钥标量无效"},
      {"ecdsa mismatch", "ecdsa-sha2-nistp256", ecPub, sshStrings({core::Bytes{1}}), "ppk: ECDSA 公钥和私钥不匹配"},
      {"ed25519 public blob", "ssh-ed25519", {0, 0}, edPriv, "ppk: ed25519 public blob 格式错误"},
      {"ed25519 public length", "ssh-ed25519", sshStrings({str("ssh-ed25519"), core::Bytes(31, 1)}), edPriv,
       "ppk: ed25519 公钥长度无效"},
      {"ed25519 seed length", "ssh-ed25519", edPub, sshStrings({core::Bytes(31, 1)}), "ppk: ed25519 私钥种子长度无效"},
      {"ed25519 other seed", "ssh-ed25519", edPub, sshStrings({core::Bytes(32, 1)}), ErrKeyPassphraseWrong().Message()},
      {"nistp521", "ecdsa-sha2-nistp521", ec521Pub, ec521Priv, "ppk: 暂不支持密钥类型 ecdsa-sha2-nistp521"},
      {"dss", "ssh-dss", edPub, edPriv, "ppk: 暂不支持密钥类型 ssh-dss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(craftPPK3(c.type, c.pub, c.priv)), c.want);
  }
  // The crafted files are otherwise sound: the real blobs parse.
  EXPECT_EQ(errorOf(craftPPK3("ssh-ed25519", edPub, edPriv)), "<parsed>");
  EXPECT_EQ(errorOf(craftPPK3("ecdsa-sha2-nistp256", ecPub, ecPriv)), "<parsed>");
  // The real PuTTY file of a P-521 key is refused; the same key in OpenSSH form imports.
  EXPECT_EQ(errorOf(fixture("ecdsa521_v3_none.ppk")), "ppk: 暂不支持密钥类型 ecdsa-sha2-nistp521");
}

TEST(ParsePuTTYPPK, HelperFunctions) {
  core::Bytes buf;
  writeSSHString(buf, "ab");
  EXPECT_EQ(buf, (core::Bytes{0, 0, 0, 2, 'a', 'b'}));
  auto in = buildPPKMACInput("t", "none", "", core::Bytes{1}, core::Bytes{});
  EXPECT_EQ(core::Bytes(in.span().begin(), in.span().end()),
            (core::Bytes{0, 0, 0, 1, 't', 0, 0, 0, 4, 'n', 'o', 'n', 'e', 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}));
  auto key = derivePPKv2AESKey(core::AsBytes("pw"));
  EXPECT_EQ(key.size(), 32u);
}

// -------------------------------------------------------------- generation

TEST(GenerateKeyPair, KeysReadBackThroughSSHKeygenAndOurParser) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* algorithm;
    std::int64_t bits;
    const char* type;
  };
  const Case cases[] = {
      {"", "Ed25519", 256, "ssh-ed25519"},
      {"ed25519", "Ed25519", 256, "ssh-ed25519"},
      {"ecdsa-p256", "ECDSA", 256, "ecdsa-sha2-nistp256"},
      {"  ECDSA-P384 ", "ECDSA", 384, "ecdsa-sha2-nistp384"},
      {"rsa-4096", "RSA", 4096, "ssh-rsa"},
  };
  int i = 0;
  for (const auto& c : cases) {
    for (const std::string pass : {"", "gen pass 口令"}) {
      SCOPED_TRACE(std::string(c.name) + " pass=" + pass);
      auto g = GenerateKeyPair(c.name, "me@host", pass);
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      EXPECT_EQ(g->Algorithm, c.algorithm);
      EXPECT_EQ(g->Bits, c.bits);
      EXPECT_TRUE(g->PublicKey.starts_with(std::string(c.type) + " ")) << g->PublicKey;
      EXPECT_TRUE(g->PublicKey.ends_with(" me@host"));
      const std::string noComment = g->PublicKey.substr(0, g->PublicKey.rfind(' '));

      const fs::path file = dir / ("k" + std::to_string(i++));
      testsupport::WriteFile(file, std::string(g->PrivateKeyPEM.view()), 0600);
      std::string out;
      ASSERT_EQ(RunCommand("ssh-keygen -y -P " + sh(pass) + " -f " + file.string(), &out), 0) << out;
      EXPECT_EQ(out, g->PublicKey + "\n");  // the comment is embedded in the private key
      EXPECT_EQ(keygenFingerprint(file), g->FingerprintSHA256);
      if (!pass.empty()) {
        EXPECT_NE(RunCommand("ssh-keygen -y -P wrong -f " + file.string(), &out), 0);
      }

      auto back = ParsePrivateKeyAny(g->PrivateKeyPEM.view(), pass);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      EXPECT_EQ(back->publicLine, noComment);
      EXPECT_EQ(back->fingerprint, g->FingerprintSHA256);
      EXPECT_EQ(back->bits, c.bits);
      if (!pass.empty()) {
        EXPECT_TRUE(ParsePrivateKeyAny(g->PrivateKeyPEM.view(), "").error().SameAs(ErrKeyPassphraseRequired()));
      }
    }
  }
}

TEST(GenerateKeyPair, NamesAndComments) {
  auto dsa = GenerateKeyPair("dsa", "", "");
  ASSERT_FALSE(dsa.has_value());
  EXPECT_EQ(dsa.error().Message(), "不支持的密钥算法: dsa");
  EXPECT_EQ(GenerateKeyPair(" DSA ", "", "").error().Message(), "不支持的密钥算法:  DSA ");

  for (const char* name : {"ecdsa", "ecdsa-256", "ECDSA-P256"}) {
    auto g = GenerateKeyPair(name, "", "");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->Bits, 256);
  }
  auto g = GenerateKeyPair("ed25519", "", "");
  ASSERT_TRUE(g.has_value());
  std::istringstream in(g->PublicKey);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(g->PublicKey.find_first_of("\n\r\t"), std::string::npos);
}

TEST(BcryptPBKDF, KnownAnswer) {
  // From the OpenBSD bcrypt_pbkdf regression data as used by other
  // implementations: password "password", salt "salt", 4 rounds.
  std::uint8_t out[32];
  ASSERT_TRUE(BcryptPBKDF(core::AsBytes("password"), core::AsBytes("salt"), 4, out));
  EXPECT_EQ(core::HexEncode(std::span<const std::uint8_t>(out, 32)),
            "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9");
  EXPECT_FALSE(BcryptPBKDF(core::AsBytes("p"), core::AsBytes("s"), 0, out));
}

}  // namespace
}  // namespace ssh
