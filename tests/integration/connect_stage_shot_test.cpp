// The session stage of a saved host against a real sshd, drawn by the
// desktop under Xvfb and captured: connecting (a silent server), connected (terminal, files docked at the
// right) and disconnected after the server ended the session, at 1360 and
// 600 px. The pictures are kept under <build>/screenshots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

#if defined(VELMORA_HAVE_WORKSPACE)

#include "internal/storage/store.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/vault.h"
#include "tests/integration/connect_support.h"
#include "tests/integration/gui_shot.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Runs the desktop once per window size and captures its session stage while dialing, when
// connected and after the session is lost, checking pixel counts in palette colours. The body runs
// beside the UI, so it touches the controller and tabs only inside OnUI and WaitUI and copies
// results into locals for its assertions. The silent dial must be cancelled and its tab closed
// before the real one starts. One sshd peer serves both sizes, which is why only its sessions are
// killed, not the listener.
TEST(ConnectStageShots, ConnectedAndDisconnectedAt1360And600) {
  SshdPeer peer;
  TempDir dir("velmora-stage-shot");
  struct Size {
    int w, h;
    std::string tag;
  } sizes[] = {{1360, 840, "1360"}, {600, 800, "600"}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(sz.tag);
    // Each size gets its own data folder (data-1360, data-600), so hosts and accepted keys saved
    // in the first run do not carry over to the second.
    auto run = guishot::RunDesktop((dir.path() / ("data-" + sz.tag)).string(), sz.w, sz.h, [&](guishot::Driver& d) {
      SessionTabPtr tab;
      theme::Palette pal;
      std::string err;
      // A server that takes the TCP connection but never says a word keeps
      // the dial on its connecting card.
      {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        sockaddr_in sa{};
        // The port stays zero from the initializer, so bind picks a free one; getsockname then
        // writes it back into sa, and the saved host takes it from there.
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
        // Nothing calls accept: the kernel completes the handshake from the backlog, so the client
        // is connected but waits for an SSH banner that does not come.
        ASSERT_EQ(::listen(lfd, 4), 0);
        ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        SessionTabPtr silent;
        d.OnUI([&](Controller& c) {
          core::Connection conn;
          conn.Name = "silent-host";
          conn.Host = "127.0.0.1";
          conn.Port = ntohs(sa.sin_port);
          conn.Username = kUser1;
          conn.AuthType = std::string(core::AuthPassword);
          auto saved = c.Store->SaveConnection(core::Context::Background(), conn);
          if (!saved) {
            // An assertion in here would leave only this inner lambda, so the message is carried
            // out and checked after OnUI.
            err = saved.error().Message();
            return;
          }
          c.LoadCatalogNow(core::Context::Background());
          c.StageMode = 0;
          silent = connectSSH(c, *saved, false);
          pal = c.workspacePalette(c.isDark());
        });
        ASSERT_TRUE(err.empty()) << err;
        ASSERT_TRUE(silent);
        // Both conditions matter: the state alone could hold before any progress exists to be
        // drawn, and the capture counts the bar's pixels.
        ASSERT_TRUE(d.WaitUI(
            [&](Controller&) { return silent->ConnectProgress > 0 && silent->State == SessionState::Connecting; },
            30s));
        auto shot = d.Capture("connect-stage-connecting-" + sz.tag);
        ASSERT_TRUE(shot.ok) << shot.error;
        // The progress bar and the signal are drawn in Live.
        EXPECT_GT(shot.CountNear(0, shot.h / 4, shot.w, shot.h * 3 / 4, pal.Live, 24), 20);
        d.OnUI([&](Controller& c) { CancelSSHDial(c, silent); });
        // Cancelling is not treated as instant. The tab is closed, and the listening socket after
        // it, once the dial has reached Disconnected.
        ASSERT_TRUE(d.WaitUI([&](Controller&) { return silent->State == SessionState::Disconnected; }, 30s));
        d.OnUI([&](Controller& c) { RequestCloseTab(c, sessionTabIndex(c, silent.get())); });
        ::close(lfd);
      }
      d.OnUI([&](Controller& c) {
        core::Connection conn;
        conn.Name = "stage-host";
        conn.Host = peer.host();
        conn.Port = peer.port();
        conn.Username = kUser1;
        conn.AuthType = std::string(core::AuthPassword);
        conn.InitialDir = "/tmp";
        std::string pw = kUser1Password;
        auto saved = c.Store->SaveConnectionWithCredentials(
            core::Context::Background(), c.Vault.get(), {reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()},
            conn, {});
        if (!saved) {
          err = saved.error().Message();
          return;
        }
        c.LoadCatalogNow(core::Context::Background());
        c.StageMode = 0;
        tab = connectSSH(c, *saved, false);
        pal = c.workspacePalette(c.isDark());
      });
      ASSERT_TRUE(err.empty()) << err;
      ASSERT_TRUE(tab);
      ASSERT_TRUE(d.WaitUI(
          [&](Controller& c) {
            // The fresh data folder knows no host key, so the dial stops to ask. The predicate
            // answers on whichever poll finds the question, and it also ends on a failed dial, so
            // the state is checked afterwards.
            auto& g = *connectState(c).Gate;
            if (g.PendingHostKey) g.answerHostKey(ssh::kHostKeyAcceptAndSave);
            return tab->State != SessionState::Connecting;
          },
          60s));
      SessionState state = SessionState::Connecting;
      std::string why;
      d.OnUI([&](Controller&) {
        state = tab->State;
        why = tab->ErrorMsg;
        // The terminal echoes the typed line with its %s still in place, so "velmora-stage"
        // appears only once the remote shell has run printf. Searching for it proves output, not
        // echo.
        if (tab->Term) tab->Term->QueueInput("printf 'velmora-%s\\n' stage; ls -la /\r");
      });
      ASSERT_EQ(state, SessionState::Connected) << why;
      ASSERT_TRUE(
          d.WaitUI([&](Controller&) { return tab->Term->AllText().find("velmora-stage") != std::string::npos; }, 30s));
      auto shot = d.Capture("connect-stage-connected-" + sz.tag);
      ASSERT_TRUE(shot.ok) << shot.error;
      // No "连接已断开" card in a connected stage.
      EXPECT_LT(shot.CountNear(shot.w / 4, shot.h / 4, shot.w * 3 / 4, shot.h * 3 / 4, pal.Vermilion, 24), 20);

      // Of the two sizes only 1360 gets the docked files picture. StageMode goes back to 0
      // afterwards so that the disconnected capture shows the same stage at both sizes.
      if (sz.w >= 820) {
        d.OnUI([&](Controller& c) {
          c.StageMode = 1;
          c.SftpRightSide = true;
        });
        auto files = d.Capture("connect-stage-files-right-" + sz.tag);
        ASSERT_TRUE(files.ok) << files.error;
        d.OnUI([&](Controller& c) { c.StageMode = 0; });
      }

      // Killing the per-connection processes ends the session from the server's side, while the
      // listener survives for the next size.
      connecttest::KillDescendants(peer.process().pid());
      ASSERT_TRUE(d.WaitUI([&](Controller&) { return tab->State == SessionState::Disconnected; }, 30s));
      std::string msg;
      d.OnUI([&](Controller&) { msg = tab->ErrorMsg; });
      EXPECT_EQ(msg, "SSH 连接已断开");
      auto gone = d.Capture("connect-stage-disconnected-" + sz.tag);
      ASSERT_TRUE(gone.ok) << gone.error;
      // The card in the middle of the window: its "重新连接" button is a filled
      // InvertBg block, its title Vermilion text.
      EXPECT_GT(gone.CountNear(0, gone.h / 4, gone.w, gone.h * 3 / 4, pal.InvertBg, 8), 1000);
      EXPECT_GT(gone.CountNear(0, gone.h / 4, gone.w, gone.h * 3 / 4, pal.Vermilion, 48), 0);
    });
    // A fatal assertion inside the callback returns from the callback only; this check covers the
    // desktop run itself.
    ASSERT_TRUE(run.ok) << run.error;
  }
}

}  // namespace
}  // namespace workspace

#else

// Without the workspace the suite still reports a skipped test instead of silently having none.
TEST(ConnectStageShots, NeedsDesktopWorkspace) {
  GTEST_SKIP() << "the desktop workspace is not built here (configure with -DVELMORA_BUILD_GUI=ON)";
}

#endif
