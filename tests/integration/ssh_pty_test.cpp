// PTY sessions on a real sshd and on the scripted server: size, terminal
// type, initial directory, resize, writes, close.
#include <pwd.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <thread>

#include "internal/ssh/dial.h"
#include "internal/ssh/pty.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_sshd.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AcceptAnyHostKey;
using testsupport::SshdPeer;

// Moves the dial result into keep, so the caller can run CloseAll() after it is done with the
// returned client. It throws because the ASSERT_ macros work only in functions returning void;
// gtest reports the exception as a test failure.
std::shared_ptr<ssh::Client> dialSshd(const SshdPeer& p, ssh::DialResult& keep) {
  std::vector<ssh::ResolvedHop> hops(1);
  hops[0].Conn.Name = "pty-host";
  hops[0].Conn.Host = p.host();
  hops[0].Conn.Port = p.port();
  hops[0].Conn.Username = testsupport::kUser1;
  hops[0].PrivateKey = core::SecretBytes(std::string_view(testsupport::ReadFile(p.clientKey())));
  auto r = ssh::DialChain(core::Context(), hops, AcceptAnyHostKey(), nullptr);
  if (!r) throw std::runtime_error("dial failed: " + r.error().Message());
  keep = std::move(*r);
  return keep.Client;
}

// Logs in with a password instead of a key; otherwise it follows dialSshd, including the exception
// and the result left in keep.
std::shared_ptr<ssh::Client> dialScripted(const testsupport::ScriptedSshd& s, ssh::DialResult& keep) {
  std::vector<ssh::ResolvedHop> hops(1);
  hops[0].Conn.Name = "scripted";
  hops[0].Conn.Host = s.host();
  hops[0].Conn.Port = s.port();
  hops[0].Conn.Username = "tester";
  hops[0].Password = "scripted-pw";
  auto r = ssh::DialChain(core::Context(), hops, AcceptAnyHostKey(), nullptr);
  if (!r) throw std::runtime_error("dial failed: " + r.error().Message());
  keep = std::move(*r);
  return keep.Client;
}

