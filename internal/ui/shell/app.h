// The desktop shell: an SDL2 window with an OpenGL 3 context and Dear ImGui,
// FreeType-rasterised fonts, the icon atlas, and the main loop that drains
// the UI queue, draws the root view and captures frames to PNG.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/core/error.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/workspace/uiloop.h"
#include "internal/ui/workspace/window.h"

namespace workspace {

struct WindowOptions {
  std::string Title = "Velmora";
  int Width = 1360, Height = 840;
  int MinWidth = 390, MinHeight = 520;
  bool Hidden = false;
  // The file that remembers the window's geometry ("main-workspace");
  // empty: not remembered.
  std::string GeometryFile;
  // The pointer is ignored (screenshots take no input, and a pointer resting
  // over the window would draw a hover and its tooltip into them).
  bool IgnorePointer = false;
};

class App {
 public:
  // Initialises SDL video and the toolkit, then waits for Run.
  static core::Result<std::unique_ptr<App>> Create();
  ~App();

  UILoop& Loop() { return loop_; }

  // Creates the main window (UI thread). Fails when the window or its GL
  // context cannot be created.
  core::Result<std::shared_ptr<Window>> CreateMainWindow(const WindowOptions& opts, std::function<void(Frame&)> view,
                                                         std::function<void()> onClosed);
  // Opens a window beside the main one with its own GL and ImGui contexts
  // and font atlas (a pop-out); it is made at the start of the next loop
  // turn. `onClosed` runs once when it closes (by the user, after its close
  // request agreed, or by Destroy).
  std::shared_ptr<Window> OpenWindow(const WindowOptions& opts, std::function<void(Frame&)> view,
                                     std::function<void()> onClosed);
  // Runs until Quit or until no window remains. `ready` runs once on the UI
  // thread before the first frame.
  core::Status Run(std::function<void()> ready);
  // Ends the main loop (any thread).
  void Quit();
  // Runs `fn` on the UI thread once the main window's first frame is on the
  // screen (at the next loop turn when it already is): work start-up leaves
  // until then.
  void AfterFirstFrame(std::function<void()> fn);
  // The system's dark preference as far as it can be read here.
  bool SystemDark() const;
  // Frames the main window has put on the screen (UI thread). A frame whose
  // picture equals the one on the screen is not counted: it is not drawn.
  std::uint64_t FramesPresented() const;
  // For benchmarks: `fn` runs on the UI thread after each frame of the main
  // window with the time of the loop turn that drew it, from taking its
  // events through posted work to the end of the frame.
  void OnFrameDrawn(std::function<void(std::chrono::steady_clock::duration)> fn);

 private:
  App() = default;
  // Whether any of them drew.
  bool renderOthers(std::chrono::steady_clock::time_point start);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  UILoop loop_;
};

// Every non-Latin character the interface's own texts use; the first font
// atlas holds them so that no label waits for the full atlas.
const char* InterfaceCharacters();

}  // namespace workspace
