/*
 * A request stays at the front of the deque until its step returns something other than SSH_AGAIN,
 * so a later Run calls the same step again to pick up the reply. Steps run and waiters finish with
 * the mutex released, so Push on another thread need not wait for them.
 */
#include "internal/ssh/request_queue.h"

#include <optional>
#include <utility>

#include "internal/ssh/session_checks.h"

namespace ssh {

std::shared_ptr<Waiter> RequestQueue::Push(Step step, std::string refused) {
  auto w = std::make_shared<Waiter>();
  std::lock_guard lock(mu_);
  requests_.push_back({std::move(step), w, std::move(refused)});
  return w;
}

void RequestQueue::Fail(const core::Error& e) {
  std::deque<Request> reqs;
  {
    std::lock_guard lock(mu_);
    reqs.swap(requests_);
  }
  for (auto& r : reqs) r.waiter->Finish(e);
}

bool RequestQueue::Run(ssh_channel ch, ssh_session s) {
  bool finished = false;
  for (;;) {
    // Requests are only appended meanwhile, which leaves the front in place.
    Request* head = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!requests_.empty()) head = &requests_.front();
    }
    if (head == nullptr) break;
    int rc = head->step(ch);
    if (rc == SSH_AGAIN) {
      sent_ = head->waiter.get();
      break;
    }
    sent_ = nullptr;
    std::optional<core::Error> err;
    if (rc != SSH_OK) {
      // A null session counts as not alive and has no error text, so `refused` is used then too.
      err = core::Error(SessionAlive(s) ? head->refused : SessionError(s, head->refused));
    }
    // Keeps the waiter alive past pop_front, which destroys the Request.
    auto w = head->waiter;
    {
      std::lock_guard lock(mu_);
      requests_.pop_front();
    }
    w->Finish(std::move(err));
    finished = true;
  }
  return finished;
}

bool RequestQueue::Unsent() const {
  std::lock_guard lock(mu_);
  return !requests_.empty() && requests_.front().waiter.get() != sent_;
}

}  // namespace ssh
