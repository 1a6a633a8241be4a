// The per-window drawing context handed to every view: window size and
// title-bar measures, the UI and monospace fonts, the icon atlas, per-element
// tweened values and local state. A thin layer over Dear ImGui's draw lists.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "internal/ui/theme/glyphs.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/motion.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/theme/wallpaper.h"

namespace workspace {

struct TitleBarMeasures {
  float CaptionHeight = 0, LeftInset = 0, RightInset = 0, CaptionBottom = 0;
};

// Fonts and icons uploaded to the GPU by the shell.
struct FrameAssets {
  ImFont* UI = nullptr;
  // The interface face is rasterised at its ascender-to-descender height,
  // while sizes given for text are em sizes: text is drawn at size × UIEm.
  float UIEm = 1;
  // The interface face rasterised again at a small size for the characters of
  // the first atlas (the interface's own texts, Latin, symbols): small text
  // drawn with it is not scaled down from the large glyphs.
  ImFont* UISmall = nullptr;
  ImFont* Mono = nullptr;
  ImTextureID IconTexture = nullptr;
  int IconCell = 0;  // pixels per icon in the atlas
  int IconColumns = 0;
  int IconAtlasW = 0, IconAtlasH = 0;
  std::map<const theme::Icon*, int> IconIndex;
  // The product's logo; null until the shell has drawn it.
  ImTextureID Logo = nullptr;
  // The GPU texture of a decoded image (uploaded on first use, dropped with
  // the image); null when the shell cannot make one.
  std::function<ImTextureID(const theme::WallpaperBitmap&)> ImageTexture;
  // The glyphs of characters above U+FFFF (null: drawn as boxes).
  theme::AstralGlyphs* Astral = nullptr;
};

inline ImU32 Col(theme::Color c) { return IM_COL32(c.R, c.G, c.B, c.A); }
inline ImU32 ColA(theme::Color c, float alpha) {
  return IM_COL32(c.R, c.G, c.B, int(c.A * std::clamp(alpha, 0.0f, 1.0f)));
}

// What a frame drew, recorded only while a registry is installed (tests
// read it back): one record per keyed element, and the dialogs in the order
// they were drawn.
struct ElementRecord {
  std::string Key;
  ImVec2 Min, Max;
  bool Disabled = false;
  float Opacity = 1;  // the element's own opacity, dimming included
  bool Spinner = false;
  bool Focused = false;  // holds the keyboard focus
  std::string Text;      // the text shown (a select's value, a badge's label)
};

struct ElementRegistry {
  std::vector<ElementRecord> Elements;
  std::vector<std::string> Slots;    // the modal layer's slots drawn
  std::vector<std::string> Dialogs;  // the dialog frames drawn, by label
  void Clear() {
    Elements.clear();
    Slots.clear();
    Dialogs.clear();
  }
  // The last element drawn under `key`; null when none was.
  const ElementRecord* Find(std::string_view key) const {
    for (auto it = Elements.rbegin(); it != Elements.rend(); ++it)
      if (it->Key == key) return &*it;
    return nullptr;
  }
};

class Frame : public theme::UIContext {
 public:
  float Width = 0, Height = 0;
  TitleBarMeasures TitleBar;
  bool InFrame = false;
  float Zoom = 1;
  const FrameAssets* Assets = nullptr;
  // Files dropped on the window since the last frame (paths, in drop order);
  // a view whose drop zone the mouse is over takes them.
  std::vector<std::string> DroppedFiles;
  ElementRegistry* Registry = nullptr;

  // Starts a frame of `w` by `h` logical pixels at time `nowSec`.
  void Begin(float w, float h, double nowSec);
  void End();
  // True when a tween is still moving (the shell keeps drawing).
  bool Animating() const { return animating_; }
  // Asks for a frame at `sec` (frame time) although nothing else may change
  // by then (a cursor's blink); the earliest request of a frame wins.
  void RedrawAt(double sec) { redrawAt_ = std::min(redrawAt_, sec); }
  // The frame time of the earliest request; infinity when none was made.
  double NextRedraw() const { return redrawAt_; }

  ImDrawList* DL() const;
  ImFont* UIFont() const;
  ImFont* MonoFont() const;

  // The face `s` is drawn in at the em size `size` (zoom included), and the
  // pixel size to ask of that face.
  struct Face {
    ImFont* font = nullptr;
    float px = 0;
  };
  Face FaceFor(std::string_view s, float size, bool mono) const;

