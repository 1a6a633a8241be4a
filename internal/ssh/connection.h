// A live SSH connection and the channels on it.
//
// libssh must not be used by two threads at once on one session, so every
// connection has one owner thread running its event loop. Everything that
// touches the session — opening channels, channel requests, reads, writes,
// keep-alive, the bridges that carry the next hop of a jump chain — is queued
// to that thread; any number of other threads use the connection at once
// through the blocking calls below, which wait for the owner thread's answer.
//
// Packages that need libssh directly (the SFTP service, the forward manager)
// run their own code on the owner thread with Post / Call / Drive; the session
// is in non-blocking mode there, so such code must never wait: a step that
// would block returns and is called again after the next turn of the loop.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace ssh {

// The connection has ended (closed by its owner or lost).
const core::Error& ErrClientClosed();  // "ssh: connection closed"
// The channel was closed by this side.
const core::Error& ErrChannelClosed();  // "ssh: channel closed"

class Client;

// True for a channel the server would not open (SSH_MSG_CHANNEL_OPEN_FAILURE),
// e.g. a second session channel on a server that allows one per connection.
bool IsChannelOpenRefused(const core::Error& err);

// One SSH channel (session or direct-tcpip). Reads, writes and requests may
// come from any thread. Destroying the last handle closes the channel.
class Channel {
 public:
  struct State;
  Channel(std::shared_ptr<Client> client, std::shared_ptr<State> st);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Requests with a reply. A refusal fails with `refusedText`-style texts of
  // the library ("ssh: pty-req failed", "ssh: shell failed", ...).
  core::Status RequestPty(const core::Context& ctx, const std::string& term, int cols, int rows);
  core::Status RequestShell(const core::Context& ctx);
  core::Status RequestExec(const core::Context& ctx, const std::string& command);
  core::Status RequestSubsystem(const core::Context& ctx, const std::string& name);
  // "window-change" without a reply.
  core::Status ChangePtySize(int cols, int rows);
  // From now on standard error is delivered on the standard output stream,
  // in arrival order (call before starting the command).
  void MergeStderr();

  // Reads up to buf.size() bytes of standard output (or error). Blocks until
  // data arrives; returns 0 at the end of the stream (remote EOF or close, or
  // the connection gone). Fails with ErrChannelClosed after Close, or with the
  // context's error.
  core::Result<std::size_t> Read(std::span<char> buf, bool stderrStream = false, const core::Context& ctx = {});
  // Queues all of `data` for sending; blocks while the channel's send buffer
  // is full (back-pressure). Fails once the channel or connection is closed.
  core::Status Write(std::span<const char> data, const core::Context& ctx = {});
  core::Status Write(std::string_view s, const core::Context& ctx = {}) {
    return Write(std::span<const char>(s.data(), s.size()), ctx);
  }
  core::Status Write(const std::string& s, const core::Context& ctx = {}) {
    return Write(std::span<const char>(s.data(), s.size()), ctx);
  }
  // Queues the message made of `parts` in one piece, after everything
  // queued so far, so that messages of several threads never interleave.
  // Never waits: the send buffer may grow past its usual limit, so callers
  // bound what they keep unanswered (the SFTP client does: requests in
  // flight). Fails once the channel or connection is closed.
  core::Status Queue(std::initializer_list<std::string_view> parts);
  // From now on hands standard output to `receive` on the connection's
  // owner thread as it arrives, in place of Read (bytes already buffered
  // come first). `receive` gets an empty view once, when the stream ends
  // (remote EOF or close, Close, or the connection gone), and is not called
  // after that. It runs the owner loop, so it must never block; it may call
  // Queue. False (and `receive` is never called) when the connection has
  // ended already.
  bool Receive(std::function<void(std::string_view)> receive);
  // Sends EOF after everything queued so far.
  core::Status SendEof();
  // Closes the channel; idempotent (later calls return none).
  core::Status Close();

