// Remote commands: the script, sudo with or without the saved password, the
// shared output budget and the exit-status rules.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/hugepages.h"
#include "internal/core/id.h"
#include "internal/mcp/service.h"

namespace mcp {

namespace {

bool validEnvName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

const core::Error& errExitMissing() {
  static const core::Error e("远端命令结束时未返回退出码");
  return e;
}

// The number of a signal named in an "exit-signal" request (the names of
// RFC 4254 and the usual others, numbered as on Linux); 0 when unknown.
int signalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"HUP", 1},   {"INT", 2},     {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5},    {"ABRT", 6},  {"BUS", 7},
      {"FPE", 8},   {"KILL", 9},    {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},   {"PIPE", 13}, {"ALRM", 14},
      {"TERM", 15}, {"STKFLT", 16}, {"CHLD", 17}, {"CONT", 18}, {"STOP", 19},   {"TSTP", 20}, {"TTIN", 21},
      {"TTOU", 22}, {"URG", 23},    {"XCPU", 24}, {"XFSZ", 25}, {"VTALRM", 26}, {"PROF", 27}, {"WINCH", 28},
      {"IO", 29},   {"PWR", 30},    {"SYS", 31}};
  if (name.starts_with("SIG")) name.remove_prefix(3);
  for (const auto& [n, v] : kSignals) {
    if (n == name) return v;
  }
  return 0;
}

}  // namespace

core::Result<std::string> commandScript(const std::vector<std::string>& envNames, const ExecRequest& req) {
  auto trimmed = req.Command.find_first_not_of(" \t\r\n\v\f");
  if (trimmed == std::string::npos) return core::Fail("请提供要执行的命令");
  if (hasNUL(req.Command) || hasNUL(req.CWD) || hasNUL(req.RunAs)) {
    return core::Fail("命令、工作目录和运行用户须为无 NUL 字节的文本");
  }
  std::string script;
  if (!req.CWD.empty()) script += "cd -- " + shellQuote(req.CWD) + " || exit 125\n";
  for (const auto& name : envNames) {
    auto it = req.Env.find(name);
    std::string_view value = it == req.Env.end() ? std::string_view() : std::string_view(it->second);
    if (hasNUL(value)) return core::Fail("环境变量值须为无 NUL 字节的文本");
    script += "export " + name + "=" + shellQuote(value) + "\n";
  }
  script += req.Command;
  return script;
}

SudoCommand sudoCommand(std::string_view script, std::string_view runAs, std::string_view password,
                        std::string_view marker, std::size_t stdinLen) {
  SudoCommand out;
  std::string sudoPart;
  std::string inner;
  if (password.empty()) {
    sudoPart = "sudo -n";
    inner = std::string(script);
  } else {
    sudoPart = "sudo -S -p ''";
    if (stdinLen > 0) {
      inner = "command -p tail -c " + std::to_string(stdinLen) + " | sh -c " + shellQuote(script);
    } else {
      inner = "exec sh -c " + shellQuote(script) + " </dev/null";
    }
    out.passwordLine = std::string(password) + "\n";
  }
  if (!runAs.empty()) sudoPart += " -u " + shellQuote(runAs);
  std::string wrapped = "printf '%s\\n' " + std::string(marker) + " >&2\n" + inner;
  out.command = sudoPart + " -- sh -c " + shellQuote(wrapped);
  return out;
}

std::string newRunMarker(std::string_view kind) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto b = core::RandomBytes(26);
  std::string m = "__velmora_" + std::string(kind) + "_";
  for (auto x : b) m.push_back(kAlphabet[x & 31]);
  m += "__";
  return m;
}

std::string newSudoMarker() { return newRunMarker("sudo"); }

