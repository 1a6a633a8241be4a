// The AI copilot ("AI 运维副驾"): the chat flow that streams a model's reply
// into a conversation and the command cards made from the reply's shell
// blocks, which run through the assistant's command gate (commands.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/provider/provider.h"
#include "internal/ai/safety/redact.h"
#include "internal/ai/safety/risk.h"
#include "internal/ai/safety/skills.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/assistant/commands.h"
#include "internal/ui/copilot/markdown.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

// ---- Command cards ----

// One runnable command found in a reply.
struct AICommandCard {
  std::string ID;  // "shell-1", "shell-2", ... within the reply
  std::string Command;
  safety::RiskAssessment Risk;
  bool DangerAck = false;
  bool Executed = false;
  aiReviewStamp review;
};

// ---- The conversation ----

struct AIChatMessage {
  std::string ID;    // the stream id; "<stream id>-user" for the user's message
  std::string Role;  // "user" or "assistant"
  std::string Content;
  std::string Reasoning;
  bool ReasoningOpen = false;
  std::vector<AICommandCard> Commands;
  std::string ContextSummary;
  std::string ErrorText;
  bool Streaming = false;
};

// The conversation's scroll area: the offset and the largest offset of the
// last frame.
struct AIScrollState {
  float Offset = 0;
  float Max = 0;
};

// The copilot panel's state; whether it is shown is the Controller's
// AICopilotOpen.
struct AICopilotState {
  std::string Input;
  bool Streaming = false;
  bool AttachFile = false;
  bool AttachLastError = false;
  std::string ContextPreview;
  bool ShowSkills = false;
  std::vector<AIChatMessage> Messages;
  AIScrollState Scroll;
};

// The copilot's own state (`copilotState(c)`).
struct CopilotState {
  AICopilotState AICopilot;
  // The running chat request: its id and cancel; empty when idle.
  std::string streamID;
  core::CancelFunc streamCancel;
  // The time source of the stream's update throttle (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The usable profile in display form, rebuilt with the view callbacks.
  std::optional<provider::ProviderProfile> viewProfile;
  // The panel was open in the last frame (the closing step runs once).
  bool shownOpen = false;
  // The prompt input takes the keyboard when next drawn (the panel opened).
  bool focusInput = false;
};

// The Controller's copilot state, made on first use (UI thread).
CopilotState& copilotState(Controller& c);

// ---- Reply blocks and cards ----

// One card per distinct fenced command, in order of first occurrence.
std::vector<AICommandCard> ExtractShellCommands(std::string_view reply);

// ---- The chat flow ----

// A reply (and its reasoning) is kept to this many bytes, which the
// conversation draws within a frame; a longer one ends the request there and
// the message says that the rest was cut.
inline constexpr std::size_t kAIReplyCapBytes = 64 * 1024;
inline constexpr const char* kAIReplyCutNotice = "回复超过 64 KiB，其余部分已截断";

void SendAIChatAsync(Controller& c, std::string_view prompt, bool attachTerminal, bool attachFile, bool attachError);
void RunAISkill(Controller& c, const safety::OpsSkill& skill);
void stopAIChat(Controller& c);
void clearAIChat(Controller& c);

// ---- Panel operations ----

void OpenAICopilot(Controller& c);
void closeAICopilot(Controller& c);
void ToggleAICopilot(Controller& c);

}  // namespace workspace
