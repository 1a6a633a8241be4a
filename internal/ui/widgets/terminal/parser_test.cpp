/*
 * Feeds byte strings to a Parser and compares what its sink receives with expected text. The sink,
 * Log, writes each action as a line through shown(), so a whole parse compares as one string. A
 * table gives the exact lines for single inputs, two tests cover long strings and long text, and
 * the last feeds random mixes whole, byte by byte and in short cuts and wants equal logs. The scan
 * PrintableASCIIEnd is tested on its own, without a parser.
 */
#include "internal/ui/widgets/terminal/parser.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ui/widgets/terminal/textrun.h"

namespace widgets {
namespace {

// Control characters written out, so that a failure shows them.
std::string shown(std::string_view s) {
  // Bytes from 0x80 up pass through, so UTF-8 stays readable in the log. A line feed becomes \x0a,
  // which keeps an action on one line.
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// The actions as one line each; with `merge`, text that follows text is
// added to it (how text is cut into writes depends on how it arrived).
class Log : public ParserSink {
 public:
  explicit Log(bool merge = false) : merge_(merge) {}
  void Text(std::string_view text) override {
    // Only Text writes lines that start with "T ", so text is joined just when nothing came
    // between: a mark, a sequence or a drop starts a new line.
    if (merge_ && !lines.empty() && lines.back().starts_with("T ")) {
      lines.back() += shown(text);
      return;
    }
    lines.push_back("T " + shown(text));
  }
  void Mark(std::uint32_t cp, bool adjacent) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "M %04X%s", cp, adjacent ? " adjacent" : "");
    lines.emplace_back(buf);
  }
  void Escape(std::string_view seq, bool intermediates) override {
    lines.push_back("E " + shown(seq) + (intermediates ? " inter" : ""));
  }
  void Control(const ControlSequence& cs) override {
    // First is -1 for a parameter without a digit: ESC [ m logs first=-1 n=1.
    lines.push_back("C " + shown(cs.Seq) + " first=" + std::to_string(cs.First) + " n=" + std::to_string(cs.Params) +
                    (cs.Plain ? "" : " marked") + (cs.Has69 ? " 69" : ""));
  }
  void String(char kind, std::string_view seq, bool bel) override {
    lines.push_back(std::string("S") + kind + " " + shown(seq) + (bel ? " bel" : ""));
  }
  void Shift(bool g1) override { lines.emplace_back(g1 ? "SO" : "SI"); }
  void Dropped() override { lines.emplace_back("D"); }

  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;

