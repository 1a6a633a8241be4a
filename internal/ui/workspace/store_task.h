// A store operation of a view: run in the Controller's task group, its result
// handed back on the UI thread. The UI thread never waits on the store.
#pragma once

#include <memory>
#include <utility>

#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

// Runs `work(store, ctx)` in the task group and then `done(controller,
// result)` on the UI thread while the Controller is still open. Returns
// false, running neither, without a store or once the Controller closed.
template <class Work, class Done>
bool StoreTask(Controller& c, Work work, Done done) {
  if (!c.Store || c.Closed()) return false;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  storage::Store* store = c.Store.get();
  return c.Tasks.Go([weak, store, work = std::move(work), done = std::move(done)](const core::Context& ctx) mutable {
    using R = decltype(work(*store, ctx));
    auto result = std::make_shared<R>(work(*store, ctx));
    PostTo(weak, [result, done = std::move(done)](Controller& c) mutable { done(c, std::move(*result)); });
  });
}

}  // namespace workspace
