// Command snippets: listing and filling the {{name=default}} placeholders of a
// snippet template, and the fixed test for obviously destructive commands that
// the snippet runner, the paste guard and the risk rating share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// One placeholder of a template. `Default` is already trimmed; empty when the
// placeholder has none.
struct TemplateVar {
  std::string Name;
  std::string Default;
  bool operator==(const TemplateVar&) const = default;
};

// The placeholders of `tmpl` in order of first appearance; a name seen before
// is not listed again (its later defaults are ignored).
std::vector<TemplateVar> ExtractSnippetVars(std::string_view tmpl);

// Replaces every placeholder by its supplied value (inserted as given) when
// that value is not blank, else by the placeholder's own trimmed default, else
// by nothing. Replacements are literal; text outside placeholders is copied.
std::string RenderSnippet(std::string_view tmpl, const std::map<std::string, std::string>& values);

// True when the trimmed, lower-cased command contains one of the fixed danger
// patterns ("rm -rf /", "mkfs.", "dd if=", "shutdown", ...) anywhere.
bool IsDangerousCommand(std::string_view command);

// Unicode white space: the ASCII blanks (\t \n \v \f \r and space),
// U+0085, U+00A0 and the Zs/Zl/Zp spaces.
bool IsUnicodeSpace(char32_t c);
// `s` without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);
// The words of `s` separated by runs of Unicode white space.
std::vector<std::string_view> SplitUnicodeFields(std::string_view s);

}  // namespace core
