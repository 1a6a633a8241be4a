#include "internal/ui/shell/x11_errors.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace workspace {

namespace {

std::atomic<bool> g_errorSeen{false};

int onXError(Display* display, XErrorEvent* e) {
  g_errorSeen = true;
  // One line for each kind of error (its code and the request it answered):
  // a refused request repeated every frame would otherwise fill the stream.
  static std::mutex mu;
  static std::set<std::pair<int, int>> said;
  {
    std::lock_guard l(mu);
    if (!said.insert({e->error_code, e->request_code}).second) return 0;
  }
  char text[160] = {0};
  XGetErrorText(display, e->error_code, text, sizeof text - 1);
  std::fprintf(stderr, "velmora: the X server refused a request (%s; request %d.%d); the window goes on\n", text,
               int(e->request_code), int(e->minor_code));
  return 0;
}

}  // namespace

void InstallXErrorHandler() { XSetErrorHandler(onXError); }

bool TakeXError() { return g_errorSeen.exchange(false); }

}  // namespace workspace
