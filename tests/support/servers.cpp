#include "tests/support/servers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Keeps the last 2000 bytes: of a 5000-byte log, bytes 3000 to 4999. The cut goes by size, so the
// first line shown may be a partial one.
std::string tailOf(const fs::path& log) {
  std::string s = ReadFile(log);
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return s;
}

[[noreturn]] void fail(const std::string& peer, const std::string& why, const fs::path& log) {
  throw std::runtime_error(peer + " did not start: " + why + "\n--- log ---\n" + tailOf(log));
}

// What the command printed goes into the exception text, because these setup commands are not
// started with the log as their output.
void run(const std::string& peer, const std::string& cmd, const fs::path& log) {
  std::string out;
  if (RunCommand(cmd, &out) != 0) fail(peer, "`" + cmd + "` failed: " + out, log);
}

// A port that was free when FreePort looked can be taken before the server binds it, so a failed
// start is tried again on a new port, three times in all. `start` runs once per try and must build
// its arguments from the port it is given. `port` is the peer's own field and ends up holding the
// port that answered.
template <typename Start>
void startOnFreePort(const std::string& peer, int& port, Process& proc, const fs::path& log, Start start) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreePort();
    proc = start(port);
    if (WaitForPort(port, 15000)) return;
    proc.Stop();
  }
  fail(peer, "nothing accepts on its port", log);
}

// "type base64" of an OpenSSH public key line.
std::string keyOnly(const std::string& line) {
  // Splitting on blanks drops the comment field: "ssh-ed25519 AAAA me@box" becomes "ssh-ed25519
  // AAAA", so keys compare equal whatever their comment.
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

// The key tools print other lines around the key, hence the search by prefix. rfind with position
// 0 matches only at the start of a line; the result is empty when no line matches.
std::string lastLineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) found = line;
  }
  return found;
}

}  // namespace

// ---- ~/.ssh/authorized_keys of a test account ------------------------------------------------

namespace {

struct AccountKeys {
  fs::path file;
  uid_t uid = 0;
  gid_t gid = 0;
};

// getpwnam returns storage that a later call may overwrite, so everything needed is copied out
// here.
AccountKeys accountKeys(const std::string& user) {
  passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) throw std::runtime_error("test account " + user + " is missing (run scripts/setup)");
  return {fs::path(pw->pw_dir) / ".ssh" / "authorized_keys", pw->pw_uid, pw->pw_gid};
}

// Every test process edits the file under this lock.
struct KeysLock {
  int fd;
  KeysLock() {
    // O_CLOEXEC matters: a flock lasts as long as any copy of the descriptor is open, so a server
    // that inherited it would keep the lock after this object is gone.
    fd = open("/tmp/velmora-test-authorized-keys.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Blocks until the current holder lets go; a signal arriving meanwhile only restarts the
      // wait.
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~KeysLock() {
    // Closing the descriptor is what releases the lock.
    if (fd >= 0) close(fd);
  }
};

// Call with KeysLock held: the temporary name is fixed, and the content comes from an earlier read
// that another writer must not overtake.
void writeKeys(const AccountKeys& k, const std::string& content) {
  fs::path dir = k.file.parent_path();
  mkdir(dir.c_str(), 0700);
  (void)!chown(dir.c_str(), k.uid, k.gid);
  // mkdir leaves an existing folder's mode alone and is subject to the umask, so the mode is set
  // again explicitly.
  chmod(dir.c_str(), 0700);
  fs::path tmp = k.file.string() + ".tmp";
  WriteFile(tmp, content, 0600);
  (void)!chown(tmp.c_str(), k.uid, k.gid);
  // The rename stays within one folder and replaces the file in one step, so a server reading at
  // that moment sees the old list or the new one, never half of it.
  fs::rename(tmp, k.file);
}

}  // namespace

// The line is trimmed so that it equals what getline returns when the destructor looks for it.
UserAuthorizedKey::UserAuthorizedKey(const std::string& user, const std::string& publicKeyLine)
    : user_(user), line_(trimmed(publicKeyLine)) {
  AccountKeys k = accountKeys(user_);
  KeysLock lock;
  std::string cur = ReadFile(k.file);
  // Without this, a last line lacking its newline would run together with the new key and spoil
  // both.
  if (!cur.empty() && cur.back() != '\n') cur += "\n";
  writeKeys(k, cur + line_ + "\n");
}

// Filters the file as it is now instead of restoring a saved copy, since other test processes may
// have added their own lines meanwhile. Every line equal to the added one goes. Errors are
// swallowed because an exception leaving a destructor ends the program.
UserAuthorizedKey::~UserAuthorizedKey() {
  try {
    AccountKeys k = accountKeys(user_);
    KeysLock lock;
    std::istringstream in(ReadFile(k.file));
    std::string line, kept;
    while (std::getline(in, line)) {
      if (line != line_) kept += line + "\n";
    }
    writeKeys(k, kept);
  } catch (...) {
  }
}

// ---- process trees ------------------------------------------------------------------------------

namespace {
struct procEntry {
  pid_t parent = 0;
  char state = '?';
};
// Every process's parent and state, read from /proc.
std::map<pid_t, procEntry> allProcesses() {
  std::map<pid_t, procEntry> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // atoi gives 0 for entries such as "self" or "meminfo", which the next line skips.
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
      // The command name stands in parentheses and may itself hold blanks or ')', so only the last
      // ')' is reliable: "42 (a) b) S 7" gives state S and parent 7. A process that ended before
      // its file was read leaves no ')' and is skipped.
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      procEntry p;
      rest >> p.state >> p.parent;
      all[pid] = p;
    }
    closedir(d);
  }
  return all;
}

