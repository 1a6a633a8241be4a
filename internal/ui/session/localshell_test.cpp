#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/shortcuts.h"

#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/controller.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <mutex>
#include <thread>

#include <SDL.h>
#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"
#include "tests/support/ui_pump.h"

namespace workspace {
namespace {
using TmpDir = testsupport::TempDir;

using testsupport::PostQueue;

std::shared_ptr<Controller> newController(const TmpDir& d, PostQueue* posts) {
  return testsupport::NewTestController(d, posts);
}

TEST(LocalShellTabs, WriterCoalescesBurstsAndCloseIsIdempotent) {
  TmpDir d;
  PostQueue posts;
  auto c = newController(d, &posts);
  ASSERT_TRUE(c);
  std::mutex mu;
  std::condition_variable cv;
  bool holdFirst = true, firstArrived = false;
  std::map<std::string, int> writes;
  c->writeObserver = [&](std::string_view key) {
    std::unique_lock l(mu);
    writes[std::string(key)]++;
    if (!firstArrived) {
      firstArrived = true;
      cv.notify_all();
      cv.wait(l, [&] { return !holdFirst; });
    }
  };
  OpenLocalShellTab(*c, "/tmp");  // makes snapshots worth saving
  for (int i = 0; i < 100; i++) {
    c->Prefs.TermFontSize = 11 + float(i % 10);
    c->Prefs.ClipboardClearSec = 100 + i;
    c->SavePrefsAsync();
    c->SaveWorkspaceSnapshotAsync();
    if (i == 0) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return firstArrived; });
    }
  }
  {
    std::lock_guard l(mu);
    holdFirst = false;
  }
  cv.notify_all();
  c->Close();
  c->Close();  // second call returns at once
  EXPECT_LE(writes["ui_prefs"], 2);
  EXPECT_GE(writes["ui_prefs"], 1);
  EXPECT_LE(writes["snapshot"], 2);
  EXPECT_GE(writes["snapshot"], 1);
  EXPECT_TRUE(c->Closed());

  // The newest record is what was stored; saves after Close are refused.
  c->SavePrefsAsync();
  auto c2 = newController(d, nullptr);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->Prefs.ClipboardClearSec, 199);
  auto snap = c2->Store->LoadWorkspaceSnapshot(core::Context::Background());
  ASSERT_TRUE(snap && snap->has_value());
  ASSERT_TRUE((*snap)->Tabs);
  ASSERT_EQ((*snap)->Tabs->size(), 1u);
  EXPECT_TRUE((*snap)->Tabs->at(0).IsLocal);
  EXPECT_EQ((*snap)->Tabs->at(0).PaneCount, 1);
  auto layout = c2->Store->GetPreferenceText(core::Context::Background(), "workbench_layout");
  ASSERT_TRUE(layout && layout->has_value());
  EXPECT_EQ(**layout, R"({"show_wing":true,"sftp_right_side":false})");
  c2->Close();
}

TEST(LocalShellTabs, NavigationRules) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  c->SwitchHubSection(3);
  EXPECT_TRUE(c->SettingsOpen);
  EXPECT_EQ(c->HubSection, 0);
  EXPECT_EQ(c->PageSlideDir, 1);
  c->SwitchHubSection(2);
  EXPECT_EQ(c->PageSlideDir, 1);
  c->SwitchHubSection(1);
  EXPECT_EQ(c->PageSlideDir, -1);
  c->SwitchHubSection(1);
  EXPECT_EQ(c->PageSlideDir, -1);

  OpenLocalShellTab(*c, "/tmp");
  OpenLocalShellTab(*c, "/tmp");
  EXPECT_EQ(c->ActiveTabIdx, 2);
  EXPECT_EQ(c->Sessions[0]->ID.rfind("local_", 0), 0u);
  EXPECT_EQ(c->Sessions[0]->Title, "本机终端");
  c->FocusMode = true;
  c->SwitchActiveTab(1);
  EXPECT_TRUE(c->FocusMode);  // another main-window session keeps focus mode
  EXPECT_EQ(c->TabSlideDir, -1);
  c->SwitchActiveTab(0);
  EXPECT_FALSE(c->FocusMode);  // the hub leaves it
  EXPECT_EQ(c->ActiveSession(), nullptr);
  c->ActiveTabIdx = 9;
  EXPECT_EQ(c->ActiveSession(), nullptr);
  c->Close();
}

