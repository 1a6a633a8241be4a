// The capsule's state, its opening and closing, and the generation task.
#include <memory>
#include <utility>

#include "internal/core/strings.h"
#include "internal/ai/safety/redact.h"
#include "internal/ui/aiinline/aiinline.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/hooks.h"

namespace workspace {

namespace {


// The active tab, when it is shown in the main window.
SessionTabPtr activeMainTab(Controller& c) {
  // The index counts from 1, with 0 for the hub: with two sessions, 1 and 2 are valid and 3 gives
  // null.
  if (c.ActiveTabIdx <= 0 || c.ActiveTabIdx > int(c.Sessions.size())) return nullptr;
  auto tab = c.Sessions[std::size_t(c.ActiveTabIdx - 1)];
  return tab && inMainWindow(tab) ? tab : nullptr;
}

// Cancels a running generation; its late results are dropped.
void cancelRunning(AIInlineState& s) {
  // A set cancel function marks a running generation. When idle, the number stays as it is;
  // otherwise raising it makes posts already queued by the old task fail the comparison in
  // postToRequest.
  if (!s.aiInlineCancel) return;
  s.aiInlineCancel();
  s.aiInlineCancel = nullptr;
  s.aiInlineRequest++;
}

// Runs `fn` on the UI thread while `request` is the newest generation.
void postToRequest(Controller& c, std::uint64_t request, std::function<void(AIInlineState&)> fn) {
  postAIUI(c, [&c, request, fn = std::move(fn)] {
    auto& s = aiInlineState(c);
    // Compared when the callback runs, not when it is posted, so a cancellation in between still
    // drops the result.
    if (s.aiInlineRequest == request) fn(s);
  });
}

// What one task needs, gathered on the UI thread before it starts, so that later changes to the
// capsule's state don't affect it.
struct generation {
  core::Context ctx;
  core::CancelFunc cancel;
  std::uint64_t request = 0;
  provider::ProviderProfile profile;
  AIClientFactory factory;
  aiContextInput input;
  std::string description;
};

// Runs on a task thread and touches the capsule's state only through posts. A failure to open the
// client skips the request but still reaches the final post, which ends loading.
void runGeneration(Controller& c, generation g) {
  auto opened = openAIClient(c, g.ctx, g.factory, "", g.profile);
  const aiScrubber& scrub = opened.scrubber;
  std::optional<core::Error> err = opened.err;
  std::optional<safety::InlineCommandSuggestion> suggestion;
  // The description as the box shows it from now on: masked, never lost.
  const std::string masked = g.input.display(scrub.clean(g.description));
  if (!err) {
    postToRequest(c, g.request, [masked](AIInlineState& s) { s.Prompt = masked; });
    aiContextInput in = g.input.resolve();
    const auto& snap = in.snapshot;
    const std::string os = aiDisplayText(scrub.clean(snap.OSInfo), snap.PrivacyMask);
    const std::string cwd = aiDisplayText(scrub.clean(snap.CWD), snap.PrivacyMask);
    provider::ChatRequest req;
    req.Messages.push_back(provider::Message{"system", safety::InlineCommandSystemPrompt(os, cwd), {}, {}, {}});
    // The model gets the same masked text that the box shows, not the raw description.
    req.Messages.push_back(provider::Message{"user", masked, {}, {}, {}});
    std::string reply;
    // The deltas are joined and parsed only after the stream ends, since JSON or a code block may
    // be split across events.
    auto st = opened.client->StreamChat(g.ctx, req, [&](const provider::StreamEvent& ev) { reply += ev.DeltaText; });
    if (!st) {
      err = st.error();
    } else if (auto parsed = safety::ParseInlineCommandResponse(reply); !parsed) {
      err = parsed.error();
    } else if (scrub.clean(parsed->Command) != parsed->Command) {
      // A command the scrubber would change holds the key: never offered.
      err = core::Error("建议命令包含敏感内容，请调整描述后重试");
    } else {
      suggestion = std::move(*parsed);
      // These texts are only shown, so masking is enough here, whereas a changed command would no
      // longer do the same thing.
      suggestion->Summary = scrub.clean(suggestion->Summary);
      for (auto& part : suggestion->Parts) {
        part.Token = scrub.clean(part.Token);
        part.Meaning = scrub.clean(part.Meaning);
      }
    }
  }
  const std::string errText = aiRequestError(err, scrub);
  // One post sets the whole outcome, so no frame sees loading ended without its result. Clearing
  // the cancel function marks the capsule idle.
  postToRequest(c, g.request, [suggestion = std::move(suggestion), errText, masked](AIInlineState& s) mutable {
    s.Loading = false;
    s.Suggestion = std::move(suggestion);
    s.ErrorText = errText;
    s.Prompt = masked;
    s.aiInlineCancel = nullptr;
  });
  // This is the task's own copy, so it ends this context even when a newer generation has replaced
  // the one in the state.
  if (g.cancel) g.cancel();
}

}  // namespace

AIInlineState& aiInlineState(Controller& c) {
  if (!c.AIInline) c.AIInline = std::make_shared<AIInlineState>();
  return *c.AIInline;
}

void OpenAIInlineCapsule(Controller& c) {
  if (c.SettingsOpen || !activeMainTab(c)) return;
  c.AIInlineOpen = true;
  aiInlineState(c).focusPrompt = true;
}

// The prompt, suggestion and error are kept for the next opening, but the danger tick must be
// given again. Loading is reset here because the cancelled task's final post will be dropped.
void closeAIInline(Controller& c) {
  auto& s = aiInlineState(c);
  c.AIInlineOpen = false;
  s.shownOpen = false;
  s.DangerAck = false;
  cancelRunning(s);
  s.Loading = false;
}

void toggleAIInline(Controller& c) {
  if (c.AIInlineOpen) {
    closeAIInline(c);
  } else {
    OpenAIInlineCapsule(c);
  }
}

void stopAIInline(Controller& c) {
  auto& s = aiInlineState(c);
  cancelRunning(s);
  s.Loading = false;
}

void syncAIInlineOpen(Controller& c) {
  auto& s = aiInlineState(c);
  if (c.AIInlineOpen) {
    s.shownOpen = true;
  } else if (s.shownOpen || s.Loading) {
    closeAIInline(c);
  }
}

void GenerateAIInlineAsync(Controller& c, std::string_view description) {
  const std::string text = core::TrimmedCopy(description);
  if (text.empty() || !activeMainTab(c)) return;
  auto& s = aiInlineState(c);
  auto profile = usableAIProfile(c);
  if (!profile) {
    s.ErrorText = "请先配置 AI 模型";
    return;
  }
  // Must come before the new number is taken: with request 4 running, cancelling makes it 5 and
  // the new generation gets 6.
  cancelRunning(s);
  generation g;
  std::tie(g.ctx, g.cancel) = core::WithCancel(deskState(c).aiContext);
  s.aiInlineCancel = g.cancel;
  g.request = ++s.aiInlineRequest;
  g.input = captureAIContext(c, false, false, false);
  s.Loading = true;
  s.DangerAck = false;
  s.ErrorText.clear();
  s.Suggestion.reset();
  s.Prompt.clear();
  g.profile = *profile;
  g.factory = assistantState(c).clientFactory;
  g.description = text;
  // A waiting task doesn't keep the controller alive; if it is gone by then, the task does
  // nothing.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  const bool started = c.Tasks.Go([weak, g](const core::Context&) mutable {
    if (auto self = weak.lock()) runGeneration(*self, std::move(g));
  });
  // With no task there is no final post, and loading would otherwise stay on.
  if (!started) stopAIInline(c);
}

