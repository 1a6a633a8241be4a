// Counts the transfers that want the computer kept awake: the first holder
// switches the platform's keep-awake request on, the last one to let go
// switches it off, and Close switches it off for good. Backend errors never
// reach the holders; they are kept as the last error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/core/error.h"
#include "internal/platform/keepawake.h"

namespace sftp {

class KeepAwakeGuard {
 public:
  using BackendFactory = std::function<std::unique_ptr<platform::WakeBackend>()>;

  // A guard over the platform backend, created at the first Acquire.
  static std::unique_ptr<KeepAwakeGuard> New();
  // A guard over any backend (tests use a counting fake).
  explicit KeepAwakeGuard(std::unique_ptr<platform::WakeBackend> backend);
  explicit KeepAwakeGuard(BackendFactory factory);
  ~KeepAwakeGuard();
  KeepAwakeGuard(const KeepAwakeGuard&) = delete;
  KeepAwakeGuard& operator=(const KeepAwakeGuard&) = delete;

  // Takes the guard; the returned function lets go (only its first call
  // counts, from any thread). After Close it returns a function that does
  // nothing.
  std::function<void()> Acquire();
  void Close();

  int Count() const;
  bool Closed() const;
  std::optional<core::Error> LastError() const;

 private:
  void release();
  void recordError(const core::Status& st);

  mutable std::mutex mu_;  // guards everything below and serialises backend calls
  BackendFactory factory_;
  std::unique_ptr<platform::WakeBackend> backend_;
  int count_ = 0;
  bool closed_ = false;
  std::optional<core::Error> lastErr_;
  // Release functions handed out before Close do nothing afterwards, even if
  // they outlive the guard.
  std::shared_ptr<KeepAwakeGuard*> self_;
};

}  // namespace sftp
