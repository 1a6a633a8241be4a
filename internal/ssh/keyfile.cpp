#include "internal/ssh/keyfile.h"

#include <string_view>

namespace ssh {

namespace {

bool isSpace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\v' || b == '\f'; }

}  // namespace

core::Status ValidatePrivateKeyCandidate(std::span<const std::uint8_t> data) {
  std::size_t a = 0, b = data.size();
  while (a < b && isSpace(data[a])) a++;
  while (b > a && isSpace(data[b - 1])) b--;
  std::string_view s(reinterpret_cast<const char*>(data.data()) + a, b - a);
  if (s.empty()) return core::Fail("密钥文件为空");
  if (s.size() > kMaxPrivateKeyFileBytes) return core::Fail("文件体积超过 256 KB，不是有效的 SSH 私钥");
  if (s.substr(0, kKeyBinaryProbeBytes).find('\0') != std::string_view::npos)
    return core::Fail("不支持二进制格式，请拖入 OpenSSH、PEM 或 PuTTY .ppk 私钥文件");
  if (s.starts_with("ssh-ed25519 ") || s.starts_with("ssh-rsa ") || s.starts_with("ecdsa-sha2-"))
    return core::Fail("检测到公钥文件 (.pub)，请拖入对应的私钥文件");
  if (s.starts_with("PuTTY-User-Key-File-")) return core::Ok();
  if (s.find("-----BEGIN ") != std::string_view::npos && s.find("PRIVATE KEY-----") != std::string_view::npos)
    return core::Ok();
  return core::Fail("不支持的文件格式：仅支持 OpenSSH、PEM 或 PuTTY .ppk 私钥");
}

}  // namespace ssh
