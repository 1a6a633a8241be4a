// What the owner loop asks of a libssh session.
#pragma once

#include <libssh/libssh.h>

#include <string>

namespace ssh {

// The session's last error as "ssh: <text>", or `fallback` when it has none.
inline std::string SessionError(ssh_session s, const std::string& fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e != nullptr && *e != '\0') return std::string("ssh: ") + e;
  return fallback;
}

// Connected, and neither closed nor failed.
inline bool SessionAlive(ssh_session s) {
  if (s == nullptr || ssh_is_connected(s) == 0) return false;
  return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

}  // namespace ssh
