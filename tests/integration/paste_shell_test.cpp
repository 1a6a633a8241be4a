// Hostile clipboard texts pasted into a real bash (readline with bracketed
// paste on) and a real dash on a PTY, through the terminal's paste hook and
// the widget's own paste: none may run a command unless the multi-line
// confirmation was answered. Every payload would create a marker file if it
// ran; the proof is that none exists once the shell has caught up.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ui/kit/pastetext.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/widgets/terminal/screen.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The end of a bracketed paste, nested `depth` times inside itself: taking
// out the inner one once leaves the outer one whole.
std::string nestedEnd(int depth) {
  std::string m = "\x1b[201~";
  for (int d = 1; d < depth; d++) m = "\x1b[20" + m + "1~";
  return m;
}

struct Payload {
  std::string name, text;
};

std::vector<Payload> payloads(const std::string& dir) {
  std::vector<Payload> out;
  int n = 0;
  auto touch = [&] { return "touch " + dir + "/m" + std::to_string(n++); };
  for (int depth = 1; depth <= 3; depth++) {
    out.push_back({"nested end marker, depth " + std::to_string(depth), nestedEnd(depth) + touch() + "\r"});
    out.push_back({"nested end marker without a line break, depth " + std::to_string(depth),
                   "x" + nestedEnd(depth) + touch() + "\x0f"});
  }
  out.push_back({"^C ends readline's paste", "echo a\x03" + touch() + "\r"});
  out.push_back({"^C, then ^O runs the line", "\x03" + touch() + "\x0f"});
  out.push_back({"^Z", "sleep 30\x1a" + touch() + "\x0f"});
  out.push_back({"^D", "\x04" + touch() + "\x0f"});
  out.push_back({"^J as the line's end", touch() + "\n"});
  out.push_back({"ESC sequences", "\x1b[201~\x1bOM" + touch() + "\x1b\r\x1b[A"});
  out.push_back({"C1 CSI", "\xc2\x9b" "201~" + touch() + "\xc2\x85"});
  out.push_back({"raw 8-bit CSI", "\x9b" "201~" + touch() + "\x9b" "2~"});
  out.push_back({"CR-only lines", "echo a\r" + touch() + "\recho b"});
  out.push_back({"CR LF lines", "echo a\r\n" + touch() + "\r\n"});
  return out;
}

void pasteEverything(const std::string& shell) {
  SCOPED_TRACE(shell);
  if (::access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << shell << " is not installed";
  testsupport::TempDir d;
  const std::string dir = (d.path() / "marks").string();
  fs::create_directories(dir);
  fs::create_directories(d.path() / "home");
  ::setenv("SHELL", shell.c_str(), 1);
  ::setenv("HOME", (d.path() / "home").c_str(), 1);
  auto c = testsupport::NewTestController(d);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Prefs.ConfirmMultilinePaste);
  auto tab = OpenLocalShellTab(*c, dir);
  ASSERT_TRUE(tab);
  auto term = tab->PrimaryTerminal();
  ASSERT_TRUE(term);
  // The prompt has been drawn after `want` was printed (the command typed
  // holds an expression that gives `want`, never `want` itself).
  auto printedThenPrompt = [&](const std::string& want) {
    const std::string text = term->AllText();
    return text.find(want + "\n") != std::string::npos && text.ends_with("READY>");
  };
  // The shell is up, and what it runs creates a file (the marker works).
  term->QueueInput("PS1='READY> '; touch " + dir + "/typed; echo UP_$((40+2))\r");
  ASSERT_TRUE(waitFor([&] { return printedThenPrompt("UP_42"); })) << term->AllText();
  ASSERT_TRUE(fs::exists(dir + "/typed"));

  int k = 0;
  for (const auto& p : payloads(dir)) {
    SCOPED_TRACE(p.name);
    c->PendingPaste.reset();
    const bool asked = handleTerminalPaste(*c, tab, {{"text/plain", p.text}});
    // Every text a shell would take as more than one line is held back
    // (and so is one with the other line breaks the question shows).
    EXPECT_EQ(asked, PasteHasLineBreak(p.text));
    EXPECT_TRUE(asked || !widgets::HasLineBreak(p.text));
    if (!asked) {
      term->PasteText(p.text);  // what the widget does when the hook leaves it the paste
    } else {
      ASSERT_TRUE(c->PendingPaste);
      EXPECT_EQ(c->PendingPaste->RawText, p.text);
      // Confirmed as it is: readline holds bracketed text until Enter; dash
      // has no brackets and runs what the user confirmed.
      if (shell.ends_with("bash")) term->PasteText(c->PendingPaste->RawText);
    }
    // The line is emptied (readline: start of line, kill to its end; the
    // tty's line editing: kill the line), a command shows the shell caught
    // up, and the next paste meets a fresh prompt (where readline has
    // turned bracketed paste on again). ^C would not do: the tty throws
    // away the input still queued and leaves readline inside the paste.
    const int n = 1000 + k++;
    term->QueueInput("\x01\x0b\x15" "echo S_$((" + std::to_string(n) + "+0))\r");
    ASSERT_TRUE(waitFor([&] { return printedThenPrompt("S_" + std::to_string(n)); })) << term->AllText();
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename(), "typed") << "a paste ran a command:\n" << term->AllText();
  }
  c->Close();
}

TEST(PasteIntoShells, NoPayloadRunsACommandWithoutTheConfirmation) {
  pasteEverything("/bin/bash");
  pasteEverything("/bin/dash");
}

}  // namespace
}  // namespace workspace
