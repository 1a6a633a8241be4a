// Each test peer starts and answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "tests/support/peers.h"

namespace testsupport {
namespace {

// Checks that the sshd, SOCKS5 and HTTP CONNECT peers really serve clients, over plain loopback
// sockets. Both proxy helpers follow one path: connect, do the proxy handshake byte by byte, then
// read the start of the banner that the sshd behind the proxy sends first. Getting "SSH-2.0" back
// therefore proves the whole relay, while a failed step comes back as a different text that the
// tests can compare.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A peer that stays silent makes a read fail after five seconds instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// TCP may deliver a reply in pieces, so this loops until `want` bytes are in; end of stream, an
// error or the timeout gives a shorter string. It takes no byte beyond `want`, leaving those for
// the next read.
std::string readSome(int fd, size_t want) {
  std::string out;
  char buf[512];
  while (out.size() < want) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void sendAll(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }

TEST(Peers, SshdAcceptsKeyLogin) {
  SshdPeer sshd;
  std::string out;
  EXPECT_EQ(sshd.Ssh(kUser1, "echo ok-$(id -un)", &out), 0) << out << sshd.log();
  EXPECT_NE(out.find("ok-velmora-t1"), std::string::npos) << out;
}

TEST(Peers, TwoSshdsRunSideBySide) {
  SshdPeer a, b;
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.Ssh(kUser1, "true"), 0);
  EXPECT_EQ(b.Ssh(kUser2, "true"), 0);
}

// SOCKS5 CONNECT to the sshd port; the SSH banner proves the relay.
std::string socksBanner(int proxyPort, int targetPort, const std::string& user, const std::string& pass) {
  int fd = dial(proxyPort);
  if (fd < 0) return "no connect";
  if (user.empty()) {
    // The explicit length keeps the zero byte, which would otherwise end the literal.
    sendAll(fd, std::string("\x05\x01\x00", 3));
    if (readSome(fd, 2) != std::string("\x05\x00", 2)) return "method refused";
  } else {
    sendAll(fd, std::string("\x05\x01\x02", 3));
    if (readSome(fd, 2) != std::string("\x05\x02", 2)) return "method refused";
    // Each length is sent as a single byte, so user and password may have at most 255 bytes each.
    std::string auth = "\x01" + std::string(1, char(user.size())) + user + std::string(1, char(pass.size())) + pass;
    sendAll(fd, auth);
    if (readSome(fd, 2) != std::string("\x01\x00", 2)) return "auth refused";
  }
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes high byte first: 2222 is sent as 0x08 0xae.
  req.push_back(char(targetPort >> 8));
  req.push_back(char(targetPort & 0xff));
  sendAll(fd, req);
  // Four header bytes, an IPv4 address and a port make 10; the banner follows directly.
  std::string rep = readSome(fd, 10);
  if (rep.size() != 10 || rep[1] != 0) return "connect refused";
  std::string banner = readSome(fd, 7);
  close(fd);
  return banner;
}

TEST(Peers, SocksRelaysWithAndWithoutAuth) {
  SshdPeer sshd;
  SocksPeer open;
  EXPECT_EQ(socksBanner(open.port(), sshd.port(), "", ""), "SSH-2.0");
  SocksPeer guarded("puser", "ppass");
  EXPECT_EQ(socksBanner(guarded.port(), sshd.port(), "puser", "ppass"), "SSH-2.0");
  EXPECT_NE(socksBanner(guarded.port(), sshd.port(), "puser", "wrong"), "SSH-2.0");
}

std::string httpConnect(int proxyPort, int targetPort, const std::string& creds) {
  int fd = dial(proxyPort);
  if (fd < 0) return "no connect";
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(targetPort) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(targetPort) + "\r\n";
  if (!creds.empty()) req += "Proxy-Authorization: Basic " + core::Base64Encode(creds) + "\r\n";
  req += "\r\n";
  sendAll(fd, req);
  std::string head;
  // Reading single bytes stops exactly after the blank line, so the banner stays unread in the
  // socket.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head.push_back(c);
  if (head.find(" 200 ") == std::string::npos) {
    close(fd);
    // Without a line break, `find` gives npos and the whole head is returned.
    return head.substr(0, head.find("\r\n"));
  }
  std::string banner = readSome(fd, 7);
  close(fd);
  return banner;
}

TEST(Peers, HttpConnectRelaysWithAndWithoutAuth) {
  SshdPeer sshd;
  HttpConnectPeer open;
  EXPECT_EQ(httpConnect(open.port(), sshd.port(), ""), "SSH-2.0");
  HttpConnectPeer guarded("puser", "ppass");
  EXPECT_EQ(httpConnect(guarded.port(), sshd.port(), "puser:ppass"), "SSH-2.0");
  EXPECT_NE(httpConnect(guarded.port(), sshd.port(), "").find("407"), std::string::npos);
}

}  // namespace
}  // namespace testsupport