  // True once the remote side closed the channel (or the connection ended).
  bool RemoteClosed() const;
  // True once the remote side has sent EOF (or closed).
  bool RemoteEof() const;
  // Waits until the remote side closes the channel; false when ctx ended first.
  bool WaitRemoteClosed(const core::Context& ctx) const;
  // The exit status the remote command reported, once the channel is closed.
  std::optional<int> ExitStatus() const;
  // The signal that ended the remote command ("TERM", "KILL", ...; without
  // "SIG"), once the channel is closed; none when it exited by itself.
  std::optional<std::string> ExitSignal() const;
  // Asks the server to send a signal (a name as above) to the command; "signal"
  // request without a reply. Returns once the request is on its way.
  core::Status Signal(const std::string& name);

  // Carries bytes between this channel and a connected stream socket on the
  // connection's owner thread, with no thread of its own, until the channel
  // is closed by the far side (after both directions have ended: the end of
  // one side is passed on to the other as a half-close), the socket fails,
  // the connection ends, or Close is called. Takes `fd` and closes it at the
  // end; the channel is closed too. Every byte moved either way is added to
  // `*moved` when given. Nothing else may read or write the channel
  // meanwhile. Blocks until the bridge has ended; fails with ErrClientClosed
  // when the connection ended first.
  core::Status Bridge(int fd, std::atomic<std::int64_t>* moved = nullptr);

  Client& client() const { return *client_; }

 private:
  core::Status request(const core::Context& ctx, std::function<int(ssh_channel)> step, std::string refused);
  std::shared_ptr<Client> client_;
  std::shared_ptr<State> st_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Task = std::function<void(ssh_session)>;
  // A step run on the owner thread after every turn of the loop until it
  // returns true. It gets a null session once the connection has ended and
  // must finish then.
  using Step = std::function<bool(ssh_session)>;

  // Takes over a connected, authenticated session and the socket under it
  // (libssh does not close a socket given with SSH_OPTIONS_FD: the client
  // closes `fd` when it is done) and starts the owner thread. `name` appears
  // in nothing but debugging output.
  static std::shared_ptr<Client> Start(ssh_session session, int fd, std::string name);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- owner-thread primitives ---------------------------------------------
  // Queues `fn` on the owner thread; false (and `fn` never runs) when the
  // connection has ended. A queued `fn` runs exactly once: with a null session
  // when the connection ends before its turn.
  bool Post(Task fn);
  // Runs `fn` on the owner thread and returns its result; inline when called
  // on the owner thread. Fails with ErrClientClosed when the connection ended.
  template <typename F>
  auto Call(F&& fn) -> core::Result<std::invoke_result_t<F&, ssh_session>>;
  // Adds a step (see Step); false when the connection has ended.
  bool Drive(Step step);
  // Wakes the owner loop (after changing something a step waits for).
  void Wake();
  bool OnOwnerThread() const { return std::this_thread::get_id() == ownerId_.load(); }

  // --- channels --------------------------------------------------------------
  core::Result<std::shared_ptr<Channel>> OpenSession(const core::Context& ctx);
  // A "direct-tcpip" channel to host:port.
  core::Result<std::shared_ptr<Channel>> OpenDirectTCPIP(const core::Context& ctx, const std::string& host, int port);
  // On the owner thread only (inside Post / Call / Drive): takes over an open
  // channel made there, e.g. one accepted for a remote forward, so that it is
  // read, written and closed like the others. Null when not on the owner thread.
  std::shared_ptr<Channel> AdoptChannel(ssh_channel ch);
  // Runs one command on a new session channel and returns its standard
  // output and standard error combined, with the exit status (-1 when the
  // server sent none).
  struct CommandResult {
    std::string output;
    int exitStatus = -1;
  };
  core::Result<CommandResult> CombinedOutput(const core::Context& ctx, const std::string& command);
  // A "direct-tcpip" channel to host:port bridged to one end of a socket
  // pair; returns the other end, which the caller owns (and closes). The next
  // hop of a jump chain runs its SSH session over it. The bridge ends with
  // this client or when either side closes.
  core::Result<int> OpenTunnelFd(const core::Context& ctx, const std::string& host, int port);

