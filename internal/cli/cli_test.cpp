/*
 * Checks how the command line handles text, without opening a service: finding the subcommand,
 * parsing options, and shaping tables, JSON and text from outside. The parsing tables write a
 * command line as one string, which words() splits, and compare error messages in full, so a
 * message changed in the parser has to be changed here too.
 */
#include "internal/cli/runner.h"

#include <gtest/gtest.h>

#include "internal/core/quote.h"

namespace cli {
namespace {

// Splits at spaces and drops empty pieces, so "" gives no words. Quotes mean nothing here: a word
// that holds a space has to be passed to the parser as a list instead.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    auto j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(SplitSubcommandArgs, RouterTable) {
  struct Case {
    std::string args;
    std::string word, dataDir, rest, err;
  };
  // An empty word column means that no subcommand is found, as for "CLI sessions", where the case
  // differs. In "--data-dir cli mcp serve" the option takes "cli" as its value, so the subcommand
  // is mcp. Of two directories, /a and /b, the later one counts, and an option after a lone --
  // stays in the rest.
  std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"--local-shell", "", "", "", ""},
      {"x cli", "", "", "", ""},
      {"CLI sessions", "", "", "", ""},
      {"--data-dir", "", "", "", ""},
      {"--data-dir= foo", "", "", "", ""},
      {"--data-dir= cli sessions", "cli", "", "", "--data-dir 需要一个目录"},
      {"--data-dir= --data-dir /d cli sessions", "cli", "/d", "", "--data-dir 需要一个目录"},
      {"--data-dir=/a --data-dir /b cli sessions", "cli", "/b", "sessions", ""},
      {"--data-dir cli mcp serve", "mcp", "cli", "serve", ""},
      {"-data-dir=/d mcp serve", "mcp", "/d", "serve", ""},
      {"mcp --data-dir /d serve", "mcp", "/d", "serve", ""},
      {"mcp serve --data-dir=/d", "mcp", "/d", "serve", ""},
      {"mcp", "mcp", "", "", ""},
      {"cli sessions --data-dir", "cli", "", "", "--data-dir 需要一个目录"},
      {"cli sessions --data-dir --json", "cli", "", "", "--data-dir 需要一个目录"},
      {"cli sessions --data-dir -x", "cli", "-x", "sessions", ""},
      {"cli exec web --cwd --data-dir -- ls", "cli", "", "exec web --cwd --data-dir -- ls", ""},
      {"cli audit --host=--data-dir", "cli", "", "audit --host=--data-dir", ""},
      {"cli exec web -- ls --data-dir /x", "cli", "", "exec web -- ls --data-dir /x", ""},
      {"--data-dir=a=b cli sessions", "cli", "a=b", "sessions", ""},
  };
  for (const auto& c : cases) {
    auto r = splitSubcommandArgs(words(c.args));
    EXPECT_EQ(r.word, c.word) << c.args;
    EXPECT_EQ(r.dataDir, c.dataDir) << c.args;
    EXPECT_EQ(joined(r.rest), c.rest) << c.args;
    EXPECT_EQ(r.err ? r.err->Message() : "", c.err) << c.args;
  }
}

