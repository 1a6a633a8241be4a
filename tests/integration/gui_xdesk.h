// The desktop as a person has it: a window manager on the test's Xvfb
// display, the window moved and resized through it, keys and clicks made
// through the X server (XTEST, the path every input device takes), and the
// window read back from the server.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/ui/session/localshell.h"
#include "tests/integration/gui_shot.h"
#include "tests/support/peers.h"

namespace xdesk {

namespace fs = std::filesystem;

// Starts openbox on the test's display once per test process; an error text,
// empty on success.
inline std::string EnsureWindowManager() {
  if (auto err = guishot::EnsureDisplay(); !err.empty()) return err;
  static std::mutex mu;
  static guishot::LogsOfPassingRun logs;
  static std::unique_ptr<testsupport::Process> wm;
  std::lock_guard l(mu);
  if (wm && wm->Running()) return {};
  if (testsupport::RunCommand("command -v openbox >/dev/null && command -v xdotool >/dev/null && "
                              "command -v wmctrl >/dev/null") != 0)
    return "openbox, xdotool or wmctrl is not installed; run scripts/setup";
  fs::path log = fs::temp_directory_path() / ("velmora-openbox-" + std::to_string(getpid()) + ".log");
  logs.path = log;
  wm = std::make_unique<testsupport::Process>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, log);
  // The manager is up once it names itself on the root window.
  for (int i = 0; i < 400 && wm->Running(); i++) {
    std::string out;
    if (testsupport::RunCommand("wmctrl -m 2>/dev/null", &out) == 0 && out.find("Openbox") != std::string::npos)
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "openbox did not start (log in " + log.string() + ")";
}

// Runs an X command (xdotool, wmctrl) on the test's display; its output.
inline int X(const std::string& cmd, std::string* out = nullptr) { return testsupport::RunCommand(cmd, out); }

// The X window of this process titled `title` (0: none yet).
inline unsigned long WindowOf(const std::string& title) {
  std::string out;
  if (X("xdotool search --onlyvisible --pid " + std::to_string(getpid()) + " --name '^" + title + "$' 2>/dev/null", &out) != 0)
    return 0;
  // The newest window of that name (a closed desktop's may linger a moment).
  std::istringstream lines(out);
  unsigned long id = 0;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) id = std::strtoul(line.c_str(), nullptr, 10);
  return id;
}

// Gives the window the keyboard through the window manager, as a click on
// its frame would.
inline bool Activate(unsigned long win) {
  // On a busy machine the manager may take a while: ask again until the
  // window is the active one.
  for (int i = 0; i < 100; i++) {
    X("xdotool windowactivate --sync " + std::to_string(win) + " >/dev/null 2>&1");
    std::string out;
    if (X("xdotool getactivewindow", &out) == 0 && std::strtoul(out.c_str(), nullptr, 10) == win) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Moves the pointer to (x, y) of the window and clicks `button` there.
inline void ClickIn(unsigned long win, int x, int y, int button = 1) {
  X("xdotool mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y) +
    " click " + std::to_string(button));
}

// Presses a key chord such as "Return", "ctrl+shift+a" or "Tab".
inline void Key(const std::string& chord) { X("xdotool key --delay 30 " + chord); }

// Types `text` into whatever has the keyboard, `delayMs` between keys; a
// newline is the Return key.
inline void Type(const std::string& text, int delayMs = 12) {
  fs::path f = fs::temp_directory_path() / ("velmora-type-" + std::to_string(getpid()) + ".txt");
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', from), text.size());
    if (nl > from) {
      {
        std::ofstream out(f, std::ios::binary | std::ios::trunc);
        out << text.substr(from, nl - from);
      }
      X("xdotool type --delay " + std::to_string(delayMs) + " --file '" + f.string() + "'");
    }
    if (nl == text.size()) break;
    Key("Return");
    from = nl + 1;
  }
  fs::remove(f);
}

// The window as the X server shows it (read back from the server, not from
// the program's GL buffers); not ok when it cannot be read.
inline guishot::Image ScreenOfWindow(const std::string& title, const fs::path& out) {
  guishot::Image img;
  std::string tree;
  if (testsupport::RunCommand("xwininfo -root -tree", &tree) != 0) return img;
  std::istringstream lines(tree);
  int x = -1, y = -1, w = 0, h = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    // 0x... "Title": ("class" "class")  WxH+rx+ry  +X+Y: the size, then the place on the screen.
    const auto geo = line.rfind(')');
    if (geo != std::string::npos && std::sscanf(line.c_str() + geo + 1, " %dx%d%*d%*d +%d+%d", &w, &h, &x, &y) == 4)
      break;
    x = y = -1;
  }
  if (x < 0 || w <= 0) return img;
  if (testsupport::RunCommand("import -window root '" + out.string() + "'") != 0) return img;
  guicli::Image root = guicli::LoadPNG(out);
  if (root.w < x + w || root.h < y + h) return img;
  img.w = w;
  img.h = h;
  img.px.resize(std::size_t(w) * h * 4);
  for (int r = 0; r < h; r++)
    std::copy_n(&root.px[(std::size_t(y + r) * root.w + x) * 4], std::size_t(w) * 4, &img.px[std::size_t(r) * w * 4]);
  img.ok = true;
  return img;
}

