#include "internal/ui/widgets/terminal/screen.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <vterm.h>

namespace widgets {
namespace {

ScreenOptions opts(int cols = 20, int rows = 6) {
  ScreenOptions o;
  o.Cols = cols;
  o.Rows = rows;
  o.ScrollbackLines = 100;
  return o;
}

// Feeds `input` to the screen `piece` bytes at a time.
void feedInPieces(Screen& t, std::string_view input, std::size_t piece) {
  for (std::size_t i = 0; i < input.size(); i += piece) t.Feed(input.substr(i, piece));
}

CellColor indexed(int i) { return CellColor{CellColor::Kind::Indexed, std::uint8_t(i), 0, 0, 0}; }
CellColor rgb(int r, int g, int b) {
  return CellColor{CellColor::Kind::RGB, 0, std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)};
}

std::string readFile(const std::string& name) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/internal/ui/widgets/terminal/testdata/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "\e", "\r", "\n" written out in fixture files.
std::string unescape(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'e' ? '\x1b' : c == 'r' ? '\r' : c == 'n' ? '\n' : c == 'a' ? '\a' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(TerminalScreen, FixturesOfCursorAndEraseSequencesGiveTheExpectedScreen) {
  for (const char* name : {"erase", "cursor"}) {
    SCOPED_TRACE(name);
    Screen t(opts(12, 6));
    std::string in = unescape(readFile(std::string(name) + ".vt"));
    ASSERT_FALSE(in.empty()) << "fixture missing";
    t.Feed(in);
    std::string want = readFile(std::string(name) + ".want");
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(t.TextSnapshot(), want);
  }
}

TEST(TerminalScreen, ColoursAttributesWideAndCombiningText) {
  Screen t(opts(20, 4));
  t.Feed("\x1b[1;31mR\x1b[0m\x1b[38;5;208mO\x1b[48;2;1;2;3mB\x1b[0m\x1b[4;7mU\x1b[0m中文e\xcc\x81!");
  auto r = t.CellAt(0, 0);
  EXPECT_EQ(r.Text, "R");
  EXPECT_TRUE(r.Bold);
  EXPECT_EQ(r.Fg, indexed(1));
  EXPECT_EQ(r.Bg, CellColor{});
  EXPECT_EQ(t.CellAt(0, 1).Fg, indexed(208));
  EXPECT_EQ(t.CellAt(0, 2).Bg, rgb(1, 2, 3));
  auto u = t.CellAt(0, 3);
  EXPECT_TRUE(u.Underline);
  EXPECT_TRUE(u.Reverse);
  EXPECT_EQ(u.Fg, CellColor{});  // the model keeps the colours as set; the view swaps them
  auto wide = t.CellAt(0, 4);
  EXPECT_EQ(wide.Text, "中");
  EXPECT_EQ(wide.Width, 2);
  EXPECT_EQ(t.CellAt(0, 6).Text, "文");
  EXPECT_EQ(t.CellAt(0, 8).Text, "e\xcc\x81");  // e + combining acute in one cell
  EXPECT_EQ(t.CellAt(0, 9).Text, "!");
  EXPECT_EQ(t.TextSnapshot(), "ROBU中文e\xcc\x81!");
}

TEST(TerminalScreen, SplitOSCSequencesArriveWhole) {
  Screen t(opts());
  // OSC 7 split in the middle, then in three pieces with ST split too.
  t.Feed("ab\x1b]7;file://host/tmp/di");
  EXPECT_EQ(t.WorkingDirectory(), "");
  t.Feed("r%20x\acd");
  EXPECT_EQ(t.WorkingDirectory(), "/tmp/dir x");
  EXPECT_EQ(t.TextSnapshot(), "abcd");
  t.Feed("\x1b");
  t.Feed("]7;file://h/srv/a");
  t.Feed("pp\x1b");
  t.Feed("\\!");
  EXPECT_EQ(t.WorkingDirectory(), "/srv/app");
  EXPECT_EQ(t.TextSnapshot(), "abcd!");
  // A title split across writes keeps its beginning.
  t.Feed("\x1b]2;hello ");
  t.Feed("world\a");
  EXPECT_EQ(t.Title(), "hello world");
  // A lone ESC at the end of a read that starts an ordinary sequence.
  t.Feed("\x1b");
  t.Feed("[1;31mZ");
  EXPECT_EQ(t.TextSnapshot(), "abcd!Z");
  EXPECT_EQ(t.CellAt(0, 5).Fg, indexed(1));
}

TEST(TerminalScreen, OversizedOSCIsDroppedAndOutputContinues) {
  Screen t(opts());
  t.Feed("\x1b]52;c;");
  std::string chunk(64 * 1024, 'A');
  for (int i = 0; i < 20; i++) t.Feed(chunk);  // 1.25 MiB without a terminator
  t.Feed("AAAA\ax");
  EXPECT_EQ(t.TextSnapshot(), "x");
  EXPECT_TRUE(t.TakeClipboardWrites().empty());
}

TEST(TerminalScreen, OSC52WritesAndReadRequestsAreKept) {
  Screen t(opts());
  // 100 KB OSC 52 in 4 KiB reads.
  std::string b64 = "\x1b]52;c;" + std::string(100000, 'c') + "\a";
  for (std::size_t i = 0; i < b64.size(); i += 4096) t.Feed(std::string_view(b64).substr(i, 4096));
  auto writes = t.TakeClipboardWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), 75000u);
  EXPECT_TRUE(t.TakeClipboardWrites().empty());
  t.Feed("\x1b]52;c;?\x1b\\");
  auto reads = t.TakeClipboardReads();
  EXPECT_EQ(reads.Count, 1);
  EXPECT_FALSE(reads.Primary);
  t.Feed("\x1b]52;p;?\a\x1b]52;c;?\a");
  reads = t.TakeClipboardReads();
  EXPECT_EQ(reads.Count, 2);
  EXPECT_TRUE(reads.Primary);
  EXPECT_EQ(t.TakeClipboardReads().Count, 0);
  // Writes can be turned off.
  auto o = opts();
  o.ClipboardWrites = false;
  Screen off(o);
  off.Feed("\x1b]52;c;aGk=\a");
  EXPECT_TRUE(off.TakeClipboardWrites().empty());
}

