/*
 * Draws dialog frames without a screen and checks which slots were noted, what each answer sends
 * and what state it leaves. A Fixture puts pending questions straight into a controller's fields
 * and supplies the draw function; HeadlessUI runs that function for each frame and for each key or
 * click. Its registry then holds the slots, dialogs and widgets of the latest frame, so a dialog
 * has to be drawn before its widgets can be looked up. Replies are read from channels with
 * TryReceive. The tests of the paste preview call the text functions directly and need no frame.
 */
#include "internal/ui/dialogs/modal_layer.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ui/dialogs/dialogs.h"
#include "internal/ui/session/dial_worker.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using testsupport::HeadlessUI;

const theme::Palette kPal = theme::WorkspacePalette(true, "glacier");

// A tab's own window that only knows whether it was destroyed.
struct TabWindow : Window {
  // Tests set this directly to play a window that went away. Destroyed and Visible both follow it,
  // and tabUsesMainWindow reads it through Destroyed.
  bool destroyed = false;
  void Invalidate() override {}
  void Show() override {}
  void Hide() override {}
  void Focus() override {}
  bool Visible() const override { return !destroyed; }
  bool Minimized() const override { return false; }
  bool Destroyed() const override { return destroyed; }
  void Destroy() override { destroyed = true; }
  // The callback is dropped without being called, so code that waits for a picture gets no answer
  // from this window.
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
};

struct Fixture {
  // Declared before the controller, which is built from it. Members are destroyed in reverse
  // order, so the directory outlives the fixture's hold on the controller, and the destructor
  // closes the controller before either goes.
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  ~Fixture() { c->Close(); }

  // With ownWindow the tab gets a live TabWindow, so its questions are not the main window's;
  // without it they are. The detached terminal lets a test read with TakeOutput what a paste would
  // have sent. The tab is also appended to Sessions, where a later check can find it as the last
  // one.
  SessionTabPtr tab(const std::string& id, bool ownWindow) {
    auto t = std::make_shared<SessionTab>();
    t->ID = id;
    t->Title = id;
    if (ownWindow) t->DetachedWin = std::make_shared<TabWindow>();
    t->Term = widgets::Terminal::NewDetached({});
    c->Sessions.push_back(t);
    return t;
  }
  QuestionGate& gate() { return *connectState(*c).Gate; }
  // Queues the question without going through promptConflict, so no thread has to wait for the
  // reply. The returned channel is the one the dialog answers on. A null tab makes the question
  // the main window's.
  std::shared_ptr<core::ReplyChan<conflictReply>> conflict(const SessionTabPtr& t, const std::string& rel = "a.txt") {
    auto ch = std::make_shared<core::ReplyChan<conflictReply>>();
    sftp::ConflictPrompt q;
    q.Direction = sftp::TransferDirection::Upload;
    q.RelPath = rel;
    q.LocalSize = 2048;
    q.RemoteSize = 10;
    gate().PendingConflicts.push_back(PendingConflictDialog{t, q, false, ch});
    return ch;
  }
  // The terminal comes from the tab, so a null tab gives a paste without one. The 2 is fixed and
  // does not follow from the text.
  void paste(const SessionTabPtr& t, std::string text, bool dangerous = false) {
    c->PendingPaste = PendingPasteDialog{t, t ? t->Term : nullptr, std::move(text), 2, dangerous};
  }
  // Each call installs a new state object in place of the old one. Busy keeps its default; a test
  // that needs it sets it afterwards.
  void prompt(const SessionTabPtr& t, const std::string& kind, const std::string& name = "") {
    auto st = std::make_shared<SFTPPromptState>();
    st->Open = true;
    st->Kind = kind;
    st->Tab = t;
    st->IsRemote = true;
    st->Dir = "/srv/app";
    st->InputName = name;
    c->SFTPPromptModal = st;
  }
  // Opens the dialog through OpenChmodForEntry, the same call the openChmod hook makes, so the
  // mode handling is tested too. The mode is a number, hence the octal literals such as 0755 at
  // the callers. With known false the entry says that its mode was not listed.
  void chmod(const SessionTabPtr& t, int mode, bool known = true, bool dir = false) {
    sftp::FileEntry e;
    e.Name = "run.sh";
    e.FullPath = "/srv/app/run.sh";
    e.IsDir = dir;
    e.Octal = mode;
    e.ModeKnown = known;
    OpenChmodForEntry(*c, t, 3, e);
  }
  // The hooks draw nothing, but their presence is enough for the slot names to be noted. A test
  // that does not call this sees just the dialogs the layer renders itself, which keeps its
  // expected lists short. A new ModalSlot has to be added here before its name can turn up in the
  // order test.
  void fillHooks() {
    for (ModalSlot s : {ModalSlot::Settings, ModalSlot::AIInline, ModalSlot::AICopilotSheet, ModalSlot::AIConfirm,
                        ModalSlot::CommandPalette, ModalSlot::HostEditor, ModalSlot::MultiImport,
                        ModalSlot::SyncConflicts, ModalSlot::SSHConfigImport, ModalSlot::KeyDialog,
                        ModalSlot::KeyGroups, ModalSlot::TunnelDialog, ModalSlot::ProxyDialog, ModalSlot::FolderDialog,
                        ModalSlot::Backup, ModalSlot::ServerInfo, ModalSlot::FileChooser, ModalSlot::AutoSync}) {
      c->Hooks.modalSlots[s] = [](Frame&, const theme::Palette&) {};
    }
    c->Hooks.snippetsDialog = [](Frame&, const theme::Palette&, const SessionTabPtr&) {};
  }
  HeadlessUI::DrawFn main() {
    // Holds the fixture by its address, so the draw function must not be used after the fixture is
    // gone.
    return [this](Frame& f) { renderAllModals(*c, f, kPal); };
  }
  HeadlessUI::DrawFn window(const SessionTabPtr& t) {
    // The tab is captured by value, which keeps it alive for as long as the draw function exists.
    return [this, t](Frame& f) { renderTabWindowModals(*c, f, kPal, t); };
  }
};

