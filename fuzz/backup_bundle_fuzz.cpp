// Fuzzes the backup reader: arbitrary files through the header check and the
// opening (under a key derived once), arbitrary payloads through the JSON
// reader, and what the reader accepts through the restore into a scratch
// store. The first byte chooses whether the rest is a file or a payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/backup/bundle.h"
#include "internal/storage/store.h"

namespace {

// Seals by appending the id and kind; enough for the store's statements.
class plainSealer : public core::SecretSealer {
 public:
  core::Result<core::SealedSecret> Seal(std::string_view id, std::string_view kind,
                                        std::span<const std::uint8_t> plaintext) override {
    core::SealedSecret s;
    s.Nonce = core::Bytes(12, 0);
    s.Ciphertext.assign(plaintext.begin(), plaintext.end());
    s.Ciphertext.insert(s.Ciphertext.end(), id.begin(), id.end());
    s.Ciphertext.insert(s.Ciphertext.end(), kind.begin(), kind.end());
    return s;
  }
  core::Result<core::SecretBytes> Open(std::string_view, std::string_view, std::span<const std::uint8_t>,
                                       std::span<const std::uint8_t>) override {
    return core::Fail("unused");
  }
};

storage::Store& scratchStore() {
  static std::unique_ptr<storage::Store> store = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "velmora-backup-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto s = storage::Store::Open(core::Context::Background(), dir + "/velmora.db");
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *store;
}

const core::SecretBytes& fixedKey() {
  static core::SecretBytes key = [] {
    const std::uint8_t salt[16] = {};
    auto k = backup::DeriveBundleKey("fuzz", salt);
    if (!k) std::abort();
    return std::move(*k);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string payload;
  if (data[0] & 1) {
    auto opened = backup::OpenBundleWithKey(rest, fixedKey().span());
    if (!opened) {
      if (!core::Is(opened.error(), backup::ErrNotBackupFile()) &&
          !core::Is(opened.error(), backup::ErrNewerBackupVersion()) &&
          !core::Is(opened.error(), backup::ErrWrongBackupPassphrase())) {
        std::abort();
      }
      return 0;
    }
    payload.assign(opened->view());
  } else {
    payload.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  }
  auto decoded = backup::DecodePayload(payload);
  if (!decoded) {
    if (!decoded.error().Message().starts_with("backup json")) std::abort();
    return 0;
  }
  // What decodes encodes and decodes to the same lists.
  auto again = backup::DecodePayload(backup::EncodePayload(*decoded));
  if (!again || again->Assets.Connections != decoded->Assets.Connections ||
      again->Assets.SSHKeys != decoded->Assets.SSHKeys || again->Assets.Secrets.size() != decoded->Assets.Secrets.size()) {
    std::abort();
  }
  plainSealer sealer;
  backup::omitSyncCredentials(decoded->Assets.Secrets);
  (void)scratchStore().RestoreBackup(core::Context::Background(), &sealer, decoded->Assets);
  return 0;
}
