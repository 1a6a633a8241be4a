// Fuzzes the custom font import with arbitrary files: the signature check,
// the digest name, FreeType's check and the managed copy. Whatever is
// imported must load again as it was stored.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/ui/theme/customfonts.h"

namespace {

struct Dir {
  std::filesystem::path path;
  Dir() {
    char tmpl[] = "/tmp/velmora-fontfuzz-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  const auto src = dir.path / "picked.ttf";
  const auto managed = dir.path / "fonts";
  { std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size)); }
  theme::CustomFontManager m(managed.string());
  auto r = m.ImportSlot("mono", src.string());
  if (r) {
    std::ifstream f(r->first, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (stored != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    theme::CustomFontManager fresh(managed.string());
    auto again = fresh.EnsureLoaded("mono", r->first);
    if (!again || *again != r->second) std::abort();
  } else if (r.error().Message().empty()) {
    std::abort();
  }
  std::filesystem::remove_all(managed);
  return 0;
}