TEST(ModalLayer, SlotsInTheirFixedOrder) {
  Fixture fx;
  fx.fillHooks();
  // Without a window of its own, so the questions about it below are all drawn by the main window.
  auto t = fx.tab("t1", false);
  auto& c = *fx.c;
  c.AIInlineOpen = true;
  c.CmdPaletteOpen = true;
  c.KeyModal.Open = true;
  c.ServerInfoModalOpen = true;
  c.mcpPageVisible = true;
  fx.gate().PendingHostKey =
      PendingHostKeyDialog{{"10.0.0.1:22", "ssh-ed25519", "SHA256:x", "", false}, false, nullptr, t};
  fx.conflict(t);
  fx.paste(t, "a\nb");
  c.PendingCloseGuard = PendingCloseGuardDialog{"关闭标签", "仍有传输", "关闭", nullptr};
  fx.prompt(t, "mkdir");
  fx.chmod(t, 0755);
  HeadlessUI ui;
  ui.Frame(fx.main());
  // Three names are absent because their conditions are not met: "settings" needs SettingsOpen,
  // "ai-copilot-sheet" needs the copilot open with no inline capsule shown, and "auth" needs a
  // pending password question. "auto-sync" comes last because its hook runs after the layer has
  // ended.
  const std::vector<std::string> want = {
      "ai-inline",   "ai-confirm", "command-palette", "host-editor",    "snippets",      "multi-import",
      "host-key",    "conflict",   "paste",           "sync-conflicts", "close-guard",   "ssh-config-import",
      "key-dialog",  "key-groups", "tunnel-dialog",   "proxy-dialog",   "folder-dialog", "backup",
      "sftp-prompt", "chmod",      "server-info",     "file-chooser",   "auto-sync"};
  EXPECT_EQ(ui.registry.Slots, want);
  EXPECT_FALSE(c.mcpPageVisible) << "cleared in a frame without settings";

  // Settings open: none of the assistant's slots; they come back unchanged.
  c.SettingsOpen = true;
  // Set again because the first frame cleared it. The settings branch skips that reset, so the
  // flag must still be true after the next frame.
  c.mcpPageVisible = true;
  ui.Frame(fx.main());
  EXPECT_EQ(ui.registry.Slots.front(), "settings");
  // With start position 0, rfind can match only at the beginning: "ai-confirm" gives 0, while
  // "host-editor" gives npos.
  for (const auto& s : ui.registry.Slots) EXPECT_NE(s.rfind("ai-", 0), 0u) << s;
  EXPECT_TRUE(c.mcpPageVisible);
  EXPECT_TRUE(c.AIInlineOpen);
  c.SettingsOpen = false;
  ui.Frame(fx.main());
  EXPECT_EQ(ui.registry.Slots.front(), "ai-inline");
}

TEST(ModalLayer, CopilotIsASheetOnlyBelow820) {
  // The two widths sit on either side of the limit, which is compared with a strict less-than: 819
  // gives the sheet and 820 does not. The inline capsule stays closed, since it would suppress the
  // sheet at both widths.
  for (auto [width, sheet] : {std::pair{819.0f, true}, {820.0f, false}}) {
    Fixture fx;
    fx.fillHooks();
    fx.c->AICopilotOpen = true;
    HeadlessUI ui(width, 700);
    ui.Frame(fx.main());
    const auto& s = ui.registry.Slots;
    EXPECT_EQ(std::find(s.begin(), s.end(), "ai-copilot-sheet") != s.end(), sheet) << width;
  }
}

TEST(ModalLayer, StackedDialogsAreAllDrawnAndOnlyTheTopAnswers) {
  Fixture fx;
  auto hostKeyCh = std::make_shared<core::ReplyChan<ssh::HostKeyDecision>>();
  fx.gate().PendingHostKey =
      PendingHostKeyDialog{{"10.0.0.1:22", "ssh-ed25519", "SHA256:x", "", false}, false, hostKeyCh, nullptr};
  auto ch = fx.conflict(nullptr);
  HeadlessUI ui;
  // Both dialogs must be there in the same order in each of four frames; a single frame would not
  // show one that drops out or changes places later.
  for (int i = 0; i < 4; i++) {
    ui.Frame(fx.main());
    ASSERT_EQ(ui.registry.Dialogs, (std::vector<std::string>{"确认主机指纹", "文件重名冲突"})) << "frame " << i;
  }
  // The host-key dialog lies below: its buttons do not answer.
  ASSERT_TRUE(ui.Click("phk-trust", fx.main()));
  EXPECT_TRUE(fx.gate().PendingHostKey.has_value());
  ASSERT_TRUE(ui.Click("cf-rename", fx.main()));
  auto got = ch->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->action, sftp::kConflictRename);
  // Esc now reaches the host-key question, the top one left.
  ui.Frame(fx.main());
  ui.Press(ImGuiKey_Escape, fx.main());
  EXPECT_FALSE(fx.gate().PendingHostKey.has_value());
  EXPECT_EQ(hostKeyCh->TryReceive(), std::optional<ssh::HostKeyDecision>(ssh::kHostKeyReject));
}