// Reads PTY output until `marker` shows up or `limit` passes.
std::string readUntil(ssh::PTYConn& pty, const std::string& marker, std::chrono::seconds limit = 20s) {
  // Text from all reads is collected here and searched as a whole, so a marker split across two
  // reads is still found. The text is returned on a timeout too, so callers must check it. Bytes
  // that arrive behind the marker in the same read are returned with it and are not there for the
  // next call.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::atomic<bool> done{false};
  // Read blocks; a watchdog closes the PTY when the limit passes.
  std::thread watchdog([&] {
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The loop above ends for two reasons, and only the timeout may close the PTY. After a timeout
    // the PTY is unusable for the rest of the test.
    if (!done) (void)pty.Close();
  });
  char buf[4096];
  while (out.find(marker) == std::string::npos) {
    auto n = pty.Read(buf);
    // An error or a zero-length read ends the wait early, which is also how the watchdog's Close()
    // gets the loop out of a blocked Read.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  // Must be set before join(); otherwise the watchdog would run on to the deadline and close a PTY
  // that the caller still needs.
  done = true;
  watchdog.join();
  return out;
}

TEST(SshPty, ZeroSizeIsHundredByThirtyAndTermIsXterm256) {
  SshdPeer sshd;
  ssh::DialResult dr;
  auto c = dialSshd(sshd, dr);
  auto pty = ssh::OpenPTYSession(c, 0, 0, "");
  ASSERT_TRUE(pty) << pty.error().Message();
  // The modes the request carries: echo on, 115200 baud both ways.
  ASSERT_TRUE((*pty)->Write(std::string_view(
      "echo \"S=$(stty size) V=$(stty speed) E=$(stty -a | grep -o -w -e -echo -e echo | head -n1) T=$TERM\"\r")));
  // The shell echoes the typed command, but that echo holds "T=$TERM", so this marker matches only
  // the expanded output.
  std::string out = readUntil(**pty, "T=xterm-256color\r\n");
  // stty prints rows before columns, so the default of 100 columns by 30 rows reads "30 100".
  EXPECT_NE(out.find("S=30 100 V=115200 E=echo T=xterm-256color"), std::string::npos) << out;
  EXPECT_TRUE((*pty)->Close());
  EXPECT_TRUE((*pty)->Close());  // harmless the second time
  EXPECT_TRUE(dr.CloseAll());
}

TEST(SshPty, InitialDirectoryWithBlankAndQuoteArrivesQuoted) {
  SshdPeer sshd;
  std::string dir = "/tmp/velmora pty it's-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The shell runs as kUser1, who may not be the user running the test and still has to enter the
  // directory.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  ssh::DialResult dr;
  auto c = dialSshd(sshd, dr);
  auto pty = ssh::OpenPTYSession(c, 120, 40, dir);
  ASSERT_TRUE(pty) << pty.error().Message();
  ASSERT_TRUE((*pty)->Write(std::string_view("echo \"P=$(pwd)=\"\r")));
  // In the echoed command a quote stands between "=" and the line end, so "=\r\n" first appears in
  // the printed result.
  std::string out = readUntil(**pty, "=\r\n");
  EXPECT_NE(out.find("P=" + dir + "="), std::string::npos) << out;
  // Resize reaches the server.
  ASSERT_TRUE((*pty)->Resize(132, 43));
  ASSERT_TRUE((*pty)->Write(std::string_view("echo \"R=$(stty size)=\"\r")));
  // Resize takes columns first and stty prints rows first, hence 132, 43 comes back as "43 132".
  out = readUntil(**pty, "R=43 132=");
  EXPECT_NE(out.find("R=43 132="), std::string::npos) << out;
  (void)(*pty)->Close();
  (void)dr.CloseAll();
  std::filesystem::remove_all(dir);
}

TEST(SshPty, WritesAfterTheShellExitedReportClosed) {
  SshdPeer sshd;
  ssh::DialResult dr;
  auto c = dialSshd(sshd, dr);
  auto pty = ssh::OpenPTYSession(c, 80, 24, "~");
  ASSERT_TRUE(pty) << pty.error().Message();
  ASSERT_TRUE((*pty)->Write(std::string_view("exit\r")));
  char buf[4096];
  // Reads until the zero-length result that marks the end of the session. Writing before that
  // could still reach a shell that has not exited yet.
  for (;;) {
    auto n = (*pty)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
  }
  auto w = (*pty)->Write(std::string_view("ls\r"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "pty session closed");
  EXPECT_TRUE((*pty)->Close());
  // An explicit Close() must leave the same error message as the shell's own exit did.
  auto w2 = (*pty)->Write(std::string_view("x"));
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().Message(), "pty session closed");
  (void)dr.CloseAll();
}

// A saved directory with a control character is never typed: the session
// opens in the home directory and says why the directory was skipped.
TEST(SshPty, ControlCharactersInTheInitialDirectoryAreSkipped) {
  SshdPeer sshd;
  ssh::DialResult dr;
  auto c = dialSshd(sshd, dr);
  const std::string marker = "/tmp/velmora-pty-typed-" + std::to_string(::getpid());
  // Typed as it stands, the first \r would act as Enter after "/tmp/x" and the shell would then
  // run the touch command. The marker file would be the trace of that.
  auto pty = ssh::OpenPTYSession(c, 80, 24, "/tmp/x\r touch " + marker + " \r");
  ASSERT_TRUE(pty) << pty.error().Message();
  EXPECT_EQ((*pty)->InitialDirNotice(), "初始目录包含控制字符，已忽略");
  ASSERT_TRUE((*pty)->Write(std::string_view("echo \"P=$(pwd)=\"\r")));
  std::string out = readUntil(**pty, "=\r\n");
  EXPECT_NE(out.find("P=" + std::string(getpwnam(testsupport::kUser1)->pw_dir) + "="), std::string::npos) << out;
  // Checked after the pwd reply, so anything typed ahead of that command would already have run.
  EXPECT_FALSE(std::filesystem::exists(marker));
  (void)(*pty)->Close();
  (void)dr.CloseAll();
}

TEST(SshPty, ScriptedServerSeesTheRequestFieldsAndTheCdBytes) {
  testsupport::ScriptedSshd server;
  ssh::DialResult dr;
  auto c = dialScripted(server, dr);
  // Zero columns and negative rows both fall back to the defaults, 100 and 30. The leading dash
  // would make cd read the name as an option, so "./" is expected in front of it, inside the
  // quotes.
  auto pty = ssh::OpenPTYSession(c, 0, -3, "-odd dir");
  ASSERT_TRUE(pty) << pty.error().Message();
  EXPECT_NE(readUntil(**pty, "scripted$ ").find("scripted$ "), std::string::npos);
  ASSERT_TRUE((*pty)->ResizePixels(120, 40, 9, 18));
  ASSERT_TRUE((*pty)->Resize(0, 10));  // ignored
  // Wait for the cd bytes and the window change to arrive.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string typed;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each poll rebuilds the text from the whole list of inputs; without the clear, earlier pieces
    // would be counted twice.
    typed.clear();
    for (auto& s : server.shellInput()) typed += s;
    if (!server.windowChanges().empty() && !typed.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(typed, "cd './-odd dir'\r");
  auto pr = server.ptyRequests();
  ASSERT_EQ(pr.size(), 1u);
  EXPECT_EQ(pr[0].term, "xterm-256color");
  EXPECT_EQ(pr[0].cols, 100);
  EXPECT_EQ(pr[0].rows, 30);
  auto wc = server.windowChanges();
  // Exactly one entry: ResizePixels sent its change, and Resize(0, 10) added none.
  ASSERT_EQ(wc.size(), 1u);
  EXPECT_EQ(wc[0].cols, 120);
  EXPECT_EQ(wc[0].rows, 40);
  (void)(*pty)->Close();
  (void)dr.CloseAll();
}

TEST(SshPty, StalledNetworkBlocksWritesUntilClose) {
  testsupport::ScriptedSshdOptions o;
  // The server leaves the shell input unread, so sent data piles up until the client can pass on
  // no more.
  o.shellReads = false;
  testsupport::ScriptedSshd server(o);
  ssh::DialResult dr;
  auto c = dialScripted(server, dr);
  auto pty = ssh::OpenPTYSession(c, 80, 24, "");
  ASSERT_TRUE(pty) << pty.error().Message();
  // 300 writes of 64 KiB: the queue (256), the channel's send buffer and the
  // peer's window take fewer than 300, so the writer blocks.
  std::atomic<int> done{0};
  std::atomic<int> closedErrors{0};
  // The thread uses pty and both counters by reference, so it has to be joined before the test
  // returns.
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 300; ++i) {
      auto w = (*pty)->Write(chunk);
      if (!w) {
        if (w.error().Message() == "pty session closed") closedErrors++;
        return;
      }
      done++;
    }
  });
  for (auto until = std::chrono::steady_clock::now() + 60s;
       done.load() < 256 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  // The loop above stops once 256 writes are accepted or 60 seconds have passed. This extra second
  // gives the writer time to fill the remaining buffers, so a count still below 300 means that it
  // is stuck.
  std::this_thread::sleep_for(1s);
  EXPECT_GE(done.load(), 256);
  EXPECT_LT(done.load(), 300);
  auto closeStart = std::chrono::steady_clock::now();
  // Called while the writer is still inside Write; Close() has to wake it, or the join below would
  // hang.
  EXPECT_TRUE((*pty)->Close());
  writer.join();  // the blocked write returns
  EXPECT_LT(std::chrono::steady_clock::now() - closeStart, 10s);
  // The writer returns at its first failed write, so one error with exactly this message is
  // expected.
  EXPECT_EQ(closedErrors.load(), 1);
  (void)dr.CloseAll();
}

}  // namespace
