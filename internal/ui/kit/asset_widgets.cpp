/*
 * Draws the buttons, choice lists, title rows, footers, badges and switch rows that dialogs are
 * put together from, anew in each frame. Callers give the position and receive the size used or
 * the click, and lay out what follows from that. The asset and task buttons share one routine and
 * differ in how they treat busy and unavailable. A hit area is registered before its button is
 * painted, because the colours depend on the hover and press it reports. Where the frame has a
 * record for a key, the state shown is written there too. Nothing is stored here between frames:
 * selected values and on/off states belong to the caller.
 */
#include "internal/ui/kit/asset_widgets.h"

#include <algorithm>

#include <imgui.h>

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Scales the colour's own alpha rather than replacing it, so 200 at 0.5 becomes 100. The clamp
// comes before the cast because converting an out-of-range float to a byte is undefined.
Color faded(Color c, float opacity) {
  return theme::WithAlpha(c, static_cast<std::uint8_t>(std::clamp(c.A * opacity, 0.0f, 255.0f)));
}

constexpr float kActionPadX = 11, kActionGap = 6, kSpinnerSize = 11, kActionText = 11.5f;

// Common body of the three button wrappers below. Busy and unavailable both disable the button but
// dim it differently, and autoDim adds the toolkit's own dimming on top.
ButtonResult drawAction(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger, bool busy,
                        bool unavailable, bool autoDim, const Palette& p, ImVec2 pos,
                        float unavailableOpacity = kUnavailableOpacity) {
  // A plain button only dims while busy; the spinner is kept for primary and danger buttons, and
  // the width below must include it.
  const bool spinner = busy && (primary || danger);
  const bool disabled = busy || unavailable;
  const float h = controlSize(f, 30);
  ButtonResult r;
  r.min = pos;
  r.max = ImVec2(pos.x + assetActionWidth(f, label, spinner), pos.y + h);
  auto hit = f.Button(key, r.min, r.max, {}, !disabled);
  if (primary) f.KeepClearOfToasts(r.min, r.max);
  r.clicked = hit.clicked;
  r.hovered = hit.hovered;
  r.pressed = hit.pressed;
  // Busy is tested first, so a button that is both busy and unavailable looks busy.
  float opacity = busy ? kBusyOpacity : unavailable ? unavailableOpacity : 1.0f;
  // The toolkit dims a disabled element on its own unless told not to.
  if (disabled && autoDim) opacity *= ImGui::GetStyle().DisabledAlpha;
  Color bg = primary ? p.InvertBg : p.SubSheet;
  Color fg = primary ? p.InvertFg : danger ? p.Vermilion : p.TextPrimary;
  // A disabled button keeps its resting colours under the pointer. Keyboard focus is shown the
  // same way as hover.
  if (!disabled && (hit.hovered || hit.focused)) {
    if (primary)
      opacity = 0.88f;
    else if (danger)
      bg = p.VermilionSoft;
    else
      bg = p.Hover;
  }
  if (auto* rec = f.Recorded(key)) {
    rec->Opacity = opacity;
    rec->Spinner = spinner;
    rec->Text = std::string(label);
  }
  pressBox(f, key, hit, r.min, r.max, 7, faded(bg, opacity), faded(p.BorderSubtle, opacity));
  float x = r.min.x + kActionPadX;
  // x has already moved past the spinner when there is one, so the label always starts after it.
  const float mid = (r.min.y + r.max.y) / 2;
  if (spinner) {
    f.Spinner(ImVec2(x + kSpinnerSize / 2, mid), kSpinnerSize, faded(fg, opacity));
    x += kSpinnerSize + kActionGap;
  }
  f.Text(ImVec2(x, textTop(f, mid, kActionText)), label, kActionText, faded(fg, opacity), false, 500);
  return r;
}

}  // namespace

// With a label 40 wide this gives 22 + 40 = 62, or 79 with the spinner and its gap. Callers that
// reserve space need the spinner rule of drawAction, or the button will not fit what they
// measured.
float assetActionWidth(Frame& f, std::string_view label, bool spinner) {
  return 2 * kActionPadX + f.Measure(label, kActionText).x + (spinner ? kSpinnerSize + kActionGap : 0);
}

// The only one of the three wrappers that also applies the style's DisabledAlpha, so its busy
// state is the faintest for the same palette.
ButtonResult assetAction(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger, bool busy,
                         const Palette& p, ImVec2 pos) {
  return drawAction(f, key, label, primary, danger, busy, false, true, p, pos);
}

// A non-empty reason both disables the button and becomes its tooltip; an empty one leaves it
// active. There is no busy state here.
ButtonResult assetActionUnless(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger,
                               std::string_view why, const Palette& p, ImVec2 pos) {
  ButtonResult r = drawAction(f, key, label, primary, danger, false, !why.empty(), false, p, pos, kControlDisabledOpacity);
  if (!why.empty()) f.HoverTip(r.min, r.max, why);
  return r;
}

