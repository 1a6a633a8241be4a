#include "internal/platform/localpty.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/core/scopedfd.h"

extern char** environ;

namespace platform {

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool isDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DefaultShell() {
  const char* s = std::getenv("SHELL");
  if (s && *s == '/' && ::access(s, X_OK) == 0) return s;
  if (struct passwd* pw = ::getpwuid(::getuid());
      pw && pw->pw_shell && *pw->pw_shell == '/' && ::access(pw->pw_shell, X_OK) == 0) {
    return pw->pw_shell;
  }
  return "/bin/sh";
}

std::string HomeDirectory() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

core::Result<std::unique_ptr<LocalPTY>> LocalPTY::Start(const LocalPTYOptions& opts) {
  std::string shell = opts.Shell.empty() ? DefaultShell() : opts.Shell;
  std::string dir = isDir(opts.Dir) ? opts.Dir : HomeDirectory();
  // Everything the child needs is prepared before it starts.
  std::vector<std::string> args;
  if (opts.Args.empty()) {
    auto slash = shell.rfind('/');
    std::string login(1, '-');  // a login shell: "-" and the program's name
    login.append(shell, slash == std::string::npos ? 0 : slash + 1);
    args.push_back(std::move(login));
  } else {
    args = opts.Args;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; e++) {
    std::string_view kv(*e);
    bool overridden = false;
    for (const auto& x : opts.Env) {
      auto eq = x.find('=');
      if (eq != std::string::npos && kv.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) overridden = true;
    }
    if (kv.starts_with("TERM=") || kv.starts_with("COLORTERM=") || kv.starts_with("PWD=")) overridden = true;
    if (!overridden) envStore.emplace_back(kv);
  }
  envStore.push_back("TERM=xterm-256color");
  envStore.push_back("COLORTERM=truecolor");
  envStore.push_back("PWD=" + dir);
  for (const auto& x : opts.Env) envStore.push_back(x);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) return core::Fail(errnoText("local shell: pipe"));
  core::ScopedFd wakeR(pipefd[0]), wakeW(pipefd[1]);
  core::ScopedFd masterFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int master = masterFd.Get();
  char slave[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slave, sizeof slave) != 0) {
    return core::Fail(errnoText("local shell: opening a terminal"));
  }
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(opts.Cols > 0 ? opts.Cols : 80);
  ws.ws_row = static_cast<unsigned short>(opts.Rows > 0 ? opts.Rows : 24);
  ::ioctl(master, TIOCSWINSZ, &ws);

  // The shell starts with posix_spawn rather than fork: this process is
  // large (the renderer, fonts, the GL library), and a fork would mark all
  // of its memory copy-on-write, so that both sides then take a page fault
  // for every page they write until the child has started the shell.
  // In the child: a session of its own, whose controlling terminal is the
  // terminal's other side, opened as its standard input, output and error;
  // default signal handling and no blocked signals; the folder.
  auto spawn = [&](const std::string& folder, pid_t& pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, slave, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = ::posix_spawn(&pid, shell.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
  };
  pid_t pid = -1;
  int rc = spawn(dir, pid);
  // A folder that went away since it was checked: the root, as before.
  if (rc == ENOENT || rc == EACCES || rc == ENOTDIR) {
    if (!isDir(dir) || ::access(dir.c_str(), X_OK) != 0) rc = spawn("/", pid);
  }
  if (rc != 0) {
    errno = rc;
    return core::Fail(errnoText(("local shell: starting " + shell).c_str()));
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::unique_ptr<LocalPTY> p(new LocalPTY());
  p->master_ = masterFd.Release();
  p->pid_ = pid;
  p->wakeR_ = wakeR.Release();
  p->wakeW_ = wakeW.Release();
  return p;
}

LocalPTY::~LocalPTY() {
  (void)Close();
  if (master_ >= 0) ::close(master_);
  if (wakeR_ >= 0) ::close(wakeR_);
  if (wakeW_ >= 0) ::close(wakeW_);
}

core::Result<std::optional<std::size_t>> LocalPTY::ReadFor(std::span<char> buf, int timeoutMs) {
  if (buf.empty()) return std::optional<std::size_t>(0);
  // After a read that emptied the terminal's buffer (it gave less than was
  // asked for) the next one would most likely find nothing: it waits first,
  // which saves a read for every piece of a stream.
  bool waitFirst = drained_ && timeoutMs != 0;
  for (;;) {
    if (closed_) return std::optional<std::size_t>(0);
    if (!waitFirst) {
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) {
        drained_ = std::size_t(n) < buf.size();
        return std::optional<std::size_t>(std::size_t(n));
      }
      if (n == 0) return std::optional<std::size_t>(0);
      if (errno == EIO) return std::optional<std::size_t>(0);  // the shell side has gone
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return core::Fail(errnoText("local shell: read"));
      if (timeoutMs == 0) return std::optional<std::size_t>();
    }
    waitFirst = false;
    struct pollfd fds[2] = {{master_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno != EINTR) return core::Fail(errnoText("local shell: poll"));
    if (r == 0) return std::optional<std::size_t>();
    if (fds[1].revents) return std::optional<std::size_t>(0);
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL) && !(fds[0].revents & POLLIN)) {
      return std::optional<std::size_t>(0);
    }
  }
}

core::Result<std::size_t> LocalPTY::Read(std::span<char> buf) {
  auto r = ReadFor(buf, -1);
  if (!r) return core::Fail(r.error());
  return r->value_or(0);
}

core::Result<std::size_t> LocalPTY::Write(std::span<const char> data) {
  std::lock_guard lock(writeMu_);
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_) return core::Fail("local shell: closed");
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd fds[2] = {{master_, POLLOUT, 0}, {wakeR_, POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return core::Fail(errnoText("local shell: poll"));
      if (fds[1].revents) return core::Fail("local shell: closed");
      continue;
    }
    return core::Fail(errnoText("local shell: write"));
  }
  return done;
}

core::Status LocalPTY::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return core::Ok();
  if (closed_) return core::Fail("local shell: closed");
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return core::Fail(errnoText("local shell: resize"));
  return core::Ok();
}

bool LocalPTY::reap(bool block) {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = st;
  }
  return reaped_;
}

std::optional<int> LocalPTY::ExitStatus() {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && reap(false)) return status_;
  return std::nullopt;
}

core::Status LocalPTY::Close() {
  if (closed_.exchange(true)) return core::Ok();
  char b = 1;
  (void)!::write(wakeW_, &b, 1);
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return core::Ok();
  if (!reap(false)) {
    // The shell leads its own session: hang up its whole process group.
    ::kill(-pid_, SIGHUP);
    ::kill(pid_, SIGHUP);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  return core::Ok();
}

}  // namespace platform
