#include "internal/ui/shell/startup.h"

#include "internal/ui/chrome/systray.h"
#include "internal/ui/shell/appassets.h"
#include "internal/ui/shell/popout.h"

#include <imgui.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/appearance.h"
#include "internal/platform/folders.h"
#include "internal/platform/msgbox.h"
#include "internal/platform/single_instance.h"
#include "internal/platform/urlscheme.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/shell/app.h"
#include "internal/ui/root/views.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/session/restore.h"
#include "internal/ui/scenes/scene_run.h"
#include "internal/ui/scenes/smoke.h"

namespace workspace {

namespace {

// One line on standard error with the date-and-time prefix.
void logLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

struct OptionSpec {
  const char* name;
  bool isSwitch;
  const char* help;
};

std::string sceneHelp() {
  std::string s = "Scene for --smoke-shot (";
  const auto& scenes = SmokeScenes();
  for (std::size_t i = 0; i < scenes.size(); i++) s += (i ? " | " : "") + scenes[i];
  return s + ")";
}

const std::vector<OptionSpec>& optionSpecs() {
  static const std::string scene = sceneHelp();
  static const std::vector<OptionSpec> specs = {
      {"data-dir", false, "Custom directory for velmora.db and device KEK"},
      {"local-shell", true, "Automatically open a local shell tab on launch"},
      {"smoke-scene", false, scene.c_str()},
      {"smoke-shot", false, "Capture production app window PNG for verification and exit"},
      {"smoke-size", false, "Smoke window size in DIPs (WIDTHxHEIGHT)"},
  };
  return specs;
}

FirstFrameObserver& firstFrameObserver() {
  static FirstFrameObserver fn;
  return fn;
}

FrameTimeObserver& frameTimeObserver() {
  static FrameTimeObserver fn;
  return fn;
}

}  // namespace

void ObserveFirstFrame(FirstFrameObserver fn) { firstFrameObserver() = std::move(fn); }
void ObserveFrameTimes(FrameTimeObserver fn) { frameTimeObserver() = std::move(fn); }

std::string DesktopUsage() {
  std::string s = "Usage of velmora:\n";
  for (const auto& o : optionSpecs()) {
    s += "  -" + std::string(o.name) + (o.isSwitch ? "" : " string") + "\n    \t" + o.help;
    if (std::string_view(o.name) == "smoke-scene") s += " (default \"default\")";
    if (std::string_view(o.name) == "smoke-size") s += " (default \"1360x840\")";
    s += "\n";
  }
  return s;
}

int ParseDesktopOptions(const std::vector<std::string>& args, DesktopOptions* out) {
  auto bad = [](const std::string& msg) {
    std::fprintf(stderr, "%s\n%s", msg.c_str(), DesktopUsage().c_str());
    return 2;
  };
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      out->Positional.insert(out->Positional.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out->Positional.insert(out->Positional.end(), args.begin() + long(i), args.end());
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name == "h" || name == "help") {
      std::fputs(DesktopUsage().c_str(), stderr);
      return -1;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = nullptr;
    for (const auto& o : optionSpecs()) {
      if (name == o.name) spec = &o;
    }
    if (spec == nullptr) return bad("flag provided but not defined: -" + name);
    if (spec->isSwitch) {
      bool on = true;
      if (value) {
        if (*value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" || *value == "True")
          on = true;
        else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                 *value == "False")
          on = false;
        else
          return bad("invalid boolean value \"" + *value + "\" for -" + name);
      }
      out->LocalShell = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "data-dir")
      out->DataDir = *value;
    else if (name == "smoke-shot")
      out->SmokeShot = *value;
    else if (name == "smoke-scene")
      out->SmokeScene = *value;
    else if (name == "smoke-size")
      out->SmokeSize = *value;
  }
  return 0;
}

std::string resolveDataDir(const std::string& option) { return platform::ResolveDataDir(option); }

bool ArgsAskLocalShell(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--local-shell" || a == "-local-shell" || a == "--local-shell=true") return true;
  }
  return false;
}