TEST(TerminalScreen, PasteIsBracketedOnlyWhenAsked) {
  Screen t(opts());
  EXPECT_EQ(t.Paste("ls\nrm x\r\n"), "ls\rrm x\r");
  EXPECT_EQ(t.Feed("\x1b[?2004h"), "");
  EXPECT_EQ(t.Paste("a\x1b[201~b\n"), "\x1b[200~a[201~b\r\x1b[201~");
  // Nested end markers come out inert however deep.
  EXPECT_EQ(t.Paste("\x1b[20\x1b[20\x1b[201~1~1~x\r"), "\x1b[200~[20[20[201~1~1~x\r\x1b[201~");
}

// ---- The same screen however the output was split ----

std::string shown(std::string_view input) {
  std::string out;
  for (unsigned char ch : input) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", ch);
    out += ch == 0x1b ? std::string("\\e") : (ch < 0x20 || ch >= 0x7f || ch == '\\') ? std::string(hex) : std::string(1, char(ch));
  }
  return out;
}

struct SplitFeed {
  std::string state, text, responses;
  std::uint64_t glyphs = 0;
};

// Feeds `input` in the pieces that `cut` chooses (the length of the next
// piece at each offset) and reads back what was shown.
template <typename Cut>
SplitFeed feedSplit(const ScreenOptions& o, std::string_view input, Cut cut) {
  Screen t(o);
  SplitFeed r;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t n = std::min(input.size() - i, std::max<std::size_t>(1, cut(i)));
    r.responses += t.Feed(input.substr(i, n));
    i += n;
  }
  r.state = StateDump(t);
  r.text = t.AllText();
  r.glyphs = t.GlyphsPlaced();
  return r;
}

// Feeds `input` whole, a byte at a time and in random pieces; each must show
// the same. Returns the whole feed's result.
SplitFeed expectSameHoweverSplit(const ScreenOptions& o, std::string_view input, std::uint32_t seed) {
  const SplitFeed whole = feedSplit(o, input, [&](std::size_t) { return input.size(); });
  const SplitFeed bytes = feedSplit(o, input, [](std::size_t) { return std::size_t(1); });
  EXPECT_EQ(bytes.state, whole.state) << "byte by byte: " << shown(input);
  EXPECT_EQ(bytes.responses, whole.responses) << shown(input);
  for (int round = 0; round < 3; round++) {
    std::uint32_t s = seed * 7919u + std::uint32_t(round);
    const SplitFeed pieces = feedSplit(o, input, [&](std::size_t) {
      s = s * 1103515245u + 12345u;
      return std::size_t((s >> 16) % 9 == 0 ? (s >> 8) % 300 : (s >> 8) % 6);
    });
    EXPECT_EQ(pieces.state, whole.state) << "random pieces (" << round << "): " << shown(input);
    EXPECT_EQ(pieces.responses, whole.responses) << shown(input);
  }
  // A short output cut in two at every byte: long runs on both sides of
  // the cut, which small pieces never have.
  if (input.size() <= 256) {
    for (std::size_t at = 1; at < input.size() && !::testing::Test::HasFailure(); at++) {
      const SplitFeed two = feedSplit(o, input, [&](std::size_t i) { return i == 0 ? at : input.size(); });
      EXPECT_EQ(two.state, whole.state) << "cut at " << at << ": " << shown(input);
      EXPECT_EQ(two.responses, whole.responses) << shown(input);
    }
  }
  return whole;
}

