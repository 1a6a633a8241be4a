// Keys, text and clicks put into the real window as SDL events (the path a
// person's input takes), the frames the window has drawn, and a session tab
// connected to a real sshd, for the GUI tests under Xvfb.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/vault.h"
#include "tests/integration/gui_shot.h"
#include "tests/support/peers.h"

namespace guiinput {

using namespace std::chrono_literals;
using workspace::Controller;

// The frames the window has drawn (read on the UI thread, where the main
// window's ImGui context is current).
inline int framesDrawn(guishot::Driver& d) {
  int n = 0;
  d.OnUI([&](Controller&) { n = ImGui::GetFrameCount(); });
  return n;
}

// Waits until the window has drawn `count` more frames.
inline void waitFrames(guishot::Driver& d, int count) {
  const int until = framesDrawn(d) + count;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (framesDrawn(d) < until && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

inline void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

// Types `text` as the keyboard does: text input events of up to 31 bytes.
inline void typeText(guishot::Driver& d, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); i += 31) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    const std::string part = text.substr(i, 31);
    std::snprintf(e.text.text, sizeof e.text.text, "%s", part.c_str());
    push(e);
  }
  waitFrames(d, 2);
}

// The key that holds each modifier, as the keyboard sends it.
inline const std::vector<std::pair<Uint16, SDL_Scancode>>& modifierKeys() {
  static const std::vector<std::pair<Uint16, SDL_Scancode>> keys = {{KMOD_CTRL, SDL_SCANCODE_LCTRL},
                                                                    {KMOD_SHIFT, SDL_SCANCODE_LSHIFT},
                                                                    {KMOD_ALT, SDL_SCANCODE_LALT},
                                                                    {KMOD_GUI, SDL_SCANCODE_LGUI}};
  return keys;
}

inline void pushKey(guishot::Driver& d, Uint32 type, SDL_Scancode sc, Uint16 mod) {
  SDL_Event e{};
  e.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  e.key.keysym.mod = mod;
  // The toolkit reads the modifiers from SDL's keyboard state when it takes
  // a key event, and an event pushed by hand does not change that state: it
  // is set to what the keyboard holds once this event is taken.
  SDL_SetModState(static_cast<SDL_Keymod>(mod));
  push(e);
  waitFrames(d, 2);
}

// A key held down for two frames of the window, then released; `mod`: the
// modifier keys held with it. The modifiers go down before the key and up
// after it, as a person presses them: a modifier left held would make every
// field drop the text typed next, as fields do under a held Ctrl.
inline void pressKey(guishot::Driver& d, SDL_Scancode sc, Uint16 mod = KMOD_NONE) {
  Uint16 held = KMOD_NONE;
  for (const auto& [bits, key] : modifierKeys()) {
    if ((mod & bits) == 0) continue;
    held = Uint16(held | (mod & bits));
    pushKey(d, SDL_KEYDOWN, key, held);
  }
  pushKey(d, SDL_KEYDOWN, sc, held);
  pushKey(d, SDL_KEYUP, sc, held);
  for (auto it = modifierKeys().rbegin(); it != modifierKeys().rend(); ++it) {
    if ((mod & it->first) == 0) continue;
    held = Uint16(held & ~(mod & it->first));
    pushKey(d, SDL_KEYUP, it->second, held);
  }
}

// A click of `button` at (x, y) of the window, as the mouse gives it: the
// pointer moves there (the toolkit reads where the pointer is, not motion
// events), then the button goes down and up.
inline void clickAt(guishot::Driver& d, int x, int y, Uint8 button) {
  d.OnUI([&](workspace::Controller&) {
    if (SDL_Window* w = SDL_GL_GetCurrentWindow()) SDL_WarpMouseInWindow(w, x, y);
  });
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;  // wakes the window for a frame
  e.motion.x = x;
  e.motion.y = y;
  push(e);
  // The button goes down only once a frame has seen the pointer there: on a
  // busy display the move can take longer than a frame or two.
  const bool there = d.WaitUI([&](workspace::Controller&) {
    const ImVec2 at = ImGui::GetIO().MousePos;
    return int(at.x) == x && int(at.y) == y;
  });
  ASSERT_TRUE(there) << "the pointer did not reach " << x << "," << y;
  waitFrames(d, 1);
  e = SDL_Event{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = button;
  e.button.state = SDL_PRESSED;
  e.button.clicks = 1;
  e.button.x = x;
  e.button.y = y;
  push(e);
  waitFrames(d, 2);
  e.type = SDL_MOUSEBUTTONUP;
  e.button.state = SDL_RELEASED;
  push(e);
  waitFrames(d, 2);
}

// A left click in the middle of the element the last frame drew under
// `key`; false (with a failure recorded) when it was not drawn or is
// disabled.
inline bool click(guishot::Driver& d, std::string_view key) {
  auto e = d.Element(key);
  if (!e || e->Disabled) {
    ADD_FAILURE() << "no enabled element " << key << " to click";
    return false;
  }
  clickAt(d, int((e->Min.x + e->Max.x) / 2), int((e->Min.y + e->Max.y) / 2), SDL_BUTTON_LEFT);
  return true;
}

// Waits until the window draws the element `key` (enabled).
inline bool waitElement(guishot::Driver& d, std::string_view key, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto e = d.Element(key); e && !e->Disabled) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline void typeLine(guishot::Driver& d, const std::string& line) {
  typeText(d, line);
  pressKey(d, SDL_SCANCODE_RETURN);
}

inline bool waitForFile(const std::string& path, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  return std::filesystem::exists(path);
}

// A saved host for `peer`, connected in a tab of the main window; null (with
// a failure recorded) when it did not connect.
inline workspace::SessionTabPtr connectTab(guishot::Driver& d, testsupport::SshdPeer& peer) {
  workspace::SessionTabPtr tab;
  d.OnUI([&](Controller& c) {
    core::Connection conn;
    conn.Name = "focus-peer";
    conn.Host = peer.host();
    conn.Port = peer.port();
    conn.Username = testsupport::kUser1;
    conn.AuthType = std::string(core::AuthPassword);
    const std::string pw = testsupport::kUser1Password;
    auto saved = c.Store->SaveConnectionWithCredentials(
        core::Context::Background(), c.Vault.get(),
        {reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()}, conn, {});
    if (!saved) {
      ADD_FAILURE() << saved.error().Message();
      return;
    }
    c.LoadCatalogNow(core::Context::Background());
    tab = workspace::connectSSH(c, *saved, false);
  });
  if (!tab) return nullptr;
  const bool settled = d.WaitUI(
      [&](Controller& c) {
        auto& gate = *workspace::connectState(c).Gate;
        if (gate.PendingHostKey) gate.answerHostKey(ssh::kHostKeyAcceptAndSave);
        return tab->State != workspace::SessionState::Connecting;
      },
      90s);
  bool connected = false;
  d.OnUI([&](Controller&) { connected = tab->State == workspace::SessionState::Connected && tab->Term; });
  if (!settled || !connected) {
    ADD_FAILURE() << "the tab did not connect: " << tab->ErrorMsg;
    return nullptr;
  }
  return tab;
}

}  // namespace guiinput
