/*
 * Looks for a way to copy a changed rectangle of a window's back buffer to the screen, and yields
 * an object for it only when every check passes. The checks run from the GL renderer's name to the
 * X11 window to the GLX extension, and a failure at one of them gives null, which leaves the
 * caller to swap whole frames.
 */
#include "internal/ui/shell/partial_present.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <GL/gl.h>

#include <cstring>
#include <string_view>

namespace workspace {

namespace {

// Whether the space-separated extension list names `ext`.
bool listed(const char* list, std::string_view ext) {
  if (list == nullptr) return false;
  std::string_view all(list);
  for (std::size_t at = 0; at < all.size();) {
    // The last name has no space after it, so npos is cut to the list's length. Whole names are
    // compared, so a longer name that merely starts with ext does not match.
    const std::size_t end = std::min(all.find(' ', at), all.size());
    if (all.substr(at, end - at) == ext) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::unique_ptr<PartialPresent> PartialPresent::For(SDL_Window* win) {
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (renderer == nullptr ||
      (std::strstr(renderer, "llvmpipe") == nullptr && std::strstr(renderer, "softpipe") == nullptr))
    return nullptr;
  SDL_SysWMinfo info;
  // SDL reads this version to know the struct layout the caller was built with, so it must be set
  // before the call.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  using queryFn = const char* (*)(Display*, int);
  auto query = reinterpret_cast<queryFn>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
  auto copy = reinterpret_cast<copyFn>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  Display* display = info.info.x11.display;
  if (query == nullptr || copy == nullptr || display == nullptr) return nullptr;
  // A non-null address from GLX does not prove support, so the extension list decides.
  if (!listed(query(display, DefaultScreen(display)), "GLX_MESA_copy_sub_buffer")) return nullptr;
  return std::unique_ptr<PartialPresent>(new PartialPresent(copy, display, info.info.x11.window));
}

void PartialPresent::Present(int x, int y, int w, int h) const {
  if (w > 0 && h > 0) copy_(display_, drawable_, x, y, w, h);
}

}  // namespace workspace