namespace {

// Run by the login shell's /bin/sh with $1 the script, $2 the marker, $3 "1"
// when the guard must hold (the host had it before), $4 the guarded shell's
// text and $5 the namespace set-up's. Every program is named by its
// absolute path, so nothing the account puts on its PATH takes part; the
// probe tells a server that cannot set no_new_privs apart from a script
// that fails.
constexpr std::string_view kGuardStarter =
    "g=\n"
    "for p in /usr/bin/setpriv /bin/setpriv; do\n"
    "  if test -f \"$p\" && test -x \"$p\"; then g=$p; break; fi\n"
    "done\n"
    "if test -n \"$g\" && \"$g\" --no-new-privs -- /bin/sh -c : </dev/null >/dev/null 2>&1; then\n"
    "  exec \"$g\" --no-new-privs -- /bin/sh -c \"$4\" sh \"$1\" \"$2\" \"$5\"\n"
    "fi\n"
    "if test \"$3\" = 1; then printf '%s lost\\n' \"$2\" >&2; exit 126; fi\n"
    "printf '%s text-only\\n' \"$2\" >&2\n"
    "exec /bin/sh -c \"$1\" sh";

// The guarded shell ($1 the script, $2 the marker, $3 the set-up): before
// the script runs it reads its own /proc/self/status with built-ins only and
// goes on only when the kernel says NoNewPrivs is set. Then, where the
// server allows unprivileged user namespaces, it starts the set-up as root
// of a new user namespace with mount and pid namespaces of its own (the
// pid namespace falls away first where only it is refused); elsewhere the
// script runs as it is and the status says what it can reach.
constexpr std::string_view kGuardedShell =
    "n=; u=; g=\n"
    "while IFS= read -r l; do\n"
    "  case $l in\n"
    "    NoNewPrivs:*) n=${l#NoNewPrivs:};;\n"
    "    Uid:*) u=${l#Uid:};;\n"
    "    Gid:*) g=${l#Gid:};;\n"
    "  esac\n"
    "done </proc/self/status\n"
    "case $n in *1) ;; *) printf '%s unconfirmed\\n' \"$2\" >&2; exit 126;; esac\n"
    "u=${u#\"${u%%[0-9]*}\"}; u=${u%%[!0-9]*}\n"
    "g=${g#\"${g%%[0-9]*}\"}; g=${g%%[!0-9]*}\n"
    "x=/usr/bin/unshare; o=\n"
    "if test -n \"$u\" && test -n \"$g\" && test -f $x && test -x $x; then\n"
    "  if $x -U -r -m -p -f --mount-proc --kill-child=TERM /bin/sh -c : </dev/null >/dev/null 2>&1; then\n"
    "    o=\"-p -f --mount-proc --kill-child=TERM\"; r=\n"
    "  elif $x -U -r -m /bin/sh -c : </dev/null >/dev/null 2>&1; then\n"
    "    o=-m; r=processes\n"
    "  fi\n"
    "fi\n"
    "if test -z \"$o\"; then\n"
    "  printf '%s held processes login-files\\n' \"$2\" >&2\n"
    "  exec /bin/sh -c \"$1\" sh\n"
    "fi\n"
    // The namespaces run as a child: signals that come for the run are
    // passed on to it, and a script ended by a signal ends this shell by the
    // same signal (the first process of a pid namespace cannot say so).
    "exec 3<&0\n"
    "$x -U -r -m $o /bin/sh -c \"$3\" sh \"$1\" \"$2\" \"$u\" \"$g\" \"$HOME\" \"$r\" 0<&3 3<&- &\n"
    "c=$!\n"
    "exec 3<&-\n"
    // Without a pid namespace the script is that child. Otherwise unshare
    // holds signals back: it is ended, the namespace's first process gets
    // TERM from the kernel and hands it on to the script, and this shell
    // ends by the signal that came.
    "pass() {\n"
    "  if test -n \"$r\"; then kill -$1 $c 2>/dev/null; return; fi\n"
    "  kill -KILL $c 2>/dev/null; trap - $1; kill -$1 $$\n"
    "}\n"
    "for s in HUP INT QUIT TERM; do trap \"pass $s\" $s; done\n"
    "while :; do wait $c; s=$?; kill -0 $c 2>/dev/null || break; done\n"
    "trap - HUP INT QUIT TERM\n"
    "case $s in 129|13[0-9]|14[0-3]|15[2-9]) kill -$((s - 128)) $$;; esac\n"
    "exit $s";

// The set-up, as root of the new user namespace ($1 the script, $2 the
// marker, $3 and $4 the account's user and group ids, $5 its home, $6
// "processes" when there is no pid namespace). The home folder's own
// entries become read-only (nothing new can be made there), except that
// every entry but the files a login runs is put back writable; the same
// for ~/.config, ~/.local and ~/.local/share with the folders whose
// programs and units a login starts. The sockets of the account's user
// manager, tmux servers and SSH agents are covered. Then the script runs in
// a user namespace of its own as the account's ids again, so its files are
// the account's; in a pid namespace it is not the namespace's first process,
// so its signals behave as usual.
constexpr std::string_view kNamespaceSetup =
    "r=$6; lf=\n"
    "x=/usr/bin/unshare\n"
    "m=/usr/bin/mount\n"
    "shield() {\n"
    "  d=$1; shift\n"
    "  $m --rbind -- \"$d\" \"$d\" || return 1\n"
    "  for e in \"$d\"/* \"$d\"/.[!.]* \"$d\"/..?*; do\n"
    "    test -e \"$e\" || test -L \"$e\" || continue\n"
    "    k=1\n"
    "    for p in \"$@\"; do if test \"${e##*/}\" = \"$p\"; then k=; fi; done\n"
    "    if test -L \"$e\"; then\n"
    "      if test -z \"$k\"; then lf=1; fi\n"
    "    elif test -n \"$k\"; then\n"
    "      $m --rbind -- \"$e\" \"$e\" || return 1\n"
    "    fi\n"
    "  done\n"
    "  $m -o remount,bind,ro -- \"$d\"\n"
    "}\n"
    "h=$5\n"
    "if test -n \"$h\" && test \"$h\" != / && test -d \"$h\" && ! test -L \"$h\"; then\n"
    "  shield \"$h\" .bashrc .bash_profile .bash_login .bash_logout .profile .ssh .zshrc .zshenv .zprofile .zlogin "
    ".zlogout .kshrc .mkshrc .cshrc .tcshrc .login .logout .pam_environment .xprofile .xsession .xsessionrc .xinitrc "
    "bin || lf=1\n"
    "  for s in \".config systemd autostart environment.d fish\" \".local bin\" \".local/share systemd\"; do\n"
    "    d=\"$h/${s%% *}\"\n"
    "    if test -L \"$d\"; then lf=1; elif test -d \"$d\"; then shield \"$d\" ${s#* } || lf=1; fi\n"
    "  done\n"
    "else\n"
    "  lf=1\n"
    "fi\n"
    "for d in \"/run/user/$3\" \"/tmp/tmux-$3\" /tmp/ssh-*; do\n"
    "  if test -d \"$d\" && ! test -L \"$d\" && test -O \"$d\"; then\n"
    "    $m -t tmpfs -o mode=0700,size=64k tmpfs \"$d\" || r=processes\n"
    "  fi\n"
    "done\n"
    "w=held\n"
    "if test -n \"$r\"; then w=\"$w processes\"; fi\n"
    "if test -n \"$lf\"; then w=\"$w login-files\"; fi\n"
    "p=$(pwd -P) && cd -- \"$p\" || cd /\n"
    "printf '%s %s\\n' \"$2\" \"$w\" >&2\n"
    "if test -n \"$6\"; then exec $x -U --map-user=\"$3\" --map-group=\"$4\" /bin/sh -c \"$1\" sh; fi\n"
    // The first process of the pid namespace hears only the signals it
    // handles: it hands them on to the script.
    "exec 3<&0\n"
    "$x -U --map-user=\"$3\" --map-group=\"$4\" /bin/sh -c \"$1\" sh 0<&3 3<&- &\n"
    "c=$!\n"
    "exec 3<&-\n"
    "for s in HUP INT QUIT TERM; do trap \"kill -$s $c 2>/dev/null\" $s; done\n"
    "while :; do wait $c; s=$?; kill -0 $c 2>/dev/null || break; done\n"
    "exit $s";

}  // namespace

