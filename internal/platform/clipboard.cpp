#include "internal/platform/clipboard.h"

#if defined(VELMORA_HAVE_X11)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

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
    // The offset counts 32-bit units of the property as the server holds it.
    offset += long(n * std::size_t(format / 8) / 4);
  }
  XDeleteProperty(dpy, win, prop);
  return out;
}

enum class Got { Ok, Refused, NoAnswer, TooLarge };

class Reader {
 public:
  // `stepMs` bounds each wait for the owner, `deadline` the whole read.
  Reader(Display* dpy, int stepMs, Clock::time_point deadline) : dpy_(dpy), stepMs_(stepMs), deadline_(deadline) {
    win_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    prop_ = XInternAtom(dpy, "VELMORA_CLIP", False);
    incr_ = XInternAtom(dpy, "INCR", False);
  }
  ~Reader() { XDestroyWindow(dpy_, win_); }

  // The selection converted to `target` into `out`. Data longer than
  // `maxBytes` is TooLarge: a transfer in pieces is still read to its end
  // (and dropped), since its owner waits for every piece to be taken.
  Got convert(Atom target, std::string* out, std::size_t maxBytes) {
    out->clear();
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!waitEvent(dpy_, win_, SelectionNotify, &ev, next())) return Got::NoAnswer;
    if (ev.xselection.property == None) return Got::Refused;
    Atom type = None;
    auto data = takeProperty(dpy_, win_, prop_, &type);
    if (!data) return Got::Refused;
    if (type != incr_) {
      if (data->size() > maxBytes) return Got::TooLarge;
      *out = std::move(*data);
      return Got::Ok;
    }
    // Large data comes in pieces: each new value of the property is the next
    // one (taking it asks for the one after), an empty one ends it.
    bool over = false;
    for (;;) {
      if (!waitEvent(dpy_, win_, PropertyNotify, &ev, next())) {
        out->clear();
        return Got::NoAnswer;
      }
      if (ev.xproperty.atom != prop_ || ev.xproperty.state != PropertyNewValue) continue;
      auto piece = takeProperty(dpy_, win_, prop_, &type);
      if (!piece) continue;  // a value already taken
      if (piece->empty()) break;
      if (over) continue;
      if (out->size() + piece->size() > maxBytes) {
        over = true;
        std::string().swap(*out);
        continue;
      }
      out->append(*piece);
    }
    return over ? Got::TooLarge : Got::Ok;
  }

  std::optional<std::string> convert(Atom target, std::size_t maxBytes) {
    std::string out;
    if (convert(target, &out, maxBytes) != Got::Ok) return std::nullopt;
    return out;
  }

  // The formats the owner offers; none when it does not say.
  std::vector<Atom> targets() {
    std::string raw;
    std::vector<Atom> out;
    if (convert(XInternAtom(dpy_, "TARGETS", False), &raw, 1 << 20) != Got::Ok) return out;
    for (std::size_t i = 0; i + sizeof(long) <= raw.size(); i += sizeof(long)) {
      long a = 0;
      std::memcpy(&a, raw.data() + i, sizeof a);
      out.push_back(Atom(a));
    }
    return out;
  }

 private:
  Clock::time_point next() const { return std::min(deadline_, Clock::now() + std::chrono::milliseconds(stepMs_)); }

  Display* dpy_;
  int stepMs_;
  Clock::time_point deadline_;
  Window win_;
  Atom clipboard_, prop_, incr_;
};

std::string latin1ToUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char ch : in) {
    if (ch < 0x80) {
      out += char(ch);
    } else {
      out += char(0xC0 | (ch >> 6));
      out += char(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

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

namespace {

// Opens the display and checks the owner: none when there is nothing to ask
// another program (with the reason in `outcome`).
Display* openForRead(ClipboardStatus* outcome) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    *outcome = ClipboardStatus::NoDisplay;
    return nullptr;
  }
  const Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False));
  // This program's own copies are read through the toolkit: its UI thread,
  // which would answer, may be the one waiting for this read.
  if (owner == None || ownedByThisProcess(dpy, owner)) {
    *outcome = owner == None ? ClipboardStatus::Empty : ClipboardStatus::OwnedHere;
    XCloseDisplay(dpy);
    return nullptr;
  }
  return dpy;
}

