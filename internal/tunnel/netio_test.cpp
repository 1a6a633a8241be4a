/*
 * Tests the socket half of the stream layer over real loopback connections: address text,
 * half-close, waking blocked calls, error texts and read deadlines. Listeners ask for port 0 and
 * the tests read the chosen port back from Addr, so they need no fixed free port. The IPv6
 * loopback must be available too.
 */
#include "internal/tunnel/netio.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// Searches from the right because an IPv6 host has colons of its own: "[::1]:1080" gives 1080.
int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(NetIO, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 22), "127.0.0.1:22");
  EXPECT_EQ(JoinHostPort("::1", 1080), "[::1]:1080");
  EXPECT_EQ(JoinHostPort("db.internal", 0), "db.internal:0");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
}

TEST(NetIO, ListenDialAndHalfClose) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto l = ListenTCP(host, 0);
    ASSERT_TRUE(l) << l.error().Message();
    const std::string addr = (*l)->Addr();
    const std::string prefix = JoinHostPort(host, 0);
    EXPECT_TRUE(addr.starts_with(prefix.substr(0, prefix.size() - 1))) << addr;
    const int port = portOf(addr);
    ASSERT_GT(port, 0);

    // The kernel completes the connection in the listen queue, so dialling before Accept works on
    // a single thread.
    auto c = DialTCP(core::Context::Background(), host, port, 5s);
    ASSERT_TRUE(c) << c.error().Message();
    auto s = (*l)->Accept();
    ASSERT_TRUE(s);
    ASSERT_TRUE((*c)->Write(std::string_view("ping")));
    (*c)->CloseWrite();
    char buf[16];
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "ping");
    EXPECT_EQ(*(*s)->Read(buf), 0u);                     // the half-close arrives as the end
    ASSERT_TRUE((*s)->Write(std::string_view("pong")));  // the other way still works
    n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "pong");
  }
}

TEST(NetIO, CloseEndsBlockedReadsAndAccepts) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto c = DialTCP(core::Context::Background(), "127.0.0.1", portOf((*l)->Addr()), 5s);
  ASSERT_TRUE(c);
  std::thread closer([&] {
    // Gives the Read below time to block first; the checks also hold if the close wins.
    std::this_thread::sleep_for(100ms);
    (*c)->Close();
    (*l)->Close();
  });
  char buf[8];
  auto r = (*c)->Read(buf);
  // A local shutdown may show up as the end of the stream or as an error, and either will do.
  EXPECT_TRUE(!r || *r == 0);
  (void)(*l)->Accept();  // the queued connection, if any
  // With the dialled connection out of the queue, only the Close can end this call.
  auto a = (*l)->Accept();
  EXPECT_FALSE(a);
  closer.join();
  (*c)->Close();  // idempotent
}

TEST(NetIO, ListenAndDialErrors) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const int port = portOf((*l)->Addr());
  // Shows that SO_REUSEADDR does not let two live listeners share a port.
  auto busy = ListenTCP("127.0.0.1", port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");

  (*l)->Close();
  // Destroying the listener releases the port, so the next dial is refused.
  l->reset();
  auto refused = DialTCP(core::Context::Background(), "127.0.0.1", port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // The context is already cancelled, so DialTCP returns before any lookup or connect.
  auto canceled = DialTCP(ctx, "127.0.0.1", port, 5s);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(core::Is(canceled.error(), core::ErrCanceled()));
}

TEST(NetIO, ReadFullHonoursItsDeadline) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto c = DialTCP(core::Context::Background(), "127.0.0.1", portOf((*l)->Addr()), 5s);
  ASSERT_TRUE(c);
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  auto* sock = dynamic_cast<SocketStream*>(s->get());
  ASSERT_NE(sock, nullptr);
  ASSERT_TRUE((*c)->Write(std::string_view("ab")));
  char buf[4];
  const auto start = std::chrono::steady_clock::now();
  // Only two of the four bytes are there, so the call must wait out its 300 ms.
  auto r = sock->ReadFull(buf, start + 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read: i/o timeout");
  // The 10 ms of slack allows for the wait being rounded down to whole milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  ASSERT_TRUE((*c)->Write(std::string_view("cdef")));
  // The failed call consumed "ab", so the two bytes read now are "cd", and the stream is still
  // usable after a timeout.
  ASSERT_TRUE(sock->ReadFull(std::span<char>(buf, 2), std::chrono::steady_clock::now() + 5s));
}

}  // namespace
}  // namespace tunnel
