// Velmora's entry point. The arguments go to the subcommand router first
// ("cli", "mcp serve"); every other start goes on to the desktop start-up.
//
// Built twice. The command (`velmora`) holds no desktop code, so that a
// command line or MCP start maps none of the toolkit's, GL's and fonts'
// libraries; it starts the desktop by running the desktop's executable in
// its own place (the same process, arguments and descriptors), which lies
// in the folder "desktop" beside it under the same name and holds both.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/platform/folders.h"
#ifdef VELMORA_HAVE_DESKTOP
#include "internal/ui/shell/startup.h"
#endif
#ifdef VELMORA_HAVE_CLI
#include "internal/cli/runner.h"
#endif

namespace {

// The subcommand router. Returns true with the exit code in `code` when the
// arguments name a subcommand; false lets the desktop program start. The
// router of the command line and the MCP server plugs in here.
bool dispatchSubcommand(const std::vector<std::string>& args, int* code) {
#ifdef VELMORA_HAVE_CLI
  return cli::DispatchSubcommand(args, 0, 1, 2, code);
#else
  // Skip "--data-dir DIR" / "--data-dir=DIR" options to find the first word.
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--data-dir" || a == "-data-dir") {
      i += 2;
    } else if (a.rfind("--data-dir=", 0) == 0 || a.rfind("-data-dir=", 0) == 0) {
      i += 1;
    } else {
      break;
    }
  }
  if (i >= args.size()) return false;
  if (args[i] == "cli" || args[i] == "mcp") {
    std::fprintf(stderr, "velmora: the %s subcommand is not available in this build\n", args[i].c_str());
    *code = 2;
    return true;
  }
  return false;
#endif
}

// A process started with standard input, output or error closed would hand
// those numbers to the first pipes and files it opens, which would then be
// read as input or get output written into them. Each closed one is opened
// on /dev/null first.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n < 0) ::_exit(127);
    if (n != fd) {  // the lower numbers are open by now, so n is fd; be sure
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

// The variable in which the command hands its own path to the desktop's
// executable.
constexpr const char* kFrontVariable = "VELMORA_FRONT_PROGRAM";

#ifdef VELMORA_DESKTOP_PROGRAM
// Runs the desktop's executable in this process's place; returns only when
// that fails.
int runDesktopProgram(char** argv) {
  const std::string self = platform::ExecutablePath();
  const std::string dir = platform::ExecutableDir();
  const std::string program = dir.empty() ? std::string() : dir + "/" VELMORA_DESKTOP_PROGRAM;
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "velmora: the desktop cannot start: %s is missing\n",
                 program.empty() ? VELMORA_DESKTOP_PROGRAM : program.c_str());
    return 2;
  }
  ::setenv(kFrontVariable, self.c_str(), 1);
  ::execv(program.c_str(), argv);
  const int err = errno;
  ::unsetenv(kFrontVariable);
  std::fprintf(stderr, "velmora: the desktop cannot start: %s: %s\n", program.c_str(), std::strerror(err));
  return 2;
}
#endif

// In the desktop's executable: the command that started it is the program
// the desktop names as its own (data folder beside it, URL scheme, MCP
// client settings). The variable goes at once, so that no shell or program
// the desktop starts sees it.
void takeFrontProgram() {
#ifdef VELMORA_HAVE_DESKTOP
  const char* front = std::getenv(kFrontVariable);
  if (front == nullptr) return;
  std::string path = front;
  ::unsetenv(kFrontVariable);
  if (!path.empty() && path[0] == '/') platform::SetExecutablePath(std::move(path));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  takeFrontProgram();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 0;
  if (dispatchSubcommand(args, &code)) return code;
#if defined(VELMORA_HAVE_DESKTOP)
  return workspace::RunDesktop(args);
#elif defined(VELMORA_DESKTOP_PROGRAM)
  return runDesktopProgram(argv);
#else
  std::fputs("velmora: this build has no desktop front end (configure with -DVELMORA_BUILD_GUI=ON)\n", stderr);
  return 2;
#endif
}
