/*
 * Draws the parts of a question dialog: a header strip with title and close button, footer
 * buttons, and the line above the footer. Nothing is kept between calls; clicks are returned and
 * the caller acts on them. Footer buttons must be drawn inside the dialog's body, in focus order,
 * because each one joins the dialog's keyboard as it is drawn.
 */
#include "internal/ui/kit/question_layout.h"

#include <imgui.h>

#include <algorithm>

namespace workspace {

// Leaves 4 px above and below the close button: at least 52 px where controls grow to 44, else 36.
float questionHeaderHeight(const Frame& f, const QuestionHeaderLook& look) {
  return std::max(look.height, controlSize(f, 28) + 8);
}

bool questionHeader(Frame& f, const theme::Palette& p, ImVec2 o, float width, const theme::Icon* icon,
                    theme::Color iconColor, std::string_view title, theme::Color titleColor, std::string_view closeKey,
                    std::string_view closeLabel, const QuestionHeaderLook& look) {
  const float hh = questionHeaderHeight(f, look), mid = o.y + hh / 2;
  float x = o.x + kQuestionInsetX;
  if (icon) {
    f.Icon(*icon, ImVec2(x + look.iconSize / 2, mid), look.iconSize, iconColor);
    x += look.iconSize + 8;
  }
  const float side = controlSize(f, 28);
  // The width stops 8 px short of the close button, so a long title is cut before it.
  f.TextClipped(ImVec2(x, textTop(f, mid, look.titleSize)), title, look.titleSize, titleColor,
                o.x + width - kQuestionInsetX - side - 8 - x, false, 600);
  bool closed =
      closeButton(f, closeKey, closeLabel, 28, p, ImVec2(o.x + width - kQuestionInsetX - side, mid - side / 2)).clicked;
  f.DL()->AddLine(ImVec2(o.x, o.y + hh - 0.5f), ImVec2(o.x + width, o.y + hh - 0.5f), Col(p.BorderSubtle));
  return closed;
}

float questionButtonWidth(Frame& f, const QuestionButton& b) { return f.Measure(b.label, 12).x + 2 * b.padX; }

bool questionButton(Frame& f, const theme::Palette& p, const QuestionButton& b, ImVec2 pos, bool isDefault) {
  ImVec2 a = pos, z(pos.x + questionButtonWidth(f, b), pos.y + b.height);
  // Asked for disabled buttons too, which keep their place in the focus order; the return drops
  // their Enter.
  const DialogButtonKeys keys = dialogButtonKeys(isDefault);
  const bool enabled = b.why.empty();
  auto hit = f.Button(b.key, a, z, b.why, enabled);
  theme::Color fill = b.fill;
  if (hit.hovered && fill.A == 0) fill = p.Hover;
  pressBox(f, b.key, hit, a, z, 7, fill, b.border);
  // Filled buttons lighten on hover instead; drawn before the label so the text keeps its colour.
  if (hit.hovered && b.fill.A != 0) f.DL()->AddRectFilled(a, z, ColA(theme::RGB(0xFFFFFF), 0.08f), 7);
  renderFocusRing(f, p, b.key, keys.focused, a, z);
  const float mid = (a.y + z.y) / 2;
  f.Text(ImVec2(a.x + b.padX, textTop(f, mid, 12)), b.label, 12, b.text, false, b.weight);
  return hit.clicked || (keys.activated && enabled);
}

void questionFooterLine(Frame& f, const theme::Palette& p, ImVec2 o, float width, float y) {
  f.DL()->AddLine(ImVec2(o.x, y + 0.5f), ImVec2(o.x + width, y + 0.5f), Col(p.BorderSubtle));
}

}  // namespace workspace