namespace {

// The window of a start-up that failed: what failed, in the window's own
// palette and faces, and the way out.
void renderStartupFailure(Frame& f, const std::string& message, bool dark, const std::function<void()>& quit) {
  const theme::Palette p =
      theme::ApplyPaletteWithFontFamily(f, theme::kDefaultUIStack, dark ? theme::DarkPalette() : theme::LightPalette());
  beginFullWindow(f, "startup-failure");
  ImDrawList* dl = f.DL();
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(f.Width, f.Height), Col(p.Chassis));
  const float pad = compactWorkspace(f) ? 20 : 28;
  const float w = std::min(560.0f, f.Width - 2 * pad);
  const std::vector<std::string> lines = wrapLines(f, message, 12.5f, w - 2 * pad, false);
  const float lineH = 19;
  const float h = pad + 24 + 12 + float(lines.size()) * lineH + 22 + controlSize(f, 32) + pad;
  const ImVec2 a((f.Width - w) / 2, std::max(pad, (f.Height - h) / 2)), b(a.x + w, a.y + h);
  dl->AddRectFilled(a, b, Col(p.Island), 14);
  dl->AddRect(a, b, Col(p.BorderStrong), 14);
  f.Icon(theme::IconWarning, ImVec2(a.x + pad + 9, a.y + pad + 11), 17, p.Vermilion);
  f.Text(ImVec2(a.x + pad + 28, a.y + pad + 1), "Velmora 启动失败", 16, p.TextPrimary, false, 600);
  float y = a.y + pad + 24 + 12;
  for (const auto& line : lines) {
    f.Text(ImVec2(a.x + pad, y), line, 12.5f, p.TextSecondary);
    y += lineH;
  }
  y += 22;
  const float bw = buttonWidth(f, "退出", 18);
  if (textButton(f, "startup-failure-quit", "退出", ImVec2(b.x - pad - bw, y), 18, p.InvertBg, p.InvertFg, true, true,
                 600) ||
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ||
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false))
    quit();
  endFullWindow();
}

bool argsCarryURL(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string lower = a.substr(0, 8);
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "velmora:") return true;
  }
  return false;
}

// The screenshot capture: one throw-away capture so the page has been drawn,
// 900 ms and until `settled` (when given) holds, a redraw and the real
// capture, then the PNG and the quit. `beforeQuit` runs on the capture's
// thread once the result is stored.
std::thread startCapture(App& app, std::shared_ptr<Window> win, const std::string& path,
                         const std::shared_ptr<std::optional<core::Status>>& result, std::mutex& resultMu,
                         std::function<bool()> settled, std::function<void()> beforeQuit) {
  return std::thread([&app, win, path, result, &resultMu, settled = std::move(settled),
                      beforeQuit = std::move(beforeQuit)] {
    auto captureOnce = [&]() -> core::Result<std::string> {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<core::Result<std::string>> got;
      win->CapturePNG([&](core::Result<std::string> r) {
        std::lock_guard l(mu);
        got = std::move(r);
        cv.notify_all();
      });
      std::unique_lock l(mu);
      cv.wait(l, [&] { return got.has_value(); });
      return std::move(*got);
    };
    core::Status st = core::Ok();
    auto first = captureOnce();
    if (!first) {
      st = core::Fail(first.error());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      // What the scene loads in the background gets a minute at most; the
      // picture is then taken as it stands.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (settled && !settled() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      win->Invalidate();
      auto second = captureOnce();
      if (!second) {
        st = core::Fail(second.error());
      } else {
        std::error_code ec;
        auto parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ec) {
          st = core::Fail("mkdir " + parent.string() + ": " + ec.message());
        } else {
          std::ofstream f(path, std::ios::binary | std::ios::trunc);
          f.write(second->data(), std::streamsize(second->size()));
          f.close();
          if (!f)
            st = core::Fail("write " + path);
          else
            std::filesystem::permissions(path, std::filesystem::perms(0644), ec);
        }
      }
    }
    {
      std::lock_guard l(resultMu);
      *result = st;
    }
    if (beforeQuit) beforeQuit();
    app.Quit();
  });
}

// The everyday desktop's one instance and its URL scheme.
struct desktopInstance {
  std::unique_ptr<platform::SingleInstance> primary;
  bool schemeRegistered = false;
};

