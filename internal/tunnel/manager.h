// The port-forward manager: runs forward rules over live SSH connections.
// "L" listens locally and carries each connection through a direct-tcpip
// channel; "R" has the SSH server listen and connects what it forwards to a
// local target; "D" is a local SOCKS5 server (no authentication, CONNECT
// only) whose connections leave through the SSH server. One running forward
// per rule ID, with its connection count, byte counter and rate, and the last
// error of every rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/error.h"
#include "internal/core/records.h"

namespace ssh {
class Client;
}

namespace tunnel {

// What Stats reports of one rule.
struct ForwardStats {
  bool running = false;
  std::int64_t conns = 0;
  std::int64_t totalBytes = 0;
  std::int64_t bps = 0;
  std::string listenAddr;
  std::string lastError;
};

class Manager {
 public:
  Manager();
  ~Manager();  // stops every rule
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts `rule` on `client`. Starting a rule that already runs on the same
  // client does nothing; on another client it fails.
  core::Status Start(const std::shared_ptr<ssh::Client>& client, const core::PortForwardRule& rule);
  // Stops one rule and forgets its last error.
  void Stop(const std::string& ruleID);
  // Stops every rule; last errors stay.
  void StopAll();
  // Stops every rule riding on `client` with the error "SSH 连接已断开".
  void StopClient(const ssh::Client* client);
  void StopClient(const std::shared_ptr<ssh::Client>& client) { StopClient(client.get()); }
  ForwardStats Stats(const std::string& ruleID);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The texts a rule's state can show.
inline constexpr const char* kErrNoClient = "未关联活跃 SSH 连接";
inline constexpr const char* kErrOtherClient = "规则已由另一条 SSH 连接运行";
inline constexpr const char* kErrListenerGone = "监听已断开";
inline constexpr const char* kErrConnectionLost = "SSH 连接已断开";
// How long the server has to answer a remote forward's listen request, and
// what the rule reports when it does not (tinysshd never answers one).
inline constexpr std::chrono::seconds kRemoteListenTimeout{15};
inline constexpr const char* kErrRemoteListenTimeout =
    "服务器 15 秒内未答复远程转发请求：请确认服务器允许远程转发（OpenSSH 的 AllowTcpForwarding），或改用本地转发";

}  // namespace tunnel
