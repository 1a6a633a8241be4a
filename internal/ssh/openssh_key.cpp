#include "internal/ssh/openssh_key.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/core/id.h"

namespace ssh {

// ---------------------------------------------------------------- wire form

namespace {

template <typename Buf>
void appendBytes(Buf& buf, std::span<const std::uint8_t> b) {
  if constexpr (std::is_same_v<Buf, core::SecretBytes>) {
    buf.append(b);
  } else {
    buf.insert(buf.end(), b.begin(), b.end());
  }
}

template <typename Buf>
void putUint32(Buf& buf, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  appendBytes(buf, b);
}

template <typename Buf>
void putMPInt(Buf& buf, std::span<const std::uint8_t> m) {
  while (!m.empty() && m.front() == 0) m = m.subspan(1);
  const bool pad = !m.empty() && (m.front() & 0x80) != 0;
  putUint32(buf, static_cast<std::uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) {
    const std::uint8_t zero[1] = {0};
    appendBytes(buf, zero);
  }
  appendBytes(buf, m);
}

}  // namespace

void writeSSHString(core::Bytes& buf, std::span<const std::uint8_t> b) {
  putUint32(buf, static_cast<std::uint32_t>(b.size()));
  appendBytes(buf, b);
}
void writeSSHString(core::SecretBytes& buf, std::span<const std::uint8_t> b) {
  putUint32(buf, static_cast<std::uint32_t>(b.size()));
  appendBytes(buf, b);
}
void writeUint32(core::Bytes& buf, std::uint32_t v) { putUint32(buf, v); }
void writeUint32(core::SecretBytes& buf, std::uint32_t v) { putUint32(buf, v); }
void writeMPInt(core::SecretBytes& buf, std::span<const std::uint8_t> m) { putMPInt(buf, m); }
void writeMPInt(core::Bytes& buf, std::span<const std::uint8_t> m) { putMPInt(buf, m); }

bool WireReader::ReadUint32(std::uint32_t& v) {
  if (Remaining() < 4) return false;
  const auto* p = data_.data() + pos_;
  v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  pos_ += 4;
  return true;
}

bool WireReader::ReadString(std::span<const std::uint8_t>& out) {
  const std::size_t start = pos_;
  std::uint32_t n = 0;
  if (!ReadUint32(n)) return false;
  if (Remaining() < n) {
    pos_ = start;
    return false;
  }
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool WireReader::ReadString(std::string_view& out) {
  std::span<const std::uint8_t> b;
  if (!ReadString(b)) return false;
  out = core::AsText(b);
  return true;
}

// ------------------------------------------------------------ bcrypt-pbkdf

namespace {

// Blowfish's initial state is the fractional part of pi in hexadecimal: the
// 18 subkeys first, then the four S-boxes. We compute those 1042 words once
// (Machin's formula in fixed point) instead of carrying the table.
struct BlowfishInit {
  std::array<std::uint32_t, 18> p{};
  std::array<std::array<std::uint32_t, 256>, 4> s{};
};

const BlowfishInit& blowfishInit() {
  static BlowfishInit init;
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kWords = 18 + 4 * 256;
    constexpr int kBits = kWords * 32;
    constexpr int kGuard = 64;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* pi = BN_new();
    BIGNUM* term = BN_new();
    BIGNUM* part = BN_new();
    BIGNUM* tmp = BN_new();
    BN_zero(pi);
    // atan(1/x) · 2^(kBits+kGuard), added to pi `mul` times (sign `neg`).
    auto addAtan = [&](BN_ULONG x, BN_ULONG mul, bool negate) {
      BN_zero(part);
      BN_one(term);
      BN_lshift(term, term, kBits + kGuard);
      BN_div_word(term, x);
      for (BN_ULONG k = 0; !BN_is_zero(term); ++k) {
        BN_copy(tmp, term);
        BN_div_word(tmp, 2 * k + 1);
        if (k % 2 == 0) {
          BN_add(part, part, tmp);
        } else {
          BN_sub(part, part, tmp);
        }
        BN_div_word(term, x * x);
      }
      BN_mul_word(part, mul);
      if (negate) {
        BN_sub(pi, pi, part);
      } else {
        BN_add(pi, pi, part);
      }
    };
    addAtan(5, 16, false);
    addAtan(239, 4, true);
    BN_rshift(pi, pi, kGuard);
    BN_mask_bits(pi, kBits);  // drop the integer part 3
    std::array<std::uint8_t, kBits / 8> bytes{};
    BN_bn2binpad(pi, bytes.data(), static_cast<int>(bytes.size()));
    auto word = [&](int i) {
      const std::uint8_t* b = bytes.data() + 4 * i;
      return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    for (int i = 0; i < 18; ++i) init.p[i] = word(i);
    for (int b = 0; b < 4; ++b) {
      for (int i = 0; i < 256; ++i) init.s[b][i] = word(18 + b * 256 + i);
    }
    BN_free(pi);
    BN_free(term);
    BN_free(part);
    BN_free(tmp);
    BN_CTX_free(ctx);
  });
  return init;
}

struct Blowfish {
  std::array<std::uint32_t, 18> p;
  std::array<std::array<std::uint32_t, 256>, 4> s;

  Blowfish() {
    const auto& init = blowfishInit();
    p = init.p;
    s = init.s;
  }
  ~Blowfish() {
    core::Wipe(p.data(), sizeof(p));
    core::Wipe(s.data(), sizeof(s));
  }

  std::uint32_t f(std::uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encipher(std::uint32_t& xl, std::uint32_t& xr) const {
    std::uint32_t l = xl ^ p[0];
    std::uint32_t r = xr;
    for (int i = 1; i <= 16; i += 2) {
      r ^= f(l) ^ p[i];
      l ^= f(r) ^ p[i + 1];
    }
    xl = r ^ p[17];
    xr = l;
  }

  static std::uint32_t streamWord(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= data.size()) pos = 0;
      w = (w << 8) | data[pos++];
    }
    return w;
  }

  // The "expensive key schedule" steps of bcrypt; `data` may be empty
  // (expand0state).
  void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::size_t j = 0;
    for (auto& sub : p) sub ^= streamWord(key, j);
    j = 0;
    std::uint32_t l = 0, r = 0;
    auto step = [&](std::uint32_t& a, std::uint32_t& b) {
      if (!data.empty()) {
        l ^= streamWord(data, j);
        r ^= streamWord(data, j);
      }
      encipher(l, r);
      a = l;
      b = r;
    };
    for (std::size_t i = 0; i < p.size(); i += 2) step(p[i], p[i + 1]);
    for (auto& box : s) {
      for (std::size_t k = 0; k < box.size(); k += 2) step(box[k], box[k + 1]);
    }
  }
};