AIInlineCallbacks aiInlineCallbacks(Controller& c, const theme::Palette& p) {
  AIInlineCallbacks cb;
  cb.Palette = p;
  if (auto prof = usableAIProfile(c)) {
    // Only this copy is masked for display; a generation fetches the profile again and uses the
    // real model name.
    prof->Name = aiDisplay(c, prof->Name);
    prof->Model = aiDisplay(c, prof->Model);
    cb.ActiveProfile = std::move(prof);
  }
  cb.target = aiTarget(c);
  cb.HasActiveSession = !cb.target.empty() && cb.target.term;
  cb.SessionTitle = cb.target.empty() ? std::string() : aiSessionTitle(c);
  cb.OnGenerate = [&c](const std::string& text) { GenerateAIInlineAsync(c, text); };
  cb.OnStop = [&c] { stopAIInline(c); };
  cb.OnInsertCommand = [&c](const std::string& cmd) { InsertAICommand(c, cmd); };
  // The target is captured with the frame, so a click goes to the session the user was shown, even
  // if the active tab has changed since.
  cb.OnRunCommand = [&c, target = cb.target](const std::string& cmd, const safety::RiskAssessment& risk,
                                              const aiCardAck& ack) { requestAICommand(c, target, cmd, risk, ack); };
  cb.OnOpenSettings = [&c] {
    closeAIInline(c);
    if (auto& open = assistantState(c).openSettings) open();
  };
  cb.OnClose = [&c] { closeAIInline(c); };
  cb.display = [&c](std::string_view text) { return aiDisplay(c, text); };
  return cb;
}

void InstallAIInline(Controller& c) {
  // State and callbacks are looked up at each draw, so the slot needs installing only once.
  c.Hooks.modalSlots[ModalSlot::AIInline] = [&c](Frame& f, const theme::Palette& p) {
    RenderAIInlineCapsule(c, f, aiInlineState(c), aiInlineCallbacks(c, p));
  };
}

}  // namespace workspace
