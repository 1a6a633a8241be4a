// Keeping the system awake while work runs (file transfers). On Linux the
// request is a systemd-logind "sleep" inhibitor taken over D-Bus: logind
// hands back a file descriptor and the inhibitor lasts as long as that
// descriptor stays open. Without logind (or without libsystemd, which is
// loaded at run time) the backend reports that keep-awake is unavailable and
// work simply runs without it.
#pragma once

#include <memory>

#include "internal/core/error.h"

namespace platform {

class WakeBackend {
 public:
  virtual ~WakeBackend() = default;
  // Switches the request on; the caller pairs it with one Release.
  virtual core::Status Acquire() = 0;
  // Switches it off.
  virtual core::Status Release() = 0;
  // Ends the backend for good (switching the request off).
  virtual core::Status Close() { return Release(); }
};

// The backend of this system (the logind inhibitor on Linux). Nothing is
// loaded or connected until the first Acquire.
std::unique_ptr<WakeBackend> NewPlatformWakeBackend();

}  // namespace platform
