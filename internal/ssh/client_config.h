// The client side of one SSH handshake: the algorithm lists offered, the
// host-key check and the authentication methods in the order they are tried,
// and the code that runs them over a connected socket with libssh.
#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ssh/agent.h"
#include "internal/ssh/hostkey.h"
#include "internal/ssh/kbdint.h"

namespace ssh {

// Algorithm lists, in the order offered. Names that libssh cannot do are left
// out (the key exchange "mlkem768x25519-sha256" and the MAC "hmac-sha1-96").
extern const char* const kDefaultKeyExchanges;
extern const char* const kLegacyKeyExchanges;  // defaults + group14-sha1, group1-sha1
extern const char* const kDefaultHostKeyAlgorithms;  // ed25519 and ECDSA before RSA
extern const char* const kLegacyHostKeyAlgorithms;   // the same without ssh-rsa-cert
extern const char* const kCiphers;
extern const char* const kMACs;

// The caller's question: the hop's name, the server's question as sent and
// whether the answer may be shown while typed.
using QuestionFunc =
    std::function<core::Result<std::string>(const std::string& host, const std::string& question, bool echo)>;

// The host-key check (HostKeyVerifier::Callback): the host name given for the
// dial (the hop address), the remote network address, and the offered key.
using HostKeyCallback = HostKeyCheck;

// One authentication method.
struct AuthMethod {
  enum class Kind { PublicKey, Agent, Password, KeyboardInteractive };
  Kind kind = Kind::Password;
  std::shared_ptr<void> keyOwner;      // keeps `key` alive
  ssh_key key = nullptr;               // PublicKey
  std::shared_ptr<AgentClient> agent;  // Agent
  std::string password;                // Password (wiped on destruction)
  KeyboardInteractiveFunc answer;      // KeyboardInteractive

  AuthMethod() = default;
  AuthMethod(AuthMethod&&) = default;
  AuthMethod& operator=(AuthMethod&&) = default;
  ~AuthMethod();
};

struct ClientConfig {
  std::string user;
  std::vector<AuthMethod> methods;
  HostKeyCallback hostKeyCheck;
  bool legacyCrypto = false;
  // The type of the host key already trusted for this host and port
  // ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"); empty on first contact.
  std::string trustedHostKeyType;
};

// The host-key algorithms offered: the list for the crypto setting, with the
// algorithms of the already trusted key type moved to the front (so that a
// server with several host keys presents the one the client knows).
std::string HostKeyAlgorithmsFor(const std::string& trustedKeyType, bool legacy);

// Applies the configuration's options to a fresh session (host, port, user,
// socket, algorithm lists, no configuration files read).
core::Status ApplySessionOptions(ssh_session session, const ClientConfig& cfg, const std::string& host, int port,
                                 int fd);

// Runs the handshake on a session prepared by ApplySessionOptions: key
// exchange, the host-key check with `hostname` (the hop address) and `remote`,
// then the authentication methods in order, each tried only when the server
// lists its method as allowed. Blocks; shutting the socket down ends it.
core::Status RunHandshake(ssh_session session, const ClientConfig& cfg, const std::string& hostname,
                          const std::string& remote);

}  // namespace ssh
