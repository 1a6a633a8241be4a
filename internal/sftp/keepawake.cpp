/*
 * Turns overlapping holders into single backend calls: the count going from zero to one acquires,
 * going back to zero releases, and the first Close ends the backend and makes later acquires and
 * releases do nothing. One mutex covers the count, the closed flag and the backend calls. Release
 * functions reach the guard through a weak pointer, so one that outlives it finds nothing to call.
 */
#include "internal/sftp/keepawake.h"

#include <atomic>

namespace sftp {

std::unique_ptr<KeepAwakeGuard> KeepAwakeGuard::New() {
  return std::make_unique<KeepAwakeGuard>(BackendFactory([] { return platform::NewPlatformWakeBackend(); }));
}

KeepAwakeGuard::KeepAwakeGuard(std::unique_ptr<platform::WakeBackend> backend)
    : backend_(std::move(backend)), self_(std::make_shared<KeepAwakeGuard*>(this)) {}

KeepAwakeGuard::KeepAwakeGuard(BackendFactory factory)
    : factory_(std::move(factory)), self_(std::make_shared<KeepAwakeGuard*>(this)) {}

KeepAwakeGuard::~KeepAwakeGuard() { Close(); }

// Callers hold mu_. Success leaves an earlier error in place.
void KeepAwakeGuard::recordError(const core::Status& st) {
  if (!st) lastErr_ = st.error();
}

std::function<void()> KeepAwakeGuard::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return [] {};
  if (count_++ == 0) {
    if (!backend_ && factory_) backend_ = factory_();
    // A failed acquire still counts as a holder, so the last release still reaches the backend.
    if (backend_) recordError(backend_->Acquire());
  }
  std::weak_ptr<KeepAwakeGuard*> weak = self_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [weak, once] {
    if (once->exchange(true)) return;
    // The guard is only released through a live handle; a closed guard
    // ignores the call.
    if (auto p = weak.lock()) (*p)->release();
  };
}

void KeepAwakeGuard::release() {
  std::lock_guard lock(mu_);
  if (closed_ || count_ == 0) return;
  if (count_-- == 1 && backend_) recordError(backend_->Release());
}

void KeepAwakeGuard::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (backend_) {
    recordError(backend_->Close());
  }
  count_ = 0;
}

int KeepAwakeGuard::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool KeepAwakeGuard::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<core::Error> KeepAwakeGuard::LastError() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

}  // namespace sftp
