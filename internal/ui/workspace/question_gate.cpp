/*
 * Lets a worker thread block on a question that the UI thread shows and answers. A prompt makes a
 * reply channel, posts a step that stores it in a pending record, and waits on it; the answer
 * methods remove the record and send on that channel. The channel pointer also serves as the
 * question's identity when a worker withdraws it or a caller answers a particular one. Host-key
 * and login prompts take the gate before posting, while conflict prompts queue without it. The
 * mutex guards only the held flag, so the pending records must be touched from posted steps and
 * other UI code alone.
 */
#include "internal/ui/workspace/question_gate.h"

#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/post_to.h"

#include <algorithm>
#include <cctype>

#include "internal/core/secret.h"

namespace workspace {

// A 900 ms handshake with 850 ms of waits gives 50. Waits longer than the handshake are clamped to
// zero, and anything under a millisecond is reported as 1.
long long QuestionClock::NetworkMillis(std::chrono::nanoseconds handshake) const {
  const auto net = std::max(std::chrono::nanoseconds(0), handshake - Waited());
  return std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(net).count());
}

WipedText::~WipedText() { Wipe(); }
// Growing a string to its own capacity does not reallocate, so the wipe covers the very buffer
// that held the text.
void WipedText::Wipe() {
  // Bytes past the current length may still hold earlier input.
  value.resize(value.capacity());
  core::Wipe(value);
}

const core::Error& ErrInteractiveCancelled() {
  static const core::Error e("用户取消了交互认证输入");
  return e;
}

bool asksForPassword(const std::string& question, bool echo) {
  std::string q = question;
  // The cast is needed because tolower is undefined for negative values, which the bytes of UTF-8
  // text can be where char is signed.
  for (auto& c : q) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The one-time signs win over the password words: "One-time password:" contains both and yields
  // false.
  bool oneTime = echo || q.find("otp") != std::string::npos || q.find("one-time") != std::string::npos ||
                 q.find("动态") != std::string::npos || q.find("验证码") != std::string::npos;
  return !oneTime && (q.find("password") != std::string::npos || q.find("密码") != std::string::npos);
}

QuestionGate::QuestionGate(PostFn post, core::Context closed) : post_(std::move(post)), closed_(std::move(closed)) {}

core::Status QuestionGate::acquire(const core::Context& ctx) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  // Taking the mutex before notifying keeps the wake-up from falling between a waiter's check of
  // the condition and its sleep, where it would be lost.
  auto wake = [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  };
  auto r1 = ctx.OnDone(wake);
  auto r2 = closed_.OnDone(wake);
  // The lock is taken after both registrations, so a callback that runs at once does not deadlock
  // on this mutex. Being declared last, it is also released before the registrations are
  // destroyed.
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !held_ || ctx.Done() || closed_.Done(); });
  // An ended context is refused even when the gate is free, and closing takes precedence over the
  // caller's own context.
  if (closed_.Done()) return core::Fail(core::ErrCanceled());
  if (ctx.Done()) return core::Fail(ctx.Err());
  held_ = true;
  return core::Ok();
}

void QuestionGate::release() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  // Everyone is woken because a single chosen waiter might be one whose context has ended, which
  // leaves without taking the gate.
  cv_.notify_all();
}

bool QuestionGate::gateHeld() const {
  std::lock_guard l(mu_);
  return held_;
}

namespace {

// Waits for the reply, the Controller's closing or the context's end.
template <typename T>
std::optional<T> waitReply(core::ReplyChan<T>& ch, const core::Context& ctx, const core::Context& closed) {
  // The derived context ends with the caller's context or, through the registration, with the
  // Controller's closing, so one Receive watches both.
  auto [both, cancel] = core::WithCancel(ctx);
  auto reg = closed.OnDone(cancel);
  auto v = ch.Receive(both);
  cancel();
  // Picks up a reply that was sent just as the wait was being cancelled.
  if (!v) v = ch.TryReceive();
  return v;
}

// Frees the gate on every return path. Create it only after acquire has succeeded, or it would
// release another worker's hold.
struct gateHold {
  QuestionGate& g;
  ~gateHold() { g.release(); }
};

}  // namespace

core::Result<ssh::HostKeyDecision> QuestionGate::promptHostKey(const core::Context& ctx, const SessionTabPtr& tab,
                                                               const ssh::HostKeyPrompt& q) {
  if (auto st = acquire(ctx); !st) return core::Fail(st.error());
  gateHold hold{*this};
  auto reply = std::make_shared<core::ReplyChan<ssh::HostKeyDecision>>();
  // A queued step holds only a weak reference, so it does nothing once the gate object is gone.
  // This needs the gate to be owned by a shared_ptr.
  std::weak_ptr<QuestionGate> weak = weak_from_this();
  post_(tab, [weak, ctx, q, reply, tab] {
    auto self = weak.lock();
    // The worker may have given up before this step runs, and a dialog shown then would have
    // nobody waiting for it.
    if (!self || ctx.Done()) return;
    self->PendingHostKey = PendingHostKeyDialog{q, false, reply, tab};
  });
  auto v = waitReply(*reply, ctx, closed_);
  if (v) return *v;
  if (closed_.Done()) return core::Fail(core::ErrCanceled());
  post_(tab, [weak, reply] {
    auto self = weak.lock();
    // Comparing the channel limits the removal to this call's own question.
    if (self && self->PendingHostKey && self->PendingHostKey->ReplyCh == reply) self->PendingHostKey.reset();
  });
  return core::Fail(ctx.Err());
}

