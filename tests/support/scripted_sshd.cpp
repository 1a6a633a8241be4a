/*
 * Runs a libssh server whose answers follow the given options, and records terminal requests,
 * login answers and shell input for the test. One thread accepts connections and starts a worker
 * for each; the worker does the handshake and then polls, and libssh calls the callbacks on that
 * worker's thread. State of one connection stays with its worker, while the recorded data sits in
 * the server object behind a mutex.
 */
#include "tests/support/scripted_sshd.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/peers.h"

// The message API's pty accessors are marked deprecated in favour of the
// callback server API; they are what exposes the raw fields, so keep them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace testsupport {

namespace {

// Lives on the stack of serve() and is used by that worker alone, so it needs no lock. The
// callbacks hold pointers to it, so it must outlive the session.
struct Conn {
  ScriptedSshd* server = nullptr;
  const ScriptedSshdOptions* opts = nullptr;
  ssh_session session = nullptr;
  std::vector<ssh_channel> channels;
  ssh_channel_callbacks_struct chanCb{};
  // Index in kbdRounds of the questions now awaiting answers.
  std::size_t round = 0;
  bool authed = false;
  bool drop = false;
  // One wrong answer clears this for the rest of the attempt.
  bool kbdOk = true;
};

}  // namespace

// Callbacks reach the server's recorded state through these hooks.
struct ScriptedSshdAccess {
  static void pty(ScriptedSshd& s, ScriptedSshd::PtyRequest r) {
    std::lock_guard lock(s.mu_);
    s.pty_.push_back(std::move(r));
  }
  static void winch(ScriptedSshd& s, ScriptedSshd::WindowChange w) {
    std::lock_guard lock(s.mu_);
    s.winch_.push_back(w);
  }
  static void answers(ScriptedSshd& s, std::vector<std::string> a) {
    std::lock_guard lock(s.mu_);
    s.answers_.push_back(std::move(a));
  }
  static void input(ScriptedSshd& s, std::string in) {
    std::lock_guard lock(s.mu_);
    s.shellInput_.push_back(std::move(in));
  }
  static void keepAlive(ScriptedSshd& s) { s.keepAlives_++; }
};

