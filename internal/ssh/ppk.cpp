#include "internal/ssh/ppk.h"

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "internal/core/strings.h"
#include "internal/ssh/openssh_key.h"

namespace ssh {

namespace {

constexpr std::size_t kMaxLine = 65536;

core::Error errLineTooLong() {
  return core::Error("读取 PPK 失败: 有一行超过 " + std::to_string(kMaxLine) + " 字节的上限");
}

// Lines end at "\n"; a "\r" before it is dropped. A line that does not fit
// the reader's 64 KiB buffer together with its line end fails the read.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  enum class Status { Line, End, TooLong };
  Status Next(std::string_view& line) {
    if (pos_ >= text_.size()) return Status::End;
    const auto nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    const std::size_t withEnd = end - pos_ + (nl == std::string_view::npos ? 0 : 1);
    if (withEnd > kMaxLine || (nl == std::string_view::npos && withEnd == kMaxLine)) return Status::TooLong;
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return Status::Line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

template <typename T>
std::optional<T> parseUnsigned(std::string_view v) {
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T out{};
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// A decimal integer with an optional sign, as line counts are written.
std::optional<std::int64_t> parseCount(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  auto n = parseUnsigned<std::int64_t>(v);
  if (!n) return std::nullopt;
  return neg ? -*n : *n;
}

struct PPKFile {
  int version = 0;
  std::string keyType;
  std::string encryption;
  std::string comment;
  std::string keyDerivation;
  std::uint32_t argonMemory = 0;
  std::uint32_t argonPasses = 0;
  std::uint8_t argonParallelism = 0;
  std::string argonSalt;
  std::string publicB64;
  core::SecretBytes privateB64;
  std::string mac;
};

core::Status readLines(LineReader& reader, std::int64_t count, bool secret, PPKFile& f) {
  for (std::int64_t i = 0; i < count; ++i) {
    std::string_view line;
    switch (reader.Next(line)) {
      case LineReader::Status::End: return core::Fail("ppk: 文件意外截断");
      case LineReader::Status::TooLong: return core::Fail(errLineTooLong());
      case LineReader::Status::Line: break;
    }
    if (secret) {
      f.privateB64.append(core::TrimSpace(line));
    } else {
      f.publicB64 += core::TrimSpace(line);
    }
  }
  return core::Ok();
}

core::Status parseHeaders(std::string_view text, PPKFile& f) {
  LineReader reader(text);
  for (;;) {
    std::string_view line;
    const auto st = reader.Next(line);
    if (st == LineReader::Status::End) return core::Ok();
    if (st == LineReader::Status::TooLong) return core::Fail(errLineTooLong());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = core::TrimSpace(line.substr(0, colon));
    const std::string_view value = core::TrimSpace(line.substr(colon + 1));
    if (name == "PuTTY-User-Key-File-2" || name == "PuTTY-User-Key-File-3") {
      f.version = name.back() - '0';
      f.keyType = std::string(value);
    } else if (name.starts_with("PuTTY-User-Key-File-")) {
      return core::Fail("ppk: 不支持的 PPK 版本头 " + std::string(name));
    } else if (name == "Encryption") {
      f.encryption = std::string(value);
    } else if (name == "Comment") {
      f.comment = std::string(value);
    } else if (name == "Key-Derivation") {
      f.keyDerivation = std::string(value);
    } else if (name == "Argon2-Memory") {
      auto v = parseUnsigned<std::uint32_t>(value);
      if (!v) return core::Fail("ppk: Argon2 内存参数无效");
      f.argonMemory = *v;
    } else if (name == "Argon2-Passes") {
      auto v = parseUnsigned<std::uint32_t>(value);
      if (!v) return core::Fail("ppk: Argon2 次数无效");
      f.argonPasses = *v;
    } else if (name == "Argon2-Parallelism") {
      auto v = parseUnsigned<std::uint8_t>(value);
      if (!v) return core::Fail("ppk: Argon2 并行度无效");
      f.argonParallelism = *v;
    } else if (name == "Argon2-Salt") {
      f.argonSalt = std::string(value);
    } else if (name == "Public-Lines" || name == "Private-Lines") {
      const bool secret = name == "Private-Lines";
      auto n = parseCount(value);
      if (!n || *n <= 0) return core::Fail(secret ? "ppk: Private-Lines 无效" : "ppk: Public-Lines 无效");
      if (auto st2 = readLines(reader, *n, secret, f); !st2) return st2;
    } else if (name == "Private-MAC") {
      f.mac = std::string(value);
    }
  }
}

// Holds an OpenSSL big number that is cleared when freed.
struct BN {
  BIGNUM* p = BN_new();
  BN() = default;
  explicit BN(std::span<const std::uint8_t> b) { BN_bin2bn(b.data(), static_cast<int>(b.size()), p); }
  BN(const BN&) = delete;
  BN& operator=(const BN&) = delete;
  ~BN() { BN_clear_free(p); }
  core::SecretBytes bytes() const {
    core::SecretBytes out(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, out.data());
    return out;
  }
};

core::Error rsaInvalid(std::string_view cause) { return core::Error("ppk: RSA 密钥无效: " + std::string(cause)); }

core::Result<PPKKey> rebuildRSA(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> priv) {
  WireReader pr(pub);
  std::span<const std::uint8_t> name, eb, nb, db, pb, qb;
  if (!pr.ReadString(name)) return core::Fail("ppk: rsa public blob 格式错误");
  if (!pr.ReadString(eb)) return core::Fail("ppk: rsa exponent 读取失败");
  if (!pr.ReadString(nb)) return core::Fail("ppk: rsa modulus 读取失败");
  WireReader sr(priv);
  if (!sr.ReadString(db)) return core::Fail("ppk: rsa d 读取失败");
  if (!sr.ReadString(pb)) return core::Fail("ppk: rsa p 读取失败");
  if (!sr.ReadString(qb)) return core::Fail("ppk: rsa q 读取失败");

  BN e(eb), n(nb), d(db), p(pb), q(qb);
  BN_CTX* ctx = BN_CTX_new();
  struct CtxFree {
    BN_CTX* c;
    ~CtxFree() { BN_CTX_free(c); }
  } ctxFree{ctx};
  if (BN_num_bits(e.p) > 31) return core::Fail(rsaInvalid("crypto/rsa: public exponent too large"));
  if (BN_cmp(e.p, BN_value_one()) <= 0) return core::Fail(rsaInvalid("crypto/rsa: public exponent too small"));
  if (BN_cmp(p.p, BN_value_one()) <= 0 || BN_cmp(q.p, BN_value_one()) <= 0) {
    return core::Fail(rsaInvalid("crypto/rsa: invalid prime value"));
  }
  BN prod, de, pm1, qm1, r, iqmp;
  BN_mul(prod.p, p.p, q.p, ctx);
  if (BN_cmp(prod.p, n.p) != 0) return core::Fail(rsaInvalid("crypto/rsa: invalid modulus"));
  BN_mul(de.p, d.p, e.p, ctx);
  for (BIGNUM* prime : {p.p, q.p}) {
    BN_copy(pm1.p, prime);
    BN_sub_word(pm1.p, 1);
    BN_mod(r.p, de.p, pm1.p, ctx);
    if (!BN_is_one(r.p)) return core::Fail(rsaInvalid("crypto/rsa: invalid exponents"));
  }
  if (BN_mod_inverse(iqmp.p, q.p, p.p, ctx) == nullptr) {
    return core::Fail(rsaInvalid("crypto/rsa: invalid prime value"));
  }
  const auto nB = n.bytes(), eB = e.bytes(), dB = d.bytes(), iB = iqmp.bytes(), pB = p.bytes(), qB = q.bytes();
  auto signer = signerFromParts(RSAParts(nB.span(), eB.span(), dB.span(), iB.span(), pB.span(), qB.span()));
  if (!signer) return std::unexpected(signer.error());
  return PPKKey{std::move(*signer), BN_num_bits(n.p)};
}

core::Result<PPKKey> rebuildECDSA(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> priv) {
  auto pubErr = [](std::string_view cause) { return core::Error("ppk ecdsa public: " + std::string(cause)); };
  WireReader pr(pub);
  std::string_view type;
  if (!pr.ReadString(type)) return core::Fail(pubErr("ssh: short read"));
  const std::string t(type);
  if (t.find("-cert-v01@openssh.com") != std::string::npos) return core::Fail("ppk: 无法提取 ECDSA 公钥坐标");
  if (t == "ssh-rsa" || t == "ssh-dss" || t == "ssh-ed25519" || t.starts_with("sk-")) {
    return core::Fail("ppk: 公钥类型不是 ECDSA");
  }
  int nid = 0;
  std::string curve;
  if (t == "ecdsa-sha2-nistp256") {
    nid = NID_X9_62_prime256v1;
    curve = "nistp256";
  } else if (t == "ecdsa-sha2-nistp384") {
    nid = NID_secp384r1;
    curve = "nistp384";
  } else if (t == "ecdsa-sha2-nistp521") {
    nid = NID_secp521r1;
    curve = "nistp521";
  } else {
    return core::Fail(pubErr("ssh: unknown key algorithm: " + t));
  }
  std::string_view blobCurve;
  std::span<const std::uint8_t> point;
  if (!pr.ReadString(blobCurve) || !pr.ReadString(point)) return core::Fail(pubErr("ssh: short read"));
  if (blobCurve != curve) return core::Fail(pubErr("ssh: curve name mismatch"));
  if (pr.Remaining() != 0) return core::Fail(pubErr("ssh: trailing junk in public key"));

  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  EC_POINT* q = group != nullptr ? EC_POINT_new(group) : nullptr;
  EC_POINT* derived = group != nullptr ? EC_POINT_new(group) : nullptr;
  BN_CTX* ctx = BN_CTX_new();
  struct Free {
    EC_GROUP* g;
    EC_POINT* a;
    EC_POINT* b;
    BN_CTX* c;
    ~Free() {
      EC_POINT_free(a);
      EC_POINT_free(b);
      EC_GROUP_free(g);
      BN_CTX_free(c);
    }
  } freeAll{group, q, derived, ctx};
  if (group == nullptr || q == nullptr || derived == nullptr || ctx == nullptr) {
    return core::Fail("ppk: ECDSA 曲线初始化失败");
  }
  const int bits = EC_GROUP_get_degree(group);
  const std::size_t fieldBytes = (static_cast<std::size_t>(bits) + 7) / 8;
  if (point.size() != 1 + 2 * fieldBytes || point[0] != 0x04 ||
      EC_POINT_oct2point(group, q, point.data(), point.size(), ctx) != 1 || EC_POINT_is_on_curve(group, q, ctx) != 1) {
    return core::Fail(pubErr("ssh: invalid curve point"));
  }

  WireReader sr(priv);
  std::span<const std::uint8_t> scalar;
  if (!sr.ReadString(scalar)) return core::Fail("ppk: ecdsa 私钥标量读取失败");
  BN d(scalar);
  if (BN_is_zero(d.p) || BN_num_bits(d.p) > bits) return core::Fail("ppk: ECDSA 私钥标量无效");
  core::SecretBytes padded(fieldBytes);
  BN_bn2binpad(d.p, padded.data(), static_cast<int>(fieldBytes));
  const BIGNUM* order = EC_GROUP_get0_order(group);
  if (BN_cmp(d.p, order) >= 0 || EC_POINT_mul(group, derived, d.p, nullptr, nullptr, ctx) != 1 ||
      EC_POINT_cmp(group, derived, q, ctx) != 0) {
    return core::Fail("ppk: ECDSA 公钥和私钥不匹配");
  }
  auto signer = signerFromParts(ECDSAParts(curve, point, padded.span()));
  if (!signer) return std::unexpected(signer.error());
  return PPKKey{std::move(*signer), bits};
}

core::Result<PPKKey> rebuildEd25519(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> priv) {
  WireReader pr(pub);
  std::span<const std::uint8_t> name, pubKey, seed;
  if (!pr.ReadString(name)) return core::Fail("ppk: ed25519 public blob 格式错误");
  if (!pr.ReadString(pubKey) || pubKey.size() != 32) return core::Fail("ppk: ed25519 公钥长度无效");
  WireReader sr(priv);
  if (!sr.ReadString(seed) || seed.size() != 32) return core::Fail("ppk: ed25519 私钥种子长度无效");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  std::uint8_t derived[32];
  std::size_t len = sizeof(derived);
  const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, derived, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok || CRYPTO_memcmp(derived, pubKey.data(), 32) != 0) return core::Fail(ErrKeyPassphraseWrong());
  auto signer = signerFromParts(Ed25519Parts(seed, pubKey));
  if (!signer) return std::unexpected(signer.error());
  return PPKKey{std::move(*signer), 256};
}

}  // namespace

core::SecretBytes buildPPKMACInput(std::string_view keyType, std::string_view encryption, std::string_view comment,
                                   std::span<const std::uint8_t> publicBlob,
                                   std::span<const std::uint8_t> privateBlob) {
  core::SecretBytes out;
  writeSSHString(out, keyType);
  writeSSHString(out, encryption);
  writeSSHString(out, comment);
  writeSSHString(out, publicBlob);
  writeSSHString(out, privateBlob);
  return out;
}

bool verifyPPKMAC(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> expected,
                  std::span<const std::uint8_t> input) {
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  static const std::uint8_t kEmpty[1] = {0};
  if (HMAC(md, key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()), input.data(), input.size(), mac,
           &macLen) == nullptr) {
    return false;
  }
  const bool same = macLen == expected.size() && CRYPTO_memcmp(mac, expected.data(), macLen) == 0;
  core::Wipe(mac, sizeof(mac));
  return same;
}

core::SecretBytes derivePPKv2AESKey(std::span<const std::uint8_t> passphrase) {
  core::SecretBytes key(40);
  for (std::uint8_t i = 0; i < 2; ++i) {
    core::SecretBytes in(4);
    in.data()[3] = i;
    in.append(passphrase);
    SHA1(in.data(), in.size(), key.data() + 20 * i);
  }
  key.resize(32);
  return key;
}

core::Result<PPKKey> parsePuTTYPPK(std::span<const std::uint8_t> data, std::span<const std::uint8_t> passphrase) {
  PPKFile f;
  if (auto st = parseHeaders(core::AsText(data), f); !st) return std::unexpected(st.error());
  if (f.version == 0 || f.publicB64.empty() || f.privateB64.empty()) {
    return core::Fail("ppk: 私钥文件头或密钥数据不完整");
  }
  const std::size_t macSize = f.version == 2 ? 20 : 32;
  auto expectedMac = core::HexDecode(f.mac);
  if (!expectedMac || expectedMac->size() != macSize) return core::Fail("ppk: 私钥完整性校验字段缺失或无效");
  auto pubBlob = core::Base64Decode(f.publicB64);
  if (!pubBlob) return core::Fail("ppk public base64: illegal base64 data");
  auto privDecoded = core::Base64Decode(f.privateB64.view());
  if (!privDecoded) return core::Fail("ppk private base64: illegal base64 data");
  core::SecretBytes privBlob{std::span<const std::uint8_t>(*privDecoded)};
  core::Wipe(*privDecoded);

  core::SecretBytes macKey;
  if (f.version == 2) {
    core::SecretBytes in(std::string_view("putty-private-key-file-mac-key"));
    if (f.encryption == "aes256-cbc") in.append(passphrase);
    macKey = core::SecretBytes(20);
    SHA1(in.data(), in.size(), macKey.data());
  }

  if (f.encryption == "aes256-cbc") {
    if (privBlob.empty() || privBlob.size() % 16 != 0) return core::Fail("ppk: 加密私钥块长度不是 16 字节整数倍");
    std::optional<core::Bytes> salt;
    if (f.version == 3) {
      salt = core::HexDecode(f.argonSalt);
      if (!salt || salt->size() < 8) return core::Fail("ppk: Argon2 盐值缺失或无效");
      const std::uint64_t mem = f.argonMemory, passes = f.argonPasses, par = f.argonParallelism;
      if (par < 1 || par > 16 || passes < 1 || mem < 8 * par || mem > 262144 || mem * passes > 2097152) {
        return core::Fail("ppk: Argon2 参数无效或超出导入范围，请将密钥另存为 OpenSSH 格式");
      }
    }
    if (passphrase.empty()) return core::Fail(ErrKeyPassphraseRequired());

    core::SecretBytes aesKey, iv(16);
    if (f.version == 2) {
      aesKey = derivePPKv2AESKey(passphrase);
    } else {
      std::string kdf = f.keyDerivation;
      for (auto& c : kdf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      argon2_type type;
      if (kdf == "argon2id") {
        type = Argon2_id;
      } else if (kdf == "argon2i") {
        type = Argon2_i;
      } else {
        return core::Fail("ppk: 仅支持 Argon2id 和 Argon2i 密钥派生，请使用 puttygen 将 " + f.keyDerivation +
                          " 转换为 Argon2id 或 OpenSSH 格式");
      }
      core::SecretBytes derived(80);
      const int rc =
          argon2_hash(f.argonPasses, f.argonMemory, f.argonParallelism, passphrase.data(), passphrase.size(),
                      salt->data(), salt->size(), derived.data(), derived.size(), nullptr, 0, type, ARGON2_VERSION_13);
      if (rc != ARGON2_OK) return core::Fail(std::string("ppk: argon2: ") + argon2_error_message(rc));
      aesKey = core::SecretBytes(derived.span().subspan(0, 32));
      iv = core::SecretBytes(derived.span().subspan(32, 16));
      macKey = core::SecretBytes(derived.span().subspan(48, 32));
      derived.Reset();
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok =
        ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, aesKey.data(), iv.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_DecryptUpdate(ctx, privBlob.data(), &len, privBlob.data(), static_cast<int>(privBlob.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return core::Fail("ppk: AES-256-CBC 解密失败");
  } else if (f.encryption != "none") {
    return core::Fail("ppk: 不支持的加密算法 " + f.encryption);
  }

  const core::SecretBytes macInput = buildPPKMACInput(f.keyType, f.encryption, f.comment, *pubBlob, privBlob.span());
  if (!verifyPPKMAC(f.version == 2 ? EVP_sha1() : EVP_sha256(), macKey.span(), *expectedMac, macInput.span())) {
    return core::Fail(ErrKeyPassphraseWrong());
  }

  if (f.keyType == "ssh-rsa") return rebuildRSA(*pubBlob, privBlob.span());
  if (f.keyType == "ecdsa-sha2-nistp256" || f.keyType == "ecdsa-sha2-nistp384") {
    return rebuildECDSA(*pubBlob, privBlob.span());
  }
  if (f.keyType == "ssh-ed25519") return rebuildEd25519(*pubBlob, privBlob.span());
  return core::Fail("ppk: 暂不支持密钥类型 " + f.keyType);
}

}  // namespace ssh
