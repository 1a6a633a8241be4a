// Real network peers for integration tests, started on 127.0.0.1 and a free
// port, each in its own process group and stopped with it: OpenSSH sshd, a
// SOCKS5 proxy (microsocks) and an HTTP CONNECT proxy (tinyproxy).
//
// A peer that cannot start throws std::runtime_error naming the peer and the
// tail of its log, so a test fails with a clear message instead of skipping.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace testsupport {

// Test accounts created by scripts/setup.
inline constexpr const char* kUser1 = "velmora-t1";
inline constexpr const char* kUser1Password = "velmora-pw1";
inline constexpr const char* kUser2 = "velmora-t2";  // no sudo rights
inline constexpr const char* kUser2Password = "velmora-pw2";

// A free TCP port on 127.0.0.1 (bound and released), below the source-port
// range and picked at random.
int FreePort();
// A TCP socket listening on 127.0.0.1 on a port the system picks, which goes
// to `*port`. Throws std::runtime_error starting with `who` when it cannot.
int ListenLoopback(int backlog, int* port, const std::string& who = "test listener");
// A TCP connection to 127.0.0.1:port; -1 when nothing accepts.
int ConnectLoopback(int port);
// Waits until something accepts on 127.0.0.1:port; false after `ms`.
bool WaitForPort(int port, int ms);
// Runs a shell command, returns its exit status and (optionally) its output.
int RunCommand(const std::string& cmd, std::string* output = nullptr);

// The CPUs this process may run on, and so the programs it starts (what
// `nproc` counts there): fewer than those online under a taskset or a
// cpuset.
int UsableCPUs();

// A child process in its own process group.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::filesystem::path& log);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();
  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);  // to the whole group
  void Stop();

 private:
  pid_t pid_ = -1;
};

struct SshdOptions {
  std::vector<std::string> users = {kUser1, kUser2};
  bool password = true;
  bool publicKey = true;
  bool keyboardInteractive = true;  // through the "velmora-sshd" PAM service
  std::string pamService = "velmora-sshd";
  std::vector<std::string> hostKeyTypes = {"ed25519"};
  std::vector<std::string> extraConfig;  // lines appended to sshd_config
  std::string sftpSubsystem = "internal-sftp";
};

// The sftp subsystem command of a server that misbehaves by path: it lies
// about sizes, answers with request ids never sent, lists without end and
// names files with terminal escapes (tests/support/hostile_sftp.py).
std::string HostileSftpSubsystem();

class SshdPeer {
 public:
  explicit SshdPeer(SshdOptions opts = {});
  ~SshdPeer();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The per-run client key pair authorised for every allowed user.
  std::filesystem::path clientKey() const { return dir_ / "client_ed25519"; }
  std::string clientPublicKey() const;
  // Host key files generated for this run, one per type.
  std::filesystem::path hostKey(const std::string& type = "ed25519") const { return dir_ / ("host_" + type); }
  std::string hostPublicKey(const std::string& type = "ed25519") const;
  std::string log() const;
  // Adds a line to the authorized keys of every allowed user.
  void Authorize(const std::string& publicKeyLine);
  // Runs a command on the peer with the OpenSSH client and the client key.
  int Ssh(const std::string& user, const std::string& command, std::string* output = nullptr) const;
  Process& process() { return proc_; }

 private:
  TempDir dir_{"velmora-sshd"};
  int port_ = 0;
  Process proc_;
};

class SocksPeer {
 public:
  // Without a user the proxy accepts anyone; with one it requires RFC 1929.
  explicit SocksPeer(const std::string& user = "", const std::string& password = "");
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_{"velmora-socks"};
  int port_ = 0;
  Process proc_;
};

class HttpConnectPeer {
 public:
  // With a user, requests must carry Basic credentials.
  explicit HttpConnectPeer(const std::string& user = "", const std::string& password = "");
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_{"velmora-httpproxy"};
  int port_ = 0;
  Process proc_;
};

}  // namespace testsupport
