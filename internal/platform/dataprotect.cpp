#include "internal/platform/dataprotect.h"

#include <algorithm>
#include <string_view>

namespace platform {
namespace {

// Marks a blob of this format, so that a file from another system or a
// damaged one is told apart from a valid blob with an unexpected payload.
constexpr std::string_view kMagic = "VLMDP1\n";

}  // namespace

core::Result<core::SecretBytes> ProtectData(std::span<const std::uint8_t> plain) {
  core::SecretBytes blob(kMagic.size() + plain.size());
  std::copy(kMagic.begin(), kMagic.end(), blob.data());
  std::copy(plain.begin(), plain.end(), blob.data() + kMagic.size());
  return blob;
}

core::Result<core::SecretBytes> UnprotectData(std::span<const std::uint8_t> blob) {
  if (blob.size() < kMagic.size() ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return core::Fail("data protection: blob is not in this system's format");
  }
  return core::SecretBytes(blob.subspan(kMagic.size()));
}

}  // namespace platform
