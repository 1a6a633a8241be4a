// A channel's reads against a real sshd: what arrives is handed out whole,
// once and in order, whatever the reader's buffer, its pace, its context or
// a close does meanwhile.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/ssh/connection.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace {

using namespace std::chrono_literals;

std::string seqText(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

std::shared_ptr<ssh::Channel> execChannel(ssh::Client& c, const std::string& cmd, bool merge = false) {
  auto ch = c.OpenSession(core::Context());
  if (!ch) throw std::runtime_error("open: " + ch.error().Message());
  if (merge) (*ch)->MergeStderr();
  if (auto st = (*ch)->RequestExec(core::Context(), cmd); !st) throw std::runtime_error("exec: " + st.error().Message());
  return *ch;
}

// Reads a stream to its end in pieces of `piece` bytes.
std::string drain(ssh::Channel& ch, std::size_t piece, bool stderrStream = false) {
  std::string got;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = ch.Read(std::span<char>(buf.data(), buf.size()), stderrStream);
    if (!n) return got + "<read failed: " + n.error().Message() + ">";
    if (*n == 0) return got;
    got.append(buf.data(), *n);
  }
}

// Every buffer size reads the whole stream, then its end, then the exit
// status the command gave after it.
TEST(SshChannel, EveryBufferSizeGetsTheWholeStreamThenEofAndExitStatus) {
  testsupport::SshdPeer sshd;
  auto client = testsupport::Dial(sshd);
  const std::string want = seqText(1, 300000);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536},
                            std::size_t{1} << 20, std::size_t{3} << 20}) {
    SCOPED_TRACE("read size " + std::to_string(piece));
    // A one-byte reader gets a shorter stream: each read is a wait.
    const std::string expect = piece == 1 ? seqText(1, 20000) : want;
    auto ch = execChannel(*client, piece == 1 ? "seq 1 20000; exit 7" : "seq 1 300000; exit 7");
    const std::string got = drain(*ch, piece);
    EXPECT_TRUE(got == expect) << got.size() << " of " << expect.size() << " bytes: " << got.substr(got.size() > 80 ? got.size() - 80 : 0);
    char tail[16];
    auto again = ch->Read(tail);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, 0u) << "a read after the end";
    EXPECT_TRUE(ch->WaitRemoteClosed(core::Context()));
    EXPECT_EQ(ch->ExitStatus(), 7);
    (void)ch->Close();
  }
  (void)client->Close();
}

// Standard error interleaved with standard output: merged, each stream's
// bytes keep their order and none is lost; kept apart, standard output can
// be read to its end first while standard error waits in its own buffer.
TEST(SshChannel, InterleavedStderrMergedOrReadAfterStdout) {
  testsupport::SshdPeer sshd;
  auto client = testsupport::Dial(sshd);
  // Standard error carries only 'x', standard output digits and newlines.
  const std::string cmd = "i=1; while [ $i -le 20000 ]; do echo $i; printf x >&2; i=$((i+1)); done";
  const std::string wantOut = seqText(1, 20000);
  {
    auto ch = execChannel(*client, cmd, true);
    const std::string got = drain(*ch, 65536);
    std::string out;
    std::size_t xs = 0;
    for (char c : got) {
      if (c == 'x') {
        ++xs;
      } else {
        out += c;
      }
    }
    EXPECT_TRUE(out == wantOut) << out.size() << " of " << wantOut.size() << " bytes of standard output";
    EXPECT_EQ(xs, 20000u);
    (void)ch->Close();
  }
  {
    auto ch = execChannel(*client, cmd);
    const std::string out = drain(*ch, 65536);
    EXPECT_TRUE(out == wantOut) << out.size() << " of " << wantOut.size() << " bytes of standard output";
    const std::string err = drain(*ch, 4096, true);
    EXPECT_EQ(err, std::string(20000, 'x'));
    EXPECT_TRUE(ch->WaitRemoteClosed(core::Context()));
    EXPECT_EQ(ch->ExitStatus(), 0);
    (void)ch->Close();
  }
  (void)client->Close();
}

