// The clipboard's file lists and pictures read from a real X server (Xvfb),
// offered by another client that owns the CLIPBOARD selection.
#include <gtest/gtest.h>

#if __has_include(<X11/Xlib.h>) && __has_include(<imgui.h>)

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/platform/clipboard.h"
#include "tests/integration/gui_shot.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Another program that copied files and a picture: it owns CLIPBOARD and
// answers TARGETS, "text/uri-list" and "image/png" until stopped.
class ClipboardOwner {
 public:
  ClipboardOwner(std::string uris, std::string png) : uris_(std::move(uris)), png_(std::move(png)) {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && XGetSelectionOwner(dpy_, clipboard_) == win_; }

 private:
  void serve() {
    const Atom targets = XInternAtom(dpy_, "TARGETS", False), uri = XInternAtom(dpy_, "text/uri-list", False),
               png = XInternAtom(dpy_, "image/png", False);
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& rq = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = rq.requestor;
        reply.selection = rq.selection;
        reply.target = rq.target;
        reply.property = rq.property;
        reply.time = rq.time;
        if (rq.target == targets) {
          long list[] = {long(targets), long(uri), long(png)};
          XChangeProperty(dpy_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 3);
        } else if (rq.target == uri || rq.target == png) {
          const std::string& d = rq.target == uri ? uris_ : png_;
          XChangeProperty(dpy_, rq.requestor, rq.property, rq.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(d.data()), int(d.size()));
        } else {
          reply.property = None;
        }
        XSendEvent(dpy_, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
      }
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, 20);
    }
  }

  std::string uris_, png_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(GuiClipboard, FileListsAndPicturesOfAnotherProgram) {
  const std::string err = guishot::EnsureDisplay();
  ASSERT_TRUE(err.empty()) << err;
  // A picture larger than one read of the property (256 KiB).
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(700 * 1024, 'x');
  ClipboardOwner owner("file:///tmp/a%20b.txt\r\nfile:///tmp/dir\r\n", png);
  ASSERT_TRUE(owner.ok()) << "could not own the clipboard";
  auto items = platform::ReadClipboardExtras(10000);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Mime, "text/uri-list");
  EXPECT_EQ(items[0].Data, "file:///tmp/a%20b.txt\r\nfile:///tmp/dir\r\n");
  EXPECT_EQ(items[1].Mime, "image/png");
  EXPECT_EQ(items[1].Data, png);
  // A picture over the limit is left out; the file list still comes.
  items = platform::ReadClipboardExtras(10000, 1024);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Mime, "text/uri-list");
}

// xclip holding `text` in CLIPBOARD: it serves `requests` transfers of the
// text (a large text in pieces, as every X program sends one) and exits.
class Xclip {
 public:
  Xclip(const testsupport::TempDir& dir, const std::string& text, int requests) {
    testsupport::WriteFile(dir / "clip.txt", text);
    proc_ = testsupport::Process({"/usr/bin/xclip", "-selection", "clipboard", "-quiet", "-loops",
                                  std::to_string(requests), (dir / "clip.txt").string()},
                                 dir / "xclip.log");
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return;
    const Atom clip = XInternAtom(dpy, "CLIPBOARD", False);
    for (int i = 0; i < 400 && !owns_; i++) {
      owns_ = XGetSelectionOwner(dpy, clip) != 0;
      if (!owns_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    XCloseDisplay(dpy);
  }
  bool owns() const { return owns_; }
  // True once xclip exited by itself within `wait`.
  bool exits(std::chrono::seconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (proc_.Running()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  testsupport::Process proc_;
  bool owns_ = false;
};

// About 10 MB in 102,000 lines, with characters of several bytes.
std::string bigText() {
  std::string text;
  for (int i = 0; i < 102000; i++) {
    text += "echo 行 " + std::to_string(i) + " ";
    text.append(88, char('a' + i % 26));
    text += "\n";
  }
  return text;
}

TEST(GuiClipboard, LargeTextOfAnotherProgramComesWholeInPieces) {
  const std::string err = guishot::EnsureDisplay();
  ASSERT_TRUE(err.empty()) << err;
  if (!std::filesystem::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed; run scripts/setup";
  testsupport::TempDir dir("velmora-clip");
  const std::string text = bigText();
  ASSERT_GT(text.size(), 10000000u);
  // One transfer of the text (xclip does not count the list of formats).
  Xclip owner(dir, text, 1);
  ASSERT_TRUE(owner.owns()) << testsupport::ReadFile(dir / "xclip.log");
  auto got = platform::ReadClipboard(false);
  ASSERT_EQ(got.Outcome, platform::ClipboardStatus::Ok);
  EXPECT_EQ(got.Text.size(), text.size());
  EXPECT_TRUE(got.Text == text);
  // The transfer ended as the owner expects: it is not left waiting.
  EXPECT_TRUE(owner.exits(std::chrono::seconds(30))) << "xclip is stuck mid-transfer";
}

TEST(GuiClipboard, TextOverTheBoundIsReadToItsEndAndRefused) {
  const std::string err = guishot::EnsureDisplay();
  ASSERT_TRUE(err.empty()) << err;
  if (!std::filesystem::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed; run scripts/setup";
  testsupport::TempDir dir("velmora-clip");
  Xclip owner(dir, bigText(), 1);
  ASSERT_TRUE(owner.owns()) << testsupport::ReadFile(dir / "xclip.log");
  auto got = platform::ReadClipboard(false, 1 << 20);
  EXPECT_EQ(got.Outcome, platform::ClipboardStatus::TooLarge);
  EXPECT_TRUE(got.Text.empty());
  EXPECT_TRUE(owner.exits(std::chrono::seconds(30))) << "xclip is stuck mid-transfer";
}

TEST(GuiClipboard, AnOwnerThatNeverAnswersEndsTheReadInTime) {
  const std::string err = guishot::EnsureDisplay();
  ASSERT_TRUE(err.empty()) << err;
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), win, CurrentTime);
  XSync(dpy, False);
  const auto start = std::chrono::steady_clock::now();
  auto got = platform::ReadClipboard(true, 1 << 20, 300, 5000);
  EXPECT_EQ(got.Outcome, platform::ClipboardStatus::NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  XCloseDisplay(dpy);
}

}  // namespace

#else

TEST(GuiClipboard, NeedsX11) { GTEST_SKIP() << "libX11 headers are not installed"; }

#endif
