// A scripted SSH server of our own on libssh's server API, for what a real
// sshd cannot show: the exact pty-req and window-change fields a client
// sends, its keep-alive requests, keyboard-interactive rounds with chosen
// questions and echo flags, and servers that stall or drop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ScriptedSshdOptions {
  enum class Mode {
    Normal,
    StallBeforeBanner,  // accept the TCP connection and never say anything
    StallInAuth,        // take the login request and never answer it
    DropAfterAuth,      // close the connection right after a successful login
  };
  Mode mode = Mode::Normal;
  // Accepted by the password method, which is refused when keyboard-
  // interactive rounds are set.
  std::string password = "scripted-pw";
  // Keyboard-interactive rounds: each round is a list of (question, echo).
  // The login succeeds when every answer to a round whose question has an
  // `expect` entry equals it.
  struct Question {
    std::string text;
    bool echo = false;
    std::string expect;  // empty: any answer
  };
  std::vector<std::vector<Question>> kbdRounds;
  // Output of the shell when a client starts one.
  std::string shellGreeting = "scripted$ ";
  // When false the shell never takes its input, so the client's window
  // runs out (a stalled network as the client sees it).
  bool shellReads = true;
};

class ScriptedSshd {
 public:
  struct PtyRequest {
    std::string term;
    int cols = 0, rows = 0, widthPx = 0, heightPx = 0;
  };
  struct WindowChange {
    int cols = 0, rows = 0, widthPx = 0, heightPx = 0;
  };

  explicit ScriptedSshd(ScriptedSshdOptions opts = {});
  ~ScriptedSshd();
  ScriptedSshd(const ScriptedSshd&) = delete;
  ScriptedSshd& operator=(const ScriptedSshd&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // The host key as in an authorized-keys line: "ssh-ed25519 AAAA...".
  std::string hostPublicKey() const { return hostKeyLine_; }

  std::vector<PtyRequest> ptyRequests() const;
  std::vector<WindowChange> windowChanges() const;
  std::vector<std::vector<std::string>> kbdAnswers() const;
  std::vector<std::string> shellInput() const;  // bytes the shell received, per read
  int keepAlives() const { return keepAlives_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void release(int fd);
  friend struct ScriptedSshdAccess;

  ScriptedSshdOptions opts_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string hostKeyLine_;
  void* bind_ = nullptr;  // ssh_bind
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<PtyRequest> pty_;
  std::vector<WindowChange> winch_;
  std::vector<std::vector<std::string>> answers_;
  std::vector<std::string> shellInput_;
  std::atomic<int> keepAlives_{0};
  std::atomic<int> connections_{0};
};

}  // namespace testsupport