// A read waiting on a channel that is then closed (on a quiet channel, and
// on one whose stream flows) fails with ErrChannelClosed; the connection
// serves the next channel as before.
TEST(SshChannel, CloseEndsAWaitingReadAndTheConnectionGoesOn) {
  testsupport::SshdPeer sshd;
  auto client = testsupport::Dial(sshd);
  // `cat` waits for standard input, which ends with the channel.
  for (const char* cmd : {"cat", "cat /dev/zero"}) {
    SCOPED_TRACE(cmd);
    auto ch = execChannel(*client, cmd);
    std::atomic<std::size_t> got{0};
    std::atomic<bool> ended{false};
    std::string err;
    std::thread reader([&] {
      std::vector<char> buf(256 * 1024);
      for (;;) {
        auto n = ch->Read(std::span<char>(buf.data(), buf.size()));
        if (!n) err = n.error().Message();
        if (!n || *n == 0) break;
        got += *n;
      }
      ended = true;
    });
    // The flowing stream is closed while it flows; the quiet one once its
    // reader has most likely started to wait (either way the read ends).
    if (std::string(cmd) == "cat /dev/zero") {
      while (got.load() < (8u << 20) && !ended) std::this_thread::sleep_for(1ms);
    } else {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ch->Close());
    reader.join();
    EXPECT_EQ(err, ssh::ErrChannelClosed().Message());
    char tail[16];
    EXPECT_FALSE(ch->Read(tail));
  }
  auto ch = execChannel(*client, "seq 1 100000");
  EXPECT_TRUE(drain(*ch, 8192) == seqText(1, 100000));
  (void)client->Close();
}

// The connection ending while a read waits: the read sees the end of the
// stream.
TEST(SshChannel, ConnectionCloseEndsAWaitingRead) {
  testsupport::SshdPeer sshd;
  auto client = testsupport::Dial(sshd);
  auto ch = execChannel(*client, "cat");
  std::optional<core::Result<std::size_t>> result;
  std::thread reader([&] {
    char buf[4096];
    result.emplace(ch->Read(buf));
  });
  std::this_thread::sleep_for(100ms);
  (void)client->Close();
  reader.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().Message() : "no result");
  EXPECT_EQ(**result, 0u);
}

// A read whose context ends while it waits returns the context's error and
// leaves the channel as it was; reads cancelled while the bytes they wait
// for arrive lose none of them and repeat none.
TEST(SshChannel, CancelledReadsLoseAndRepeatNothing) {
  testsupport::SshdPeer sshd;
  auto client = testsupport::Dial(sshd);
  // Every line sent comes back with a prefix, as it arrives.
  auto ch = execChannel(*client, "while read -r l; do echo \"got-$l\"; done; exit 5");
  {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    char buf[64];
    auto n = ch->Read(buf, false, ctx);
    canceller.join();
    ASSERT_FALSE(n) << "read " << (n ? *n : 0) << " bytes from a quiet channel";
    EXPECT_EQ(n.error().Message(), core::ErrCanceled().Message());
  }
  std::string want, got;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 600; ++i) {
    const std::string line = std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i) * 37 % 3000, 'a');
    want += "got-" + line + "\n";
    ASSERT_TRUE(ch->Write(line + "\n"));
    // Cancelled before the read, or after a delay that sweeps over the
    // echo's round trip: the echo lands before, during or after the
    // cancellation (the wait only spreads the cases; none is required).
    auto [ctx, cancel] = core::WithCancel(core::Context());
    if (i % 4 == 0) cancel();
    std::thread canceller([cancel = cancel, i] {
      if (i % 4 != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(i % 97 * 10));
        cancel();
      }
    });
    auto n = ch->Read(std::span<char>(buf.data(), buf.size()), false, ctx);
    canceller.join();
    if (n) {
      ASSERT_GT(*n, 0u);
      got.append(buf.data(), *n);
    } else {
      EXPECT_EQ(n.error().Message(), core::ErrCanceled().Message());
    }
  }
  ASSERT_TRUE(ch->SendEof());
  got += drain(*ch, 1000);
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
  EXPECT_TRUE(ch->WaitRemoteClosed(core::Context()));
  EXPECT_EQ(ch->ExitStatus(), 5);
  (void)client->Close();
}

}  // namespace
