// The widget kit every view draws with: width tests and control sizes, the
// press animation, buttons, tray rows, pills, switches, tracks, the modal
// shell and the toast overlay. Immediate mode: one call per frame.
#pragma once

#include <bitset>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/toast.h"
#include "internal/ui/kit/usertext.h"

namespace workspace {

// ---- responsive ----
// The two widths every layout follows: at most kSmallWidth the small layout
// (44 px controls, wrapped pills), below kNarrowWidth the narrow one (compact
// top bar and navigation sheet, a file sheet instead of a docked pane).
inline constexpr float kSmallWidth = 600;
inline constexpr float kNarrowWidth = 820;
bool compactWorkspace(const Frame& f);
bool narrowWorkspace(const Frame& f);
float controlSize(const Frame& f, float size);
bool rightCaptionBand(const TitleBarMeasures& tb);
float workspaceTopBarHeight(const TitleBarMeasures& tb, float minHeight);

// ---- kit ----
// Opens the borderless ImGui window that fills the frame (closed with
// endFullWindow).
void beginFullWindow(Frame& f, const char* id);
void endFullWindow();
// Top of a line of text of `size` px centred on `mid`.
float textTop(const Frame& f, float mid, float size);
// `p` scaled by `s` around `c`.
ImVec2 scaledAround(ImVec2 c, ImVec2 p, float s);
// The background (and border, when not transparent) of a pressable element
// with the kit's press scale.
void pressBox(Frame& f, std::string_view key, const Frame::Hit& hit, ImVec2 a, ImVec2 b, float radius, theme::Color bg,
              theme::Color border = theme::Color{});
// The press animation: the current uniform scale of the element.
float applyPressMicro(Frame& f, std::string_view key, bool pressed);

struct ButtonResult {
  bool clicked = false, hovered = false, pressed = false;
  ImVec2 min, max;
};

ButtonResult closeButton(Frame& f, std::string_view key, std::string_view label, float size, const theme::Palette& p,
                         ImVec2 pos);
float closeButtonIconSize(float size);
ButtonResult compactIconButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon& icon,
                               bool active, const theme::Palette& p, ImVec2 pos);
// The same over the rectangle [a, b].
ButtonResult compactIconButton(Frame& f, std::string_view key, std::string_view label, const theme::Icon& icon,
                               bool active, const theme::Palette& p, ImVec2 a, ImVec2 b);
// Returns the row height used.
float renderDizarTrayNavRow(Frame& f, std::string_view key, const theme::Icon* icon, std::string_view label,
                            std::string_view meta, bool active, const theme::Palette& p,
                            const std::function<void()>& onClick, ImVec2 pos, float width);
// Returns the size of the row.
ImVec2 renderSegmentedPills(Frame& f, std::string_view key, const std::vector<std::string>& labels, int selected,
                            const std::function<void(int)>& onSelect, const theme::Palette& p, ImVec2 pos,
                            float maxWidth);

struct ModalGeometry {
  float width = 0, maxHeight = 0, margin = 0;
};
ModalGeometry modalGeometry(const Frame& f, float requestedWidth);
float dialogBodyMaxHeight(const Frame& f, float reserved);
// The body height of a dialog with tabs (or modes) whose pages differ in
// height: the same for every page, so that switching moves neither the
// header nor the footer. It is the tallest page the dialog `key` has shown,
// at least `tallest` (the designed height of its tallest page), within what
// the window leaves beside `reserved`; the page that does not fit scrolls.
float tabbedBodyHeight(const Frame& f, std::string_view key, float contentH, float tallest, float reserved);
// A dialog: the dimmed backdrop and a centred panel `requestedWidth` wide
// (less the margin) whose content `body` draws. Esc or a click on the
// backdrop clears `*open` (only for the dialog on top). Between
// beginModalLayer and endModalLayer dialogs stack: each one drawn lies above
// and blocks the ones drawn before it in that frame. With `placeAsTall` the
// panel's top stays where a panel that tall would start centred, so a panel
// whose height follows its content (a list of results) does not move.
// The `placeAsTall` of the dialogs whose body is a list that grows with what
// it holds (the import dialogs): their top stays where the tallest dialog
// the window allows would start, so the header never moves as rows arrive.
inline constexpr float kListDialogTallest = 740;
void renderModalShell(Frame& f, bool* open, float requestedWidth, const theme::Palette& p,
                      const std::function<void(float width)>& body, std::string_view title = {},
                      float placeAsTall = 0);
void beginModalLayer();
void endModalLayer();