// Climbs from the parent of pid, so root does not count as below itself. With 135 under 120 under
// 100, asking for 135 below 100 visits 120, then 100, and returns true. A parent absent from the
// listing, or reaching pid 1, ends the climb with false.
bool below(const std::map<pid_t, procEntry>& all, pid_t pid, pid_t root) {
  auto it = all.find(pid);
  if (it == all.end()) return false;
  for (pid_t p = it->second.parent; p > 1;) {
    if (p == root) return true;
    auto up = all.find(p);
    if (up == all.end()) return false;
    p = up->second.parent;
  }
  return false;
}
}  // namespace

// The result counts distinct processes; the set keeps repeated stops from raising it, and root is
// never among them.
int SignalDescendants(pid_t root, int sig) {
  // A process read before its parent forked is not in the listing: look
  // again until a look finds no descendant not yet signalled (a stopped
  // process forks no more, so this ends).
  std::set<pid_t> signalled;
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    const auto all = allProcesses();
    for (const auto& [pid, p] : all) {
      if (signalled.contains(pid) || !below(all, pid, root)) continue;
      // A process that ended since the listing makes kill fail; it is neither counted nor a reason
      // for another round.
      if (kill(pid, sig) == 0) {
        signalled.insert(pid);
        found = true;
      }
    }
    if (!found) break;
  }
  if (sig == SIGSTOP) {
    // A stop takes hold when the process next runs: on a busy machine that
    // may be a while. The server is stalled once every process below the
    // root shows it (or has ended); one that does not is stopped again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      bool running = false;
      const auto all = allProcesses();
      for (const auto& [pid, p] : all) {
        // T and t are stopped, Z and X have ended; any other state means the process may still
        // run.
        if (!below(all, pid, root) || p.state == 'T' || p.state == 't' || p.state == 'Z' || p.state == 'X') continue;
        running = true;
        if (kill(pid, SIGSTOP) == 0) signalled.insert(pid);
      }
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return static_cast<int>(signalled.size());
}

// ---- common -------------------------------------------------------------------------------------

ServerPeer::ServerPeer(const std::string& prefix) : dir_(prefix) {}

// The empty passphrase keeps ssh-keygen from prompting. The public half lands beside the key with
// ".pub" added, where clientPublicKey reads it.
void ServerPeer::makeClientKey() {
  run("client key", "ssh-keygen -q -t ed25519 -N '' -C velmora-test -f " + clientKey().string(), log_);
}

std::string ServerPeer::clientPublicKey() const { return trimmed(ReadFile(clientKey().string() + ".pub")); }

std::string ServerPeer::log() const { return ReadFile(log_); }

// ---- dropbear -----------------------------------------------------------------------------------