// Unavailable is dropped while busy, so the button shows progress rather than a refusal.
ButtonResult taskAction(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger, bool busy,
                        bool unavailable, const Palette& p, ImVec2 pos) {
  return drawAction(f, key, label, primary, danger, busy, unavailable && !busy, false, p, pos);
}

// Returns the height of caption and box only, since the popup floats above the layout. value must
// not be null: it is read in every frame with choices and written when an item is picked.
float renderAssetSelect(Frame& f, std::string_view key, std::string_view caption, std::string_view placeholder,
                        std::string* value, bool disabled, const Palette& p, const std::vector<assetChoice>& choices,
                        ImVec2 pos, float width) {
  const float captionH = f.Measure(caption, 11.5f).y;
  f.Text(pos, caption, 11.5f, p.TextSecondary, false, 500);
  const ImVec2 a(pos.x, pos.y + captionH + 5), b(pos.x + width, a.y + 36);
  // Without choices there is nothing to open, so the box behaves as disabled.
  const bool off = disabled || choices.empty();
  const std::string popupId = "##select-popup/" + std::string(key);
  auto hit = f.Button(key, a, b, {}, !off);
  const bool popupOpen = !off && ImGui::IsPopupOpen(popupId.c_str());
  const assetChoice* shown = nullptr;
  // The first matching id wins. If none matches, the placeholder is shown and *value stays
  // unchanged.
  for (const auto& ch : choices) {
    if (ch.id == *value) {
      shown = &ch;
      break;
    }
  }
  const std::string text = shown ? shown->label : std::string(placeholder);
  if (auto* rec = f.Recorded(key)) rec->Text = text;
  Color bg = !off && (hit.hovered || hit.focused || popupOpen) ? p.Hover : p.SubSheet;
  pressBox(f, key, hit, a, b, 8, bg, p.BorderStrong);
  const float mid = (a.y + b.y) / 2;
  const float glyphW = f.Measure("▾", 12).x;
  f.TextClipped(ImVec2(a.x + 11, textTop(f, mid, 12)), text, 12, off ? p.TextMuted : p.TextPrimary,
                width - 22 - glyphW - 6);
  f.Text(ImVec2(b.x - 11 - glyphW, textTop(f, mid, 12)), "▾", 12, p.TextSecondary);
  // OpenPopup and BeginPopup must see the same id in the same window, so both use popupId at this
  // level.
  if (hit.clicked) ImGui::OpenPopup(popupId.c_str());
  // Leaves before the style pushes, so that pushes and pops stay balanced.
  if (off) return b.y - pos.y;
  ImGui::SetNextWindowPos(ImVec2(a.x, b.y + 4));
  // The width is fixed to the box and the height is capped at 216 plus 4 of padding on either
  // side. Items advance by 32, so six need 192 and fit, while seven need 224 and scroll.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, 216 + 8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 9);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImGui::ColorConvertU32ToFloat4(Col(p.Dock)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(Col(p.BorderStrong)));
  if (ImGui::BeginPopup(popupId.c_str(), ImGuiWindowFlags_NoSavedSettings)) {
    const float iw = width - 8;
    for (std::size_t i = 0; i < choices.size(); i++) {
      const auto& ch = choices[i];
      ImVec2 o = ImGui::GetCursorScreenPos();
      // The index keeps the items apart even if two choices share an id or a label.
      std::string itemKey = std::string(key) + "-item-" + std::to_string(i);
      ImVec2 ia(o.x, o.y), ib(o.x + iw, o.y + 30);
      auto ih = f.Button(itemKey, ia, ib, {});
      if (auto* rec = f.Recorded(itemKey)) rec->Text = ch.label;
      // The current choice keeps its colour even under the pointer; an item that is neither
      // chosen, hovered nor focused gets no fill.
      Color ibg = ch.id == *value ? p.RowSelect : (ih.hovered || ih.focused) ? p.Hover : Color{};
      if (ibg.A) f.DL()->AddRectFilled(ia, ib, Col(ibg), 6);
      f.TextClipped(ImVec2(ia.x + 9, textTop(f, (ia.y + ib.y) / 2, 12)), ch.label, 12, p.TextPrimary, iw - 18);
      // Items are placed by coordinates, so the cursor is advanced by hand; the next pass reads
      // its position from it.
      ImGui::SetCursorScreenPos(ImVec2(o.x, ib.y + 2));
      if (ih.clicked) {
        *value = ch.id;
        ImGui::CloseCurrentPopup();
      }
    }
    // Moving the cursor alone does not extend a window in ImGui; this empty item makes the popup
    // count the full list.
    ImGui::Dummy(ImVec2(iw, 0));
    ImGui::EndPopup();
  }
  // Outside the if, because the two colours and two variables were pushed whether or not the popup
  // was open.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
  return b.y - pos.y;
}