TEST(ParseArgs, UsageErrorsAndValues) {
  struct Case {
    std::string args;
    std::string err;
    bool help = false;
  };
  // Help is not an error, so rows with help set expect an empty message. "exec web --stdin -- --
  // ls" fails because the parser cuts the words at the first --, which leaves --stdin without a
  // value.
  std::vector<Case> cases = {
      {"", "", true},
      {"help", "", true},
      {"-h", "", true},
      {"--help", "", true},
      {"sessions -h", "", true},
      {"exec web --help -- ls", "", true},
      {"help me", "help 无需参数"},
      {"bogus", "未知的 CLI 命令"},
      {"session --json web", "缺少会话或文件路径参数"},
      {"files web", "缺少会话或文件路径参数"},
      {"files web /etc extra", "存在多余参数"},
      {"exec web uptime", "请在 -- 后提供远端命令"},
      {"exec web --", "请在 -- 后提供远端命令"},
      {"exec web --timeout -5 -- ls", "超时和数量上限须为非负整数"},
      {"exec web --stdin -- -- ls", "flag needs an argument: -stdin"},
      {"read web /etc/hosts --json", "flag provided but not defined: -json"},
      {"audit --limit=abc", "invalid value \"abc\" for flag -limit: parse error"},
      {"audit --limit 99999999999999999999",
       "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {"sessions --json=maybe", "invalid boolean value \"maybe\" for -json: parse error"},
      {"sessions ---json", "bad flag syntax: ---json"},
      {"sessions -=x", "bad flag syntax: -=x"},
      {"audit --limit", "flag needs an argument: -limit"},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(words(c.args));
    EXPECT_EQ(p.help, c.help) << c.args;
    EXPECT_EQ(p.err ? p.err->Message() : "", c.err) << c.args;
  }

  // Mixes one and two dashes, and values after = or as the next word. "-web" passes as a session
  // because only a leading -- is refused there. The word 'x needs shell quoting, which turns its
  // quote into '\''.
  auto e = parseArgs(words("exec -web --timeout=0x10 --max-bytes 0o17 --sudo=false -json -- ls -la /tmp 'x"));
  ASSERT_FALSE(e.err) << e.err->Message();
  EXPECT_EQ(e.args.ref, "-web");
  EXPECT_EQ(e.args.timeout, 16);
  EXPECT_EQ(e.args.maxBytes, 15);
  EXPECT_FALSE(e.args.sudo);
  EXPECT_TRUE(e.args.json);
  EXPECT_EQ(e.args.script, "ls -la /tmp ''\\''x'");
  // A single word after -- becomes the script unquoted, so the pipe in it still works as a pipe.
  auto one = parseArgs({"exec", "web", "--cwd", "/srv", "--", "ps aux | grep sshd"});
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.args.script, "ps aux | grep sshd");
  EXPECT_EQ(one.args.cwd, "/srv");
  auto blank = parseArgs({"exec", "web", "--", "  "});
  EXPECT_EQ(blank.err->Message(), "请在 -- 后提供远端命令");
  // A leading 0 without a letter means octal, so 010 is 8.
  auto octal = parseArgs(words("read web /f --max-lines 010 --max-bytes=0b11"));
  EXPECT_EQ(octal.args.maxLines, 8);
  EXPECT_EQ(octal.args.maxBytes, 3);
}

TEST(Output, TablesCountCharactersAndJsonIndents) {
  // Widths count characters, not bytes: 会话 is two characters in six bytes, so 网 gets three spaces,
  // one to match it and two as the gap.
  EXPECT_EQ(tabTable({{"ID", "会话", "x"}, {"conn_1", "网", "y"}}), "ID      会话  x\nconn_1  网   y\n");
  EXPECT_EQ(indentJSON("[]"), "[]");
  EXPECT_EQ(indentJSON("[{\"a\":[],\"b\":\"x,:{\"},{}]"), "[\n  {\n    \"a\": [],\n    \"b\": \"x,:{\"\n  },\n  {}\n]");
  EXPECT_EQ(core::Quote("a\"b\\\n\x01é"), "\"a\\\"b\\\\\\n\\x01é\"");
}

// What a server, a synced catalogue or an import may put into a name or a
// message, as the command line shows it: nothing reaches the terminal as a
// control character, and nothing starts a line of its own.
TEST(Output, HostileNamesAndMessagesAreShownEscaped) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain 名字 ✅ C:\\data", "plain 名字 ✅ C:\\data"},
      {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
      {"\x1b[2Jclear\x1b[31mred", "\\x1b[2Jclear\\x1b[31mred"},
      {"no such file\n远端操作已结束", "no such file\\n远端操作已结束"},
      {"a\rb\tc\x7f", "a\\rb\\tc\\x7f"},
      {"\xc2\x9b" "31m C1 CSI", "\\u009b31m C1 CSI"},
      {"\xe2\x80\xae" "fdp.exe", "\\u202efdp.exe"},
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},
      {"stray \xff\xc3 bytes \xed\xa0\x80", "stray \\xff\\xc3 bytes \\xed\\xa0\\x80"},
      {"cut \xe4\xbd", "cut \\xe4\\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.in), c.want) << c.in;
    // Escaping twice must change nothing, so text may pass through two layers; a backslash
    // therefore has to stay as it is.
    EXPECT_EQ(Printable(Printable(c.in)), c.want) << c.in;
    // As a line of an error: one line, ended by the printer.
    if (c.in.find('\n') == std::string::npos) {
      EXPECT_EQ(PrintableLines(c.in), c.want + "\n") << c.in;
    }
  }
  // The breaks between joined errors stay; each part is escaped.
  EXPECT_EQ(PrintableLines("sftp: \x1b[2J\\n\n保存审计日志失败"), "sftp: \\x1b[2J\\n\n保存审计日志失败\n");
}

}  // namespace
}  // namespace cli