DropbearPeer::DropbearPeer(DropbearOptions opts) : ServerPeer("velmora-dropbear"), types_(opts.hostKeyTypes) {
  const std::string name = "dropbear";
  log_ = dir_ / "dropbear.log";
  if (!fs::exists("/usr/sbin/dropbear")) fail(name, "/usr/sbin/dropbear is not installed (dropbear-bin)", log_);
  // -F keeps dropbear in the foreground, so proc_ is the server itself and can be stopped. The
  // zeros for -K and -I turn off its keep-alives and idle timeout, so a quiet connection is not
  // ended from its side.
  std::vector<std::string> argv = {"/usr/sbin/dropbear", "-F", "-E", "-m", "-K", "0", "-I", "0",
                                   "-P", (dir_ / "dropbear.pid").string()};
  for (const auto& t : types_) {
    fs::path key = dir_ / ("host_" + t);
    run(name, "dropbearkey -t " + t + " -f " + key.string(), log_);
    argv.insert(argv.end(), {"-r", key.string()});
  }
  for (const auto& a : opts.extraArgs) argv.push_back(a);
  makeClientKey();
  authorized_ = std::make_unique<UserAuthorizedKey>(kUser1, clientPublicKey());
  startOnFreePort(name, port_, proc_, log_, [&](int port) {
    // Each try adds its own -p to a fresh copy; adding to argv itself would pile up the ports of
    // failed tries.
    auto a = argv;
    a.insert(a.end(), {"-p", "127.0.0.1:" + std::to_string(port)});
    return Process(a, log_);
  });
}

// Stopping here, before any member is destroyed, means the server is told to end while its
// authorized_keys line and its directory still exist.
DropbearPeer::~DropbearPeer() { proc_.Stop(); }

std::vector<std::string> DropbearPeer::HostPublicKeys() const {
  std::vector<std::string> keys;
  for (const auto& t : types_) {
    std::string out;
    RunCommand("dropbearkey -y -f " + (dir_ / ("host_" + t)).string(), &out);
    // An ecdsa key type carries its curve name, so only "ecdsa" is matched; "ed25519" becomes
    // "ssh-ed25519".
    keys.push_back(keyOnly(lastLineStarting(out, t == "rsa" ? "ssh-rsa" : (t == "ecdsa" ? "ecdsa" : "ssh-" + t))));
  }
  return keys;
}

// ---- tinysshd -----------------------------------------------------------------------------------

TinysshPeer::TinysshPeer() : ServerPeer("velmora-tinyssh") {
  const std::string name = "tinysshd";
  log_ = dir_ / "tinysshd.log";
  if (!fs::exists("/usr/sbin/tinysshd")) fail(name, "/usr/sbin/tinysshd is not installed", log_);
  if (!fs::exists("/usr/bin/tcpserver")) fail(name, "/usr/bin/tcpserver is not installed (ucspi-tcp)", log_);
  run(name, "tinysshd-makekey " + (dir_ / "keys").string(), log_);
  makeClientKey();
  authorized_ = std::make_unique<UserAuthorizedKey>(kUser1, clientPublicKey());
  startOnFreePort(name, port_, proc_, log_, [&](int port) {
    // tcpserver holds the listening socket and starts one tinysshd per connection, so proc_ is the
    // listener and SignalDescendants on it reaches only the connections.
    return Process({"/usr/bin/tcpserver", "-HRDl0", "127.0.0.1", std::to_string(port), "/usr/sbin/tinysshd", "-v",
                    "-x", "sftp=/usr/lib/openssh/sftp-server", (dir_ / "keys").string()},
                   log_);
  });
}

TinysshPeer::~TinysshPeer() { proc_.Stop(); }

std::vector<std::string> TinysshPeer::HostPublicKeys() const {
  std::string out;
  RunCommand("tinysshd-printkey " + (dir_ / "keys").string(), &out);
  return {keyOnly(lastLineStarting(out, "ssh-ed25519"))};
}

// ---- ProFTPD mod_sftp ---------------------------------------------------------------------------

