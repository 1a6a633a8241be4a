// In-process desktop for GUI tests: a private Xvfb display, the SDL shell and a
// Controller over a data folder, a test script on its own thread that drives
// the Controller on the UI thread, and captures of the main window to PNG.
//
//   guishot::Run run = guishot::RunDesktop(dataDir, 1360, 840, [](guishot::Driver& d) {
//     d.OnUI([&](workspace::Controller& c) { c.SwitchHubSection(1); });
//     auto shot = d.Capture("keys-dark-1360");   // settles, then captures
//     ASSERT_TRUE(shot.ok) << shot.error;
//   });
//   ASSERT_TRUE(run.ok) << run.error;
//
// Only for files built with the desktop (guard them with
// __has_include(<imgui.h>) like the other GUI tests).
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "internal/core/context.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/shell/app.h"
#include "internal/ui/root/views.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "tests/integration/gui_cli.h"
#include "tests/support/peers.h"

namespace guishot {

namespace fs = std::filesystem;

inline std::string BinaryDir() { return guicli::BinaryDir(); }

// Where the running test's pictures are kept (under the build's screenshots/).
inline fs::path ShotDir() { return guicli::TestShotDir(); }

using guicli::EnsureDisplay;
using guicli::LogsOfPassingRun;

// A captured picture (pixels and pixel tests from guicli::Image), the file it
// was written to, or the reason it could not be taken.
struct Image : guicli::Image {
  bool ok = false;
  std::string error;
  std::string path;
};

class Driver {
 public:
  Driver(workspace::App& app, std::shared_ptr<workspace::Controller> c,
         const workspace::ElementRegistry* drawn = nullptr)
      : app_(app), c_(std::move(c)), drawn_(drawn) {}

  workspace::Controller& Ctrl() { return *c_; }
  workspace::App& App() { return app_; }

  // Runs fn on the UI thread and waits for it (at most a minute: a loop that
  // has already ended never runs it).
  void OnUI(const std::function<void(workspace::Controller&)>& fn) {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto st = std::make_shared<State>();
    auto c = c_;
    auto task = std::make_shared<std::function<void(workspace::Controller&)>>(fn);
    app_.Loop().Post([st, c, task] {
      (*task)(*c);
      if (c->Win) c->Win->Invalidate();
      std::lock_guard l(st->mu);
      st->done = true;
      st->cv.notify_all();
    });
    std::unique_lock l(st->mu);
    st->cv.wait_for(l, std::chrono::seconds(60), [&] { return st->done; });
  }

  // Polls `pred` on the UI thread until it holds or `timeout` passes.
  bool WaitUI(const std::function<bool(workspace::Controller&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      bool ok = false;
      OnUI([&](workspace::Controller& c) { ok = pred(c); });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The element the main window's last frame drew under `key`, with its box
  // in window coordinates; nothing when that frame did not draw it.
  std::optional<workspace::ElementRecord> Element(std::string_view key) {
    std::optional<workspace::ElementRecord> out;
    OnUI([&](workspace::Controller&) {
      if (drawn_ == nullptr) return;
      if (const auto* e = drawn_->Find(key)) out = *e;
    });
    return out;
  }

  // Draws a few frames so transitions settle (`settle`), then captures the
  // window and writes <name>.png into ShotDir().
  Image Capture(const std::string& name, std::chrono::milliseconds settle = std::chrono::milliseconds(700)) {
    Image img;
    auto first = captureOnce();
    if (!first) {
      img.error = first.error().Message();
      return img;
    }
    std::this_thread::sleep_for(settle);
    auto png = captureOnce();
    if (!png) {
      img.error = png.error().Message();
      return img;
    }
    std::error_code ec;
    fs::create_directories(ShotDir(), ec);
    img.path = (ShotDir() / (name + ".png")).string();
    {
      std::ofstream f(img.path, std::ios::binary | std::ios::trunc);
      f.write(png->data(), std::streamsize(png->size()));
      if (!f) {
        img.error = "write " + img.path;
        return img;
      }
    }
    int comp = 0;
    unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()), int(png->size()),
                                                &img.w, &img.h, &comp, 4);
    if (data == nullptr) {
      img.error = "decode the captured PNG";
      return img;
    }
    img.px.assign(data, data + std::size_t(img.w) * img.h * 4);
    stbi_image_free(data);
    img.ok = true;
    return img;
  }

 private:
  core::Result<std::string> captureOnce() {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<std::string>> got;
    std::shared_ptr<workspace::Window> win;
    OnUI([&](workspace::Controller& c) { win = c.Win; });
    if (!win) return core::Fail("no main window");
    win->CapturePNG([&](core::Result<std::string> r) {
      std::lock_guard l(mu);
      got = std::move(r);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return got.has_value(); })) {
      return core::Fail("capture timed out");
    }
    return std::move(*got);
  }

  workspace::App& app_;
  std::shared_ptr<workspace::Controller> c_;
  const workspace::ElementRegistry* drawn_ = nullptr;
};

struct Run {
  bool ok = false;
  std::string error;
};

// Runs the desktop over `dataDir` in a `width`×`height` main window, calls
// `setup` on the UI thread before the first frame (may be empty), then
// `script` on a thread of its own; returns once the script has ended and the
// desktop has been closed. Gtest assertions inside `script` work as usual
// (a fatal one only leaves the script).
inline Run RunDesktop(const std::string& dataDir, int width, int height, const std::function<void(Driver&)>& script,
                      const std::function<void(workspace::Controller&)>& setup = nullptr) {
  Run run;
  if (auto err = EnsureDisplay(); !err.empty()) {
    run.error = err;
    return run;
  }
  workspace::RegisterFonts();
  auto app = workspace::App::Create();
  if (!app) {
    run.error = "start the desktop shell: " + app.error().Message();
    return run;
  }
  auto ctrl = workspace::NewController(core::Context::Background(), dataDir);
  if (!ctrl) {
    run.error = "NewController: " + ctrl.error().Message();
    return run;
  }
  std::shared_ptr<workspace::Controller> c = *ctrl;
  workspace::InstallFeatures(*c);
  c->SkipWorkspaceSnapshots = true;
  std::thread scriptThread;
  std::string startErr;
  // What each frame of the main window drew (keys and boxes), kept until the
  // next frame begins; read on the UI thread.
  auto drawn = std::make_shared<workspace::ElementRegistry>();
  auto st = (*app)->Run([&] {
    workspace::WindowOptions wo;
    wo.Width = width;
    wo.Height = height;
    std::weak_ptr<workspace::Controller> weak = c;
    auto win = (*app)->CreateMainWindow(
        wo,
        [weak, drawn](workspace::Frame& f) {
          drawn->Clear();
          f.Registry = drawn.get();
          if (auto cc = weak.lock()) View(*cc, f);
        },
        [weak] {
          if (auto cc = weak.lock()) cc->Close();
        });
    if (!win) {
      startErr = "create window: " + win.error().Message();
      (*app)->Quit();
      return;
    }
    c->Win = *win;
    c->AttachToLoop((*app)->Loop());
    if (setup) setup(*c);
    scriptThread = std::thread([&] {
      Driver d(**app, c, drawn.get());
      script(d);
      (*app)->Quit();
    });
  });
  if (scriptThread.joinable()) scriptThread.join();
  c->Close();
  if (!startErr.empty()) {
    run.error = startErr;
    return run;
  }
  if (!st) {
    run.error = st.error().Message();
    return run;
  }
  run.ok = true;
  return run;
}

}  // namespace guishot
