// A channel's requests (pty-req, shell, exec, subsystem, window-change,
// signal): made on any thread, sent on the connection's owner thread one at a
// time in the order they were made, each outcome handed to the thread that
// waits for it.
#pragma once

#include <libssh/libssh.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/error.h"
#include "internal/ssh/waiter.h"

namespace ssh {

class RequestQueue {
 public:
  // Sends the request, or goes on with it: SSH_OK once the server accepted
  // it, SSH_AGAIN while its reply is awaited, anything else a refusal.
  using Step = std::function<int(ssh_channel)>;

  // Any thread: queues a request; `refused` is its error when the server
  // refuses it.
  std::shared_ptr<Waiter> Push(Step step, std::string refused);
  // Fails every queued request with `e` (the channel or connection ended).
  void Fail(const core::Error& e);

  // --- owner thread only ---
  // Sends the queued requests in order until one waits for its reply;
  // returns whether one finished. A refusal's error is the session's own
  // when the session has failed.
  bool Run(ssh_channel ch, ssh_session s);
  // A request is queued that has not been sent yet (the one sent waits for
  // its reply, which comes in through the socket: nothing to do before).
  bool Unsent() const;
  // The request in front has been sent and waits for its reply.
  bool AwaitingReply() const { return sent_ != nullptr; }

 private:
  struct Request {
    Step step;
    std::shared_ptr<Waiter> waiter;
    std::string refused;
  };
  mutable std::mutex mu_;
  std::deque<Request> requests_;  // under mu_
  const Waiter* sent_ = nullptr;  // owner thread only
};

}  // namespace ssh