  // Text in the UI or monospace face at the em size `size`; weight >= 600 is drawn bold.
  void Text(ImVec2 pos, std::string_view s, float size, theme::Color c, bool mono = false, int weight = 400,
            ImDrawList* dl = nullptr) const;
  // Like Text, cut with "…" to fit `maxWidth`.
  // The cut text shows the whole of it in a tooltip.
  void TextClipped(ImVec2 pos, std::string_view s, float size, theme::Color c, float maxWidth, bool mono = false,
                   int weight = 400, ImDrawList* dl = nullptr);
  ImVec2 Measure(std::string_view s, float size, bool mono = false) const;
  // Shows `text` in a tooltip panel once the pointer has rested on the area
  // from `min` to `max` for half a second. The panel sits below the area (above
  // it when there is no room), never covers it, and stays inside the window.
  // While `TipsBeside` is set it sits beside the area instead (to its left,
  // else its right): the top bar's tips so keep off the views under the bar.
  // With `TipsBesideLeft` set, beside means left of that edge (a group of
  // buttons the tip must not cover); without room there the tip goes below.
  void HoverTip(ImVec2 min, ImVec2 max, std::string_view text);
  bool TipsBeside = false;
  float TipsBesideLeft = INFINITY;
  // A page's primary button: the toasts of the frame stack clear of it.
  void KeepClearOfToasts(ImVec2 min, ImVec2 max) { toastKeepClear_.emplace_back(min.x, min.y, max.x, max.y); }
  const std::vector<ImVec4>& ToastKeepClear() const { return toastKeepClear_; }
  void Icon(const theme::Icon& icon, ImVec2 center, float size, theme::Color c, float rotateDeg = 0,
            ImDrawList* dl = nullptr) const;
  void Spinner(ImVec2 center, float size, theme::Color c, ImDrawList* dl = nullptr);

  // A value kept under `key` that moves toward `target` over `ms` with `curve`.
  // A new key starts at `initial` when given (not NaN), else at the target.
  float Animate(std::string_view key, float target, int ms, theme::Easing curve = theme::Easing::EaseOut,
                float initial = NAN);
  // A boolean kept under `key` between frames (per-element local state).
  bool& Local(std::string_view key, bool initial = false);

  // An invisible button over `r`; reports hover, press and click.
  struct Hit {
    bool hovered = false, pressed = false, clicked = false, focused = false;
  };
  // A disabled button reports nothing and is recorded as disabled.
  Hit Button(std::string_view key, ImVec2 min, ImVec2 max, std::string_view tooltip = {}, bool enabled = true);
  // Amends the record of the element last drawn under `key` (no registry: nothing).
  ElementRecord* Recorded(std::string_view key);
  void NoteSlot(std::string_view name) {
    if (Registry) Registry->Slots.emplace_back(name);
  }

  double Now() const { return now_; }

  // ---- The window's keyboard ----
  // Every dialog, drawer and popover drawn in a frame holds the keyboard for
  // that frame (the modal shell does it for every dialog); an ImGui popup
  // that is open (a context menu, a select) holds it too. A view that takes
  // typed input outside ImGui (a terminal) offers a taker; the takers run at
  // the end of the frame, once every overlay of the frame was declared, with
  // `free` true only when nothing held the keyboard. So no key, text, paste
  // or wheel of a frame reaches a terminal behind an open dialog, however
  // and whenever the dialog was opened.
  void HoldKeyboard() { keyboardHeld_ = true; }
  // Held so far in this frame, or a popup is open.
  bool KeyboardHeld() const;
  void OfferKeyboard(std::function<void(bool free)> take) { keyboardTakers_.push_back(std::move(take)); }

 private:
  struct Tween {
    float from = 0, to = 0, value = 0;
    double start = 0;
    int ms = 0;
    theme::Easing curve = theme::Easing::EaseOut;
    double lastUsed = 0;
    bool init = false;
  };
  std::unordered_map<std::string, Tween> tweens_;
  std::unordered_map<std::string, bool> locals_;
  double now_ = 0;
  bool animating_ = false;
  double redrawAt_ = INFINITY;
  bool keyboardHeld_ = false;
  std::vector<std::function<void(bool)>> keyboardTakers_;
  std::vector<ImVec4> toastKeepClear_;
  // The tooltip areas the pointer rests on, and since when: this frame's and
  // the last frame's. One tooltip is shown per frame.
  struct restingTip {
    ImVec4 area;
    double since = 0;
  };
  std::vector<restingTip> tips_, lastTips_;
  bool tipShown_ = false;
};

}  // namespace workspace
