// A data directory with an open operation service and saved sessions on real
// sshd peers, for the service's peer tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/mcp/service.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace mcptest {

using testsupport::SshdPeer;

class ServiceFixture {
 public:
  ServiceFixture() {
    adapter = std::make_shared<mcp::AuditAdapter>(mcp::AuditPath(data()));
    auto s = mcp::OpenService({}, data(), {"", adapter, adapter});
    if (!s) throw std::runtime_error("OpenService: " + s.error().Message());
    svc = std::move(*s);
  }

  std::string data() const { return (dir / "data").string(); }

  // Stores the peer's host key as trusted (as the desktop does after a
  // confirmed first connect).
  void Trust(const SshdPeer& p, const std::string& wrongFingerprint = "") {
    std::string out;
    testsupport::RunCommand("ssh-keygen -E sha256 -lf " + p.hostKey().string() + ".pub", &out);
    // "256 SHA256:xxxx comment (ED25519)"
    auto a = out.find(' ');
    auto b = out.find(' ', a + 1);
    std::string fp = out.substr(a + 1, b - a - 1);
    std::string line = p.hostPublicKey();
    auto k1 = line.find(' ');
    auto k2 = line.find(' ', k1 + 1);
    core::KnownHostRecord r;
    r.HostPort = "127.0.0.1:" + std::to_string(p.port());
    r.KeyType = line.substr(0, k1);
    r.FingerprintSHA256 = wrongFingerprint.empty() ? fp : wrongFingerprint;
    r.PublicKeyBase64 = line.substr(k1 + 1, k2 == std::string::npos ? std::string::npos : k2 - k1 - 1);
    if (!wrongFingerprint.empty())
      r.PublicKeyBase64 = "AAAAC3NzaC1lZDI1NTE5AAAAIOnlyAWrongKeyForTheTestXXXXXXXXXXXXXXXXXX";
    auto st = svc->store().UpsertKnownHost({}, r);
    if (!st) throw std::runtime_error(st.error().Message());
  }

  core::Connection base(const std::string& name, const SshdPeer& p, const std::string& user, bool mcp,
                        std::vector<std::string> jumps) {
    core::Connection c;
    c.Name = name;
    c.Host = p.host();
    c.Port = p.port();
    c.Username = user;
    c.AllowMCP = mcp;
    if (!jumps.empty()) c.JumpChain = std::move(jumps);
    return c;
  }

  // A session that logs in with the peer's client key, stored in the vault.
  core::Connection AddKey(const std::string& name, const SshdPeer& p, const std::string& user = testsupport::kUser1,
                          bool mcp = true, std::vector<std::string> jumps = {}) {
    auto key = testsupport::ReadFile(p.clientKey());
    core::SSHKeyRecord rec;
    rec.Name = name + "-key";
    rec.Algorithm = "ed25519";
    auto k = svc->store().CreateSSHKey({}, &svc->vault(), core::AsBytes(key), rec, {});
    if (!k) throw std::runtime_error(k.error().Message());
    keySecrets.push_back(key);
    auto c = base(name, p, user, mcp, std::move(jumps));
    c.AuthType = "key";
    c.KeyID = k->ID;
    auto saved = svc->store().SaveConnection({}, c);
    if (!saved) throw std::runtime_error(saved.error().Message());
    return *saved;
  }

  // A session that logs in with a saved password.
  core::Connection AddPassword(const std::string& name, const SshdPeer& p, const std::string& user,
                               const std::string& password, bool mcp = true, std::vector<std::string> jumps = {}) {
    auto c = base(name, p, user, mcp, std::move(jumps));
    c.AuthType = "password";
    auto saved = svc->store().SaveConnectionWithCredentials({}, &svc->vault(), core::AsBytes(password), c, {});
    if (!saved) throw std::runtime_error(saved.error().Message());
    return *saved;
  }

  std::vector<audit::Entry> Entries() {
    auto q = audit::VerifyAndQuery(adapter->Path(), "", "", 0);
    EXPECT_TRUE(q.Result.Valid) << q.Result.Reason;
    EXPECT_FALSE(q.Err);
    return q.Entries;  // newest first
  }

  // Every file of the data directory, concatenated.
  std::string AllDataBytes() {
    std::string all;
    for (auto& e : std::filesystem::recursive_directory_iterator(data())) {
      if (e.is_regular_file()) all += testsupport::ReadFile(e.path());
    }
    return all;
  }

  testsupport::TempDir dir{"velmora-svc"};
  std::shared_ptr<mcp::AuditAdapter> adapter;
  std::unique_ptr<mcp::Service> svc;
  std::vector<std::string> keySecrets;
};

// A directory the test accounts can read and write (the peers run on this
// machine, so remote paths are local paths).
inline std::filesystem::path SharedDir(const testsupport::TempDir& d) {
  ::chmod(d.path().c_str(), 0777);
  return d.path();
}

// True while a process whose whole command line is `cmdline` runs (the
// peers run on this machine, so remote commands are local processes).
inline bool ProcessRunning(const std::string& cmdline) {
  return testsupport::RunCommand("pgrep -x -f '" + cmdline + "' >/dev/null") == 0;
}

// Waits (generously: the limit is for a stuck run, not a slow machine) until
// `done` holds; the result of the last look.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 600 && !done(); ++i) ::usleep(100000);
  return done();
}

// The built executable.
inline std::string VelmoraBinary() {
  if (const char* d = std::getenv("VELMORA_BINARY_DIR")) return std::string(d) + "/cmd/velmora/velmora";
  // Test binaries live in <build>/tests/integration.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path().parent_path() / "cmd" / "velmora" / "velmora").string();
}

// The executable as a child with pipes on its three standard streams.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The pipes may have taken fds 0 to 2 (a test runner may start us with
      // closed standard streams): move them clear first.
      int i0 = ::fcntl(in[0], F_DUPFD, 10), o1 = ::fcntl(out[1], F_DUPFD, 10), e1 = ::fcntl(err[1], F_DUPFD, 10);
      ::dup2(i0, 0);
      ::dup2(o1, 1);
      ::dup2(e1, 2);
      for (int fd : {i0, o1, e1}) ::close(fd);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd > 2) ::close(fd);
      }
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      std::string bin = VelmoraBinary();
      argv.push_back(bin.data());
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      std::string why = "exec " + bin + ": " + std::strerror(errno) + "\n";
      (void)!::write(2, why.data(), why.size());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  void Write(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(in_, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // One line of standard output (without "\n"); empty after `ms` or at EOF.
  std::string ReadLine(int ms = 60000) {
    for (;;) {
      auto nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      outBuf_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits for the exit; collects the rest of both streams.
  int Wait(std::string* out = nullptr, std::string* err = nullptr) {
    std::string o = outBuf_, e;
    outBuf_.clear();
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, 120000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? o : e).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    int status = 0;
    struct rusage use {};
    ::wait4(pid_, &status, 0, &use);
    maxRSSKiB_ = use.ru_maxrss;
    waited_ = true;
    if (out) *out = o;
    if (err) *err = e;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }
  // The most memory the process held at once (after Wait).
  long MaxRSSKiB() const { return maxRSSKiB_; }

 private:
  long maxRSSKiB_ = 0;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
  std::string outBuf_;
};

// Runs the executable to its end with `input` on standard input.
inline int RunVelmora(const std::vector<std::string>& args, std::string* out, std::string* err,
                      const std::string& input = "", const std::vector<std::string>& env = {}) {
  Child c(args, env);
  c.Write(input);
  c.CloseInput();
  return c.Wait(out, err);
}

}  // namespace mcptest