constexpr std::size_t kBcryptHashSize = 32;

void bcryptHash(const std::uint8_t sha2pass[64], const std::uint8_t sha2salt[64], std::uint8_t out[32]) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  std::span<const std::uint8_t> pass(sha2pass, 64), salt(sha2salt, 64);
  Blowfish bf;
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand({}, salt);
    bf.expand({}, pass);
  }
  std::array<std::uint32_t, 8> cdata{};
  std::size_t j = 0;
  const std::span<const std::uint8_t> magic(reinterpret_cast<const std::uint8_t*>(kMagic), 32);
  for (auto& w : cdata) w = Blowfish::streamWord(magic, j);
  for (int i = 0; i < 64; ++i) {
    for (std::size_t b = 0; b < cdata.size(); b += 2) bf.encipher(cdata[b], cdata[b + 1]);
  }
  for (std::size_t i = 0; i < cdata.size(); ++i) {
    out[4 * i + 3] = static_cast<std::uint8_t>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<std::uint8_t>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<std::uint8_t>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<std::uint8_t>(cdata[i]);
  }
  core::Wipe(cdata.data(), sizeof(cdata));
}

}  // namespace

bool BcryptPBKDF(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, unsigned rounds,
                 std::span<std::uint8_t> key) {
  if (rounds < 1 || key.empty() || key.size() > kBcryptHashSize * kBcryptHashSize) return false;
  const std::size_t stride = (key.size() + kBcryptHashSize - 1) / kBcryptHashSize;
  std::size_t amt = (key.size() + stride - 1) / stride;
  std::uint8_t sha2pass[64], sha2salt[64], tmp[32], out[32];
  SHA512(password.data(), password.size(), sha2pass);
  core::SecretBytes countSalt(salt);
  countSalt.resize(salt.size() + 4);
  std::size_t left = key.size();
  for (std::uint32_t count = 1; left > 0; ++count) {
    std::uint8_t* c = countSalt.data() + salt.size();
    c[0] = static_cast<std::uint8_t>(count >> 24);
    c[1] = static_cast<std::uint8_t>(count >> 16);
    c[2] = static_cast<std::uint8_t>(count >> 8);
    c[3] = static_cast<std::uint8_t>(count);
    SHA512(countSalt.data(), countSalt.size(), sha2salt);
    bcryptHash(sha2pass, sha2salt, tmp);
    std::memcpy(out, tmp, sizeof(out));
    for (unsigned i = 1; i < rounds; ++i) {
      SHA512(tmp, sizeof(tmp), sha2salt);
      bcryptHash(sha2pass, sha2salt, tmp);
      for (std::size_t k = 0; k < sizeof(out); ++k) out[k] ^= tmp[k];
    }
    amt = std::min(amt, left);
    std::size_t i = 0;
    for (; i < amt; ++i) {
      const std::size_t dest = i * stride + (count - 1);
      if (dest >= key.size()) break;
      key[dest] = out[i];
    }
    left -= i;
  }
  core::Wipe(sha2pass, sizeof(sha2pass));
  core::Wipe(sha2salt, sizeof(sha2salt));
  core::Wipe(tmp, sizeof(tmp));
  core::Wipe(out, sizeof(out));
  return true;
}