TEST(TerminalScreen, RecordedOutputsShowTheSameHoweverSplit) {
  std::string b64(6000, 'Q');
  std::string longTitle(3000, 't');
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the screen's text, when it is checked
  };
  const std::vector<Case> cases = {
      {"CJK text", "日志：服务已启动，监听端口 8080 正常\r\n中文输出会在右端折行吗一二三四五六七八九十", ""},
      {"emoji", "\xf0\x9f\x98\x80 ok \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd \xf0\x9f\x87\xa8\xf0\x9f\x87\xb3 done", ""},
      {"colour runs",
       "\x1b[1;31mred\x1b[0m \x1b[38;5;208morange\x1b[48;2;1;2;3m on rgb\x1b[m \x1b[4;7mrev\x1b[24;27m"
       "\x1b[38:2::10:20:30mcolons\x1b[m",
       ""},
      {"cursor moves", "abc\x1b[2;5Hxy\x1b[A\x1b[3Cz\x1b[4;1H\x1b[Kq\x1b[1;19Hwrap here\x1b" "7\x1b[3;3Hs\x1b" "8r", ""},
      {"repeat after text", "ab\x1b[2bc", "abbbc"},
      {"repeat of a wide character", "\xe4\xb8\xad\x1b[3b", "中中中中"},
      {"repeat of a marked character", "e\xcc\x81\x1b[2b", "e\xcc\x81" "e\xcc\x81" "e\xcc\x81"},
      {"huge repeat", "x\x1b[4294967297b\r\ny\x1b[99999b", ""},
      {"the hang: a repeat after a lone mark", "x\x1b[b\xcc\x81\x1b[b", "xx\xcc\x81x\xcc\x81"},
      {"repeat before text", "\x1b[5b\x1b#8\x1b[b!", ""},
      {"split UTF-8", "h\xc3\xa9llo", "héllo"},
      {"combining marks", "cafe\xcc\x81 o\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86\xcc\x87 \xe2\x80\x8bz", ""},
      {"a mark after the last column", "0123456789012345678e\xcc\x81" "next", "0123456789012345678e\xcc\x81\nnext"},
      {"a mark after a cursor move", "ab\x1b[D\x1b[C\xcc\x81 \r\xcc\x82", "ab\xcc\x81"},
      {"long OSC strings",
       "\x1b]2;" + longTitle + "\a\x1b]7;file://h/tmp/d%20x\x1b\\\x1b]52;c;" + b64 + "\ashown", "shown"},
      {"APC, PM and SOS strings are dropped", "\x1b_apc\x1b\\x\x1b^pm\x1b\\y\x1bXsos\aZ", "xyZ"},
      {"malformed UTF-8", "\xff(\xc3(\xe4\xb8x\xed\xa0\x80\xf0\x9f\x98!", ""},
      {"C1 controls in UTF-8 form", "a\xc2\x85\xc2\x9b" "b", "ab"},
      {"sequences broken off", "\x1b[1;3\x18x\x1b]2;t\x1a" "y\x1b(\x1b[1mz\x1b[1\xe4\xb8\xadw", ""},
      {"a control inside a sequence", "\x1b[2\r\nJ\x1b]2;a\nb\ac", ""},
      {"many parameters", "\x1b[" + std::string(120, '1') + ";" + [] {
         std::string p;
         for (int i = 0; i < 40; i++) p += "4;";
         return p;
       }() + "31mtext", ""},
      {"device reports", "\x1b[6n\x1b[c\x1bP$qm\x1b\\ok", ""},
      {"line drawing after a malformed character (fuzzer)", "\x1b(0\xf3" "9l", "\xef\xbf\xbd" "9\xe2\x94\x8c"},
      {"a mark after an ignored control at the last column (fuzzer)", "0123456789012345678y\x06\xcc\x81",
       "0123456789012345678y"},
      {"a mark after an ignored control", "xy\x01\xcc\x81", "xy\xcc\x81"},
      {"text after a full double-width line (fuzzer)", "\x1b#3abcdefghijklmnopqrst", "abcdefghij\nklmnopqrst"},
      {"line drawing after a wide character", "\x1b(0\xe4\xb8\xadlqk\x1b(B", "\xe4\xb8\xad\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90"},
      // A run ended by a carriage return is written whole: what it ended
      // with is still what a repeat repeats and what a mark joins.
      {"a repeat after a line ended by a return", "x 0123456789abcdef\r\x1b[2b", "ff0123456789abcdef"},
      {"a wide character repeated after a return", "x 0123456789abc\xe4\xb8\xad\r\x1b[b", "\xe4\xb8\xad" "0123456789abc\xe4\xb8\xad"},
      {"a mark after a line ended by a return", "x 0123456789abcdef\r\xcc\x81", "x 0123456789abcdef"},
      {"a run up to the last column and a return", "0123456789012345678\rab", "ab23456789012345678"},
  };
  for (std::size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].name);
    const SplitFeed whole = expectSameHoweverSplit(opts(20, 6), cases[k].input, std::uint32_t(k));
    if (!cases[k].want.empty()) {
      EXPECT_EQ(whole.text, cases[k].want);
    }
  }
}

// Runs of plain text reach the screen straight from the bytes read when
// nothing else is pending: each run next to what takes the slow way (wide
// and combining characters, the margin, insert mode, the line-drawing
// sets) shows the same wherever the output is cut.
TEST(TerminalScreen, TextRunsShowTheSameWhereverTheOutputIsCut) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wide characters between runs", "abcdefgh\xe4\xb8\xad\xe6\x96\x87ijklmnop", "abcdefgh中文ijklmnop"},
      {"a combining mark after a run", "abcdefghe\xcc\x81ijklmnop", "abcdefghe\xcc\x81ijklmnop"},
      {"a run across the margin", "0123456789012345678901234", "01234567890123456789\n01234"},
      {"a wide character at the last column", "0123456789012345678\xe4\xb8\xadx", "0123456789012345678\n中x"},
      {"runs and returns", "first line of text here\r\nsecond\r\n", "first line of text h\nere\nsecond"},
      {"insert mode", "0123456789\r\x1b[4hab\x1b[4lcd", "abcd23456789"},
      {"line drawing in G0", "\x1b(0lqqqqqqqqqqk\x1b(Babcdefgh", "┌──────────┐abcdefgh"},
      {"line drawing shifted in from G1", "\x1b)0abcdefgh\x0eqqqq\x0fijklmnop", "abcdefgh────ijklmnop"},
      {"a character cut off before a run", "\xe4\xb8\xad" "0123456789abcdef", "中0123456789abcdef"},
  };
  for (std::size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].name);
    const SplitFeed whole = expectSameHoweverSplit(opts(20, 6), cases[k].input, std::uint32_t(k));
    EXPECT_EQ(whole.text, cases[k].want);
  }
}

