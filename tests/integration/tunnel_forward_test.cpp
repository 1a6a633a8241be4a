// Port forwards over a real OpenSSH sshd: local, remote and dynamic (SOCKS5)
// rules, the SOCKS5 replies byte by byte, stopping, lost connections and many
// connections at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/tunnel/manager.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::SshdPeer;

using testsupport::Dial;

// Opens a blocking TCP connection to a numeric address and returns the descriptor, which the
// caller closes, or -1. A colon in the host selects IPv6, since a dotted IPv4 address holds none.
// Names are not resolved: inet_pton takes literals only.
int Connect(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // A read gives up after 30 s of silence, so a forward that never closes makes ReadAll return
  // what has come so far and the comparison fail, instead of hanging the test.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send() may take just part of the data, so the loop goes on from the offset. MSG_NOSIGNAL turns a
// closed peer into a false return; a SIGPIPE would end the whole test process.
bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until EOF (or `want` bytes when given).
std::string ReadAll(int fd, size_t want = std::string::npos) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    // The request is capped at what is still wanted, so bytes past `want` stay in the socket for
    // the next call. The SOCKS cases depend on it: they read a 12-byte reply first and the echoed
    // data afterwards.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    // End of stream, a reset and the receive timeout all end the loop alike; the caller sees only
    // which bytes arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The same seed gives the same bytes on each run, so a payload that fails can be produced again.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// An echo server on 127.0.0.1: echoes until the client half-closes, then
// sends "<bye>" and closes.
class EchoServer {
 public:
  // One thread accepts, and each connection gets a detached thread, so a slow client does not hold
  // up the others. Those threads capture the descriptor and not `this`, which lets them outlive
  // the server object.
  EchoServer() {
    fd_ = testsupport::ListenLoopback(256, &port_, "echo server");
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        std::thread([c] {
          char buf[32768];
          for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (!SendAll(c, std::string(buf, static_cast<size_t>(n)))) break;
          }
          // Reached when the client's end of stream, or an error, ends the loop. Its arrival at
          // the client shows that the half-close crossed the forward and that the way back was
          // still open.
          SendAll(c, "<bye>");
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // Shutting the listening socket down makes the blocked accept fail, which ends the accept
    // thread. The descriptor is closed after the join, so the thread cannot call accept on a
    // number that has been reused.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  int port_;
  // Raised by the accept thread while tests read it from theirs, hence atomic.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Round trip through a forward: data out, half-close, everything back.
void ExpectEcho(const std::string& host, int port, const std::string& data) {
  int fd = Connect(host, port);
  ASSERT_GE(fd, 0) << "cannot connect to " << host << ":" << port;
  // Writing runs beside reading because the echo comes back while data is still going out. If one
  // thread sent some megabytes before reading, full buffers in both directions could block both
  // ends.
  std::thread writer([&] {
    SendAll(fd, data);
    shutdown(fd, SHUT_WR);
  });
  std::string got = ReadAll(fd);
  writer.join();
  close(fd);
  // The 5 is the length of "<bye>". The size is compared on its own so that a failure shows two
  // numbers; the content check below prints no megabytes of random bytes.
  EXPECT_EQ(got.size(), data.size() + 5);
  EXPECT_TRUE(got == data + "<bye>") << "echo through " << host << ":" << port << " differs";
}

// A started rule, or the reason it did not start.
testing::AssertionResult Started(const core::Status& st) {
  if (st) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the rule did not start: " << st.error().Message();
}

// True once nothing accepts on 127.0.0.1:port (within 5 s).
bool NobodyListens(int port) {
  // 100 tries with pauses of 50 ms make up the 5 s. Each probe that succeeds is a real connection
  // to whatever listens there, closed at once.
  for (int i = 0; i < 100; ++i) {
    int fd = Connect("127.0.0.1", port);
    if (fd < 0) return true;
    close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The target is the loopback address as seen from the end that dials it: the SSH server for "L",
// this process for "R". A "D" rule leaves the target port at 0, since each SOCKS request names its
// own target.
core::PortForwardRule Rule(const std::string& id, const std::string& kind, int bindPort, int targetPort = 0,
                           const std::string& bindAddr = "") {
  core::PortForwardRule r;
  r.ID = id;
  r.Kind = kind;
  r.BindAddr = bindAddr;
  r.BindPort = bindPort;
  r.TargetHost = "127.0.0.1";
  r.TargetPort = targetPort;
  return r;
}

// Stats until `pred` holds or 10 s passed.
template <typename P>
ForwardStats WaitStats(Manager& m, const std::string& id, P pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  ForwardStats s = m.Stats(id);
  // On a timeout the last snapshot is returned although `pred` does not hold, so callers still
  // have to check the field they waited for.
  while (!pred(s) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    s = m.Stats(id);
  }
  return s;
}

// The tests of this fixture share one sshd, while each dials its own connection and has its own
// Manager, so no rule carries over. The pointer is static because GoogleTest makes a new fixture
// object for each test.
class TunnelOnSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new SshdPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static SshdPeer* peer_;
};
SshdPeer* TunnelOnSshd::peer_ = nullptr;

TEST_F(TunnelOnSshd, LocalForwardCarriesAnEchoServerWithHalfClose) {
  EchoServer echo;
  auto client = Dial(*peer_);
  Manager m;
  const int port = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("l1", "L", port, echo.port()))));
  auto st = m.Stats("l1");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.listenAddr, "127.0.0.1:" + std::to_string(port));  // empty bind address
  EXPECT_EQ(st.lastError, "");

  ExpectEcho("127.0.0.1", port, "hello through ssh");
  ExpectEcho("127.0.0.1", port, RandomBytes(3 << 20, 1));

  // Starting it again on the same client opens nothing new.
  ASSERT_TRUE(Started(m.Start(client, Rule("l1", "L", FreePort(), echo.port()))));
  // The repeated start named another free port; the unchanged address shows that the running rule
  // was kept and the new port ignored.
  EXPECT_EQ(m.Stats("l1").listenAddr, st.listenAddr);
  // On another client it is refused.
  auto other = Dial(*peer_);
  auto refused = m.Start(other, Rule("l1", "L", port, echo.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "规则已由另一条 SSH 连接运行");
  // Without a client the start fails with a message and does not crash.
  EXPECT_FALSE(m.Start(nullptr, Rule("x", "L", port)));
  EXPECT_EQ(m.Start(nullptr, Rule("x", "L", port)).error().Message(), "未关联活跃 SSH 连接");

  // A connection can still be winding up when the client has seen its end, so the byte total is
  // read after the count has dropped to zero.
  st = WaitStats(m, "l1", [](const ForwardStats& s) { return s.conns == 0; });
  // Both directions count. The greeting has 17 bytes and the random block 3145728, each carried
  // twice, and each of the two connections adds 5 bytes of "<bye>": 2 * 3145745 + 10 = 6291500.
  EXPECT_EQ(st.totalBytes, static_cast<std::int64_t>(2 * (17 + (3 << 20)) + 10));
  EXPECT_EQ(st.conns, 0);

  // The rate changes at most twice a second.
  std::this_thread::sleep_for(600ms);
  // After 600 ms the half second is over and this call may compute a new rate. The next one comes
  // 200 ms later, within the same half second, and must repeat it.
  auto r1 = m.Stats("l1");
  std::this_thread::sleep_for(200ms);
  auto r2 = m.Stats("l1");
  EXPECT_EQ(r1.bps, r2.bps);

  m.Stop("l1");
  EXPECT_FALSE(m.Stats("l1").running);
  EXPECT_TRUE(NobodyListens(port)) << "listener still open after Stop";
  client->Close();
  other->Close();
}

// A forwarded client that vanishes (reset) while its target keeps sending:
// the connection ends within the few seconds the far side gets to drain,
// and the target's connection is closed too.
TEST_F(TunnelOnSshd, AResetClientEndsItsConnectionWhileTheTargetStillSends) {
  int port = 0;
  int lfd = testsupport::ListenLoopback(4, &port, "streaming server");
  std::atomic<bool> targetEnded{false};
  // This server never reads. It sends until a send fails, so targetEnded turns true only once its
  // connection has been closed from the other side.
  std::thread server([&] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    const std::string chunk(65536, 'x');
    while (SendAll(c, chunk)) {
    }
    targetEnded = true;
    close(c);
  });
  auto client = Dial(*peer_);
  Manager m;
  const int bind = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("rst", "L", bind, port))));
  int fd = Connect("127.0.0.1", bind);
  ASSERT_GE(fd, 0);
  // Reading 1 MiB first proves that the stream is running and gives the lower bound for totalBytes
  // checked below.
  EXPECT_EQ(ReadAll(fd, 1 << 20).size(), std::size_t{1} << 20);
  // Linger switched on with zero seconds makes close() abort the connection. A plain close can
  // send a FIN, which the forward could not tell from a half-close.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);  // sends a reset

  auto until = std::chrono::steady_clock::now() + 60s;  // a hang guard; it takes about 5 s
  // Both ends are awaited: the connection count covers the manager's side, targetEnded the
  // target's.
  while ((m.Stats("rst").conns != 0 || !targetEnded) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(m.Stats("rst").conns, 0);
  EXPECT_TRUE(targetEnded) << "the target's connection stayed open";
  EXPECT_GE(m.Stats("rst").totalBytes, std::int64_t{1} << 20);
  m.Stop("rst");
  // Also wakes the server thread should it still be in accept, so the join cannot hang there.
  shutdown(lfd, SHUT_RDWR);
  server.join();
  close(lfd);
  client->Close();
}

