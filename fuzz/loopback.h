// A peer on 127.0.0.1 for the fuzz targets whose parser reads from a socket:
// every connection gets the bytes last set with Answer. In HTTP mode the
// request head (and a Content-Length body) is read first; in raw mode the
// answer is written at once. The peer then closes its sending side and reads
// until the client hangs up, so the client always sees the whole answer and
// then the end of the stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace fuzzpeer {

class LoopbackPeer {
 public:
  explicit LoopbackPeer(bool http) : http_(http) {
    ::signal(SIGPIPE, SIG_IGN);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  int Port() const { return port_; }

  void Answer(std::string bytes) {
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (http_) readRequest(fd);
      std::string reply;
      {
        std::lock_guard lock(mu_);
        reply = answer_;
      }
      for (std::size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += std::size_t(n);
      }
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  // Reads up to the end of the request head and then Content-Length bytes.
  static void readRequest(int fd) {
    std::string got;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, std::size_t(n));
      headEnd = got.find("\r\n\r\n");
    }
    std::size_t want = 0;
    for (std::size_t p = 0; p < headEnd;) {
      std::size_t e = got.find("\r\n", p);
      std::string line = got.substr(p, e - p);
      for (auto& ch : line) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        if (ch == ':') break;
      }
      if (line.rfind("content-length:", 0) == 0) want = std::strtoul(line.c_str() + 15, nullptr, 10);
      p = e + 2;
    }
    std::size_t have = got.size() - headEnd - 4;
    while (have < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      have += std::size_t(n);
    }
  }

  bool http_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

// An HTTP/1.1 answer with the given status, content type and body, closing
// the connection after it.
inline std::string HTTPAnswer(int status, const std::string& contentType, const std::string& body,
                              const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" +
         body;
}

}  // namespace fuzzpeer
