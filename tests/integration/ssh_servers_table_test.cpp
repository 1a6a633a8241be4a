// One table: every SSH server nobody here wrote × every feature a user meets,
// each cell tried with Velmora's own client and with OpenSSH's client
// (ssh, sftp) on the same server. Both must give the cell's expected result:
// where OpenSSH works, so must Velmora, and where the server does not offer
// a feature, neither does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/encoding.h"
#include "internal/sftp/service.h"
#include "internal/ssh/dial.h"
#include "internal/ssh/pty.h"
#include "internal/tunnel/manager.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kUser1;
using testsupport::kUser1Password;

// The values double as column indexes: kFeatureNames, Server::expect, the lists given to row() and
// the loop in the test all follow this order. A new feature goes before kCount and needs its value
// at the same place in each of them.
enum Feature { HostKey, Password, Key, Agent, KbdInt, Pty, Exec, Sftp, LocalFwd, RemoteFwd, DynamicFwd, KeepAlive, kCount };
const char* const kFeatureNames[kCount] = {"host key", "password", "key",        "agent",     "keyboard-interactive",
                                           "PTY",      "exec",     "SFTP",       "L forward", "R forward",
                                           "D forward", "keep-alive on a stalled server"};

// One server of the table.
struct Server {
  std::string name;
  int port = 0;
  fs::path key;  // the client key authorised for kUser1
  // Compared as whole strings with "type base64", so an entry with anything after the key would
  // not match; keyOnly() brings sshd's line to this form.
  std::vector<std::string> hostKeys;
  // Stops or continues the server's side of every connection; how many
  // processes it signalled.
  std::function<int(int sig)> stall;
  // One value per Feature, and the same value for both clients. False means that both must fail,
  // so a feature that unexpectedly works fails the test too.
  std::array<bool, kCount> expect{};
};

// ---- small network helpers ----------------------------------------------------------------------

// An echo server on 127.0.0.1 for the forwards.
class Echo {
 public:
  // The accept loop runs on its own thread and gives each connection a further thread, so an open
  // tunnel cannot hold up the next one. Only the accept thread touches conns_ until the destructor
  // has joined it.
  Echo() {
    fd_ = testsupport::ListenLoopback(64, &port_, "echo server");
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          close(c);
        });
      }
    });
  }
  // The shutdown wakes the blocked accept(), which then fails and ends the loop. The accept thread
  // is joined first, because conns_ can still grow until then. A connection's thread ends only
  // when its peer closes or an error occurs, so clients must be gone by now.
  ~Echo() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// The limit covers the whole read, not each chunk: with 10 s, bytes that arrive after 6 s leave 4