// Pixels of [x0,x1)×[0,h) that differ between two pictures.
inline int Differing(const guishot::Image& a, const guishot::Image& b, int x0, int x1) {
  int n = 0;
  for (int y = 0; y < std::min(a.h, b.h); y++)
    for (int x = x0; x < std::min({x1, a.w, b.w}); x++) n += !a.Near(x, y, b.At(x, y), 2);
  return n;
}

// Frames put on the screen (read on the UI thread).
inline std::uint64_t framesShown(guishot::Driver& d) {
  std::uint64_t n = 0;
  d.OnUI([&](workspace::Controller&) { n = d.App().FramesPresented(); });
  return n;
}

// While it lives, local shells are a plain POSIX shell: the account's own
// bash start-up files may run tools that wait on locks of their own (a
// version manager's rehash lock left by a killed shell holds every new bash
// for a minute), which has nothing to do with what these tests look at.
class plainShell {
 public:
  plainShell() {
    if (const char* old = std::getenv("SHELL")) saved_ = old;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  ~plainShell() { saved_ ? (void)::setenv("SHELL", saved_->c_str(), 1) : (void)::unsetenv("SHELL"); }

 private:
  std::optional<std::string> saved_;
};

// Waits until half a second passes without a frame; the frames shown then.
inline std::uint64_t settleFrames(guishot::Driver& d) {
  std::uint64_t last = framesShown(d);
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t now = framesShown(d);
    if (now == last) break;
    last = now;
  }
  return last;
}

// A local shell tab in `dir`, once its shell has printed something; none
// when it did not open or print.
inline workspace::SessionTabPtr openShell(guishot::Driver& d, const std::filesystem::path& dir) {
  workspace::SessionTabPtr tab;
  d.OnUI([&](workspace::Controller& c) { tab = OpenLocalShellTab(c, dir.string()); });
  if (!tab || !tab->Term || !d.WaitUI([&](workspace::Controller&) { return !tab->Term->TextSnapshot().empty(); })) return nullptr;
  return tab;
}


