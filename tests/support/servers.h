// SSH and SFTP servers nobody here wrote, started by the tests on 127.0.0.1
// and a free port: dropbear, tinysshd (under tcpserver), ProFTPD with
// mod_sftp and an asyncssh server. Each makes its own host keys and a client
// key pair for the run. Like the peers in peers.h, a server that cannot start
// throws std::runtime_error naming it and the tail of its log.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace testsupport {

// A line in a test account's ~/.ssh/authorized_keys (the file dropbear and
// tinysshd read), added under a lock shared by every test process and taken
// out again on destruction; the folder and file are made with the modes
// these servers insist on.
class UserAuthorizedKey {
 public:
  UserAuthorizedKey(const std::string& user, const std::string& publicKeyLine);
  ~UserAuthorizedKey();
  UserAuthorizedKey(const UserAuthorizedKey&) = delete;
  UserAuthorizedKey& operator=(const UserAuthorizedKey&) = delete;

 private:
  std::string user_;
  std::string line_;
};

// Stops (SIGSTOP) or continues (SIGCONT) every process below `pid`: the
// per-connection processes of a server the test started, never the server's
// listener itself. A stop returns once every one of them shows it (at most
// 10 s). Returns how many were signalled.
int SignalDescendants(pid_t pid, int sig);

// What every server here offers a test.
class ServerPeer {
 public:
  virtual ~ServerPeer() = default;
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // The client key pair authorised for kUser1 (OpenSSH format, ed25519).
  std::filesystem::path clientKey() const { return dir_ / "client_ed25519"; }
  std::string clientPublicKey() const;
  // The server's host public keys as OpenSSH lines ("type base64").
  virtual std::vector<std::string> HostPublicKeys() const = 0;
  std::string log() const;
  Process& process() { return proc_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 protected:
  explicit ServerPeer(const std::string& prefix);
  void makeClientKey();
  TempDir dir_;
  int port_ = 0;
  Process proc_;
  std::filesystem::path log_;
};

struct DropbearOptions {
  std::vector<std::string> hostKeyTypes = {"ed25519"};  // dropbearkey -t
  std::vector<std::string> extraArgs;
};

// dropbear 2022.83: password and public-key logins, PTY, exec, SFTP through
// OpenSSH's sftp-server, local and remote forwards.
class DropbearPeer : public ServerPeer {
 public:
  explicit DropbearPeer(DropbearOptions opts = {});
  ~DropbearPeer() override;
  std::vector<std::string> HostPublicKeys() const override;

 private:
  std::vector<std::string> types_;
  std::unique_ptr<UserAuthorizedKey> authorized_;
};

// tinysshd 20230101 under tcpserver: ed25519 only, public keys only, one
// session channel per connection, no direct-tcpip, never answers
// tcpip-forward.
class TinysshPeer : public ServerPeer {
 public:
  TinysshPeer();
  ~TinysshPeer() override;
  std::vector<std::string> HostPublicKeys() const override;

 private:
  std::unique_ptr<UserAuthorizedKey> authorized_;
};

// ProFTPD 1.3.8 with mod_sftp: password and public-key logins, SFTP only (PTY
// and exec refused).
class ProftpdSftpPeer : public ServerPeer {
 public:
  ProftpdSftpPeer();
  ~ProftpdSftpPeer() override;
  std::vector<std::string> HostPublicKeys() const override;
};

// An asyncssh 2.10 server (tests/support/asyncssh_server.py): password,
// public key and a keyboard-interactive login of two prompts
// (kAsyncsshPrompts, answered with the account's password and
// kAsyncsshCode), a PTY shell and exec run as the account, SFTP, and local
// and remote forwards.
class AsyncsshPeer : public ServerPeer {
 public:
  AsyncsshPeer();
  ~AsyncsshPeer() override;
  std::vector<std::string> HostPublicKeys() const override;
};
inline constexpr const char* kAsyncsshCode = "424242";

}  // namespace testsupport