std::string noElevationCommand(std::string_view script, std::string_view marker, bool mustHold) {
  return "/bin/sh -c " + shellQuote(kGuardStarter) + " sh " + shellQuote(script) + " " + shellQuote(marker) +
         (mustHold ? " 1 " : " 0 ") + shellQuote(kGuardedShell) + " " + shellQuote(kNamespaceSetup);
}

std::string guardReachNotice(std::string_view status) {
  const bool processes = status.find(" processes") != std::string_view::npos;
  const bool loginFiles = status.find(" login-files") != std::string_view::npos;
  if (!processes && !loginFiles) return {};
  std::string what;
  if (processes) what = "该账户的其他进程";
  if (loginFiles) what += std::string(processes ? "和" : "") + "登录时运行的文件（~/.bashrc、~/.profile、~/.ssh/ 等）";
  return "远端未能把命令完全隔离（" +
         std::string(processes && loginFiles ? "不允许非特权用户命名空间" : "部分隔离未建立") + "）：本次运行能触及" +
         what + "，可借此在本次运行之外提权";
}

outputCapture::outputCapture(std::int64_t budget)
    : remaining_(budget), room_(static_cast<std::size_t>(std::clamp<std::int64_t>(budget, 0, kOutputMax))) {}

namespace {
// One read of standard error at most.
constexpr std::size_t kOutputRead = 256 * 1024;
// Output up to this size stays in ordinary pages.
constexpr std::size_t kSmallOutput = 64 * 1024;
}  // namespace

