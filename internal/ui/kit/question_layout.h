// The layout the question dialogs share: a 46 px header with an icon, the
// title and a close button; a body inset 16 by 20; a footer of 31 px buttons
// aligned to the end.
#pragma once

#include <string_view>

#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"

namespace workspace {

inline constexpr float kQuestionInsetX = 20, kQuestionInsetY = 16, kQuestionButton = 31;

// The header's measures: the shared 46 px row with a 14.5 px icon and title;
// a dialog with a look of its own (the host-key question) passes its own.
struct QuestionHeaderLook {
  float height = 46, iconSize = 14.5f, titleSize = 14.5f;
};
// `look.height`, or more in the small layout so that the raised close button
// fits.
float questionHeaderHeight(const Frame& f, const QuestionHeaderLook& look = {});

// Draws the header at `o` (the panel's top left); true when its close button
// was clicked.
bool questionHeader(Frame& f, const theme::Palette& p, ImVec2 o, float width, const theme::Icon* icon,
                    theme::Color iconColor, std::string_view title, theme::Color titleColor, std::string_view closeKey,
                    std::string_view closeLabel, const QuestionHeaderLook& look = {});

struct QuestionButton {
  std::string_view key, label;
  theme::Color fill{}, border{}, text{};
  int weight = 500;
  float padX = 12;
  float height = kQuestionButton;
  // Unavailable: no hover, no answer, and `why` as its tooltip.
  std::string_view why = {};
};
float questionButtonWidth(Frame& f, const QuestionButton& b);
// A footer button with its left top at `pos`; the dialog's default button
// (`isDefault`) holds the keyboard focus when the dialog appears, and Enter
// presses the focused one (see dialogButtonKeys). Returns whether it was
// clicked or pressed with the keyboard.
bool questionButton(Frame& f, const theme::Palette& p, const QuestionButton& b, ImVec2 pos, bool isDefault = false);
// The footer's top border at `y`.
void questionFooterLine(Frame& f, const theme::Palette& p, ImVec2 o, float width, float y);

}  // namespace workspace