// ------------------------------------------------------------ key parts

PrivateKeyParts Ed25519Parts(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> pub) {
  PrivateKeyParts k;
  k.type = "ssh-ed25519";
  writeSSHString(k.publicBlob, k.type);
  writeSSHString(k.publicBlob, pub);
  writeSSHString(k.privateFields, pub);
  core::SecretBytes both(seed);
  both.append(pub);
  writeSSHString(k.privateFields, both.span());
  return k;
}

PrivateKeyParts RSAParts(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
                         std::span<const std::uint8_t> d, std::span<const std::uint8_t> iqmp,
                         std::span<const std::uint8_t> p, std::span<const std::uint8_t> q) {
  PrivateKeyParts k;
  k.type = "ssh-rsa";
  writeSSHString(k.publicBlob, k.type);
  writeMPInt(k.publicBlob, e);
  writeMPInt(k.publicBlob, n);
  writeMPInt(k.privateFields, n);
  writeMPInt(k.privateFields, e);
  writeMPInt(k.privateFields, d);
  writeMPInt(k.privateFields, iqmp);
  writeMPInt(k.privateFields, p);
  writeMPInt(k.privateFields, q);
  return k;
}

PrivateKeyParts ECDSAParts(std::string_view curve, std::span<const std::uint8_t> point,
                           std::span<const std::uint8_t> scalar) {
  PrivateKeyParts k;
  k.type = "ecdsa-sha2-" + std::string(curve);
  writeSSHString(k.publicBlob, k.type);
  writeSSHString(k.publicBlob, curve);
  writeSSHString(k.publicBlob, point);
  writeSSHString(k.privateFields, curve);
  writeSSHString(k.privateFields, point);
  writeMPInt(k.privateFields, scalar);
  return k;
}

// ------------------------------------------------------------ container

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr unsigned kRounds = 16;

}  // namespace

