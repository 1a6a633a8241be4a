/*
 * Turns resolved hop settings into live SSH connections, one hop or a whole jump chain. For each
 * hop the credentials become an ordered list of authentication methods, a descriptor is obtained
 * (a direct or proxied connection for the first hop, a tunnel through the previous client for
 * later ones), and the handshake runs on it under a per-hop deadline. A successful hop hands
 * session and descriptor to a Client, which then carries the next hop. Since each connection
 * depends on the one before it, chains are closed from the far end back.
 */
#include "internal/ssh/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal/core/strings.h"
#include "internal/ssh/agent.h"
#include "internal/ssh/kbdint.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/proxy.h"
#include "internal/ssh/transport.h"

namespace ssh {

// ---- configuration -------------------------------------------------------------------

core::Result<HopConfig> BuildClientConfig(const core::Context& hopCtx, const HostKeyCheckFactory& hostKeys,
                                          const QuestionFunc& question, const ResolvedHop& hop) {
  // Methods are appended in the order key, agent, password, keyboard-interactive, and one hop may
  // carry several of them. On success the caller must run `cleanup` once the handshake is over; on
  // failure nothing is left to release.
  HopConfig hc;
  hc.config.user = hop.Conn.Username;
  hc.config.legacyCrypto = hop.Conn.AllowLegacyCrypto;
  std::optional<core::Error> agentErr;
  std::vector<std::function<void()>> cleanups;

  if (!hop.PrivateKey.empty()) {
    // A key that does not parse fails the hop outright, even if a password is present. This comes
    // before the agent is opened, so the early return has nothing to close.
    auto parsed = ParsePrivateKeyAny(hop.PrivateKey.span(), hop.Passphrase.span());
    if (!parsed) return core::Fail(core::Wrap(parsed.error(), "解析私钥失败"));
    AuthMethod m;
    m.kind = AuthMethod::Kind::PublicKey;
    m.key = parsed->signer->Key();
    // `key` is obtained from the signer, so the method also shares ownership of the signer for as
    // long as it exists.
    m.keyOwner = std::const_pointer_cast<Signer>(parsed->signer);
    hc.config.methods.push_back(std::move(m));
  }
  if (hop.Conn.AuthType == core::AuthAgent) {
    auto agent = openLocalSSHAgent();
    if (!agent) {
      // An unreachable agent is not fatal here: the error is kept and reported only if no other
      // method could be built.
      agentErr = agent.error();
    } else {
      cleanups.push_back(agent->close);
      AuthMethod m;
      m.kind = AuthMethod::Kind::Agent;
      m.agent = agent->client;
      hc.config.methods.push_back(std::move(m));
    }
  }
  if (!hop.Password.empty()) {
    AuthMethod m;
    m.kind = AuthMethod::Kind::Password;
    m.password = hop.Password;
    hc.config.methods.push_back(std::move(m));
  }
  // A password also enables this method, for servers that ask for it through prompts. A question
  // callback alone is enough too, except for agent hops: an agent hop with no password or seed
  // gets no interactive fallback even when `question` is set.
  if (!hop.TOTPSeed.empty() || !hop.Password.empty() || (question && hop.Conn.AuthType != core::AuthAgent)) {
    AuthMethod m;
    m.kind = AuthMethod::Kind::KeyboardInteractive;
    BoundQuestionFunc ask;
    if (question) {
      ask = [question, name = hop.Conn.Name](const std::string& q, bool echo) { return question(name, q, echo); };
    }
    m.answer =
        BuildKeyboardInteractiveContext(hop.Conn.TOTPPromptHint, hop.TOTPSeed, hopCtx, hop.Password, std::move(ask));
    hc.config.methods.push_back(std::move(m));
  }
  hc.cleanup = [cleanups] {
    for (const auto& c : cleanups) {
      if (c) c();
    }
  };
  // Reached, for example, by an agent hop whose agent could not be opened and that has no other
  // credential; the agent's own error then says more than the generic text.
  if (hc.config.methods.empty()) {
    hc.cleanup();
    if (agentErr) return core::Fail(*agentErr);
    return core::Fail(std::string("未提供可用的密钥、密码或 SSH Agent 凭据"));
  }
  if (hostKeys) {
    hc.config.hostKeyCheck = hostKeys(hopCtx);
  } else {
    // Without a factory every host key is refused, so forgetting to supply one cannot lead to an
    // unverified connection.
    hc.config.hostKeyCheck = [](const std::string&, const std::string&, ssh_key) -> core::Status {
      return core::Fail(std::string("未配置主机指纹校验器"));
    };
  }
  return hc;
}

// ---- addresses and transport -----------------------------------------------------------

core::Result<std::string> HopAddress(const core::Connection& conn) {
  // Port 0 passes this check on purpose and means the default, 22.
  if (conn.Host.empty() || conn.Port < 0 || conn.Port > 65535) {
    return core::Fail("主机 " + conn.Name + " 的地址或端口无效");
  }
  int port = conn.Port == 0 ? 22 : static_cast<int>(conn.Port);
  return JoinHostPort(conn.Host, port);
}

namespace {

// Splits an address made by JoinHostPort.
std::pair<std::string, int> splitAddress(const std::string& address) {
  // The last colon separates the port, so IPv6 hosts survive: "[::1]:2222" splits into "[::1]" and
  // 2222, and the brackets are then stripped to give "::1".
  std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  return {std::string(StripBrackets(host)), port};
}

// The numeric address the socket is really connected to, or `fallback` when the peer cannot be
// read or is neither IPv4 nor IPv6.
std::string remoteAddressOf(int fd, const std::string& fallback) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fallback;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin6_port));
  }
  return fallback;
}

}  // namespace

