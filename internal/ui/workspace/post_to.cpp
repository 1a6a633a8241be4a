/*
 * Checks for a closed Controller twice, before queueing and again on the UI thread, holding only a
 * weak reference between.
 */
#include "internal/ui/workspace/post_to.h"

#include "internal/ui/workspace/controller.h"

namespace workspace {

void PostTo(const std::weak_ptr<Controller>& weak, std::function<void(Controller&)> fn) {
  auto self = weak.lock();
  if (!self || self->Closed()) return;
  self->PostUI([weak, fn = std::move(fn)] {
    auto c = weak.lock();
    if (c && !c->Closed()) fn(*c);
  });
}

}  // namespace workspace
