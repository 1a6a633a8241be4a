/*
 * Checks the proxy dialers byte for byte against a scripted peer on the loopback interface. Each
 * script step gives a request length and the reply to send once that many bytes have arrived. The
 * dialer runs on the test's thread while the peer answers on its own; received() then joins that
 * thread before the recorded requests are compared.
 */
#include "internal/ssh/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace ssh {
namespace {

// A one-shot proxy that records what the client sent and answers
// with the given bytes after each expected request length.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<std::pair<std::size_t, std::string>> script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back. Listening starts
    // before the thread does, so a client can connect as soon as the constructor returns.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // The 10 s limit keeps the join from hanging when a test never connects.
      if (poll(&p, 1, 10000) <= 0) return;
      int c = accept(fd_, nullptr, nullptr);
      for (auto& [want, reply] : script_) {
        std::string got(want, '\0');
        std::size_t off = 0;
        // TCP may deliver a request in pieces. If the client closes early, the shorter text is
        // recorded and the comparison fails.
        while (off < want) {
          ssize_t n = read(c, got.data() + off, want - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        received_.push_back(got.substr(0, off));
        (void)!write(c, reply.data(), reply.size());
      }
      close(c);
    });
  }
  ~ScriptedPeer() {
    // Joined first, because the thread still uses the listening socket.
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> received() {
    thread_.join();
    // An empty thread takes the joined one's place, so that a further call and the destructor can
    // join again.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::vector<std::pair<std::size_t, std::string>> script_;
  std::vector<std::string> received_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Takes ints so that values above 127, such as 0xff, can be listed without a narrowing error.
std::string b(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

// The request is 5 + 11 + 2 = 18 bytes: the name's length is 11 and 1f 90 is port 8080.
TEST(SOCKS5, ExactBytesWithAuthAndADomainName) {
  std::string connectReq = b({5, 1, 0, 3, 11}) + "example.org" + b({0x1f, 0x90});
  ScriptedPeer s(
      {{4, b({5, 2})}, {1 + 1 + 4 + 1 + 6, b({1, 0})}, {connectReq.size(), b({5, 0, 0, 1, 127, 0, 0, 1, 0, 22})}});
  auto fd = DialSOCKS5(core::Context(), "127.0.0.1", s.port(), "user", "secret", "example.org", 8080);
  ASSERT_TRUE(fd) << fd.error().Message();
  close(*fd);
  auto got = s.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], b({5, 2, 0, 2}));
  EXPECT_EQ(got[1], b({1, 4}) + "user" + b({6}) + "secret");
  EXPECT_EQ(got[2], connectReq);
}

TEST(SOCKS5, AddressesAndRefusals) {
  {
    std::string req = b({5, 1, 0, 1, 10, 1, 2, 3, 0, 22});
    // Code 5 in the second byte is the refusal that appears in the message below.
    ScriptedPeer s({{3, b({5, 0})}, {req.size(), b({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}});
    auto fd = DialSOCKS5(core::Context(), "127.0.0.1", s.port(), "", "", "10.1.2.3", 22);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Message(), "socks connect tcp 127.0.0.1:" + std::to_string(s.port()) +
                                        "->10.1.2.3:22: unknown error connection refused");
    auto got = s.received();
    EXPECT_EQ(got[0], b({5, 1, 0}));
    EXPECT_EQ(got[1], req);
  }
  {
    // The brackets of "[::1]" must be gone before parsing, or the host would be sent as a name
    // (type 3) and not as 16 address bytes (type 4).
    std::string req = b({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22});
    ScriptedPeer s({{3, b({5, 0})}, {req.size(), b({5, 0, 0, 4}) + std::string(16, '\0') + b({0, 22})}});
    auto fd = DialSOCKS5(core::Context(), "127.0.0.1", s.port(), "", "", "[::1]", 22);
    ASSERT_TRUE(fd) << fd.error().Message();
    close(*fd);
    EXPECT_EQ(s.received()[1], req);
  }
  {
    // One step is enough, since the dialer gives up before sending a CONNECT.
    ScriptedPeer s({{3, b({5, 0xff})}});
    auto fd = DialSOCKS5(core::Context(), "127.0.0.1", s.port(), "", "", "h", 22);
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().Message().find("no acceptable authentication methods"), std::string::npos);
  }
}

TEST(HTTPConnect, ReplyOtherThan200UsesTheStandardPhrase) {
  const std::string target = "10.0.0.7:2222";
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: Velmora/2.0.0\r\n\r\n";
  // The proxy's own wording, "Go away now", must not reach the error text.
  ScriptedPeer s({{req.size(), "HTTP/1.0 407 Go away now\r\nProxy-Authenticate: Basic\r\n\r\n"}});
  auto fd = DialHTTPConnect(core::Context(), "127.0.0.1", s.port(), "", "", target);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "HTTP CONNECT 代理返回 407 Proxy Authentication Required");
  EXPECT_EQ(s.received()[0], req);
}

TEST(HTTPStatusText, StandardPhrases) {
  EXPECT_EQ(HTTPStatusText(407), "Proxy Authentication Required");
  EXPECT_EQ(HTTPStatusText(403), "Forbidden");
  EXPECT_EQ(HTTPStatusText(502), "Bad Gateway");
  EXPECT_EQ(HTTPStatusText(299), "");
}

}  // namespace
}  // namespace ssh
