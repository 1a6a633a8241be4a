#include "internal/ssh/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "internal/core/strings.h"
#include "internal/ssh/openssh_key.h"
#include "internal/ssh/ppk.h"

namespace ssh {

const core::Error& ErrKeyPassphraseRequired() {
  static const core::Error e("ssh: 私钥受口令保护，请输入解锁口令");
  return e;
}

const core::Error& ErrKeyPassphraseWrong() {
  static const core::Error e("ssh: 私钥解锁口令错误或文件已损坏");
  return e;
}

namespace {

core::Error wrongPassphrase(std::string_view cause) {
  return core::WrapText(ErrKeyPassphraseWrong(), ErrKeyPassphraseWrong().Message() + ": " + std::string(cause));
}

// Imports PEM text through libssh; the text is copied into a NUL-terminated
// secret buffer first.
core::Result<SignerPtr> importWithLibssh(std::string_view pem, const char* passphrase) {
  core::SecretBytes text(pem);
  text.append(std::string_view("\0", 1));
  ssh_key key = nullptr;
  const int rc =
      ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(text.data()), passphrase, nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key != nullptr) ssh_key_free(key);
    return core::Fail("ssh: 无法解析私钥 (不支持的格式或文件已损坏)");
  }
  if (ssh_key_is_private(key) != 1) {
    ssh_key_free(key);
    return core::Fail("ssh: 无法解析私钥 (不支持的格式或文件已损坏)");
  }
  return Signer::FromLibssh(key);
}

// What the armour of a PEM or OpenSSH key file says about protection:
// nullopt when it cannot tell (libssh then decides).
std::optional<bool> isProtected(std::string_view text) {
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) {
    auto header = InspectOpenSSHPrivateKey(text);
    if (!header) return std::nullopt;
    return header->cipher != "none" || header->kdf != "none";
  }
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("-----BEGIN ") != std::string_view::npos) {
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
  }
  return std::nullopt;
}

struct BnParam {
  BIGNUM* bn = nullptr;
  ~BnParam() { BN_clear_free(bn); }
  std::span<const std::uint8_t> bytes(core::SecretBytes& holder) {
    holder = core::SecretBytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, holder.data());
    return holder.span();
  }
};

core::Error opensslError(std::string_view what) { return core::Error("ssh: " + std::string(what) + " failed"); }

// Splits a freshly generated OpenSSL key into the OpenSSH container's fields.
core::Result<PrivateKeyParts> partsFromEVP(EVP_PKEY* pkey, std::string_view algorithm, int ecBits) {
  if (algorithm == "Ed25519") {
    core::SecretBytes seed(32);
    std::uint8_t pub[32];
    std::size_t seedLen = 32, pubLen = 32;
    if (EVP_PKEY_get_raw_private_key(pkey, seed.data(), &seedLen) != 1 || seedLen != 32 ||
        EVP_PKEY_get_raw_public_key(pkey, pub, &pubLen) != 1 || pubLen != 32) {
      return core::Fail(opensslError("reading the ed25519 key"));
    }
    return Ed25519Parts(seed.span(), pub);
  }
  if (algorithm == "RSA") {
    BnParam n, e, d, p, q, iqmp;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n.bn) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e.bn) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d.bn) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &p.bn) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &q.bn) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &iqmp.bn) != 1) {
      return core::Fail(opensslError("reading the RSA key"));
    }
    core::SecretBytes bn_, be, bd, bp, bq, bi;
    return RSAParts(n.bytes(bn_), e.bytes(be), d.bytes(bd), iqmp.bytes(bi), p.bytes(bp), q.bytes(bq));
  }
  BnParam d;
  std::uint8_t point[1 + 2 * 66];
  std::size_t pointLen = 0;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d.bn) != 1 ||
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLen) != 1) {
    return core::Fail(opensslError("reading the ECDSA key"));
  }
  core::SecretBytes bd;
  return ECDSAParts(ecBits == 384 ? "nistp384" : "nistp256", std::span<const std::uint8_t>(point, pointLen),
                    d.bytes(bd));
}

}  // namespace

// ------------------------------------------------------------------ Signer

Signer::~Signer() {
  if (key_ != nullptr) ssh_key_free(key_);
}

core::Result<SignerPtr> Signer::FromLibssh(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    ssh_key_free(key);
    return core::Fail("ssh: 无法导出公钥");
  }
  auto blob = core::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) {
    ssh_key_free(key);
    return core::Fail("ssh: 无法导出公钥");
  }
  std::string type;
  WireReader r(*blob);
  std::string_view name;
  if (r.ReadString(name)) type = std::string(name);
  return SignerPtr(new Signer(key, std::move(type), std::move(*blob)));
}

core::Result<SignerPtr> signerFromParts(const PrivateKeyParts& parts) {
  auto pem = MarshalOpenSSHPrivateKey(parts, "", "");
  if (!pem) return std::unexpected(pem.error());
  return importWithLibssh(pem->view(), nullptr);
}

