// The user's own font files: managed copies in the data directory's "fonts"
// folder, named by their SHA-256 digest, verified and registered again at
// every start under a family alias of their own.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace theme {

using FontSlot = std::string;  // "sans", "serif", "mono"

struct ResolvedCustomFonts {
  std::string SansAlias, SerifAlias, MonoAlias;
  // Per slot, the text of the last failed load; absent until the first one.
  std::map<FontSlot, std::string> Errors;

  // The terminal stack: the custom monospace alias first when asked for.
  std::string TerminalFamily(bool useMonoInTerm, std::string_view terminalStack) const;
};

class CustomFontManager {
 public:
  explicit CustomFontManager(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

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
    long long size = 0;
    long long modTime = 0;
  };
  std::string dir_;
  std::mutex mu_;
  std::map<std::pair<FontSlot, std::string>, entry> aliases_;
};

std::string SlotTitle(std::string_view slot);

}  // namespace theme