core::Result<int> DialBaseTransport(const core::Context& ctx, const std::string& address,
                                    const std::optional<core::ProxyConfig>& proxy, const std::string& proxyPass) {
  auto [host, port] = splitAddress(address);
  if (!proxy) return DialTCP(ctx, host, port);
  if (core::TrimmedCopy(proxy->Host).empty() || proxy->Port < 1 || proxy->Port > 65535) {
    return core::Fail(std::string("出站代理地址或端口无效"));
  }
  std::string protocol = core::TrimmedCopy(proxy->Protocol);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(protocol.begin(), protocol.end(), protocol.begin(), [](unsigned char c) { return std::tolower(c); });
  const int proxyPort = static_cast<int>(proxy->Port);
  if (protocol == "socks5") {
    return DialSOCKS5(ctx, proxy->Host, proxyPort, proxy->Username, proxyPass, host, port);
  }
  if (protocol == "http" || protocol == "http connect") {
    // The CONNECT dialer takes the joined "host:port" text, while the SOCKS5 one above takes host
    // and port separately.
    return DialHTTPConnect(ctx, proxy->Host, proxyPort, proxy->Username, proxyPass, address);
  }
  return core::Fail(std::string("出站代理协议仅支持 SOCKS5 或 HTTP CONNECT"));
}

// ---- hops and chains ---------------------------------------------------------------------

core::Result<std::shared_ptr<Client>> DialHop(const core::Context& ctx, const std::shared_ptr<Client>& prev,
                                              const HostKeyCheckFactory& hostKeys, const QuestionFunc& question,
                                              const ResolvedHop& hop, const TrustedKeyTypeLookup& trustedKeyType) {
  // One deadline covers the hop's dialing, prompts and handshake. The releaser cancels the context
  // on every return path.
  auto [hopCtx, cancel] = core::WithTimeout(ctx, kHopTimeout);
  struct Releaser {
    core::CancelFunc& c;
    ~Releaser() { c(); }
  } releaser{cancel};
  const std::string& name = hop.Conn.Name;

  auto address = HopAddress(hop.Conn);
  if (!address) return core::Fail(address.error());
  auto cfg = BuildClientConfig(hopCtx, hostKeys, question, hop);
  if (!cfg) return core::Fail(core::Wrap(cfg.error(), "组装 " + name + " 认证参数失败"));

  if (trustedKeyType) cfg->config.trustedHostKeyType = trustedKeyType(hopCtx, *address);

  auto [host, port] = splitAddress(*address);
  // A hop's proxy settings matter only when there is no previous client; later hops ignore them.
  // From here on `*fd` belongs to this function until Client::Start takes it.
  core::Result<int> fd =
      prev ? prev->OpenTunnelFd(hopCtx, host, port) : DialBaseTransport(hopCtx, *address, hop.Proxy, hop.ProxyPass);
  if (!fd) {
    cfg->cleanup();
    return core::Fail(core::Wrap(fd.error(), "连接 " + name + " (" + *address + ") 网络层失败"));
  }
  // A tunnel descriptor is one end of a local socket pair, so its peer says nothing about the
  // server; the configured address is used instead.
  const std::string remote = prev ? *address : remoteAddressOf(*fd, *address);

  ssh_session session = ssh_new();
  core::Status hs = session ? ApplySessionOptions(session, cfg->config, host, port, *fd)
                            : core::Status(core::Fail(std::string("ssh: cannot create a session")));
  if (hs) {
    SocketWatcher watch(hopCtx, *fd);
    hs = RunHandshake(session, cfg->config, *address, remote);
    // Disarmed before the descriptor is closed or handed to the client below.
    watch.Disarm();
  }
  // An ended context overrides the handshake result, even a success, so a timeout is reported as
  // such and not as a socket error.
  if (hopCtx.Done()) hs = core::Fail(hopCtx.Err());
  cfg->cleanup();
  if (!hs) {
    if (session) {
      // The session goes first because disconnecting may still write to the descriptor.
      ssh_disconnect(session);
      ssh_free(session);
    }
    close(*fd);
    return core::Fail(core::Wrap(hs.error(), "SSH 握手 " + name + " 失败"));
  }
  return Client::Start(session, *fd, name);
}

