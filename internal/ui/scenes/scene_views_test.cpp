// Every screenshot scene shows the view it is named for, at the wide, narrow
// and small widths: each scene is prepared on a Controller and the whole
// window drawn; the dialog on top, the hub page, the settings page and the
// stage view under it must be the scene's (so a light variant of the host
// page cannot show the settings dialog). Every dialog drawn carries a title or
// key: an untitled one matches no row. A new scene needs its row here.
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "internal/ui/root/views.h"
#include "internal/ui/scenes/smoke.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNone = nullptr;
constexpr const char* kAsWide = "(as wide)";

struct SceneView {
  const char* scene;
  const char* dialog;  // the dialog drawn on top, by its title or key; none
  int hub;             // 0 hosts, 1 keys, 2 tunnels
  int settingsPage;    // -1: the settings dialog is closed
  int stage;           // the active tab's stage view; -1: no tab
  bool dark;
  // The dialog on top in the small layout (at most 600 px), where a panel
  // may become a sheet; kAsWide: the same as at the other widths.
  const char* smallDialog = kAsWide;
};

const SceneView kSceneViews[] = {
      {"default", kNone, 0, -1, -1, true},
      {"terminal", kNone, 0, -1, 0, true},
      {"connecting", kNone, 0, -1, -1, true},
      {"hosts", kNone, 0, -1, -1, true},
      {"split", kNone, 0, -1, 1, true},
      {"keys", kNone, 1, -1, -1, true},
      {"keys-dialog", "key-dialog", 1, -1, -1, true},
      {"tunnels", kNone, 2, -1, -1, true},
      {"transfers", kNone, 0, -1, -1, true},
      {"settings", "设置", 0, 0, -1, true},
      {"settings-ai", "设置", 0, 4, -1, true},
      {"settings-mcp", "设置", 0, 5, -1, true},
      {"settings-sync", "设置", 0, 6, -1, true},
      {"sync-conflicts", "同步冲突裁决", 0, -1, -1, true},
      {"about", "设置", 0, 7, -1, true},
      {"sftp", kNone, 0, -1, 1, true},
      {"server-info", "服务器信息", 0, -1, 1, true},
      {"new-host", "host-editor", 0, -1, -1, true},
      {"wallpaper", kNone, 0, -1, 0, true},
      {"vibrancy", kNone, 0, -1, 0, true},
      {"snippets", "命令片段", 0, -1, 0, true},
      {"multi-import", "导入主机", 0, -1, -1, true},
      {"ai-copilot", kNone, 0, -1, 0, true, "AI 运维副驾"},
      {"ai-inline", "AI 行内命令", 0, -1, 0, true},
      {"wallpaper-contain", kNone, 0, -1, 0, true},
      {"wallpaper-tile", kNone, 0, -1, 0, true},
      {"wallpaper-light", kNone, 0, -1, 0, false},
      {"wallpaper-mask", kNone, 0, -1, 0, true},
      {"conflict", "文件重名冲突", 0, -1, -1, true},
      {"paste", "paste-confirm", 0, -1, -1, true},
      {"close-guard", "close-guard", 0, -1, -1, true},
      {"name-prompt", "sftp-prompt", 0, -1, -1, true},
      {"permissions", "chmod", 0, -1, -1, true},
      {"settings-terminal", "设置", 0, 1, -1, true},
      {"settings-general", "设置", 0, 2, -1, true},
      {"settings-data", "设置", 0, 3, -1, true},
      {"settings-wallpaper", "设置", 0, 0, -1, true},
      {"settings-light", "设置", 0, 0, -1, false},
      {"settings-terminal-light", "设置", 0, 1, -1, false},
      {"settings-general-light", "设置", 0, 2, -1, false},
      {"settings-data-light", "设置", 0, 3, -1, false},
      {"about-light", "设置", 0, 7, -1, false},
      {"settings-search", "设置", 0, 0, -1, true},
      {"tunnel-rules", kNone, 2, -1, -1, true},
      {"tunnel-rules-mask", kNone, 2, -1, -1, true},
      {"tunnel-dialog", "编辑转发规则", 2, -1, -1, true},
      {"compact-nav", kNone, 0, -1, -1, true},
      {"pop-out", kNone, 0, -1, 0, true},
      {"quit-guard", "close-guard", 0, -1, -1, true},
      {"palette", "command-palette-modal", 0, -1, -1, true},
      {"palette-hosts", "command-palette-modal", 0, -1, -1, true},
      {"palette-forwards", "command-palette-modal", 0, -1, -1, true},
      {"palette-commands", "command-palette-modal", 0, -1, -1, true},
      {"hosts-light", kNone, 0, -1, -1, false},
      {"keys-locked", kNone, 1, -1, -1, true},
      {"keys-list", kNone, 1, -1, -1, true},
      {"keys-known", kNone, 1, -1, -1, true},
      {"keys-vault", kNone, 1, -1, -1, true},
      {"keys-vault-password", kNone, 1, -1, -1, true},
      {"keys-import", "key-dialog", 1, -1, -1, true},
      {"keys-passphrase", "key-dialog", 1, -1, -1, true},
      {"keys-light", kNone, 1, -1, -1, false},
      {"keys-dialog-light", "key-dialog", 1, -1, -1, false},
      {"sync-off", "设置", 0, 6, -1, true},
      {"sync-cloud-signed-out", "设置", 0, 6, -1, true},
      {"sync-s3", "设置", 0, 6, -1, true},
      {"sync-s3-set", "设置", 0, 6, -1, true},
      {"sync-webdav", "设置", 0, 6, -1, true},
      {"sync-webdav-set", "设置", 0, 6, -1, true},
      {"sync-recovery", "设置", 0, 6, -1, true},
      {"sync-light", "设置", 0, 6, -1, false},
      {"sync-mask", "设置", 0, 6, -1, true},
      {"sync-conflicts-light", "同步冲突裁决", 0, -1, -1, false},
      {"snippets-editor", "命令片段", 0, -1, 0, true},
      {"snippets-run", "命令片段", 0, -1, 0, true},
      {"files-right", kNone, 0, -1, 1, true},
      {"files-bottom", kNone, 0, -1, 1, true},
      {"files-light", kNone, 0, -1, 1, false},
      {"files-editor", kNone, 0, -1, 2, true},
      {"files-editor-light", kNone, 0, -1, 2, false},
      {"files-transfers", kNone, 0, -1, 1, true},
      {"files-transfers-light", kNone, 0, -1, 1, false},
      {"ai-copilot-cards", kNone, 0, -1, 0, true, "AI 运维副驾"},
      {"ai-copilot-confirm", "确认执行命令", 0, -1, 0, true},
      {"ai-copilot-cards-light", kNone, 0, -1, 0, false, "AI 运维副驾"},
      {"ai-copilot-confirm-light", "确认执行命令", 0, -1, 0, false},
      {"backup-export", "加密备份 (.vlb)", 0, -1, -1, true},
      {"backup-restore", "加密备份 (.vlb)", 0, -1, -1, true},
      {"multi-import-warnings", "导入主机", 0, -1, -1, true},
      {"ssh-config-import", "导入 ~/.ssh/config", 0, -1, -1, true},
      {"backup-restore-light", "加密备份 (.vlb)", 0, -1, -1, false},
      {"multi-import-warnings-light", "导入主机", 0, -1, -1, false},
      {"ssh-config-import-light", "导入 ~/.ssh/config", 0, -1, -1, false},
      {"wallpaper-pop-out", kNone, 0, -1, 0, true},
      {"wallpaper-pop-out-light", kNone, 0, -1, 0, false},
      {"host-key", "确认主机指纹", 0, -1, -1, true},
      {"host-key-changed", "警告 · 主机指纹变更", 0, -1, -1, true},
      {"host-key-light", "确认主机指纹", 0, -1, -1, false},
      {"file-chooser", "选择上传文件", 0, -1, -1, true},
      {"file-chooser-light", "选择上传文件", 0, -1, -1, false},
      {"files-editor-wrap", kNone, 0, -1, 2, true},
      {"files-editor-wrap-light", kNone, 0, -1, 2, false},
      {"restore-snapshot", "close-guard", 0, -1, -1, true},
      {"restore-snapshot-light", "close-guard", 0, -1, -1, false},
      {"paste-light", "paste-confirm", 0, -1, -1, false},
      {"astral", kNone, 0, -1, 0, true},
      {"astral-light", kNone, 0, -1, 0, false},
      {"astral-snippets", "命令片段", 0, -1, 0, true},
      {"astral-snippets-light", "命令片段", 0, -1, 0, false},
      {"settings-ai-light", "设置", 0, 4, -1, false},
      {"settings-mcp-light", "设置", 0, 5, -1, false},

};