core::Result<core::SecretBytes> MarshalOpenSSHPrivateKey(const PrivateKeyParts& key, std::string_view comment,
                                                         std::string_view passphrase) {
  const bool encrypt = !passphrase.empty();
  const std::size_t block = encrypt ? 16 : 8;

  // The private section: two equal check words, the key, the comment, padding.
  core::SecretBytes priv;
  std::uint32_t check = 0;
  core::RandomFill(&check, sizeof(check));
  writeUint32(priv, check);
  writeUint32(priv, check);
  writeSSHString(priv, key.type);
  priv.append(key.privateFields.span());
  writeSSHString(priv, comment);
  for (std::uint8_t pad = 1; priv.size() % block != 0; ++pad) priv.append(std::span<const std::uint8_t>(&pad, 1));

  core::Bytes out(kMagic.begin(), kMagic.end());
  if (encrypt) {
    writeSSHString(out, "aes256-ctr");
    writeSSHString(out, "bcrypt");
    core::Bytes salt = core::RandomBytes(16);
    core::Bytes opts;
    writeSSHString(opts, salt);
    writeUint32(opts, kRounds);
    writeSSHString(out, opts);

    core::SecretBytes keyIV(48);
    if (!BcryptPBKDF(core::AsBytes(passphrase), salt, kRounds, keyIV.mutable_span())) {
      return core::Fail("ssh: bcrypt_pbkdf failed");
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok = ctx != nullptr &&
                    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, keyIV.data(), keyIV.data() + 32) == 1 &&
                    EVP_EncryptUpdate(ctx, priv.data(), &len, priv.data(), static_cast<int>(priv.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return core::Fail("ssh: aes256-ctr encryption failed");
  } else {
    writeSSHString(out, "none");
    writeSSHString(out, "none");
    writeSSHString(out, "");
  }
  writeUint32(out, 1);
  writeSSHString(out, key.publicBlob);
  writeUint32(out, static_cast<std::uint32_t>(priv.size()));

  // Base64 of the whole container, wrapped at 70 columns like ssh-keygen.
  core::SecretBytes raw{std::span<const std::uint8_t>(out)};
  raw.append(priv.span());
  std::string b64 = core::Base64Encode(raw.span());
  core::SecretBytes pem;
  pem.append(kBegin);
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    pem.append(std::string_view(b64).substr(i, 70));
    pem.append("\n");
  }
  pem.append(kEnd);
  core::Wipe(b64);
  return pem;
}

std::optional<core::Bytes> DecodePEMBlock(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto bodyStart = b + begin.size();
  const auto e = text.find(end, bodyStart);
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(bodyStart, e - bodyStart);
  // Skip RFC 1421 headers: present when a line before the first blank one has a colon.
  if (const auto blank = body.find("\n\n");
      blank != std::string_view::npos && body.substr(0, blank).find(':') != std::string_view::npos) {
    body = body.substr(blank + 2);
  } else if (const auto blank2 = body.find("\r\n\r\n");
             blank2 != std::string_view::npos && body.substr(0, blank2).find(':') != std::string_view::npos) {
    body = body.substr(blank2 + 4);
  }
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  auto decoded = core::Base64Decode(clean);
  core::Wipe(clean);
  return decoded;
}

core::Result<OpenSSHKeyHeader> InspectOpenSSHPrivateKey(std::string_view pem) {
  auto raw = DecodePEMBlock(pem, "OPENSSH PRIVATE KEY");
  if (!raw) return core::Fail("ssh: no OpenSSH private key found");
  core::SecretBytes guard{std::span<const std::uint8_t>(*raw)};
  core::Wipe(*raw);
  std::span<const std::uint8_t> data = guard.span();
  if (data.size() < kMagic.size() || core::AsText(data.subspan(0, kMagic.size())) != kMagic) {
    return core::Fail("ssh: invalid openssh private key format");
  }
  WireReader r(data.subspan(kMagic.size()));
  OpenSSHKeyHeader h;
  std::string_view cipher, kdf;
  std::span<const std::uint8_t> opts;
  if (!r.ReadString(cipher) || !r.ReadString(kdf) || !r.ReadString(opts)) {
    return core::Fail("ssh: malformed openssh private key header");
  }
  h.cipher = std::string(cipher);
  h.kdf = std::string(kdf);
  if (h.kdf == "bcrypt") {
    WireReader o(opts);
    std::span<const std::uint8_t> salt;
    if (!o.ReadString(salt) || !o.ReadUint32(h.rounds)) {
      return core::Fail("ssh: malformed bcrypt options");
    }
  }
  return h;
}

}  // namespace ssh
