/*
 * Prepares a libssh session and takes it through connecting, the host-key check and user
 * authentication. The options are set first, among them the algorithm lists, with the host-key
 * list reordered around the key type already trusted. The handshake then shows the server's key to
 * the configured check before it sends any authentication request, and tries the configured
 * methods in order until one succeeds or an error ends it. Failures reported by libssh are
 * returned with the session's own error text added.
 */
#include "internal/ssh/client_config.h"

#include "internal/core/secret.h"

namespace ssh {

const char* const kDefaultKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1";
// The defaults with group14-sha1 (already offered) and group1-sha1 appended.
const char* const kLegacyKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";
// Ed25519 and ECDSA before RSA, as OpenSSH offers them: a server with one
// host key type (dropbear with only an ed25519 key) drops a client whose
// first choice it cannot serve.
const char* const kDefaultHostKeyAlgorithms =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-256-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,ssh-rsa";
const char* const kLegacyHostKeyAlgorithms =
    "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "rsa-sha2-256-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,"
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,ssh-rsa";
// SSH settles on the first cipher in the client's list that the server also has, so the order is
// the preference: the CTR modes are used only with a server that has none of the first three.
const char* const kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
// These count for the CTR ciphers; the GCM and chacha20-poly1305 ones authenticate packets
// themselves.
const char* const kMACs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-sha1";

AuthMethod::~AuthMethod() { core::Wipe(password); }

std::string HostKeyAlgorithmsFor(const std::string& trustedKeyType, bool legacy) {
  const std::string all = legacy ? kLegacyHostKeyAlgorithms : kDefaultHostKeyAlgorithms;
  if (trustedKeyType.empty()) return all;
  // The signature algorithms a plain key of that type is used with.
  auto serves = [&](std::string_view alg) {
    // An RSA key has the type ssh-rsa whichever hash it signs with, so three names belong to it.
    // The other types share their name with their one algorithm.
    if (trustedKeyType == "ssh-rsa") return alg == "rsa-sha2-256" || alg == "rsa-sha2-512" || alg == "ssh-rsa";
    return alg == trustedKeyType;
  };
  std::string first, rest;
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t comma = all.find(',', pos);
    // The last name has no comma after it, so it ends at the list's end. For "a,b" pos goes 0, 2,
    // 4, and 4 is past the size of 3, which ends the loop.
    if (comma == std::string::npos) comma = all.size();
    std::string_view alg(all.data() + pos, comma - pos);
    std::string& into = serves(alg) ? first : rest;
    if (!into.empty()) into += ',';
    into += alg;
    pos = comma + 1;
  }
  if (first.empty()) return all;  // a type this list does not offer
  return rest.empty() ? first : first + "," + rest;
}

namespace {

core::Error libError(ssh_session s, const char* what) {
  const char* e = ssh_get_error(s);
  std::string msg = std::string("ssh: ") + what;
  if (e != nullptr && *e != '\0') msg += std::string(": ") + e;
  return core::Error(msg);
}

// The value goes through a void pointer, so the compiler cannot check it: it must point to the
// type libssh expects for that option, such as int for the socket, unsigned int for the port and
// long for the timeout.
core::Status setOpt(ssh_session s, ssh_options_e opt, const void* value, const char* what) {
  if (ssh_options_set(s, opt, value) != 0) return core::Fail(libError(s, what));
  return core::Ok();
}

const char* methodName(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::PublicKey: return "publickey";
    case AuthMethod::Kind::Agent: return "publickey";
    case AuthMethod::Kind::Password: return "password";
    case AuthMethod::Kind::KeyboardInteractive: return "keyboard-interactive";
  }
  return "none";
}

int methodMask(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::PublicKey:
    case AuthMethod::Kind::Agent: return SSH_AUTH_METHOD_PUBLICKEY;
    case AuthMethod::Kind::Password: return SSH_AUTH_METHOD_PASSWORD;
    case AuthMethod::Kind::KeyboardInteractive: return SSH_AUTH_METHOD_INTERACTIVE;
  }
  // No bit set means RunHandshake skips the method as not allowed.
  return 0;
}

// Keyboard-interactive rounds until the server decides. An answering error
// ends the method with that error.
int runKeyboardInteractive(ssh_session s, const AuthMethod& m, std::optional<core::Error>& answerErr) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  while (rc == SSH_AUTH_INFO) {
    std::string name = ssh_userauth_kbdint_getname(s) ? ssh_userauth_kbdint_getname(s) : "";
    std::string instr = ssh_userauth_kbdint_getinstruction(s) ? ssh_userauth_kbdint_getinstruction(s) : "";
    int n = ssh_userauth_kbdint_getnprompts(s);
    std::vector<std::string> questions;
    std::vector<bool> echos;
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* q = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      questions.emplace_back(q ? q : "");
      echos.push_back(echo != 0);
    }
    std::vector<std::string> answers;
    // A server may send a round without prompts. The callback is not asked then, but the call at
    // the end of the loop must still answer the round.
    if (n > 0) {
      auto a = m.answer ? m.answer(name, instr, questions, echos)
                        : core::Result<std::vector<std::string>>(std::vector<std::string>(questions.size()));
      if (!a) {
        answerErr = a.error();
        // Denied rather than an error, so that RunHandshake goes on to the next method; the
        // callback's error travels in answerErr.
        return SSH_AUTH_DENIED;
      }
      answers = std::move(*a);
      // The loop below reads one answer per prompt. One answer to two prompts leaves the second
      // empty instead of reading past the end.
      answers.resize(questions.size());
    }
    for (int i = 0; i < n; ++i) {
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[static_cast<std::size_t>(i)].c_str());
    }
    for (auto& a : answers) core::Wipe(a);
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

}  // namespace

