#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A TCP socket bound to 127.0.0.1 on port `want` (0: one the system picks),
// whose port goes to `*port`; -1 on failure. Listeners set SO_REUSEADDR;
// FreePort's probe keeps a plain bind, so the system never picks a port
// another socket could still share.
int bindLoopback(int want, int* port, bool reuse) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (reuse) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a = loopback(want);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// The first port of the range the system takes the source ports of outgoing
// connections from.
static int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 32768, hi = 60999;
  if (!(f >> lo >> hi)) lo = 32768;
  return lo;
}

namespace {

// Ports handed out by FreePort are claimed in a folder shared by every test
// process of this user: a file per port holding the claiming process's id.
// A claim lasts until that process ends; a claim whose process is gone is
// taken over. So test processes running side by side never get the same
// port, even when it sits unbound between the probe and its user's bind.
class PortClaims {
 public:
  static PortClaims& Get() {
    static PortClaims* claims = new PortClaims();  // lives until exit, cleared by atexit
    return *claims;
  }

  bool Claim(int port) {
    if (dir_.empty()) return true;
    const std::string path = dir_ + "/" + std::to_string(port);
    // Claims are made and taken over one process at a time.
    DirLock lock(dirFd_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const std::string pid = std::to_string(getpid());
        bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        close(fd);
        if (!written) {
          unlink(path.c_str());
          return false;
        }
        std::lock_guard mine(mu_);
        mine_.push_back(path);
        return true;
      }
      if (errno != EEXIST || !ownerGone(path)) return false;
      unlink(path.c_str());
    }
    return false;
  }

 private:
  struct DirLock {
    explicit DirLock(int fd) : fd(fd) {
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    ~DirLock() { flock(fd, LOCK_UN); }
    int fd;
  };

  PortClaims() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec) / ("velmora-test-ports-" + std::to_string(getuid()));
    if (ec) return;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return;
    dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return;
    dir_ = dir.string();
    owner_ = getpid();
    std::atexit([] { Get().release(); });
  }

  // Called under the folder's lock, which every claim is written under: a
  // claim without a process id was left half-written by a process that died.
  static bool ownerGone(const std::string& path) {
    std::ifstream f(path);
    long pid = 0;
    if (!(f >> pid) || pid <= 0) return true;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }

  void release() {
    if (getpid() != owner_) return;  // a forked child leaving: the claims are its parent's
    std::lock_guard lock(mu_);
    for (const auto& p : mine_) unlink(p.c_str());
    mine_.clear();
  }

  std::string dir_;  // empty: claims are not kept (no usable folder)
  int dirFd_ = -1;
  pid_t owner_ = 0;
  std::mutex mu_;
  std::vector<std::string> mine_;
};

}  // namespace

int FreePort() {
  // A port below the system's source-port range, so that no connection can
  // take it between this probe and its user's bind, picked at random and
  // claimed (above), so that no other test process gets it (the system's
  // own choice walks nearby ports and hands two probes the same one), and
  // free when probed.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  const int below = ephemeralLow();
  if (below > 11000) {
    std::uniform_int_distribution<int> pick(10000, below - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      int want = 0;
      {
        std::lock_guard lock(mu);
        want = pick(rng);
      }
      if (!PortClaims::Get().Claim(want)) continue;
      int port = 0;
      if (int fd = bindLoopback(want, &port, false); fd >= 0) {
        close(fd);
        return port;
      }
    }
  }
  int port = 0;
  int fd = bindLoopback(0, &port, false);
  if (fd < 0) throw std::runtime_error("cannot bind a free port");
  close(fd);
  return port;
}

int ListenLoopback(int backlog, int* port, const std::string& who) {
  int fd = bindLoopback(0, port, true);
  if (fd < 0 || listen(fd, backlog) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error(who + ": cannot listen on 127.0.0.1");
  }
  return fd;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitForPort(int port, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

int RunCommand(const std::string& cmd, std::string* output) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Process::Process(const std::vector<std::string>& argv, const fs::path& log) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
}

Process::Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}
Process::~Process() { Stop(); }

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void Process::Signal(int sig) {
  if (pid_ > 0) kill(-pid_, sig);
}

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGCONT);
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) != 0) {
      kill(-pid_, SIGKILL);  // stray children of the group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

std::string tail(const fs::path& log) {
  std::string s = ReadFile(log);
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return s;
}

[[noreturn]] void fail(const std::string& peer, const std::string& why, const fs::path& log) {
  throw std::runtime_error(peer + " did not start: " + why + "\n--- log ---\n" + tail(log));
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

template <typename Start>
void startWithRetry(const std::string& peer, int& port, Process& proc, const fs::path& log, Start start) {
  // A freshly released port can be taken by someone else: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreePort();
    proc = start(port);
    if (WaitForPort(port, 10000)) return;
    proc.Stop();
  }
  fail(peer, "nothing accepts on its port", log);
}

}  // namespace

std::string HostileSftpSubsystem() {
  return std::string("/usr/bin/python3 ") + VELMORA_SUPPORT_DIR + "/hostile_sftp.py";
}

