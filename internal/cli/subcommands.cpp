// The subcommand router: `cli ...` and `mcp serve` with their --data-dir
// options, the shared audit adapter, and interrupt/termination handling.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/audit/audit.h"
#include "internal/cli/runner.h"
#include "internal/mcp/server.h"
#include "internal/platform/folders.h"
#include "internal/vault/masking.h"

namespace cli {

namespace {

// Splits at the first '=' only, so "--data-dir=/a=b" gives the value "/a=b". `*hasValue` tells
// "--data-dir=" (a value, but an empty one) from "--data-dir" (the value is the next word).
// Neither output is touched when the result is false.
bool isDataDirOption(const std::string& a, bool* hasValue, std::string* value) {
  auto eq = a.find('=');
  std::string_view name = std::string_view(a).substr(0, eq);
  if (name != "--data-dir" && name != "-data-dir") return false;
  *hasValue = eq != std::string::npos;
  *value = *hasValue ? a.substr(eq + 1) : std::string();
  return true;
}

const char* kNeedDir = "--data-dir 需要一个目录";

}  // namespace

// An empty `word` means that the arguments name no subcommand. That is the result when a word
// ahead of `cli` or `mcp` is not a data directory option, when such an option stands last without
// a value, or when neither name turns up.
splitResult splitSubcommandArgs(const std::vector<std::string>& args) {
  splitResult r;
  std::size_t i = 0;
  bool found = false;
  std::optional<core::Error> err;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "cli" || a == "mcp") {
      r.word = a;
      ++i;
      found = true;
      break;
    }
    bool hasValue = false;
    std::string value;
    if (!isDataDirOption(a, &hasValue, &value)) return {};
    if (!hasValue) {
      if (i + 1 >= args.size()) return {};
      value = args[i + 1];
      i += 2;
    } else {
      ++i;
    }
    r.dataDir = value;
    // Held back instead of returned, as it counts only once a subcommand is found: "--data-dir="
    // alone gives an empty result, "--data-dir= cli" gives the error.
    if (value.empty() && !err) err = core::Error(kNeedDir);
  }
  if (!found) return {};
  if (err) {
    r.err = err;
    return r;
  }
  // Options whose next word is their value. That word is copied unread, so in "--host --data-dir
  // x" the middle word stays in `rest` and does not set the directory.
  static const std::vector<std::string> kValued = {"-cwd",   "--cwd",   "-host",   "--host",
                                                   "-stdin", "--stdin", "-run-as", "--run-as"};
  while (i < args.size()) {
    const std::string& a = args[i];
    // The "--" is passed on together with what follows it, so a --data-dir after it is left to the
    // command.
    if (a == "--") {
      r.rest.insert(r.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    bool hasValue = false;
    std::string value;
    if (isDataDirOption(a, &hasValue, &value)) {
      ++i;
      // Unlike ahead of the subcommand, a next word that starts with "--" is not taken: "cli
      // --data-dir --json" is a usage error, not a directory called "--json".
      if (!hasValue && i < args.size() && !args[i].starts_with("--")) value = args[i++];
      if (value.empty()) {
        splitResult bad;
        bad.word = r.word;
        bad.err = core::Error(kNeedDir);
        return bad;
      }
      r.dataDir = value;
      continue;
    }
    r.rest.push_back(a);
    ++i;
    if (a.find('=') == std::string::npos && i < args.size() &&
        std::find(kValued.begin(), kValued.end(), a) != kValued.end()) {
      r.rest.push_back(args[i++]);
    }
  }
  return r;
}

std::string resolveDataDir(const std::string& option) { return platform::ResolveDataDir(option); }

namespace {

int gSignalPipe = -1;

// Runs in signal context, so it calls nothing but write, which is async-signal-safe. The pipe is
// non-blocking, so a full one cannot stall the interrupted thread.
void onSignal(int) {
  if (gSignalPipe >= 0) {
    char b = 1;
    (void)!::write(gSignalPipe, &b, 1);
  }
}

// Cancels a context on SIGINT or SIGTERM while it lives; the old handlers
// come back when it ends.
class signalWatch {
 public:
  explicit signalWatch(core::CancelFunc cancel) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    // Set before the handlers go in, so that the first signal already finds the pipe.
    gSignalPipe = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    // `cancel` takes mutexes and runs callbacks, which a signal handler must not do, so a thread
    // waits for the handler's byte and calls it.
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          cancel();
          return;
        }
      }
    });
  }
  ~signalWatch() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      gSignalPipe = -1;
      // Wakes the poll if no signal came. The join has to precede both the closing of the
      // descriptors the thread polls and the end of `thread_`, whose destructor terminates the
      // process while it is joinable.
      char b = 1;
      (void)!::write(stop_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {pipe_[0], pipe_[1], stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  int pipe_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool installed_ = false;
  std::thread thread_;
};

void line(int fd, const std::string& s) {
  std::string t = s + "\n";
  (void)!::write(fd, t.data(), t.size());
}

}  // namespace

// `*code` is written only when the result is true: 2 for a usage error, 1 when the service does
// not open or the stdio loop fails, and for `cli` whatever Run returns.
bool DispatchSubcommand(const std::vector<std::string>& args, int inFd, int outFd, int errFd, int* code) {
  auto split = splitSubcommandArgs(args);
  if (split.word.empty()) return false;
  if (split.err) {
    line(errFd, split.err->Message());
    *code = 2;
    return true;
  }
  if (split.word == "mcp" && !(split.rest.size() == 1 && split.rest[0] == "serve")) {
    line(errFd, "用法：velmora [--data-dir DIR] mcp serve");
    *code = 2;
    return true;
  }
  // A reader that went away must not kill the process mid-write.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dataDir = resolveDataDir(split.dataDir);
  auto adapter = std::make_shared<mcp::AuditAdapter>(mcp::AuditPath(dataDir));
  mcp::ServiceOptions opts{"", adapter, adapter};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // A signal also ends a wait for the audit log's lock.
  signalWatch watch([cancel] {
    cancel();
    audit::InterruptWaits();
  });
  if (split.word == "cli") {
    *code = Run(ctx, dataDir, split.rest, outFd, std::move(opts), errFd);
    return true;
  }
  auto svc = mcp::OpenService(ctx, dataDir, std::move(opts));
  if (!svc) {
    line(errFd, "启动 MCP 失败：" + vault::SanitizeLogText(svc.error().Message()));
    *code = 1;
    return true;
  }
  auto server = mcp::NewServer(svc->get(), "2.0.0");
  auto st = server.ServeStdio(ctx, inFd, outFd);
  (void)(*svc)->Close();
  // Being cancelled, as by SIGINT or SIGTERM, is a normal way for the server to end, so it exits
  // with 0 and prints nothing.
  if (st || core::Is(st.error(), core::ErrCanceled()) || (ctx.Done() && core::Is(st.error(), ctx.Err()))) {
    *code = 0;
    return true;
  }
  line(errFd, "MCP stdio 失败：" + vault::SanitizeLogText(st.error().Message()));
  *code = 1;
  return true;
}

}  // namespace cli
