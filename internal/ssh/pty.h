// An interactive shell on a remote host as a plain byte connection for the
// terminal view: reads deliver the shell's output, writes send keystrokes and
// pastes (queued, in order, with back-pressure), resizes report the view's
// grid, and Close ends the shell.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/error.h"
#include "internal/ssh/connection.h"

namespace ssh {

inline constexpr const char* kPTYTerminal = "xterm-256color";
inline constexpr int kPTYDefaultColumns = 100;
inline constexpr int kPTYDefaultRows = 30;
inline constexpr std::size_t kPTYWriteQueue = 256;

// "pty session closed": writes after Close or after the shell has ended.
const core::Error& ErrPTYClosed();

class PTYConn {
 public:
  ~PTYConn();
  PTYConn(const PTYConn&) = delete;
  PTYConn& operator=(const PTYConn&) = delete;

  // The shell's output (standard output, then standard error once standard
  // output has ended); 0 at the end of the stream.
  core::Result<std::size_t> Read(std::span<char> buf);
  // Queues a copy of `data`; returns its length, or 0 and ErrPTYClosed once
  // the session is closed or the shell has exited. Blocks while 256 chunks
  // wait to be sent.
  core::Result<std::size_t> Write(std::span<const char> data);
  core::Result<std::size_t> Write(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
  core::Result<std::size_t> Write(const std::string& s) { return Write(std::span<const char>(s.data(), s.size())); }
  // A size of 0 or less is ignored.
  core::Status Resize(int cols, int rows);
  // As Resize; the pixel size is not passed on: libssh's window-change
  // carries the grid only.
  core::Status ResizePixels(int cols, int rows, int cellWidth, int cellHeight);
  // Idempotent: later calls return none.
  core::Status Close();

  Channel& channel() { return *session_; }

  // Why the initial directory was not typed ("初始目录包含控制字符，已忽略"),
  // or empty when it was typed or none was asked for.
  const std::string& InitialDirNotice() const { return initialDirNotice_; }

 private:
  friend core::Result<std::unique_ptr<PTYConn>> OpenPTYSession(const std::shared_ptr<Client>&, int, int,
                                                               const std::string&);
  explicit PTYConn(std::shared_ptr<Channel> session);
  void pumpWrites();
  bool shellEnded() const;

  std::shared_ptr<Channel> session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool stdoutDone_ = false;  // reader only
  std::thread pump_;
  std::string initialDirNotice_;
};

// Opens a session channel, asks for a pseudo-terminal ("xterm-256color"; a
// size below 1 becomes 100 by 30), starts the login shell and, when
// `initialDir` is neither empty nor "~", types "cd " + the shell-quoted
// directory + CR as the first input. A directory containing control
// characters is never typed: the shell starts in the home directory and
// InitialDirNotice says why.
core::Result<std::unique_ptr<PTYConn>> OpenPTYSession(const std::shared_ptr<Client>& client, int cols, int rows,
                                                      const std::string& initialDir);

// True for OpenPTYSession's error when the server refused the terminal or
// the shell on an open session channel (an SFTP-only account: ProFTPD's
// mod_sftp, sshd with "PermitTTY no"), as opposed to a failed connection.
bool IsTerminalRefused(const core::Error& err);

// `s` in single quotes for a POSIX shell; each ' becomes '\''.
std::string ShellQuote(std::string_view s);
// The bytes typed for an initial directory ("cd '<dir>'\r", with "./" before a
// relative directory starting with "-"), or an error for control characters.
core::Result<std::string> InitialDirCommand(std::string_view dir);

}  // namespace ssh