namespace {

int onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  auto* c = static_cast<Conn*>(userdata);
  // Returning 0 tells libssh that no bytes were consumed, so they stay in the channel's buffer.
  if (!c->opts->shellReads) return 0;
  ScriptedSshdAccess::input(*c->server, std::string(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}

void onGlobalRequest(ssh_session, ssh_message msg, void* userdata) {
  auto* c = static_cast<Conn*>(userdata);
  if (ssh_message_subtype(msg) == SSH_GLOBAL_REQUEST_KEEPALIVE) ScriptedSshdAccess::keepAlive(*c->server);
  ssh_message_global_request_reply_success(msg, 0);
}

// Needs c.round to be a valid index. The prompts point into the options' strings, and echo is a
// vector of char because libssh takes a plain array: a hidden question followed by a visible one
// gives {0, 1}.
void sendRound(Conn& c, ssh_message msg) {
  const auto& round = c.opts->kbdRounds[c.round];
  std::vector<const char*> prompts;
  std::vector<char> echo;
  for (const auto& q : round) {
    prompts.push_back(q.text.c_str());
    echo.push_back(q.echo ? 1 : 0);
  }
  ssh_message_auth_interactive_request(msg, "scripted", "answer the questions", static_cast<unsigned>(round.size()),
                                       prompts.data(), echo.data());
}

int onMessage(ssh_session s, ssh_message msg, void* userdata) {
  auto* c = static_cast<Conn*>(userdata);
  const auto& o = *c->opts;
  int type = ssh_message_type(msg);
  int sub = ssh_message_subtype(msg);
  if (type == SSH_REQUEST_SERVICE) {
    ssh_message_service_reply_success(msg);
    return 0;
  }
  if (type == SSH_REQUEST_AUTH) {
    // Returning 0 tells libssh the message was handled, so it sends no refusal of its own and the
    // client keeps waiting.
    if (o.mode == ScriptedSshdOptions::Mode::StallInAuth) return 0;  // never answered
    bool ok = false;
    // Configured rounds switch password login off; without rounds, only a password can succeed.
    if (sub == SSH_AUTH_METHOD_PASSWORD && o.kbdRounds.empty()) {
      ok = o.password == (ssh_message_auth_password(msg) ? ssh_message_auth_password(msg) : "");
    } else if (sub == SSH_AUTH_METHOD_INTERACTIVE && !o.kbdRounds.empty()) {
      // The opening request carries no answers. It resets the round and the verdict, so a retry on
      // the same connection starts afresh.
      if (!ssh_message_auth_kbdint_is_response(msg)) {
        c->round = 0;
        c->kbdOk = true;
        sendRound(*c, msg);
        return 0;
      }
      std::vector<std::string> answers;
      int n = ssh_userauth_kbdint_getnanswers(s);
      for (int i = 0; i < n; ++i) {
        const char* a = ssh_userauth_kbdint_getanswer(s, static_cast<unsigned>(i));
        answers.emplace_back(a ? a : "");
      }
      const auto& round = o.kbdRounds[c->round];
      for (std::size_t i = 0; i < round.size(); ++i) {
        // An empty expect accepts anything, even a missing answer. The single answer "a" passes
        // against {"a", ""} but fails against {"a", "b"}.
        if (!round[i].expect.empty() && (i >= answers.size() || answers[i] != round[i].expect)) c->kbdOk = false;
      }
      ScriptedSshdAccess::answers(*c->server, std::move(answers));
      // With two rounds, the first reply moves round to 1 and sends the second set; the next moves
      // it to 2 and the verdict is given. A wrong answer does not end the rounds early.
      if (++c->round < o.kbdRounds.size()) {
        sendRound(*c, msg);
        return 0;
      }
      ok = c->kbdOk;
    }
    if (ok) {
      ssh_message_auth_reply_success(msg, 0);
      c->authed = true;
      // Only a flag is set here: serve() disconnects after the callback returns, so the success
      // reply is sent first.
      if (o.mode == ScriptedSshdOptions::Mode::DropAfterAuth) c->drop = true;
    } else {
      ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
      ssh_message_reply_default(msg);
    }
    return 0;
  }
  // Opens before login, and channel types other than session, fall through to the default reply, a
  // refusal.
  if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && c->authed) {
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (ch != nullptr) {
      ssh_set_channel_callbacks(ch, &c->chanCb);
      c->channels.push_back(ch);
    }
    return 0;
  }
  if (type == SSH_REQUEST_CHANNEL) {
    ssh_channel ch = ssh_message_channel_request_channel(msg);
    if (sub == SSH_CHANNEL_REQUEST_PTY) {
      ScriptedSshdAccess::pty(
          *c->server, {ssh_message_channel_request_pty_term(msg), ssh_message_channel_request_pty_width(msg),
                       ssh_message_channel_request_pty_height(msg), ssh_message_channel_request_pty_pxwidth(msg),
                       ssh_message_channel_request_pty_pxheight(msg)});
      ssh_message_channel_request_reply_success(msg);
      return 0;
    }
    if (sub == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
      ScriptedSshdAccess::winch(
          *c->server, {ssh_message_channel_request_pty_width(msg), ssh_message_channel_request_pty_height(msg),
                       ssh_message_channel_request_pty_pxwidth(msg), ssh_message_channel_request_pty_pxheight(msg)});
      ssh_message_channel_request_reply_success(msg);
      return 0;
    }
    if (sub == SSH_CHANNEL_REQUEST_SHELL) {
      ssh_message_channel_request_reply_success(msg);
      ssh_channel_write(ch, o.shellGreeting.data(), static_cast<uint32_t>(o.shellGreeting.size()));
      return 0;
    }
    if (sub == SSH_CHANNEL_REQUEST_EXEC) {
      ssh_message_channel_request_reply_success(msg);
      // No command is run: "ls" yields "exec:ls" and a newline. The exit status must be sent
      // before the channel closes, or the client would not get it.
      std::string out = std::string("exec:") + ssh_message_channel_request_command(msg) + "\n";
      ssh_channel_write(ch, out.data(), static_cast<uint32_t>(out.size()));
      ssh_channel_request_send_exit_status(ch, 0);
      ssh_channel_send_eof(ch);
      ssh_channel_close(ch);
      return 0;
    }
  }
  ssh_message_reply_default(msg);
  return 0;
}

}  // namespace

