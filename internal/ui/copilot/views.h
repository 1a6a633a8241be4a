// The copilot's views: the panel (as a wing beside the stage on wide windows,
// as a sheet in the modal layer on narrow ones), its conversation with the
// replies drawn as markdown and each command card at its fence, the cards
// themselves and the confirmation modal of the command gate.
#pragma once

#include <functional>
#include <string>

#include "internal/ui/assistant/assistant.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"

namespace workspace {

// The copilot's per-frame record: the assistant's callbacks and the card
// run that hands the card's acknowledgement to the gate.
struct copilotCallbacks : AICopilotCallbacks {
  std::function<void(const std::string& command, const safety::RiskAssessment&, const aiCardAck&)> OnRunCard;
};

// The window width below which the panel is a sheet.
inline constexpr float kCopilotNarrowWidth = 820;
inline constexpr float kCopilotWingWidth = 352;

copilotCallbacks aiCopilotCallbacks(Controller& c, const theme::Palette& p);

// The wing, drawn into [min, max] (352 wide, the stage row's height).
void RenderAICopilotWing(Controller& c, Frame& f, ImVec2 min, ImVec2 max, const copilotCallbacks& cb);
// The sheet (modal layer), while the window is narrow.
void RenderAICopilotSheet(Controller& c, Frame& f, const copilotCallbacks& cb);
// The panel content inside [min, max].
void renderAICopilot(Controller& c, Frame& f, ImVec2 min, ImVec2 max, const copilotCallbacks& cb);
// The conversation's scroll area inside [min, max].
void renderAIConversation(Frame& f, AICopilotState& st, ImVec2 min, ImVec2 max, const copilotCallbacks& cb);
// One command card at `pos`, `width` wide; returns its height.
float renderAICopilotCommand(Frame& f, const std::string& key, AICommandCard& card, bool streaming,
                             const copilotCallbacks& cb, ImVec2 pos, float width);
// The confirmation modal of a pending command.
void renderAICommandConfirm(Controller& c, Frame& f, const theme::Palette& p);

// Runs the closing step when the panel was closed by any route since the
// last frame (the stage's button, the palette, a shortcut): the stream stops
// and every acknowledgement is void.
void syncAICopilotOpen(Controller& c);

// The index of the first card not yet drawn whose masked command equals
// `fence`, or -1.
int nextAIDisplayCard(const AIChatMessage& m, const std::vector<bool>& drawn,
                      const std::function<std::string(std::string_view)>& display, const std::string& fence);

}  // namespace workspace
