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

#include "internal/ssh/proxy.h"
#include "internal/ssh/transport.h"

namespace ssh {

// ---- authentication pieces ---------------------------------------------------------

namespace {

// Parses a stored private key with its passphrase into a libssh key.
core::Result<std::shared_ptr<void>> parsePrivateKey(const ResolvedHop& hop, ssh_key& out) {
  std::string text(hop.PrivateKey.view());
  std::string pass(hop.Passphrase.view());
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(), nullptr, nullptr, &key);
  core::Wipe(text);
  core::Wipe(pass);
  if (rc != SSH_OK || key == nullptr) return core::Fail(std::string("ssh: cannot read the private key"));
  out = key;
  return std::shared_ptr<void>(key, [](void* k) { ssh_key_free(static_cast<ssh_key>(k)); });
}

// The local agent's socket when one answers within 2 s.
core::Result<std::string> openAgent() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock != nullptr && *sock != '\0' && std::strlen(sock) < sizeof(sockaddr_un{}.sun_path)) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, sock);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      close(fd);
      if (rc == 0) return std::string(sock);
    }
  }
  return core::Fail(std::string(
      "未检测到 Windows OpenSSH Agent 命名管道 (\\\\.\\pipe\\openssh-ssh-agent)，请在系统服务中启动 OpenSSH "
      "Authentication Agent"));
}

// Fills keyboard-interactive questions from the stored password and passes
// the rest to the caller's question function.
KeyboardInteractiveFunc keyboardInteractive(const ResolvedHop& hop, const QuestionFunc& question) {
  auto passwordUsed = std::make_shared<std::atomic<bool>>(false);
  std::string password = hop.Password;
  std::string name = hop.Conn.Name;
  return [passwordUsed, password, name, question](const std::string&, const std::string&,
                                                  const std::vector<std::string>& questions,
                                                  const std::vector<bool>& echos)
             -> core::Result<std::vector<std::string>> {
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < questions.size(); ++i) {
      std::string lower = questions[i];
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      bool isPassword = lower.find("password") != std::string::npos || lower.find("密码") != std::string::npos;
      if (isPassword && !password.empty() && !passwordUsed->exchange(true)) {
        answers.push_back(password);
      } else if (question) {
        auto a = question(name, questions[i], i < echos.size() ? echos[i] : false);
        if (!a) return core::Fail(a.error());
        answers.push_back(std::move(*a));
      } else {
        answers.emplace_back();
      }
    }
    return answers;
  };
}

}  // namespace

// ---- configuration -------------------------------------------------------------------

core::Result<HopConfig> BuildClientConfig(const core::Context& hopCtx, const HostKeyCheckFactory& hostKeys,
                                          const QuestionFunc& question, const ResolvedHop& hop) {
  HopConfig hc;
  hc.config.user = hop.Conn.Username;
  hc.config.legacyCrypto = hop.Conn.AllowLegacyCrypto;
  std::optional<core::Error> agentErr;

  if (!hop.PrivateKey.empty()) {
    AuthMethod m;
    m.kind = AuthMethod::Kind::PublicKey;
    auto owner = parsePrivateKey(hop, m.key);
    if (!owner) return core::Fail(core::Wrap(owner.error(), "解析私钥失败"));
    m.keyOwner = *owner;
    hc.config.methods.push_back(std::move(m));
  }
  if (hop.Conn.AuthType == core::AuthAgent) {
    auto agent = openAgent();
    if (!agent) {
      agentErr = agent.error();
    } else {
      AuthMethod m;
      m.kind = AuthMethod::Kind::Agent;
      m.agentSocket = *agent;
      hc.config.methods.push_back(std::move(m));
    }
  }
  if (!hop.Password.empty()) {
    AuthMethod m;
    m.kind = AuthMethod::Kind::Password;
    m.password = hop.Password;
    hc.config.methods.push_back(std::move(m));
  }
  if (!hop.TOTPSeed.empty() || !hop.Password.empty() || (question && hop.Conn.AuthType != core::AuthAgent)) {
    AuthMethod m;
    m.kind = AuthMethod::Kind::KeyboardInteractive;
    m.answer = keyboardInteractive(hop, question);
    hc.config.methods.push_back(std::move(m));
  }
  if (hc.config.methods.empty()) {
    if (agentErr) return core::Fail(*agentErr);
    return core::Fail(std::string("未提供可用的密钥、密码或 SSH Agent 凭据"));
  }
  if (hostKeys) {
    hc.config.hostKeyCheck = hostKeys(hopCtx);
  } else {
    hc.config.hostKeyCheck = [](const std::string&, const std::string&, ssh_key) -> core::Status {
      return core::Fail(std::string("未配置主机指纹校验器"));
    };
  }
  hc.cleanup = [] {};
  return hc;
}