TEST(ModalLayer, QuestionsOfAPopOutTabAreDrawnByItsWindowOnly) {
  Fixture fx;
  auto popped = fx.tab("popped", true);
  fx.conflict(popped);
  fx.paste(popped, "x\ny");
  fx.prompt(popped, "touch");
  fx.chmod(popped, 0600);
  // This guard is put in the tab's Dial and not in the controller, so only the tab's own window
  // looks at it.
  tabDial(*popped).closeGuard = PendingCloseGuardDialog{"关闭窗口", "仍有传输", "关闭", nullptr};
  HeadlessUI mainUI, popUI;
  mainUI.Frame(fx.main());
  // The message after << is evaluated only when the check fails, and then the list has a first
  // element. On success front() is not called on the empty list.
  EXPECT_TRUE(mainUI.registry.Slots.empty()) << mainUI.registry.Slots.front();
  popUI.Frame(fx.window(popped));
  // The order differs from the main window's: here the close guard is drawn first and lies at the
  // bottom.
  EXPECT_EQ(popUI.registry.Slots,
            (std::vector<std::string>{"close-guard", "conflict", "paste", "sftp-prompt", "chmod"}));
  EXPECT_FALSE(fx.c->PendingCloseGuard.has_value()) << "the tab's guard is not the main window's";

  // Its window destroyed: the main window takes the questions over (not the
  // tab's own close guard, which lives with that window).
  static_cast<TabWindow&>(*popped->DetachedWin).destroyed = true;
  mainUI.Frame(fx.main());
  EXPECT_EQ(mainUI.registry.Slots, (std::vector<std::string>{"conflict", "paste", "sftp-prompt", "chmod"}));
  // The tab still exists but now counts as the main window's, so renderTabWindowModals returns
  // before it notes a slot. Otherwise both windows would show the same questions.
  popUI.Frame(fx.window(popped));
  EXPECT_TRUE(popUI.registry.Slots.empty());
}

TEST(ModalLayer, AQuestionWithoutATabIsTheMainWindows) {
  Fixture fx;
  // A tab window draws a question only if its tab matches, and its own tab is never null. Without
  // the main window's null rule such a question would not be drawn by either.
  fx.conflict(nullptr);
  HeadlessUI ui;
  ui.Frame(fx.main());
  EXPECT_EQ(ui.registry.Slots, std::vector<std::string>{"conflict"});
}

// Esc, a click on the backdrop and the header's close button, for every
// dialog of the table: what each leaves behind.
TEST(ModalLayer, DismissalTable) {
  // The trace prints the way as a number: 0 for Esc, 1 for the backdrop, 2 for the close button.
  enum class How { Esc, Backdrop, CloseButton };
  struct Dialog {
    const char* name;
    const char* closeKey;
    std::function<void(Fixture&)> open;
    std::function<void(Fixture&)> check;
  };
  // Static, so that the open and check lambdas of a row can share them without a capture. Each
  // open sets its variable anew, so nothing carries over from the previous run.
  static std::shared_ptr<core::ReplyChan<conflictReply>> conflictCh;
  static bool confirmed;
  const Dialog dialogs[] = {
      {"conflict", "conflict-x",
       [](Fixture& fx) {
         conflictCh = fx.conflict(nullptr);
         fx.gate().PendingConflicts.front().ApplyToAll = true;  // ticked, then dismissed
       },
       [](Fixture& fx) {
         EXPECT_TRUE(fx.gate().PendingConflicts.empty());
         auto r = conflictCh->TryReceive();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->action, sftp::kConflictCancel);
         // A dismissal answers this one question only: the ticked box must not turn it into a
         // cancel for all the following conflicts.
         EXPECT_FALSE(r->applyAll);
       }},
      {"paste", "paste-x", [](Fixture& fx) { fx.paste(fx.tab("t", false), "rm -rf /tmp/x\nls\n"); },
       [](Fixture& fx) {
         EXPECT_FALSE(fx.c->PendingPaste.has_value());
         // The last session is the tab that this row's open function created.
         EXPECT_EQ(fx.c->Sessions.back()->Term->TakeOutput(), "") << "nothing is pasted";
       }},
      {"close guard", "close-guard-x",
       [](Fixture& fx) {
         confirmed = false;
         fx.c->PendingCloseGuard = PendingCloseGuardDialog{"退出", "仍有传输", "退出", [] { confirmed = true; }};
       },
       [](Fixture& fx) {
         EXPECT_FALSE(fx.c->PendingCloseGuard.has_value());
         EXPECT_FALSE(confirmed);
       }},
      {"name prompt", "sftp-prompt-close", [](Fixture& fx) { fx.prompt(nullptr, "rename", "old.txt"); },
       [](Fixture& fx) {
         ASSERT_TRUE(fx.c->SFTPPromptModal);
         EXPECT_FALSE(fx.c->SFTPPromptModal->Open);
         // Closing only clears Open. The object stays, so the null check in renderAllModals alone
         // would not be enough and Open has to be tested as well.
         EXPECT_EQ(fx.c->SFTPPromptModal->InputName, "old.txt") << "the state is left in place";
       }},
      {"permissions", "ws-chm-x", [](Fixture& fx) { fx.chmod(nullptr, 0755); },
       [](Fixture& fx) {
         EXPECT_FALSE(dialogsState(*fx.c).ChmodModal.Open);
         EXPECT_TRUE(fx.c->Toasts.empty()) << "nothing applied";
       }},
  };
  for (const auto& d : dialogs) {
    // Five dialogs times three ways give 15 runs. Each gets a new fixture, because a dismissal
    // uses up the question.
    for (How how : {How::Esc, How::Backdrop, How::CloseButton}) {
      SCOPED_TRACE(std::string(d.name) + " / " + std::to_string(int(how)));
      Fixture fx;
      d.open(fx);
      HeadlessUI ui;
      ui.Frames(3, fx.main());
      ASSERT_FALSE(ui.registry.Dialogs.empty());
      switch (how) {
        case How::Esc: ui.Press(ImGuiKey_Escape, fx.main()); break;
        // The point lies close to the top left corner of the window, outside the dialog's box.
        case How::Backdrop: ui.ClickAt(ImVec2(5, 5), fx.main()); break;
        case How::CloseButton: ASSERT_TRUE(ui.Click(d.closeKey, fx.main())); break;
      }
      d.check(fx);
      // The frame that took the input could still have registered the dialog, so its absence is
      // checked in a fresh one.
      ui.Frame(fx.main());
      EXPECT_TRUE(ui.registry.Dialogs.empty());
    }
  }
}