void outputCapture::makeRoom(std::string& dst, std::size_t want) const {
  if (dst.size() + want <= dst.capacity()) return;
  // Output that outgrows a small buffer gets room for the whole budget at
  // once, in huge pages: it is never copied again, and megabytes of it cost
  // a few page faults rather than one per 4 KiB.
  if (dst.size() + want <= kSmallOutput) {
    dst.reserve(kSmallOutput);
  } else {
    core::ReserveHuge(dst, std::max(room_, dst.size() + want));
  }
}

void outputCapture::keep(std::string& dst, std::string_view b) {
  std::lock_guard lock(mu_);
  auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(b.size()), 0, remaining_));
  makeRoom(dst, n);
  dst.append(b.substr(0, n));
  remaining_ -= static_cast<std::int64_t>(n);
  if (n < b.size()) truncated_ = true;
}

writerFunc outputCapture::stdoutWriter() {
  return [this](std::string_view b) { keep(out_, b); };
}

writerFunc outputCapture::stderrWriter() {
  return [this](std::string_view b) { keep(err_, b); };
}

std::string outputCapture::takeStdout() {
  std::lock_guard lock(mu_);
  return std::move(out_);
}
std::string outputCapture::takeStderr() {
  std::lock_guard lock(mu_);
  return std::move(err_);
}
bool outputCapture::truncated() {
  std::lock_guard lock(mu_);
  return truncated_;
}

void sudoStatusWriter::Write(std::string_view b) {
  if (started_) {
    dst_(b);
    return;
  }
  tail_.append(b);
  auto pos = tail_.find(marker_);
  if (pos != std::string::npos) {
    started_ = true;
    std::string before = tail_.substr(0, pos);
    std::string after = tail_.substr(pos + marker_.size());
    tail_.clear();
    if (!before.empty()) dst_(before);
    if (!after.empty()) dst_(after);
    return;
  }
  if (tail_.size() >= marker_.size()) {
    std::size_t keep = marker_.size() - 1;
    dst_(std::string_view(tail_).substr(0, tail_.size() - keep));
    tail_.erase(0, tail_.size() - keep);
  }
}