// ---- addresses and transport -----------------------------------------------------------

core::Result<std::string> HopAddress(const core::Connection& conn) {
  if (conn.Host.empty() || conn.Port < 0 || conn.Port > 65535) {
    return core::Fail("主机 " + conn.Name + " 的地址或端口无效");
  }
  int port = conn.Port == 0 ? 22 : static_cast<int>(conn.Port);
  return JoinHostPort(conn.Host, port);
}

namespace {

// Splits an address made by JoinHostPort.
std::pair<std::string, int> splitAddress(const std::string& address) {
  std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  return {std::string(StripBrackets(host)), port};
}

std::string trimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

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
  if (trimSpace(proxy->Host).empty() || proxy->Port < 1 || proxy->Port > 65535) {
    return core::Fail(std::string("出站代理地址或端口无效"));
  }
  std::string protocol = trimSpace(proxy->Protocol);
  std::transform(protocol.begin(), protocol.end(), protocol.begin(), [](unsigned char c) { return std::tolower(c); });
  const int proxyPort = static_cast<int>(proxy->Port);
  if (protocol == "socks5") {
    return DialSOCKS5(ctx, proxy->Host, proxyPort, proxy->Username, proxyPass, host, port);
  }
  if (protocol == "http" || protocol == "http connect") {
    return DialHTTPConnect(ctx, proxy->Host, proxyPort, proxy->Username, proxyPass, address);
  }
  return core::Fail(std::string("出站代理协议仅支持 SOCKS5 或 HTTP CONNECT"));
}

// ---- hops and chains ---------------------------------------------------------------------

core::Result<std::shared_ptr<Client>> DialHop(const core::Context& ctx, const std::shared_ptr<Client>& prev,
                                              const HostKeyCheckFactory& hostKeys, const QuestionFunc& question,
                                              const ResolvedHop& hop) {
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

  auto [host, port] = splitAddress(*address);
  core::Result<int> fd = prev ? prev->OpenTunnelFd(hopCtx, host, port)
                              : DialBaseTransport(hopCtx, *address, hop.Proxy, hop.ProxyPass);
  if (!fd) {
    cfg->cleanup();
    return core::Fail(core::Wrap(fd.error(), "连接 " + name + " (" + *address + ") 网络层失败"));
  }
  const std::string remote = prev ? *address : remoteAddressOf(*fd, *address);

  ssh_session session = ssh_new();
  core::Status hs = session ? ApplySessionOptions(session, cfg->config, host, port, *fd)
                            : core::Status(core::Fail(std::string("ssh: cannot create a session")));
  if (hs) {
    SocketWatcher watch(hopCtx, *fd);
    hs = RunHandshake(session, cfg->config, *address, remote);
    watch.Disarm();
  }
  if (hopCtx.Done()) hs = core::Fail(hopCtx.Err());
  cfg->cleanup();
  if (!hs) {
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
    }
    close(*fd);
    return core::Fail(core::Wrap(hs.error(), "SSH 握手 " + name + " 失败"));
  }
  return Client::Start(session, *fd, name);
}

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

core::Result<DialResult> DialChain(const core::Context& ctx, std::span<const ResolvedHop> hops,
                                   const HostKeyCheckFactory& hostKeys, const QuestionFunc& question) {
  if (hops.empty()) return core::Fail(std::string("ssh: 连接链为空"));
  if (hops.size() > kMaxHops) {
    return core::Fail("ssh: 跳板级数超过安全上限 (" + std::to_string(kMaxHops) + " 级)");
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Client>> clients;
  for (const ResolvedHop& hop : hops) {
    auto c = DialHop(ctx, clients.empty() ? nullptr : clients.back(), hostKeys, question, hop);
    if (!c) {
      for (auto it = clients.rbegin(); it != clients.rend(); ++it) (void)(*it)->Close();
      return core::Fail(c.error());
    }
    clients.push_back(*c);
  }
  DialResult r;
  r.HandshakeRTT = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  r.Client = clients.back();
  clients.pop_back();
  r.JumpClients = std::move(clients);
  const std::int64_t keep = hops.back().Conn.KeepAliveSec;
  if (keep > 0) r.Client->StartKeepAlive(std::chrono::seconds(keep));
  return r;
}

}  // namespace ssh