// Claims the single instance (a later start hands its arguments over and
// ends) and registers the URL scheme; the exit code when the start ends here.
std::optional<int> claimDesktopInstance(const std::vector<std::string>& args, desktopInstance* out) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto dir = platform::InstanceDir(platform::UserRuntimeDir());
  if (!dir) {
    logLine("Velmora: single instance: " + dir.error().Message());
    return 1;
  }
  auto acquired = platform::SingleInstance::Acquire(*dir, {args, cwd});
  if (!acquired) {
    logLine("Velmora: single instance: " + acquired.error().Message());
    return 1;
  }
  if (acquired->handedOver) return 0;
  out->primary = std::move(acquired->primary);
  if (auto st = platform::RegisterURLScheme("velmora", platform::ExecutablePath()); !st) {
    logLine("Velmora: register URL scheme: " + st.error().Message());
  } else {
    out->schemeRegistered = true;
  }
  return std::nullopt;
}

// The Controller (store, vault, catalogue) with its features, or the error
// that ends the start.
struct builtController {
  std::shared_ptr<Controller> ctrl;
  std::optional<core::Error> err;
  // The local shell asked for on the command line, started with the
  // Controller so that it runs while the window opens (none: not asked, or
  // it failed to start and is opened the usual way, which reports why).
  SessionTabPtr shell;
};

// Builds the Controller on its own thread while the toolkit starts, the font
// atlas builds and the window gets its GL context; a screenshot run's scene
// adds its records there, and an asked-for local shell starts there.
std::future<builtController> startBuildingController(const std::string& dataDir, const SceneRun* scene,
                                                     bool localShell) {
  return std::async(std::launch::async, [dataDir, scene, localShell] {
    builtController b;
    auto c = NewController(core::Context::Background(), dataDir);
    if (!c) {
      b.err = core::WrapText(c.error(), "启动 Velmora 失败：" + c.error().Message());
      return b;
    }
    b.ctrl = *c;
    InstallFeatures(*b.ctrl);
    if (scene) {
      if (auto st = scene->AfterBuild(*b.ctrl); !st) {
        b.ctrl->Close();
        b.ctrl.reset();
        b.err = core::WrapText(st.error(), "启动 Velmora 失败：" + st.error().Message());
      }
    } else if (localShell) {
      b.shell = StartLocalShellAhead(*b.ctrl);
    }
    return b;
  });
}

// A later start's arguments, handed over to this instance: a URL of the
// program's scheme goes to its handler, anything else shows the window (and
// opens a local shell when asked).
void listenForLaterStarts(App& app, platform::SingleInstance& instance, std::weak_ptr<Controller> weak) {
  instance.Listen([&app, weak](platform::InstanceMessage msg) {
    app.Loop().Post([weak, msg] {
      auto c = weak.lock();
      if (!c || !c->Win || c->Closed()) return;
      if (argsCarryURL(msg.Args)) {
        for (const auto& url : platform::SchemeURLArgs(msg.Args, "velmora"))
          if (c->Hooks.deepLink) c->Hooks.deepLink(url);
        return;
      }
      c->Win->Show();
      c->Win->Focus();
      if (ArgsAskLocalShell(msg.Args)) OpenLocalShellTabAsync(*c, c->Prefs.LocalDefaultDir);
      c->Win->Invalidate();
    });
  });
}

// A local shell started ahead of its tab, taken once: by its tab, or by the
// Controller's close (which stops it) if that comes first.
class startedShell {
 public:
  explicit startedShell(SessionTabPtr tab) : tab_(std::move(tab)) {}
  SessionTabPtr Take() {
    std::lock_guard l(mu_);
    return std::exchange(tab_, nullptr);
  }

 private:
  std::mutex mu_;
  SessionTabPtr tab_;
};

// Shows the asked-for local shell: the one started with the Controller, or
// one started now.
void showLocalShell(Controller& c, startedShell& ahead, bool async) {
  if (auto started = ahead.Take()) {
    InstallStartedLocalShell(c, started);
  } else if (async) {
    OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir);
  } else {
    OpenLocalShellTab(c, c.Prefs.LocalDefaultDir);
  }
}

