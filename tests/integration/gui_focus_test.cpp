// Nothing typed over a dialog reaches the terminal behind it: the real
// desktop under Xvfb, a session tab connected to a real sshd, and keys and
// text injected as SDL events into the window (the path a key press takes).
// For every kind of dialog, drawer and popover the hub and the stage open,
// the test opens it over the connected terminal, types a command that would
// create a file on the server and presses Enter; then checks that no such
// file was made, while the same typing with nothing open does run. The close
// guard is answered from the keyboard as well. Text typed into a field
// arrives whole, characters above U+FFFF included.
#include <gtest/gtest.h>

#if defined(VELMORA_HAVE_WORKSPACE) && __has_include(<imgui.h>)

#include <SDL.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/aiinline/aiinline.h"
#include "internal/ui/chooser/chooser.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/ui/importer/imports.h"
#include "internal/ui/palette/palette.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/snippets/snippets.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/keys.h"
#include "internal/vault/vault.h"
#include "tests/integration/gui_input.h"
#include "tests/integration/gui_shot.h"
#include "tests/integration/sftp_support.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- Input as the window gets it (tests/integration/gui_input.h) ----

using guiinput::clickAt;
using guiinput::connectTab;
using guiinput::framesDrawn;
using guiinput::pressKey;
using guiinput::typeLine;
using guiinput::typeText;
using guiinput::waitForFile;
using guiinput::waitFrames;

// ---- The dialogs ----

struct Overlay {
  std::string name;
  std::function<void(Controller&, const SessionTabPtr&)> open;
  std::function<void(Controller&)> close;
  // Closed as the user closes a menu: a click beside it.
  bool closeByClick = false;
};