void sudoStatusWriter::flush() {
  if (!tail_.empty()) dst_(tail_);
  tail_.clear();
}

void guardStatusWriter::Write(std::string_view b) {
  if (done_) {
    dst_(b);
    return;
  }
  tail_.append(b);
  auto pos = tail_.find(prefix_);
  if (pos == std::string::npos) {
    // Keep what could still be the start of the prefix.
    if (tail_.size() >= prefix_.size()) {
      std::size_t keep = prefix_.size() - 1;
      dst_(std::string_view(tail_).substr(0, tail_.size() - keep));
      tail_.erase(0, tail_.size() - keep);
    }
    return;
  }
  auto eol = tail_.find('\n', pos);
  constexpr std::size_t kLongestWord = 32;
  if (eol == std::string::npos) {
    if (tail_.size() - pos - prefix_.size() <= kLongestWord) return;
    // Not a line of ours after all.
    done_ = true;
    dst_(tail_);
    tail_.clear();
    return;
  }
  done_ = true;
  status_ = tail_.substr(pos + prefix_.size(), eol - pos - prefix_.size());
  if (pos > 0) dst_(std::string_view(tail_).substr(0, pos));
  if (eol + 1 < tail_.size()) dst_(std::string_view(tail_).substr(eol + 1));
  tail_.clear();
}

void guardStatusWriter::flush() {
  if (!tail_.empty()) dst_(tail_);
  tail_.clear();
}

std::string guardKey(const core::Connection& target) {
  return target.Username + "@" + target.Host + ":" + std::to_string(target.Port);
}

core::Result<bool> guardHeldBefore(const core::Context& ctx, storage::Store& store, std::string_view key) {
  auto text = store.GetPreferenceText(ctx, kPrefGuardedHosts);
  if (!text) return core::Fail(core::Wrap(text.error(), "读取 no_new_privs 守护记录失败"));
  if (!*text) return false;
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  // A record that no longer reads is no reason to run unguarded: every
  // host counts as guarded before, so a host that lost the guard is refused.
  if (!doc.is_array()) return true;
  for (const auto& v : doc) {
    if (v.is_string() && v.get<std::string>() == key) return true;
  }
  return false;
}

core::Status rememberGuardHeld(const core::Context& ctx, storage::Store& store, std::string_view key) {
  auto text = store.GetPreferenceText(ctx, kPrefGuardedHosts);
  if (!text) return core::Fail(text.error());
  nlohmann::json doc = nlohmann::json::array();
  if (*text) {
    doc = nlohmann::json::parse(**text, nullptr, false);
    if (!doc.is_array()) return core::Ok();  // read as "every host" above
  }
  for (const auto& v : doc) {
    if (v.is_string() && v.get<std::string>() == key) return core::Ok();
  }
  doc.push_back(std::string(key));
  return store.SetPreference(ctx, kPrefGuardedHosts, doc.dump());
}

namespace {

// The request's variable names, in order, and whether any of them is not a
// name a shell takes.
struct envNames {
  std::vector<std::string> names;
  bool bad = false;
};

envNames checkEnvNames(const ExecRequest& req) {
  envNames out;
  for (const auto& [name, value] : req.Env) {
    if (validEnvName(name)) {
      out.names.push_back(name);
    } else {
      out.bad = true;
    }
  }
  return out;
}

// What is sent to the server for one run: the command line, its standard
// input (wiped when the run ends) and the writer its standard error goes
// through, which takes sudo's or the guard's status line out of it.
struct remoteCommand {
  std::string command;
  std::string input;
  writerFunc errWriter;
  std::unique_ptr<sudoStatusWriter> status;
  std::unique_ptr<guardStatusWriter> guard;

