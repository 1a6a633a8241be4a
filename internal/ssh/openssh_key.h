// The OpenSSH private-key container ("openssh-key-v1"): SSH wire-format
// helpers, bcrypt-pbkdf, and a writer that protects the key with aes256-ctr.
// Every key we make or rebuild (from a PuTTY file) goes through this writer,
// so that all key types come out in the same format with the same KDF.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/encoding.h"
#include "internal/core/error.h"
#include "internal/core/secret.h"

namespace ssh {

// Appends a 32-bit big-endian length and then the bytes.
void writeSSHString(core::Bytes& buf, std::span<const std::uint8_t> b);
inline void writeSSHString(core::Bytes& buf, std::string_view s) { writeSSHString(buf, core::AsBytes(s)); }
void writeSSHString(core::SecretBytes& buf, std::span<const std::uint8_t> b);
inline void writeSSHString(core::SecretBytes& buf, std::string_view s) { writeSSHString(buf, core::AsBytes(s)); }
void writeUint32(core::Bytes& buf, std::uint32_t v);
void writeUint32(core::SecretBytes& buf, std::uint32_t v);
// An mpint from an unsigned big-endian magnitude (leading zeros dropped, a
// zero byte added when the top bit is set).
void writeMPInt(core::SecretBytes& buf, std::span<const std::uint8_t> magnitude);
void writeMPInt(core::Bytes& buf, std::span<const std::uint8_t> magnitude);

// Reads SSH wire values from a byte span. Every read fails (returns false)
// when fewer bytes remain than the value needs; the reader then stays put.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool ReadUint32(std::uint32_t& v);
  bool ReadString(std::span<const std::uint8_t>& out);
  bool ReadString(std::string_view& out);
  std::size_t Remaining() const { return data_.size() - pos_; }
  std::span<const std::uint8_t> Rest() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// bcrypt_pbkdf as OpenSSH uses it for key files. `rounds` must be at least 1
// and `out` at most 1024 bytes; returns false otherwise.
bool BcryptPBKDF(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, unsigned rounds,
                 std::span<std::uint8_t> out);

// A private key split the way the OpenSSH container stores it.
struct PrivateKeyParts {
  std::string type;                 // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  core::Bytes publicBlob;           // the public key in SSH wire form
  core::SecretBytes privateFields;  // the fields that follow the type name in the private section
};

// Ed25519 from its 32-byte seed and 32-byte public key.
PrivateKeyParts Ed25519Parts(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> pub);
// RSA from unsigned big-endian magnitudes; iqmp is q⁻¹ mod p.
PrivateKeyParts RSAParts(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
                         std::span<const std::uint8_t> d, std::span<const std::uint8_t> iqmp,
                         std::span<const std::uint8_t> p, std::span<const std::uint8_t> q);
// ECDSA: curve "nistp256", "nistp384" or "nistp521", the uncompressed public
// point and the private scalar (big-endian magnitude).
PrivateKeyParts ECDSAParts(std::string_view curve, std::span<const std::uint8_t> point,
                           std::span<const std::uint8_t> scalar);

// The PEM-armoured "OPENSSH PRIVATE KEY" text. An empty passphrase writes the
// key unprotected; otherwise bcrypt (16 rounds, 16-byte salt) and aes256-ctr.
core::Result<core::SecretBytes> MarshalOpenSSHPrivateKey(const PrivateKeyParts& key, std::string_view comment,
                                                         std::string_view passphrase);

// What the header of an OpenSSH key file says, read without the passphrase.
struct OpenSSHKeyHeader {
  std::string cipher;  // "none", "aes256-ctr", ...
  std::string kdf;     // "none" or "bcrypt"
  std::uint32_t rounds = 0;
};
// Reads the container header of a PEM "OPENSSH PRIVATE KEY" text; fails when
// the text is not such a container.
core::Result<OpenSSHKeyHeader> InspectOpenSSHPrivateKey(std::string_view pem);

// The body of the first PEM block labelled `label`, Base64-decoded; nullopt
// when there is none or it does not decode. Headers ("Name: value" lines
// before the first blank line) are skipped.
std::optional<core::Bytes> DecodePEMBlock(std::string_view text, std::string_view label);

}  // namespace ssh
