// The local SSH agent: a client for the agent protocol over the socket named
// by SSH_AUTH_SOCK. The Windows OpenSSH agent pipe does not exist on this
// system, so when the socket cannot be reached the pipe's error is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/encoding.h"
#include "internal/core/error.h"

namespace ssh {

struct AgentIdentity {
  core::Bytes blob;  // public key in SSH wire form
  std::string comment;
};

// One connection to an agent. Requests are sent one at a time (a lock keeps
// concurrent callers in turn). Closing it shuts the socket down, which also
// ends any copy of it handed to libssh.
class AgentClient {
 public:
  explicit AgentClient(int fd) : fd_(fd) {}
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The agent's keys.
  core::Result<std::vector<AgentIdentity>> List(const core::Context& ctx = core::Context::Background());
  // The agent's signature (SSH wire form) over `data` with the key `blob`;
  // `flags` 2 asks for rsa-sha2-256 and 4 for rsa-sha2-512.
  core::Result<core::Bytes> Sign(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> data,
                                 std::uint32_t flags = 0, const core::Context& ctx = core::Context::Background());

  // A duplicate of the socket for ssh_set_agent_socket(), which takes
  // ownership of the descriptor it is given (libssh closes it when the session
  // is freed). -1 when closed. ssh_userauth_agent() then lists and signs
  // through it.
  int HandOverFd();

  void Close();

 private:
  core::Result<core::Bytes> roundTrip(const core::Context& ctx, const core::Bytes& request);
  std::mutex mu_;
  int fd_;
};

struct LocalAgent {
  std::shared_ptr<AgentClient> client;
  // Releases the connection; run it right after the handshake that used it.
  std::function<void()> close;
};

// Connects to SSH_AUTH_SOCK (2 s limit). When that is unset, empty or fails,
// fails with the text of the missing Windows OpenSSH agent pipe.
core::Result<LocalAgent> openLocalSSHAgent();

}  // namespace ssh