// Closes the destination, then the jump hosts from last to first. A failure does not stop the rest
// from closing; the first error is returned.
core::Status DialResult::CloseAll() {
  std::optional<core::Error> first;
  if (Client) {
    if (auto st = Client->Close(); !st && !first) first = st.error();
  }
  for (auto it = JumpClients.rbegin(); it != JumpClients.rend(); ++it) {
    if (*it) {
      if (auto st = (*it)->Close(); !st && !first) first = st.error();
    }
  }
  if (first) return core::Fail(*first);
  return core::Ok();
}

// Adapts a verifier to the callback form. The callbacks hold the raw pointer, so it must outlive
// the call; a null verifier leaves them empty, and every host key is then refused.
core::Result<DialResult> DialChain(const core::Context& ctx, std::span<const ResolvedHop> hops,
                                   HostKeyVerifier* verifier, const QuestionFunc& question) {
  HostKeyCheckFactory factory;
  TrustedKeyTypeLookup trusted;
  if (verifier != nullptr) {
    factory = [verifier](const core::Context& hopCtx) { return verifier->Callback(hopCtx); };
    trusted = [verifier](const core::Context& hopCtx, const std::string& address) {
      return verifier->TrustedKeyType(hopCtx, address);
    };
  }
  return DialChain(ctx, hops, factory, question, trusted);
}

// Dials hops in order, each through the client before it. It is all or nothing: if hop 3 fails,
// hop 2 and then hop 1 are closed and hop 3's error is returned.
core::Result<DialResult> DialChain(const core::Context& ctx, std::span<const ResolvedHop> hops,
                                   const HostKeyCheckFactory& hostKeys, const QuestionFunc& question,
                                   const TrustedKeyTypeLookup& trustedKeyType) {
  if (hops.empty()) return core::Fail(std::string("ssh: 连接链为空"));
  if (hops.size() > kMaxHops) {
    return core::Fail("ssh: 跳板级数超过安全上限 (" + std::to_string(kMaxHops) + " 级)");
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Client>> clients;
  for (const ResolvedHop& hop : hops) {
    auto c = DialHop(ctx, clients.empty() ? nullptr : clients.back(), hostKeys, question, hop, trustedKeyType);
    if (!c) {
      for (auto it = clients.rbegin(); it != clients.rend(); ++it) (void)(*it)->Close();
      return core::Fail(c.error());
    }
    clients.push_back(*c);
  }
  DialResult r;
  // Spans the whole chain, including any time spent waiting for answers to prompts, not a single
  // network round trip.
  r.HandshakeRTT = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  r.Client = clients.back();
  clients.pop_back();
  r.JumpClients = std::move(clients);
  // Only the destination gets keep-alives here, from the last hop's setting; zero or a negative
  // value leaves them off.
  const std::int64_t keep = hops.back().Conn.KeepAliveSec;
  if (keep > 0) r.Client->StartKeepAlive(std::chrono::seconds(keep));
  return r;
}

}  // namespace ssh