TEST(ConflictDialog, AButtonAndEscInOneFrameAnswerOnce) {
  Fixture fx;
  auto ch = fx.conflict(nullptr);
  HeadlessUI ui;
  ui.Frames(3, fx.main());
  // The entry is read before the next frame is drawn, because drawing fills the registry anew.
  const auto* e = ui.registry.Find("cf-skip");
  ASSERT_NE(e, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  // The click is played by hand instead of with Click: the pointer moves to the button's centre in
  // one frame and the button goes down in the next.
  io.MousePos = ImVec2((e->Min.x + e->Max.x) / 2, (e->Min.y + e->Max.y) / 2);
  ui.Frame(fx.main());
  io.MouseDown[0] = true;
  ui.Frame(fx.main());
  // No frame is drawn between the release and Press, so the release and Esc reach the dialog
  // together.
  io.MouseDown[0] = false;
  ui.Press(ImGuiKey_Escape, fx.main());
  // ImGui lets Esc cancel the held button: the dismissal is the one answer.
  auto r = ch->TryReceive();
  ASSERT_TRUE(r);
  // Either answer will do. What counts is that exactly one was sent, which the second TryReceive
  // below confirms.
  EXPECT_TRUE(r->action == sftp::kConflictSkip || r->action == sftp::kConflictCancel) << int(r->action);
  EXPECT_TRUE(fx.gate().PendingConflicts.empty());
  ui.Frames(2, fx.main());
  EXPECT_FALSE(ch->TryReceive()) << "a second answer was sent";
}

// A transfer worker blocked on the question gets the dialog's answer.
TEST(ConflictDialog, AnswersAWaitingWorker) {
  Fixture fx;
  auto tab = fx.tab("t", false);
  auto gate = connectState(*fx.c).Gate;
  // Starts as a failure, so a worker that returned without an answer would be noticed.
  core::Result<conflictReply> got = core::Fail(core::Error("not answered"));
  std::thread worker([&] {
    sftp::ConflictPrompt q;
    q.Direction = sftp::TransferDirection::Upload;
    q.RelPath = "dir/report.pdf";
    // Blocks the worker until the dialog replies. The question reaches PendingConflicts through
    // the UI queue, which is why the main thread pumps that queue before it draws.
    got = gate->promptConflict(core::Context::Background(), tab, q);
  });
  ASSERT_TRUE(testsupport::PumpUntil(fx.c->UI, [&] { return !gate->PendingConflicts.empty(); }));
  HeadlessUI ui;
  ui.Frames(3, fx.main());
  // Ticking the box sends nothing by itself; its value travels with the next button's answer.
  ASSERT_TRUE(ui.Click("cf-apply-all", fx.main()));
  ASSERT_TRUE(ui.Click("cf-skip", fx.main()));
  // The join must come before got is read: the worker writes it, and joining makes that write
  // visible here.
  worker.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->action, sftp::kConflictSkip);
  EXPECT_TRUE(got->applyAll);
}

TEST(PasteDialog, ButtonsPasteOrDrop) {
  struct Case {
    const char* key;
    bool pasted;
    bool stripped;
  };
  for (const auto& k :
       {Case{"mlp-cancel", false, false}, Case{"mlp-strip", true, true}, Case{"mlp-raw", true, false}}) {
    Fixture fx;
    auto t = fx.tab("t", false);
    // Ends in two line breaks, so that stripping and raw pasting can be told apart by the last
    // character sent: "2" for the stripped text, a line break for the raw one.
    fx.paste(t, "echo 1\r\necho 2\r\n\r\n");
    HeadlessUI ui;
    ui.Frames(3, fx.main());
    ASSERT_TRUE(ui.Click(k.key, fx.main())) << k.key;
    EXPECT_FALSE(fx.c->PendingPaste.has_value()) << k.key;
    std::string out = t->Term->TakeOutput();
    EXPECT_EQ(!out.empty(), k.pasted) << k.key;
    if (k.pasted) {
      EXPECT_NE(out.find("echo 2"), std::string::npos) << k.key;
      // Both characters are accepted, so the test does not depend on how line breaks are written
      // to the terminal.
      const bool trailing = out.back() == '\r' || out.back() == '\n';
      EXPECT_EQ(trailing, !k.stripped) << k.key;
    }
  }
}