// fcitx5 with its pinyin engine in a D-Bus session of its own, on the test's
// display, as a Chinese desktop has it. Construct it before the desktop:
// the window's toolkit finds the input method when it starts.
class InputMethod {
 public:
  InputMethod() : dir_(fs::temp_directory_path() / ("velmora-im-" + std::to_string(getpid()))) {
    if (auto err = EnsureWindowManager(); !err.empty()) {
      error_ = err;
      return;
    }
    if (X("command -v fcitx5 >/dev/null && command -v fcitx5-remote >/dev/null && command -v dbus-daemon "
          ">/dev/null && command -v gdbus >/dev/null") != 0) {
      error_ = "fcitx5, dbus-daemon or gdbus is not installed; run scripts/setup";
      return;
    }
    fs::create_directories(dir_ / "config" / "fcitx5");
    {
      std::ofstream profile(dir_ / "config" / "fcitx5" / "profile", std::ios::trunc);
      profile << "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                 "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                 "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n[GroupOrder]\n0=Default\n";
    }
    std::string out;
    if (X("dbus-daemon --session --fork --print-address=1 --print-pid=1", &out) != 0) {
      error_ = "dbus-daemon: " + out;
      return;
    }
    std::istringstream lines(out);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    busPid_ = pid_t(std::atoi(pid.c_str()));
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "SDL_IM_MODULE", "XMODIFIERS"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("SDL_IM_MODULE", "fcitx", 1);
    ::setenv("XMODIFIERS", "@im=fcitx", 1);
    // Rarely a fresh fcitx5 never takes the name SDL asks on (below): it is
    // started again then, a few times at most.
    for (int start = 0; start < 3; start++) {
      error_ = startEngine();
      if (error_.empty()) return;
      im_->Stop();
      im_.reset();
      if (start < 2) std::fprintf(stderr, "starting fcitx5 again: %s\n", error_.c_str());
    }
  }
  ~InputMethod() {
    if (im_) im_->Stop();
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    for (const auto& [name, value] : saved_) value ? (void)::setenv(name.c_str(), value->c_str(), 1)
                                                   : (void)::unsetenv(name.c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Error() const { return error_; }
  // What fcitx5-remote last said (0: no input context has the keyboard,
  // 1: off, 2: on) and the end of the input method's log.
  std::string State() const {
    std::string log, contexts;
    X("tail -n 15 '" + (dir_ / "fcitx5.log").string() + "'", &log);
    X("gdbus call --session --dest org.fcitx.Fcitx5 --object-path /controller --method "
      "org.fcitx.Fcitx.Controller1.DebugInfo 2>&1",
      &contexts);
    return "fcitx5-remote: " + lastState_ + "\ninput contexts: " + contexts + "\n" + log;
  }
  // Turns the input method on (pinyin composes) or off (keys type as they
  // are) for the window with the keyboard, with its own key (Ctrl+Space) as
  // a person does. False when the input method never took the key: SDL
  // makes the window's input context once, at start, and gives up on it
  // when the bus answers in more than 300 ms (a busy machine); the keys then
  // reach the window as they are.
  bool On() { return turn("2"); }
  bool Off() { return turn("1"); }

 private:
  // Starts fcitx5 and waits until windows can get input contexts from it;
  // an error text, empty on success.
  std::string startEngine() {
    std::string out;
    im_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"/usr/bin/env", "HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                 "XDG_DATA_HOME=" + (dir_ / "data").string(), "/usr/bin/fcitx5",
                                 "--disable=wayland,waylandim,notificationitem,kimpanel,cloudpinyin", "-r"},
        dir_ / "fcitx5.log");
    // Up once it answers on the bus with the pinyin engine loaded.
    bool up = false;
    for (int i = 0; i < 600 && !up; i++) {
      if (X("fcitx5-remote -n 2>/dev/null", &out) == 0 && !out.empty()) {
        std::ifstream log(dir_ / "fcitx5.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        up = text.find("Loaded addon pinyin") != std::string::npos;
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) return "fcitx5 did not start: " + State();
    // SDL asks for the window's input context once, when the window starts,
    // on the name below, and gives up when the answer takes more than 300 ms.
    // fcitx5 goes on loading for a while after its engine is in, and on a
    // busy machine that alone can take longer: wait (a while at most) until
    // three asks in a row are answered quickly, and let the asks go again.
    int quick = 0;
    bool answered = false;
    for (int i = 0; i < 100 && quick < 3; i++) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool made =
          X("gdbus call --session --timeout 5 --dest org.freedesktop.portal.Fcitx --object-path "
            "/org/freedesktop/portal/inputmethod --method org.fcitx.Fcitx.InputMethod1.CreateInputContext "
            "\"[('program', 'velmora-test')]\" 2>&1",
            &out) == 0;
      const auto took = std::chrono::steady_clock::now() - t0;
      const auto at = out.find("'/org/freedesktop/portal/inputcontext/");
      if (made && at != std::string::npos) {
        answered = true;
        const std::string ic = out.substr(at + 1, out.find('\'', at + 1) - at - 1);
        X("gdbus call --session --dest org.freedesktop.portal.Fcitx --object-path " + ic +
          " --method org.fcitx.Fcitx.InputContext1.DestroyIC >/dev/null 2>&1");
      }
      // The gdbus process itself takes part of that time.
      quick = made && took < std::chrono::milliseconds(150) ? quick + 1 : 0;
      if (quick < 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answered) return "fcitx5 makes no input contexts: " + out + State();
    return {};
  }

  // Presses the input method's key until it reports the state.
  bool turn(const char* state) {
    std::string& out = lastState_;
    for (int press = 0; press < 3; press++) {
      if (X("fcitx5-remote", &out) == 0 && out.starts_with(state)) return true;
      Key("ctrl+space");
      for (int i = 0; i < 100; i++) {
        if (X("fcitx5-remote", &out) == 0 && out.starts_with(state)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  }

  fs::path dir_;
  std::string error_, address_, lastState_;
  pid_t busPid_ = -1;
  std::unique_ptr<testsupport::Process> im_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace xdesk