TEST_F(TunnelOnSshd, ListenErrorsAndUnknownKinds) {
  auto client = Dial(*peer_);
  Manager m;
  const int port = FreePort();
  // Kinds are matched exactly, so the lower-case "l" is unknown. The caller gets the bare message,
  // while Stats keeps it under the rule's id with the port put in front, although nothing runs.
  auto bad = m.Start(client, Rule("k", "l", port, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "未知转发类型: l");
  auto st = m.Stats("k");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.lastError, "端口 :" + std::to_string(port) + " 监听失败：未知转发类型: l");

  // A port already in use.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  auto busy = m.Start(client, Rule("k", "L", port, 1));
  ASSERT_FALSE(busy);
  st = m.Stats("k");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.lastError, "端口 :" + std::to_string(port) + " 监听失败：" + busy.error().Message());
  EXPECT_NE(busy.error().Message().find("in use"), std::string::npos) << busy.error().Message();
  close(blocker);
  // A later successful start clears it.
  ASSERT_TRUE(Started(m.Start(client, Rule("k", "L", port, 1))));
  EXPECT_EQ(m.Stats("k").lastError, "");
  EXPECT_TRUE(m.Stats("k").running);

  // An unreachable target only closes the accepted connection.
  int fd = Connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), "");
  close(fd);
  // A failed dial belongs to the one connection, not to the rule, which goes on listening with an
  // empty lastError.
  EXPECT_TRUE(m.Stats("k").running);
  EXPECT_EQ(m.Stats("k").lastError, "");

  // ::1 is written in brackets.
  const int p6 = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("v6", "L", p6, 1, "::1"))));
  EXPECT_EQ(m.Stats("v6").listenAddr, "[::1]:" + std::to_string(p6));
  fd = Connect("::1", p6);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  m.StopAll();
  EXPECT_FALSE(m.Stats("k").running);
  client->Close();
}

