#include "internal/ui/shell/input_slices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using workspace::InputSliceEnds;

SDL_Event key(Uint32 type, SDL_Scancode sc, Uint16 mod = KMOD_NONE, bool repeat = false) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = sc;
  e.key.keysym.mod = mod;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}
SDL_Event down(SDL_Scancode sc, Uint16 mod = KMOD_NONE) { return key(SDL_KEYDOWN, sc, mod); }
SDL_Event up(SDL_Scancode sc, Uint16 mod = KMOD_NONE) { return key(SDL_KEYUP, sc, mod); }
SDL_Event text(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", t);
  return e;
}
SDL_Event mouse(Uint32 type, int x = 10, int y = 10) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.x = x;
    e.motion.y = y;
  } else if (type == SDL_MOUSEWHEEL) {
    e.wheel.y = 1;
  } else {
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
  }
  return e;
}

TEST(InputSlices, EveryEventReachesAFrameInOrderAndNothingIsHidden) {
  struct Case {
    std::string name;
    std::vector<SDL_Event> events;
    std::vector<std::size_t> ends;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      // Different character keys typed quickly: their text, in one frame.
      {"typed word",
       {down(SDL_SCANCODE_A), text("a"), up(SDL_SCANCODE_A), down(SDL_SCANCODE_B), text("b"), up(SDL_SCANCODE_B)},
       {6}},
      // The same key twice: the second press is a frame of its own.
      {"double letter",
       {down(SDL_SCANCODE_A), text("a"), up(SDL_SCANCODE_A), down(SDL_SCANCODE_A), text("a"), up(SDL_SCANCODE_A)},
       {3, 6}},
      // Backspace after text edits what was typed; its release waits for
      // the frame after the one that saw it down.
      {"text then backspace",
       {down(SDL_SCANCODE_A), text("a"), up(SDL_SCANCODE_A), down(SDL_SCANCODE_BACKSPACE),
        up(SDL_SCANCODE_BACKSPACE), down(SDL_SCANCODE_B), text("b")},
       {3, 4, 7}},
      // A held arrow's repeats, each in a frame after the one before; the
      // release may share the last repeat's frame (a repeat changes nothing
      // the toolkit reads).
      {"arrow repeats",
       {down(SDL_SCANCODE_LEFT), key(SDL_KEYDOWN, SDL_SCANCODE_LEFT, KMOD_NONE, true),
        key(SDL_KEYDOWN, SDL_SCANCODE_LEFT, KMOD_NONE, true), up(SDL_SCANCODE_LEFT)},
       {1, 2, 4}},
      // A chord: Ctrl down, K down; K's release in the next frame.
      {"ctrl+k",
       {down(SDL_SCANCODE_LCTRL, KMOD_LCTRL), down(SDL_SCANCODE_K, KMOD_LCTRL), up(SDL_SCANCODE_K, KMOD_LCTRL),
        up(SDL_SCANCODE_LCTRL)},
       {2, 4}},
      // Ctrl let go before K, as a fast tool or hand does: K is seen with
      // Ctrl held; the releases follow in the next frame.
      {"ctrl released first",
       {down(SDL_SCANCODE_LCTRL, KMOD_LCTRL), down(SDL_SCANCODE_K, KMOD_LCTRL), up(SDL_SCANCODE_LCTRL),
        up(SDL_SCANCODE_K)},
       {2, 4}},
      {"ctrl+shift+a, modifiers let go first",
       {down(SDL_SCANCODE_LCTRL, KMOD_LCTRL), down(SDL_SCANCODE_LSHIFT, KMOD_LCTRL | KMOD_LSHIFT),
        down(SDL_SCANCODE_A, KMOD_LCTRL | KMOD_LSHIFT), up(SDL_SCANCODE_LSHIFT, KMOD_LCTRL), up(SDL_SCANCODE_LCTRL),
        up(SDL_SCANCODE_A)},
       {3, 6}},
      // Shift held over typed capitals changes no command: one frame.
      {"shifted typing",
       {down(SDL_SCANCODE_LSHIFT, KMOD_LSHIFT), down(SDL_SCANCODE_A, KMOD_LSHIFT), text("A"),
        up(SDL_SCANCODE_A, KMOD_LSHIFT), up(SDL_SCANCODE_LSHIFT)},
       {5}},
      // A click, then typing: the text reaches what the click focused, at
      // the place the click was made.
      {"click then type",
       {mouse(SDL_MOUSEMOTION, 5, 5), mouse(SDL_MOUSEBUTTONDOWN, 5, 5), mouse(SDL_MOUSEBUTTONUP, 5, 5),
        mouse(SDL_MOUSEMOTION, 300, 300), down(SDL_SCANCODE_X), text("x")},
       {2, 3, 6}},
      // Typing, then a click: the text belongs to the field that had focus.
      {"type then click",
       {down(SDL_SCANCODE_X), text("x"), up(SDL_SCANCODE_X), mouse(SDL_MOUSEBUTTONDOWN), mouse(SDL_MOUSEBUTTONUP)},
       {3, 4, 5}},
      // A wheel step is taken where it was made, before the pointer moves on.
      {"wheel then move", {mouse(SDL_MOUSEWHEEL), mouse(SDL_MOUSEMOTION, 50, 50), mouse(SDL_MOUSEWHEEL)}, {1, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(InputSliceEnds(c.events), c.ends) << c.name;
}

TEST(InputSlices, CommandKeysAreThoseThatDoNotType) {
  EXPECT_FALSE(workspace::IsCommandKey(down(SDL_SCANCODE_A).key));
  EXPECT_FALSE(workspace::IsCommandKey(down(SDL_SCANCODE_SLASH, KMOD_LSHIFT).key));
  EXPECT_FALSE(workspace::IsCommandKey(down(SDL_SCANCODE_KP_5).key));
  EXPECT_FALSE(workspace::IsCommandKey(down(SDL_SCANCODE_LCTRL, KMOD_LCTRL).key));
  EXPECT_TRUE(workspace::IsCommandKey(down(SDL_SCANCODE_A, KMOD_LCTRL).key));
  EXPECT_TRUE(workspace::IsCommandKey(down(SDL_SCANCODE_TAB).key));
  EXPECT_TRUE(workspace::IsCommandKey(down(SDL_SCANCODE_KP_ENTER).key));
  EXPECT_TRUE(workspace::IsCommandKey(down(SDL_SCANCODE_F5).key));
}

}  // namespace