TEST(TerminalScreen, RandomOutputsShowTheSameHoweverSplit) {
  // Pieces of text, sequences and strings, and single bytes that break them.
  static const std::vector<std::string> alphabet = {
      "plain words ", "\r\n", "\n", "\r", "\b", "\t", "\x1b", "[", "]", "P", "_", "(", "0", "B", "#", "8", "?",
      ";", ":", "1", "2", "25", "4294967297", "b", "m", "h", "l", "H", "J", "K", "@", "P", "L", "M", "r", "S", "C",
      "\x07", "\x18", "\x1a", "\x0e", "\x0f", "\x7f", std::string(1, '\0'), "\\", "x", "yz", "中文", "\xcc\x81",
      "\xe2\x80\x8b", "\xf0\x9f\x98\x80", "\xc3", "\xa9", "\xe4\xb8", "\xad", "\xf0\x9f", "\x98", "\xff", "\xc2\x85",
      "\x1b[b", "\x1b[3b", "\x1b]2;title", "\x1b]7;file://h/tmp", "\x1b\\", "\x1b[1;31m", "\x1b[0m",
      "\x1b[?1049h", "\x1b[?1049l", "\x1b[4h", "\x1b[4l", "\x1b#8", "0123456789abcdefghij", "e\xcc\x81\xcc\x82",
  };
  std::uint32_t seed = 2024;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (int round = 0; round < 400; round++) {
    std::string input;
    for (int k = int(rnd() % 80); k >= 0; k--) input += alphabet[rnd() % alphabet.size()];
    auto o = opts(8 + int(rnd() % 30), 2 + int(rnd() % 6));
    o.ScrollbackLines = 20;
    SCOPED_TRACE("round " + std::to_string(round) + " " + std::to_string(o.Cols) + "x" + std::to_string(o.Rows));
    const SplitFeed whole = expectSameHoweverSplit(o, input, std::uint32_t(round));
    // The work is bounded by the bytes: no byte places more than a line of
    // glyphs, but a screen alignment test (ESC # 8) fills the screen.
    EXPECT_LE(whole.glyphs, (input.size() + 1) * std::uint64_t(o.Cols * o.Rows));
    if (HasFailure()) return;
  }
}

// ---- The screen against libvterm's own screen layer ----

// A reference terminal: libvterm's screen layer with its scrollback.
struct ReferenceScreen {
  VTerm* vt;
  VTermScreen* screen;
  std::vector<std::string> scrollback;
  int cols;
  ReferenceScreen(int rows, int c) : cols(c) {
    vt = vterm_new(rows, c);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks cb = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &push, &pop};
    vterm_screen_set_callbacks(screen, &cb, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~ReferenceScreen() { vterm_free(vt); }
  // A wide character whose right half was moved away (by inserting or
  // deleting characters) stays on this libvterm's screen; here it is blanked.
  // The wide characters of these tests: CJK and full-width forms.
  static bool wide(std::uint32_t ch) { return (ch >= 0x3000 && ch < 0xA000) || (ch >= 0xFF00 && ch < 0xFF61); }
  static bool brokenWide(int n, const VTermScreenCell* cells, int i) {
    return wide(cells[i].chars[0]) && (i + 1 >= n || cells[i + 1].chars[0] != 0xFFFFFFFF);
  }
  static std::string text(int n, const VTermScreenCell* cells) {
    std::string s;
    for (int i = 0; i < n; i++) {
      // The right half of a wide character whose left half was overwritten
      // stays there too; here it is a blank.
      if (cells[i].chars[0] == 0xFFFFFFFF && (i == 0 || !wide(cells[i - 1].chars[0]))) {
        s += ' ';
        continue;
      }
      if (cells[i].chars[0] == 0xFFFFFFFF) continue;
      if (cells[i].chars[0] == 0 || brokenWide(n, cells, i)) {
        s += ' ';
        continue;
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cells[i].chars[k]; k++) appendCP(s, cells[i].chars[k]);
    }
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  static void appendCP(std::string& s, std::uint32_t cp) {
    if (cp < 0x80)
      s += char(cp);
    else if (cp < 0x800)
      s += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000)
      s += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    else
      s += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
            char(0x80 | (cp & 0x3F))};
  }
  static int push(int n, const VTermScreenCell* cells, void* user) {
    auto* r = static_cast<ReferenceScreen*>(user);
    r->scrollback.push_back(text(n, cells));
    return 1;
  }
  static int pop(int, VTermScreenCell*, void*) { return 0; }
  // With what the model does as xterm and libvterm does not: inserting or
  // deleting lines (IL, DL) returns the cursor to the left margin.
  void feed(std::string_view s) {
    static const std::regex lines("(\x1b\\[[0-9;:]*[LM])");
    const std::string in = std::regex_replace(std::string(s), lines, "$1\r");
    vterm_input_write(vt, in.data(), in.size());
  }
  static CellColor color(VTermColor c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
    if (VTERM_COLOR_IS_INDEXED(&c)) return indexed(c.indexed.idx);
    return rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
  }
};