// The preview's rows as text, one row a line: every piece as it is shown.
std::string shownRows(std::string_view text, float width) {
  // One unit a character, as a monospace face draws them; a label's box
  // takes two more.
  auto rows = wrapPastePreview(pastePreview(text), width, [](PasteMark m, std::string_view s) {
    float n = PasteMarkIsLabel(m, s) ? 2 : 0;
    // Counts characters and not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). "中" has
    // three bytes and counts 1; the label "ESC" counts 3 + 2 = 5, the same as "[ESC]" takes in the
    // text built below.
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80 ? 1 : 0;
    return n;
  });
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += "\n";
    float x = 0;
    for (const auto& run : row) {
      // The pieces of a row must adjoin: each starts where the widths before it end. Exact
      // comparison works because all the widths here are whole numbers.
      EXPECT_EQ(run.X, x) << text;
      x += run.W;
      out += PasteMarkIsLabel(run.Mark, run.Text) ? "[" + run.Text + "]" : run.Text;
    }
    EXPECT_LE(x, width) << text;
  }
  return out;
}

TEST(PasteDialog, PreviewShowsWhatTheShellGets) {
  struct Case {
    std::string text;
    // Line breaks at the very end open no further line: "echo a\necho b\n\n" has 2 lines, while
    // "a\n\nb" has 3.
    int lines;         // the title's count, and the preview's lines
    std::string rows;  // wrapped at 40 characters
  };
  const std::string spaces200(200, ' ');
  // Two rows traced at width 40: 95 times "x" plus ";id" is 98 characters, which gives rows of 40,
  // 40 and 18. In the last case 30 + 5 for "[ESC]" makes 35, and "[U+009B]" with 8 more would
  // reach 43, so it starts a new row. A run of 5 spaces is shown as dots, a run of 200 as one
  // counted label.
  const Case cases[] = {
      // A command hidden behind a run of spaces is in plain sight.
      {"echo hello" + spaces200 + "; touch ~/x", 1, "echo hello[空格×200]; touch ~/x"},
      {"echo hello" + std::string(5, ' ') + "; touch ~/x", 1, "echo hello·····; touch ~/x"},
      // Every line break a shell reads ends a line, CR alone included.
      {"echo a\recho b\r", 2, "echo a[CR]\necho b[CR]"},
      {"echo a\r\necho b", 2, "echo a[CRLF]\necho b"},
      {"echo a\necho b\n\n", 2, "echo a[LF]\necho b[LF][LF]"},
      {"a\n\nb", 3, "a[LF]\n[LF]\nb"},
      // Other line breaks start a line too, shown by name.
      {"echo a\u2028echo b", 2, "echo a[U+2028]\necho b"},
      {"echo a\u2029echo b\u0085c", 2, "echo a[U+2029]\necho b[U+0085]c"},
      // Tabs and spaces that would not read as one space.
      {"a\tb\t\t\tc", 1, "a→b→→→c"},
      {"a" + std::string(12, '\t') + "b", 1, "a[Tab×12]b"},
      {"  lead", 1, "··lead"},
      {"trail \nx", 2, "trail·[LF]\nx"},
      {"one two", 1, "one two"},
      // Control characters as pictures, C1 controls, bytes that are not
      // UTF-8 and invisible characters by name.
      {"a\x1b[31mb\x03\x7f", 1, "a[ESC][31mb[ETX][DEL]"},
      {"x\xC2\x9By\xFFz", 1, "x[U+009B]y[0xFF]z"},
      {"rm\u200B -rf\u00A0/ \u202Eok", 1, "rm[U+200B] -rf[U+00A0]/ [U+202E]ok"},
      {"中文 命令", 1, "中文 命令"},
      // A long line goes on over more rows; nothing is cut off.
      {std::string(95, 'x') + ";id", 1, std::string(40, 'x') + "\n" + std::string(40, 'x') + "\n" +
                                           std::string(15, 'x') + ";id"},
      // A mark is never split: it moves to the next row whole.
      {std::string(30, 'x') + "\x1b\xC2\x9B", 1, std::string(30, 'x') + "[ESC]\n[U+009B]"},
  };
  for (const auto& k : cases) {
    // The count and the preview come from separate functions and must agree, or the title would
    // name a number of lines the preview does not show.
    EXPECT_EQ(PasteLineCount(k.text), k.lines) << k.text;
    EXPECT_EQ(pastePreview(k.text).Lines.size(), std::size_t(k.lines)) << k.text;
    EXPECT_EQ(shownRows(k.text, 40), k.rows) << k.text;
  }
  // Marks are told apart from text that looks the same.
  auto pieces = pastePreview("U+200B\u200B").Lines.at(0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Mark, PasteMark::Text);
  EXPECT_EQ(pieces[1].Mark, PasteMark::Code);
  EXPECT_TRUE(PasteHasLineBreak("a\u2028"));
  EXPECT_TRUE(PasteHasLineBreak("a\r"));
  // A tab, a vertical tab (0x0b) and a form feed (0x0c) do not count as line breaks.
  EXPECT_FALSE(PasteHasLineBreak("a\tb\x0b\x0c"));
}