// The keyboard of a dialog's footer buttons, asked by each button of the
// dialog whose body is being drawn, in their order: the focus starts on the
// default button (a dangerous question's default is the one that does
// nothing); Tab, Shift+Tab and the arrow keys move it; Enter presses the
// focused button. A button asked outside a dialog is neither.
struct DialogButtonKeys {
  bool focused = false;    // draw the focus ring
  bool activated = false;  // Enter pressed it in this frame
};
DialogButtonKeys dialogButtonKeys(bool isDefault);
// The focus ring around the button [a, b] drawn under `key` when `focused`
// (also recorded as the element's focus).
void renderFocusRing(Frame& f, const theme::Palette& p, std::string_view key, bool focused, ImVec2 a, ImVec2 b);
// Makes a footer button already drawn (`r`, under `key`) one of the dialog's
// keyboard buttons, asked in drawing order: the focus ring while `enabled`,
// and Enter on it reported as a click.
ButtonResult dialogKeyed(Frame& f, const theme::Palette& p, std::string_view key, ButtonResult r, bool isDefault,
                         bool enabled = true);

// A frameless single-line input over a box the caller has drawn: text of
// `size` px (before zoom) from `x`, centred on `midY`, `width` wide; `flags`
// are ImGui input flags (a password field, for one). Returns whether the
// text changed.
bool renderBareInput(Frame& f, std::string_view key, std::string_view placeholder, std::string* value, bool monospace,
                     float size, float x, float midY, float width, const theme::Palette& p, int flags = 0);
// A labelled single-line input bound to `value`; returns the row height.
float renderFormInputRow(Frame& f, std::string_view key, std::string_view label, std::string_view placeholder,
                         std::string* value, bool monospace, const theme::Palette& p, ImVec2 pos, float width);
// One item of the context menu being built (inside an ImGui popup); runs
// `onClick` when chosen and returns whether it was.
bool renderContextMenuItem(Frame& f, const theme::Icon* icon, std::string_view label, bool danger,
                           const theme::Palette& p, std::string_view hint, const std::function<void()>& onClick,
                           float width);

// The pull-to-refresh decision at the end of a drag of `dy` pixels.
bool pullReleaseRefreshes(float dy, bool refreshing);
// The turn of the indicator's arrows for a pull of `dy` pixels, in degrees.
float pullIndicatorAngle(float dy);
// The strip by which a list is pulled down to refresh; `drag` is the caller's
// drag offset. Returns the height drawn (strip and indicator).
float renderPullRefreshBar(Frame& f, std::string_view key, bool refreshing, ImVec2* drag,
                           const std::function<void()>& onRefresh, const theme::Palette& p, ImVec2 pos, float width);

void renderCheckSquare(Frame& f, ImVec2 pos, bool checked, const theme::Palette& p, theme::Color fill);
void renderQuietKeyVal(Frame& f, ImVec2 pos, float width, std::string_view key, std::string_view value,
                       const theme::Palette& p);
void renderThinTrack(Frame& f, std::string_view key, ImVec2 pos, float width, float fraction, float height,
                     theme::Color track, theme::Color fill);

struct SwitchKnob {
  float x = 0, y = 0, w = 0, h = 0, travel = 0;
};
// The knob geometry of a switch of `w`×`h` with `inset` at position t and press p.
SwitchKnob switchKnob(float x, float y, float w, float h, float inset, float t, float press);
// A switch drawn at `opacity` (a disabled one at kControlDisabledOpacity);
// inside the toolkit's disabled block it is dimmed by the style's disabled
// alpha as well, like every other control there.
void renderStyledSwitch(Frame& f, std::string_view key, ImVec2 pos, bool on, bool hovered, bool pressed, float w,
                        float h, float inset, const theme::Palette& p, float opacity = 1);
void renderToggleSwitch(Frame& f, std::string_view key, ImVec2 pos, bool on, bool hovered, bool pressed,
                        const theme::Palette& p, float opacity = 1);
// The style's disabled alpha inside the toolkit's disabled block, else 1.
float toolkitDisabledAlpha();
void renderMicroPillSwitch(Frame& f, std::string_view key, ImVec2 pos, bool on, const theme::Palette& p);

void renderHelpPopoverBtn(Frame& f, std::string_view key, ImVec2 pos, bool* open, std::string_view title,
                          const std::vector<std::string>& lines, const theme::Palette& p);
void renderTopologyArrow(Frame& f, ImVec2 pos, float width, theme::Color c);

