// Font-family stacks behind the font choice, and the registry that maps the
// family names of a stack to font files on this system.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace theme {

struct UIContext;

inline constexpr std::string_view kDefaultUIStack =
    "HarmonyOS Sans, HarmonyOS Sans SC, HarmonyOS Sans TC, PingFang SC, Microsoft YaHei UI, system-ui, "
    "-apple-system, sans-serif";
inline constexpr std::string_view kSystemUIStack =
    "system-ui, -apple-system, Segoe UI, PingFang SC, Microsoft YaHei UI, HarmonyOS Sans, HarmonyOS Sans SC, "
    "HarmonyOS Sans TC, PingFang SC, Microsoft YaHei UI, system-ui, -apple-system, sans-serif";
inline constexpr std::string_view kCodeUIStack =
    "JetBrains Mono, HarmonyOS Sans, HarmonyOS Sans SC, HarmonyOS Sans TC, PingFang SC, Microsoft YaHei UI, "
    "system-ui, -apple-system, sans-serif";
inline constexpr std::string_view kDefaultCodeStack =
    "HarmonyOS Sans, HarmonyOS Sans SC, JetBrains Mono, Cascadia Mono, Consolas, PingFang SC, Microsoft YaHei UI, "
    "monospace";
// The terminal's own stack: embedded monospace face, embedded UI face, then
// the generic families.
inline constexpr std::string_view kTerminalStack =
    "JetBrainsMono Nerd Font Mono, HarmonyOS Sans, HarmonyOS Sans SC, monospace";

// "harmony" (default), "system", "code", "custom-sans", "custom-serif".
using FontChoice = std::string;

std::string_view Family(std::string_view choice);
std::string_view CodeFamily(std::string_view choice);
// The monospace stack for text drawn in the context: its theme's family, or
// the default code stack when that family is exactly the default UI stack.
std::string ContextMono(const UIContext& ctx);

// Splits a stack at commas, trimming blanks.
std::vector<std::string> SplitStack(std::string_view stack);

// Family alias → font file, filled by the start-up's font registration.
class FontRegistry {
 public:
  static FontRegistry& Shared();
  void Register(std::string alias, std::string path);
  // The file of the first family of the stack that is registered; empty when none.
  std::string Resolve(std::string_view stack) const;
  // The files of every registered family of the stack, in stack order, each
  // once: the first draws, the others supply the characters it lacks.
  std::vector<std::string> ResolveAll(std::string_view stack) const;
  bool Has(std::string_view alias) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace theme