TEST(PasteDialog, PreviewOfALargeTextIsBounded) {
  // 102,000 lines: the title counts them all, the preview shows the first
  // thousand and says that more follow.
  std::string big;
  for (int i = 0; i < 102000; i++) big += "echo line " + std::to_string(i) + "\n";
  EXPECT_EQ(PasteLineCount(big), 102000);
  auto pv = pastePreview(big);
  EXPECT_TRUE(pv.Cut);
  EXPECT_LE(pv.Lines.size(), 1000u);
  const std::string rows = shownRows(big, 80);
  EXPECT_TRUE(rows.starts_with("echo line 0[LF]\necho line 1[LF]\n")) << rows.substr(0, 80);
  EXPECT_TRUE(rows.ends_with("\n...")) << rows.substr(rows.size() - 80);
  // One line longer than the bound: cut at a character, never inside one.
  auto one = pastePreview(std::string(16383, 'a') + "中b");
  EXPECT_TRUE(one.Cut);
  ASSERT_EQ(one.Lines.size(), 1u);
  EXPECT_TRUE(one.Lines[0].back().Shown.ends_with("a中"));
}

TEST(PasteDialog, TrimTrailingLineBreaks) {
  // Only the end is trimmed: the break between "a" and "b" stays, CR and LF both. A text of
  // nothing but line breaks becomes empty.
  EXPECT_EQ(trimTrailingLineBreaks("a\r\nb\r\n\r\n"), "a\r\nb");
  EXPECT_EQ(trimTrailingLineBreaks("\r\n"), "");
}

TEST(CloseGuard, FocusOnCancelAndConfirmRunsOnce) {
  Fixture fx;
  // The guard's callback counts into this variable by reference, so it shows both whether and how
  // often the action ran.
  int runs = 0;
  fx.c->PendingCloseGuard = PendingCloseGuardDialog{"退出 Velmora", "仍有 2 个传输任务", "退出", [&] { runs++; }};
  HeadlessUI ui;
  ui.Frames(3, fx.main());
  ASSERT_NE(ui.registry.Find("cg-cancel"), nullptr);
  EXPECT_TRUE(ui.registry.Find("cg-cancel")->Focused);
  EXPECT_FALSE(ui.registry.Find("cg-confirm")->Focused);
  ASSERT_TRUE(ui.Click("cg-confirm", fx.main()));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fx.c->PendingCloseGuard.has_value());
}

// A detail paragraph goes under the message: the footer moves down by it.
TEST(CloseGuard, DetailLineGoesUnderTheMessage) {
  float confirmTop[2] = {};
  for (int withDetail = 0; withDetail < 2; withDetail++) {
    Fixture fx;
    fx.c->PendingCloseGuard = PendingCloseGuardDialog{"恢复快照？", "快照中的记录将写回此设备。", "恢复快照", nullptr,
                                                      withDetail ? "恢复快照是有意回到旧版本的唯一方式。" : ""};
    HeadlessUI ui;
    ui.Frames(3, fx.main());
    ASSERT_NE(ui.registry.Find("cg-confirm"), nullptr);
    confirmTop[withDetail] = ui.registry.Find("cg-confirm")->Min.y;
  }
  // Asks for a shift of more than 5 units, so that a mere rounding difference does not pass.
  EXPECT_GT(confirmTop[1], confirmTop[0] + 5);
}

// The keyboard answers a confirmation: the focus starts on "取消", Enter
// presses the focused button, Tab moves the focus, Esc cancels. The Enter
// that arrives in the frame the guard appears (the key that raised it) does
// nothing.
TEST(CloseGuard, EnterAndEscapeAnswerFromTheKeyboard) {
  struct Case {
    const char* name;
    std::vector<ImGuiKey> keys;
    int runs;
  };
  const Case cases[] = {
      {"enter answers the focused cancel", {ImGuiKey_Enter}, 0},
      {"keypad enter too", {ImGuiKey_KeyPadEnter}, 0},
      {"escape cancels", {ImGuiKey_Escape}, 0},
      {"tab to the confirm button, then enter", {ImGuiKey_Tab, ImGuiKey_Enter}, 1},
      {"right arrow, then enter", {ImGuiKey_RightArrow, ImGuiKey_Enter}, 1},
      {"tab twice comes back to cancel", {ImGuiKey_Tab, ImGuiKey_Tab, ImGuiKey_Enter}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture fx;
    int runs = 0;
    fx.c->PendingCloseGuard = PendingCloseGuardDialog{"退出 Velmora", "仍有 2 个传输任务", "退出", [&] { runs++; }};
    HeadlessUI ui;
    // The guard must have been on screen before the keys arrive, as Enter in its first frame is
    // ignored.
    ui.Frames(2, fx.main());
    for (ImGuiKey k : tc.keys) {
      ui.Press(k, fx.main());
      // A frame after each key lets a moved focus take effect before the next one. With two
      // buttons, one Tab leads from cancel to confirm and a second leads back.
      ui.Frame(fx.main());
    }
    EXPECT_EQ(runs, tc.runs);
    // Each key sequence ends the question; only the number of runs tells a confirmation from a
    // cancel.
    EXPECT_FALSE(fx.c->PendingCloseGuard.has_value());
  }
  // Enter in the frame the guard appears is not an answer.
  Fixture fx;
  int runs = 0;
  fx.c->PendingCloseGuard = PendingCloseGuardDialog{"关闭会话", "编辑器有未保存的修改", "关闭", [&] { runs++; }};
  HeadlessUI ui;
  // No frame was drawn before, so the guard appears in the very frame that carries the Enter.
  ui.Press(ImGuiKey_Enter, fx.main());
  ui.Frames(2, fx.main());
  EXPECT_TRUE(fx.c->PendingCloseGuard.has_value());
  ASSERT_NE(ui.registry.Find("cg-cancel"), nullptr);
  EXPECT_TRUE(ui.registry.Find("cg-cancel")->Focused);
  EXPECT_EQ(runs, 0);
}

// The other questions: a dangerous paste and a deletion answer Enter with
// their harmless button, a file conflict with "跳过".
TEST(Questions, EnterAnswersTheHarmlessDefault) {
  {
    Fixture fx;
    auto t = fx.tab("sess_p", false);
    // Marked as dangerous, which is what puts the starting focus on the cancel button.
    fx.paste(t, "rm -rf /srv\nreboot\n", true);
    HeadlessUI ui;
    ui.Frames(2, fx.main());
    EXPECT_TRUE(ui.registry.Find("mlp-cancel")->Focused);
    ui.Press(ImGuiKey_Enter, fx.main());
    EXPECT_FALSE(fx.c->PendingPaste);
    EXPECT_EQ(t->Term->TakeOutput(), "") << "Enter pasted the text";
  }
  {
    Fixture fx;
    auto t = fx.tab("sess_d", false);
    fx.prompt(t, "delete", "data.db");
    HeadlessUI ui;
    ui.Frames(2, fx.main());
    EXPECT_TRUE(ui.registry.Find("sftp-pr-cancel")->Focused);
    int submits = 0;
    // Installed to catch a submission: Enter must close the prompt without calling it.
    fx.c->Hooks.submitSFTPPrompt = [&](const std::shared_ptr<SFTPPromptState>&) { submits++; };
    ui.Press(ImGuiKey_Enter, fx.main());
    EXPECT_FALSE(fx.c->SFTPPromptModal->Open);
    EXPECT_EQ(submits, 0);
  }
  {
    Fixture fx;
    auto t = fx.tab("sess_c", false);
    auto ch = fx.conflict(t);
    HeadlessUI ui;
    ui.Frames(2, fx.main());
    EXPECT_TRUE(ui.registry.Find("cf-skip")->Focused);
    ui.Press(ImGuiKey_Enter, fx.main());
    auto got = ch->TryReceive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->action, sftp::kConflictSkip);
  }
}