// The first session: the saved tabs (then a local shell when asked), or a
// local shell when asked. `started` is the local shell started ahead, if any;
// it keeps running unseen until its tab's turn comes, and is dropped with the
// Controller if that closes first.
void openFirstSession(Controller& c, const DesktopOptions& opt, SessionTabPtr started,
                      core::DoneRegistration& restoreThenShell) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto ahead = std::make_shared<startedShell>(std::move(started));
  c.ClosedSignal()
      .OnDone([ahead] {
        if (auto t = ahead->Take()) DropStartedLocalShell(t);
      })
      .Release();
  if (c.Prefs.RestoreTabsOnLaunch) {
    // Saved tabs name their hosts, so they are restored once the whole
    // catalogue is in (start-up reads a large one after the first frame).
    c.WhenCatalogComplete([weak, localShell = opt.LocalShell, ahead, &restoreThenShell] {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      core::Context restored = RestoreWorkspaceTabs(*c);
      if (localShell) {
        restoreThenShell = restored.OnDone([weak, ahead] {
          auto c = weak.lock();
          if (!c || c->Closed()) return;
          c->PostUI([weak, ahead] {
            auto s = weak.lock();
            if (s && !s->Closed()) showLocalShell(*s, *ahead, true);
          });
        });
      }
    });
  } else if (opt.LocalShell) {
    showLocalShell(c, *ahead, false);
  }
}

// The exit of a screenshot run: 0 once the picture was written, else 1 with
// the reason.
int smokeExit(const std::optional<core::Status>& result) {
  if (!result.has_value()) {
    logLine("window closed before the smoke capture completed");
    return 1;
  }
  if (!*result) {
    const core::Error& e = result->error();
    // A failed scene preparation is reported as it is; capture errors carry the prefix.
    if (e.Message().rfind("smoke scene ", 0) == 0)
      logLine(e.Message());
    else
      logLine("capture failed: " + e.Message());
    return 1;
  }
  return 0;
}

// The desktop's start: the everyday start-up, with a screenshot run's scene
// hooks (see SceneRun) called at their points when there is one.
class desktopStart {
 public:
  desktopStart(const std::vector<std::string>& args, const DesktopOptions& opt, SceneRun* scene)
      : args_(args), opt_(opt), scene_(scene) {}
  int Run();

 private:
  core::Result<std::shared_ptr<Window>> openMainWindow();
  void ready();
  void showStartupFailure(const core::Result<std::shared_ptr<Window>>& win);
  void attachController(const std::shared_ptr<Window>& win);
  void joinDesktop();
  void startShot(const std::shared_ptr<Window>& win, std::function<bool()> settled,
                 std::function<void()> beforeQuit);
  int finish(const core::Status& runSt);

  const std::vector<std::string>& args_;
  const DesktopOptions& opt_;
  SceneRun* scene_;  // none: the everyday desktop
  desktopInstance instance_;
  // The desktop's colour scheme is asked for over the session bus while the
  // rest of start-up runs.
  std::shared_future<platform::SystemAppearance> systemAppearance_;
  std::string dataDir_;
  std::future<builtController> building_;
  std::unique_ptr<App> app_;
  std::optional<core::Error> startErr_;
  std::shared_ptr<Controller> ctrl_;
  std::shared_ptr<std::optional<core::Status>> captureResult_ = std::make_shared<std::optional<core::Status>>();
  std::mutex captureMu_;
  std::thread captureThread_;
  std::thread appearanceThread_;
  std::unique_ptr<platform::AppearanceWatcher> appearanceWatcher_;
  core::DoneRegistration restoreThenShell_;
  // The view reaches the Controller through this slot, filled once it is built.
  std::shared_ptr<std::weak_ptr<Controller>> viewCtrl_ = std::make_shared<std::weak_ptr<Controller>>();
  // A start-up failure the window shows instead of the workspace.
  std::shared_ptr<std::string> failure_ = std::make_shared<std::string>();
  bool failureCaptured_ = false;  // the failure window is being captured
};

int desktopStart::Run() {
  if (opt_.DataDir.empty()) {
    if (auto rc = claimDesktopInstance(args_, &instance_)) return *rc;
  }
  systemAppearance_ = std::async(std::launch::async, [] { return platform::ReadSystemAppearance(300); }).share();
  // The icons are parsed (or read from the raster cache) with the font atlas.
  RegisterFonts();
  // The ready callback waits for the Controller before the window is shown.
  dataDir_ = resolveDataDir(opt_.DataDir);
  building_ = startBuildingController(dataDir_, scene_, opt_.LocalShell);
  auto appRes = App::Create();
  if (!appRes) {
    logLine(appRes.error().Message());
    if (auto b = building_.get(); b.ctrl) {
      if (b.shell) DropStartedLocalShell(b.shell);
      b.ctrl->Close();
    }
    return 1;
  }
  app_ = std::move(*appRes);
  return finish(app_->Run([this] { ready(); }));
}

