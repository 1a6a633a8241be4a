// The snippet drawer against real sshd sessions: a snippet with two
// placeholders is run from the drawer on two connected tabs in broadcast mode
// and its output appears in both terminals; a dangerous one needs the
// acknowledgement first.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/peers.h"

#if defined(VELMORA_HAVE_WORKSPACE)

#include "internal/storage/store.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/snippets/snippets.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/vault.h"
#include "tests/integration/connect_support.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Drives the snippet drawer through a headless UI against live SSH sessions. The harness opens
// tabs with password logins, saves snippets and reads terminal text back, while the test draws the
// dialog frame by frame and clicks its controls by id. Posted tasks run on the test's own thread,
// so its waits go through pumpUntil, which runs them between checks. The tabs have to be connected
// and flagged for broadcast before the run dialog opens, because its targets come from them.
// Without the workspace build, a single skipped test takes its place.
struct Harness : connecttest::UIThread {
  Harness() : UIThread("velmora-snippets-ssh") {}
  ~Harness() {
    // The controller closes before the last RunPosted, so tasks posted up to and during Close
    // still run while the harness exists.
    if (c) c->Close();
    RunPosted();
  }
  // Alternates between running posted tasks and testing pred, with a 10 ms sleep between rounds,
  // and returns as soon as pred holds.
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      RunPosted();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last test after the limit, so a condition met during the final sleep still counts.
    return pred();
  }
  // Returns null when no tab was created. Otherwise the tab may have failed or still be connecting
  // after the limit, so the caller has to check its State.
  SessionTabPtr connect(const SshdPeer& peer, const std::string& name) {
    core::Connection conn;
    conn.Name = name;
    conn.Host = peer.host();
    conn.Port = peer.port();
    conn.Username = kUser1;
    conn.AuthType = std::string(core::AuthPassword);
    const std::string pw = kUser1Password;
    // The password is passed as a byte view into pw, which therefore has to outlive the call.
    auto saved = c->Store->SaveConnectionWithCredentials(core::Context::Background(), c->Vault.get(),
                                                         {reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()},
                                                         conn, {});
    if (!saved) throw std::runtime_error("save connection: " + saved.error().Message());
    c->LoadCatalogNow(core::Context::Background());
    auto tab = connectSSH(*c, *saved, false);
    if (!tab) return nullptr;
    auto& gate = *connectState(*c).Gate;
    pumpUntil([&] {
      // The host-key question is answered inside the predicate, because this thread is busy
      // pumping and nobody else would answer while the tab stays in Connecting.
      if (gate.PendingHostKey) gate.answerHostKey(ssh::kHostKeyAcceptAndSave);
      return tab->State != SessionState::Connecting;
    });
    return tab;
  }
  // Returns the listed copy of the snippet, found by title, so titles must be unique within a
  // test. If it is not listed, the test is marked failed and the unsaved input comes back.
  core::Snippet save(const std::string& title, const std::string& tmpl) {
    core::Snippet s;
    s.Category = "测试";
    s.Title = title;
    s.Template = tmpl;
    s.AutoEnter = true;
    SaveSnippetAsync(*c, s);
    auto& d = snippetsState(*c).Drawer;
    EXPECT_TRUE(pumpUntil([&] { return !d.Busy; }));
    for (const auto& sn : c->Snippets)
      if (sn.Title == title) return sn;
    ADD_FAILURE() << "snippet not listed: " << d.FormError;
    return s;
  }
  // A tab without a terminal gives an empty string, so polling callers simply find no match.
  static std::string screen(const SessionTabPtr& tab) {
    auto term = snippetTerminal(*tab);
    return term ? term->AllText() : std::string();
  }
};

