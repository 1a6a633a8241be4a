// Dialling a saved host: a route of 1 to 8 hops (jump hosts first, the target
// last) becomes one live SSH connection to the target. The first hop is
// reached over TCP, directly or through a SOCKS5 or HTTP CONNECT proxy; every
// later hop through a "direct-tcpip" channel of the hop before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/core/secret.h"
#include "internal/ssh/client_config.h"
#include "internal/ssh/connection.h"
#include "internal/ssh/hostkey.h"

namespace ssh {

inline constexpr std::size_t kMaxHops = 8;
inline constexpr std::chrono::milliseconds kHopTimeout{60000};

// One hop ready to dial, its secrets already unsealed by the caller (who
// wipes them after DialChain returns).
struct ResolvedHop {
  core::Connection Conn;
  std::string Password;
  core::SecretBytes PrivateKey;  // key file content (OpenSSH, PEM or PuTTY)
  core::SecretBytes Passphrase;
  std::string TOTPSeed;
  std::optional<core::ProxyConfig> Proxy;  // honoured on the first hop only
  std::string ProxyPass;
};

// Makes the host-key check of one hop from the hop's context (the verifier's
// Callback bound to that context).
using HostKeyCheckFactory = std::function<HostKeyCallback(const core::Context& hopCtx)>;
// The type of the host key already trusted for a hop address ("host:port");
// empty when none is.
using TrustedKeyTypeLookup = std::function<std::string(const core::Context& hopCtx, const std::string& address)>;

// The live chain. CloseAll ends the target first, then the jump hosts from the
// last to the first; it is idempotent, so several owners may call it.
struct DialResult {
  std::shared_ptr<ssh::Client> Client;
  std::vector<std::shared_ptr<ssh::Client>> JumpClients;  // first hop first
  std::chrono::nanoseconds HandshakeRTT{0};

  core::Status CloseAll();
};

// Dials the route with the host-key verifier (none: every key is refused with
// "未配置主机指纹校验器") and the caller's question function (may be empty).
// Blocks until the whole chain is up or has failed; a failure leaves nothing
// open.
core::Result<DialResult> DialChain(const core::Context& ctx, std::span<const ResolvedHop> hops,
                                   HostKeyVerifier* verifier, const QuestionFunc& question);
// The same with the host-key check made by `hostKeys` for each hop.
core::Result<DialResult> DialChain(const core::Context& ctx, std::span<const ResolvedHop> hops,
                                   const HostKeyCheckFactory& hostKeys, const QuestionFunc& question,
                                   const TrustedKeyTypeLookup& trustedKeyType = {});

// The network address of a hop: "主机 %s 的地址或端口无效" for an empty host or
// a port outside 0..65535; port 0 means 22.
core::Result<std::string> HopAddress(const core::Connection& conn);

// One hop over `prev` (none for the first hop).
core::Result<std::shared_ptr<Client>> DialHop(const core::Context& ctx, const std::shared_ptr<Client>& prev,
                                              const HostKeyCheckFactory& hostKeys, const QuestionFunc& question,
                                              const ResolvedHop& hop, const TrustedKeyTypeLookup& trustedKeyType = {});

// The client configuration of one hop and the action to run once its
// handshake is over (closes the agent connection).
struct HopConfig {
  ClientConfig config;
  std::function<void()> cleanup;
};
core::Result<HopConfig> BuildClientConfig(const core::Context& hopCtx, const HostKeyCheckFactory& hostKeys,
                                          const QuestionFunc& question, const ResolvedHop& hop);

// The byte stream to the first hop: a connected socket, directly or through
// the proxy (12 s TCP limit).
core::Result<int> DialBaseTransport(const core::Context& ctx, const std::string& address,
                                    const std::optional<core::ProxyConfig>& proxy, const std::string& proxyPass);

}  // namespace ssh
