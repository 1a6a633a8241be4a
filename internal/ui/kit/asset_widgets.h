// The buttons, selects, dialog headers, footers, badges and compact switch
// rows that the hub pages, dialogs and settings pages share. Immediate mode:
// they keep nothing between frames; the caller owns every value they show
// and ImGui finds an element's own state again through its key.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/palette.h"

namespace workspace {

// One entry of a select: `id` is written into the bound value when chosen
// (may be empty), `label` is shown.
struct assetChoice {
  std::string id;
  std::string label;
};

// Opacities of a busy button and of an unavailable task button.
inline constexpr float kBusyOpacity = 0.58f;
inline constexpr float kUnavailableOpacity = 0.54f;
// The opacity of a control that cannot be used right now.
inline constexpr float kControlDisabledOpacity = 0.52f;
// The side inset of a row on a settings page (switch rows, font slot rows,
// list rows): its label starts and its controls end this far inside the row,
// the same on every page.
inline constexpr float kSettingsRowInset = 10;

// The width of an action button with `label` (a spinner makes room first).
float assetActionWidth(Frame& f, std::string_view label, bool spinner);
// An action button at `pos`, controlSize(30) high. Plain, primary (`InvertBg`)
// or danger (`Vermilion` label): set at most one style flag. Busy: disabled,
// dimmed, and a spinner before the label when primary or danger.
ButtonResult assetAction(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger, bool busy,
                         const theme::Palette& p, ImVec2 pos);
// An action button that cannot be pressed while `why` is not empty: dimmed
// (kControlDisabledOpacity), no hover or press, and `why` as its tooltip.
ButtonResult assetActionUnless(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger,
                               std::string_view why, const theme::Palette& p, ImVec2 pos);
// The same without the toolkit's dimming of disabled elements; unavailable
// (and not busy) disables it at opacity 0.54. Busy wins over unavailable.
ButtonResult taskAction(Frame& f, std::string_view key, std::string_view label, bool primary, bool danger, bool busy,
                        bool unavailable, const theme::Palette& p, ImVec2 pos);
// A captioned select `width` wide bound to `value`: shows the label of the
// choice whose id equals the value, else the placeholder; disabled when
// `disabled` or there is no choice. Returns the height used.
float renderAssetSelect(Frame& f, std::string_view key, std::string_view caption, std::string_view placeholder,
                        std::string* value, bool disabled, const theme::Palette& p,
                        const std::vector<assetChoice>& choices, ImVec2 pos, float width);
// A dialog's header row (48 high): the title and a close button keyed
// `closeKey` that runs `onClose` unless busy. Returns the height.
float renderAssetDialogHeader(Frame& f, std::string_view closeKey, std::string_view title, bool busy,
                              const std::function<void()>& onClose, const theme::Palette& p, ImVec2 pos, float width);
// A dialog footer's inverted action button whose right edge is at `right`,
// centred on `midY`: controlSize(31) high, padded 16 at the sides, radius 7,
// with the shared press animation; busy, it is disabled and dimmed with a
// spinner before the label. With `unavailable` set it is dimmed without a
// spinner and that text (why it cannot act yet) is its tooltip. True when
// clicked (never while busy or unavailable).
bool invertedFooterAction(Frame& f, std::string_view key, std::string_view label, bool busy, const theme::Palette& p,
                          float right, float midY, std::string_view unavailable = {});
// A dialog's title row at `o`, `width` wide (46 high, more for large
// controls): the title (14.5 px, weight 600) padded 20, a close button keyed
// `closeKey` (size 28, disabled while busy) and the bottom border. Returns the
// row's height; `*closed` tells whether the close button was clicked (never
// while busy).
float renderDialogTitleRow(Frame& f, std::string_view closeKey, std::string_view closeLabel, std::string_view title,
                           bool busy, const theme::Palette& p, ImVec2 o, float width, bool* closed);
float taskFooterHeight(const Frame& f);
// The footer row of a dialog at `pos`, `width` wide, with its top border; the
// children are drawn by `children` inside [min, max] (padding applied).
void renderTaskFooter(Frame& f, const std::function<void(ImVec2 min, ImVec2 max)>& children, const theme::Palette& p,
                      ImVec2 pos, float width);
// A small label badge (at most 144 wide, cut with "…"); returns its size.
ImVec2 renderTaskBadge(Frame& f, std::string_view label, theme::Color bg, theme::Color fg, ImVec2 pos,
                       float fontSize = 11, bool mono = false);
// A full-width switch row; a click runs `onClick` (which flips the value).
// Returns the height.
float renderPrefSwitchCompact(Frame& f, std::string_view key, std::string_view label, bool on,
                              const std::function<void()>& onClick, const theme::Palette& p, ImVec2 pos, float width);

// Right-to-left placement of footer buttons: each call returns the left x of
// a button `w` wide and moves the edge past it and the gap.
struct EndRow {
  float x, gap;
  float place(float w) {
    x -= w;
    float at = x;
    x -= gap;
    return at;
  }
};

}  // namespace workspace
