#include "internal/ssh/keyfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/tempdir.h"

namespace ssh {
namespace {

// The source tree (set by the test main, also for a binary run by hand).
std::filesystem::path sourceDir() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return src ? std::filesystem::path(src) : std::filesystem::path(".");
}

std::string fixture(const std::string& name) {
  std::string s = testsupport::ReadFile(sourceDir() / "internal" / "ssh" / "testdata" / name);
  if (s.empty()) ADD_FAILURE() << "missing fixture " << name;
  return s;
}

std::string messageOf(const core::Status& st) { return st ? "" : st.error().Message(); }

TEST(ValidatePrivateKeyCandidate, TableOfCases) {
  const std::string binary = std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n") + std::string(1, '\0') + "x";
  // A zero byte after the first 4,096 bytes is not looked at.
  std::string lateZero = fixture("rsa3072_openssh");
  lateZero.resize(5000, 'A');
  lateZero[4500] = '\0';
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"empty", "", "密钥文件为空"},
      {"blanks only", " \n\t \r\n", "密钥文件为空"},
      {"too big", "-----BEGIN OPENSSH PRIVATE KEY-----" + std::string(262144, 'A'),
       "文件体积超过 256 KB，不是有效的 SSH 私钥"},
      {"size counts after trimming",
       std::string(10, '\n') + "-----BEGIN RSA PRIVATE KEY-----" + std::string(262144 - 31, 'A') + std::string(10, ' '),
       ""},
      {"zero byte", binary, "不支持二进制格式，请拖入 OpenSSH、PEM 或 PuTTY .ppk 私钥文件"},
      {"zero byte late", lateZero, ""},
      {"ed25519 public", fixture("ed25519_openssh.pub"), "检测到公钥文件 (.pub)，请拖入对应的私钥文件"},
      {"rsa public", fixture("rsa3072_openssh.pub"), "检测到公钥文件 (.pub)，请拖入对应的私钥文件"},
      {"ecdsa public", fixture("ecdsa521_openssh.pub"), "检测到公钥文件 (.pub)，请拖入对应的私钥文件"},
      {"ppk v3", fixture("ed25519_v3_none.ppk"), ""},
      {"ppk v2", fixture("rsa2048_v2_enc.ppk"), ""},
      {"pem", fixture("rsa2048_pem"), ""},
      {"pkcs8 encrypted", fixture("ecdsa256_pkcs8_enc"), ""},
      {"openssh", fixture("ed25519_openssh"), ""},
      {"openssh leading blanks", "\n\n  " + fixture("ed25519_openssh_enc"), ""},
      {"marker halves apart", "junk -----BEGIN x\ny PRIVATE KEY----- junk", ""},
      {"unsupported", "hello world", "不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥"},
  };
  for (const auto& tc : cases) EXPECT_EQ(messageOf(ValidatePrivateKeyCandidate(tc.bytes)), tc.want) << tc.name;
}

}  // namespace
}  // namespace ssh
