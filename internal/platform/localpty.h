// The user's shell in a Unix pseudo-terminal: started (posix_spawn) in a
// chosen directory, read without blocking the caller longer than asked,
// resized with TIOCSWINSZ and closed in order (SIGHUP to the shell's process
// group, a short wait, SIGKILL, then the child is reaped).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace platform {

struct LocalPTYOptions {
  // Program to run; empty means DefaultShell(). Started as a login shell
  // ("-" before its base name in argv[0]) unless Args is given.
  std::string Shell;
  std::vector<std::string> Args;
  // Working directory; empty or missing falls back to the home directory.
  std::string Dir;
  int Cols = 80, Rows = 24;
  // Extra "NAME=value" entries on top of the inherited environment.
  std::vector<std::string> Env;
};

// $SHELL when it names an executable, else the passwd entry, else /bin/sh.
std::string DefaultShell();
// $HOME, else the passwd entry's home, else "/".
std::string HomeDirectory();

class LocalPTY {
 public:
  static core::Result<std::unique_ptr<LocalPTY>> Start(const LocalPTYOptions& opts);
  ~LocalPTY();
  LocalPTY(const LocalPTY&) = delete;
  LocalPTY& operator=(const LocalPTY&) = delete;

  // Waits until output arrives, the shell ends or Close is called; returns the
  // byte count, 0 at the end of the stream (shell exited or closed).
  core::Result<std::size_t> Read(std::span<char> buf);
  // As Read, but waits at most `timeoutMs` (0: only takes what is there) and
  // returns an empty optional when nothing arrived in time.
  core::Result<std::optional<std::size_t>> ReadFor(std::span<char> buf, int timeoutMs);
  // Writes all of `data` (waiting while the terminal's input buffer is full).
  core::Result<std::size_t> Write(std::span<const char> data);
  core::Status Resize(int cols, int rows);
  // Idempotent. Hangs up the shell, waits up to 1.5 s for it to leave, kills
  // what is left and reaps the child.
  core::Status Close();

  pid_t Pid() const { return pid_; }
  // The shell's wait status once it has been reaped.
  std::optional<int> ExitStatus();

 private:
  LocalPTY() = default;
  bool reap(bool block);

  int master_ = -1;
  int wakeR_ = -1, wakeW_ = -1;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
  bool reaped_ = false;
  int status_ = 0;
  // The last read emptied the terminal's buffer (the reading thread's).
  bool drained_ = false;
};

}  // namespace platform