// Each tab keeps its own stage view: a tab left in the editor does not put
// the next tab, or a new one, on the editor's empty screen.
TEST(LocalShellTabs, EachTabKeepsItsOwnStageView) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  OpenLocalShellTab(*c, "/tmp");
  OpenLocalShellTab(*c, "/tmp");
  ASSERT_EQ(c->ActiveTabIdx, 2);
  c->StageMode = 2;
  c->SwitchActiveTab(1);
  EXPECT_EQ(c->StageMode, 1);
  c->StageMode = 0;
  c->SwitchActiveTab(2);
  EXPECT_EQ(c->StageMode, 2);
  c->SwitchActiveTab(0);
  c->SwitchActiveTab(1);
  EXPECT_EQ(c->StageMode, 0);
  c->SwitchActiveTab(2);
  OpenLocalShellTab(*c, "/tmp");
  EXPECT_EQ(c->ActiveTabIdx, 3);
  EXPECT_EQ(c->StageMode, 1) << "a new tab opens on its own view";
  // Closing the shown tab shows the next one's own view.
  c->SwitchActiveTab(2);
  EXPECT_EQ(c->StageMode, 2);
  CloseTabForce(*c, 2);
  EXPECT_EQ(c->ActiveTabIdx, 2);
  EXPECT_EQ(c->StageMode, 1);
  c->Close();
}

// The shell starts off the UI thread under a loading toast; the tab appears
// once it runs and the toast goes.
TEST(LocalShellTabs, AsyncOpenShowsALoadingToastUntilTheShellRuns) {
  TmpDir d;
  PostQueue posts;
  auto c = newController(d, &posts);
  ASSERT_TRUE(c);
  SessionTabPtr opened;
  bool done = false;
  OpenLocalShellTabAsync(*c, "/tmp", [&](SessionTabPtr t) {
    opened = std::move(t);
    done = true;
  });
  ASSERT_EQ(c->Toasts.size(), 1u);
  EXPECT_EQ(c->Toasts[0].Kind, ToastKind::Loading);
  EXPECT_EQ(c->Toasts[0].Text, "正在启动本机终端…");
  EXPECT_TRUE(c->Sessions.empty());
  ASSERT_TRUE(testsupport::PumpUntil(posts, [&] { return done; }));
  ASSERT_TRUE(opened);
  ASSERT_EQ(c->Sessions.size(), 1u);
  EXPECT_EQ(c->Sessions[0], opened);
  EXPECT_EQ(c->ActiveTabIdx, 1);
  EXPECT_EQ(opened->LocalCWD, "/tmp");
  EXPECT_TRUE(c->Toasts.empty());

  c->Close();
}

}  // namespace
}  // namespace workspace

namespace workspace {
namespace {

// Ctrl+K is the command palette's key; until a palette is installed it stays
// the shell's (kill-line), and typing goes on after it.
TEST(TerminalOptions, CtrlKReachesTheShellUntilAPaletteExists) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "sess_k";
  auto opts = buildTerminalOptions(*c, tab, nullptr, "");
  auto term = widgets::Terminal::NewDetached(opts);
  term->HandleText("echo a");
  term->HandleKey({SDL_SCANCODE_K, true, false, false});
  term->HandleText("b");
  EXPECT_EQ(term->TakeOutput(),
            "echo a\x0b"
            "b");
  // Other window keys stay with the window.
  term->HandleKey({SDL_SCANCODE_T, true, false, false});
  EXPECT_EQ(term->TakeOutput(), "");
  c->Hooks.commandPalette = [](Frame&, const theme::Palette&) {};
  term->HandleKey({SDL_SCANCODE_K, true, false, false});
  EXPECT_EQ(term->TakeOutput(), "");
  c->Close();
}

}  // namespace
}  // namespace workspace

