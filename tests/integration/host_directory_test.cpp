// The host directory page against real peers: a quick connection typed into
// the page's input reaches sshd (through the agent) without saving a host,
// and the copied ssh command of hostile names is read back from the X
// server's clipboard.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

#if defined(VELMORA_HAVE_WORKSPACE) && __has_include(<X11/Xlib.h>)

#include "internal/ui/hub/hosts/host_views.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/controller.h"
#include "tests/integration/connect_support.h"
#include "tests/integration/gui_shot.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace workspace {
namespace {

using namespace std::chrono_literals;

// The CLIPBOARD selection as UTF-8 text, asked of its owner like any other
// program would; empty when nobody answers.
std::string readXClipboard() {
  // A connection of its own makes this reader a separate X client, even when the selection's owner
  // lives in the same process.
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return {};
  ::Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  // The owner writes its reply into the property `prop` on `win`, which is why a window is created
  // although it is never mapped.
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False),
             prop = XInternAtom(dpy, "VELMORA_TEST_CLIP", False);
  // This only sends a request. The text comes later, announced by a SelectionNotify event on
  // `win`, hence the polling below.
  XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
  XFlush(dpy);
  std::string out;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    XEvent ev;
    // The check returns at once when no event is queued, so a silent owner cannot block the loop
    // past its deadline.
    if (XCheckTypedWindowEvent(dpy, win, SelectionNotify, &ev)) {
      // A zero property means the conversion failed or the selection has no owner; `out` then
      // stays empty.
      if (ev.xselection.property != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // The length argument counts 32-bit units, so 1 << 20 allows up to 4 MiB in one read. Zero
        // is Xlib's Success.
        if (XGetWindowProperty(dpy, win, prop, 0, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                0 &&
            data != nullptr) {
          // `n` counts items, not bytes; the two are equal for UTF8_STRING, whose items are 8 bits
          // wide.
          out.assign(reinterpret_cast<char*>(data), n);
          XFree(data);
        }
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return out;
}

TEST(HostDirectoryPeer, CopiedSSHCommandOfHostileNamesOnTheXClipboard) {
  testsupport::TempDir dir("velmora-copy-ssh");
  // `want` is the clipboard text expected after the case, and an empty `toast` marks a case that
  // must be refused. Order matters: the last two rows expect the command left by the fourth.
  struct Case {
    std::string user, host, want, toast;
  } cases[] = {
      {"ops", "192.0.2.10", "ssh ops@192.0.2.10 -p 22", "已复制 ssh 命令"},
      {"a;b", "192.0.2.10", "ssh 'a;b'@192.0.2.10 -p 22", "已复制 ssh 命令"},
      {"ops", "$(x)", "ssh ops@'$(x)' -p 22", "已复制 ssh 命令"},
      {"ops", "web\ntouch /tmp/pwned", "ssh ops@'web\ntouch /tmp/pwned' -p 22", "已复制 ssh 命令"},
      // Refused: the clipboard keeps the command copied before.
      {"-oProxyCommand=x", "192.0.2.10", "ssh ops@'web\ntouch /tmp/pwned' -p 22", ""},
      {"ops", "-oProxyCommand=x", "ssh ops@'web\ntouch /tmp/pwned' -p 22", ""},
  };
  auto run = guishot::RunDesktop((dir.path() / "data").string(), 1000, 700, [&](guishot::Driver& d) {
    for (const auto& k : cases) {
      std::string toast;
      ToastKind kind = ToastKind::Info;
      d.OnUI([&](Controller& c) {
        core::Connection conn;
        conn.Name = "h";
        conn.Username = k.user;
        conn.Host = k.host;
        conn.Port = 22;
        copyHostSSHCommand(c, conn);
        // Read in the same closure as the copy, on the UI side, and copied out so the checks below
        // need no access to the controller.
        toast = c.Toasts.front().Text;
        kind = c.Toasts.front().Kind;
      });
      // The new owner's claim reaches the X server when its loop next flushes:
      // ask again until the text is there (or the time is up).
      std::string got = readXClipboard();
      // For a refused case the old command already matches, so this loop normally ends without a
      // second read.
      for (auto end = std::chrono::steady_clock::now() + 20s; got != k.want && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        got = readXClipboard();
      }
      EXPECT_EQ(got, k.want) << k.user << "@" << k.host;
      // A refusal is judged by the toast's kind alone; its text is printed only if that check
      // fails.
      if (k.toast.empty()) {
        EXPECT_EQ(kind, ToastKind::Error) << toast;
      } else {
        EXPECT_EQ(toast, k.toast);
      }
    }
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// Ends the background ssh-agent even when an ASSERT returns early from the test. The `pid > 0`
// test matters because kill with pid 0 would signal the test's whole process group.
struct Agent {
  int pid = 0;
  std::string sock;
  ~Agent() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

TEST(HostDirectoryPeer, QuickConnectReachesSshdWithoutSavingAHost) {
  testsupport::SshdPeer sshd;
  testsupport::TempDir dir("velmora-quick-agent");
  Agent agent;
  agent.sock = (dir / "agent.sock").string();
  std::string out;
  // ssh-agent puts itself in the background and prints shell assignments; the file keeps them so
  // the pid can be read.
  ASSERT_EQ(testsupport::RunCommand("ssh-agent -a " + agent.sock + " > " + (dir / "env").string(), &out), 0) << out;
  std::string env = testsupport::ReadFile(dir / "env");
  auto pidPos = env.find("SSH_AGENT_PID=");
  ASSERT_NE(pidPos, std::string::npos);
  // 14 is the length of "SSH_AGENT_PID=". atoi stops at the first non-digit, so
  // "SSH_AGENT_PID=4321; export" gives 4321.
  agent.pid = std::atoi(env.c_str() + pidPos + 14);
  // The prefix sets the variable for ssh-add alone; the setenv that follows sets it for this
  // process, before the dial starts.
  ASSERT_EQ(testsupport::RunCommand("SSH_AUTH_SOCK=" + agent.sock + " ssh-add " + sshd.clientKey().string(), &out), 0)
      << out;
  ::setenv("SSH_AUTH_SOCK", agent.sock.c_str(), 1);

  connecttest::UIThread ui("velmora-quick");
  auto& c = *ui.c;
  // The blanks at both ends check that typed input is accepted with surrounding spaces.
  std::string text =
      "  " + std::string(testsupport::kUser1) + "@" + sshd.host() + " -p " + std::to_string(sshd.port()) + "  ";
  quickConnectFromInput(c, text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(c.Sessions.size(), 1u);
  auto tab = c.Sessions[0];
  EXPECT_EQ(tab->ConnCfg.Host, sshd.host());
  EXPECT_EQ(tab->ConnCfg.Port, sshd.port());
  auto& gate = *connectState(c).Gate;
  auto end = std::chrono::steady_clock::now() + 60s;
  // This thread stands in for the UI thread: it must run the posted closures and answer the host
  // key question itself, or the dial could wait until the 60 s limit.
  while (tab->State == SessionState::Connecting && std::chrono::steady_clock::now() < end) {
    ui.RunPosted();
    if (gate.PendingHostKey) gate.answerHostKey(ssh::kHostKeyAcceptAndSave);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tab->State, SessionState::Connected) << tab->StepText << "\n" << sshd.log();
  auto saved = c.Store->ListConnections(core::Context::Background());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty()) << "a quick connection is not saved";
  c.Close();
  // Closures posted while the session shuts down get about 100 ms (10 rounds of 10 ms) to run
  // before `ui` is destroyed.
  for (int i = 0; i < 10; ++i) {
    ui.RunPosted();
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace workspace

#else

TEST(HostDirectoryPeer, NeedsTheDesktop) { GTEST_SKIP() << "built without the desktop or X11 headers"; }

#endif