  ~remoteCommand() { core::Wipe(input); }
  void flush() {
    if (status) status->flush();
    if (guard) guard->flush();
  }
};

// Fills `rc` for `script`: under sudo (the saved password, when allowed,
// goes ahead of the input on one line), under the elevation guard, or as
// it is.
core::Status prepareCommand(remoteCommand& rc, const ExecRequest& req, const std::string& script, bool sudo,
                            bool guardMustHold, const DialledChain& chain, outputCapture& capture) {
  rc.command = "sh -c " + shellQuote(script);
  rc.input = req.Stdin;
  rc.errWriter = capture.stderrWriter();
  if (sudo) {
    std::string password = req.AllowSudo ? chain.targetPassword() : std::string();
    struct wipePw {
      std::string& s;
      ~wipePw() { core::Wipe(s); }
    } pwGuard{password};
    if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return core::Fail("已保存的口令无法通过 sudo 的单行输入传递");
    }
    std::string marker = newSudoMarker();
    auto sc = sudoCommand(script, req.RunAs, password, marker, req.Stdin.size());
    rc.command = std::move(sc.command);
    if (sc.passwordLine) {
      core::Wipe(rc.input);
      rc.input = *sc.passwordLine + req.Stdin;
      core::Wipe(*sc.passwordLine);
    }
    rc.status = std::make_unique<sudoStatusWriter>(capture.stderrWriter(), marker + "\n");
    rc.errWriter = [s = rc.status.get()](std::string_view b) { s->Write(b); };
  } else if (req.NoElevation) {
    std::string marker = newRunMarker("guard");
    rc.command = noElevationCommand(script, marker, guardMustHold);
    rc.guard = std::make_unique<guardStatusWriter>(capture.stderrWriter(), marker);
    rc.errWriter = [g = rc.guard.get()](std::string_view b) { g->Write(b); };
  }
  return core::Ok();
}

// How a started command ended: `st` fails when reading or waiting failed.
struct commandEnd {
  core::Status st = core::Ok();
  std::optional<int> exitStatus;
  std::optional<std::string> exitSignal;
};

// Standard output as the connection hands it over on its own thread: kept
// in the capture until the run lets go of it. The connection may still call
// after the run has returned (its channel closes later, on that thread), so
// this outlives the run.
struct stdoutSink {
  std::mutex mu;
  std::condition_variable cv;
  writerFunc keep;  // empty once the run has let go
  bool ended = false;
};

