#include "internal/ssh/keepalive.h"

// ssh_send_keepalive is declared with the server API.
#include <libssh/server.h>

#include <algorithm>

#include "internal/ssh/session_checks.h"

namespace ssh {

namespace {
// libssh keeps one global request at a time and, in non-blocking mode, a
// call to ssh_send_keepalive either sends one (slot free) or only collects
// the reply of the one before (slot taken). Two calls therefore send exactly
// one keep-alive once the previous reply is in, and none while it is not.
void sendKeepAlive(ssh_session s) {
  ssh_send_keepalive(s);
  ssh_send_keepalive(s);
}
}  // namespace

void KeepAlive::Start(std::chrono::milliseconds interval, Clock::time_point now) {
  every_ = interval;
  next_ = now + every_;
}

bool KeepAlive::Turn(ssh_session s, Clock::time_point now, std::uint64_t inBytes, int maxUnanswered,
                     std::atomic<int>& sent) {
  if (every_.count() > 0 && now >= next_) {
    next_ = now + every_;
    if (inBytes != seenBytes_) {
      seenBytes_ = inBytes;
      unanswered_ = 0;
    }
    // As OpenSSH's client does with ServerAliveCountMax 3: the connection
    // is given up once three keep-alives in a row got no answer within an
    // interval each (a stopped server, a NAT that dropped the flow).
    if (unanswered_ >= maxUnanswered) return false;
    if (holds_ == 0) {
      unanswered_++;
      sent.fetch_add(1);
      sendKeepAlive(s);
      outstanding_ = true;
      collectAt_ = now + std::min<std::chrono::milliseconds>(every_ / 2, std::chrono::seconds(1));
    }
    if (!SessionAlive(s)) every_ = std::chrono::milliseconds(0);
  }
  if (outstanding_ && now >= collectAt_) {
    ssh_send_keepalive(s);  // takes the reply back
    outstanding_ = false;
  }
  return true;
}

void KeepAlive::SendNow(ssh_session s, Clock::time_point now, std::atomic<int>& sent) {
  sent.fetch_add(1);
  sendKeepAlive(s);
  outstanding_ = true;
  collectAt_ = now + std::chrono::seconds(1);
}

std::optional<KeepAlive::Clock::time_point> KeepAlive::Due() const {
  std::optional<Clock::time_point> at;
  if (every_.count() > 0) at = next_;
  if (outstanding_) at = at ? std::min(*at, collectAt_) : collectAt_;
  return at;
}

void KeepAlive::Hold(bool hold) {
  holds_ += hold ? 1 : -1;
  if (holds_ < 0) holds_ = 0;
}

}  // namespace ssh