SshdPeer::SshdPeer(SshdOptions opts) {
  const fs::path d = dir_.path();
  for (const auto& u : opts.users) {
    if (RunCommand("id -u " + u) != 0) {
      throw std::runtime_error("sshd peer: test account " + u + " is missing (run scripts/setup)");
    }
  }
  if (!fs::exists("/usr/sbin/sshd")) throw std::runtime_error("sshd peer: /usr/sbin/sshd is not installed");
  mkdir("/run/sshd", 0755);
  std::string out;
  for (const auto& t : opts.hostKeyTypes) {
    if (RunCommand("ssh-keygen -q -t " + t + " -N '' -f " + hostKey(t).string(), &out) != 0) {
      throw std::runtime_error("sshd peer: ssh-keygen for the host key failed: " + out);
    }
  }
  if (RunCommand("ssh-keygen -q -t ed25519 -N '' -C velmora-test -f " + clientKey().string(), &out) != 0) {
    throw std::runtime_error("sshd peer: ssh-keygen for the client key failed: " + out);
  }
  WriteFile(d / "authorized_keys", clientPublicKey() + "\n", 0644);

  // sshd names its PAM service after the program: start it through a link.
  fs::path bin = d / opts.pamService;
  fs::create_symlink("/usr/sbin/sshd", bin);

  std::ostringstream cfg;
  cfg << "ListenAddress 127.0.0.1\n";
  for (const auto& t : opts.hostKeyTypes) cfg << "HostKey " << hostKey(t).string() << "\n";
  cfg << "PidFile " << (d / "sshd.pid").string() << "\n"
      << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
      << "StrictModes no\n"
      << "PubkeyAuthentication " << (opts.publicKey ? "yes" : "no") << "\n"
      << "PasswordAuthentication " << (opts.password ? "yes" : "no") << "\n"
      << "KbdInteractiveAuthentication " << (opts.keyboardInteractive ? "yes" : "no") << "\n"
      << "UsePAM " << (opts.keyboardInteractive ? "yes" : "no") << "\n"
      << "AllowTcpForwarding yes\n"
      << "GatewayPorts no\n"
      << "PermitRootLogin no\n"
      << "MaxStartups 100:30:200\n"
      << "MaxSessions 100\n"
      << "LogLevel VERBOSE\n"
      << "Subsystem sftp " << opts.sftpSubsystem << "\n"
      << "AllowUsers " << join(opts.users, " ") << "\n";
  for (const auto& line : opts.extraConfig) cfg << line << "\n";
  const fs::path log = d / "sshd.log";
  startWithRetry("sshd", port_, proc_, log, [&](int port) {
    WriteFile(d / "sshd_config", cfg.str() + "Port " + std::to_string(port) + "\n", 0644);
    return Process({bin.string(), "-D", "-e", "-f", (d / "sshd_config").string()}, log);
  });
}

SshdPeer::~SshdPeer() { proc_.Stop(); }

std::string SshdPeer::clientPublicKey() const {
  std::string s = ReadFile(dir_ / "client_ed25519.pub");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string SshdPeer::hostPublicKey(const std::string& type) const {
  std::string s = ReadFile(hostKey(type).string() + ".pub");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string SshdPeer::log() const { return ReadFile(dir_ / "sshd.log"); }

void SshdPeer::Authorize(const std::string& publicKeyLine) {
  std::string cur = ReadFile(dir_ / "authorized_keys");
  WriteFile(dir_ / "authorized_keys", cur + publicKeyLine + "\n", 0644);
}

int SshdPeer::Ssh(const std::string& user, const std::string& command, std::string* output) const {
  std::string cmd =
      "ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
      " -o LogLevel=ERROR -i " +
      clientKey().string() + " -p " + std::to_string(port_) + " " + user + "@127.0.0.1 '" + command + "'";
  return RunCommand(cmd, output);
}

SocksPeer::SocksPeer(const std::string& user, const std::string& password) {
  const char* bin = "/usr/bin/microsocks";
  const fs::path log = dir_ / "microsocks.log";
  if (!fs::exists(bin)) fail("SOCKS5 proxy (microsocks)", "/usr/bin/microsocks is not installed", log);
  startWithRetry("SOCKS5 proxy (microsocks)", port_, proc_, log, [&](int port) {
    std::vector<std::string> argv = {bin, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    return Process(argv, log);
  });
}

HttpConnectPeer::HttpConnectPeer(const std::string& user, const std::string& password) {
  const char* bin = "/usr/bin/tinyproxy";
  const fs::path log = dir_ / "tinyproxy.log";
  if (!fs::exists(bin)) fail("HTTP CONNECT proxy (tinyproxy)", "/usr/bin/tinyproxy is not installed", log);
  startWithRetry("HTTP CONNECT proxy (tinyproxy)", port_, proc_, log, [&](int port) {
    std::ostringstream cfg;
    cfg << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Allow 127.0.0.1\n"
        << "Timeout 600\n"
        << "MaxClients 200\n"
        << "LogLevel Info\n"
        << "PidFile \"" << (dir_ / "tinyproxy.pid").string() << "\"\n";
    if (!user.empty()) cfg << "BasicAuth " << user << " " << password << "\n";
    WriteFile(dir_ / "tinyproxy.conf", cfg.str(), 0644);
    return Process({bin, "-d", "-c", (dir_ / "tinyproxy.conf").string()}, log);
  });
}

}  // namespace testsupport
