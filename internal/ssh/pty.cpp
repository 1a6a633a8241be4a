/*
 * Runs a remote shell behind a byte-stream interface. Write puts copies into a bounded queue and a
 * pump thread sends them in order, so callers wait only when the queue is full; Read goes straight
 * to the channel. mu_ guards queue_ and closed_, and cv_ serves both the pump and waiting writers.
 */
#include "internal/ssh/pty.h"

namespace ssh {

const core::Error& ErrPTYClosed() {
  static const core::Error e("pty session closed");
  return e;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

core::Result<std::string> InitialDirCommand(std::string_view dir) {
  for (std::size_t i = 0; i < dir.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(dir[i]);
    // C1 controls are C2 80 to C2 9F in UTF-8; C2 A0, a no-break space, passes. Control characters
    // are refused because the terminal would act on them even inside quotes.
    bool c1 = c == 0xC2 && i + 1 < dir.size() && static_cast<unsigned char>(dir[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(dir[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return core::Fail(std::string("初始目录包含控制字符，已忽略"));
  }
  std::string d(dir);
  // Otherwise cd would read "-x" as an option and "-" as the previous directory.
  if (!d.empty() && d[0] == '-') d = "./" + d;
  return "cd " + ShellQuote(d) + "\r";
}

PTYConn::PTYConn(std::shared_ptr<Channel> session) : session_(std::move(session)) {
  pump_ = std::thread([this] { pumpWrites(); });
}

PTYConn::~PTYConn() {
  (void)Close();
  // Close has woken the pump; destroying a thread that is still joinable would end the program.
  if (pump_.joinable()) pump_.join();
}

bool PTYConn::shellEnded() const { return session_->RemoteEof(); }

void PTYConn::pumpWrites() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Chunks still queued at Close are dropped.
      if (closed_) return;
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    cv_.notify_all();                                                    // room for a waiting Write
    // Sent without the lock, so writers can go on queueing during a slow send.
    if (!chunk.empty()) (void)session_->Write(std::string_view(chunk));  // the reader sees the shell's end
  }
}

core::Result<std::size_t> PTYConn::Read(std::span<char> buf) {
  if (!stdoutDone_) {
    auto n = session_->Read(buf, false);
    if (!n) return n;
    if (*n > 0) return n;
    // The switch to standard error is permanent; a read error returns earlier and does not cause
    // it.
    stdoutDone_ = true;
  }
  return session_->Read(buf, true);
}

core::Result<std::size_t> PTYConn::Write(std::span<const char> data) {
  if (data.empty()) return 0;
  std::string copy(data.data(), data.size());
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_ || shellEnded()) return core::Fail(ErrPTYClosed());
    if (queue_.size() < kPTYWriteQueue) break;
    // Wake now and then to notice a shell that ended while the queue is full.
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
  queue_.push_back(std::move(copy));
  lock.unlock();
  // notify_all, because a single wake-up could reach another waiting writer instead of the pump.
  cv_.notify_all();
  return data.size();
}

core::Status PTYConn::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return core::Ok();
  return session_->ChangePtySize(cols, rows);
}

core::Status PTYConn::ResizePixels(int cols, int rows, int /*cellWidth*/, int /*cellHeight*/) {
  return Resize(cols, rows);
}

core::Status PTYConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Ok();
    // Set under the lock so the pump cannot miss it between its check and its wait.
    closed_ = true;
  }
  cv_.notify_all();
  return session_->Close();
}

core::Result<std::unique_ptr<PTYConn>> OpenPTYSession(const std::shared_ptr<Client>& client, int cols, int rows,
                                                      const std::string& initialDir) {
  std::string cd;
  std::string notice;
  if (!initialDir.empty() && initialDir != "~") {
    auto c = InitialDirCommand(initialDir);
    if (c) {
      cd = std::move(*c);
    } else {
      notice = c.error().Message();
    }
  }
  core::Context ctx;
  auto ch = client->OpenSession(ctx);
  if (!ch) return core::Fail(ch.error());
  // Each dimension is replaced on its own: 0 by 50 becomes 100 by 50.
  if (cols < 1) cols = kPTYDefaultColumns;
  if (rows < 1) rows = kPTYDefaultRows;
  if (auto st = (*ch)->RequestPty(ctx, kPTYTerminal, cols, rows); !st) {
    (void)(*ch)->Close();
    return core::Fail(st.error());
  }
  if (auto st = (*ch)->RequestShell(ctx); !st) {
    (void)(*ch)->Close();
    return core::Fail(st.error());
  }
  std::unique_ptr<PTYConn> pty(new PTYConn(*ch));
  pty->initialDirNotice_ = std::move(notice);
  if (!cd.empty()) {
    if (auto w = pty->Write(std::string_view(cd)); !w) return core::Fail(w.error());
  }
  return pty;
}

bool IsTerminalRefused(const core::Error& err) {
  // Compares whole messages, so rewording either error at its source would break this check.
  const std::string& m = err.Message();
  return m == "ssh: pty-req failed" || m == "ssh: shell failed";
}

}  // namespace ssh
