#include "internal/ui/shell/startup.h"

#include <gtest/gtest.h>

#include "internal/ui/scenes/smoke.h"

namespace workspace {
namespace {

TEST(Smoke, SizeParsing) {
  struct Case {
    const char* text;
    bool ok;
    int w, h;
  } cases[] = {
      {"420x760", true, 420, 760},     {" 1360X840 ", true, 1360, 840}, {"390x520", true, 390, 520},
      {"4096x4096", true, 4096, 4096}, {"389x600", false, 0, 0},        {"4097x600", false, 0, 0},
      {"600x519", false, 0, 0},        {"1360", false, 0, 0},           {"1360x", false, 0, 0},
      {"x840", false, 0, 0},           {"-420x760", false, 0, 0},       {"42ax760", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parseSmokeSize(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.w);
      EXPECT_EQ(r->second, c.h);
    }
    if (!r) {
      EXPECT_EQ(r.error().Message(),
                "invalid --smoke-size \"" + std::string(c.text) + "\"; use WIDTHxHEIGHT, for example 420x760");
    }
  }
}

TEST(Smoke, SceneListAndOptions) {
  // The scenes in their order, then the wallpaper in its other fits, on a
  // light palette and under the privacy mask, the dialogs, the settings pages, the forward rules,
  // the compact navigation, a pop-out window, the quit confirmation, the palette, the keys page, the
  // sync page, the snippet drawer's views, the remote files and the copilot, the import dialogs, a
  // pop-out window over the wallpaper, the host-key question, the own file chooser, the editor's soft wrap,
  // the snapshot restore confirmation, the multi-line paste question, the characters beyond U+FFFF and the AI and MCP settings pages on a
  // light palette.
  EXPECT_EQ(SmokeScenes().size(), 111u);
  EXPECT_EQ(SmokeScenes().front(), "default");
  EXPECT_EQ(SmokeScenes()[23], "ai-inline");
  EXPECT_EQ(SmokeScenes()[27], "wallpaper-mask");
  EXPECT_EQ(SmokeScenes()[32], "permissions");
  EXPECT_EQ(SmokeScenes()[42], "settings-search");
  EXPECT_EQ(SmokeScenes()[45], "tunnel-dialog");
  EXPECT_EQ(SmokeScenes()[48], "quit-guard");
  EXPECT_EQ(SmokeScenes()[53], "hosts-light");
  EXPECT_EQ(SmokeScenes()[62], "keys-dialog-light");
  EXPECT_EQ(SmokeScenes()[72], "sync-conflicts-light");
  EXPECT_EQ(SmokeScenes()[85], "ai-copilot-confirm-light");
  EXPECT_EQ(SmokeScenes()[89], "ssh-config-import");
  EXPECT_EQ(SmokeScenes()[92], "ssh-config-import-light");
  EXPECT_EQ(SmokeScenes()[101], "files-editor-wrap-light");
  EXPECT_EQ(SmokeScenes()[103], "restore-snapshot-light");
  EXPECT_EQ(SmokeScenes()[104], "paste-light");
  EXPECT_EQ(SmokeScenes()[108], "astral-snippets-light");
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("astral") && SmokeSceneOpensLocalShell("astral-snippets-light"));
  EXPECT_EQ(SmokeScenes().back(), "settings-mcp-light");
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("settings-mcp-light"));
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("sync-s3"));
  EXPECT_EQ(SmokeScenes()[74], "snippets-run");
  EXPECT_EQ(SmokeScenes()[81], "files-transfers-light");
  EXPECT_TRUE(SmokeSceneOpensLocalShell("snippets-editor"));
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("tunnel-rules"));
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("palette-hosts"));
  EXPECT_TRUE(IsSmokeScene("keys-locked") && SmokeSceneNeedsDisposableProfile("keys-vault"));
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("wallpaper-tile"));
  EXPECT_TRUE(SmokeSceneOpensLocalShell("wallpaper-contain"));
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("hosts"));
  EXPECT_FALSE(SmokeSceneNeedsDisposableProfile("keys"));

  DesktopOptions o;
  EXPECT_EQ(ParseDesktopOptions({"--data-dir=/x", "-local-shell", "--smoke-shot", "/o.png", "-smoke-size=420x760"}, &o),
            0);
  EXPECT_EQ(o.DataDir, "/x");
  EXPECT_TRUE(o.LocalShell);
  EXPECT_EQ(o.SmokeShot, "/o.png");
  EXPECT_EQ(o.SmokeSize, "420x760");
  EXPECT_EQ(o.SmokeScene, "default");
  DesktopOptions bad;
  EXPECT_EQ(ParseDesktopOptions({"--nope"}, &bad), 2);
  EXPECT_EQ(ParseDesktopOptions({"--data-dir"}, &bad), 2);
  EXPECT_EQ(ParseDesktopOptions({"--local-shell=maybe"}, &bad), 2);
  EXPECT_EQ(ParseDesktopOptions({"--help"}, &bad), -1);
  EXPECT_NE(DesktopUsage().find("Scene for --smoke-shot (default | terminal | connecting |"), std::string::npos);

  EXPECT_TRUE(ArgsAskLocalShell({"--local-shell"}));
  EXPECT_TRUE(ArgsAskLocalShell({"x", "-local-shell"}));
  EXPECT_TRUE(ArgsAskLocalShell({"--local-shell=true"}));
  EXPECT_FALSE(ArgsAskLocalShell({"--local-shell=false", "local-shell"}));
  EXPECT_EQ(resolveDataDir("/explicit"), "/explicit");
}

}  // namespace
}  // namespace workspace