core::Status ApplySessionOptions(ssh_session s, const ClientConfig& cfg, const std::string& host, int port, int fd) {
  int no = 0;
  long timeout = 60;
  unsigned int uport = static_cast<unsigned int>(port);
  // Without this, libssh would read the ssh_config files when connecting, and they could change
  // the options set here.
  if (auto st = setOpt(s, SSH_OPTIONS_PROCESS_CONFIG, &no, "options"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_HOST, host.c_str(), "host"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_PORT, &uport, "port"); !st) return st;
  // With a socket given, ssh_connect runs over it instead of dialling the host itself.
  if (auto st = setOpt(s, SSH_OPTIONS_FD, &fd, "socket"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_USER, cfg.user.c_str(), "user"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_TIMEOUT, &timeout, "timeout"); !st) return st;
  // The key is judged by cfg.hostKeyCheck, so libssh is given no known-hosts entries of its own.
  if (auto st = setOpt(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known hosts"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "known hosts"); !st) return st;
  const char* kex = cfg.legacyCrypto ? kLegacyKeyExchanges : kDefaultKeyExchanges;
  const std::string hkList = HostKeyAlgorithmsFor(cfg.trustedHostKeyType, cfg.legacyCrypto);
  const char* hk = hkList.c_str();
  if (auto st = setOpt(s, SSH_OPTIONS_KEY_EXCHANGE, kex, "key exchanges"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_HOSTKEYS, hk, "host key algorithms"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_HMAC_C_S, kMACs, "MACs"); !st) return st;
  if (auto st = setOpt(s, SSH_OPTIONS_HMAC_S_C, kMACs, "MACs"); !st) return st;
  return core::Ok();
}

core::Status RunHandshake(ssh_session s, const ClientConfig& cfg, const std::string& hostname,
                          const std::string& remote) {
  if (ssh_connect(s) != SSH_OK) return core::Fail(libError(s, "handshake failed"));

  // Host key.
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) {
    return core::Fail(libError(s, "no host key"));
  }
  // A missing check fails the handshake; it does not let the key through.
  core::Status hostOk = cfg.hostKeyCheck ? cfg.hostKeyCheck(hostname, remote, key)
                                         : core::Status(core::Fail(std::string("未配置主机指纹校验器")));
  // Freed before the result is looked at, so both outcomes release it. The check may use the key
  // only during its call.
  ssh_key_free(key);
  if (!hostOk) return hostOk;

  // Authentication.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return core::Ok();
  if (rc == SSH_AUTH_ERROR) return core::Fail(libError(s, "authentication failed"));
  std::vector<std::string> attempted{"none"};
  std::optional<core::Error> lastAnswerErr;
  for (const AuthMethod& m : cfg.methods) {
    // Asked again for each method, because a partial success can change the list: a server may
    // want a public key first and allow a password only after it.
    int allowed = ssh_userauth_list(s, nullptr);
    if ((allowed & methodMask(m.kind)) == 0) continue;
    switch (m.kind) {
      case AuthMethod::Kind::PublicKey: rc = ssh_userauth_publickey(s, nullptr, m.key); break;
      case AuthMethod::Kind::Agent: {
        int fd = m.agent ? m.agent->HandOverFd() : -1;
        // Without an agent descriptor the loop moves on to the next method, and this one is not
        // listed as attempted.
        if (fd < 0) continue;
        ssh_set_agent_socket(s, fd);  // the session owns this duplicate
        rc = ssh_userauth_agent(s, nullptr);
        break;
      }
      case AuthMethod::Kind::Password: rc = ssh_userauth_password(s, nullptr, m.password.c_str()); break;
      case AuthMethod::Kind::KeyboardInteractive: {
        std::optional<core::Error> err;
        rc = runKeyboardInteractive(s, m, err);
        if (err) lastAnswerErr = err;
        break;
      }
    }
    std::string name = methodName(m.kind);
    // Only neighbours are merged: two keys, an agent and a password give "none publickey
    // password". The list starts with "none", so back() has an element.
    if (attempted.back() != name) attempted.push_back(name);
    if (rc == SSH_AUTH_SUCCESS) return core::Ok();
    if (rc == SSH_AUTH_ERROR) return core::Fail(libError(s, "authentication failed"));
    // Denied or partial: the next method.
  }
  std::string list;
  for (std::size_t i = 0; i < attempted.size(); ++i) list += (i ? " " : "") + attempted[i];
  std::string msg = "ssh: unable to authenticate, attempted methods [" + list + "], no supported methods remain";
  // An error from the answer callback explains the failure better than the list alone, so the last
  // one is kept with the message.
  if (lastAnswerErr) return core::Fail(core::Wrap(*lastAnswerErr, msg));
  return core::Fail(msg);
}

}  // namespace ssh