// The connect questions from the keyboard: an unknown key's focus starts on
// "信任并连接", a changed key's on "断开" (and "更新并连接" answers nothing
// until acknowledged); Tab and the arrows move the focus, Esc refuses.
TEST(ConnectQuestions, HostKeyAnswersFromTheKeyboard) {
  struct Case {
    const char* name;
    bool changed;
    std::vector<ImGuiKey> keys;
    // Empty means that no answer may be sent and that the question stays open.
    std::optional<ssh::HostKeyDecision> want;
  };
  // The rows imply the button order: for an unknown key the focus starts on the last button, so
  // Left reaches "once" and Tab wraps round to cancel. For a changed key, Left leads from
  // disconnect to update, which stays without effect.
  const Case cases[] = {
      {"unknown: enter trusts", false, {ImGuiKey_Enter}, ssh::kHostKeyAcceptAndSave},
      {"unknown: left, enter: once", false, {ImGuiKey_LeftArrow, ImGuiKey_Enter}, ssh::kHostKeyAcceptOnce},
      {"unknown: tab wraps to cancel", false, {ImGuiKey_Tab, ImGuiKey_Enter}, ssh::kHostKeyReject},
      {"unknown: escape refuses", false, {ImGuiKey_Escape}, ssh::kHostKeyReject},
      {"changed: enter disconnects", true, {ImGuiKey_Enter}, ssh::kHostKeyReject},
      {"changed: update needs the acknowledgement", true, {ImGuiKey_LeftArrow, ImGuiKey_Enter}, std::nullopt},
      {"changed: escape refuses", true, {ImGuiKey_Escape}, ssh::kHostKeyReject},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture fx;
    auto ch = std::make_shared<core::ReplyChan<ssh::HostKeyDecision>>();
    fx.gate().PendingHostKey = PendingHostKeyDialog{
        {"10.0.0.1:22", "ssh-ed25519", "SHA256:new", tc.changed ? "SHA256:old" : "", tc.changed}, false, ch, nullptr};
    HeadlessUI ui;
    ui.Frames(2, fx.main());
    ASSERT_NE(ui.registry.Find(tc.changed ? "phk-abort" : "phk-trust"), nullptr);
    EXPECT_TRUE(ui.registry.Find(tc.changed ? "phk-abort" : "phk-trust")->Focused);
    for (ImGuiKey k : tc.keys) {
      ui.Press(k, fx.main());
      ui.Frame(fx.main());
    }
    EXPECT_EQ(ch->TryReceive(), tc.want);
    // The question is gone exactly when an answer was expected.
    EXPECT_EQ(fx.gate().PendingHostKey.has_value(), !tc.want.has_value());
  }
}

// The password prompt: Enter in its field answers; Esc cancels.
TEST(ConnectQuestions, PasswordPromptAnswersFromTheKeyboard) {
  for (bool escape : {false, true}) {
    Fixture fx;
    auto ch = std::make_shared<core::ReplyChan<authReply>>();
    PendingAuthDialog d;
    d.HostLabel = "db";
    d.PromptLabel = "Password:";
    d.ReplyCh = ch;
    fx.gate().PendingAuth = std::move(d);
    HeadlessUI ui;
    ui.Frames(2, fx.main());
    // The OK button is marked as focused, as the one Enter stands for. Nothing is typed, so Enter
    // answers with ok set even for an empty field.
    EXPECT_TRUE(ui.registry.Find("pauth-ok")->Focused);
    ui.Press(escape ? ImGuiKey_Escape : ImGuiKey_Enter, fx.main());
    ui.Frame(fx.main());
    auto got = ch->TryReceive();
    ASSERT_TRUE(got) << escape;
    EXPECT_EQ(got->ok, !escape);
    EXPECT_FALSE(fx.gate().PendingAuth.has_value());
  }
}

