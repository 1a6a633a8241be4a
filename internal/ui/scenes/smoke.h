// Screenshot mode: the scene list, the size parser, seed data and the
// preparation of each scene before the window is captured to PNG.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/records.h"

namespace workspace {

class Controller;

const std::vector<std::string>& SmokeScenes();
bool IsSmokeScene(std::string_view scene);
bool SmokeSceneNeedsDisposableProfile(std::string_view scene);
// Scenes that open a local shell tab before they are prepared.
bool SmokeSceneOpensLocalShell(std::string_view scene);

core::Result<std::pair<int, int>> parseSmokeSize(std::string_view text);
core::Status writeSmokeWallpaper(const std::string& path);
// The two demo hosts of the "hosts" scene.
std::vector<core::Connection> SmokeDemoHosts();
core::Status seedSmokeHosts(const core::Context& ctx, Controller& c);
core::Status seedSmokeAudit(const std::string& auditPath);
core::Status prepareSmokeScene(Controller& c, std::string_view scene);
// The demo sync state (settings-sync, sync-conflicts) and the demo AI profile
// with the assistant scenes (a live local terminal is required for those).
void prepareSyncSmokeScene(Controller& c, std::string_view scene);
core::Status prepareAISmokeScene(Controller& c, std::string_view scene);
// The remote-file scenes ("files-…"): a demo server tab with listings,
// transfers or a conflicting editor session.
core::Status prepareFilesSmokeScene(Controller& c, std::string_view scene);
// The import and backup dialogs with demo data ("multi-import", "backup-…",
// "ssh-config-import").
bool isImportSmokeScene(std::string_view scene);
core::Status prepareImportSmokeScene(Controller& c, std::string_view scene);

}  // namespace workspace
