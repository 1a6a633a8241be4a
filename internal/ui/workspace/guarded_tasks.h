// The Controller's background tasks: a task group whose tasks never take the
// program down. An exception a task lets out is caught on its thread and
// shown as an error toast; the task ends there.
#pragma once

#include <functional>

#include "internal/core/taskgroup.h"

namespace workspace {

class Controller;

class GuardedTasks : public core::TaskGroup {
 public:
  explicit GuardedTasks(Controller* owner) : owner_(owner) {}
  // Starts `fn` as core::TaskGroup::Go does, guarded.
  bool Go(std::function<void(const core::Context&)> fn);

 private:
  Controller* owner_;
};

}  // namespace workspace