// Compares every cell of the screen (text, width, attributes, colours of
// written cells, background of blank ones) and the scrollback text.
void expectSameScreen(const Screen& t, ReferenceScreen& ref, int rows, int cols, const std::string& what) {
  int bad = 0;
  for (int r = 0; r < rows && bad < 5; r++) {
    VTermScreenCell line[256];
    for (int c = 0; c < cols; c++) vterm_screen_get_cell(ref.screen, VTermPos{r, c}, &line[c]);
    for (int c = 0; c < cols && bad < 5; c++) {
      VTermScreenCell rc = line[c];
      ScreenCell got = t.CellAt(r, c);
      std::string want;
      if (ReferenceScreen::brokenWide(cols, line, c)) {
        EXPECT_EQ(got.Text, "") << what << ": cell " << r << "," << c;
        continue;
      }
      if (rc.chars[0] != 0xFFFFFFFF) {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && rc.chars[k]; k++) ReferenceScreen::appendCP(want, rc.chars[k]);
      }
      // libvterm sometimes leaves a combining mark apart from a character
      // in the last column (where the cursor waits), even within one write;
      // the model joins them. There only the characters are compared.
      if (c == cols - 1 && !want.empty() && got.Text.starts_with(want)) got.Text = want;
      // Colours as they are drawn: swapped in a reversed cell.
      CellColor fg = ReferenceScreen::color(rc.fg, true), bg = ReferenceScreen::color(rc.bg, false);
      if (rc.attrs.reverse) std::swap(fg, bg);
      CellColor gotFg = got.Fg, gotBg = got.Bg;
      if (got.Reverse) std::swap(gotFg, gotBg);
      // Erased cells keep only the pen's colours here (as xterm does); this
      // libvterm's screen gives them its attributes too.
      const bool blank = want.empty();
      bool ok = got.Text == want;
      if (!blank) {
        ok = ok && got.Bold == bool(rc.attrs.bold) && got.Underline == (rc.attrs.underline != 0) &&
             got.Italic == bool(rc.attrs.italic) && got.Reverse == bool(rc.attrs.reverse) &&
             got.Strike == bool(rc.attrs.strike) && got.Width == (ReferenceScreen::wide(rc.chars[0]) ? 2 : 1);
      }
      // The right half of a wide character is drawn with its left half.
      const bool rightHalf = rc.chars[0] == 0xFFFFFFFF;
      if (!rightHalf && !(blank && rc.attrs.reverse)) ok = ok && gotBg == bg && (blank || want == " " || gotFg == fg);
      if (!ok) {
        ADD_FAILURE() << what << ": cell " << r << "," << c << " is \"" << got.Text << "\" w" << got.Width << " b"
                      << got.Bold << " u" << got.Underline << " r" << got.Reverse << ", libvterm has \"" << want
                      << "\" w" << rc.width << " b" << rc.attrs.bold << " u" << rc.attrs.underline << " r"
                      << rc.attrs.reverse << " bg " << int(gotBg.Type) << ":" << int(gotBg.Index) << ":" << int(gotBg.R)
                      << "," << int(gotBg.G) << "," << int(gotBg.B) << " vs " << int(bg.Type) << ":" << int(bg.Index)
                      << ":" << int(bg.R) << "," << int(bg.G) << "," << int(bg.B) << "\nscreen:\n"
                      << t.TextSnapshot();
        bad++;
      }
    }
  }
  VTermPos p;
  vterm_state_get_cursorpos(vterm_obtain_state(ref.vt), &p);
  EXPECT_EQ(t.CursorPos(), std::make_pair(p.row, p.col)) << what;
  std::string all = t.AllText();
  std::string refAll;
  for (const auto& l : ref.scrollback) refAll += l + "\n";
  for (int r = 0; r < rows; r++) {
    VTermScreenCell cells[256];
    for (int c = 0; c < cols; c++) vterm_screen_get_cell(ref.screen, VTermPos{r, c}, &cells[c]);
    refAll += ReferenceScreen::text(cols, cells) + "\n";
  }
  while (!refAll.empty() && refAll.back() == '\n') refAll.pop_back();
  // The scrollback's text without combining marks (see the last column
  // above).
  auto withoutMarks = [](std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
      const auto b = static_cast<unsigned char>(s[i]);
      const bool mark =
          i + 1 < s.size() && (b == 0xcc || (b == 0xcd && static_cast<unsigned char>(s[i + 1]) < 0xb0));
      if (mark)
        i++;
      else
        out += s[i];
    }
    return out;
  };
  EXPECT_EQ(withoutMarks(all), withoutMarks(refAll)) << what;
}