// -------------------------------------------------------------- public key

std::string FingerprintSHA256(std::span<const std::uint8_t> blob) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  return "SHA256:" + core::Base64Encode(std::span<const std::uint8_t>(digest, sizeof(digest)), core::B64::StdRaw);
}

std::string AuthorizedKeyLine(std::span<const std::uint8_t> blob) {
  WireReader r(blob);
  std::string_view type;
  if (!r.ReadString(type)) return {};
  return std::string(type) + " " + core::Base64Encode(blob);
}

std::int64_t inferKeyBits(std::string_view type, std::span<const std::uint8_t> blob) {
  if (type == "ssh-rsa") {
    WireReader r(blob);
    std::span<const std::uint8_t> name, e, n;
    if (r.ReadString(name) && r.ReadString(e) && r.ReadString(n)) {
      while (!n.empty() && n.front() == 0) n = n.subspan(1);
      if (!n.empty()) {
        std::int64_t bits = static_cast<std::int64_t>(n.size()) * 8;
        for (std::uint8_t top = n.front(); (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
        return bits;
      }
    }
    return 4096;
  }
  if (type == "ssh-ed25519") return 256;
  if (type == "ecdsa-sha2-nistp256") return 256;
  if (type == "ecdsa-sha2-nistp384") return 384;
  if (type == "ecdsa-sha2-nistp521") return 521;
  return 256;
}

// -------------------------------------------------------------- generation

core::Result<GeneratedKey> GenerateKeyPair(std::string_view algorithm, std::string_view comment,
                                           std::string_view passphrase) {
  std::string name(core::TrimSpace(algorithm));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  GeneratedKey out;
  EVP_PKEY* pkey = nullptr;
  int ecBits = 0;
  if (name.empty() || name == "ed25519") {
    out.Algorithm = "Ed25519";
    out.Bits = 256;
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (name == "rsa" || name == "rsa-4096") {
    out.Algorithm = "RSA";
    out.Bits = 4096;
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096));
  } else if (name == "ecdsa" || name == "ecdsa-256" || name == "ecdsa-p256") {
    out.Algorithm = "ECDSA";
    out.Bits = ecBits = 256;
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (name == "ecdsa-384" || name == "ecdsa-p384") {
    out.Algorithm = "ECDSA";
    out.Bits = ecBits = 384;
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else {
    return core::Fail("不支持的密钥算法: " + std::string(algorithm));
  }
  if (pkey == nullptr) return core::Fail(opensslError("key generation"));
  auto parts = partsFromEVP(pkey, out.Algorithm, ecBits);
  EVP_PKEY_free(pkey);
  if (!parts) return std::unexpected(parts.error());

  auto pem = MarshalOpenSSHPrivateKey(*parts, comment, passphrase);
  if (!pem) return std::unexpected(pem.error());
  out.PrivateKeyPEM = std::move(*pem);
  out.PublicKey = std::string(core::TrimSpace(AuthorizedKeyLine(parts->publicBlob)));
  if (!comment.empty()) out.PublicKey.append(" ").append(comment);
  out.FingerprintSHA256 = FingerprintSHA256(parts->publicBlob);
  return out;
}

// ------------------------------------------------------------------ import

core::Result<ParsedKey> ParsePrivateKeyAny(std::span<const std::uint8_t> data,
                                           std::span<const std::uint8_t> passphrase) {
  const std::string_view text = core::TrimSpace(core::AsText(data));
  SignerPtr signer;
  std::int64_t bits = 0;
  if (text.starts_with("PuTTY-User-Key-File-")) {
    auto ppk = parsePuTTYPPK(core::AsBytes(text), passphrase);
    if (!ppk) return std::unexpected(ppk.error());
    signer = std::move(ppk->signer);
    bits = ppk->bits;
  } else {
    const auto prot = isProtected(text);
    if (!passphrase.empty()) {
      if (prot.has_value() && !*prot) return std::unexpected(wrongPassphrase("ssh: not an encrypted key"));
      core::SecretBytes pass(passphrase);
      pass.append(std::string_view("\0", 1));
      auto imported = importWithLibssh(text, reinterpret_cast<const char*>(pass.data()));
      if (!imported) return std::unexpected(wrongPassphrase(imported.error().Message()));
      signer = std::move(*imported);
    } else {
      if (prot.value_or(false)) return std::unexpected(ErrKeyPassphraseRequired());
      auto imported = importWithLibssh(text, nullptr);
      if (!imported) return std::unexpected(imported.error());
      signer = std::move(*imported);
    }
    bits = inferKeyBits(signer->Type(), signer->PublicBlob());
  }
  ParsedKey out;
  out.publicLine = std::string(core::TrimSpace(AuthorizedKeyLine(signer->PublicBlob())));
  out.fingerprint = FingerprintSHA256(signer->PublicBlob());
  out.bits = bits;
  out.signer = std::move(signer);
  return out;
}

}  // namespace ssh