void readExtras(Display* dpy, Reader& r, const std::vector<Atom>& offered, std::size_t maxPicture,
                std::vector<ClipboardData>* out) {
  const Atom uriList = XInternAtom(dpy, "text/uri-list", False);
  const Atom png = XInternAtom(dpy, "image/png", False);
  bool hasURIs = false, hasPNG = false;
  for (Atom a : offered) {
    hasURIs = hasURIs || a == uriList;
    hasPNG = hasPNG || a == png;
  }
  if (hasURIs) {
    if (auto d = r.convert(uriList, 1 << 24); d && !d->empty()) out->push_back({"text/uri-list", std::move(*d)});
  }
  if (hasPNG) {
    if (auto d = r.convert(png, maxPicture); d && !d->empty()) out->push_back({"image/png", std::move(*d)});
  }
}

}  // namespace

std::vector<ClipboardData> ReadClipboardExtras(int timeoutMs, std::size_t maxBytes) {
  std::vector<ClipboardData> out;
  ClipboardStatus outcome;
  Display* dpy = openForRead(&outcome);
  if (dpy == nullptr) return out;
  {
    Reader r(dpy, timeoutMs, Clock::now() + std::chrono::milliseconds(timeoutMs));
    readExtras(dpy, r, r.targets(), maxBytes, &out);
  }
  XCloseDisplay(dpy);
  return out;
}

ClipboardContents ReadClipboard(bool withExtras, std::size_t maxText, int timeoutMs, int totalMs,
                                std::size_t maxPicture) {
  ClipboardContents out;
  Display* dpy = openForRead(&out.Outcome);
  if (dpy == nullptr) return out;
  {
    Reader r(dpy, timeoutMs, Clock::now() + std::chrono::milliseconds(totalMs));
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom plainUTF8 = XInternAtom(dpy, "text/plain;charset=utf-8", False);
    const std::vector<Atom> offered = r.targets();
    auto offers = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
    // An owner that does not list its formats is asked for UTF-8 text.
    Atom target = utf8;
    bool latin1 = false;
    if (!offered.empty() && !offers(utf8)) {
      if (offers(plainUTF8)) {
        target = plainUTF8;
      } else if (offers(XA_STRING)) {
        target = XA_STRING;
        latin1 = true;
      } else {
        target = None;
      }
    }
    Got got = Got::Refused;
    if (target != None) got = r.convert(target, &out.Text, maxText);
    if (latin1 && got == Got::Ok) out.Text = latin1ToUTF8(out.Text);
    switch (got) {
      case Got::Ok: out.Outcome = out.Text.empty() ? ClipboardStatus::Empty : ClipboardStatus::Ok; break;
      case Got::Refused: out.Outcome = ClipboardStatus::Empty; break;
      case Got::NoAnswer: out.Outcome = ClipboardStatus::NoAnswer; break;
      case Got::TooLarge: out.Outcome = ClipboardStatus::TooLarge; break;
    }
    if (withExtras && got != Got::NoAnswer && got != Got::TooLarge) {
      readExtras(dpy, r, offered, maxPicture, &out.Extras);
      if (out.Outcome == ClipboardStatus::Empty && !out.Extras.empty()) out.Outcome = ClipboardStatus::Ok;
    }
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace platform

#else

namespace platform {

std::vector<ClipboardData> ReadClipboardExtras(int, std::size_t) { return {}; }

ClipboardContents ReadClipboard(bool, std::size_t, int, int, std::size_t) {
  return {ClipboardStatus::NoDisplay, {}, {}};
}

}  // namespace platform

#endif
