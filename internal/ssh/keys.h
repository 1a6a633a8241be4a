// SSH key material: generating key pairs, reading private-key files of any
// supported form (OpenSSH, PEM, PuTTY PPK 2 and 3) into a signer that libssh
// can authenticate with, fingerprints and authorized-keys lines.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/encoding.h"
#include "internal/core/error.h"
#include "internal/core/secret.h"

namespace ssh {

// "ssh: 私钥受口令保护，请输入解锁口令": the key is protected and no passphrase was given.
const core::Error& ErrKeyPassphraseRequired();
// "ssh: 私钥解锁口令错误或文件已损坏": wrong passphrase or a damaged file.
const core::Error& ErrKeyPassphraseWrong();

// A private key ready for public-key authentication. It owns a libssh key;
// hand Key() to ssh_userauth_publickey(session, nullptr, signer->Key()).
// Immutable once made, so one signer may be shared between threads.
class Signer {
 public:
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Borrowed; valid as long as the signer lives.
  ssh_key Key() const { return key_; }
  // The public key's algorithm name, e.g. "ssh-ed25519", "ssh-rsa".
  const std::string& Type() const { return type_; }
  // The public key in SSH wire form.
  const core::Bytes& PublicBlob() const { return blob_; }

  // Takes ownership of a libssh private key; fails when its public half cannot be exported.
  static core::Result<std::shared_ptr<const Signer>> FromLibssh(ssh_key key);

 private:
  Signer(ssh_key key, std::string type, core::Bytes blob) : key_(key), type_(std::move(type)), blob_(std::move(blob)) {}
  ssh_key key_;
  std::string type_;
  core::Bytes blob_;
};
using SignerPtr = std::shared_ptr<const Signer>;

struct GeneratedKey {
  std::string Algorithm;            // "Ed25519", "RSA" or "ECDSA"
  std::int64_t Bits = 0;            // 256, 4096, 256 or 384
  core::SecretBytes PrivateKeyPEM;  // "OPENSSH PRIVATE KEY" PEM text, comment embedded
  std::string PublicKey;            // authorized-keys line, " comment" appended when not empty
  std::string FingerprintSHA256;    // "SHA256:" + unpadded Base64
};

// Algorithm names: "" / "ed25519", "rsa" / "rsa-4096", "ecdsa" / "ecdsa-256" /
// "ecdsa-p256", "ecdsa-384" / "ecdsa-p384" (trimmed, any case). A non-empty
// passphrase protects the private key (bcrypt + aes256-ctr).
core::Result<GeneratedKey> GenerateKeyPair(std::string_view algorithm, std::string_view comment,
                                           std::string_view passphrase);

struct ParsedKey {
  SignerPtr signer;
  std::string publicLine;   // "type base64", no comment
  std::string fingerprint;  // "SHA256:..."
  std::int64_t bits = 0;
};

// Reads an OpenSSH, PEM or PuTTY private key. An empty passphrase means none
// was given. Fails with ErrKeyPassphraseRequired (the key is protected and no
// passphrase was given) or an error matching ErrKeyPassphraseWrong.
core::Result<ParsedKey> ParsePrivateKeyAny(std::span<const std::uint8_t> data,
                                           std::span<const std::uint8_t> passphrase);
inline core::Result<ParsedKey> ParsePrivateKeyAny(std::string_view data, std::string_view passphrase) {
  return ParsePrivateKeyAny(core::AsBytes(data), core::AsBytes(passphrase));
}

// "SHA256:" followed by the unpadded standard Base64 of SHA-256(blob).
std::string FingerprintSHA256(std::span<const std::uint8_t> publicBlob);
// "type base64(blob)", the algorithm name read from the blob.
std::string AuthorizedKeyLine(std::span<const std::uint8_t> publicBlob);
// The key size for a public key of the given type and SSH wire form.
std::int64_t inferKeyBits(std::string_view type, std::span<const std::uint8_t> publicBlob);

// Internal: makes a signer from key parts by writing them as an unprotected
// OpenSSH key in memory and importing that into libssh.
struct PrivateKeyParts;
core::Result<SignerPtr> signerFromParts(const PrivateKeyParts& parts);

}  // namespace ssh