// The main window, hidden until the Controller is there.
core::Result<std::shared_ptr<Window>> desktopStart::openMainWindow() {
  WindowOptions wo;
  wo.Hidden = true;
  if (scene_) {
    wo.Width = scene_->Width();
    wo.Height = scene_->Height();
    wo.IgnorePointer = true;
  }
  // Geometry is remembered only for the everyday profile.
  if (opt_.DataDir.empty()) wo.GeometryFile = (std::filesystem::path(dataDir_) / "window-state.json").string();
  const bool poppedOut = scene_ && scene_->ShowsPoppedOutTab();
  return app_->CreateMainWindow(
      wo,
      [viewCtrl = viewCtrl_, poppedOut, failure = failure_, systemAppearance = systemAppearance_,
       app = app_.get()](Frame& f) {
        if (!failure->empty()) {
          // The desktop's light or dark look once it is known (the
          // preferences could not be read).
          const bool dark = systemAppearance.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
                            systemAppearance.get().Dark;
          renderStartupFailure(f, *failure, dark, [app] { app->Quit(); });
          return;
        }
        if (auto c = viewCtrl->lock()) {
          RefreshTrayIfChanged(*c);
          if (poppedOut) {
            for (const auto& t : c->Sessions) {
              if (t->DetachedWin && !t->DetachedWin->Destroyed()) {
                renderDetachedWindowView(*c, f, t);
                return;
              }
            }
          }
          View(*c, f);
        }
      },
      [viewCtrl = viewCtrl_] {
        if (auto c = viewCtrl->lock()) c->Close();
      });
}

// On the UI thread once the toolkit runs: the window, the Controller and the
// first session.
void desktopStart::ready() {
  auto win = openMainWindow();
  builtController built = building_.get();
  ctrl_ = built.ctrl;
  if (built.err) startErr_ = built.err;
  if (!startErr_ && !win) {
    startErr_ = core::WrapText(win.error(), "启动 Velmora 失败：" + win.error().Message());
    if (ctrl_) ctrl_->Close();
  }
  if (startErr_) {
    if (built.shell) DropStartedLocalShell(built.shell);
    return showStartupFailure(win);
  }
  attachController(*win);
  if (!scene_) {
    joinDesktop();
    openFirstSession(*ctrl_, opt_, std::move(built.shell), restoreThenShell_);
    return;
  }
  scene_->OpenFirstTab(*ctrl_, opt_.LocalShell);
  if (auto st = scene_->Prepare(*ctrl_); !st) {
    std::lock_guard l(captureMu_);
    *captureResult_ = st;
    ctrl_->Quitting = true;
    app_->Quit();
    return;
  }
  startShot(ctrl_->Win, scene_->Settled(*ctrl_), [c = ctrl_] { c->PostUI([c] { c->Quitting = true; }); });
}

// The failure in a window of our own when one opened (SDL's message box
// needs zenity on Debian); else SDL's box, a dialog tool or standard error.
// A screenshot run captures the window.
void desktopStart::showStartupFailure(const core::Result<std::shared_ptr<Window>>& win) {
  if (win) {
    *failure_ = startErr_->Message();
    (*win)->Show();
    (*win)->Invalidate();
    if (scene_) {
      startShot(*win, nullptr, nullptr);
      failureCaptured_ = true;
    }
    return;
  }
  if (!scene_) platform::ShowMessageBox(platform::MessageKind::Error, "", "Velmora 启动失败", startErr_->Message());
  app_->Quit();
}

