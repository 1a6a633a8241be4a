/*
 * Runs a command over an SSH channel and returns its merged output once the remote side has closed
 * with exit status 0. The opener makes one channel per session, and each session has a cancellable
 * context that its blocking calls share, which is how Close interrupts a Run.
 */
#include "internal/monitor/ssh_session.h"

#include "internal/ssh/connection.h"

namespace monitor {

namespace {

class SshCommandSession : public CommandSession {
 public:
  explicit SshCommandSession(std::shared_ptr<ssh::Channel> ch) : ch_(std::move(ch)) {
    // Derived from Background, so the context given to the opener limits only opening the channel;
    // a running command is stopped through Close.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~SshCommandSession() override { Close(); }

  core::Result<std::string> Run(const std::string& command) override {
    ch_->MergeStderr();  // standard error joins standard output in arrival order
    if (auto st = ch_->RequestExec(ctx_, command); !st) return core::Fail(st.error());
    std::string out;
    char buf[16384];
    for (;;) {
      auto n = ch_->Read(buf, false, ctx_);
      if (!n) return core::Fail(n.error());
      if (*n == 0) break;
      // Checked before appending, so out never passes the limit and the subtraction cannot wrap.
      if (*n > kMaxProbeOutput - out.size()) return core::Fail(ErrProbeOutputTooLarge());
      out.append(buf, *n);
    }
    // End of output alone is not success: a Run cancelled by Close must fail here rather than
    // return partial text.
    if (!ch_->WaitRemoteClosed(ctx_) || ctx_.Done()) return core::Fail(ssh::ErrChannelClosed());
    auto status = ch_->ExitStatus();
    if (!status) return core::Fail("wait: remote command exited without exit status or exit signal");
    if (*status != 0) return core::Fail("Process exited with status " + std::to_string(*status));
    return out;
  }

  void Close() override {
    cancel_();
    (void)ch_->Close();
  }

 private:
  std::shared_ptr<ssh::Channel> ch_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

}  // namespace

SessionOpener SshOpener(std::shared_ptr<ssh::Client> client) {
  // The captured shared pointer keeps the client alive as long as the opener exists.
  return [client](const core::Context& ctx) -> core::Result<std::shared_ptr<CommandSession>> {
    auto ch = client->OpenSession(ctx);
    if (!ch) return core::Fail(ch.error());
    return std::make_shared<SshCommandSession>(std::move(*ch));
  };
}

core::Result<core::HostMetricsSnapshot> CollectOnce(const core::Context& ctx,
                                                    const std::shared_ptr<ssh::Client>& client, PollerState* state) {
  return CollectOnce(ctx, SshOpener(client), state);
}

}  // namespace monitor
