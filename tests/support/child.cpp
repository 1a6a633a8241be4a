/*
 * Runs a function in a forked child and brings its error text back through a pipe. A second pipe
 * holds a waiting child until Go writes one byte. Wait calls Go itself, reads the report to its
 * end and then reaps the child; the destructor does the same when the caller has not waited.
 */
#include "tests/support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

ForkedChild::ForkedChild(std::function<std::string()> fn, bool wait_for_go) {
  int go[2];
  int report[2];
  if (::pipe(go) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(report) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(go[1]);
    ::close(report[0]);
    char b;
    if (wait_for_go && ::read(go[0], &b, 1) != 1) ::_exit(3);
    const std::string err = fn();
    if (err.empty()) ::_exit(0);
    for (std::size_t off = 0; off < err.size();) {
      const ssize_t n = ::write(report[1], err.data() + off, err.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(1);
  }
  ::close(go[0]);
  ::close(report[1]);
  go_ = go[1];
  report_ = report[0];
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) (void)Wait();
}

void ForkedChild::Go() {
  if (go_ < 0) return;
  (void)!::write(go_, "x", 1);
  ::close(go_);
  go_ = -1;
}

std::string ForkedChild::Wait() {
  if (pid_ <= 0) return "child already waited for";
  Go();
  std::string text;
  char buf[512];
  // Reading to the end comes before waitpid: a child whose text exceeds the pipe's buffer would
  // block in write and never exit while the parent waited for it.
  for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report_);
  report_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (!text.empty()) return text;
  if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  return "child exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace testsupport