// Runs a started command to its end. Standard input goes from its own task;
// standard output is kept as it arrives, while standard error is read here,
// so that neither side blocks the other. A command that did not end cleanly
// is asked to stop before its channel closes.
commandEnd runToEnd(ssh::Channel& channel, const core::Context& rctx, const remoteCommand& rc, outputCapture& capture,
                    DialledChain& chain, const std::function<void()>& stopRemote) {
  core::Status readSt = core::Ok();
  const auto sink = std::make_shared<stdoutSink>();
  sink->keep = capture.stdoutWriter();
  // Copied once, from the packet into the capture: no queue, and no reader
  // to wake for each batch.
  if (!channel.Receive([sink](std::string_view b) {
        std::lock_guard lock(sink->mu);
        if (!b.empty()) {
          if (sink->keep) sink->keep(b);
          return;
        }
        sink->ended = true;
        sink->cv.notify_all();
      })) {
    sink->ended = true;  // the connection is gone; the end below says so
  }
  std::jthread writer([&] {
    if (!rc.input.empty() && !channel.Write(rc.input, rctx)) return;
    (void)channel.SendEof();
  });
  // Standard error goes through its writer, which may take a status line
  // out of it.
  {
    // Uninitialised, so that the little that usually comes touches little.
    const auto buf = std::make_unique_for_overwrite<char[]>(kOutputRead);
    for (;;) {
      auto n = channel.Read(std::span<char>(buf.get(), kOutputRead), true, rctx);
      if (!n) {
        readSt = core::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      rc.errWriter(std::string_view(buf.get(), *n));
    }
  }
  {
    auto reg = rctx.OnDone([sink] {
      std::lock_guard lock(sink->mu);
      sink->cv.notify_all();
    });
    std::unique_lock lock(sink->mu);
    sink->cv.wait(lock, [&] { return sink->ended || rctx.Done(); });
    if (!sink->ended && readSt) readSt = core::Fail(rctx.Err());
    sink->keep = nullptr;
  }

  commandEnd end;
  end.st = readSt;
  if (end.st) {
    if (!channel.WaitRemoteClosed(rctx)) {
      end.st = core::Fail(rctx.Err());
    } else {
      end.exitStatus = channel.ExitStatus();
      // Ended by a signal: the shell's convention, 128 + its number.
      if (!end.exitStatus && (end.exitSignal = channel.ExitSignal())) {
        int n = signalNumber(*end.exitSignal);
        end.exitStatus = n > 0 ? 128 + n : 255;
      }
      if (!end.exitStatus) {
        end.st = core::Fail(chain.client().Alive() ? errExitMissing() : ssh::ErrClientClosed());
      }
    }
  }
  if (!end.st) stopRemote();
  (void)channel.Close();
  writer.join();
  return end;
}

// The redacted output into `out`, both streams together within the budget,
// each cut at a character's boundary.
void takeOutput(operation& op, outputCapture& capture, std::int64_t budget, ExecResult& out) {
  std::string so = op.redactOwned(capture.takeStdout());
  std::string se = op.redactOwned(capture.takeStderr());
  bool truncated = capture.truncated() || static_cast<std::int64_t>(so.size() + se.size()) > budget;
  if (truncated) {
    so = cutUTF8(so, static_cast<std::size_t>(budget));
    se = cutUTF8(se, static_cast<std::size_t>(budget) - so.size());
  }
  out.Stdout = std::move(so);
  out.Stderr = std::move(se);
  out.Truncated = truncated;
}

// What the guard's status line says: the notice of a run it let through
// (in the result and the audit record), or why the run is refused. A host
// where it held is remembered, so that a later run there without it is
// refused.
std::optional<std::string> guardVerdict(const guardStatusWriter& guard, bool ended, bool mustHold,
                                        const core::Context& ctx, storage::Store& store, const std::string& guardFor,
                                        operation& op, ExecResult& out) {
  const std::string& word = guard.status();
  if (word == "held" || word.starts_with("held ")) {
    if (!mustHold) (void)rememberGuardHeld(ctx, store, guardFor);
    out.Notice = guardReachNotice(word);
    if (!out.Notice.empty()) op.event.Summary = "执行远端命令（" + out.Notice + "）";
  } else if (word == "text-only") {
    out.Notice = std::string(kTextOnlyNotice);
    op.event.Summary = "执行远端命令（" + out.Notice + "）";
  } else if (word == "lost") {
    return std::string(kGuardLost);
  } else if (word == "unconfirmed") {
    return std::string(kGuardUnconfirmed);
  } else if (ended) {
    return std::string(kGuardSilent);
  }
  return std::nullopt;
}

}  // namespace

