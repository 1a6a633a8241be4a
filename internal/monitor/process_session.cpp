/*
 * Runs a command as a local child process and returns what it printed, or an error if it could not
 * start, failed or printed too much. Run spawns the child in its own process group, drains one
 * pipe until end of file, then waits for and reaps the child. Close may come from another thread;
 * a mutex-guarded pid and closed flag let it kill the group at any moment before the reap.
 */
#include "internal/monitor/process_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace monitor {

struct ProcessSession::State {
  // Guards both fields below.
  std::mutex mu;
  pid_t pid = -1;       // the running child, not yet reaped
  bool closed = false;  // Close was called
};

ProcessSession::ProcessSession(std::vector<std::string> argv) : argv_(std::move(argv)), st_(new State) {}

// Frees the state, so a Run on another thread must have returned before destruction.
ProcessSession::~ProcessSession() {
  Close();
  delete st_;
}

// Closing is final: the flag is never reset, so a later Run fails before it spawns.
void ProcessSession::Close() {
  std::lock_guard lock(st_->mu);
  st_->closed = true;
  // A negative target signals the whole group. Without the check, an idle pid of -1 would turn
  // into process 1.
  if (st_->pid > 0) kill(-st_->pid, SIGKILL);
}

core::Result<std::string> ProcessSession::Run(const std::string& command) {
  if (argv_.empty()) return core::Fail("no program to run");
  std::vector<std::string> args = argv_;
  args.push_back(command);
  std::vector<char*> cargs;
  // These pointers point into args, which must stay unchanged until the spawn.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return core::Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid;
  {
    // Held from the closed check until the pid is stored, so a concurrent Close either prevents
    // the spawn or finds a pid to kill.
    std::lock_guard lock(st_->mu);
    if (st_->closed) {
      close(out[0]);
      close(out[1]);
      return core::Fail("session closed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so Close also ends what the program started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid, cargs[0], &fa, &attr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      close(out[0]);
      close(out[1]);
      return core::Fail("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    st_->pid = pid;
  }
  // While the parent holds a write end, read would never report end of file.
  close(out[1]);

  std::string output;
  char buf[8192];
  bool tooLarge = false;
  while (true) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      // The subtraction cannot wrap, as output never exceeds the limit. With 10 bytes left, a read
      // of 10 is kept and one of 11 stops the run.
      if (static_cast<size_t>(n) > kMaxProbeOutput - output.size()) {
        // Stop the program rather than read on.
        tooLarge = true;
        std::lock_guard lock(st_->mu);
        kill(-pid, SIGKILL);
        break;
      }
      output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);

  // Wait without reaping first, so Close never signals a recycled pid.
  siginfo_t info{};
  // This wait holds no lock, so Close can still kill a program that closed its output but keeps
  // running.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(st_->mu);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    st_->pid = -1;
  }
  // Tested first, because the SIGKILL sent above would otherwise be reported as death by signal 9.
  if (tooLarge) return core::Fail(ErrProbeOutputTooLarge());
  if (WIFSIGNALED(status)) return core::Fail("process killed by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return core::Fail("Process exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  return output;
}

SessionOpener ProcessOpener(std::vector<std::string> argv) {
  return [argv](const core::Context&) -> core::Result<std::shared_ptr<CommandSession>> {
    return std::make_shared<ProcessSession>(argv);
  };
}

}  // namespace monitor
