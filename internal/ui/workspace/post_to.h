// Handing a result from background work to a Controller that may be gone by
// the time the work ends.
#pragma once

#include <functional>
#include <memory>

namespace workspace {

class Controller;

// Queues `fn` on the UI thread of the Controller `weak` names; it runs there
// only while that Controller is still open. Nothing happens once it is gone
// or closed. Any thread.
void PostTo(const std::weak_ptr<Controller>& weak, std::function<void(Controller&)> fn);

}  // namespace workspace
