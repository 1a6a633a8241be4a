// Fuzzes the private-key reader with arbitrary key files: OpenSSH, PEM and
// PuTTY PPK. The first input byte chooses the passphrase: even bytes give
// none, odd ones the passphrase of the seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "internal/core/encoding.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/openssh_key.h"

// libssh leaks the key-type name when an OpenSSH key's private section names
// an unknown type (a few bytes per refused file, in the function below);
// report only leaks of our own.
extern "C" const char* __lsan_default_suppressions() { return "leak:pki_openssh_import_privkey_blob\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view pass = (data[0] & 1) != 0 ? "fixture-pass" : "";
  const std::span<const std::uint8_t> key(data + 1, size - 1);
  if (!pass.empty()) {
    // libssh derives the key with as many bcrypt rounds as the file asks for;
    // keep each run short.
    auto header = ssh::InspectOpenSSHPrivateKey(core::AsText(key));
    if (header && header->rounds > 64) pass = "";
  }
  auto parsed = ssh::ParsePrivateKeyAny(key, core::AsBytes(pass));
  if (parsed) {
    if (!parsed->signer || parsed->signer->Key() == nullptr || parsed->publicLine.empty() ||
        !parsed->fingerprint.starts_with("SHA256:") || parsed->bits <= 0) {
      std::abort();
    }
  } else if (parsed.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
