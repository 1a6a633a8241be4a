// The keep-alive of one connection: "keepalive@openssh.com" global requests
// on a schedule, run by the connection's owner thread (owner thread only).
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace ssh {

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  // One every `interval` from `now` on; 0 stops them.
  void Start(std::chrono::milliseconds interval, Clock::time_point now);
  // The loop's turn at `now`: sends the keep-alive that is due and takes
  // back the reply of the one before. `inBytes` is what the session has
  // taken off the socket so far; `sent` counts the keep-alives sent. False
  // when the server has sent nothing at all for `maxUnanswered` keep-alives
  // in a row (one interval each): the connection is to be given up.
  bool Turn(ssh_session s, Clock::time_point now, std::uint64_t inBytes, int maxUnanswered,
            std::atomic<int>& sent);
  // Sends one now, off the schedule; its reply is taken back a second later.
  void SendNow(ssh_session s, Clock::time_point now, std::atomic<int>& sent);
  // The earliest time the loop must wake for the keep-alive, if any.
  std::optional<Clock::time_point> Due() const;

  // libssh's one global-request slot is free (no keep-alive reply awaited).
  bool SlotFree() const { return !outstanding_; }
  // Brackets another global request: no keep-alive is sent meanwhile.
  void Hold(bool hold);

 private:
  std::chrono::milliseconds every_{0};
  Clock::time_point next_{};
  // A keep-alive whose reply libssh has not handed back yet; it is collected
  // at collectAt_ so that the session's one global-request slot is free again.
  bool outstanding_ = false;
  Clock::time_point collectAt_{};
  int holds_ = 0;
  // Keep-alives sent since the server last sent anything (the bytes taken
  // from the socket when last looked at): a server that answers none of
  // several is gone.
  int unanswered_ = 0;
  std::uint64_t seenBytes_ = 0;
};

}  // namespace ssh