std::vector<std::string> screenFragments() {
  return {
      "plain text that is long enough to take the fast path ",
      "\r\n",
      "\n",
      "\x1b[1;31mred bold text run\x1b[0m",
      "\x1b[38;5;208morange\x1b[48;2;10;20;30m truecolour background \x1b[0m",
      "\x1b[4;7munderlined reverse\x1b[24;27m",
      "日志：服务已启动，监听端口 8080 正常",
      "cafe\xcc\x81 na\xc3\xafve re\xcc\x81sume\xcc\x81 long enough",
      "abcdefghij\xcc\x81klmnop",
      "\x1b[2K\r[#####.....] 50% progress",
      "\x1b[3;6r",  // scroll region
      "\x1b[r",
      "\x1b[2;1H",
      "\x1b[5;10H",
      "\x1b[2L",  // insert lines
      "\x1b[M",   // delete line
      "\x1b[3@",  // insert characters
      "\x1b[2P",  // delete characters
      "\x1b[4X",  // erase characters
      "\x1b[K",
      "\x1b[1K",
      "\x1b[J",
      "\x1b[1J",
      "\x1b[4hinserted text in insert mode\x1b[4l",
      "\x1b[?7lno autowrap: this line is much longer than the screen is wide, really\x1b[?7h",
      "\x1b(0lqqqqk x x mqqqj\x1b(B",
      "\x1b[?1049halternate screen text that is long\x1b[3;1Hmore\x1b[?1049l",
      "\x1bM\x1bM",  // reverse index
      "\x1b[1\"qprotected text here\x1b[0\"q\x1b[?2K",
      "\tTab\tstops\tare\there",
      "back\b\b\bspace",
      "\x1b[?6h\x1b[2;4r\x1b[Horigin mode text\x1b[?6l\x1b[r",
      "\x1b[?69h\x1b[3;12swithin left and right margins text\x1b[?69l",
      // A return goes to the left margin from a run that crossed it.
      "\x1b[?69h\x1b[5;30s\x1b[2Gstarts left of the margin\rreturned\x1b[?69l",
      "\x1b[100C\x1b[5Dwide at the end 中文字",
      "\x1b[20G全角文字の行が右端で折り返すかどうか試す",
      "\x1b[3S\x1b[2T",  // scroll up, down
      "\x1b[2;2H\x1b[4A\x1b[30B\x1b[99D",
      "\x1b"
      "7saved\x1b[10;1Hmoved\x1b"
      "8restored",
      "\x1b#8",
      "\x1b[1;4;9;3mall attributes at once on a long run\x1b[m",
      "\x1b[33;44mcoloured then erased\x1b[K\x1b[0m",
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
      // The edges of printable ASCII inside long runs: DEL, tilde, space, a
      // control and a Latin-1 letter at different offsets of an 8-byte word.
      "0123456\x7f" "89abcdef~ghijk\x01" "lmnopq\xc3\xa9" "rstuvwx yz0123456789",
  };
}

// This libvterm writes past its argument array on a control sequence with
// more than 16 parameters (a crash any program's output could cause): the
// parameters after the 16th are left out, in one piece or byte by byte.
TEST(TerminalScreen, ControlSequencesWithManyParametersAreCut) {
  std::string many = "\x1b[";
  for (int i = 0; i < 40; i++) many += "1;";
  many += "31mred\x1b[0m";
  std::string colons = "\x1b[0";
  for (int i = 0; i < 40; i++) colons += ":";
  colons += "p";
  std::string privateMode = "\x1b[?";
  for (int i = 0; i < 30; i++) privateMode += "25;";
  privateMode += "h";
  const std::string input = many + " " + colons + privateMode + "after\r\nnext line";
  for (std::size_t piece : {std::size_t(1), std::size_t(3), input.size()}) {
    SCOPED_TRACE(piece);
    Screen t(opts(40, 5));
    feedInPieces(t, input, piece);
    EXPECT_EQ(t.TextSnapshot(), "red after\nnext line");
    // The first 16 parameters still count: bold (1) is set; the 31 after
    // them is not.
    ScreenCell c = t.CellAt(0, 0);
    EXPECT_TRUE(c.Bold);
    EXPECT_EQ(c.Fg, CellColor{});
  }
}

// This libvterm loops for ever on a repeat of the preceding character
// (CSI Ps b) when nothing was printed yet: such a repeat is cancelled and
// the output after it is shown.
TEST(TerminalScreen, ARepeatBeforeAnyCharacterIsCancelled) {
  const std::string input = "\x1b[b\x1b[?1049h\x1b[5b\x1b[?1049l\xe2\x80\x8b\x1b[1;2bok x";
  for (std::size_t piece : {std::size_t(1), input.size()}) {
    SCOPED_TRACE(piece);
    Screen t(opts(20, 3));
    feedInPieces(t, input, piece);
    const std::string text = t.TextSnapshot();
    ASSERT_NE(text.find("ok x"), std::string::npos) << text;
  }
}

TEST(TerminalScreen, MatchesLibvtermsScreenLayer) {
  const auto frags = screenFragments();
  std::uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (int round = 0; round < 300; round++) {
    const int rows = 4 + int(rnd() % 8), cols = 12 + int(rnd() % 40);
    std::string input;
    for (int k = 0; k < 30; k++) {
      if (rnd() % 4 != 0) {
        input += frags[rnd() % frags.size()];
        continue;
      }
      // Byte soup: pieces of sequences, parameters and characters. (No
      // stray UTF-8 bytes, combining marks on their own or SOS strings: the
      // reader decides about those before libvterm sees them. No character
      // set left in place: libvterm reads ASCII that follows other text in
      // one write past the set, where the model does not.)
      static const std::vector<std::string> soup = {
          "\x1b", "[", "0",  "B",  "?",  ";", "1",  "2",  "5", "9",    "h",    "l",
          "m",    "H", "J",  "K",  "@",  "P", "L",  "M",  "r", "S",    "T",    "\r",
          "\n",   "\b", "\t", "\a", "x", "yz", "中", " ", "\x0e", "\x0f"};
      for (int b = int(rnd() % 12); b >= 0; b--) input += soup[rnd() % soup.size()];
    }
    // The model fed whole and in small pieces (which also keeps the fast
    // path out), libvterm fed all at once (split, it shows a character or a
    // sequence cut between writes in ways of its own).
    for (std::size_t piece : {std::size_t(1), std::size_t(7), input.size()}) {
      SCOPED_TRACE("round " + std::to_string(round) + " piece " + std::to_string(piece));
      ScreenOptions o;
      o.Cols = cols;
      o.Rows = rows;
      o.ScrollbackLines = 1000;
      Screen t(o);
      ReferenceScreen ref(rows, cols);
      feedInPieces(t, input, piece);
      ref.feed(input);
      expectSameScreen(t, ref, rows, cols, "after the input");
      if (HasFailure()) {
        ADD_FAILURE() << rows << "x" << cols << " input: " << shown(input);
        return;
      }
    }
  }
}