// How the toast overlay looks for a kind: border, mark colour, and whether a spinner is shown.
struct ToastStyle {
  theme::Color border, mark;
  const theme::Icon* icon = nullptr;  // null: spinner
};
ToastStyle toastStyle(ToastKind kind, const theme::Palette& p);
// The toasts, newest on top; an error's text passes ExplainError, and
// opening its "详情" pins the toast until it is closed.
void renderToastOverlay(Frame& f, std::vector<ToastNotice>& toasts,
                        const std::function<void(const std::string&)>& onDismiss, const theme::Palette& p);

// A 32 px high text button at `pos`; returns whether it was clicked.
bool textButton(Frame& f, std::string_view key, std::string_view label, ImVec2 pos, float padX, theme::Color fill,
                theme::Color text, bool filled, bool enabled, int weight = 500);
float buttonWidth(Frame& f, std::string_view label, float padX);
// textButton as a dialog footer button: it takes part in the dialog's
// keyboard (dialogButtonKeys; `isDefault` holds the focus when the dialog
// appears), shows the focus ring while enabled, and Enter presses it.
bool dialogTextButton(Frame& f, const theme::Palette& p, std::string_view key, std::string_view label, ImVec2 pos,
                      float padX, theme::Color fill, theme::Color text, bool filled, bool enabled, int weight,
                      bool isDefault);

// Overwrites ImGui's own copy of the text being edited (and its undo
// memory) so that a typed secret does not outlive its dialog.
void wipeImGuiInputState();

// The secondary columns of a list row beside its primary text (a name), in
// the order they stand. `drop` states when a column gives way as the row
// narrows: the column with the lowest `drop` goes first. Returns which
// columns are shown: the most that leave the primary text `primaryMin`.
struct ListColumn {
  float width = 0;
  int drop = 0;
};
std::vector<bool> fitColumns(float rowWidth, float primaryMin, float gap, const std::vector<ListColumn>& columns);

// `text` broken into lines of at most `width` at `size` px where the Unicode
// line breaking rules allow (see BreakLines); line breaks in the text are kept.
std::vector<std::string> wrapLines(const Frame& f, std::string_view text, float size, float width, bool mono = false);
// An error as the window shows it (ExplainError): its sentence wrapped to
// `width` from `pos`, lines `size * lineStep` apart, and, when there is more
// to it, a "详情" link after the sentence that opens the raw text below it
// (kept open per `key`). Returns the height used; `draw` false only measures.
float renderShownError(Frame& f, const theme::Palette& p, std::string_view key, std::string_view raw, ImVec2 pos,
                       float width, float size, theme::Color color, float lineStep = 1.4f, bool draw = true);
// The same for an error a view has already explained (its own sentence and
// the raw text as its details).
float renderShownError(Frame& f, const theme::Palette& p, std::string_view key, const ShownError& e, ImVec2 pos,
                       float width, float size, theme::Color color, float lineStep = 1.4f, bool draw = true);

// `text` shortened in the middle with "…" to fit `width`.
std::string ellipsizeMiddle(const Frame& f, std::string_view text, float size, float width, bool mono = false);
// `text` drawn at `pos`, shortened in the middle to fit `width` as the last
// resort; a cut text shows the whole of it in a tooltip. Returns the width drawn.
float textMiddleCut(Frame& f, ImVec2 pos, std::string_view text, float size, theme::Color color, float width,
                    bool mono = false, int weight = 400);

// Keyboard shortcuts of this frame: Ctrl (or Ctrl+Shift) and the key alone.
// With `repeat`, also when the keyboard repeated the key (see
// keyPressedOrRepeated).
bool ctrlKey(int scancode, bool repeat);
bool ctrlShiftKey(int scancode, bool repeat);
// Whether the key at the toolkit's key index `index` (a scan code) went
// down in this frame or, with `repeat`, the keyboard repeated it. The
// toolkit's own repeat counts the time a key is held in frames' time: a
// frame that takes longer than its repeat delay repeats a key pressed once.
bool keyPressedOrRepeated(int index, bool repeat);
// The keys the keyboard repeated among the events of the frame being drawn,
// by scan code (at most kScancodes); the shell sets them as it starts each
// frame of a window.
inline constexpr int kScancodes = 512;
void setKeysRepeatedThisFrame(const std::bitset<kScancodes>& keys);
// Slide-in of a stage: offset and opacity from the time the key last changed.
ImVec2 slideOffset(Frame& f, const std::string& key, int dir, float* alpha);

}  // namespace workspace
