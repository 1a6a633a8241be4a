#include "internal/ui/shell/startup.h"

#include "internal/ui/chrome/systray.h"
#include "internal/ui/shell/appassets.h"
#include "internal/ui/shell/popout.h"

#include <unistd.h>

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
// 900 ms, a redraw and the real capture, then the PNG and the quit.
// `beforeQuit` runs on the capture's thread once the result is stored.
std::thread startCapture(App& app, std::shared_ptr<Window> win, const std::string& path,
                         const std::shared_ptr<std::optional<core::Status>>& result, std::mutex& resultMu,
                         std::function<void()> beforeQuit) {
  return std::thread([&app, win, path, result, &resultMu, beforeQuit = std::move(beforeQuit)] {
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

// Screenshot mode's checks and its disposable profile (removed at the end
// of the run through `tempProfile`); the exit code when the start ends here.
std::optional<int> prepareSmokeRun(DesktopOptions& opt, int* w, int* h, std::string* tempProfile) {
  auto size = parseSmokeSize(opt.SmokeSize);
  if (!size) {
    logLine(size.error().Message());
    return 1;
  }
  std::tie(*w, *h) = *size;
  if (!IsSmokeScene(opt.SmokeScene)) {
    logLine("unknown smoke scene \"" + opt.SmokeScene + "\"");
    return 1;
  }
  if (!opt.DataDir.empty() && SmokeSceneNeedsDisposableProfile(opt.SmokeScene)) {
    logLine("--smoke-scene " + opt.SmokeScene + " uses a disposable profile; omit --data-dir");
    return 1;
  }
  if (opt.DataDir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-smoke-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      logLine("create smoke profile: " + std::string(std::strerror(errno)));
      return 1;
    }
    *tempProfile = tmpl;
    opt.DataDir = tmpl;
  }
  return std::nullopt;
}

// The files some scenes read, written into the profile: the generated
// wallpaper (its path in `wallpaperPath`) and an audit log. The exit code when
// the start ends here.
std::optional<int> seedSmokeFiles(const DesktopOptions& opt, std::string* wallpaperPath) {
  if (opt.SmokeScene.starts_with("wallpaper")) {
    *wallpaperPath = (std::filesystem::path(opt.DataDir) / "smoke-wallpaper.png").string();
    if (auto st = writeSmokeWallpaper(*wallpaperPath); !st) {
      logLine("create smoke wallpaper: " + st.error().Message());
      return 1;
    }
  }
  if (opt.SmokeScene == "settings-mcp" || opt.SmokeScene == "settings-mcp-light") {
    if (auto st = seedSmokeAudit((std::filesystem::path(opt.DataDir) / "mcp-audit.jsonl").string()); !st) {
      logLine("seed smoke audit: " + st.error().Message());
      return 1;
    }
  }
  return std::nullopt;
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
};

// Builds the Controller on its own thread while the toolkit starts, the font
// atlas builds and the window gets its GL context ("hosts" seeds the demo
// hosts).
std::future<builtController> startBuildingController(const std::string& dataDir, bool seedHosts) {
  return std::async(std::launch::async, [dataDir, seedHosts] {
    builtController b;
    auto c = NewController(core::Context::Background(), dataDir);
    if (!c) {
      b.err = core::WrapText(c.error(), "启动 Velmora 失败：" + c.error().Message());
      return b;
    }
    b.ctrl = *c;
    InstallFeatures(*b.ctrl);
    if (seedHosts) {
      if (auto st = seedSmokeHosts(core::Context::Background(), *b.ctrl); !st) {
        b.ctrl->Close();
        b.ctrl.reset();
        b.err = core::WrapText(st.error(), "启动 Velmora 失败：" + st.error().Message());
      }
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

// The wallpaper scenes' backdrop: the generated picture through a
// translucent chassis and glass islands.
void applySmokeWallpaper(Controller& c, const std::string& path) {
  theme::BackdropConfig cfg = *SharedDefaultBackdrop();
  cfg.Mode = "wallpaper";
  cfg.WallpaperPath = path;
  cfg.WallpaperBlur = 6;
  cfg.WallpaperDim = 0.12f;
  cfg.ChassisOpacity = 0.36f;
  cfg.IslandOpacity = 0.58f;
  cfg.TerminalOpacity = 0.64f;
  cfg.GlassIsland = true;
  SetBackdropConfig(c, cfg);
}

// The "connecting" scene's tab: a demo server half-way through its dial.
void openSmokeConnectingTab(Controller& c) {
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "smoke-connecting";
  tab->Title = "演示服务器";
  tab->ConnCfg.Host = "demo.example.test";
  tab->ConnCfg.Port = 22;
  tab->ConnCfg.Username = "operator";
  tab->ConnCfg.Name = "演示服务器";
  tab->State = SessionState::Connecting;
  tab->ConnectProgress = 0.82f;
  tab->StepText = "认证通过，正在初始化终端与 SFTP 通道...";
  auto [dctx, cancel] = core::WithCancel(core::Context::Background());
  tab->CancelDial = cancel;
  auto [stop, stopCancel] = core::WithCancel(c.ClosedSignal());
  tab->StopBg = stop;
  tab->StopBgCancel = stopCancel;
  c.Sessions = {tab};
  c.ActiveTabIdx = 1;
  c.StageMode = 0;
}

// The first session: the saved tabs (then a local shell when asked), or the
// scene's tab, or a local shell when asked.
void openFirstSession(Controller& c, const DesktopOptions& opt, bool smoke, core::DoneRegistration& restoreThenShell) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  const std::string scene = smoke ? opt.SmokeScene : "";
  if (!smoke && c.Prefs.RestoreTabsOnLaunch) {
    // Saved tabs name their hosts, so they are restored once the whole
    // catalogue is in (start-up reads a large one after the first frame).
    c.WhenCatalogComplete([weak, localShell = opt.LocalShell, &restoreThenShell] {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      core::Context restored = RestoreWorkspaceTabs(*c);
      if (localShell) {
        restoreThenShell = restored.OnDone([weak] {
          auto c = weak.lock();
          if (!c || c->Closed()) return;
          c->PostUI([weak] {
            auto s = weak.lock();
            if (s && !s->Closed()) OpenLocalShellTabAsync(*s, s->Prefs.LocalDefaultDir);
          });
        });
      }
    });
  } else if (!scene.empty() && SmokeSceneOpensLocalShell(scene)) {
    OpenLocalShellTab(c, c.Prefs.LocalDefaultDir);
  } else if (scene == "connecting") {
    openSmokeConnectingTab(c);
  } else if (scene != "hosts" && scene != "multi-import" && opt.LocalShell) {
    OpenLocalShellTab(c, c.Prefs.LocalDefaultDir);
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

}  // namespace

int RunDesktop(const std::vector<std::string>& args) {
  DesktopOptions opt;
  if (int rc = ParseDesktopOptions(args, &opt); rc != 0) return rc < 0 ? 0 : rc;
  const bool smoke = !opt.SmokeShot.empty();
  int smokeW = 1360, smokeH = 840;
  std::string tempProfile;
  if (smoke) {
    if (auto rc = prepareSmokeRun(opt, &smokeW, &smokeH, &tempProfile)) return *rc;
  }
  struct TempCleanup {
    std::string dir;
    ~TempCleanup() {
      if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
  } cleanup{tempProfile};

  std::string wallpaperPath;
  if (smoke) {
    if (auto rc = seedSmokeFiles(opt, &wallpaperPath)) return *rc;
  }

  desktopInstance instance;
  if (!smoke && opt.DataDir.empty()) {
    if (auto rc = claimDesktopInstance(args, &instance)) return *rc;
  }

  // The desktop's colour scheme is asked for over the session bus while the
  // rest of start-up runs.
  std::shared_future<platform::SystemAppearance> systemAppearance =
      std::async(std::launch::async, [] { return platform::ReadSystemAppearance(300); }).share();
  // The icons are parsed (or read from the raster cache) with the font atlas.
  RegisterFonts();
  // The ready callback waits for the Controller before the window is shown.
  const std::string dataDir = resolveDataDir(opt.DataDir);
  std::future<builtController> building = startBuildingController(dataDir, smoke && opt.SmokeScene == "hosts");
  auto appRes = App::Create();
  if (!appRes) {
    logLine(appRes.error().Message());
    if (auto b = building.get(); b.ctrl) b.ctrl->Close();
    return 1;
  }
  std::optional<core::Error> startErr;
  std::shared_ptr<Controller> ctrl;

  App& app = **appRes;
  auto captureResult = std::make_shared<std::optional<core::Status>>();
  std::mutex captureMu;
  std::thread captureThread;
  std::thread appearanceThread;
  std::unique_ptr<platform::AppearanceWatcher> appearanceWatcher;
  core::DoneRegistration restoreThenShell;
  // The view reaches the Controller through this slot, filled once it is built.
  auto viewCtrl = std::make_shared<std::weak_ptr<Controller>>();
  // A start-up failure the window shows instead of the workspace.
  auto failure = std::make_shared<std::string>();
  bool failureCaptured = false;  // the failure window is being captured
  auto ready = [&] {
    WindowOptions wo;
    wo.Hidden = true;  // shown once the Controller is there
    if (smoke) {
      wo.Width = smokeW;
      wo.Height = smokeH;
      wo.IgnorePointer = true;
    }
    // Geometry is remembered only for the everyday profile.
    if (!smoke && opt.DataDir.empty())
      wo.GeometryFile = (std::filesystem::path(dataDir) / "window-state.json").string();
    // The pop-out scene's picture is the tab's own window: the main window
    // draws what that window draws.
    const bool popOutShot = smoke && opt.SmokeScene.starts_with("wallpaper-pop-out");
    auto win = app.CreateMainWindow(
        wo,
        [viewCtrl, popOutShot, failure, systemAppearance, &app](Frame& f) {
          if (!failure->empty()) {
            // The desktop's light or dark look once it is known (the
            // preferences could not be read).
            const bool dark = systemAppearance.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
                              systemAppearance.get().Dark;
            renderStartupFailure(f, *failure, dark, [&app] { app.Quit(); });
            return;
          }
          if (auto c = viewCtrl->lock()) {
            RefreshTrayIfChanged(*c);
            if (popOutShot) {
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
        [viewCtrl] {
          if (auto c = viewCtrl->lock()) c->Close();
        });
    builtController built = building.get();
    ctrl = built.ctrl;
    if (built.err) startErr = built.err;
    if (!startErr && !win) {
      startErr = core::WrapText(win.error(), "启动 Velmora 失败：" + win.error().Message());
      if (ctrl) ctrl->Close();
    }
    if (startErr) {
      // The failure in a window of our own when one opened (SDL's message
      // box needs zenity on Debian); else SDL's box, a dialog tool or
      // standard error. In screenshot mode the window is captured.
      if (win) {
        *failure = startErr->Message();
        (*win)->Show();
        (*win)->Invalidate();
        if (smoke) {
          captureThread = startCapture(app, *win, opt.SmokeShot, captureResult, captureMu, nullptr);
          failureCaptured = true;
        }
        return;
      }
      if (!smoke) platform::ShowMessageBox(platform::MessageKind::Error, "", "Velmora 启动失败", startErr->Message());
      app.Quit();
      return;
    }
    ctrl->BrowserLoginUnavailable = !instance.schemeRegistered;
    if (instance.primary) listenForLaterStarts(app, *instance.primary, ctrl);
    ctrl->SkipWorkspaceSnapshots = smoke;
    ctrl->CaptureMetrics = smoke;
    if (smoke && opt.SmokeScene.starts_with("wallpaper")) applySmokeWallpaper(*ctrl, wallpaperPath);
    const bool appearanceKnown = systemAppearance.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (appearanceKnown) {
      auto a = systemAppearance.get();
      ctrl->SetSystemAppearance(a.Dark, a.ReduceTransparency);
    }
    std::weak_ptr<Controller> weak = ctrl;
    *viewCtrl = ctrl;
    ctrl->Win = *win;
    ctrl->AttachToLoop(app.Loop());
    ctrl->Hooks.quitApplication = [&app] { app.Quit(); };
    InstallPopOutWindows(
        *ctrl, [&app](const WindowOptions& o, std::function<void(Frame&)> view, std::function<void()> onClosed) {
          return app.OpenWindow(o, std::move(view), std::move(onClosed));
        });
    if (!smoke) {
      // The tray (where the desktop has one) and the close guard.
      if (auto icon = AppIconRGBA(); icon) InitSystemTray(*ctrl, std::move(*icon), 256);
      AttachMainWindowGuards(*ctrl, ctrl->Win);
    }
    if (frameTimeObserver()) app.OnFrameDrawn(frameTimeObserver());
    ctrl->Win->Show();
    // A large catalogue's rest is read once the first frame is up.
    app.AfterFirstFrame([weak, &app] {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      c->ReadRestOfCatalog();
      if (firstFrameObserver()) firstFrameObserver()(c, [&app] { app.Quit(); });
    });
    // The first state refresh asks the remote once the window is up; a URL
    // this start was opened with goes to its handler.
    if (!smoke && ctrl->Hooks.windowReady) ctrl->Hooks.windowReady();
    if (!smoke && ctrl->Hooks.deepLink)
      for (const auto& url : platform::SchemeURLArgs(args, "velmora")) ctrl->Hooks.deepLink(url);
    auto postAppearance = [weak](platform::SystemAppearance a) {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      c->PostUI([weak, a] {
        if (auto s = weak.lock()) s->SetSystemAppearance(a.Dark, a.ReduceTransparency);
      });
    };
    if (!appearanceKnown) {
      appearanceThread = std::thread([systemAppearance, postAppearance] { postAppearance(systemAppearance.get()); });
    }
    appearanceWatcher = platform::AppearanceWatcher::Start(postAppearance);
    openFirstSession(*ctrl, opt, smoke, restoreThenShell);
    if (smoke) {
      if (auto st = prepareSmokeScene(*ctrl, opt.SmokeScene); !st) {
        std::lock_guard l(captureMu);
        *captureResult = st;
        ctrl->Quitting = true;
        app.Quit();
        return;
      }
      captureThread = startCapture(app, ctrl->Win, opt.SmokeShot, captureResult, captureMu,
                                   [c = ctrl] { c->PostUI([c] { c->Quitting = true; }); });
    }
  };
  auto runSt = app.Run(ready);
  // A window closed early fails the pending captures, which ends the thread.
  if (captureThread.joinable()) captureThread.join();
  appearanceWatcher.reset();
  if (appearanceThread.joinable()) appearanceThread.join();
  restoreThenShell.Release();
  if (ctrl) ctrl->Close();
  if (instance.primary) instance.primary->Close();
  if (!runSt) {
    logLine(runSt.error().Message());
    return 1;
  }
  if (startErr) {
    logLine(startErr->Message());
    // In screenshot mode the failure window's capture is reported too.
    if (failureCaptured) {
      std::lock_guard l(captureMu);
      (void)smokeExit(*captureResult);
    }
    return 1;
  }
  if (smoke) {
    std::lock_guard l(captureMu);
    return smokeExit(*captureResult);
  }
  return 0;
}

}  // namespace workspace
