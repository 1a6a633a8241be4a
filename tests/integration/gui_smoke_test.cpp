// Screenshot mode of the desktop program under Xvfb: the frame scenes are
// captured to PNG at wide, narrow and small widths in dark and light, and the
// pictures are checked for their size and a few palette pixels. The PNGs stay
// under the build folder (screenshots/) for inspection.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/storage/store.h"
#include "internal/ui/theme/palette.h"
#include "tests/integration/gui_cli.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace guicli;

TEST(GuiSmoke, FrameScenesInDarkAndLightAtThreeWidths) {
  RequireDesktop();
  TempDir light("velmora-gui-light");
  {
    auto store = storage::Store::Open(core::Context::Background(), (light.path() / "velmora.db").string());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->SetPreference(core::Context::Background(), "ui_prefs", R"({"dark":false})"));
    ASSERT_TRUE((*store)->Close());
  }
  for (bool dark : {true, false}) {
    const theme::Palette p = theme::WorkspacePalette(dark, "jade");
    for (int w : {1360, 819, 600}) {
      const int h = 840;
      std::string name = std::string("default-") + (dark ? "dark-" : "light-") + std::to_string(w);
      Shot s = RunShot(name, "default", w, h, dark ? "" : light.path().string());
      ASSERT_EQ(s.rc, 0) << name << ": " << s.output;
      ASSERT_EQ(s.w, w) << name;
      ASSERT_EQ(s.h, h) << name;
      // The chassis shows below the stage island, the island in its empty lower right part.
      ExpectNear(s.At(3, h - 3), p.Chassis, name + " chassis");
      ExpectNear(s.At(w / 2, h - 4), p.Chassis, name + " chassis (bottom)");
      ExpectNear(s.At(w - 40, h - 40), p.Island, name + " island");
    }
  }
}

TEST(GuiSmoke, HostsAndSettingsScenes) {
  RequireDesktop();
  Shot hosts = RunShot("hosts-dark-1360", "hosts", 1360, 840);
  ASSERT_EQ(hosts.rc, 0) << hosts.output;
  ASSERT_EQ(hosts.w, 1360);
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  // The seeded hosts are drawn: some text pixels differ from the island in the list area.
  int differing = 0;
  for (int y = 90; y < 180; y++) {
    for (int x = 250; x < 700; x++) {
      theme::Color c = hosts.At(x, y);
      if (std::abs(c.R - p.Island.R) > 40) differing++;
    }
  }
  EXPECT_GT(differing, 50) << "the demo hosts are not drawn";

  Shot settings = RunShot("settings-dark-600", "settings", 600, 840);
  ASSERT_EQ(settings.rc, 0) << settings.output;
  ASSERT_EQ(settings.w, 600);
  ASSERT_EQ(settings.h, 840);
  // The modal dims the window: the chassis corner is darker than the bare chassis.
  theme::Color corner = settings.At(3, 837);
  EXPECT_LT(int(corner.R) + corner.G + corner.B, int(p.Chassis.R) + p.Chassis.G + p.Chassis.B);
}

// Every other scene opens, prepares and captures; the wallpaper scene shows
// its generated picture through the translucent chassis.
TEST(GuiSmoke, EveryScenePreparesAndCaptures) {
  RequireDesktop();
  const theme::Palette dark = theme::WorkspacePalette(true, "jade");
  for (const char* scene :
       {"terminal",    "connecting",   "split",         "keys",           "keys-dialog",  "tunnels",    "transfers",
        "settings-ai", "settings-mcp", "settings-sync", "sync-conflicts", "about",        "sftp",       "server-info",
        "new-host",    "wallpaper",    "vibrancy",      "snippets",       "multi-import", "ai-copilot", "ai-inline"}) {
    Shot s = RunShot(std::string(scene) + "-dark-1360", scene, 1360, 840);
    ASSERT_EQ(s.rc, 0) << scene << ": " << s.output;
    ASSERT_EQ(s.w, 1360) << scene;
    ASSERT_EQ(s.h, 840) << scene;
    if (std::string_view(scene) == "wallpaper") {
      // Lower left: the warm glow of the generated wallpaper (red about 168
      // there) under the dim layer and the chassis at 36 %.
      theme::Color c = s.At(3, 837 - 160);
      EXPECT_GT(int(c.R), int(dark.Chassis.R) + 30)
          << "wallpaper not drawn: " << int(c.R) << "," << int(c.G) << "," << int(c.B);
    } else if (std::string_view(scene) == "keys") {
      ExpectNear(s.At(3, 837), dark.Chassis, std::string(scene) + " chassis");
    }
  }
}