// The header stays 48 high while the close button follows controlSize. The caller gets that height
// back to place its content below.
float renderAssetDialogHeader(Frame& f, std::string_view closeKey, std::string_view title, bool busy,
                              const std::function<void()>& onClose, const Palette& p, ImVec2 pos, float width) {
  const float h = 48, mid = pos.y + h / 2;
  const float side = controlSize(f, 28);
  // The title gives up both margins, the button and a gap of 10: at width 520 with a 28 button it
  // has 442 before it is clipped.
  f.TextClipped(ImVec2(pos.x + 20, textTop(f, mid, 14.5f)), title, 14.5f, p.TextPrimary, width - 40 - side - 10, false,
                600);
  ImVec2 at(pos.x + width - 20 - side, mid - side / 2);
  // The close button under the header's key, disabled while busy.
  auto hit = f.Button(closeKey, at, ImVec2(at.x + side, at.y + side), "关闭", !busy);
  Color fg = hit.hovered ? p.TextPrimary : p.TextSecondary;
  if (busy) fg = faded(fg, ImGui::GetStyle().DisabledAlpha);
  pressBox(f, closeKey, hit, at, ImVec2(at.x + side, at.y + side), 6, hit.hovered ? p.Dock : p.SubSheet,
           p.BorderSubtle);
  f.Icon(theme::IconClose, ImVec2(at.x + side / 2, at.y + side / 2), closeButtonIconSize(28), fg);
  f.DL()->AddLine(ImVec2(pos.x, pos.y + h - 0.5f), ImVec2(pos.x + width, pos.y + h - 0.5f), Col(p.BorderSubtle));
  // Called after the drawing is done, so the callback may change the dialog's state. An empty
  // function is skipped, as calling one would throw.
  if (hit.clicked && !busy && onClose) onClose();
  return h;
}

// The 16 is split into 8 above and 8 below, the same inset renderTaskFooter applies, so its
// children get exactly one control's height.
float taskFooterHeight(const Frame& f) { return controlSize(f, 30) + 16; }

void renderTaskFooter(Frame& f, const std::function<void(ImVec2 min, ImVec2 max)>& children, const Palette& p,
                      ImVec2 pos, float width) {
  const float h = taskFooterHeight(f);
  f.DL()->AddLine(ImVec2(pos.x, pos.y + 0.5f), ImVec2(pos.x + width, pos.y + 0.5f), Col(p.BorderSubtle));
  // The callback receives the inner corners, not a size, and can align its buttons to either side.
  if (children) children(ImVec2(pos.x + 16, pos.y + 8), ImVec2(pos.x + width - 16, pos.y + h - 8));
}

ImVec2 renderTaskBadge(Frame& f, std::string_view label, Color bg, Color fg, ImVec2 pos, float fontSize, bool mono) {
  const ImVec2 ts = f.Measure(label, fontSize, mono);
  // Capped at 144 with 6 of padding on each side: a text 200 wide gets a 144 badge and is clipped
  // to 132.
  const float w = std::min(144.0f, ts.x + 12), h = ts.y + 4;
  f.DL()->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + h), Col(bg), 5);
  f.TextClipped(ImVec2(pos.x + 6, pos.y + 2), label, fontSize, fg, w - 12, mono);
  // A badge is no button and so has no record of its own yet; it adds one when a registry is
  // present. All badges share one key and differ only by text and position.
  if (f.Registry) {
    ElementRecord r;
    r.Key = "badge";
    r.Min = pos;
    r.Max = ImVec2(pos.x + w, pos.y + h);
    r.Text = std::string(label);
    f.Registry->Elements.push_back(std::move(r));
  }
  return ImVec2(w, h);
}