TEST(ChmodDialog, OpensWithTheEntrysMode) {
  struct Case {
    int octal;
    bool known, dir;
    const char* preview;
  };
  // 0755 is 111 101 101 in bits, read as rwx, r-x, r-x, with a leading "d" for a directory. 04755
  // shows the same text because only the lower nine bits are displayed. The known flag is what
  // separates a real mode of 0 from an unlisted one, which starts at 0644.
  const Case cases[] = {
      {0755, true, false, "0755 · -rwxr-xr-x"},  {0755, true, true, "0755 · drwxr-xr-x"},
      {0, false, false, "0644 · -rw-r--r--"},  // the listing did not carry a mode
      {0, true, false, "0000 · ----------"},   // a real 0000 stays 0000
      {04755, true, false, "0755 · -rwxr-xr-x"},
  };
  for (const auto& k : cases) {
    Fixture fx;
    fx.chmod(nullptr, k.octal, k.known, k.dir);
    HeadlessUI ui;
    ui.Frames(2, fx.main());
    ASSERT_NE(ui.registry.Find("ws-chm-preview"), nullptr);
    EXPECT_EQ(ui.registry.Find("ws-chm-preview")->Text, k.preview) << k.octal;
  }
}

TEST(ChmodDialog, TogglesFlipBitsAndApplyWithoutServiceOnlyCloses) {
  Fixture fx;
  auto t = fx.tab("t", false);
  fx.chmod(t, 0755);
  HeadlessUI ui;
  ui.Frames(2, fx.main());
  // The indexes run from the owner's read bit (0) to the others' execute bit (8). From rwxr-xr-x,
  // 0, 1 and 2 clear the owner's bits, 4 and 5 turn r-x into rw-, 7 and 8 do the same for the
  // others, and the second 1 sets the owner's write bit again: 0266.
  for (int i : {0, 1, 2, 4, 5, 7, 8, 1}) ASSERT_TRUE(ui.Click("ws-chm-" + std::to_string(i), fx.main())) << i;
  // The preview is read from a fresh frame, so that it includes the last toggle.
  ui.Frame(fx.main());
  EXPECT_EQ(ui.registry.Find("ws-chm-preview")->Text, "0266 · --w-rw-rw-");
  ASSERT_TRUE(ui.Click("ws-chm-apply", fx.main()));
  EXPECT_FALSE(dialogsState(*fx.c).ChmodModal.Open);
  EXPECT_TRUE(fx.c->Toasts.empty()) << "a tab without a file service sends nothing";
}

TEST(NamePrompt, ConfirmButtonRules) {
  struct Case {
    const char* kind;
    const char* name;
    bool busy;
    bool enabled;
  };
  // A deletion needs no name. For the other kinds a name of blanks alone counts as empty, and a
  // busy prompt is disabled even with a valid name.
  const Case cases[] = {
      {"delete", "", false, true},     {"mkdir", "   ", false, false}, {"mkdir", "logs", false, true},
      {"touch", "a.txt", true, false}, {"rename", "", false, false},
  };
  for (const auto& k : cases) {
    Fixture fx;
    fx.prompt(nullptr, k.kind, k.name);
    fx.c->SFTPPromptModal->Busy = k.busy;
    int submits = 0;
    fx.c->Hooks.submitSFTPPrompt = [&](const std::shared_ptr<SFTPPromptState>&) { submits++; };
    HeadlessUI ui;
    ui.Frames(2, fx.main());
    const auto* ok = ui.registry.Find("sftp-pr-ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->Disabled, !k.enabled) << k.kind << " '" << k.name << "'";
    EXPECT_EQ(ok->Spinner, k.busy);
    // Clicking a disabled button still returns true, so the number of submissions is what shows
    // whether it acted.
    ASSERT_TRUE(ui.Click("sftp-pr-ok", fx.main()));
    EXPECT_EQ(submits, k.enabled ? 1 : 0) << k.kind;
  }
}

TEST(NamePrompt, EscWhileBusyCloses) {
  Fixture fx;
  fx.prompt(nullptr, "mkdir", "logs");
  // Busy blocks the confirm button but must not keep the user from closing the prompt.
  fx.c->SFTPPromptModal->Busy = true;
  HeadlessUI ui;
  ui.Frames(2, fx.main());
  ui.Press(ImGuiKey_Escape, fx.main());
  EXPECT_FALSE(fx.c->SFTPPromptModal->Open);
}

TEST(NamePrompt, KindTexts) {
  EXPECT_STREQ(promptKindText("touch").title, "新建文件");
  EXPECT_STREQ(promptKindText("mkdir").title, "新建文件夹");
  EXPECT_STREQ(promptKindText("rename").confirm, "保存");
  EXPECT_STREQ(promptKindText("delete").title, "删除远端项目");
  EXPECT_FALSE(promptKindText("delete").hasInput);
  // A kind that is not known falls back to the texts of "mkdir".
  EXPECT_STREQ(promptKindText("other").title, "新建文件夹");
  EXPECT_STREQ(promptKindText("other").confirm, "创建");
}

}  // namespace
}  // namespace workspace