namespace workspace {
namespace {

TEST(TerminalHooks, SplitFileLineCol) {
  struct Case {
    const char* text;
    const char* path;
    int line, col;
  } cases[] = {
      {"src/main.go:42:7", "src/main.go", 42, 7},
      {"  src/main.go:3 ", "src/main.go", 3, 1},
      {"a:3", "a:3", 1, 1},  // a one-letter name is taken whole
      {"/etc/hosts", "/etc/hosts", 1, 1},
      {"x:0:-5", "x", 1, 1},  // below 1 becomes 1
      {":4:5", "", 4, 5},     // line and column accept an empty path
      {"C:\\tmp\\f.txt:+8", "C:\\tmp\\f.txt", 8, 1},
      {"host:port:x", "host:port:x", 1, 1},
  };
  for (const auto& c : cases) {
    FileRef r = splitFileLineCol(c.text);
    EXPECT_EQ(r.Path, c.path) << c.text;
    EXPECT_EQ(r.Line, c.line) << c.text;
    EXPECT_EQ(r.Col, c.col) << c.text;
  }
}

// A local tab opens existing files through the editor hook and leaves web
// links, folders and missing files to the widget.
TEST(TerminalHooks, LocalLinksOpenExistingFilesInTheEditor) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  std::filesystem::create_directories(d.path() / "work");
  { std::ofstream(d.path() / "work" / "notes.txt") << "12345"; }
  auto tab = std::make_shared<SessionTab>();
  tab->IsLocal = true;
  tab->LocalCWD = (d.path() / "work").string();
  std::vector<std::tuple<bool, std::string, int, int, std::int64_t>> opened;
  EXPECT_FALSE(handleTerminalOpenLink(*c, tab, "notes.txt:9:2"));  // no editor yet
  c->Hooks.openFileInEditorAt = [&](const SessionTabPtr&, bool remote, const std::string& path, int line, int col,
                                    std::int64_t size) { opened.emplace_back(remote, path, line, col, size); };
  EXPECT_TRUE(handleTerminalOpenLink(*c, tab, "notes.txt:9:2"));
  EXPECT_FALSE(handleTerminalOpenLink(*c, tab, "HTTPS://example.com/notes.txt"));
  EXPECT_FALSE(handleTerminalOpenLink(*c, tab, "missing.txt:3"));
  EXPECT_FALSE(handleTerminalOpenLink(*c, tab, (d.path() / "work").string()));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_tuple(false, (d.path() / "work" / "notes.txt").string(), 9, 2, std::int64_t(5)));
  // A local tab's drop and pasted file list are the widget's (text is pasted).
  EXPECT_FALSE(handleTerminalDrop(*c, tab, {(d.path() / "work" / "notes.txt").string()}));
  c->Close();
}

}  // namespace
}  // namespace workspace

namespace workspace {
namespace {

// A window shortcut's key reaches the shell where its action does not apply
// (Ctrl+S saves only the editor) and where the user gave it to the terminal
// (tmux's Ctrl+B); otherwise the window keeps it.
TEST(TerminalOptions, ShortcutKeysTheWindowDoesNotUseReachTheShell) {
  TmpDir d;
  auto c = newController(d, nullptr);
  ASSERT_TRUE(c);
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "sess_keys";
  auto term = widgets::Terminal::NewDetached(buildTerminalOptions(*c, tab, nullptr, ""));
  auto keys = [&](std::initializer_list<SDL_Scancode> scs) {
    for (SDL_Scancode sc : scs) term->HandleKey({sc, true, false, false});
    return term->TakeOutput();
  };
  // No active session: find and the inline generator do nothing, Ctrl+S
  // never does in a terminal.
  EXPECT_EQ(keys({SDL_SCANCODE_S, SDL_SCANCODE_F, SDL_SCANCODE_I}), "\x13\x06\t");
  EXPECT_EQ(keys({SDL_SCANCODE_B, SDL_SCANCODE_T, SDL_SCANCODE_N, SDL_SCANCODE_J}), "");
  SetShortcutKeyToTerminal(c->Prefs, WindowShortcut::Tray, true);
  SetShortcutKeyToTerminal(c->Prefs, WindowShortcut::NewHost, true);
  EXPECT_EQ(c->Prefs.TermShortcutKeys, "Ctrl+B Ctrl+N");
  EXPECT_EQ(keys({SDL_SCANCODE_B, SDL_SCANCODE_T, SDL_SCANCODE_N}), "\x02\x0e");
  // The preference survives its store and goes back to the window.
  AppPreferences back;
  ASSERT_TRUE(back.UnmarshalJSON(c->Prefs.ToJSON()));
  EXPECT_TRUE(ShortcutKeyToTerminal(back, WindowShortcut::Tray));
  EXPECT_FALSE(ShortcutKeyToTerminal(back, WindowShortcut::Find));
  SetShortcutKeyToTerminal(c->Prefs, WindowShortcut::Tray, false);
  EXPECT_EQ(keys({SDL_SCANCODE_B, SDL_SCANCODE_N}), "\x0e");
  // Ctrl+Shift shortcuts without their condition (no session): the shell
  // gets the control character as xterm sends it.
  term->HandleKey({SDL_SCANCODE_D, true, true, false});
  EXPECT_EQ(term->TakeOutput(), "\x04");
  c->Close();
}

}  // namespace
}  // namespace workspace
