#include "internal/ssh/connection.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "internal/ssh/channel_service.h"
#include "internal/ssh/channel_state.h"
#include "internal/ssh/chunk_queue.h"
#include "internal/ssh/forward_bridge.h"
#include "internal/ssh/keepalive.h"
#include "internal/ssh/request_queue.h"
#include "internal/ssh/session_checks.h"
#include "internal/ssh/waiter.h"

namespace ssh {

const core::Error& ErrClientClosed() {
  static const core::Error e("ssh: connection closed");
  return e;
}
const core::Error& ErrChannelClosed() {
  static const core::Error e("ssh: channel closed");
  return e;
}

bool IsChannelOpenRefused(const core::Error& err) {
  // libssh's text for the server's refusal, whatever the reason code.
  return err.Message().find("Channel opening failure") != std::string::npos;
}

namespace {

// How many bytes the loop may take off the socket in one turn.
constexpr std::size_t kTurnReadBudget = 1 << 20;

}  // namespace

struct Client::Loop {
  ssh_event event = nullptr;
  int wakeFd = -1;
  // Set by Wake, cleared by the owner loop at the start of each turn. The
  // eventfd only interrupts a sleeping poll; libssh polls it inside reads
  // and writes too and can drain it there, so the loop looks at this flag,
  // not at the descriptor, before it sleeps. While it is set, further wakes
  // skip the system call (a stream of writes costs one per turn).
  std::atomic<bool> woken{false};

  std::mutex mu;  // guards the members up to `stop`
  std::vector<Task> tasks;
  std::vector<Step> newSteps;
  std::vector<std::shared_ptr<Channel::State>> newChannels;
  std::chrono::milliseconds keepInterval{0};
  bool keepChanged = false;
  bool stop = false;

  // Owner thread only.
  ssh_counter_struct wire{};  // what libssh took from and gave to the socket
  // The most one poll took off the socket so far: libssh reads at most a
  // buffer of a size fixed when it was built per poll.
  std::uint64_t fullRead = 4096;
  // Whether a channel's stream was in the middle of a burst (see
  // Channel::State::burstAt) when the loop last went to sleep.
  bool inBurst = false;
  // Channel reads gather here. Left uninitialised: only the pages that
  // reads reach are ever touched.
  static constexpr std::size_t kScratch = 2 * kReadChunk;
  std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  std::vector<Step> steps;
  std::vector<std::shared_ptr<Channel::State>> channels;
  std::vector<ForwardBridge> bridges;
  KeepAlive keep;

  // The steps of one turn of the loop (owner thread), in their order.
  // Takes the work queued since the last turn: the tasks into `taken`, new
  // steps and channels into the loop's, a new keep-alive interval. True
  // once Close was called.
  bool TakeWork(std::vector<Task>& taken);
  // Runs each step once and drops those that are done.
  void RunSteps(ssh_session s);
  // Pumps the bridges and services the channels (and the bridges again,
  // for what the channels moved).
  void Service(ssh_session s, std::atomic<int>& openCount, bool& progress);
  // Whether there is work without new input, looked at before sleeping.
  bool WorkLeft(ssh_session s);
  // How long the poll may sleep, in milliseconds (-1: until woken).
  int SleepTimeout(std::chrono::steady_clock::time_point now, bool progress);
  // Sleeps in the poll for at most `timeout` and takes in what the socket has.
  void Poll(ssh_session s, int timeout);
  void TakeInSocket(std::uint64_t last);
};


namespace {
int wakeCallback(socket_t fd, int /*revents*/, void* /*userdata*/) {
  std::uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
  return 0;
}
}  // namespace

std::shared_ptr<Client> Client::Start(ssh_session session, int fd, std::string name) {
  std::shared_ptr<Client> c(new Client(session, fd, std::move(name)));
  ssh_set_blocking(session, 0);
  c->loop_->event = ssh_event_new();
  c->loop_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ssh_event_add_session(c->loop_->event, session);
  ssh_event_add_fd(c->loop_->event, c->loop_->wakeFd, POLLIN, wakeCallback, nullptr);
  ssh_set_counters(session, &c->loop_->wire, nullptr);
  // The owner thread keeps the client alive until its loop has ended.
  c->thread_ = std::thread([self = c]() mutable {
    self->run();
    self.reset();
  });
  return c;
}

Client::Client(ssh_session session, int fd, std::string name)
    : session_(session), fd_(fd), name_(std::move(name)), loop_(std::make_unique<Loop>()) {
  if (const char* b = ssh_get_serverbanner(session)) banner_ = b;
}

Client::~Client() {
  (void)Close();
  teardown();
  if (loop_->wakeFd >= 0) close(loop_->wakeFd);
}

void Client::Wake() {
  if (OnOwnerThread()) {
    // The loop looks at the flag before it sleeps: no system call needed.
    loop_->woken.store(true);
    return;
  }
  if (loop_->woken.exchange(true)) return;  // the loop has not started its next turn yet
  std::uint64_t one = 1;
  if (loop_->wakeFd >= 0) (void)!write(loop_->wakeFd, &one, sizeof one);
}

bool Client::Post(Task fn) {
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->stop) return false;
    std::lock_guard lock2(mu_);
    if (ended_) return false;
    loop_->tasks.push_back(std::move(fn));
  }
  Wake();
  return true;
}

