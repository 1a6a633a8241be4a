// The user's own font files: managed copies in the data directory's "fonts"
// folder, named by their SHA-256 digest, checked by FreeType, verified and
// registered again at every start under a family alias of their own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace theme {

using FontSlot = std::string;  // "sans", "serif", "mono"

inline constexpr std::uint64_t kMaxFontBytes = 33554432;  // 32 MiB

struct ResolvedCustomFonts {
  std::string SansAlias, SerifAlias, MonoAlias;
  // Per slot, the text of the last failed load; absent until the first one.
  std::map<FontSlot, std::string> Errors;

  // The UI stack of a font choice: the custom face it names first.
  std::string UIFamily(std::string_view choice) const;
  // The code editor's stack: the custom monospace face first when there is one.
  std::string CodeFamily(std::string_view choice) const;
  // The terminal stack: the custom monospace face first when asked for.
  std::string TerminalFamily(bool useMonoInTerm) const;
};

class CustomFontManager {
 public:
  explicit CustomFontManager(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Copies a font file the user picked into the folder (once per content),
  // registers it for the slot and returns the managed path and the alias.
  core::Result<std::pair<std::string, std::string>> ImportSlot(const FontSlot& slot, const std::string& source);
  // Verifies a stored managed copy and registers it; returns its alias.
  core::Result<std::string> EnsureLoaded(const FontSlot& slot, const std::string& storedPath);
  ResolvedCustomFonts EnsureAll(const std::string& sans, const std::string& serif, const std::string& mono);

  // The managed name of font bytes: digest and ".ttf" / ".otf".
  static core::Result<std::string> customFontFilename(std::string_view bytes);
  // The managed file for a stored path: only files directly in the folder.
  core::Result<std::string> managedPath(const std::string& stored) const;

 private:
  struct entry {
    std::string alias;
    std::int64_t size = 0;
    std::int64_t modTimeNs = 0;
  };
  std::string dir_;
  std::mutex mu_;
  std::map<std::pair<FontSlot, std::string>, entry> aliases_;
};

// The slot's display label and its title word (empty for other words).
std::string SlotLabel(std::string_view slot);
std::string SlotTitle(std::string_view slot);

// Whether FreeType can open the bytes as a font face.
bool FontBytesLoad(std::string_view bytes);

}  // namespace theme
