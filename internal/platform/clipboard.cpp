#include "internal/platform/clipboard.h"

#if defined(VELMORA_HAVE_X11)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for an event of `type` on `win` until `deadline`.
bool waitEvent(Display* dpy, Window win, int type, XEvent* ev, Clock::time_point deadline) {
  for (;;) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, ev);
      if (ev->type == type && ev->xany.window == win) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    if (::poll(&pfd, 1, int(left)) < 0) return false;
  }
}

// Reads and deletes the property; none when it is missing.
std::optional<std::string> takeProperty(Display* dpy, Window win, Atom prop, Atom* type) {
  std::string out;
  long offset = 0;
  for (;;) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, prop, offset, 1 << 16, False, AnyPropertyType, &actual, &format, &n, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    if (actual == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    *type = actual;
    // Format-32 items are longs in memory.
    const std::size_t unit = format == 32 ? sizeof(long) : std::size_t(format / 8);
    out.append(reinterpret_cast<const char*>(data), n * unit);
    XFree(data);
    if (after == 0) break;
    offset += long(n * unit / 4);
  }
  XDeleteProperty(dpy, win, prop);
  return out;
}

class Reader {
 public:
  Reader(Display* dpy, Clock::time_point deadline, std::size_t maxBytes)
      : dpy_(dpy), deadline_(deadline), maxBytes_(maxBytes) {
    win_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    prop_ = XInternAtom(dpy, "VELMORA_CLIP", False);
    incr_ = XInternAtom(dpy, "INCR", False);
  }
  ~Reader() { XDestroyWindow(dpy_, win_); }

  // The selection converted to `target`; none when refused or too slow.
  std::optional<std::string> convert(Atom target) {
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!waitEvent(dpy_, win_, SelectionNotify, &ev, deadline_) || ev.xselection.property == None) return std::nullopt;
    Atom type = None;
    auto data = takeProperty(dpy_, win_, prop_, &type);
    if (!data || type != incr_) return data;
    // Large data comes in pieces: each new value of the property is the next
    // one, an empty one ends it.
    std::string whole;
    for (;;) {
      if (!waitEvent(dpy_, win_, PropertyNotify, &ev, deadline_)) return std::nullopt;
      if (ev.xproperty.atom != prop_ || ev.xproperty.state != PropertyNewValue) continue;
      auto piece = takeProperty(dpy_, win_, prop_, &type);
      if (!piece) return std::nullopt;
      if (piece->empty()) return whole;
      whole += *piece;
      if (whole.size() > maxBytes_) return std::nullopt;
    }
  }

  std::vector<Atom> targets() {
    auto raw = convert(XInternAtom(dpy_, "TARGETS", False));
    std::vector<Atom> out;
    if (!raw) return out;
    for (std::size_t i = 0; i + sizeof(long) <= raw->size(); i += sizeof(long)) {
      long a = 0;
      std::memcpy(&a, raw->data() + i, sizeof a);
      out.push_back(Atom(a));
    }
    return out;
  }

 private:
  Display* dpy_;
  Window win_;
  Clock::time_point deadline_;
  std::size_t maxBytes_;
  Atom clipboard_, prop_, incr_;
};

bool ownedByThisProcess(Display* dpy, Window owner) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool mine = false;
  if (XGetWindowProperty(dpy, owner, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &n, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && n == 1) mine = *reinterpret_cast<const long*>(data) == long(::getpid());
    XFree(data);
  }
  return mine;
}

}  // namespace

std::vector<ClipboardData> ReadClipboardExtras(int timeoutMs, std::size_t maxBytes) {
  std::vector<ClipboardData> out;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return out;
  // This program's own copies are plain text, and its UI thread (which
  // would answer) is the one asking: nothing to read.
  const Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False));
  if (owner == None || ownedByThisProcess(dpy, owner)) {
    XCloseDisplay(dpy);
    return out;
  }
  {
    Reader r(dpy, Clock::now() + std::chrono::milliseconds(timeoutMs), maxBytes);
    const Atom uriList = XInternAtom(dpy, "text/uri-list", False);
    const Atom png = XInternAtom(dpy, "image/png", False);
    bool hasURIs = false, hasPNG = false;
    for (Atom a : r.targets()) {
      hasURIs = hasURIs || a == uriList;
      hasPNG = hasPNG || a == png;
    }
    if (hasURIs) {
      if (auto d = r.convert(uriList); d && !d->empty()) out.push_back({"text/uri-list", std::move(*d)});
    }
    if (hasPNG) {
      if (auto d = r.convert(png); d && !d->empty() && d->size() <= maxBytes)
        out.push_back({"image/png", std::move(*d)});
    }
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace platform

#else

namespace platform {

std::vector<ClipboardData> ReadClipboardExtras(int, std::size_t) { return {}; }

}  // namespace platform

#endif