TEST_F(TunnelOnSshd, RemoteForwardReachesALocalServer) {
  EchoServer echo;
  auto client = Dial(*peer_);
  Manager m;
  const int port = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("r1", "R", port, echo.port()))));
  auto st = m.Stats("r1");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.listenAddr, "127.0.0.1:" + std::to_string(port));
  // The listener belongs to the sshd process, so it is checked from outside and not only through
  // the rule's own report.
  ASSERT_TRUE(testsupport::WaitForPort(port, 5000)) << "the server does not listen on " << port;

  ExpectEcho("127.0.0.1", port, "remote hello");
  ExpectEcho("127.0.0.1", port, RandomBytes(2 << 20, 2));
  // Two connections at once.
  std::thread t1([&] { ExpectEcho("127.0.0.1", port, RandomBytes(500000, 3)); });
  ExpectEcho("127.0.0.1", port, RandomBytes(500000, 4));
  t1.join();
  st = WaitStats(m, "r1", [](const ForwardStats& s) { return s.conns == 0; });
  // Just a lower bound: the 2 MiB echo alone counts 4194304 bytes over its two directions, and the
  // other connections lift the sum above that.
  EXPECT_GT(st.totalBytes, 2 * (2 << 20));

  // A second remote rule on the same connection.
  EchoServer echo2;
  const int port2 = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("r2", "R", port2, echo2.port()))));
  ExpectEcho("127.0.0.1", port2, "second");
  ExpectEcho("127.0.0.1", port, "first");
  // Both remote rules share one SSH connection. A single accept here shows that "first" went to
  // the other server, so incoming channels are matched to their own rule.
  EXPECT_EQ(echo2.accepted(), 1);

  // Stop cancels the server's listener.
  m.Stop("r1");
  EXPECT_TRUE(NobodyListens(port)) << "the server still listens after Stop";
  ExpectEcho("127.0.0.1", port2, "still there");

  // Stop racing a remote Start: the start either wins or returns the
  // standard cancellation error, and no listener stays on the server.
  int canceled = 0;
  for (int i = 0; i < 8; ++i) {
    // A new port each round keeps a listener left over from one round from deciding the next.
    const int racePort = FreePort();
    core::Status started = core::Ok();
    std::thread starter([&] { started = m.Start(client, Rule("race", "R", racePort, echo.port())); });
    // The delay grows from 0 to 2100 microseconds in steps of 300, so Stop meets the start at
    // different stages.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
    m.Stop("race");
    starter.join();
    if (!started) {
      EXPECT_TRUE(core::Is(started.error(), core::ErrCanceled())) << started.error().Message();
      ++canceled;
    }
    // If the start won, its rule may still be running. Stopping once more makes the checks below
    // hold for either outcome.
    m.Stop("race");
    EXPECT_FALSE(m.Stats("race").running);
    EXPECT_EQ(m.Stats("race").lastError, "");
    EXPECT_TRUE(NobodyListens(racePort)) << "a late remote listener stayed open";
  }
  // Printed and not asserted, since the number of wins depends on timing.
  std::printf("stop won the race %d of 8 times\n", canceled);

  // Remote listens and cancels share libssh's one global-request slot with
  // keep-alives: with keep-alives running they still get their own replies.
  client->StartKeepAlive(1s);
  for (int i = 0; i < 5; ++i) {
    // A port picked free here can meanwhile become the source port of some
    // connection, and sshd then rightly refuses it: try another one.
    int kp = 0;
    // Begins as a failure so that the loop condition lets the first attempt run; the loop ends at
    // the first success or after three tries.
    core::Status started = core::Fail("not started");
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      kp = FreePort();
      started = m.Start(client, Rule("ka", "R", kp, echo.port()));
    }
    ASSERT_TRUE(started) << "round " << i << ": " << started.error().Message() << "\n" << peer_->log();
    EXPECT_EQ(m.Stats("ka").listenAddr, "127.0.0.1:" + std::to_string(kp));
    ExpectEcho("127.0.0.1", kp, "keep-alive round " + std::to_string(i));
    m.Stop("ka");
    EXPECT_TRUE(NobodyListens(kp));
    // Pauses of 0, 230, 460, 690 and 920 ms shift the rounds against the 1 s keep-alive. Together
    // they last 2.3 s, which leaves time for keep-alives to be sent before their count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(230 * i));
  }
  EXPECT_GT(client->KeepAlivesSent(), 0);

  // The server refuses a port it cannot bind (in use by our echo server).
  auto busy = m.Start(client, Rule("r3", "R", echo.port(), echo.port()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(m.Stats("r3").lastError, "端口 :" + std::to_string(echo.port()) + " 监听失败：" + busy.error().Message());
  m.StopAll();
  client->Close();
}

TEST_F(TunnelOnSshd, DynamicForwardCarriesCurl) {
  httplib::Server http;
  http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi from the far side", "text/plain");
  });
  const int httpPort = http.bind_to_any_port("127.0.0.1");
  std::thread ht([&] { http.listen_after_bind(); });
  auto client = Dial(*peer_);
  Manager m;
  const int port = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("d1", "D", port))));
  std::string out;
  // With --socks5-hostname curl hands the name to the proxy, so "localhost" is looked up on the
  // far side. Plain --socks5, used in the second call, sends an address; the two calls cover both
  // request forms.
  int rc = testsupport::RunCommand("curl -sS --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(port) +
                                       " http://localhost:" + std::to_string(httpPort) + "/hello",
                                   &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "hi from the far side");
  rc = testsupport::RunCommand("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(port) +
                                   " http://127.0.0.1:" + std::to_string(httpPort) + "/hello",
                               &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "hi from the far side");
  EXPECT_GT(m.Stats("d1").totalBytes, 0);
  http.stop();
  ht.join();
  m.StopAll();
  client->Close();
}

