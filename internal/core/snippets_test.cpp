#include "internal/core/snippets.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Snippets, ExtractListsFirstOccurrenceWithTrimmedDefault) {
  EXPECT_EQ(ExtractSnippetVars("ping -c {{count=4}} {{ target }}"),
            (std::vector<TemplateVar>{{"count", "4"}, {"target", ""}}));
  // A later placeholder with the same name is ignored even with another default.
  EXPECT_EQ(ExtractSnippetVars("{{a=1}} {{b}} {{a=2}}"), (std::vector<TemplateVar>{{"a", "1"}, {"b", ""}}));
  // Defaults span line breaks, are trimmed (Unicode blanks too) and may be empty.
  EXPECT_EQ(ExtractSnippetVars("{{x= two\nlines \t}}{{y=}}{{z=\xe3\x80\x80v\xc2\xa0}}"),
            (std::vector<TemplateVar>{{"x", "two\nlines"}, {"y", ""}, {"z", "v"}}));
  // Names are ASCII letters, digits, "_" and "-", case-sensitive.
  EXPECT_EQ(ExtractSnippetVars("{{Dir_1-a}}{{dir_1-a}}"), (std::vector<TemplateVar>{{"Dir_1-a", ""}, {"dir_1-a", ""}}));
  // Not placeholders: empty braces, a blank inside the name, single braces,
  // a non-ASCII name, a "}" inside the default.
  EXPECT_TRUE(ExtractSnippetVars("echo {{}} {{two words}} {x} {{名字}} plain").empty());
  EXPECT_TRUE(ExtractSnippetVars("{{a=b}c}}").empty());
}

TEST(Snippets, RenderFillsValuesDefaultsAndNothing) {
  struct Case {
    std::string tmpl;
    std::map<std::string, std::string> values;
    std::string want;
  } cases[] = {
      {"ping -c {{count=4}} {{ target }}", {{"target", "10.0.0.1"}}, "ping -c 4 10.0.0.1"},
      // A blank value falls back to the default; a value with blanks is kept as given.
      {"ping -c {{count=4}} {{ target }}", {{"target", " h "}, {"count", "  "}}, "ping -c 4  h "},
      // No value and no default: nothing.
      {"a{{x}}b", {}, "ab"},
      // Each occurrence uses its own default.
      {"{{n=1}} {{n=2}}", {}, "1 2"},
      {"{{n=1}} {{n=2}}", {{"n", "v"}}, "v v"},
      // Replacement texts are literal.
      {"{{a}}", {{"a", "$1 {{b}} \\0"}}, "$1 {{b}} \\0"},
      // Text that is not a placeholder is copied unchanged.
      {"x {{}} {{two words}} y", {{"two", "z"}}, "x {{}} {{two words}} y"},
      {"{{{a}}}", {{"a", "v"}}, "{v}"},
      {"中文 {{a=默认}} \xff", {}, "中文 默认 \xff"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderSnippet(c.tmpl, c.values), c.want) << c.tmpl;
}

TEST(Snippets, DangerousCommands) {
  struct Case {
    std::string cmd;
    bool want;
  } cases[] = {
      {"  SUDO REBOOT  ", true},
      {"rm -rf ./build", false},
      {"rm -rf build/", false},
      {"cd /tmp && rm -rf / --no-preserve-root", true},
      {"rm -fr /var/lib/x", true},
      {"mkfs.ext4 /dev/sdb1", true},
      {"dd if=/dev/zero of=/dev/sda", true},
      {"echo shutdown", true},
      {"Init 0", true},
      {":(){ :|:& };:", true},
      {"ls -la", false},
      {"", false},
      // Unicode case mapping: KELVIN SIGN lower-cases to "k", U+0130 to "i".
      {"m\xe2\x84\xaa"
       "fs.x",
       true},
      {"\xc4\xb0nit 0", true},
      {"ｒｅｂｏｏｔ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDangerousCommand(c.cmd), c.want) << c.cmd;
}

TEST(Snippets, UnicodeSpaceHelpers) {
  EXPECT_EQ(TrimUnicodeSpace("\xe3\x80\x80 a b\t\xc2\x85"), "a b");
  EXPECT_EQ(TrimUnicodeSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimUnicodeSpace(" \t "), "");
  EXPECT_EQ(SplitUnicodeFields("  ssh\xe2\x80\x83root@h  -p 22 "),
            (std::vector<std::string_view>{"ssh", "root@h", "-p", "22"}));
  EXPECT_TRUE(SplitUnicodeFields(" \n ").empty());
}

}  // namespace
}  // namespace core
