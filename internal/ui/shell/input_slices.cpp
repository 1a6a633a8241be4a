#include "internal/ui/shell/input_slices.h"

#include <algorithm>

namespace workspace {

bool IsCommandKey(const SDL_KeyboardEvent& key) {
  const SDL_Scancode sc = key.keysym.scancode;
  // Modifiers alone change no text and command nothing by themselves.
  if (sc >= SDL_SCANCODE_LCTRL && sc <= SDL_SCANCODE_RGUI) return false;
  if ((key.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) != 0) return true;
  // Letters, digits and the punctuation keys of the main block type text.
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_0) return false;
  if (sc == SDL_SCANCODE_SPACE || (sc >= SDL_SCANCODE_MINUS && sc <= SDL_SCANCODE_SLASH)) return false;
  if (sc == SDL_SCANCODE_NONUSBACKSLASH) return false;
  // The keypad's digits and operators type text too (Enter does not).
  if (sc >= SDL_SCANCODE_KP_DIVIDE && sc <= SDL_SCANCODE_KP_PERIOD && sc != SDL_SCANCODE_KP_ENTER) return false;
  return true;
}

namespace {

struct slice {
  // Keys that went down or up in this frame, and whether each may still go
  // up in it (a plain character key that went down here).
  std::vector<std::pair<SDL_Scancode, bool>> keys;
  bool text = false, command = false, button = false, wheel = false;

  bool empty() const { return keys.empty() && !text && !command && !button && !wheel; }
  // Whether `e` must wait for the next frame.
  bool closedTo(const SDL_Event& e) const {
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        if (button) return true;
        const SDL_Scancode sc = e.key.keysym.scancode;
        // A chord is read with the modifiers held as its key went down: a
        // modifier let go (or pressed) after it waits for the next frame.
        if (command && sc >= SDL_SCANCODE_LCTRL && sc <= SDL_SCANCODE_RGUI) return true;
        const bool change = e.type == SDL_KEYUP || e.key.repeat == 0;
        if (change) {
          auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == sc; });
          if (it != keys.end() && !(e.type == SDL_KEYUP && it->second)) return true;
        }
        if (e.type == SDL_KEYDOWN && IsCommandKey(e.key) && (text || command)) return true;
        return false;
      }
      case SDL_TEXTINPUT:
      case SDL_TEXTEDITING:
      case SDL_TEXTEDITING_EXT: return button || command;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: return button || text || command || !keys.empty();
      case SDL_MOUSEMOTION: return button || wheel;
      case SDL_MOUSEWHEEL: return button;
      default: return false;
    }
  }
  void take(const SDL_Event& e) {
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const SDL_Scancode sc = e.key.keysym.scancode;
        const bool change = e.type == SDL_KEYUP || e.key.repeat == 0;
        const bool commandKey = e.type == SDL_KEYDOWN && IsCommandKey(e.key);
        if (commandKey) command = true;
        if (!change) return;
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == sc; });
        if (it == keys.end()) {
          keys.emplace_back(sc, e.type == SDL_KEYDOWN && !commandKey);
        } else {
          it->second = false;  // down and up here: no more changes of it in this frame
        }
        return;
      }
      case SDL_TEXTINPUT:
      case SDL_TEXTEDITING:
      case SDL_TEXTEDITING_EXT: text = true; return;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: button = true; return;
      case SDL_MOUSEWHEEL: wheel = true; return;
      default: return;
    }
  }
};

}  // namespace

std::vector<std::size_t> InputSliceEnds(const std::vector<SDL_Event>& events) {
  std::vector<std::size_t> ends;
  slice s;
  for (std::size_t i = 0; i < events.size(); i++) {
    if (!s.empty() && s.closedTo(events[i])) {
      ends.push_back(i);
      s = slice{};
    }
    s.take(events[i]);
  }
  if (!events.empty()) ends.push_back(events.size());
  return ends;
}

}  // namespace workspace