TEST(SnippetsSSH, RunsOnTwoConnectedTabsAndNeedsTheAcknowledgementWhenDangerous) {
  SshdPeer peer;
  Harness h;
  auto one = h.connect(peer, "one");
  auto two = h.connect(peer, "two");
  ASSERT_TRUE(one && two);
  ASSERT_EQ(one->State, SessionState::Connected) << one->ErrorMsg;
  ASSERT_EQ(two->State, SessionState::Connected) << two->ErrorMsg;
  Controller& c = *h.c;
  c.BroadcastMode = true;
  one->InBroadcast = two->InBroadcast = true;

  // The output differs from the echoed command line: the shell computes it.
  const auto calc = h.save("双参数", "echo {{word=snip}}-$(( {{n}} * 7 ))");
  // The template merely prints: with the default it renders to echo reboot-$((1+1)), and the
  // shell's output is reboot-2, a text the echoed command line does not contain.
  const auto danger = h.save("高危回显", "echo {{w=reboot}}-$((1+1))");

  const auto pal = theme::WorkspacePalette(true, "glacier");
  HeadlessUI ui(1200, 800);
  auto draw = [&](Frame& f) {
    beginModalLayer();
    renderSnippetsDialog(c, f, nullptr, pal);
    endModalLayer();
  };
  auto& d = snippetsState(c).Drawer;
  openSnippetsFor(c, nullptr);

  // Two placeholders, two broadcast members: both are chosen.
  d.Query = calc.Title;
  // Clicks work on controls from drawn frames, so the list has to be drawn with the new query
  // first.
  ui.Frames(20, draw);
  ASSERT_TRUE(ui.Click("run", draw));
  ASSERT_TRUE(d.RunModalOpen);
  EXPECT_EQ(d.SelectedTargetIDs(snippetTargets(c, nullptr)), (std::vector<std::string>{one->ID, two->ID}));
  // The other placeholder keeps its default, snip, so with n = 6 the shell prints snip-42.
  d.ParamValues["n"] = "6";
  ui.Frames(20, draw);
  ASSERT_TRUE(ui.registry.Find("snippet-execute"));
  EXPECT_EQ(ui.registry.Find("snippet-execute")->Text, "执行");
  EXPECT_FALSE(ui.registry.Find("snippet-execute")->Disabled);
  EXPECT_FALSE(ui.registry.Find("snippet-danger-ack"));
  ASSERT_TRUE(ui.Click("snippet-execute", draw));
  EXPECT_FALSE(d.RunModalOpen);
  EXPECT_TRUE(d.Open);
  EXPECT_TRUE(h.pumpUntil([&] {
    return Harness::screen(one).find("snip-42") != std::string::npos &&
           Harness::screen(two).find("snip-42") != std::string::npos;
  })) << Harness::screen(one)
      << "\n----\n"
      << Harness::screen(two);
  EXPECT_EQ(c.Toasts.front().Text, "已发送至 2 个会话");
  // History holds the rendered command, with placeholders filled in and the arithmetic still
  // unevaluated.
  EXPECT_EQ(connectState(c).History.entries.back(), "echo snip-$(( 6 * 7 ))");

  // A dangerous rendering: nothing runs before the box is ticked.
  d.Query = danger.Title;
  ui.Frames(20, draw);
  ASSERT_TRUE(ui.Click("run", draw));
  ui.Frames(20, draw);
  ASSERT_TRUE(ui.registry.Find("snippet-danger-ack"));
  EXPECT_TRUE(ui.registry.Find("snippet-execute")->Disabled);
  // Fails only if the click is accepted and also closes the dialog; a click that is refused
  // passes.
  EXPECT_FALSE(ui.Click("snippet-execute", draw) && !d.RunModalOpen);
  EXPECT_TRUE(d.RunModalOpen);
  ASSERT_TRUE(ui.Click("snippet-danger-ack", draw));
  // The button's Disabled flag is worked out while drawing, so one frame must pass after the tick.
  ui.Frames(1, draw);
  EXPECT_FALSE(ui.registry.Find("snippet-execute")->Disabled);
  ASSERT_TRUE(ui.Click("snippet-execute", draw));
  EXPECT_TRUE(h.pumpUntil([&] {
    return Harness::screen(one).find("reboot-2") != std::string::npos &&
           Harness::screen(two).find("reboot-2") != std::string::npos;
  })) << Harness::screen(one);
}

}  // namespace
}  // namespace workspace

#else

TEST(SnippetsSSH, NeedsDesktopWorkspace) {
  GTEST_SKIP() << "the desktop workspace is not built here (configure with -DVELMORA_BUILD_GUI=ON)";
}

#endif