// The whole row is clickable, not just the switch. The row never flips on itself: onClick has to
// change the caller's value, which the next frame then shows.
float renderPrefSwitchCompact(Frame& f, std::string_view key, std::string_view label, bool on,
                              const std::function<void()>& onClick, const Palette& p, ImVec2 pos, float width) {
  const float h = controlSize(f, 38);
  ImVec2 a = pos, b(pos.x + width, pos.y + h);
  auto hit = f.Button(key, a, b, {});
  if (auto* rec = f.Recorded(key)) rec->Text = on ? "on" : "off";
  // One animated value serves both states: 0 at rest, 1 hovered, 2 pressed. The opacity is capped
  // at 1, so going from hover to press changes the colour without dimming, and values near 0 draw
  // nothing.
  float t = f.Animate(std::string(key) + "/row-bg", hit.pressed ? 2.0f : hit.hovered ? 1.0f : 0.0f, 130);
  if (t > 0.01f) {
    Color bg = hit.pressed ? p.AccentSoft : p.Hover;
    f.DL()->AddRectFilled(a, b, Col(faded(bg, std::min(1.0f, t))), 8);
  }
  const float mid = (a.y + b.y) / 2;
  // The label stops short of the switch: both insets, 38 for the switch and a gap of 6 are taken
  // off the row width.
  f.TextClipped(ImVec2(a.x + kSettingsRowInset, textTop(f, mid, 12.5f)), label, 12.5f,
                faded(p.TextPrimary, toolkitDisabledAlpha()), width - 2 * kSettingsRowInset - 38 - 6);
  renderToggleSwitch(f, key, ImVec2(b.x - kSettingsRowInset - 38, mid - 10.5f), on, hit.hovered, hit.pressed, p);
  if (hit.clicked && onClick) onClick();
  return h;
}

// Anchored at its right edge and vertical middle, so the button grows to the left when the spinner
// appears. Returns true only for a click while neither busy nor unavailable.
bool invertedFooterAction(Frame& f, std::string_view key, std::string_view label, bool busy, const theme::Palette& p,
                          float right, float midY, std::string_view unavailable) {
  const float bh = controlSize(f, 31);
  const float lw = f.Measure(label, 12).x;
  const float sw = busy ? 11.5f + 6 : 0;
  // A label 48 wide gives 80, and 97.5 while busy.
  const float w = 32 + sw + lw;
  const ImVec2 ba(right - w, midY - bh / 2), bb(right, midY + bh / 2);
  const bool off = !busy && !unavailable.empty();
  // An unavailable button still answers the pointer with its reason.
  auto hit = f.Button(key, ba, bb, off ? unavailable : label, !busy);
  // The button was registered as active so that it can show its reason, hence the click and press
  // are cleared by hand and the record is marked disabled. Hover is kept.
  if (off) {
    if (auto* rec = f.Recorded(key)) rec->Disabled = true;
    hit.clicked = hit.pressed = false;
  }
  const float s = applyPressMicro(f, key, hit.pressed);
  const ImVec2 mid((ba.x + bb.x) / 2, (ba.y + bb.y) / 2);
  const float alpha = busy ? kBusyOpacity : off ? kUnavailableOpacity : 1;
  // Scaled about the middle, so a press shrinks all sides evenly while the label stays in place.
  f.DL()->AddRectFilled(ImVec2(mid.x - w / 2 * s, mid.y - bh / 2 * s), ImVec2(mid.x + w / 2 * s, mid.y + bh / 2 * s),
                        ColA(p.InvertBg, alpha), 7);
  float tx = ba.x + 16;
  if (busy) {
    f.Spinner(ImVec2(tx + 11.5f / 2, mid.y), 11.5f, p.InvertFg);
    if (auto* rec = f.Recorded(key)) rec->Spinner = true;
    tx += sw;
  }
  f.Text(ImVec2(tx, textTop(f, mid.y, 12)), label, 12, p.InvertFg, false, 600);
  return hit.clicked && !busy && !off;
}

// closed must not be null; it is written in every frame, so the caller needs no reset. The caller
// acts on it, as nothing is closed here.
float renderDialogTitleRow(Frame& f, std::string_view closeKey, std::string_view closeLabel, std::string_view title,
                           bool busy, const theme::Palette& p, ImVec2 o, float width, bool* closed) {
  // The row is at least 46 high and grows with the button: a size of 28 gives 46, a size of 44
  // gives 56.
  const float headerH = std::max(46.0f, controlSize(f, 28) + 12);
  f.Text(ImVec2(o.x + 20, textTop(f, o.y + headerH / 2, 14.5f)), title, 14.5f, p.TextPrimary, false, 600);
  const float cs = controlSize(f, 28);
  // Begin and end are called in every frame with busy as the argument, which keeps ImGui's
  // disabled stack balanced.
  ImGui::BeginDisabled(busy);
  auto x = closeButton(f, closeKey, closeLabel, 28, p, ImVec2(o.x + width - 20 - cs, o.y + headerH / 2 - cs / 2));
  ImGui::EndDisabled();
  // closeButton is not told about busy, so the record is marked here.
  if (busy) {
    if (auto* rec = f.Recorded(closeKey)) rec->Disabled = true;
  }
  *closed = x.clicked && !busy;
  f.DL()->AddLine(ImVec2(o.x, o.y + headerH), ImVec2(o.x + width, o.y + headerH), Col(p.BorderSubtle));
  return headerH;
}

}  // namespace workspace
