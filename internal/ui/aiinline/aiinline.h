// The inline command capsule ("AI 行内命令"): a modal over the current
// session where the user describes a task in one line and the model answers
// with exactly one shell command, shown with its risk, summary and parts. The
// command can be put into the command bar or run through the assistant's
// command gate.
//
// Everything runs on the UI thread except the generation task, which reports
// back through postAIUI and is applied only while its request number is the
// newest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ai/provider/provider.h"
#include "internal/ai/safety/skills.h"
#include "internal/core/context.h"
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/assistant/commands.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// Whether the capsule is shown is the Controller's AIInlineOpen.
struct AIInlineState {
  std::string Prompt;
  bool Loading = false;
  std::optional<safety::InlineCommandSuggestion> Suggestion;
  bool DangerAck = false;
  std::string ErrorText;
  aiReviewStamp review;
  // The running generation's cancel (empty when idle) and the number of the
  // newest request.
  core::CancelFunc aiInlineCancel;
  std::uint64_t aiInlineRequest = 0;
  // The capsule was open in the last frame (the closing step runs once).
  bool shownOpen = false;
  // Focus the prompt in the next frame.
  bool focusPrompt = false;
  // The result area's content height in the last frame.
  float resultHeight = 0;
};

AIInlineState& aiInlineState(Controller& c);

// What the views receive, rebuilt every frame.
struct AIInlineCallbacks {
  theme::Palette Palette;
  std::optional<provider::ProviderProfile> ActiveProfile;  // display form; none without a usable one
  std::string SessionTitle;
  bool HasActiveSession = false;
  std::function<void(const std::string&)> OnGenerate;
  std::function<void()> OnStop;
  std::function<void(const std::string&)> OnInsertCommand;
  std::function<void(const std::string&, const safety::RiskAssessment&, const aiCardAck&)> OnRunCommand;
  std::function<void()> OnOpenSettings;
  std::function<void()> OnClose;
  std::function<std::string(std::string_view)> display;
  aiCommandTarget target;
};

void toggleAIInline(Controller& c);
void OpenAIInlineCapsule(Controller& c);
void closeAIInline(Controller& c);
void stopAIInline(Controller& c);
void GenerateAIInlineAsync(Controller& c, std::string_view description);
// Runs the closing step when the capsule was closed by any route since the
// last frame (the copilot opening, a command inserted, the palette).
void syncAIInlineOpen(Controller& c);

AIInlineCallbacks aiInlineCallbacks(Controller& c, const theme::Palette& p);
void RenderAIInlineCapsule(Controller& c, Frame& f, AIInlineState& s, const AIInlineCallbacks& cb);

// Fills the capsule's modal slot.
void InstallAIInline(Controller& c);

}  // namespace workspace