ScriptedSshd::ScriptedSshd(ScriptedSshdOptions opts) : opts_(std::move(opts)) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    throw std::runtime_error("scripted sshd did not start: host key generation failed");
  }
  char* b64 = nullptr;
  ssh_pki_export_pubkey_base64(key, &b64);
  hostKeyLine_ = std::string("ssh-ed25519 ") + (b64 ? b64 : "");
  ssh_string_free_char(b64);
  ssh_bind b = ssh_bind_new();
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now
  bind_ = b;

  // The socket listens before the accept thread starts, so a client connecting right after
  // construction waits in the backlog.
  listenFd_ = ListenLoopback(64, &port_, "scripted sshd did not start");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedSshd::~ScriptedSshd() {
  // The order matters. Once the accept thread is joined no worker can be added, so workers_ needs
  // no lock below. The shutdown wakes workers blocked on their sockets, and mu_ must be free again
  // before the joins because release() takes it. The bind goes last, as serve() uses it.
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  close(listenFd_);
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

void ScriptedSshd::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stop_ even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    std::lock_guard lock(mu_);
    // Listed before its worker starts, so the destructor can reach the descriptor and release()
    // finds it.
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedSshd::serve(int fd) {
  if (opts_.mode == ScriptedSshdOptions::Mode::StallBeforeBanner) {
    char buf[256];
    // Input is discarded and no banner is sent. The loop ends when the client leaves or the
    // destructor's shutdown makes read return 0.
    while (!stop_ && read(fd, buf, sizeof buf) > 0) {
    }
    release(fd);
    return;
  }
  Conn c;
  c.server = this;
  c.opts = &opts_;
  c.session = ssh_new();
  ssh_callbacks_struct cb{};
  cb.userdata = &c;
  cb.global_request_function = onGlobalRequest;
  // Fills in the size field by which libssh tells which callbacks the struct has; without it they
  // would not be called.
  ssh_callbacks_init(&cb);
  ssh_set_callbacks(c.session, &cb);
  c.chanCb.userdata = &c;
  c.chanCb.channel_data_function = onChannelData;
  ssh_callbacks_init(&c.chanCb);
  if (ssh_bind_accept_fd(static_cast<ssh_bind>(bind_), c.session, fd) == SSH_OK) {
    ssh_set_auth_methods(c.session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE);
    // Before the key exchange: the client's first requests may arrive with it.
    ssh_set_message_callback(c.session, onMessage, &c);
    if (ssh_handle_key_exchange(c.session) == SSH_OK) {
      ssh_event ev = ssh_event_new();
      ssh_event_add_session(ev, c.session);
      // A quiet connection wakes every 100 ms to check stop_; drop is set by onMessage during the
      // poll.
      while (!stop_ && !c.drop) {
        ssh_event_dopoll(ev, 100);
        if (ssh_get_status(c.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;
      }
      ssh_event_remove_session(ev, c.session);
      ssh_event_free(ev);
    }
  }
  ssh_disconnect(c.session);
  ssh_free(c.session);
  release(fd);
}

void ScriptedSshd::release(int fd) {
  std::lock_guard lock(mu_);
  std::erase(fds_, fd);
  close(fd);
}

// Like the getters below, returns a copy taken under the lock, so a test can walk it while workers
// still append.
std::vector<ScriptedSshd::PtyRequest> ScriptedSshd::ptyRequests() const {
  std::lock_guard lock(mu_);
  return pty_;
}
std::vector<ScriptedSshd::WindowChange> ScriptedSshd::windowChanges() const {
  std::lock_guard lock(mu_);
  return winch_;
}
std::vector<std::vector<std::string>> ScriptedSshd::kbdAnswers() const {
  std::lock_guard lock(mu_);
  return answers_;
}
std::vector<std::string> ScriptedSshd::shellInput() const {
  std::lock_guard lock(mu_);
  return shellInput_;
}

}  // namespace testsupport