// Takes ints so that values above 127, such as 0xff or half of a port number, can stand in the
// braces without a cast.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST_F(TunnelOnSshd, Socks5RepliesByteForByte) {
  EchoServer echo;
  auto client = Dial(*peer_);
  Manager m;
  const int port = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("d", "D", port))));
  const std::string succeeded = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

  {  // only user name and password offered
    int fd = Connect("127.0.0.1", port);
    SendAll(fd, Bytes({5, 1, 2}));
    // Method 2 is user name and password. Without method 0, no authentication, on offer the answer
    // is 0xff, no acceptable method, and the connection ends.
    EXPECT_EQ(ReadAll(fd), Bytes({5, 0xff}));
    close(fd);
  }
  {  // UDP ASSOCIATE
    int fd = Connect("127.0.0.1", port);
    SendAll(fd, Bytes({5, 2, 2, 0}));
    // Reading exactly two bytes checks the method reply before the request goes out. Later cases
    // send greeting and request together, which also tests that bytes arriving early are not lost.
    EXPECT_EQ(ReadAll(fd, 2), Bytes({5, 0}));
    SendAll(fd, Bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 53}));
    // Code 7 means command not supported; the request asked for command 3.
    EXPECT_EQ(ReadAll(fd), Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    close(fd);
  }
  {  // a wrong version in the request
    int fd = Connect("127.0.0.1", port);
    // The first three bytes are the greeting; the request after them begins with version 4. The
    // method reply and the refusal with code 7 then arrive as one stream of 12 bytes.
    SendAll(fd, Bytes({5, 1, 0, 4, 1, 0, 1}));
    EXPECT_EQ(ReadAll(fd), Bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    close(fd);
  }
  {  // an unknown address type: dropped without a reply
    int fd = Connect("127.0.0.1", port);
    // After the greeting comes a request with address type 9. The method reply is therefore the
    // only thing the client sees.
    SendAll(fd, Bytes({5, 1, 0, 5, 1, 0, 9, 1}));
    EXPECT_EQ(ReadAll(fd), Bytes({5, 0}));
    close(fd);
  }
  {  // SOCKS4: no reply at all
    int fd = Connect("127.0.0.1", port);
    SendAll(fd, Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}));
    EXPECT_EQ(ReadAll(fd), "");
    close(fd);
  }
  {  // connection refused by the far side
    const int closed = FreePort();
    int fd = Connect("127.0.0.1", port);
    // The port goes out high byte first: 8080 would be sent as 31, 144. Code 5 in the reply means
    // connection refused.
    SendAll(fd, Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, closed >> 8, closed & 0xff}));
    EXPECT_EQ(ReadAll(fd), Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    close(fd);
  }
  {  // success by IPv4 address, then data both ways
    int fd = Connect("127.0.0.1", port);
    SendAll(fd, Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
    EXPECT_EQ(ReadAll(fd, 12), Bytes({5, 0}) + succeeded);
    SendAll(fd, "ping");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadAll(fd), "ping<bye>");
    close(fd);
  }
  {  // success by host name, resolved by the SSH server
    int fd = Connect("127.0.0.1", port);
    // Address type 3 is followed by a length byte, 9 for "localhost", then the name and the port.
    std::string req = Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({echo.port() >> 8, echo.port() & 0xff});
    SendAll(fd, Bytes({5, 1, 0}) + req);
    EXPECT_EQ(ReadAll(fd, 12), Bytes({5, 0}) + succeeded);
    SendAll(fd, "by name");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadAll(fd), "by name<bye>");
    close(fd);
  }
  m.StopAll();
  client->Close();
}