bool Client::Drive(Step step) {
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->stop) return false;
    std::lock_guard lock2(mu_);
    if (ended_) return false;
    loop_->newSteps.push_back(std::move(step));
  }
  Wake();
  return true;
}

bool Client::Alive() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

bool Client::Wait(const core::Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || ctx.Done(); });
  return ended_;
}

std::uint64_t Client::AddEndHook(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      std::uint64_t id = nextHook_++;
      endHooks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Client::RemoveEndHook(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(endHooks_, [&](const auto& h) { return h.first == id; });
}

core::Status Client::Close() {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = !closeCalled_;
    closeCalled_ = true;
  }
  if (first) {
    {
      std::lock_guard lock(loop_->mu);
      loop_->stop = true;
    }
    Wake();
  }
  // On the owner thread (an end hook, a task) the loop ends after this turn
  // and the resources go with the last reference.
  if (!OnOwnerThread()) teardown();
  return core::Ok();
}

void Client::teardown() {
  std::call_once(teardownOnce_, [this] {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference went with the owner thread's own
      } else {
        thread_.join();
      }
    }
    if (loop_->event != nullptr) {
      ssh_event_remove_session(loop_->event, session_);
      ssh_event_remove_fd(loop_->event, loop_->wakeFd);
      ssh_event_free(loop_->event);
      loop_->event = nullptr;
    }
    if (session_ != nullptr) {
      ssh_set_counters(session_, nullptr, nullptr);
      ssh_free(session_);
      session_ = nullptr;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  });
}

// ---- the owner loop -------------------------------------------------------------

void Client::run() {
  ownerId_.store(std::this_thread::get_id());
  Loop& L = *loop_;
  bool byClose = false;
  for (;;) {
    // Everything woken for until now is seen by this turn.
    L.woken.store(false);
    std::vector<Task> tasks;
    byClose = L.TakeWork(tasks);
    if (byClose) {
      // Tasks queued before Close still see a live session.
      for (auto& t : tasks) t(session_);
      break;
    }
    for (auto& t : tasks) t(session_);
    L.RunSteps(session_);
    bool progress = !tasks.empty();
    L.Service(session_, openChannels_, progress);

    auto now = std::chrono::steady_clock::now();
    if (!L.keep.Turn(session_, now, L.wire.in_bytes, kKeepAliveMaxUnanswered, keepAlivesSent_)) break;
    if (!SessionAlive(session_)) break;

    if (!progress) progress = L.WorkLeft(session_);
    L.Poll(session_, L.SleepTimeout(now, progress));
  }
  finish(byClose);
}

bool Client::Loop::TakeWork(std::vector<Task>& taken) {
  std::lock_guard lock(mu);
  taken.swap(tasks);
  for (auto& s : newSteps) steps.push_back(std::move(s));
  newSteps.clear();
  for (auto& c : newChannels) channels.push_back(std::move(c));
  newChannels.clear();
  if (keepChanged) {
    keepChanged = false;
    keep.Start(keepInterval, std::chrono::steady_clock::now());
  }
  return stop;
}