// s for the rest. Timeout, end of stream and errors all give false, and buf may then be partly
// filled.
bool readFull(int fd, char* buf, size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Needed before poll(), which takes a negative timeout as "wait for ever".
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Sends a line through 127.0.0.1:port (a SOCKS5 proxy to the echo server
// when `socksTo` is set) and expects it back.
bool echoesThrough(int port, int socksTo = 0) {
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return false;
  // Closes the socket on every return below, failed handshakes included; the echo server's thread
  // for this connection ends only once it sees that.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  char buf[64];
  if (socksTo != 0) {
    // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The two-byte
    // answer repeats the version and names the chosen method, so buf[1] must be 0.
    const unsigned char hello[] = {5, 1, 0};
    if (write(fd, hello, sizeof hello) != sizeof hello || !readFull(fd, buf, 2, 10s) || buf[1] != 0) return false;
    unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(socksTo >> 8),
                           static_cast<unsigned char>(socksTo & 0xff)};
    // The reply with an IPv4 address is 10 bytes: 4 of header, 4 of address, 2 of port; buf[1] is
    // 0 on success. Reading exactly that many leaves the stream at the first echoed byte.
    if (write(fd, req, sizeof req) != sizeof req || !readFull(fd, buf, 10, 10s) || buf[1] != 0) return false;
  }
  const std::string msg = "velmora-echo\n";
  if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return false;
  if (!readFull(fd, buf, msg.size(), 10s)) return false;
  return std::string(buf, msg.size()) == msg;
}

// Tries every 100 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts. The limit does not interrupt pred itself, so a slow one can overrun it.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Drops whatever follows the key: "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519 AAAA".
std::string keyOnly(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

// ---- the shared fixture: one agent, the answers to password prompts --------------------------

struct Env {
  // Declared first and so destroyed last: the agent's socket and log and the askpass script all
  // live in it.
  testsupport::TempDir dir{"velmora-table"};
  testsupport::Process agent;
  std::string agentSock;
  std::string askpass;

  Env() {
    agentSock = (dir / "agent.sock").string();
    // With -D ssh-agent stays in the foreground, so the process held here is the agent itself and
    // not a parent that has already exited. Its socket appears a little later, hence the wait
    // before anything uses it.
    agent = testsupport::Process({"/usr/bin/ssh-agent", "-D", "-a", agentSock}, dir / "agent.log");
    if (!waitFor([&] { return fs::exists(agentSock); }, 10s)) throw std::runtime_error("ssh-agent did not start");
    // Set for this whole process, because Velmora's client runs inside it and the hop that hopOf()
    // builds for the agent names no socket.
    setenv("SSH_AUTH_SOCK", agentSock.c_str(), 1);
    // OpenSSH's prompts go to this program: the password, or the code for
    // the asyncssh server's second prompt.
    askpass = (dir / "askpass.sh").string();
    // ssh passes the prompt as $1. The pattern leaves out the first letter, so "Verification" and
    // "verification" both get the code; any other prompt gets the password.
    testsupport::WriteFile(askpass,
                           std::string("#!/bin/sh\ncase \"$1\" in *erification*) echo ") + testsupport::kAsyncsshCode +
                               " ;; *) echo " + kUser1Password + " ;; esac\n",
                           0755);
  }
  void AddKey(const fs::path& key) {
    std::string out;
    if (testsupport::RunCommand("SSH_AUTH_SOCK=" + agentSock + " ssh-add " + key.string(), &out) != 0) {
      throw std::runtime_error("ssh-add: " + out);
    }
  }
};

// ---- Velmora's side ------------------------------------------------------------------------------

ssh::ResolvedHop hopOf(const Server& s, Feature f) {
  ssh::ResolvedHop hop;
  hop.Conn.Name = s.name;
  hop.Conn.Host = "127.0.0.1";
  hop.Conn.Port = s.port;
  hop.Conn.Username = kUser1;
  switch (f) {
    case Password:
      hop.Conn.AuthType = std::string(core::AuthPassword);
      hop.Password = kUser1Password;
      break;
    case Agent:
      hop.Conn.AuthType = std::string(core::AuthAgent);
      break;
    case KbdInt:
      hop.Conn.AuthType = std::string(core::AuthPassword);  // no stored secret: the questions answer
      break;
    // Key and all the cells that are not about a login method use the server's own client key,
    // which works on every row of the table. A false cell there therefore concerns the feature and
    // not the login.
    default:
      hop.Conn.AuthType = std::string(core::AuthKey);
      hop.PrivateKey = core::SecretBytes(testsupport::ReadFile(s.key));
  }
  return hop;
}

// Accepts any host key and, if seenKey is set, stores it there as "type base64"; judging the key
// is left to the HostKey cell.
core::Result<ssh::DialResult> dial(const Server& s, Feature f, std::string* seenKey = nullptr, int keepAlive = 0) {
  std::vector<ssh::ResolvedHop> hops;
  hops.push_back(hopOf(s, f));
  hops.back().Conn.KeepAliveSec = keepAlive;
  ssh::HostKeyCheckFactory record = [seenKey](const core::Context&) -> ssh::HostKeyCallback {
    return [seenKey](const std::string&, const std::string&, ssh_key key) -> core::Status {
      char* b64 = nullptr;
      if (seenKey && ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
        *seenKey = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
        // libssh allocated the text, so it has to be freed with libssh's own function, after the
        // copy above.
        ssh_string_free_char(b64);
      }
      return core::Ok();
    };
  };
  ssh::QuestionFunc answer;
  // For the other features answer stays empty, so a login that asks questions has nothing to
  // answer them with.
  if (f == KbdInt) {
    answer = [](const std::string&, const std::string& q, bool) -> core::Result<std::string> {
      if (q.find("erification") != std::string::npos) return std::string(testsupport::kAsyncsshCode);
      return std::string(kUser1Password);
    };
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto r = ssh::DialChain(ctx, hops, record, answer);
  // The 30 s bound only the dial. The context is cancelled before the result is returned, and
  // callers go on using the client after that.
  cancel();
  return r;
}

// Why Velmora's last cell failed, for the table's message.
std::string velmoraWhy;

// Logs in the way the feature asks for, then tries the feature on that connection; for the login
// cells the successful dial is already the result. Only the stall cell asks for a keep-alive every
// second. velmoraWhy is filled for a failed dial or a kept connection and stays empty for other
// failures.
bool velmoraCell(const Server& s, Feature f, Echo& echo, const fs::path& scratch) {
  std::string seen;
  velmoraWhy.clear();
  auto r = dial(s, f, &seen, f == KeepAlive ? 1 : 0);
  if (!r) {
    velmoraWhy = r.error().Message();
    return false;
  }
  // Ends the connection on every return below. Objects declared later, such as the tunnel manager
  // or the SFTP service, are destroyed before it runs.
  struct CloseAll {
    ssh::DialResult& r;
    ~CloseAll() { (void)r.CloseAll(); }
  } closeAll{*r};
  auto client = r->Client;
  switch (f) {
    case HostKey:
      return std::find(s.hostKeys.begin(), s.hostKeys.end(), seen) != s.hostKeys.end();
    case Password:
    case Key:
    case Agent:
    case KbdInt:
      return true;
    case Pty: {
      auto pty = ssh::OpenPTYSession(client, 80, 24, "");
      if (!pty) return false;
      std::shared_ptr<ssh::PTYConn> p(std::move(*pty));
      (void)p->Write(std::string("tty; echo pty-$((6*7))\r"));
      std::atomic<bool> found{false};
      std::thread reader([&] {
        std::string all;
        char buf[4096];
        while (!found) {
          auto n = p->Read(buf);
          if (!n || *n == 0) return;
          all.append(buf, *n);
          // The terminal echoes the typed line, but that holds "pty-$((6*7))"; "pty-42" appears
          // only if a shell evaluated it, and "/dev/pts" only if tty found a terminal. The search
          // covers all output so far, as either text may be split between reads.
          if (all.find("/dev/pts") != std::string::npos && all.find("pty-42") != std::string::npos) found = true;
        }
      });
      waitFor([&] { return found.load(); }, 15s);
      (void)p->Close();
      (void)r->CloseAll();  // ends a read still waiting
      // The thread uses found and p by reference, so it must be over before they go out of scope;
      // both closes come first because it may be blocked in Read().
      reader.join();
      return found;
    }
    case Exec: {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 15s);
      auto out = client->CombinedOutput(ctx, "echo exec-ok");
      cancel();
      return out && out->output == "exec-ok\n";
    }
    case Sftp: {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
      struct Cancel {
        core::CancelFunc& c;
        ~Cancel() { c(); }
      } cancelOnExit{cancel};
      auto svc = sftp::Service::New(ctx, client);
      if (!svc) return false;
      const std::string dir = scratch.string();
      const std::string body = "velmora over " + s.name + "\n";
      auto up = (*svc)->UploadBytesWithTmpFallback(ctx, body, dir, "v.txt");
      // An upload that had to use the fallback counts as a failure: the file must land in the
      // cell's own folder, where the next two calls look for it.
      if (!up || up->UsedTmp) return false;
      auto back = (*svc)->LoadRemoteTextFile(ctx, dir + "/v.txt");
      auto list = (*svc)->ListRemoteDir(ctx, dir);
      (void)(*svc)->Close();
      return back && back->Content == body && list &&
             std::any_of(list->begin(), list->end(), [](const sftp::FileEntry& e) { return e.Name == "v.txt"; });
    }
    case LocalFwd:
    case RemoteFwd:
    case DynamicFwd: {
      tunnel::Manager m;
      core::PortForwardRule rule;
      rule.ID = "table";
      rule.Kind = f == LocalFwd ? "L" : f == RemoteFwd ? "R" : "D";
      rule.BindAddr = "127.0.0.1";
      rule.BindPort = testsupport::FreePort();
      rule.TargetHost = "127.0.0.1";
      rule.TargetPort = echo.port();
      if (!m.Start(client, rule)) return false;
      // For L and R the far end comes from the rule; for D it travels in the SOCKS request, so the
      // echo port is passed here. An R listener is opened by the server, but on this same loopback
      // address, so one check serves all three kinds.
      return echoesThrough(static_cast<int>(rule.BindPort), f == DynamicFwd ? echo.port() : 0);
    }
    case KeepAlive: {
      // Stopped processes keep their TCP connections open without answering, so the client gets no
      // end of stream and has to notice the silence through its keep-alives.
      const int stopped = s.stall(SIGSTOP);
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
      bool ended = client->Wait(ctx);
      cancel();
      // Has to run whatever Wait() returned: later cells log in to the same server, and for
      // asyncssh the whole server is stopped.
      s.stall(SIGCONT);
      if (!ended) {
        velmoraWhy = "still connected 30 s after the stall (" + std::to_string(stopped) + " processes stopped), " +
                     std::to_string(client->KeepAlivesSent()) + " keep-alives sent";
      }
      return ended;
    }
    case kCount: break;
  }
  return false;
}

// ---- OpenSSH's side ------------------------------------------------------------------------------

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The options every OpenSSH run of the table shares.
std::string sshOptions(const Server& s, const Env& env, Feature f, const fs::path& knownHosts) {
  // Config files are ignored, and a new host key is accepted and written to knownHosts, from which
  // the HostKey cell reads it back.
  std::string o = " -F none -o StrictHostKeyChecking=no -o UserKnownHostsFile=" + quote(knownHosts.string()) +
                  " -o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=15";
  switch (f) {
    // Allowing a single method keeps another one from making the cell pass. BatchMode must be off
    // here, as it would suppress the prompts that the askpass script answers.
    case Password:
      o += " -o BatchMode=no -o NumberOfPasswordPrompts=1 -o PreferredAuthentications=password";
      break;
    case KbdInt:
      o += " -o BatchMode=no -o NumberOfPasswordPrompts=1 -o PreferredAuthentications=keyboard-interactive";
      break;
    case Agent:
      // Naming /dev/null as the identity replaces the default key files, so a login can only come
      // from a key in the agent.
      o += " -o BatchMode=yes -o PreferredAuthentications=publickey -o IdentityFile=/dev/null";
      break;
    default:
      // The agent holds the keys of all the servers; IdentitiesOnly keeps ssh from offering any
      // but the one named with -i.
      o += " -o BatchMode=yes -o PreferredAuthentications=publickey -o IdentitiesOnly=yes -i " + quote(s.key.string());
  }
  (void)env;
  return o;
}

// "force" makes ssh use the askpass program even where it could prompt on a terminal. The trailing
// space lets callers put the command right behind.
std::string sshEnv(const Env& env) {
  return "SSH_AUTH_SOCK=" + quote(env.agentSock) + " SSH_ASKPASS=" + quote(env.askpass) +
         " SSH_ASKPASS_REQUIRE=force DISPLAY=none ";
}

// An ssh that stays up (-N) as a process of its own, for forwards and the
// stalled server; its log says when it has logged in.
testsupport::Process sshInBackground(const Server& s, const Env& env, const fs::path& dir, const std::string& extra,
                                     const fs::path& log) {
  // exec lets ssh take the shell's place, so Running() and Stop() act on ssh itself. -v has to
  // precede the shared options: ssh keeps the first log level it is given, and LogLevel=ERROR
  // would hide the "Authenticated to" line that the KeepAlive cell waits for.
  std::string cmd = "exec env " + sshEnv(env) + "/usr/bin/ssh -v -N" + sshOptions(s, env, Key, dir / "kh") + " " +
                    extra + " -p " + std::to_string(s.port) + " " + kUser1 + "@127.0.0.1";
  return testsupport::Process({"/bin/sh", "-c", cmd}, log);
}

bool opensshCell(const Server& s, const Env& env, Feature f, Echo& echo, const fs::path& scratch) {
  // New for every cell, so known_hosts starts empty and its first line is the key this run was
  // shown.
  testsupport::TempDir dir("velmora-table-ssh");
  const fs::path kh = dir / "kh";
  const std::string target = " -p " + std::to_string(s.port) + " " + kUser1 + "@127.0.0.1";
  // setsid takes away the controlling terminal, and -w makes it wait for ssh, so the output is
  // complete when the command returns. timeout ends a hanging client after 40 s.
  const std::string ssh = "timeout 40 env " + sshEnv(env) + "setsid -w ssh" + sshOptions(s, env, f, kh);
  // Logged in: LocalCommand runs once the login has succeeded, and ends the
  // client (no session is asked for, so SFTP-only servers count too).
  const std::string loginOnly =
      " -N -o PermitLocalCommand=yes -o LocalCommand='echo LOGGED-IN; kill -TERM $PPID'";
  std::string out;
  switch (f) {
    case HostKey: {
      // The exit status says nothing here, since LocalCommand ends ssh with a signal even on
      // success; the host key cell reads the known_hosts file and the login cells look for the
      // marker.
      testsupport::RunCommand(ssh + loginOnly + target + " </dev/null", &out);
      std::istringstream in(testsupport::ReadFile(kh));
      std::string host, type, b64;
      in >> host >> type >> b64;
      const std::string seen = type + " " + b64;
      return std::find(s.hostKeys.begin(), s.hostKeys.end(), seen) != s.hostKeys.end();
    }
    case Password:
    case Key:
    case Agent:
    case KbdInt:
      testsupport::RunCommand(ssh + loginOnly + target + " </dev/null", &out);
      return out.find("LOGGED-IN") != std::string::npos;
    case Pty:
      // A login shell on a terminal, as Velmora asks for (tinysshd runs no
      // command on one); the lines are typed once the shell is up.
      testsupport::RunCommand("(sleep 1; printf 'tty; echo pty-$((6*7))\\n'; sleep 3; printf 'exit\\n') | " + ssh +
                                  " -tt" + target,
                              &out);
      return out.find("/dev/pts") != std::string::npos && out.find("pty-42") != std::string::npos;
    case Exec:
      testsupport::RunCommand(ssh + target + " 'echo exec-ok' </dev/null", &out);
      return out.find("exec-ok") != std::string::npos;
    case Sftp: {
      const std::string body = "openssh over " + s.name + "\n";
      testsupport::WriteFile(dir / "o.txt", body, 0644);
      // In batch mode sftp stops at the first failing put, get or ls and exits with an error, so a
      // zero status covers all three. Comparing back.txt then checks the content after the round
      // trip.
      testsupport::WriteFile(dir / "batch",
                             "put " + (dir / "o.txt").string() + " " + scratch.string() + "/o.txt\n" + "get " +
                                 scratch.string() + "/o.txt " + (dir / "back.txt").string() + "\nls " +
                                 scratch.string() + "\n",
                             0644);
      int rc = testsupport::RunCommand("timeout 40 env " + sshEnv(env) + "sftp" + sshOptions(s, env, f, kh) + " -b " +
                                           (dir / "batch").string() + " -P " + std::to_string(s.port) + " " + kUser1 +
                                           "@127.0.0.1 </dev/null",
                                       &out);
      return rc == 0 && testsupport::ReadFile(dir / "back.txt") == body;
    }
    case LocalFwd:
    case RemoteFwd:
    case DynamicFwd: {
      const int port = testsupport::FreePort();
      const std::string spec = f == LocalFwd    ? "-L 127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" +
                                                      std::to_string(echo.port())
                               : f == RemoteFwd ? "-R 127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" +
                                                      std::to_string(echo.port())
                                                : "-D 127.0.0.1:" + std::to_string(port);
      // With ExitOnForwardFailure a refused listener ends ssh, and the wait below stops at once; a
      // server that never answers costs the full 20 s.
      auto proc = sshInBackground(s, env, dir.path(), "-o ExitOnForwardFailure=yes " + spec, dir / "fwd.log");
      // A remote listener appears once the server has answered; give it
      // the time a rule gets.
      if (!waitFor([&] { return testsupport::ConnectLoopback(port) >= 0 || !proc.Running(); }, 20s)) return false;
      // The wait also ends when ssh has exited, so it has to be checked again. The echo must be
      // tried before Stop(), as the tunnel lives in that process.
      const bool ok = proc.Running() && echoesThrough(port, f == DynamicFwd ? echo.port() : 0);
      proc.Stop();
      return ok;
    }
    case KeepAlive: {
      // ssh gives up after three unanswered probes one second apart, so a few seconds suffice and
      // the 30 s below leave ample room.
      auto proc = sshInBackground(s, env, dir.path(), "-o ServerAliveInterval=1 -o ServerAliveCountMax=3",
                                  dir / "alive.log");
      // The stall may start only after the login; earlier it would test the handshake's time limit
      // and not the keep-alives.
      if (!waitFor([&] { return testsupport::ReadFile(dir / "alive.log").find("Authenticated to") != std::string::npos; },
                   20s)) {
        return false;
      }
      s.stall(SIGSTOP);
      const bool ended = waitFor([&] { return !proc.Running(); }, 30s);
      s.stall(SIGCONT);
      return ended;
    }
    case kCount: break;
  }
  return false;
}

// ---- the table -----------------------------------------------------------------------------------

std::array<bool, kCount> row(std::initializer_list<bool> cells) {
  // Missing cells at the end stay false. The list must not be longer than kCount, because the copy
  // does not check the array's size.
  std::array<bool, kCount> a{};
  std::copy(cells.begin(), cells.end(), a.begin());
  return a;
}

// Starts all five servers, then tries the cells one after another, OpenSSH first. They must not
// overlap: a stall stops every connection of its server, whichever client owns it.
TEST(SshServersTable, VelmoraGetsWhatOpenSSHGetsOnEveryServer) {
  Env env;
  Echo echo;
  testsupport::DropbearPeer dropbear;
  testsupport::TinysshPeer tiny;
  testsupport::ProftpdSftpPeer proftpd;
  testsupport::AsyncsshPeer asyncssh;
  testsupport::SshdOptions noTTY;
  noTTY.extraConfig = {"PermitTTY no"};
  testsupport::SshdPeer sshd(noTTY);

  // Signals the processes below the server's main one and leaves that one running. The returned
  // function keeps a reference, so the peers must outlive the servers vector.
  auto perConnection = [](testsupport::Process& p) {
    return [&p](int sig) { return testsupport::SignalDescendants(p.pid(), sig); };
  };
  std::vector<Server> servers;
  //                                  host  pw     key   agent  kbd    pty    exec   sftp  L      R      D      alive
  servers.push_back({"dropbear", dropbear.port(), dropbear.clientKey(), dropbear.HostPublicKeys(),
                     perConnection(dropbear.process()),
                     row({true, true, true, true, false, true, true, true, true, true, true, true})});
  // The false cells are checks as well: password, keyboard-interactive and all three forwards must
  // fail with both clients.
  servers.push_back({"tinysshd", tiny.port(), tiny.clientKey(), tiny.HostPublicKeys(), perConnection(tiny.process()),
                     row({true, false, true, true, false, true, true, true, false, false, false, true})});
  servers.push_back({"proftpd-mod_sftp", proftpd.port(), proftpd.clientKey(), proftpd.HostPublicKeys(),
                     perConnection(proftpd.process()),
                     row({true, true, true, true, false, false, false, true, false, false, false, true})});
  // asyncssh serves every connection in its one process: the whole server stops.
  servers.push_back({"asyncssh", asyncssh.port(), asyncssh.clientKey(), asyncssh.HostPublicKeys(),
                     [&p = asyncssh.process()](int sig) {
                       // Signals the one process directly, as there are no per-connection children
                       // to find, and reports it as 1 for velmoraCell's message.
                       p.Signal(sig);
                       return 1;
                     },
                     row({true, true, true, true, true, true, true, true, true, true, true, true})});
  servers.push_back({"sshd-PermitTTY-no", sshd.port(), sshd.clientKey(), {keyOnly(sshd.hostPublicKey())},
                     perConnection(sshd.process()),
                     row({true, true, true, true, true, false, true, true, true, true, true, true})});

  for (const auto& s : servers) env.AddKey(s.key);
  // A folder the test account may write in, for the SFTP cells.
  testsupport::TempDir scratch("velmora-table-files");
  // Changing the owner needs a test run with the rights to do so; the mode set next lets the
  // account enter the folder.
  testsupport::RunCommand("chown " + std::string(kUser1) + " " + scratch.path().string());
  chmod(scratch.path().c_str(), 0755);

  for (const auto& s : servers) {
    for (int f = 0; f < kCount; ++f) {
      const auto feature = static_cast<Feature>(f);
      // A folder for each server and feature, such as "dropbear-7" for SFTP, so no cell finds
      // files left by another. The two clients share it under different names, o.txt and v.txt.
      const fs::path cellDir = scratch / (s.name + "-" + std::to_string(f));
      testsupport::RunCommand("install -d -o " + std::string(kUser1) + " " + cellDir.string());
      const bool openssh = opensshCell(s, env, feature, echo, cellDir);
      const bool velmora = velmoraCell(s, feature, echo, cellDir);
      // Each client is compared with the table and not with the other, so a feature that breaks
      // for both still shows. EXPECT lets the remaining cells run after a mismatch.
      EXPECT_EQ(openssh, s.expect[f]) << s.name << " × " << kFeatureNames[f] << ": OpenSSH's client";
      EXPECT_EQ(velmora, s.expect[f]) << s.name << " × " << kFeatureNames[f] << ": Velmora " << velmoraWhy;
    }
  }
}

}  // namespace
