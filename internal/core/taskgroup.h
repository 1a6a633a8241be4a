// A group of background tasks that can be cancelled and waited for as one.
// Each task runs on its own thread with a context derived from the group's;
// Close (and the destructor) cancels that context and joins every task, so no
// task outlives the group. Threads of finished tasks are joined as new tasks
// start, so a long-lived group holds only its running tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "internal/core/context.h"

namespace core {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread. Its context ends when the group closes or its
  // parent ends. Returns false, without running `fn`, once the group is closed.
  bool Go(std::function<void(const Context&)> fn);

  // Waits until every task started so far has returned, without cancelling.
  void Wait();
  // Cancels the group's context and joins every task; Go fails afterwards.
  // Safe to call more than once. A task must not close its own group.
  void Close();

  // The group's context: ends at Close or when the parent ends.
  const Context& Ctx() const;
  bool Closed() const;
  // Tasks started and not yet returned.
  std::size_t Running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace core