// The Controller on the window and the loop, the window shown.
void desktopStart::attachController(const std::shared_ptr<Window>& win) {
  ctrl_->BrowserLoginUnavailable = !instance_.schemeRegistered;
  if (instance_.primary) listenForLaterStarts(*app_, *instance_.primary, ctrl_);
  if (scene_) scene_->SetOptions(*ctrl_);
  const bool appearanceKnown = systemAppearance_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (appearanceKnown) {
    auto a = systemAppearance_.get();
    ctrl_->SetSystemAppearance(a.Dark, a.ReduceTransparency);
  }
  std::weak_ptr<Controller> weak = ctrl_;
  *viewCtrl_ = ctrl_;
  ctrl_->Win = win;
  ctrl_->AttachToLoop(app_->Loop());
  App* app = app_.get();
  ctrl_->Hooks.quitApplication = [app] { app->Quit(); };
  InstallPopOutWindows(
      *ctrl_, [app](const WindowOptions& o, std::function<void(Frame&)> view, std::function<void()> onClosed) {
        return app->OpenWindow(o, std::move(view), std::move(onClosed));
      });
  if (frameTimeObserver()) app->OnFrameDrawn(frameTimeObserver());
  ctrl_->Win->Show();
  // A large catalogue's rest is read once the first frame is up.
  app->AfterFirstFrame([weak, app] {
    auto c = weak.lock();
    if (!c || c->Closed()) return;
    c->ReadRestOfCatalog();
    if (firstFrameObserver()) firstFrameObserver()(c, [app] { app->Quit(); });
  });
  auto postAppearance = [weak](platform::SystemAppearance a) {
    auto c = weak.lock();
    if (!c || c->Closed()) return;
    c->PostUI([weak, a] {
      if (auto s = weak.lock()) s->SetSystemAppearance(a.Dark, a.ReduceTransparency);
    });
  };
  if (!appearanceKnown) {
    appearanceThread_ =
        std::thread([systemAppearance = systemAppearance_, postAppearance] { postAppearance(systemAppearance.get()); });
  }
  appearanceWatcher_ = platform::AppearanceWatcher::Start(postAppearance);
}

// What the everyday desktop adds: the tray (where the desktop has one), the
// close guard, the first state refresh (which asks the remote once the
// window is up) and the URL this start was opened with.
void desktopStart::joinDesktop() {
  if (auto icon = AppIconRGBA(); icon) InitSystemTray(*ctrl_, std::move(*icon), 256);
  AttachMainWindowGuards(*ctrl_, ctrl_->Win);
  if (ctrl_->Hooks.windowReady) ctrl_->Hooks.windowReady();
  if (ctrl_->Hooks.deepLink)
    for (const auto& url : platform::SchemeURLArgs(args_, "velmora")) ctrl_->Hooks.deepLink(url);
}

void desktopStart::startShot(const std::shared_ptr<Window>& win, std::function<bool()> settled,
                             std::function<void()> beforeQuit) {
  captureThread_ = startCapture(*app_, win, opt_.SmokeShot, captureResult_, captureMu_, std::move(settled),
                                std::move(beforeQuit));
}

// After the toolkit stopped: the threads joined, the Controller closed; the
// exit status.
int desktopStart::finish(const core::Status& runSt) {
  // A window closed early fails the pending captures, which ends the thread.
  if (captureThread_.joinable()) captureThread_.join();
  appearanceWatcher_.reset();
  if (appearanceThread_.joinable()) appearanceThread_.join();
  restoreThenShell_.Release();
  if (ctrl_) ctrl_->Close();
  if (instance_.primary) instance_.primary->Close();
  if (!runSt) {
    logLine(runSt.error().Message());
    return 1;
  }
  if (startErr_) {
    logLine(startErr_->Message());
    // A screenshot run reports the failure window's capture too.
    if (failureCaptured_) {
      std::lock_guard l(captureMu_);
      (void)smokeExit(*captureResult_);
    }
    return 1;
  }
  if (scene_) {
    std::lock_guard l(captureMu_);
    return smokeExit(*captureResult_);
  }
  return 0;
}

}  // namespace

int RunDesktop(const std::vector<std::string>& args) {
  DesktopOptions opt;
  if (int rc = ParseDesktopOptions(args, &opt); rc != 0) return rc < 0 ? 0 : rc;
  // A screenshot run shows one scene (in a disposable profile unless one is
  // given), captures the window and ends; the run outlives the start.
  std::unique_ptr<SceneRun> scene;
  if (!opt.SmokeShot.empty()) {
    auto run = SceneRun::Open(opt.SmokeScene, opt.SmokeSize, opt.DataDir);
    if (!run) {
      logLine(run.error().Message());
      return 1;
    }
    scene = std::move(*run);
    if (auto st = scene->WriteProfileFiles(); !st) {
      logLine(st.error().Message());
      return 1;
    }
  }
  return desktopStart(args, opt, scene.get()).Run();
}

}  // namespace workspace