  // --- keep-alive -------------------------------------------------------------
  // Sends one "keepalive@openssh.com" global request (want reply).
  core::Status SendKeepAlive();
  // Sends one every `interval` until the connection ends. A keep-alive is
  // not sent while the reply to the previous one is still awaited. When the
  // server has sent nothing at all for kKeepAliveMaxUnanswered keep-alives
  // in a row (one interval each), the connection is given up: it ends as if
  // lost, and its end hooks run.
  void StartKeepAlive(std::chrono::milliseconds interval);
  static constexpr int kKeepAliveMaxUnanswered = 3;
  // The interval StartKeepAlive set; 0 while keep-alives are off.
  std::chrono::milliseconds KeepAliveInterval() const;
  // libssh has one slot for global requests (keep-alive, tcpip-forward,
  // cancel-tcpip-forward): a request made while another awaits its reply gets
  // that other reply. Code issuing global requests on the owner thread waits
  // until GlobalRequestSlotFree() (the keep-alive's reply has been taken back,
  // at most 1 s after it was sent) and brackets its own request with
  // HoldGlobalRequests(true) / (false), which skips keep-alives meanwhile.
  // Owner thread only.
  bool GlobalRequestSlotFree() const;
  void HoldGlobalRequests(bool hold);
  int KeepAlivesSent() const { return keepAlivesSent_.load(); }

  // --- lifetime ---------------------------------------------------------------
  bool Alive() const;
  // Waits until the connection ends; false when ctx ended first.
  bool Wait(const core::Context& ctx) const;
  // Runs `fn` once when the connection ends (at once when it already has).
  // Returns an id for RemoveEndHook.
  std::uint64_t AddEndHook(std::function<void()> fn);
  void RemoveEndHook(std::uint64_t id);
  // Ends every channel and the session, stops the owner thread and closes the
  // socket. Idempotent: later calls return none at once.
  core::Status Close();

  const std::string& Name() const { return name_; }
  std::string ServerBanner() const { return banner_; }
  int OpenChannelCount() const { return openChannels_.load(); }

 private:
  Client(ssh_session session, int fd, std::string name);
  struct Loop;
  friend class Channel;
  friend struct Loop;
  void run();
  void finish(bool byClose);
  void teardown();
  core::Result<std::shared_ptr<Channel::State>> openChannel(const core::Context& ctx,
                                                            std::function<int(ssh_channel)> open);

  ssh_session session_;
  int fd_;
  std::string name_;
  std::string banner_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::atomic<std::thread::id> ownerId_{};
  std::atomic<int> keepAlivesSent_{0};
  std::atomic<int> openChannels_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;  // the owner loop has stopped taking work
  bool closeCalled_ = false;
  std::once_flag teardownOnce_;
  std::uint64_t nextHook_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> endHooks_;
};

// ---- template -----------------------------------------------------------------

template <typename F>
auto Client::Call(F&& fn) -> core::Result<std::invoke_result_t<F&, ssh_session>> {
  using R = std::invoke_result_t<F&, ssh_session>;
  if (OnOwnerThread()) {
    if (!Alive()) return core::Fail(ErrClientClosed());
    if constexpr (std::is_void_v<R>) {
      fn(session_);
      return {};
    } else {
      return fn(session_);
    }
  }
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  };
  auto slot = std::make_shared<Slot>();
  bool queued = Post([slot, &fn](ssh_session s) {
    bool ran = false;
    if (s != nullptr) {
      if constexpr (std::is_void_v<R>) {
        fn(s);
      } else {
        slot->value.emplace(fn(s));
      }
      ran = true;
    }
    {
      std::lock_guard lock(slot->mu);
      slot->done = true;
      slot->ran = ran;
    }
    slot->cv.notify_all();
  });
  if (!queued) return core::Fail(ErrClientClosed());
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  if (!slot->ran) return core::Fail(ErrClientClosed());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*slot->value);
  }
}

}  // namespace ssh
