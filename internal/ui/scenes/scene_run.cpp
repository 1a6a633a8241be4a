#include "internal/ui/scenes/scene_run.h"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "internal/ui/scenes/smoke.h"
#include "internal/ui/settings/settings.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

namespace {

bool isWallpaperScene(std::string_view scene) { return scene.starts_with("wallpaper"); }

// The "connecting" scene's tab: a demo server half-way through its dial.
void openConnectingTab(Controller& c) {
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

}  // namespace

core::Result<std::unique_ptr<SceneRun>> SceneRun::Open(std::string scene, std::string_view size,
                                                        std::string& dataDir) {
  auto wh = parseSmokeSize(size);
  if (!wh) return core::Fail(wh.error());
  if (!IsSmokeScene(scene)) return core::Fail("unknown smoke scene \"" + scene + "\"");
  if (!dataDir.empty() && SmokeSceneNeedsDisposableProfile(scene))
    return core::Fail("--smoke-scene " + scene + " uses a disposable profile; omit --data-dir");
  std::unique_ptr<SceneRun> run(new SceneRun(std::move(scene), wh->first, wh->second));
  if (dataDir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-smoke-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail("create smoke profile: " + std::string(std::strerror(errno)));
    run->disposableProfile_ = tmpl;
    dataDir = tmpl;
  }
  run->dataDir_ = dataDir;
  return run;
}

SceneRun::~SceneRun() {
  if (!disposableProfile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(disposableProfile_, ec);
  }
}

core::Status SceneRun::WriteProfileFiles() {
  if (isWallpaperScene(scene_)) {
    wallpaperPath_ = (std::filesystem::path(dataDir_) / "smoke-wallpaper.png").string();
    if (auto st = writeSmokeWallpaper(wallpaperPath_); !st)
      return core::Fail("create smoke wallpaper: " + st.error().Message());
  }
  if (scene_ == "settings-mcp" || scene_ == "settings-mcp-light") {
    if (auto st = seedSmokeAudit((std::filesystem::path(dataDir_) / "mcp-audit.jsonl").string()); !st)
      return core::Fail("seed smoke audit: " + st.error().Message());
  }
  return core::Ok();
}

core::Status SceneRun::AfterBuild(Controller& c) const {
  if (scene_ == "hosts") return seedSmokeHosts(core::Context::Background(), c);
  return core::Ok();
}

void SceneRun::SetOptions(Controller& c) const {
  c.SkipWorkspaceSnapshots = true;
  c.CaptureMetrics = true;
  if (!isWallpaperScene(scene_)) return;
  // The generated picture through a translucent chassis and glass islands.
  theme::BackdropConfig cfg = *SharedDefaultBackdrop();
  cfg.Mode = "wallpaper";
  cfg.WallpaperPath = wallpaperPath_;
  cfg.WallpaperBlur = 6;
  cfg.WallpaperDim = 0.12f;
  cfg.ChassisOpacity = 0.36f;
  cfg.IslandOpacity = 0.58f;
  cfg.TerminalOpacity = 0.64f;
  cfg.GlassIsland = true;
  SetBackdropConfig(c, cfg);
}

void SceneRun::OpenFirstTab(Controller& c, bool localShell) const {
  if (SmokeSceneOpensLocalShell(scene_)) {
    OpenLocalShellTab(c, c.Prefs.LocalDefaultDir);
  } else if (scene_ == "connecting") {
    openConnectingTab(c);
  } else if (scene_ != "hosts" && scene_ != "multi-import" && localShell) {
    OpenLocalShellTab(c, c.Prefs.LocalDefaultDir);
  }
}

core::Status SceneRun::Prepare(Controller& c) const { return prepareSmokeScene(c, scene_); }

bool SceneRun::ShowsPoppedOutTab() const { return scene_.starts_with("wallpaper-pop-out"); }

std::function<bool()> SceneRun::Settled(Controller& c) const {
  // The window's wallpaper and the appearance page's preview are decoded
  // and blurred off the UI thread: on a busy machine that can take longer
  // than the capture's pause.
  return [slots = std::array{deskState(c).wallpaper, settingsState(c).wallpaperPreview}] {
    for (const auto& slot : slots) {
      std::lock_guard lock(slot->mu);
      if (slot->loading) return false;
    }
    return true;
  };
}

}  // namespace workspace
