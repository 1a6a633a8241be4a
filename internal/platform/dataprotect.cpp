/*
 * Wraps secret bytes in a blob whose leading marker says where they are kept, and unwraps them
 * again. ProtectData tries the Secret Service first and falls back to carrying the bytes itself;
 * the other functions go by the blob alone, so no state is held here between calls.
 */
#include "internal/platform/dataprotect.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/core/encoding.h"
#include "internal/core/id.h"

namespace platform {
namespace {

// Format markers: the bytes themselves follow the file marker; a keyring item
// reference (32 hexadecimal digits) follows the Secret Service marker.
constexpr std::string_view kFileMagic = "VLMDP1\n";
// Saved blobs begin with these markers, so changing one makes earlier blobs unrecognised. A
// reference blob is 7 + 32 = 39 bytes long.
constexpr std::string_view kSecretServiceMagic = "VLMSS1\n";
constexpr std::size_t kRefBytes = 16;

// The size test comes first, so a blob shorter than the marker is never read past its end.
bool startsWith(std::span<const std::uint8_t> blob, std::string_view magic) {
  return blob.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), blob.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

core::SecretBytes withMagic(std::string_view magic, std::span<const std::uint8_t> payload) {
  core::SecretBytes blob(magic.size() + payload.size());
  std::copy(magic.begin(), magic.end(), blob.data());
  std::copy(payload.begin(), payload.end(), blob.data() + magic.size());
  return blob;
}

// The exact length and lowercase digits are required: a trailing newline or an "A" makes the
// reference invalid.
bool isRef(std::string_view ref) {
  return ref.size() == 2 * kRefBytes &&
         std::all_of(ref.begin(), ref.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

core::Result<core::SecretBytes> ProtectData(std::span<const std::uint8_t> plain) {
  if (secretservice::SessionBusConfigured()) {
    // Each call draws a new reference, so protecting the same bytes twice makes two items, each
    // needing its own ForgetData.
    const std::string ref = core::HexEncode(core::RandomBytes(kRefBytes));
    // A service that does not answer or refuses the item leaves the file form.
    if (secretservice::Store(ref, plain)) return withMagic(kSecretServiceMagic, core::AsBytes(ref));
  }
  return withMagic(kFileMagic, plain);
}

core::Result<core::SecretBytes> UnprotectData(std::span<const std::uint8_t> blob) {
  if (startsWith(blob, kFileMagic)) return core::SecretBytes(blob.subspan(kFileMagic.size()));
  if (startsWith(blob, kSecretServiceMagic)) {
    const std::string_view ref = core::AsText(blob.subspan(kSecretServiceMagic.size()));
    // A malformed reference falls through to the format error without the service being asked.
    if (isRef(ref)) return secretservice::Lookup(ref);
  }
  return core::Fail("data protection: blob is not in this system's format");
}

core::Status ForgetData(std::span<const std::uint8_t> blob) {
  // An empty optional also differs from SecretService, so an unrecognised blob succeeds here just
  // as a file blob does.
  if (ProtectionOf(blob) != Protection::SecretService) return core::Ok();
  return secretservice::Remove(core::AsText(blob.subspan(kSecretServiceMagic.size())));
}

std::optional<Protection> ProtectionOf(std::span<const std::uint8_t> blob) {
  if (startsWith(blob, kFileMagic)) return Protection::File;
  // The marker test must stay first: subspan needs a blob at least as long as the marker.
  if (startsWith(blob, kSecretServiceMagic) && isRef(core::AsText(blob.subspan(kSecretServiceMagic.size())))) {
    return Protection::SecretService;
  }
  return std::nullopt;
}

}  // namespace platform
