#include "internal/ui/workspace/guarded_tasks.h"

#include <exception>
#include <string>

#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/post_to.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

void report(const std::weak_ptr<Controller>& weak, const std::string& what) {
  PostTo(weak, [text = "后台任务出错：" + vault::SanitizeLogText(what)](Controller& c) {
    c.PushToast(ToastKind::Error, text);
  });
}

}  // namespace

bool GuardedTasks::Go(std::function<void(const core::Context&)> fn) {
  // The Controller outlives its tasks (Close joins them), so its weak
  // reference can be taken on the task's thread.
  Controller* owner = owner_;
  return core::TaskGroup::Go([owner, fn = std::move(fn)](const core::Context& ctx) {
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      report(owner->weak_from_this(), e.what());
    } catch (...) {
      report(owner->weak_from_this(), "未知错误");
    }
  });
}

}  // namespace workspace