void Client::Loop::RunSteps(ssh_session s) {
  for (std::size_t i = 0; i < steps.size();) {
    if (steps[i](s)) {
      steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void Client::Loop::Service(ssh_session s, std::atomic<int>& openCount, bool& progress) {
  std::erase_if(bridges, [&](ForwardBridge& b) { return !PumpBridge(event, b, progress); });
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(channels, [&](const std::shared_ptr<Channel::State>& st) {
    return !ServiceChannel(*st, s, std::span<char>(scratch.get(), kScratch), openCount, now, progress);
  });
  std::erase_if(bridges, [&](ForwardBridge& b) { return !PumpBridge(event, b, progress); });
}

// Packets the calls of this turn took in for a channel serviced earlier in
// it (its callbacks noted them), and replies to requests (no callback tells
// of those: the waiting request is asked again first, so that what that
// takes in is seen by the checks after).
bool Client::Loop::WorkLeft(ssh_session s) {
  bool work = false;
  for (auto& st : channels) {
    if (st->ch != nullptr && st->requests.AwaitingReply() && st->requests.Run(st->ch, s)) work = true;
  }
  for (auto& st : channels) {
    if (st->activity || NeedsService(*st)) {
      work = true;
      break;
    }
  }
  return work;
}

// The loop sleeps until the socket, a bridge's socket or a wake-up (queued
// work, a reader that made room) needs it, or until something timed is due:
// nothing else wakes an idle connection.
int Client::Loop::SleepTimeout(std::chrono::steady_clock::time_point now, bool progress) {
  int timeout = -1;
  auto until = [&](std::chrono::steady_clock::time_point at) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    left = std::clamp<long long>(left, 0, 24 * 3600 * 1000);
    timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
  };
  if (!steps.empty()) until(now + std::chrono::milliseconds(50));  // steps that wait on something other than the socket
  if (progress) timeout = 0;
  if (auto due = keep.Due()) until(*due);
  // A burst's readers may wait for its next packet; they are woken when it
  // does not come in time.
  inBurst = false;
  for (const auto& st : channels) {
    if (st->burstAt) {
      inBurst = true;
      until(*st->burstAt + kBurstHold);
    }
    if (st->quietSince) until(*st->quietSince + kSpareHold);
  }
  for (const auto& b : bridges)
    if (b.giveUpAt) until(*b.giveUpAt);
  {
    std::lock_guard lock(mu);
    if (!tasks.empty() || !newSteps.empty() || !newChannels.empty() || stop || keepChanged) {
      timeout = 0;
    }
  }
  if (woken.load()) timeout = 0;  // woken during this turn: its eventfd may be drained already
  return timeout;
}

void Client::Loop::Poll(ssh_session s, int timeout) {
  if (timeout != 0 && !inBurst) {
    // About to wait for the server: acknowledge what came in now rather
    // than after the kernel's delayed-ACK timer. A server that holds its
    // next small packet until the last one is acknowledged (Nagle, as
    // sshd does outside pty sessions) would otherwise stall each
    // request/reply exchange here by up to 40 ms. In the middle of a
    // burst the server has more to send and its full packets need no such
    // help; acknowledging each would cost a system call and a packet of
    // our own per wait. The burst's end is acknowledged like any wait.
    const int one = 1;
    setsockopt(ssh_get_fd(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  const std::uint64_t before = wire.in_bytes;
  ssh_event_dopoll(event, timeout);
  TakeInSocket(wire.in_bytes - before);
}

// libssh takes at most one buffer off the socket per poll. After a poll that
// took `last` bytes: a read that filled the buffer says more is waiting, and
// it is taken in now, poll after poll, until a read comes back short (the
// socket was empty: no poll that finds nothing is needed to know it) or the
// turn's budget is spent. The packets go to the channels' callbacks; the
// channels are serviced afterwards, once for all of it.
void Client::Loop::TakeInSocket(std::uint64_t last) {
  std::uint64_t taken = last;
  for (;;) {
    fullRead = std::max(fullRead, last);
    if (last == 0 || last < fullRead || taken >= kTurnReadBudget) return;
    const std::uint64_t before = wire.in_bytes;
    ssh_event_dopoll(event, 0);
    last = wire.in_bytes - before;
    taken += last;
  }
}

void Client::finish(bool byClose) {
  Loop& L = *loop_;
  std::vector<std::function<void()>> hooks;
  std::vector<Task> tasks;
  {
    std::lock_guard lock(L.mu);
    L.stop = true;
    std::lock_guard lock2(mu_);
    ended_ = true;
    for (auto& h : endHooks_) hooks.push_back(std::move(h.second));
    endHooks_.clear();
    tasks.swap(L.tasks);
    for (auto& s : L.newSteps) L.steps.push_back(std::move(s));
    L.newSteps.clear();
    for (auto& c : L.newChannels) L.channels.push_back(std::move(c));
    L.newChannels.clear();
  }
  cv_.notify_all();
  for (auto& t : tasks) t(nullptr);
  for (auto& s : L.steps) s(nullptr);
  L.steps.clear();
  for (auto& st : L.channels) EndChannel(*st, byClose, openChannels_);
  L.channels.clear();
  EndBridges(L.event, L.bridges);
  if (byClose && SessionAlive(session_)) ssh_disconnect(session_);
  for (auto& h : hooks) h();
}

// ---- channels -----------------------------------------------------------------------

core::Result<std::shared_ptr<Channel>> Client::OpenSession(const core::Context& ctx) {
  auto st = openChannel(ctx, [](ssh_channel ch) { return ssh_channel_open_session(ch); });
  if (!st) return core::Fail(st.error());
  return std::make_shared<Channel>(shared_from_this(), *st);
}

core::Result<std::shared_ptr<Channel>> Client::OpenDirectTCPIP(const core::Context& ctx, const std::string& host,
                                                               int port) {
  auto st = openChannel(
      ctx, [host, port](ssh_channel ch) { return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0); });
  if (!st) return core::Fail(st.error());
  return std::make_shared<Channel>(shared_from_this(), *st);
}

// Opens a channel on the owner thread with `open` until it stops answering
// SSH_AGAIN, then hands it to the loop.
core::Result<std::shared_ptr<Channel::State>> Client::openChannel(const core::Context& ctx,
                                                                  std::function<int(ssh_channel)> open) {
  Loop& L = *loop_;
  std::atomic<int>& openCount = openChannels_;
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto waiter = std::make_shared<Waiter>();
  auto state = std::make_shared<Channel::State>();
  bool queued = Drive([waiter, state, open = std::move(open), &L, &openCount](ssh_session s) {
    if (s == nullptr) {
      if (state->ch != nullptr) {
        ssh_channel_free(state->ch);
        state->ch = nullptr;
      }
      waiter->Finish(ErrClientClosed());
      return true;
    }
    if (state->ch == nullptr) {
      state->ch = ssh_channel_new(s);
      if (state->ch == nullptr) {
        waiter->Finish(core::Error(SessionError(s, "ssh: cannot create a channel")));
        return true;
      }
    }
    int rc = open(state->ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string msg = SessionError(s, "ssh: channel open failed");
      ssh_channel_free(state->ch);
      state->ch = nullptr;
      waiter->Finish(core::Error(msg));
      return true;
    }
    openCount.fetch_add(1);
    WatchChannel(*state);
    if (waiter->Abandoned()) {
      std::lock_guard lock(state->mu);
      state->localClosed = true;
    }
    {
      std::lock_guard lock(L.mu);
      L.newChannels.push_back(state);
    }
    waiter->Finish(std::nullopt);
    return true;
  });
  if (!queued) return core::Fail(ErrClientClosed());
  if (auto st = waiter->Wait(ctx); !st) {
    // The owner thread closes the channel if it opens after all.
    std::lock_guard lock(state->mu);
    state->localClosed = true;
    return core::Fail(st.error());
  }
  return state;
}

std::shared_ptr<Channel> Client::AdoptChannel(ssh_channel ch) {
  if (!OnOwnerThread() || ch == nullptr) return nullptr;
  auto state = std::make_shared<Channel::State>();
  state->ch = ch;
  WatchChannel(*state);
  openChannels_.fetch_add(1);
  loop_->channels.push_back(state);
  Wake();
  return std::make_shared<Channel>(shared_from_this(), state);
}

core::Result<Client::CommandResult> Client::CombinedOutput(const core::Context& ctx, const std::string& command) {
  auto ch = OpenSession(ctx);
  if (!ch) return core::Fail(ch.error());
  (*ch)->MergeStderr();
  if (auto st = (*ch)->RequestExec(ctx, command); !st) {
    (void)(*ch)->Close();
    return core::Fail(st.error());
  }
  CommandResult r;
  char buf[16384];
  for (;;) {
    auto n = (*ch)->Read(buf, false, ctx);
    if (!n) {
      (void)(*ch)->Close();
      return core::Fail(n.error());
    }
    if (*n == 0) break;
    r.output.append(buf, *n);
  }
  if (!(*ch)->WaitRemoteClosed(ctx)) {
    (void)(*ch)->Close();
    return core::Fail(ctx.Err());
  }
  r.exitStatus = (*ch)->ExitStatus().value_or(-1);
  (void)(*ch)->Close();
  return r;
}

core::Result<int> Client::OpenTunnelFd(const core::Context& ctx, const std::string& host, int port) {
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    return core::Fail(std::string("ssh: socketpair failed"));
  }
  fcntl(sp[0], F_SETFL, fcntl(sp[0], F_GETFL) | O_NONBLOCK);
  auto st = openChannel(
      ctx, [host, port](ssh_channel ch) { return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0); });
  if (!st) {
    close(sp[0]);
    close(sp[1]);
    return core::Fail(st.error());
  }
  auto state = *st;
  int fd0 = sp[0];
  bool queued = Post([this, state, fd0](ssh_session s) {
    if (s == nullptr) {
      close(fd0);
      return;
    }
    ForwardBridge b;
    b.st = state;
    b.fd = fd0;
    loop_->bridges.push_back(b);
  });
  if (!queued) {
    close(sp[0]);
    close(sp[1]);
    return core::Fail(ErrClientClosed());
  }
  return sp[1];
}

core::Status Channel::Bridge(int fd, std::atomic<std::int64_t>* moved) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->localClosed) {
      close(fd);
      return core::Fail(ErrChannelClosed());
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto done = std::make_shared<Waiter>();
  bool queued = client_->Post([client = client_.get(), st = st_, fd, moved, done](ssh_session s) {
    if (s == nullptr) {
      close(fd);
      done->Finish(ErrClientClosed());
      return;
    }
    ForwardBridge b;
    b.st = st;
    b.fd = fd;
    b.moved = moved;
    b.done = done;
    client->loop_->bridges.push_back(std::move(b));
  });
  if (!queued) {
    close(fd);
    return core::Fail(ErrClientClosed());
  }
  return done->Wait(core::Context());
}

core::Status Client::SendKeepAlive() {
  auto rc = Call([this](ssh_session s) {
    loop_->keep.SendNow(s, std::chrono::steady_clock::now(), keepAlivesSent_);
    return SessionAlive(s);
  });
  if (!rc) return core::Fail(rc.error());
  if (!*rc) return core::Fail(ErrClientClosed());
  return core::Ok();
}

bool Client::GlobalRequestSlotFree() const { return OnOwnerThread() && loop_->keep.SlotFree(); }

void Client::HoldGlobalRequests(bool hold) {
  if (!OnOwnerThread()) return;
  loop_->keep.Hold(hold);
}

std::chrono::milliseconds Client::KeepAliveInterval() const {
  std::lock_guard lock(loop_->mu);
  return loop_->keepInterval;
}

void Client::StartKeepAlive(std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(loop_->mu);
    loop_->keepInterval = interval;
    loop_->keepChanged = true;
  }
  Wake();
}

}  // namespace ssh