TEST(TerminalScreen, ResizeKeepsTheCursorRowAndBringsLinesBack) {
  Screen t(opts(10, 5));
  t.Feed("l1\r\nl2\r\nl3\r\nl4\r\nab中文");
  // Fewer rows: the rows above the cursor go to the scrollback.
  t.Resize(10, 2);
  EXPECT_EQ(t.TextSnapshot(), "l4\nab中文");
  EXPECT_EQ(t.ScrollbackLines(), 3u);
  EXPECT_EQ(t.CursorPos(), std::make_pair(1, 6));
  // Narrower: a wide character cut at the edge is blanked.
  t.Resize(5, 2);
  EXPECT_EQ(t.TextSnapshot(), "l4\nab中");
  // More rows: lines come back from the scrollback.
  t.Resize(10, 4);
  EXPECT_EQ(t.TextSnapshot(), "l2\nl3\nl4\nab中");
  EXPECT_EQ(t.ScrollbackLines(), 1u);
  EXPECT_EQ(t.CursorPos(), std::make_pair(3, 4));
  t.Feed("\x1b[?1049hfull\x1b[?1049l");
  EXPECT_EQ(t.AllText(), "l1\nl2\nl3\nl4\nab中");
}
}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

std::string cEscapes(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i++;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string shown(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The steps of testdata/xterm/mouse_steps.txt replayed in every tracking
// mode and encoding give the reports xterm gave for the same X pointer
// events (testdata/xterm/mouse.tsv, recorded by record_mouse.py there):
// presses, releases, drags, moves, the wheel, Alt and Ctrl, Shift keeping
// the mouse local, and columns past 95, 223 and 255.
TEST(TerminalScreen, MouseReportsAreXterms) {
  std::vector<std::string> steps;
  {
    std::istringstream in(readFile("xterm/mouse_steps.txt"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] != '#') steps.push_back(l);
  }
  ASSERT_GT(steps.size(), 30u);
  std::map<std::string, std::vector<std::string>> want;
  {
    std::istringstream in(readFile("xterm/mouse.tsv"));
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] == '#') continue;
      const auto t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
      auto& v = want[l.substr(0, t1)];
      v.resize(std::size_t(std::stoi(l.substr(t1 + 1, t2 - t1 - 1))) + 1);
      v.back() = cEscapes(l.substr(t2 + 1));
    }
  }
  ASSERT_EQ(want.size(), 16u);
  for (const auto& [modes, reports] : want) {
    const int tracking = std::stoi(modes), encoding = std::stoi(modes.substr(modes.find('+') + 1));
    Screen s(ScreenOptions{.Cols = 300, .Rows = 60});
    std::string set = "\x1b[?" + std::to_string(tracking) + "h";
    if (encoding != 0) set += "\x1b[?" + std::to_string(encoding) + "h";
    EXPECT_EQ(s.Feed(set), "");
    int row = 0, col = 0;
    for (std::size_t i = 0; i < steps.size(); i++) {
      std::istringstream words(steps[i]);
      std::string act;
      int a = 0, b = 0;
      words >> act >> a >> b;
      const bool shift = act.find("shift+") != std::string::npos, alt = act.find("alt+") != std::string::npos,
                 ctrl = act.find("ctrl+") != std::string::npos;
      act = act.substr(act.rfind('+') + 1);
      std::string got;
      if (act == "move") {
        col = a - 1;
        row = b - 1;
        got = s.Mouse(MouseAction::Move, 0, row, col, shift, alt, ctrl);
      } else if (act == "press" || act == "click") {
        got = s.Mouse(MouseAction::Press, a == 2 ? 1 : a == 3 ? 2 : 0, row, col, shift, alt, ctrl);
      }
      if (act == "release" || act == "click")
        got += s.Mouse(MouseAction::Release, a == 2 ? 1 : a == 3 ? 2 : 0, row, col, shift, alt, ctrl);
      if (act == "wheel")
        got = s.Mouse(a == 4 ? MouseAction::WheelUp : MouseAction::WheelDown, 0, row, col, shift, alt, ctrl);
      ASSERT_LT(i, reports.size()) << modes;
      EXPECT_EQ(shown(got), shown(reports[i])) << "modes " << modes << ", step " << i << ": " << steps[i];
    }
  }
  // Resetting the mode ends the reports; a full reset ends them too.
  Screen s(ScreenOptions{.Cols = 80, .Rows = 24});
  s.Feed("\x1b[?1000h\x1b[?1006h");
  EXPECT_TRUE(s.MouseReporting());
  s.Feed("\x1b[?1006l");
  EXPECT_EQ(s.Mouse(MouseAction::Press, 0, 0, 0, false, false, false), "\x1b[M !!");
  s.Feed("\x1b[?1000l");
  EXPECT_EQ(s.Mouse(MouseAction::Press, 0, 0, 0, false, false, false), "");
  s.Feed("\x1b[?1002h\x1b" "c");
  EXPECT_FALSE(s.MouseReporting());
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

