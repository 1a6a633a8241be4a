// TERM's terminfo entry (xterm-256color, which the local shell and the
// remote PTY are given) against what the screen model does: every string
// capability of the entry, as tput writes it, is fed to the model and its
// effect checked. A capability the entry gains (a newer ncurses) fails here
// until it is checked too.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ui/widgets/terminal/screen.h"

namespace widgets {
namespace {

// Both infocmp and tput are given this name, so the list of capabilities and the bytes under test
// come from the same entry whatever TERM the test itself runs with.
constexpr const char* kTerm = "xterm-256color";

// Runs a command through the shell and gathers its standard output. The exit status is dropped, so
// a command that fails and one that prints nothing both give "", and callers have to test for
// that.
std::string run(const std::string& cmd) {
  std::string out;
  // pclose as the deleter closes the pipe and waits for the child however the function is left;
  // unique_ptr does not call it for a null pointer, so a failed popen needs no cleanup.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  // The byte count from fread is what gets appended, so control bytes, and even a NUL, in tput's
  // output survive. A count of 0 means the end of the output or an error.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// The entry's string capabilities, by name.
std::map<std::string, std::string> stringCaps() {
  std::map<std::string, std::string> caps;
  // -1 puts one capability on a line, which the parsing below relies on; -x adds the extended
  // ones, such as XM, Ms and smxx, that infocmp otherwise leaves out.
  const std::string entry = run(std::string("infocmp -1 -x ") + kTerm);
  std::istringstream in(entry);
  for (std::string l; std::getline(in, l);) {
    // infocmp indents capabilities with a tab, while its comment and the line of terminal names
    // start at the margin.
    if (l.empty() || l[0] != '\t') continue;
    l = l.substr(1);
    const auto eq = l.find('=');
    // Booleans ("am,") and numbers ("cols#80,") have no "=" and are passed over. Splitting at the
    // first "=" keeps a later one inside the value.
    if (eq == std::string::npos) continue;
    // The value stays in infocmp's escaped notation with its closing comma: "cub1=^H," becomes
    // "cub1" and "^H,". It is therefore not fit to feed to a screen; the bytes come from tput, and
    // the values serve for the failure trace and the acsc pairs.
    caps[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return caps;
}

// Lets ncurses expand the capability's parameters. They are pasted into a shell command unquoted,
// so spaces separate them and one with a special character must bring its own quotes, as '#ff0000'
// does.
std::string tput(const std::string& name, const std::string& params) {
  return run(std::string("tput -T ") + kTerm + " " + name + (params.empty() ? "" : " " + params));
}

// The screen each capability starts from: four rows of text in a 20x6
// screen with a line of scrollback, the cursor on row 2, column 4.
constexpr const char* kStart = "abcdefghij\r\nklmnopqrst\r\nuvwxyz0123\r\n456789ABCD\x1b[3;5H";

// One row of the table: what to hand tput, and what must hold once the resulting bytes have been
// fed to a screen prepared with kStart.
struct Case {
  std::string params;  // tput's parameters
  // The reply is what Feed returned for the capability's bytes. The screen is mutable because many
  // effects show only after more input. A null function marks a name as known but skipped by the
  // loop.
  std::function<void(Screen&, const std::string& reply)> check;
};

// Row first, then column, both counted from 0 like cup's parameters. Raw escape sequences in the
// checks count from 1, so "\x1b[3;5H" is at(2, 4).
std::pair<int, int> at(int r, int c) { return {r, c}; }
// A row's text with trailing blanks cut. Cells without text become spaces so that later characters
// keep their columns.
std::string row(const Screen& s, int r) {
  std::string t;
  for (int c = 0; c < s.Cols(); c++) {
    const std::string x = s.CellAt(r, c).Text;
    t += x.empty() ? " " : x;
  }
  // In a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is "".
  return t.substr(0, t.find_last_not_of(' ') + 1);
}

TEST(TerminalScreen, TerminfoEntryAndScreenAgree) {
  if (run("command -v tput infocmp").empty()) GTEST_FAIL() << "tput and infocmp (ncurses-bin) are needed";
  const auto caps = stringCaps();
  // With a nearly empty map the loop below would pass having checked next to nothing, so a failed
  // infocmp has to stop the test here.
  ASSERT_GT(caps.size(), 80u) << "no terminfo entry for " << kTerm;
  auto pos = [](int r, int c) {
    // Captured by value, since the check runs long after this helper's parameters are gone.
    return [=](Screen& s, const std::string&) { EXPECT_EQ(s.CursorPos(), at(r, c)); };
  };
  auto text = [](int r, std::string want, std::pair<int, int> cur) {
    // The cursor is checked along with the text because editing differs there: dch and ech leave
    // it at column 4, while il and dl take it to column 0.
    return [=](Screen& s, const std::string&) {
      EXPECT_EQ(row(s, r), want);
      EXPECT_EQ(s.CursorPos(), cur);
    };
  };
  // The cell written after the capability.
  auto cell = [](std::function<void(const ScreenCell&)> f) {
    // A rendition changes no cell already on the screen, only those written afterwards, so an x is
    // written at the start position and that cell is examined.
    return [=](Screen& s, const std::string&) {
      s.Feed("x");
      f(s.CellAt(2, 4));
    };
  };
  auto nothingShown = [](Screen& s, const std::string&) {
    // The whole snapshot is compared, so stray characters printed from an unrecognised sequence
    // would show up wherever they landed.
    EXPECT_EQ(s.TextSnapshot(), "abcdefghij\nklmnopqrst\nuvwxyz0123\n456789ABCD");
    EXPECT_EQ(s.CursorPos(), at(2, 4));
  };
  // Expected positions follow from the start at row 2, column 4: cub 3 ends at column 1, and with
  // a tab stop at every eighth column ht goes on to 8 and cbt back to 0.
  const std::map<std::string, Case> cases = {
      // Cursor movement.
      {"cr", {"", pos(2, 0)}},
      {"cub", {"3", pos(2, 1)}},
      {"cub1", {"", pos(2, 3)}},
      {"cud", {"2", pos(4, 4)}},
      {"cud1", {"", pos(3, 4)}},
      {"cuf", {"3", pos(2, 7)}},
      {"cuf1", {"", pos(2, 5)}},
      {"cup", {"4 7", pos(4, 7)}},
      {"cuu", {"2", pos(0, 4)}},
      {"cuu1", {"", pos(1, 4)}},
      {"home", {"", pos(0, 0)}},
      {"hpa", {"9", pos(2, 9)}},
      {"vpa", {"5", pos(5, 4)}},
      {"nel", {"", pos(3, 0)}},
      {"ind", {"", pos(3, 4)}},
      {"ht", {"", pos(2, 8)}},
      {"cbt", {"", pos(2, 0)}},
      {"hts", {"", [](Screen& s, const std::string&) {
                  // From column 0 a default tab would reach column 8; stopping at 4 proves that
                  // hts set a stop under the cursor.
                  s.Feed("\r\x1b[I");
                  EXPECT_EQ(s.CursorPos(), at(2, 4));  // the new stop
                }}},
      {"tbc", {"", [](Screen& s, const std::string&) {
                  s.Feed("\r\x1b[I");
                  EXPECT_EQ(s.CursorPos(), at(2, 19));  // no stops left
                }}},
      {"ri", {"", [](Screen& s, const std::string&) {
                 // Fed from row 2, as the loop has just done, ri merely moves up. It scrolls only
                 // from the top row, hence the move home and the second ri.
                 s.Feed("\x1b[H");
                 s.Feed(tput("ri", ""));
                 EXPECT_EQ(row(s, 0), "");
                 EXPECT_EQ(row(s, 1), "abcdefghij");
               }}},
      {"indn", {"2", [](Screen& s, const std::string&) { EXPECT_EQ(row(s, 0), "uvwxyz0123"); }}},
      {"rin", {"1", [](Screen& s, const std::string&) { EXPECT_EQ(row(s, 1), "abcdefghij"); }}},
      {"sc", {"", [](Screen& s, const std::string&) {
                 // The literal is split because "\x1b8" would be read as one longer hexadecimal
                 // escape instead of ESC followed by 8.
                 s.Feed("\x1b[H\x1b" "8");
                 EXPECT_EQ(s.CursorPos(), at(2, 4));
               }}},
      {"rc", {"", [](Screen& s, const std::string&) { EXPECT_EQ(s.CursorPos(), at(0, 0)); }}},
      {"csr", {"2 3", [](Screen& s, const std::string&) {
                  // A line feed on row 3, the region's last, scrolls rows 2 and 3 alone: row 3's
                  // text moves up to row 2, and row 0 outside the region stays.
                  s.Feed("\x1b[4;1H\n");
                  EXPECT_EQ(row(s, 2), "456789ABCD");
                  EXPECT_EQ(row(s, 4), "");
                  EXPECT_EQ(row(s, 0), "abcdefghij");
                }}},
      // Editing.
      {"clear", {"", text(0, "", at(0, 0))}},
      {"ed", {"", [](Screen& s, const std::string&) {
                 EXPECT_EQ(s.TextSnapshot(), "abcdefghij\nklmnopqrst\nuvwx");
               }}},
      {"el", {"", text(2, "uvwx", at(2, 4))}},
      {"el1", {"", text(2, "     z0123", at(2, 4))}},
      {"dch", {"2", text(2, "uvwx0123", at(2, 4))}},
      {"dch1", {"", text(2, "uvwxz0123", at(2, 4))}},
      {"ech", {"2", text(2, "uvwx  0123", at(2, 4))}},
      {"ich", {"2", text(2, "uvwx  yz0123", at(2, 4))}},
      {"il", {"2", text(2, "", at(2, 0))}},
      {"il1", {"", [](Screen& s, const std::string&) { EXPECT_EQ(row(s, 3), "uvwxyz0123"); }}},
      {"dl", {"2", text(2, "", at(2, 0))}},
      {"dl1", {"", text(2, "456789ABCD", at(2, 0))}},
      {"rep", {"120 3", text(2, "uvwxxxx123", at(2, 7))}},
      {"smir", {"", [](Screen& s, const std::string&) {
                   // In insert mode the X pushes y and what follows it one column right; with
                   // rmir, below, it replaces the y.
                   s.Feed("X");
                   EXPECT_EQ(row(s, 2), "uvwxXyz0123");
                 }}},
      {"rmir", {"", [](Screen& s, const std::string&) {
                   s.Feed("X");
                   EXPECT_EQ(row(s, 2), "uvwxXz0123");
                 }}},
      {"rmam", {"", [](Screen& s, const std::string&) {
                   // X lands in column 18 and Y in 19. Without wrapping Z overwrites Y in the last
                   // column and row 3 is untouched; with smam, below, Z goes on to row 3 and
                   // replaces its 4.
                   s.Feed("\x1b[3;19HXYZ");
                   EXPECT_EQ(s.CursorPos(), at(2, 19));
                   EXPECT_EQ(row(s, 3), "456789ABCD");
                 }}},
      {"smam", {"", [](Screen& s, const std::string&) {
                   s.Feed("\x1b[3;19HXYZ");
                   EXPECT_EQ(row(s, 3), "Z56789ABCD");
                 }}},
      // Renditions.
      {"bold", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Bold); })}},
      {"dim", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Dim); })}},
      {"blink", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Blink); })}},
      {"rev", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Reverse); })}},
      {"smso", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Reverse); })}},
      {"smul", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Underline); })}},
      {"sitm", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Italic); })}},
      {"invis", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Conceal); })}},
      {"rmso", {"", [](Screen& s, const std::string&) {
                   // A fresh screen has no rendition to end, so it is switched on first and the
                   // capability fed again. The checks of rmul, ritm, op, rmacs and rmxx are built
                   // the same way.
                   s.Feed("\x1b[7m" + tput("rmso", "") + "x");
                   EXPECT_FALSE(s.CellAt(2, 4).Reverse);
                 }}},
      {"rmul", {"", [](Screen& s, const std::string&) {
                   s.Feed("\x1b[4m" + tput("rmul", "") + "x");
                   EXPECT_FALSE(s.CellAt(2, 4).Underline);
                 }}},
      {"ritm", {"", [](Screen& s, const std::string&) {
                   s.Feed("\x1b[3m" + tput("ritm", "") + "x");
                   EXPECT_FALSE(s.CellAt(2, 4).Italic);
                 }}},
      {"sgr0", {"", [](Screen& s, const std::string&) {
                   // sgr0 has to leave the line drawing set as well as clear the renditions and
                   // colours; if it did not, the q would come out as a horizontal line.
                   s.Feed("\x1b[1;2;3;4;5;7;8;31;42m\x1b(0" + tput("sgr0", "") + "q");
                   const ScreenCell c = s.CellAt(2, 4);
                   EXPECT_EQ(c.Text, "q");
                   EXPECT_FALSE(c.Bold || c.Dim || c.Italic || c.Underline || c.Blink || c.Reverse || c.Conceal);
                   EXPECT_EQ(c.Fg, CellColor{});
                   EXPECT_EQ(c.Bg, CellColor{});
                 }}},
      // sgr: standout, underline, reverse, blink, dim, bold, invisible,
      // protect, alternate character set.
      {"sgr", {"0 1 0 1 1 1 1 0 1", [](Screen& s, const std::string&) {
                  s.Feed("q");
                  const ScreenCell c = s.CellAt(2, 4);
                  // The ninth parameter, 1, selects the line drawing set, where q is a horizontal
                  // line. Standout and reverse are both 0, so Reverse must stay off.
                  EXPECT_EQ(c.Text, "\u2500");
                  EXPECT_TRUE(c.Underline && c.Blink && c.Dim && c.Bold && c.Conceal);
                  EXPECT_FALSE(c.Reverse || c.Italic);
                }}},
      {"setaf", {"9", cell([](const ScreenCell& c) { EXPECT_EQ(c.Fg, (CellColor{CellColor::Kind::Indexed, 9})); })}},
      {"setab", {"100", cell([](const ScreenCell& c) { EXPECT_EQ(c.Bg, (CellColor{CellColor::Kind::Indexed, 100})); })}},
      {"op", {"", [](Screen& s, const std::string&) {
                 s.Feed("\x1b[31;42m" + tput("op", "") + "x");
                 EXPECT_EQ(s.CellAt(2, 4).Fg, CellColor{});
                 EXPECT_EQ(s.CellAt(2, 4).Bg, CellColor{});
               }}},
      {"smacs", {"", [](Screen& s, const std::string&) {
                    // The six letters overwrite columns 4 to 9, the rest of the row, so only
                    // "uvwx" remains of the old text.
                    s.Feed("lqkxjm");
                    EXPECT_EQ(row(s, 2), "uvwx\u250c\u2500\u2510\u2502\u2518\u2514");
                  }}},
      {"rmacs", {"", [](Screen& s, const std::string&) {
                    s.Feed("\x1b(0" + tput("rmacs", "") + "q");
                    EXPECT_EQ(s.CellAt(2, 4).Text, "q");
                  }}},
      // Modes.
      {"civis", {"", [](Screen& s, const std::string&) { EXPECT_FALSE(s.CursorVisible()); }}},
      {"cnorm", {"", [](Screen& s, const std::string&) {
                    EXPECT_TRUE(s.CursorVisible());
                    // Blinking is what tells cnorm from cvvis: both show the cursor, and cvvis
                    // sets it to blink.
                    EXPECT_EQ(s.CursorBlink(), 0);
                  }}},
      {"cvvis", {"", [](Screen& s, const std::string&) {
                    EXPECT_TRUE(s.CursorVisible());
                    EXPECT_EQ(s.CursorBlink(), 1);
                  }}},
      {"flash", {"", [](Screen& s, const std::string&) { EXPECT_FALSE(s.ReverseScreen()); }}},
      {"smcup", {"", [](Screen& s, const std::string&) {
                    EXPECT_TRUE(s.AltScreen());
                    EXPECT_EQ(s.TextSnapshot(), "");
                    s.Feed("\x1b]2;vim\a");
                  }}},
      {"rmcup", {"", [](Screen& s, const std::string&) {
                    // After smcup and a title of the program's own: the
                    // screen, the cursor and the title come back.
                    s.Feed("\x1b[3;5H\x1b]2;shell\a" + tput("smcup", "") + "\x1b]2;vim\a\x1b[6;6Hx" + tput("rmcup", ""));
                    // The x was written while the alternate screen was shown, so it must not
                    // appear here. The loop had already fed one rmcup without a matching smcup,
                    // which is why the cursor and title are set again before the round trip.
                    EXPECT_FALSE(s.AltScreen());
                    EXPECT_EQ(row(s, 2), "uvwxyz0123");
                    EXPECT_EQ(s.CursorPos(), at(2, 4));
                    EXPECT_EQ(s.Title(), "shell");
                  }}},
      {"smkx", {"", [](Screen& s, const std::string&) {
                   EXPECT_TRUE(s.Modes().AppCursor);
                   EXPECT_TRUE(s.Modes().AppKeypad);
                   // The encoded key is checked besides the flags, so that the mode is known to
                   // reach the key encoder.
                   EXPECT_EQ(s.Key(VTERM_KEY_UP, VTERM_MOD_NONE), "\x1bOA");
                 }}},
      {"rmkx", {"", [](Screen& s, const std::string&) {
                   EXPECT_FALSE(s.Modes().AppCursor);
                   EXPECT_FALSE(s.Modes().AppKeypad);
                   EXPECT_EQ(s.Key(VTERM_KEY_UP, VTERM_MOD_NONE), "\x1b[A");
                 }}},
      // Left and right margins: libvterm 0.1.4 keeps them for scrolling,
      // insertion and deletion, but text still wraps at the screen's edge
      // (the README says so). What is checked is that the margins are set
      // (an insertion moves only what is between them) and let go of.
      {"smglp", {"3", [](Screen& s, const std::string&) {
                    // The cursor is placed explicitly, as setting margins can move it. With no
                    // right margin set, the blank inserted at column 3 shifts the rest of the row
                    // and loses nothing.
                    s.Feed("\x1b[3;4H\x1b[@");
                    EXPECT_EQ(row(s, 2), "uvw xyz0123");
                  }}},
      {"smglr", {"3 6", [](Screen& s, const std::string&) {
                    s.Feed("\x1b[3;4H\x1b[@");
                    // Between columns 3 and 6 stand x, y, z and 0. The inserted blank pushes the 0
                    // out at the right margin, and the 123 beyond it does not move.
                    EXPECT_EQ(row(s, 2), "uvw xyz123");
                  }}},
      {"smgrp", {"6", [](Screen& s, const std::string&) {
                    s.Feed("\x1b[3;1H\x1b[@");
                    EXPECT_EQ(row(s, 2), " uvwxyz123");
                  }}},
      {"mgc", {"", [](Screen& s, const std::string&) {
                  s.Feed(tput("smglr", "3 6") + tput("mgc", "") + "\x1b[3;4H\x1b[@");
                  // The 0 that smglr alone would have pushed out is still there, so the right
                  // margin is gone.
                  EXPECT_EQ(row(s, 2), "uvw xyz0123");
                }}},
      // Strike-out, and the mouse: XM sets SGR reports of presses and
      // releases, xm is their form.
      {"smxx", {"", cell([](const ScreenCell& c) { EXPECT_TRUE(c.Strike); })}},
      {"rmxx", {"", [](Screen& s, const std::string&) {
                   s.Feed("\x1b[9m" + tput("rmxx", "") + "x");
                   EXPECT_FALSE(s.CellAt(2, 4).Strike);
                 }}},
      {"XM", {"1", [](Screen& s, const std::string&) {
                 EXPECT_EQ(s.Modes().Mouse, 1000);
                 EXPECT_EQ(s.Modes().MouseEncoding, 1006);
                 s.Feed(tput("XM", "0"));
                 EXPECT_EQ(s.Modes().Mouse, 0);
               }}},
      {"xm", {"", nullptr}},  // below
      {"is2", {"", [](Screen& s, const std::string&) {
                  // is2 and rs2 must leave the text standing, whereas rs1, below, clears the
                  // screen and the changed colours too.
                  EXPECT_FALSE(s.Modes().AppKeypad);
                  EXPECT_EQ(row(s, 2), "uvwxyz0123");
                }}},
      {"rs2", {"", [](Screen& s, const std::string&) {
                  EXPECT_FALSE(s.Modes().AppKeypad);
                  EXPECT_EQ(row(s, 2), "uvwxyz0123");
                }}},
      {"rs1", {"", [](Screen& s, const std::string&) {
                  EXPECT_EQ(s.TextSnapshot(), "");
                  EXPECT_EQ(s.Colours()[5], -1);
                }}},
      {"initc", {"5 1000 0 500", [](Screen& s, const std::string&) {
                    // terminfo gives colour parts from 0 to 1000. 1000 becomes 255 (FF) and 500
                    // becomes 127 (7F), hence FF007F.
                    EXPECT_EQ(s.Colours()[5], 0xFF007F);
                    // The answer to a colour query has 16 bits for each part, made by doubling the
                    // byte: 7f becomes 7f7f.
                    EXPECT_EQ(s.Feed("\x1b]4;5;?\a"), "\x1b]4;5;rgb:ffff/0000/7f7f\a");
                  }}},
      {"oc", {"", [](Screen& s, const std::string&) {
                 // Two slots are changed so that a reset of just one would be noticed. -1 is what
                 // a slot reads once its change is undone.
                 s.Feed(tput("initc", "5 1000 0 500") + tput("initc", "200 0 0 0") + tput("oc", ""));
                 EXPECT_EQ(s.Colours()[5], -1);
                 EXPECT_EQ(s.Colours()[200], -1);
               }}},
      {"Cs", {"'#ff0000'", [](Screen& s, const std::string&) { EXPECT_EQ(s.CursorColour(), 0xFF0000); }}},
      {"Cr", {"", [](Screen& s, const std::string&) {
                 s.Feed(tput("Cs", "'#ff0000'") + tput("Cr", ""));
                 EXPECT_EQ(s.CursorColour(), -1);
               }}},
      {"Ss", {"5", [](Screen& s, const std::string&) { EXPECT_EQ(s.CursorStyle(), 5); }}},
      {"Se", {"", [](Screen& s, const std::string&) { EXPECT_EQ(s.CursorStyle(), 2); }}},
      {"E3", {"", [](Screen& s, const std::string&) {
                 // The loop has made sure there was one line of scrollback to erase; the screen
                 // itself must not be touched.
                 EXPECT_EQ(s.ScrollbackLines(), 0u);
                 EXPECT_EQ(row(s, 0), "abcdefghij");
               }}},
      {"Ms", {"c aGk=", [](Screen& s, const std::string&) {
                 // The text travels in base64: "aGk=" decodes to "hi".
                 EXPECT_EQ(s.TakeClipboardWrites(), std::vector<std::string>{"hi"});
               }}},
      {"BE", {"", [](Screen& s, const std::string&) { EXPECT_EQ(s.Paste("x"), "\x1b[200~x\x1b[201~"); }}},
      {"BD", {"", [](Screen& s, const std::string&) { EXPECT_EQ(s.Paste("x"), "x"); }}},
      // What the terminal sends, and its requests.
      {"PS", {"", [](Screen& s, const std::string&) {
                 // PS and PE are what the terminal sends around a paste, so they are compared with
                 // Paste's result. Bracketed paste has to be on, or the text would go out bare.
                 s.Feed("\x1b[?2004h");
                 EXPECT_TRUE(s.Paste("x").starts_with(tput("PS", "")));
               }}},
      {"PE", {"", [](Screen& s, const std::string&) {
                 s.Feed("\x1b[?2004h");
                 EXPECT_TRUE(s.Paste("x").ends_with(tput("PE", "")));
               }}},
      {"u7", {"", [](Screen&, const std::string& reply) { EXPECT_EQ(reply, tput("u6", "4 2")); }}},
      {"u6", {"", nullptr}},  // the reply's form (above)
      {"u9", {"", [](Screen&, const std::string& reply) {
                 // The parameters are left open, since they say which features a terminal has; the
                 // form is what u8 describes.
                 EXPECT_TRUE(std::regex_match(reply, std::regex("\x1b\\[\\?[;0-9]*c"))) << reply;
               }}},
      {"u8", {"", nullptr}},  // the reply's form (above)
      {"acsc", {"", nullptr}},  // line drawing pairs: smacs above, and every pair below
      // Nothing to show: the bell (the view's), 8-bit input (meta mode:
      // the terminal reads UTF-8), and the printer and memory lock, which
      // xterm does without a printer command and this terminal does not.
      {"bel", {"", nothingShown}},
      {"smm", {"", nothingShown}},
      {"rmm", {"", nothingShown}},
      {"mc0", {"", nothingShown}},
      {"mc4", {"", nothingShown}},
      {"mc5", {"", nothingShown}},
      {"meml", {"", nothingShown}},
      {"memu", {"", nothingShown}},
  };
  // Names are collected instead of failing at the first, so one run lists all that a changed entry
  // adds.
  std::set<std::string> unchecked;
  for (const auto& [name, value] : caps) {
    if (name.starts_with("k")) continue;  // keys: the key table against xterm checks them
    const auto it = cases.find(name);
    if (it == cases.end()) {
      unchecked.insert(name);
      continue;
    }
    // These are verified elsewhere in the test. Calling an empty std::function would throw.
    if (!it->second.check) continue;
    // Many cases share the same helper lambdas, so a failure's source line alone would not tell
    // which capability it belongs to.
    SCOPED_TRACE(name + "=" + value);
    const std::string bytes = tput(name, it->second.params);
    ASSERT_FALSE(bytes.empty()) << "tput gave nothing";
    // A new screen for each capability keeps modes, margins and tab stops from leaking into the
    // next case.
    Screen s(ScreenOptions{.Cols = 20, .Rows = 6, .ScrollbackLines = 100});
    // Seven lines in six rows push the "0" into the scrollback. The screen is then cleared and
    // kStart drawn, which leaves exactly one line there for E3 to erase.
    s.Feed(std::string("0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\x1b[H\x1b[J") + kStart);
    ASSERT_EQ(s.ScrollbackLines(), 1u);
    const std::string reply = s.Feed(bytes);
    it->second.check(s, reply);
  }
  // The lambda is called on the spot, but the message is evaluated only when the check fails.
  EXPECT_TRUE(unchecked.empty()) << [&] {
    std::string names;
    for (const auto& n : unchecked) names += n + " ";
    return "capabilities of the entry not checked here: " + names;
  }();
  // xm: a press and a release of the first button over row 2, column 4.
  // (The entry's form has a ";" before the final byte that xterm does not
  // send; the reports are xterm's, see MouseReportsAreXterms.)
  {
    Screen s(ScreenOptions{.Cols = 20, .Rows = 6});
    s.Feed(tput("XM", "1"));
    // Turns "...;5;3;M" into "...;5;3M"; a string without that extra ";" passes unchanged.
    auto xm = [](std::string f) { return std::regex_replace(f, std::regex(";([Mm])$"), "$1"); };
    // Mouse takes the row before the column, xm the column before the row: 2, 4 here is "4 2"
    // there. The third parameter is the button, and the last picks M for a press or m for a
    // release.
    EXPECT_EQ(s.Mouse(MouseAction::Press, 0, 2, 4, false, false, false), xm(tput("xm", "4 2 0 1")));
    EXPECT_EQ(s.Mouse(MouseAction::Release, 0, 2, 4, false, false, false), xm(tput("xm", "4 2 0 0")));
  }
  // Every pair of acsc: the line drawing set gives what curses expects of
  // each character (the same character in the VT100's set).
  const std::string acsc = caps.count("acsc") ? caps.at("acsc") : "";
  ASSERT_FALSE(acsc.empty());
  // The first character of a pair is the VT100's, the second the one to send. The bound also
  // leaves out the closing comma kept by stringCaps: in "aaff," the loop takes 0 and 2 and stops
  // at 4.
  for (std::size_t i = 0; i + 1 < acsc.size(); i += 2) {
    Screen s(ScreenOptions{.Cols = 4, .Rows = 2});
    s.Feed(tput("smacs", "") + acsc[i + 1]);
    // A character that comes back as itself was not translated by the line drawing set; an empty
    // cell, checked next, means it was dropped.
    EXPECT_NE(s.CellAt(0, 0).Text, std::string(1, acsc[i + 1])) << "acsc " << acsc[i];
    EXPECT_FALSE(s.CellAt(0, 0).Text.empty()) << "acsc " << acsc[i];
  }
}

}  // namespace
}  // namespace widgets
