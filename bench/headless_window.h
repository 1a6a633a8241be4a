// A window without a GPU for benchmarks of the interface thread: an ImGui
// context with the default font, drawn at 1360×840 at 60 frames a second.
#pragma once

#include <imgui.h>

#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"

namespace benchsupport {

struct Window {
  ImGuiContext* ctx = ImGui::CreateContext();
  workspace::Frame frame;
  double now = 1;
  Window() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1360, 840);
    io.Fonts->AddFontDefault();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~Window() { ImGui::DestroyContext(ctx); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // One frame of the whole window drawn by `fn`.
  template <class Fn>
  void Draw(Fn&& fn) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    now += 1.0 / 60;
    ImGui::NewFrame();
    frame.Begin(1360, 840, now);
    workspace::beginFullWindow(frame, "bench-root");
    fn(frame);
    workspace::endFullWindow();
    frame.End();
    ImGui::Render();
  }
};

}  // namespace benchsupport