std::vector<Overlay> overlays(const std::string& remoteDir) {
  return {
      {"settings", [](Controller& c, auto&) { c.OpenSettings(); }, [](Controller& c) { c.SettingsOpen = false; }},
      {"ai-inline", [](Controller& c, auto&) { toggleAIInline(c); }, [](Controller& c) { closeAIInline(c); }},
      {"ai-confirm",
       [](Controller& c, auto&) {
         assistantState(c).confirm = pendingAICommand{aiTarget(c), "uptime", safety::ClassifyCommand("uptime")};
       },
       [](Controller& c) { assistantState(c).confirm.reset(); }},
      {"command-palette", [](Controller& c, auto&) { c.CmdPaletteOpen = true; },
       [](Controller& c) { c.CmdPaletteOpen = false; }},
      {"host-editor", [](Controller& c, auto&) { c.HostModalOpen = true; },
       [](Controller& c) { c.HostModalOpen = false; }},
      {"snippet-drawer", [](Controller& c, auto&) { openSnippetsFor(c, nullptr); },
       [](Controller& c) { snippetsState(c).Drawer.Open = false; }},
      {"multi-import", [](Controller& c, auto&) { OpenMultiImportModal(c); },
       [](Controller& c) { importsState(c).MultiImport.Open = false; }},
      {"host-key-question",
       [](Controller& c, const SessionTabPtr& t) {
         auto& g = *connectState(c).Gate;
         g.PendingHostKey = PendingHostKeyDialog{{}, false, std::make_shared<core::ReplyChan<ssh::HostKeyDecision>>(), t};
         g.PendingHostKey->Prompt.HostPort = "10.0.0.9:22";
         g.PendingHostKey->Prompt.KeyType = "ssh-ed25519";
       },
       [](Controller& c) { connectState(c).Gate->PendingHostKey.reset(); }},
      {"auth-question",
       [](Controller& c, const SessionTabPtr& t) {
         auto& g = *connectState(c).Gate;
         PendingAuthDialog q;
         q.HostLabel = "ops@10.0.0.9";
         q.PromptLabel = "Verification code:";
         q.Echo = true;
         q.ReplyCh = std::make_shared<core::ReplyChan<authReply>>();
         q.Tab = t;
         g.PendingAuth = std::move(q);
       },
       [](Controller& c) { connectState(c).Gate->PendingAuth.reset(); }},
      {"name-conflict",
       [](Controller& c, const SessionTabPtr& t) {
         sftp::ConflictPrompt q;
         q.Direction = sftp::TransferDirection::Upload;
         q.RelPath = "a.txt";
         connectState(c).Gate->PendingConflicts.push_back(
             PendingConflictDialog{t, q, false, std::make_shared<core::ReplyChan<conflictReply>>()});
       },
       [](Controller& c) { connectState(c).Gate->PendingConflicts.clear(); }},
      {"multi-line-paste",
       [](Controller& c, const SessionTabPtr& t) {
         c.PendingPaste = PendingPasteDialog{t, t->Term, "echo one\necho two\n", 2, false};
       },
       [](Controller& c) { c.PendingPaste.reset(); }},
      {"sync-conflicts", [](Controller& c, auto&) { OpenSyncConflictsModal(c); },
       [](Controller& c) { syncSide(c).SyncConflict.Open = false; }},
      {"close-guard",
       [](Controller& c, auto&) {
         c.PendingCloseGuard = PendingCloseGuardDialog{"关闭会话", "仍有 1 个传输任务", "关闭", nullptr};
       },
       [](Controller& c) { c.PendingCloseGuard.reset(); }},
      {"ssh-config-import", [](Controller& c, auto&) { importsState(c).ImportModalOpen = true; },
       [](Controller& c) { importsState(c).ImportModalOpen = false; }},
      {"key-dialog", [](Controller& c, auto&) { OpenKeyModal(c, KeyModalState{}); },
       [](Controller& c) { c.KeyModal.Open = false; }},
      {"key-group-dialog", [](Controller& c, auto&) { keysState(c).KeyGroupEdit.Open = true; },
       [](Controller& c) { keysState(c).KeyGroupEdit.Open = false; }},
      {"forward-rule-dialog", [](Controller& c, auto&) { forwardsState(c).TunnelModal.Open = true; },
       [](Controller& c) { forwardsState(c).TunnelModal.Open = false; }},
      {"proxy-dialog", [](Controller& c, auto&) { OpenNewProxyModal(c); },
       [](Controller& c) { hostsState(c).ProxyModal.Open = false; }},
      {"folder-dialog", [](Controller& c, auto&) { OpenFolderModal(c); },
       [](Controller& c) { hostsState(c).FolderModal.Open = false; }},
      {"backup-dialog", [](Controller& c, auto&) { OpenBackupModal(c, false); },
       [](Controller& c) { c.BackupModal.Open = false; }},
      {"sftp-delete-prompt",
       [remoteDir](Controller& c, const SessionTabPtr& t) {
         auto st = std::make_shared<SFTPPromptState>();
         st->Open = true;
         st->Kind = "delete";
         st->Tab = t;
         st->IsRemote = true;
         st->Dir = remoteDir;
         st->InputName = "keep.txt";
         c.SFTPPromptModal = st;
       },
       [](Controller& c) { c.SFTPPromptModal.reset(); }},
      {"permissions-dialog",
       [remoteDir](Controller& c, const SessionTabPtr& t) {
         sftp::FileEntry e;
         e.Name = "keep.txt";
         e.FullPath = remoteDir + "/keep.txt";
         e.ModeKnown = true;
         e.Octal = 0644;
         OpenChmodForEntry(c, t, 0, e);
       },
       [](Controller& c) { dialogsState(c).ChmodModal.Open = false; }},
      {"server-info", [](Controller& c, auto&) { c.ServerInfoModalOpen = true; },
       [](Controller& c) { c.ServerInfoModalOpen = false; }},
      {"transfer-popover", [](Controller& c, auto&) { c.ShowTransfers = true; },
       [](Controller& c) { c.ShowTransfers = false; }},
      {"file-chooser",
       [](Controller& c, auto&) {
         // The own dialog, as on a desktop without a portal.
         chooserState(c).portal = nullptr;
         FileChooserRequest req;
         req.Title = "选择文件";
         c.Hooks.chooseFiles(req, [](FileChooserResult) {});
       },
       [](Controller& c) { CancelFileDialog(c); }},
      {"tab-context-menu", [](Controller&, const SessionTabPtr& t) { t->TabMenuOpen = true; }, nullptr, true},
  };
}