core::Status Service::Exec(const core::Context& ctx, const ExecRequest& req, ExecResult& out) {
  out = ExecResult{};
  operation op(req.Source, "exec", "执行远端命令");
  op.event.StdinBytes = static_cast<std::int64_t>(req.Stdin.size());
  const envNames env = checkEnvNames(req);
  if (!env.names.empty()) op.event.EnvKeys = env.names;

  auto run = [&]() -> core::Status {
    if (env.bad) return core::Fail("环境变量名须使用字母、数字或下划线，且以字母或下划线开头");
    auto script = commandScript(env.names, req);
    if (!script) return core::Fail(script.error());
    const bool sudo = req.Sudo || !req.RunAs.empty();
    if (sudo && req.NoElevation) return core::Fail("MCP 未开启 sudo 或切换运行用户");
    if (sudo) op.event.Summary = "使用 sudo 执行远端命令";

    auto [rctx, cancel] =
        core::WithTimeout(ctx, std::chrono::seconds(bounded(req.TimeoutSec, kExecTimeoutDefault, kExecTimeoutMax)));
    struct cancelOnExit {
      core::CancelFunc& c;
      ~cancelOnExit() { c(); }
    } cancelGuard{cancel};

    auto route = planRoute(rctx, op, req.Session, req.MCPOnly);
    if (!route) return core::Fail(route.error());
    if (auto st = checkAudit(); !st) return st;
    // A host where the guard held once must have it every time after.
    bool guardMustHold = false;
    std::string guardFor;
    if (req.NoElevation && !sudo) {
      guardFor = guardKey(route->back());
      auto before = guardHeldBefore(rctx, *store_, guardFor);
      if (!before) return core::Fail(before.error());
      guardMustHold = *before;
    }
    auto chain = dial(rctx, op, *route, req.AllowSavedCredentials);
    if (!chain) return core::Fail(chain.error());

    const std::int64_t budget = bounded(req.MaxOutputBytes, kOutputDefault, kOutputMax);
    outputCapture capture(budget);
    remoteCommand rc;
    if (auto st = prepareCommand(rc, req, *script, sudo, guardMustHold, **chain, capture); !st) return st;

    auto ch = (*chain)->client().OpenSession(rctx);
    if (!ch) return core::Fail(contextError(rctx, ch.error()));
    std::shared_ptr<ssh::Channel> channel = *ch;
    // A command still running when the run is cancelled or times out is
    // asked to end (TERM to its process group, as sshd sends it) before its
    // channel and connection close: closing alone leaves a command that
    // neither reads nor writes running on the server.
    auto stopRemote = [channel] {
      if (!channel->RemoteClosed()) (void)channel->Signal("TERM");
    };
    (*chain)->BeforeClose(stopRemote);
    struct closeChannel {
      std::shared_ptr<ssh::Channel>& c;
      std::unique_ptr<DialledChain>& chain;
      ~closeChannel() {
        chain->BeforeClose(nullptr);
        (void)c->Close();
      }
    } channelGuard{channel, *chain};
    op.acted = true;
    if (auto st = channel->RequestExec(rctx, rc.command); !st) {
      return core::Fail(contextError(rctx, core::Error("远端 SSH 服务未启动命令")));
    }

    const commandEnd end = runToEnd(*channel, rctx, rc, capture, **chain, stopRemote);
    rc.flush();
    takeOutput(op, capture, budget, out);
    std::optional<std::string> guardRefused;
    if (rc.guard) {
      guardRefused = guardVerdict(*rc.guard, end.st.has_value(), guardMustHold, rctx, *store_, guardFor, op, out);
    }
    if (guardRefused && end.st && end.exitStatus) {
      out.ExitCode = *end.exitStatus == 0 ? 126 : *end.exitStatus;
      op.event.ExitCode = out.ExitCode;
      return core::Fail(*guardRefused);
    }

    if (end.st && end.exitStatus && *end.exitStatus == 0) return core::Ok();
    if (end.st && end.exitStatus && !rctx.Done()) {
      int code = *end.exitStatus;
      if (sudo && rc.status && !rc.status->started() && code == 1) code = 126;
      out.ExitCode = code;
      op.event.ExitCode = code;
      op.event.Error = "远端命令退出码 " + std::to_string(code);
      if (end.exitSignal) op.event.Error += "（信号 " + *end.exitSignal + "）";
      return core::Ok();
    }
    out.ExitCode = 0;
    return core::Fail(contextError(rctx, end.st ? core::Error("远端命令被中断") : end.st.error()));
  };

  return finishWith(op, run());
}

}  // namespace mcp
