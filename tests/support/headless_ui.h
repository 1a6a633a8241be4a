// Dear ImGui frames with no window and no GPU: a context of its own, the
// default font, and the element registry of the kit's Frame, so that a test
// draws views, reads back what was drawn (keys, boxes, states, dialogs in
// order) and drives them with the mouse and keys.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <imgui.h>

#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"

namespace testsupport {

class HeadlessUI {
 public:
  using DrawFn = std::function<void(workspace::Frame&)>;

  // `ownWindow`: the views are drawn in a full window of the UI's; a view
  // that opens its own (the main window's root view) is drawn without it, so
  // no window of the test's lies over it and takes the pointer.
  explicit HeadlessUI(float width = 1200, float height = 800, bool ownWindow = true)
      : w_(width), h_(height), ownWindow_(ownWindow) {
    prev_ = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.Fonts->AddFontDefault();
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    for (int k = 0; k < ImGuiKey_COUNT; k++) io.KeyMap[k] = 256 + k;
    frame.Registry = &registry;
  }
  ~HeadlessUI() {
    ImGui::DestroyContext(ctx_);
    ImGui::SetCurrentContext(prev_ == ctx_ ? nullptr : prev_);
  }
  HeadlessUI(const HeadlessUI&) = delete;
  HeadlessUI& operator=(const HeadlessUI&) = delete;

  // One frame: the full window the views draw in, then `draw`.
  void Frame(const DrawFn& draw) {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    now_ += 1.0 / 60;
    registry.Clear();
    ImGui::NewFrame();
    frame.Begin(w_, h_, now_);
    if (ownWindow_) workspace::beginFullWindow(frame, "headless-root");
    draw(frame);
    if (ownWindow_) workspace::endFullWindow();
    frame.End();
    ImGui::Render();
    for (int k = 0; k < ImGuiKey_COUNT; k++) io.KeysDown[256 + k] = false;
  }
  void Frames(int n, const DrawFn& draw) {
    for (int i = 0; i < n; i++) Frame(draw);
  }

  // Clicks the element drawn last under `key`: hover, press, release over
  // three frames. False when the element was not drawn or is disabled.
  bool Click(std::string_view key, const DrawFn& draw) {
    const auto* e = registry.Find(key);
    if (!e) return false;
    ClickAt(ImVec2((e->Min.x + e->Max.x) / 2, (e->Min.y + e->Max.y) / 2), draw);
    return true;
  }
  // Clicks at a point (the dimmed backdrop, for one) over three frames.
  void ClickAt(ImVec2 at, const DrawFn& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    Frame(draw);
    io.MouseDown[0] = true;
    Frame(draw);
    io.MouseDown[0] = false;
    Frame(draw);
  }
  // A key pressed during one frame.
  void Press(ImGuiKey key, const DrawFn& draw) {
    ImGui::GetIO().KeysDown[256 + key] = true;
    Frame(draw);
  }

  workspace::Frame frame;
  workspace::ElementRegistry registry;

 private:
  ImGuiContext* prev_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
  float w_, h_;
  bool ownWindow_;
  double now_ = 1;
};

}  // namespace testsupport