TEST(GuiFocus, NothingTypedOverADialogReachesTheTerminal) {
  testsupport::SshdPeer peer;
  sftptest::RemoteDir remote;
  remote.Write("keep.txt", "kept");
  testsupport::TempDir data("velmora-gui-focus");
  const auto rows = overlays(remote.path());
  auto run = guishot::RunDesktop((data.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    SessionTabPtr tab = connectTab(d, peer);
    ASSERT_TRUE(tab);

    // With nothing open, typing runs on the server.
    typeLine(d, "touch " + remote / "typed-first");
    ASSERT_TRUE(waitForFile(remote / "typed-first")) << "typing never reached the shell";

    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      d.OnUI([&](Controller& c) { row.open(c, tab); });
      waitFrames(d, 3);
      typeLine(d, "touch " + remote / ("leak-" + row.name));
      if (row.closeByClick) {
        clickAt(d, 900, 600, SDL_BUTTON_LEFT);  // on the terminal, beside the menu
      } else {
        d.OnUI([&](Controller& c) { row.close(c); });
      }
      waitFrames(d, 3);
    }

    // The close guard answers from the keyboard: Enter takes its default
    // "取消", Esc cancels, Tab moves the focus to the confirm button.
    int confirms = 0;
    auto guard = [&](Controller& c) {
      c.PendingCloseGuard = PendingCloseGuardDialog{"关闭会话", "仍有 1 个传输任务", "关闭", [&] { confirms++; }};
    };
    auto guardOpen = [&] {
      bool open = false;
      d.OnUI([&](Controller& c) { open = c.PendingCloseGuard.has_value(); });
      return open;
    };
    for (auto keys : std::vector<std::vector<SDL_Scancode>>{
             {SDL_SCANCODE_RETURN}, {SDL_SCANCODE_ESCAPE}, {SDL_SCANCODE_TAB, SDL_SCANCODE_RETURN}}) {
      d.OnUI(guard);
      waitFrames(d, 3);
      for (auto k : keys) pressKey(d, k);
      EXPECT_FALSE(guardOpen()) << "the guard is still open after " << keys.size() << " key(s)";
    }
    EXPECT_EQ(confirms, 1) << "only Tab then Enter confirms";

    // The shell runs what it gets in order: once this file is there, any
    // leaked line before it would have run too.
    typeLine(d, "touch " + remote / "typed-last");
    ASSERT_TRUE(waitForFile(remote / "typed-last")) << "typing after the dialogs never reached the shell";
    for (const auto& row : rows) {
      EXPECT_FALSE(fs::exists(remote / ("leak-" + row.name))) << "typed over " << row.name << " and it ran";
    }
    EXPECT_TRUE(fs::exists(remote / "keep.txt")) << "Enter deleted the entry the prompt asked about";
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// A narrow window shows navigation as a drawer and the assistant as a sheet
// over the terminal, both opened and closed by their shortcuts: what is
// typed while either is open does not reach the shell.
TEST(GuiFocus, NarrowWindowDrawerAndSheetKeepTheTerminalsKeys) {
  testsupport::SshdPeer peer;
  sftptest::RemoteDir remote;
  testsupport::TempDir data("velmora-gui-focus-narrow");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 420, 840, [&](guishot::Driver& d) {
    SessionTabPtr tab = connectTab(d, peer);
    ASSERT_TRUE(tab);
    // A narrow stage shows one thing at a time: the terminal.
    d.OnUI([&](Controller& c) {
      c.StageMode = 0;
      tab->StageMode = 0;
    });
    waitFrames(d, 3);
    typeLine(d, "touch " + remote / "typed-first");
    ASSERT_TRUE(waitForFile(remote / "typed-first")) << "typing never reached the shell";

    const struct {
      const char* name;
      SDL_Scancode key;
      Uint16 mod;
    } shortcuts[] = {{"drawer", SDL_SCANCODE_B, KMOD_LCTRL}, {"sheet", SDL_SCANCODE_A, KMOD_LCTRL | KMOD_LSHIFT}};
    for (const auto& sc : shortcuts) {
      SCOPED_TRACE(sc.name);
      pressKey(d, sc.key, sc.mod);
      waitFrames(d, 3);
      bool shown = false;
      d.OnUI([&](Controller& c) { shown = std::string(sc.name) == "drawer" || c.AICopilotOpen; });
      EXPECT_TRUE(shown) << "the shortcut did not open it";
      typeLine(d, "touch " + remote / ("leak-" + std::string(sc.name)));
      pressKey(d, sc.key, sc.mod);
      waitFrames(d, 3);
    }
    bool copilotOpen = true;
    d.OnUI([&](Controller& c) { copilotOpen = c.AICopilotOpen; });
    EXPECT_FALSE(copilotOpen) << "the sheet's shortcut did not close it";

    typeLine(d, "touch " + remote / "typed-last");
    ASSERT_TRUE(waitForFile(remote / "typed-last")) << "typing after the drawer and the sheet never reached the shell";
    for (const char* name : {"drawer", "sheet"}) {
      EXPECT_FALSE(fs::exists(remote / ("leak-" + std::string(name)))) << "typed over the " << name << " and it ran";
    }
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// Text typed into a field comes through the window's event pump whole:
// characters above U+FFFF, which the toolkit's own 16-bit queue cannot
// hold, reach the palette's search field intact, and Backspace takes the
// last character, not half of one.
TEST(GuiFocus, CharactersAboveTheBasicPlaneAreTypedIntoAFieldWhole) {
  testsupport::TempDir data("velmora-gui-focus-astral");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    d.OnUI([](Controller& c) { c.CmdPaletteOpen = true; });
    waitFrames(d, 3);
    auto query = [&] {
      std::string q;
      d.OnUI([&](Controller& c) { q = paletteState(c).Query; });
      return q;
    };
    typeText(d, "web 🚀 01");
    EXPECT_EQ(query(), "web 🚀 01");
    typeText(d, "x😀");
    EXPECT_EQ(query(), "web 🚀 01x😀");
    pressKey(d, SDL_SCANCODE_BACKSPACE);
    EXPECT_EQ(query(), "web 🚀 01x");
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// Keys that go down and up between two frames (quick taps while a frame is
// slow, or a burst from an input tool) each count, in their order with the
// text typed after them.
TEST(GuiFocus, KeysTappedBetweenTwoFramesAreEachSeen) {
  testsupport::TempDir data("velmora-gui-focus-taps");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    d.OnUI([](Controller& c) { c.CmdPaletteOpen = true; });
    waitFrames(d, 3);
    typeText(d, "abc");
    std::string q;
    // Pushed from the UI thread, so that no frame can come between them.
    d.OnUI([&](Controller&) {
      for (int i = 0; i < 2; i++) {
        for (bool down : {true, false}) {
          SDL_Event e{};
          e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
          e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
          e.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
          e.key.keysym.sym = SDLK_BACKSPACE;
          guiinput::push(e);
        }
      }
      SDL_Event t{};
      t.type = SDL_TEXTINPUT;
      std::snprintf(t.text.text, sizeof t.text.text, "z");
      guiinput::push(t);
    });
    EXPECT_TRUE(d.WaitUI([&](Controller& c) {
      q = paletteState(c).Query;
      return q == "az";
    })) << "the field reads \"" << q << "\"";
  });
  ASSERT_TRUE(run.ok) << run.error;
}

}  // namespace
}  // namespace workspace

#else

TEST(GuiFocus, NeedsTheDesktopBuild) {
  GTEST_SKIP() << "the desktop front end is not built (configure with -DVELMORA_BUILD_GUI=ON)";
}

#endif