ProftpdSftpPeer::ProftpdSftpPeer() : ServerPeer("velmora-proftpd") {
  const std::string name = "ProFTPD mod_sftp";
  log_ = dir_ / "proftpd.log";
  if (!fs::exists("/usr/sbin/proftpd")) fail(name, "/usr/sbin/proftpd is not installed (proftpd-core)", log_);
  if (!fs::exists("/usr/lib/proftpd/mod_sftp.so")) fail(name, "mod_sftp is not installed (proftpd-mod-crypto)", log_);
  run(name, "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + (dir_ / "host_rsa").string(), log_);
  run(name, "ssh-keygen -q -t ecdsa -m PEM -N '' -f " + (dir_ / "host_ecdsa").string(), log_);
  makeClientKey();
  // mod_sftp reads authorised keys in RFC 4716 form, not as OpenSSH lines, so the client's public
  // key is converted.
  run(name, "ssh-keygen -e -f " + clientKey().string() + ".pub > " + (dir_ / "authorized_keys.rfc4716").string(),
      log_);
  const fs::path d = dir_.path();
  startOnFreePort(name, port_, proc_, log_, [&](int port) {
    // The port is part of the configuration, so the file is written anew for each try. "Port 0"
    // keeps the main server from listening; only the virtual host does.
    std::ostringstream cfg;
    cfg << "ServerName \"velmora-test\"\n"
        << "ServerType standalone\n"
        << "DefaultServer off\n"
        << "Port 0\n"
        << "User nobody\n"
        << "Group nogroup\n"
        << "UseIPv6 off\n"
        << "PidFile " << (d / "proftpd.pid").string() << "\n"
        << "ScoreboardFile " << (d / "proftpd.scoreboard").string() << "\n"
        << "DelayTable " << (d / "proftpd.delay").string() << "\n"
        << "WtmpLog off\n"
        << "TransferLog none\n"
        << "ModulePath /usr/lib/proftpd\n"
        << "LoadModule mod_sftp.c\n"
        << "<VirtualHost 127.0.0.1>\n"
        << "  Port " << port << "\n"
        << "  SFTPEngine on\n"
        << "  SFTPLog " << (d / "sftp.log").string() << "\n"
        << "  SFTPHostKey " << (d / "host_rsa").string() << "\n"
        << "  SFTPHostKey " << (d / "host_ecdsa").string() << "\n"
        << "  SFTPAuthMethods publickey password\n"
        << "  SFTPAuthorizedUserKeys file:" << (d / "authorized_keys.rfc4716").string() << "\n"
        << "  RequireValidShell off\n"
        << "  AuthOrder mod_auth_unix.c\n"
        << "</VirtualHost>\n";
    WriteFile(d / "proftpd.conf", cfg.str(), 0644);
    return Process({"/usr/sbin/proftpd", "-n", "-c", (d / "proftpd.conf").string()}, log_);
  });
}

ProftpdSftpPeer::~ProftpdSftpPeer() { proc_.Stop(); }

std::vector<std::string> ProftpdSftpPeer::HostPublicKeys() const {
  return {keyOnly(ReadFile(dir_ / "host_rsa.pub")), keyOnly(ReadFile(dir_ / "host_ecdsa.pub"))};
}

// ---- asyncssh -----------------------------------------------------------------------------------

AsyncsshPeer::AsyncsshPeer() : ServerPeer("velmora-asyncssh") {
  const std::string name = "asyncssh server";
  log_ = dir_ / "asyncssh.log";
  if (RunCommand("/usr/bin/python3 -c 'import asyncssh'") != 0) {
    fail(name, "python3-asyncssh is not installed", log_);
  }
  run(name, "ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_ed25519").string(), log_);
  makeClientKey();
  // This server is handed its own key file, so the account's authorized_keys and its lock are not
  // involved.
  WriteFile(dir_ / "authorized_keys", clientPublicKey() + "\n", 0600);
  startOnFreePort(name, port_, proc_, log_, [&](int port) {
    return Process({"/usr/bin/python3", std::string(VELMORA_SUPPORT_DIR) + "/asyncssh_server.py", "--port",
                    std::to_string(port), "--host-key", (dir_ / "host_ed25519").string(), "--authorized-keys",
                    (dir_ / "authorized_keys").string(), "--user", kUser1, "--password", kUser1Password, "--code",
                    kAsyncsshCode},
                   log_);
  });
}

AsyncsshPeer::~AsyncsshPeer() { proc_.Stop(); }

std::vector<std::string> AsyncsshPeer::HostPublicKeys() const {
  return {keyOnly(ReadFile(dir_ / "host_ed25519.pub"))};
}

}  // namespace testsupport
