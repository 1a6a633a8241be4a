// A function run in a forked copy of the test process, standing for a second
// program (the command line beside the desktop program) or for the same
// program under another environment. The child reports failure as text.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

class ForkedChild {
 public:
  // Forks and runs `fn` in the child, after Go() when `wait_for_go` is set.
  // `fn` returns the empty text on success, else what went wrong. Throws
  // std::runtime_error when the process cannot be made.
  explicit ForkedChild(std::function<std::string()> fn, bool wait_for_go = false);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // Lets a waiting child start.
  void Go();
  // The child's process id (-1 once waited for).
  pid_t pid() const { return pid_; }
  // Waits for the child; returns the empty text when `fn` succeeded, else its
  // text (or how the child ended).
  std::string Wait();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int report_ = -1;
};

}  // namespace testsupport
