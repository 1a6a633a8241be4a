// Questions that background workers put to the user: host keys and
// keyboard-interactive prompts pass one program-wide gate (one such question
// at a time); name conflicts of transfers queue first in, first out, the head
// being the one shown. A worker blocks until the dialog answers, its context
// ends or the Controller closes. The pending records are UI-thread state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/queue.h"
#include "internal/sftp/service.h"
#include "internal/ssh/hostkey.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;

// A text that overwrites its bytes with zeros when it goes.
struct WipedText {
  std::string value;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText();
  void Wipe();
};

struct PendingHostKeyDialog {
  ssh::HostKeyPrompt Prompt;
  bool RiskAck = false;  // a changed key must be acknowledged before trusting
  std::shared_ptr<core::ReplyChan<ssh::HostKeyDecision>> ReplyCh;
  SessionTabPtr Tab;
};

struct authReply {
  std::string value;
  bool ok = false;
};

struct PendingAuthDialog {
  std::string HostLabel;
  std::string PromptLabel;
  bool Echo = false;
  std::string ConnID;  // offered for saving the answer; empty: no offer
  std::shared_ptr<WipedText> InputValue = std::make_shared<WipedText>();
  bool SaveToVault = false;
  std::shared_ptr<core::ReplyChan<authReply>> ReplyCh;
  SessionTabPtr Tab;
};

struct conflictReply {
  sftp::ConflictAction action = sftp::kConflictCancel;
  bool applyAll = false;
};

struct PendingConflictDialog {
  SessionTabPtr Tab;
  sftp::ConflictPrompt Prompt;
  bool ApplyToAll = false;
  std::shared_ptr<core::ReplyChan<conflictReply>> ReplyCh;
};

// "用户取消了交互认证输入"
const core::Error& ErrInteractiveCancelled();

// True when a keyboard-interactive question asks for the connection's
// password (not a one-time code, not echoed).
bool asksForPassword(const std::string& question, bool echo);

// The time a dial spent waiting on the user's answers (and on the gate),
// which the round trip shown for the connection leaves out. Shared by the
// worker's question callbacks, which may run on the connection's threads.
class QuestionClock {
 public:
  template <typename F>
  auto Time(F&& fn) {
    const auto start = std::chrono::steady_clock::now();
    auto r = fn();
    waitedNs_.fetch_add((std::chrono::steady_clock::now() - start) / std::chrono::nanoseconds(1));
    return r;
  }
  std::chrono::nanoseconds Waited() const { return std::chrono::nanoseconds(waitedNs_.load()); }
  // The handshake time less the waits, in whole milliseconds, at least 1.
  long long NetworkMillis(std::chrono::nanoseconds handshake) const;

 private:
  std::atomic<std::int64_t> waitedNs_{0};
};

class QuestionGate : public std::enable_shared_from_this<QuestionGate> {
 public:
  // `post` runs a step on the UI thread for a tab (PostTabUI); `closed` ends
  // when the Controller closes.
  using PostFn = std::function<void(const SessionTabPtr&, std::function<void()>)>;
  QuestionGate(PostFn post, core::Context closed);

  // ---- worker side (blocking) ----
  core::Status acquire(const core::Context& ctx);
  void release();
  core::Result<ssh::HostKeyDecision> promptHostKey(const core::Context& ctx, const SessionTabPtr& tab,
                                                   const ssh::HostKeyPrompt& q);
  core::Result<std::string> promptInteractiveAuth(const core::Context& ctx, const SessionTabPtr& tab,
                                                  const std::string& connID, const std::string& hostLabel,
                                                  const std::string& question, bool echo);
  core::Result<conflictReply> promptConflict(const core::Context& ctx, const SessionTabPtr& tab,
                                             const sftp::ConflictPrompt& prompt);

  // ---- UI side ----
  std::optional<PendingHostKeyDialog> PendingHostKey;
  std::optional<PendingAuthDialog> PendingAuth;
  std::deque<PendingConflictDialog> PendingConflicts;  // the head is shown

  // Each answer clears the record first, then sends exactly one value.
  void answerHostKey(ssh::HostKeyDecision d);
  void answerAuth(bool ok);  // sends the record's input (wiped afterwards)
  void answerConflict(sftp::ConflictAction action, bool applyAll);
  // Answers the queued question with this reply queue (a window answers the
  // first question of its own tab, which need not be the head).
  void answerConflictOf(const std::shared_ptr<core::ReplyChan<conflictReply>>& ch, sftp::ConflictAction action,
                        bool applyAll);
  // Closing a tab: its queued conflict questions are answered "cancel".
  void cancelConflictsOf(const SessionTab* tab);
  bool gateHeld() const;

 private:
  PostFn post_;
  core::Context closed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Notes whether a dial's host-key question ended with a key trusted for
// good. The verifier stores that key before the handshake goes on, so once
// the dial has returned, ReloadIfSaved has the catalogue read again and the
// key shows among the known hosts without a refresh. Any thread.
class TrustedKeyNote {
 public:
  core::Result<ssh::HostKeyDecision> Note(core::Result<ssh::HostKeyDecision> decision) {
    if (decision && *decision == ssh::kHostKeyAcceptAndSave) saved_.store(true);
    return decision;
  }
  void ReloadIfSaved(const std::weak_ptr<Controller>& ctl) const;

 private:
  std::atomic<bool> saved_{false};
};

}  // namespace workspace
