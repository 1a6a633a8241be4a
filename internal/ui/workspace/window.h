// What the Controller needs of a top-level window; the SDL shell implements it.
#pragma once

#include <functional>
#include <string>

#include "internal/core/error.h"

namespace workspace {

class Window {
 public:
  virtual ~Window() = default;
  // Marks the content as changed so the next frame is drawn.
  virtual void Invalidate() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual bool Visible() const = 0;
  virtual bool Minimized() const = 0;
  virtual bool Destroyed() const = 0;
  virtual void Destroy() = 0;
  // The title bar's text, the native material ("" for none) and the
  // background colour ("#rrggbb", "#00000000" under a material). A window
  // without them ignores them.
  virtual void SetTitle(const std::string&) {}
  virtual void SetMaterial(const std::string&) {}
  virtual void SetBackgroundColor(const std::string&) {}
  // Asked when the user closes the window; a false answer keeps it open.
  // Without one the window closes.
  virtual void SetCloseRequest(std::function<bool()>) {}
  // Captures the next drawn frame as PNG bytes; `done` runs on the UI thread.
  virtual void CapturePNG(std::function<void(core::Result<std::string>)> done) = 0;
};

}  // namespace workspace