core::Result<std::string> QuestionGate::promptInteractiveAuth(const core::Context& ctx, const SessionTabPtr& tab,
                                                              const std::string& connID, const std::string& hostLabel,
                                                              const std::string& question, bool echo) {
  if (auto st = acquire(ctx); !st) return core::Fail(st.error());
  gateHold hold{*this};
  // An empty ID turns off the offer to save, so answers to one-time or echoed questions are not
  // offered for the vault.
  std::string kept = asksForPassword(question, echo) ? connID : std::string();
  auto reply = std::make_shared<core::ReplyChan<authReply>>();
  std::weak_ptr<QuestionGate> weak = weak_from_this();
  post_(tab, [weak, ctx, reply, tab, kept, hostLabel, question, echo] {
    auto self = weak.lock();
    if (!self || ctx.Done()) return;
    PendingAuthDialog d;
    d.HostLabel = hostLabel;
    d.PromptLabel = question;
    d.Echo = echo;
    d.ConnID = kept;
    d.SaveToVault = !kept.empty();
    d.ReplyCh = reply;
    d.Tab = tab;
    self->PendingAuth = std::move(d);
  });
  auto v = waitReply(*reply, ctx, closed_);
  if (v) {
    if (!v->ok) return core::Fail(ErrInteractiveCancelled());
    return std::move(v->value);
  }
  if (closed_.Done()) return core::Fail(core::ErrCanceled());
  post_(tab, [weak, reply] {
    auto self = weak.lock();
    if (self && self->PendingAuth && self->PendingAuth->ReplyCh == reply) self->PendingAuth.reset();
  });
  return core::Fail(ctx.Err());
}

core::Result<conflictReply> QuestionGate::promptConflict(const core::Context& ctx, const SessionTabPtr& tab,
                                                         const sftp::ConflictPrompt& prompt) {
  auto reply = std::make_shared<core::ReplyChan<conflictReply>>();
  std::weak_ptr<QuestionGate> weak = weak_from_this();
  post_(tab, [weak, reply, tab, prompt] {
    if (auto self = weak.lock()) self->PendingConflicts.push_back(PendingConflictDialog{tab, prompt, false, reply});
  });
  auto v = reply->Receive(ctx);
  if (!v) v = reply->TryReceive();
  if (v) return *v;
  // The step above queues the question even if the context has already ended, so this removal has
  // to run after it, in posting order.
  post_(tab, [weak, reply] {
    auto self = weak.lock();
    if (!self) return;
    auto& q = self->PendingConflicts;
    q.erase(std::remove_if(q.begin(), q.end(), [&](const PendingConflictDialog& d) { return d.ReplyCh == reply; }),
            q.end());
  });
  return core::Fail(ctx.Err());
}

void QuestionGate::answerHostKey(ssh::HostKeyDecision d) {
  if (!PendingHostKey) return;
  // The channel is copied out first because resetting destroys the record that holds it.
  auto ch = PendingHostKey->ReplyCh;
  PendingHostKey.reset();
  if (ch) ch->Send(d);
}

void QuestionGate::answerAuth(bool ok) {
  if (!PendingAuth) return;
  auto rec = std::move(*PendingAuth);
  PendingAuth.reset();
  authReply r;
  r.ok = ok;
  // The text is copied before the shared input buffer is wiped. On a refusal the reply's value
  // stays empty and only the flag tells the worker.
  if (ok) r.value = rec.InputValue->value;
  rec.InputValue->Wipe();
  if (rec.ReplyCh) rec.ReplyCh->Send(std::move(r));
}

void QuestionGate::answerConflict(sftp::ConflictAction action, bool applyAll) {
  if (PendingConflicts.empty()) return;
  auto ch = PendingConflicts.front().ReplyCh;
  PendingConflicts.pop_front();
  if (ch) ch->Send(conflictReply{action, applyAll});
}

void QuestionGate::answerConflictOf(const std::shared_ptr<core::ReplyChan<conflictReply>>& ch,
                                    sftp::ConflictAction action, bool applyAll) {
  auto& q = PendingConflicts;
  auto it = std::find_if(q.begin(), q.end(), [&](const PendingConflictDialog& d) { return d.ReplyCh == ch; });
  // A question already answered or withdrawn is no longer queued, and nothing is sent for it.
  if (it == q.end()) return;
  q.erase(it);
  if (ch) ch->Send(conflictReply{action, applyAll});
}

void QuestionGate::cancelConflictsOf(const SessionTab* tab) {
  auto& q = PendingConflicts;
  for (auto it = q.begin(); it != q.end();) {
    if (it->Tab.get() == tab) {
      auto ch = it->ReplyCh;
      // Erasing invalidates the iterator, so the loop goes on from the one returned and advances
      // by itself only when nothing was removed.
      it = q.erase(it);
      if (ch) ch->Send(conflictReply{sftp::kConflictCancel, false});
    } else {
      ++it;
    }
  }
}

void TrustedKeyNote::ReloadIfSaved(const std::weak_ptr<Controller>& ctl) const {
  if (!saved_.load()) return;
  PostTo(ctl, [](Controller& c) { c.ReloadCatalog(nullptr); });
}

}  // namespace workspace