TEST_F(TunnelOnSshd, IdleSocksClientIsDroppedAfter15Seconds) {
  auto client = Dial(*peer_);
  Manager m;
  const int port = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("idle", "D", port))));
  int fd = Connect("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // The 30 s timeout set by Connect would also end the read with an empty text. At 60 s it lies
  // beyond the 45 s bound, so an end within the bounds comes from the forward.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(fd), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  close(fd);
  // The clock starts after the connect, when the forward may already be counting, so the lower
  // bound is a second short of 15. The upper one leaves room for a busy machine.
  EXPECT_GE(waited, 14s);
  EXPECT_LT(waited, 45s);
  EXPECT_EQ(WaitStats(m, "idle", [](const ForwardStats& s) { return s.conns == 0; }).conns, 0);
  m.StopAll();
  client->Close();
}

// The sshd processes serving connections: children of the listening daemon.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for names such as "self", which leaves just the process folders. A process that
    // ends meanwhile yields an empty text and is skipped as well.
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The command name in parentheses may itself hold spaces or brackets, so the fields are read
    // after the last ")". From "7 (a) b) S 3" the scan takes state S and parent 3.
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (sscanf(stat.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
  }
  closedir(d);
  return out;
}

TEST(TunnelLostConnection, EveryRuleOfTheClientStopsWithTheReason) {
  SshdPeer peer;  // its own daemon: this test kills the connection's server process
  EchoServer echo;
  auto client = Dial(peer);
  Manager m;
  // As the workspace does when a connection ends.
  client->AddEndHook([&m, c = client.get()] { m.StopClient(c); });
  const int lp = FreePort(), rp = FreePort(), dp = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("L", "L", lp, echo.port()))));
  ASSERT_TRUE(Started(m.Start(client, Rule("R", "R", rp, echo.port()))));
  ASSERT_TRUE(Started(m.Start(client, Rule("D", "D", dp))));
  ExpectEcho("127.0.0.1", lp, "before");
  ExpectEcho("127.0.0.1", rp, "before");

  // A connection in flight when the link dies.
  int live = Connect("127.0.0.1", lp);
  ASSERT_GE(live, 0);
  SendAll(live, "x");
  EXPECT_EQ(ReadAll(live, 1), "x");

  // Every process serving the connection (monitor and session children).
  std::vector<pid_t> serving = ChildrenOf(peer.process().pid());
  ASSERT_FALSE(serving.empty()) << "no sshd child process found";
  // The list grows while it is walked, so children of children are found at any depth. An index
  // stays valid when push_back moves the elements; an iterator would not.
  for (size_t i = 0; i < serving.size(); ++i) {
    for (pid_t c : ChildrenOf(serving[i])) serving.push_back(c);
  }
  // SIGKILL leaves no time for an orderly SSH disconnect, so the client sees the link break. The
  // listening daemon is not in the list and lives on.
  for (pid_t p : serving) kill(p, SIGKILL);

  for (const char* id : {"L", "R", "D"}) {
    auto st = WaitStats(m, id, [](const ForwardStats& s) { return !s.running; });
    EXPECT_FALSE(st.running) << id;
    EXPECT_EQ(st.lastError, "SSH 连接已断开") << id;
  }
  EXPECT_EQ(ReadAll(live), "");  // the forwarded connection was closed
  close(live);
  EXPECT_TRUE(NobodyListens(lp));  // stopping is asynchronous
  // StopAll keeps the reasons; Stop clears one.
  m.StopAll();
  EXPECT_EQ(m.Stats("L").lastError, "SSH 连接已断开");
  m.Stop("L");
  EXPECT_EQ(m.Stats("L").lastError, "");
}

TEST_F(TunnelOnSshd, HundredConcurrentConnectionsOnOneRule) {
  EchoServer echo;
  auto client = Dial(*peer_);
  Manager m;
  const int port = FreePort();
  ASSERT_TRUE(Started(m.Start(client, Rule("many", "L", port, echo.port()))));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&, i] {
      // Each connection has its own length and seed, 65536 + i bytes from seed 100 + i, so data
      // mixed up between connections shows as a mismatch.
      std::string data = RandomBytes(64 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(100 + i));
      int fd = Connect("127.0.0.1", port);
      // A failed connect just leaves `ok` short of 100, which the main thread reports after the
      // join.
      if (fd < 0) return;
      std::thread w([&] {
        SendAll(fd, data);
        shutdown(fd, SHUT_WR);
      });
      std::string got = ReadAll(fd);
      w.join();
      close(fd);
      if (got == data + "<bye>") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
  // Exactly one target connection per client: none shared, none opened twice.
  EXPECT_EQ(echo.accepted(), 100);
  EXPECT_EQ(WaitStats(m, "many", [](const ForwardStats& s) { return s.conns == 0; }).conns, 0);
  m.StopAll();
  client->Close();
}

}  // namespace
}  // namespace tunnel