 private:
  bool merge_;
};

// One Feed and no merging, so the result also shows where the text was cut into writes. Input that
// ends inside a character or sequence logs nothing for that part.
std::string parsed(std::string_view input) {
  Log log;
  Parser p(log);
  p.Feed(input);
  return log.all();
}

TEST(TerminalParser, BytesBecomeActions) {
  struct Case {
    const char* what;
    std::string input;
    std::string want;
  };
  // Eighteen parameters against a bound of sixteen: 17 and 18 are left out, yet the final H still
  // arrives.
  const std::string manyParams = "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18H";
  // Some literals are split because a hex escape takes every hex digit after it: "\x01b" would be
  // the single byte 0x1b. The input with a NUL gives its length, since the literal would otherwise
  // end there. In the case with a line feed inside a sequence, the line feed is logged first and
  // the digits around it still join, 1 and 2 giving 12.
  const Case cases[] = {
      {"text with line breaks, tabs and a bell is one write", "ab\r\ncd\tef\a", "T ab\\x0d\\x0acd\\x09ef\\x07\n"},
      {"NUL and DEL are passed over", std::string("a\0b\x7f", 4), "T ab\n"},
      {"a control libvterm ignores ends the text", "a\x01" "b", "T a\nT b\n"},
      {"locking shifts are actions of their own", "a\x0e" "b\x0f\xCC\x81", "T a\nSO\nT b\nSI\nM 0301\n"},
      {"wide and narrow characters are text", "中é", "T 中é\n"},
      {"malformed UTF-8 becomes one U+FFFD a bad part", "\xC3(\xE2\x82", "T \xEF\xBF\xBD(\n"},
      {"C1 characters are left out", "a\xC2\x85" "b", "T ab\n"},
      {"a mark after text joins it", "e\xCC\x81", "T e\nM 0301 adjacent\n"},
      {"a mark after a sequence or another control does not", "e\x1b[m\xCC\x81" "e\x01\xCC\x81",
       "T e\nC \\e[m first=-1 n=1\nM 0301\nT e\nM 0301\n"},
      {"a line break ends the text a mark joins", "e\n\xCC\x81", "T e\\x0a\nM 0301\n"},
      {"a control sequence", "a\x1b[1;2H", "T a\nC \\e[1;2H first=1 n=2\n"},
      {"private markers and intermediates", "\x1b[?69h\x1b[2 q", "C \\e[?69h first=69 n=1 marked 69\nC \\e[2 q first=2 n=1 marked\n"},
      {"parameters past the sixteenth are left out", manyParams,
       "C \\e[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16H first=1 n=16\n"},
      {"a parameter is at most 65535", "\x1b[99999999C", "C \\e[65535C first=65535 n=1\n"},
      {"more than two markers drop the sequence", "\x1b[?<=1hx", "D\nT x\n"},
      {"a control inside a sequence is performed first", "\x1b[1\n2H", "T \\x0a\nC \\e[12H first=12 n=1\n"},
      {"CAN cancels a sequence", "\x1b[1\x18x", "D\nT x\n"},
      {"a byte out of place ends a sequence unperformed", "\x1b[1\x80x", "D\nT x\n"},
      {"ESC starts a new sequence", "\x1b[1\x1b" "7", "E \\e7\n"},
      {"an escape sequence with an intermediate", "\x1b(0\x1b" "c", "E \\e(0 inter\nE \\ec\n"},
      {"more than two intermediates drop it", "\x1b(((0", "D\n"},
      {"an OSC string ended by BEL", "\x1b]0;title\a", "S] \\e]0;title\\e\\ bel\n"},
      {"a DCS string ended by ST", "\x1bP$qm\x1b\\", "SP \\eP$qm\\e\\\n"},
      {"a control inside a string is performed, not kept", "\x1b]2;a\rb\a", "T \\x0d\nS] \\e]2;ab\\e\\ bel\n"},
      {"APC, PM and SOS strings are dropped", "\x1b_apc\x1b\\\x1b^pm\a\x1bXsos\ax", "D\nD\nD\nT x\n"},
      {"a terminator with no string", "\x1b\\", "D\n"},
      {"ESC inside a string ends it and starts a sequence", "\x1b]0;t\x1b[1m", "C \\e[1m first=1 n=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsed(c.input), c.want);
  }
}

// The text scan stops at the first byte that is not printable ASCII, at
// any place in or across its blocks, from any start.
TEST(TerminalParser, TheTextScanStopsAtTheFirstByteThatIsNotPrintableASCII) {
  // The plain byte-by-byte answer that the scan is held to.
  auto naive = [](std::string_view s, std::size_t i) {
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7f) i++;
    return i;
  };
  // The 41 characters step by 7 through the 95 printable ones (0x20 to 0x7e), wrapping round: k =
  // 13 gives 0x7b, k = 14 gives 0x23.
  std::string line;
  for (int k = 0; k < 41; k++) line += char(0x20 + (k * 7) % 0x5f);
  // The view is a prefix of the line, so printable bytes follow its end: a scan that ran past the
  // length would return more than len.
  for (std::size_t len = 0; len <= line.size(); len++) {
    const std::string_view s(line.data(), len);
    for (std::size_t start = 0; start <= std::min<std::size_t>(len, 3); start++)
      EXPECT_EQ(widgets::textrun::PrintableASCIIEnd(s, start), len) << "length " << len << " from " << start;
  }
  for (int b = 0; b < 256; b++) {
    if (b >= 0x20 && b < 0x7f) continue;
    for (std::size_t at = 0; at < line.size(); at++) {
      std::string s = line;
      s[at] = char(b);
      // A start is never past the bad byte, so the scan has to stop exactly at it.
      for (std::size_t start = 0; start <= std::min<std::size_t>(at, 3); start++) {
        ASSERT_EQ(widgets::textrun::PrintableASCIIEnd(s, start), naive(s, start))
            << "byte " << b << " at " << at << " from " << start;
      }
    }
  }
}

TEST(TerminalParser, StringsOverTheirBoundsAreDroppedWhole) {
  // After the dropped string its terminator must be consumed too, so that only the x comes out as
  // text. The literal's end is ESC, a backslash and the letter x.
  const std::string dcs = "\x1bP" + std::string(5000, 'a') + "\x1b\\x";
  EXPECT_EQ(parsed(dcs), "D\nT x\n");
  const std::string osc = "\x1b]0;" + std::string(2 << 20, 'a') + "\ax";
  EXPECT_EQ(parsed(osc), "D\nT x\n");
  const std::string fits = "\x1b]0;" + std::string(1000, 'a') + "\a";
  EXPECT_EQ(parsed(fits), "S] " + shown(fits.substr(0, fits.size() - 1)) + "\\e\\ bel\n");
}

TEST(TerminalParser, LongTextGoesInBoundedWrites) {
  Log log;
  Parser p(log);
  // Three full writes of 16384 bytes, then a character of three bytes that must come through
  // whole.
  p.Feed(std::string(3 * Parser::kMaxTextWrite, 'x') + "中");
  std::size_t total = 0;
  for (const auto& l : log.lines) {
    ASSERT_TRUE(l.starts_with("T "));
    // The 2 is the "T " in front; shown() leaves these characters as they are, so the rest counts
    // bytes.
    EXPECT_LE(l.size() - 2, Parser::kMaxTextWrite);
    total += l.size() - 2;
  }
  EXPECT_EQ(total, 3 * Parser::kMaxTextWrite + 3);
}

// The same actions however the output is split, down to single bytes: the
// parser keeps what is cut off until the rest arrives.
TEST(TerminalParser, TheActionsAreTheSameHoweverTheOutputIsSplit) {
  // Some fragments are unfinished on purpose, such as a lone ESC, ESC [ or two bytes of a
  // three-byte character, so the next fragment continues them or breaks them off. The NUL is built
  // by count because the literal "\0" would convert to an empty string.
  const std::vector<std::string> fragments = {
      "plain text ", "\r\n", "\t", "\a", "\x01", std::string(1, '\0'), "\x7f", "中文", "é", "e\xCC\x81", "\xCC\x81",
      "\xF0\x9F\x98\x80", "\xC3(", "\xE2\x82", "\xC2\x85", "\x1b[1;31m", "\x1b[m", "\x1b[?1049h", "\x1b[2 q",
      "\x1b[3b", "\x1b[1\n2H", "\x1b[1\x18", "\x1b[1\x80", "\x1b(0", "\x1b)B", "\x1b" "7", "\x1b" "8",
      "\x1b]0;title\a", "\x1b]2;t\x1b\\", "\x1bP$qm\x1b\\", "\x1b_apc\x1b\\", "\x1b\\", "\x1b", "\x1b[", "\x1b]0;",
      "\x0e", "\x0f", "\x1b[?<=1h", "\x1b[99999999C",
  };
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 300; round++) {
    std::string input;
    const int n = 1 + int(rng() % 40);
    for (int k = 0; k < n; k++) input += fragments[rng() % fragments.size()];
    // Each Feed hands over its text before it returns, so more feeds mean more writes; merging
    // leaves only differences in the actions.
    Log whole(true);
    Parser pw(whole);
    pw.Feed(input);
    Log bytes(true), cuts(true);
    Parser pb(bytes), pc(cuts);
    // The view points at a loop variable that is gone after the call, so the parser must have
    // copied whatever it still needs.
    for (const char c : input) pb.Feed(std::string_view(&c, 1));
    for (std::size_t at = 0; at < input.size();) {
      // Cuts are 1 to 9 bytes long, the last one shortened to what is left.
      const std::size_t len = std::min<std::size_t>(1 + rng() % 9, input.size() - at);
      pc.Feed(std::string_view(input).substr(at, len));
      at += len;
    }
    ASSERT_EQ(bytes.all(), whole.all()) << "input: " << shown(input);
    ASSERT_EQ(cuts.all(), whole.all()) << "input: " << shown(input);
  }
}

}  // namespace
}  // namespace widgets
