#include "internal/core/taskgroup.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

struct TaskGroup::Impl {
  struct Task {
    std::thread thread;
    bool finished = false;
  };

  Context ctx;
  CancelFunc cancel;
  mutable std::mutex mu;
  std::condition_variable idle;
  std::list<Task> tasks;
  std::size_t running = 0;
  bool closed = false;

  // Takes the threads of finished tasks out of the list; the caller joins
  // them outside the lock (they have returned from their function and only
  // need to exit).
  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> out;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->finished) {
        out.push_back(std::move(it->thread));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

namespace {
void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task closing its own group: it cannot join itself
    } else {
      t.join();
    }
  }
}
}  // namespace

TaskGroup::TaskGroup(const Context& parent) : impl_(std::make_shared<Impl>()) {
  auto [ctx, cancel] = WithCancel(parent);
  impl_->ctx = std::move(ctx);
  impl_->cancel = std::move(cancel);
}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return false;
    done = impl_->takeFinished();
    auto& task = impl_->tasks.emplace_back();
    auto [ctx, cancel] = WithCancel(impl_->ctx);
    impl_->running++;
    // The list node stays put until the task is marked finished, so the
    // thread may keep a pointer to it.
    task.thread = std::thread(
        [impl = impl_, t = &task, fn = std::move(fn), ctx = std::move(ctx), cancel = std::move(cancel)]() mutable {
          fn(ctx);
          fn = nullptr;  // release what the task captured before it counts as done
          cancel();
          std::lock_guard lock(impl->mu);
          t->finished = true;
          if (--impl->running == 0) impl->idle.notify_all();
        });
  }
  joinAll(done);
  return true;
}

void TaskGroup::Wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait(lock, [&] { return impl_->running == 0; });
    done = impl_->takeFinished();
  }
  joinAll(done);
}

void TaskGroup::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->cancel();
  std::vector<std::thread> all;
  {
    std::lock_guard lock(impl_->mu);
    // The nodes stay until their threads are joined: a running task still
    // marks its own node finished.
    for (auto& t : impl_->tasks) all.push_back(std::move(t.thread));
  }
  joinAll(all);
  std::lock_guard lock(impl_->mu);
  impl_->takeFinished();
}

const Context& TaskGroup::Ctx() const { return impl_->ctx; }

bool TaskGroup::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

}  // namespace core
