/*
 * Turns a font choice into a comma-separated family stack, and a stack into the font files
 * registered for its names. Lookups split the stack and search the shared registry in order, under
 * its mutex, so families nobody registered are simply passed over.
 */
#include "internal/ui/theme/fonts.h"

#include <algorithm>

#include "internal/ui/theme/palette.h"

namespace theme {

std::string_view Family(std::string_view choice) {
  if (choice == "code") return kCodeUIStack;
  if (choice == "system") return kSystemUIStack;
  // Unknown words, the empty one and the custom choices all end here.
  return kDefaultUIStack;
}

std::string_view CodeFamily(std::string_view choice) {
  if (choice == "system") return kSystemUIStack;
  if (choice == "code") return kCodeUIStack;
  return kDefaultCodeStack;
}

std::string ContextMono(const UIContext& ctx) {
  if (ctx.theme.FontFamily == kDefaultUIStack) return std::string(kDefaultCodeStack);
  return ctx.theme.FontFamily;
}

std::vector<std::string> SplitStack(std::string_view stack) {
  std::vector<std::string> out;
  while (!stack.empty()) {
    size_t comma = stack.find(',');
    // Without a comma the count is npos and the part is the whole rest. Empty parts are dropped: "
    // a ,b,, c" gives a, b and c.
    std::string_view part = stack.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    stack.remove_prefix(comma + 1);
  }
  return out;
}

FontRegistry& FontRegistry::Shared() {
  static FontRegistry r;
  return r;
}

void FontRegistry::Register(std::string alias, std::string path) {
  std::lock_guard lock(mu_);
  // Registering an alias again replaces its path.
  files_[std::move(alias)] = std::move(path);
}

bool FontRegistry::Has(std::string_view alias) const {
  std::lock_guard lock(mu_);
  return files_.find(alias) != files_.end();
}

std::string FontRegistry::Resolve(std::string_view stack) const {
  std::lock_guard lock(mu_);
  for (const auto& fam : SplitStack(stack)) {
    auto it = files_.find(fam);
    if (it != files_.end()) return it->second;
  }
  return {};
}

std::vector<std::string> FontRegistry::ResolveAll(std::string_view stack) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& fam : SplitStack(stack)) {
    auto it = files_.find(fam);
    // Two families may share one file; only its first place in the order is kept.
    if (it != files_.end() && std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace theme
