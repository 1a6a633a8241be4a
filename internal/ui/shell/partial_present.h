// Putting up only the changed part of a window's picture.
#pragma once

#include <memory>

struct SDL_Window;

namespace workspace {

// Where GL draws on the CPU (a software renderer) and the window system can
// copy part of a window's back buffer to the screen (GLX_MESA_copy_sub_buffer),
// a frame that changed a rectangle puts up that rectangle only, instead of
// swapping the whole window: the back buffer keeps its picture, so the next
// frame changes only what differs. With a GPU, or elsewhere, there is none
// and frames are swapped whole.
class PartialPresent {
 public:
  // For the window whose GL context is current; none where it does not apply.
  static std::unique_ptr<PartialPresent> For(SDL_Window* win);
  // Puts up the rectangle of the back buffer (GL coordinates: x and y from
  // the bottom left corner, in pixels).
  void Present(int x, int y, int w, int h) const;

 private:
  using copyFn = void (*)(void* display, unsigned long drawable, int x, int y, int w, int h);
  PartialPresent(copyFn copy, void* display, unsigned long drawable)
      : copy_(copy), display_(display), drawable_(drawable) {}
  copyFn copy_;
  void* display_;
  unsigned long drawable_;
};

}  // namespace workspace