// Colour queries get the theme's colours in xterm's form, ended as they
// were asked (vim and others pick a dark or light scheme from them), however
// the query is split; DECSCUSR sets the cursor style until reset.
TEST(TerminalScreen, ColourQueriesAndCursorStyle) {
  Screen s(ScreenOptions{.Cols = 20, .Rows = 4});
  ReportColours rc;
  rc.Fg = 0xcdd6f4;
  rc.Bg = 0x1e1e2e;
  rc.Cursor = 0xf5e0dc;
  rc.ANSI[1] = 0xf38ba8;
  s.SetReportColours(rc);
  EXPECT_EQ(s.Feed("\x1b]11;?\a"), "\x1b]11;rgb:1e1e/1e1e/2e2e\a");
  EXPECT_EQ(s.Feed("\x1b]10;?;?\x1b\\"), "\x1b]10;rgb:cdcd/d6d6/f4f4\x1b\\\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\");
  EXPECT_EQ(s.Feed("\x1b]12;?\a"), "\x1b]12;rgb:f5f5/e0e0/dcdc\a");
  EXPECT_EQ(s.Feed("\x1b]4;1;?;196;?;244;?\a"),
            "\x1b]4;1;rgb:f3f3/8b8b/a8a8\a\x1b]4;196;rgb:ffff/0000/0000\a\x1b]4;244;rgb:8080/8080/8080\a");
  // Setting a colour, or a bad index, gets no answer.
  EXPECT_EQ(s.Feed("\x1b]11;#000000\a\x1b]4;256;?\a\x1b]4;x;?\a"), "");
  std::string split;
  for (char c : std::string("\x1b]11;?\x1b\\")) split += s.Feed(std::string(1, c));
  EXPECT_EQ(split, "\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\");

  EXPECT_EQ(s.CursorStyle(), 0);
  s.Feed("\x1b[5 q");
  EXPECT_EQ(s.CursorStyle(), 5);
  s.Feed("\x1b[2 q");
  EXPECT_EQ(s.CursorStyle(), 2);
  s.Feed("\x1b[ q");
  EXPECT_EQ(s.CursorStyle(), 0);
  s.Feed("\x1b[4 qx\x1b" "c");
  EXPECT_EQ(s.CursorStyle(), 0);
  s.Feed("\x1b[>4;2m\x1b[6 q");  // other sequences leave it alone
  EXPECT_EQ(s.CursorStyle(), 6);
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

// Faint and concealed text (SGR 2 and 8, which libvterm leaves out) are
// kept per cell and ended by 22, 28 and 0; the 2 and 8 inside a colour are
// no renditions; DECSCNM turns the screen to reverse video and back.
TEST(TerminalScreen, FaintConcealedAndReverseScreen) {
  Screen s(ScreenOptions{.Cols = 20, .Rows = 4});
  s.Feed("\x1b[2ma\x1b[22mb\x1b[8;31mc\x1b[28md\x1b[2;8me\x1b[0mf\x1b[38;2;2;8;2mg\x1b[38:2::8:2:2mh\x1b[2m\x1b[31mi");
  auto flags = [&](int col) {
    const ScreenCell c = s.CellAt(0, col);
    return std::string(c.Dim ? "d" : "-") + (c.Conceal ? "c" : "-");
  };
  std::string got;
  for (int col = 0; col < 9; col++) got += flags(col) + " ";
  EXPECT_EQ(got, "d- -- -c -- dc -- -- -- d- ");
  EXPECT_EQ(s.CellAt(0, 2).Fg, indexed(1));  // the colour stays as set
  EXPECT_EQ(s.CellAt(0, 6).Fg, rgb(2, 8, 2));
  EXPECT_EQ(s.TextSnapshot(), "abcdefghi");
  EXPECT_FALSE(s.ReverseScreen());
  s.Feed("\x1b[?5h");
  EXPECT_TRUE(s.ReverseScreen());
  s.Feed("\x1b[?5l");
  EXPECT_FALSE(s.ReverseScreen());
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

// DECRC brings back the character sets DECSC saved (vttest's test of
// saving and restoring the cursor): line drawing saved, ASCII restored.
TEST(TerminalScreen, RestoringTheCursorRestoresTheCharacterSets) {
  Screen s(ScreenOptions{.Cols = 20, .Rows = 4});
  s.Feed("\x1b(0\x1b" "7\x1b(Bq\x1b" "8qq\r\n");
  s.Feed("\x1b(B\x1b)0\x0e\x1b" "7\x0fq\x1b" "8q\x0f\x1b" "7\x1b(0\x1b" "8q");
  // Each restore also returns to the saved column, where the next q lands.
  EXPECT_EQ(s.TextSnapshot(), "\u2500\u2500\n\u2500q");
}

}  // namespace
}  // namespace widgets
