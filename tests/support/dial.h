// Logging in to an SshdPeer with the project's own SSH client, for peer
// tests and benchmarks. Header only: it needs the ssh package, which every
// peer test and benchmark links, while the test_support library does not.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "internal/core/context.h"
#include "internal/ssh/dial.h"
#include "tests/support/peers.h"

namespace testsupport {

// A host-key check that takes any key (the peers make a new one every run).
inline ssh::HostKeyCheckFactory AcceptAnyHostKey() {
  return [](const core::Context&) -> ssh::HostKeyCallback {
    return [](const std::string&, const std::string&, ssh_key) -> core::Status { return core::Ok(); };
  };
}

// A password login on `peer`, taking at most `timeout`.
inline core::Result<ssh::DialResult> DialPassword(const SshdPeer& peer, const char* user = kUser1,
                                                  const char* password = kUser1Password,
                                                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
  ssh::ResolvedHop hop;
  hop.Conn.Name = "sshd";
  hop.Conn.Host = peer.host();
  hop.Conn.Port = peer.port();
  hop.Conn.Username = user;
  hop.Conn.AuthType = std::string(core::AuthPassword);
  hop.Password = password;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  auto r = ssh::DialChain(ctx, std::span<const ssh::ResolvedHop>(&hop, 1), AcceptAnyHostKey(), nullptr);
  cancel();
  return r;
}

// The same, for set-up code: the connected client, or std::runtime_error
// with the peer's log.
inline std::shared_ptr<ssh::Client> Dial(const SshdPeer& peer, const char* user = kUser1,
                                         const char* password = kUser1Password) {
  auto r = DialPassword(peer, user, password);
  if (!r) throw std::runtime_error("dialling the sshd peer failed: " + r.error().Message() + "\n" + peer.log());
  return r->Client;
}

}  // namespace testsupport
