// Byte streams and listeners of the forward runtime: TCP sockets and SSH
// channels behind one small interface, so the copy loop and the SOCKS5
// server do not care which side is which.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace ssh {
class Channel;
}

namespace tunnel {

// One connected byte stream. Read and Write may run on two threads at once;
// Close may come from any thread and ends both.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual core::Result<std::size_t> Read(std::span<char> buf) = 0;
  // All of `data`, or an error.
  virtual core::Status Write(std::span<const char> data) = 0;
  // Closes the sending side only, when the stream can; the reading side
  // stays open.
  virtual void CloseWrite() = 0;
  // Ends the stream: blocked reads and writes return. Idempotent.
  virtual void Close() = 0;
  // Waits, until `ctx` ends, for what Write accepted to have left, for
  // streams that queue writes (SSH channels); sockets return at once.
  virtual void Drain(const core::Context& ctx) { (void)ctx; }
};

// A stream over a connected TCP socket, which it owns.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd);
  ~SocketStream() override;
  core::Result<std::size_t> Read(std::span<char> buf) override;
  core::Status Write(std::span<const char> data) override;
  void CloseWrite() override;
  void Close() override;
  int fd() const { return fd_; }
  // Reads exactly buf.size() bytes before `deadline`.
  core::Status ReadFull(std::span<char> buf, std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// A stream over an SSH channel (direct-tcpip or forwarded-tcpip).
class ChannelStream : public Stream {
 public:
  explicit ChannelStream(std::shared_ptr<ssh::Channel> ch);
  ~ChannelStream() override;
  core::Result<std::size_t> Read(std::span<char> buf) override;
  core::Status Write(std::span<const char> data) override;
  void CloseWrite() override;
  void Close() override;
  void Drain(const core::Context& ctx) override;
  ssh::Channel& channel() const { return *ch_; }

 private:
  std::shared_ptr<ssh::Channel> ch_;
};

// Accepts connections until closed or broken.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual core::Result<std::unique_ptr<Stream>> Accept() = 0;
  // Ends Accept; idempotent.
  virtual void Close() = 0;
  // The address listened on, host:port with the port actually bound.
  virtual std::string Addr() const = 0;
};

// "host:port", the host in square brackets when it contains ":".
std::string JoinHostPort(std::string_view host, long long port);

// Listens on a local TCP address.
core::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, int port);

// Connects to host:port over TCP within `timeout`, or until `ctx` ends.
core::Result<std::unique_ptr<SocketStream>> DialTCP(const core::Context& ctx, const std::string& host, int port,
                                                    std::chrono::milliseconds timeout);

}  // namespace tunnel