TEST(GuiSmoke, OptionErrorsAndExitCodes) {
  RequireDesktop();
  TempDir d("velmora-gui-opts");
  struct Case {
    std::string args;
    int rc;
    std::string message;
  } cases[] = {
      {"--smoke-shot /tmp/x.png --smoke-size 389x600", 1,
       "invalid --smoke-size \"389x600\"; use WIDTHxHEIGHT, for example 420x760"},
      {"--smoke-shot /tmp/x.png --smoke-size 1360", 1, "invalid --smoke-size \"1360\""},
      {"--smoke-shot /tmp/x.png --smoke-scene nope", 1, "unknown smoke scene \"nope\""},
      {"--smoke-shot /tmp/x.png --smoke-scene hosts --data-dir " + d.path().string(), 1,
       "--smoke-scene hosts uses a disposable profile; omit --data-dir"},
      {"--no-such-flag", 2, "flag provided but not defined: -no-such-flag"},
      {"--smoke-shot", 2, "flag needs an argument: -smoke-shot"},
  };
  for (const auto& c : cases) {
    std::string out;
    int rc = RunCommand("'" + Velmora() + "' " + c.args, &out);
    EXPECT_EQ(rc, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
  // "keys" with --data-dir runs against that directory and saves no snapshot.
  fs::path out = TestShotDir() / "keys-datadir.png";
  std::string log;
  int rc = RunUnderXvfb("'" + Velmora() + "' --smoke-shot '" + out.string() +
                            "' --smoke-scene keys --local-shell --data-dir '" + d.path().string() + "'",
                        &log);
  ASSERT_EQ(rc, 0) << log;
  auto store = storage::Store::Open(core::Context::Background(), (d.path() / "velmora.db").string());
  ASSERT_TRUE(store);
  auto snap = (*store)->LoadWorkspaceSnapshot(core::Context::Background());
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->has_value());
}

// A start-up that fails once its window can open says so in that window
// (no zenity needed), and the program still ends with status 1.
TEST(GuiSmoke, AStartFailureShowsItsOwnWindow) {
  RequireDesktop();
  TempDir d("velmora-gui-startfail");
  const fs::path notADir = d.path() / "data";
  std::ofstream(notADir) << "a file where the data folder should be";
  for (int w : {1360, 820, 420}) {
    Shot s = RunShot("start-failure-" + std::to_string(w), "default", w, 840, notADir.string());
    EXPECT_EQ(s.rc, 1) << s.output;
    EXPECT_NE(s.output.find("启动 Velmora 失败"), std::string::npos) << s.output;
    ASSERT_EQ(s.w, w) << "the failure window was not captured: " << s.output;
    // In the desktop's light or dark look, whichever this machine reports.
    const theme::Palette p =
        s.Near(3, 3, theme::DarkPalette().Chassis) ? theme::DarkPalette() : theme::LightPalette();
    ExpectNear(s.At(3, 3), p.Chassis, "chassis");
    // The message panel stands in the middle of the window.
    const int pad = w <= 600 ? 20 : 28;
    const int inside = (w - std::min(560, w - 2 * pad)) / 2 + 4;
    ExpectNear(s.At(inside, 840 / 2 + 2), p.Island, "panel");
  }
}

}  // namespace