TEST(SceneViews, EverySceneShowsItsView) {
  std::set<std::string> listed;
  for (const auto& v : kSceneViews) listed.insert(v.scene);
  for (const auto& scene : SmokeScenes()) EXPECT_TRUE(listed.count(scene)) << scene << " has no row";
  for (const auto& v : kSceneViews) {
    SCOPED_TRACE(v.scene);
    ASSERT_TRUE(IsSmokeScene(v.scene));
    char tmpl[] = "/tmp/velmora-scene-view-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    auto r = NewController(core::Context::Background(), (dir / "data").string());
    ASSERT_TRUE(r) << r.error().Message();
    auto c = *r;
    InstallFeatures(*c);
    if (SmokeSceneOpensLocalShell(v.scene)) {
      ASSERT_TRUE(OpenLocalShellTab(*c, dir.string()));
    }
    ASSERT_TRUE(prepareSmokeScene(*c, v.scene));
    // Wide, narrow (below 820 the compact layout) and small.
    for (auto [w, h] : {std::pair{1360, 860}, std::pair{820, 760}, std::pair{420, 760}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      std::optional<std::string> top;
      {
        testsupport::HeadlessUI ui(w, h);
        for (int i = 0; i < 3; i++) ui.Frame([&](Frame& f) { View(*c, f); });
        for (const auto& d : ui.registry.Dialogs) EXPECT_FALSE(d.empty()) << "a dialog without a title or key";
        if (std::string_view(v.scene) == "tunnel-rules") {
          // A failed rule says why at every width, not merely that it stopped.
          bool failure = false;
          for (const auto& e : ui.registry.Elements)
            failure |= e.Key.starts_with("pf-status-") && e.Text.find("监听失败") != std::string::npos;
          EXPECT_TRUE(failure) << "the failed rule's error is gone";
        }
        if (!ui.registry.Dialogs.empty()) top = ui.registry.Dialogs.back();
      }
      const char* want = w <= 600 && v.smallDialog != kAsWide ? v.smallDialog : v.dialog;
      if (want == kNone) {
        EXPECT_FALSE(top) << "shows " << *top;
      } else {
        ASSERT_NE(std::string_view(want), "") << "a row names the dialog it expects";
        EXPECT_EQ(top.value_or("(none)"), want);
      }
      EXPECT_EQ(c->HubSection, v.hub);
      EXPECT_EQ(c->SettingsOpen ? int(c->SettingsPage) : -1, v.settingsPage);
      EXPECT_EQ(c->ActiveSession() ? c->StageMode : -1, v.stage);
      EXPECT_EQ(c->isDark(), v.dark);
    }
    c->Close();
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace workspace
