// Screenshot mode of the desktop program under Xvfb: the frame scenes are
// captured to PNG at wide, narrow and small widths in dark and light, and the
// pictures are checked for their size and a few palette pixels. The PNGs stay
// under the build folder (screenshots/) for inspection.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "internal/core/context.h"
#include "internal/storage/store.h"
#include "internal/ui/theme/palette.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

std::string binaryDir() {
  const char* d = std::getenv("VELMORA_BINARY_DIR");
  return d ? d : "build";
}

std::string velmora() { return binaryDir() + "/cmd/velmora/velmora"; }

void requirePeers() {
  ASSERT_TRUE(fs::exists(velmora())) << "velmora executable not built: " << velmora();
  ASSERT_EQ(RunCommand("command -v xvfb-run"), 0) << "Xvfb (xvfb-run) is not installed; run scripts/setup";
}

// Runs `args` under its own Xvfb. Each call takes a display number of its own
// (ctest runs tests side by side, where "xvfb-run -a" may race for one).
int runUnderXvfb(const std::string& args, std::string* out) {
  static int counter = 0;
  int rc = -1;
  for (int attempt = 0; attempt < 5; attempt++) {
    int display = 300 + int(getpid() % 400) * 8 + (counter++ % 8);
    rc = RunCommand("xvfb-run -n " + std::to_string(display) + " -s '-screen 0 1920x1080x24 -nolisten tcp' " + args, out);
    if (out->find("Xvfb failed to start") == std::string::npos && out->find("already active") == std::string::npos) {
      return rc;
    }
  }
  return rc;
}

struct Shot {
  int rc = -1;
  std::string output;
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  theme::Color at(int x, int y) const {
    const unsigned char* p = &px[(std::size_t(y) * w + x) * 4];
    return theme::Color{p[0], p[1], p[2], p[3]};
  }
};

Shot runShot(const std::string& name, const std::string& scene, int w, int h, const std::string& dataDir = "") {
  fs::path out = fs::path(binaryDir()) / "screenshots" / (name + ".png");
  fs::remove(out);
  std::string cmd = "'" + velmora() + "' --smoke-shot '" + out.string() +
                    "' --smoke-scene " + scene + " --smoke-size " + std::to_string(w) + "x" + std::to_string(h);
  if (!dataDir.empty()) cmd += " --data-dir '" + dataDir + "'";
  Shot s;
  s.rc = runUnderXvfb(cmd, &s.output);
  int comp = 0;
  unsigned char* data = stbi_load(out.c_str(), &s.w, &s.h, &comp, 4);
  if (data != nullptr) {
    s.px.assign(data, data + std::size_t(s.w) * s.h * 4);
    stbi_image_free(data);
  }
  return s;
}

void expectNear(theme::Color got, theme::Color want, const std::string& where) {
  auto d = [](int a, int b) { return std::abs(a - b); };
  EXPECT_TRUE(d(got.R, want.R) <= 2 && d(got.G, want.G) <= 2 && d(got.B, want.B) <= 2)
      << where << ": got " << int(got.R) << "," << int(got.G) << "," << int(got.B) << " want " << int(want.R) << ","
      << int(want.G) << "," << int(want.B);
}

TEST(GuiSmoke, FrameScenesInDarkAndLightAtThreeWidths) {
  requirePeers();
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
      Shot s = runShot(name, "default", w, h, dark ? "" : light.path().string());
      ASSERT_EQ(s.rc, 0) << name << ": " << s.output;
      ASSERT_EQ(s.w, w) << name;
      ASSERT_EQ(s.h, h) << name;
      // The chassis shows below the stage island, the island in its empty lower right part.
      expectNear(s.at(3, h - 3), p.Chassis, name + " chassis");
      expectNear(s.at(w / 2, h - 4), p.Chassis, name + " chassis (bottom)");
      expectNear(s.at(w - 40, h - 40), p.Island, name + " island");
    }
  }
}

TEST(GuiSmoke, HostsAndSettingsScenes) {
  requirePeers();
  Shot hosts = runShot("hosts-dark-1360", "hosts", 1360, 840);
  ASSERT_EQ(hosts.rc, 0) << hosts.output;
  ASSERT_EQ(hosts.w, 1360);
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  // The seeded hosts are drawn: some text pixels differ from the island in the list area.
  int differing = 0;
  for (int y = 90; y < 180; y++) {
    for (int x = 250; x < 700; x++) {
      theme::Color c = hosts.at(x, y);
      if (std::abs(c.R - p.Island.R) > 40) differing++;
    }
  }
  EXPECT_GT(differing, 50) << "the demo hosts are not drawn";

  Shot settings = runShot("settings-dark-600", "settings", 600, 840);
  ASSERT_EQ(settings.rc, 0) << settings.output;
  ASSERT_EQ(settings.w, 600);
  ASSERT_EQ(settings.h, 840);
  // The modal dims the window: the chassis corner is darker than the bare chassis.
  theme::Color corner = settings.at(3, 837);
  EXPECT_LT(int(corner.R) + corner.G + corner.B, int(p.Chassis.R) + p.Chassis.G + p.Chassis.B);
}

// Every other scene opens, prepares and captures; the wallpaper scene shows
// its generated picture through the translucent chassis.
TEST(GuiSmoke, EveryScenePreparesAndCaptures) {
  requirePeers();
  const theme::Palette dark = theme::WorkspacePalette(true, "jade");
  for (const char* scene : {"terminal", "connecting", "split", "keys", "keys-dialog", "tunnels", "transfers",
                            "settings-ai", "settings-mcp", "settings-sync", "sync-conflicts", "about", "sftp",
                            "server-info", "new-host", "wallpaper", "vibrancy", "snippets", "multi-import",
                            "ai-copilot", "ai-inline"}) {
    Shot s = runShot(std::string(scene) + "-dark-1360", scene, 1360, 840);
    ASSERT_EQ(s.rc, 0) << scene << ": " << s.output;
    ASSERT_EQ(s.w, 1360) << scene;
    ASSERT_EQ(s.h, 840) << scene;
    if (std::string_view(scene) == "wallpaper") {
      // Lower left: the warm glow of the generated wallpaper (red about 168
      // there) under the dim layer and the chassis at 36 %.
      theme::Color c = s.at(3, 837 - 160);
      EXPECT_GT(int(c.R), int(dark.Chassis.R) + 30) << "wallpaper not drawn: " << int(c.R) << "," << int(c.G) << "," << int(c.B);
    } else if (std::string_view(scene) == "keys") {
      expectNear(s.at(3, 837), dark.Chassis, std::string(scene) + " chassis");
    }
  }
}

TEST(GuiSmoke, OptionErrorsAndExitCodes) {
  requirePeers();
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
    int rc = RunCommand("'" + velmora() + "' " + c.args, &out);
    EXPECT_EQ(rc, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
  // "keys" with --data-dir runs against that directory and saves no snapshot.
  fs::path out = fs::path(binaryDir()) / "screenshots" / "keys-datadir.png";
  std::string log;
  int rc = runUnderXvfb("'" + velmora() + "' --smoke-shot '" + out.string() +
                            "' --smoke-scene keys --local-shell --data-dir '" + d.path().string() + "'",
                        &log);
  ASSERT_EQ(rc, 0) << log;
  auto store = storage::Store::Open(core::Context::Background(), (d.path() / "velmora.db").string());
  ASSERT_TRUE(store);
  auto snap = (*store)->LoadWorkspaceSnapshot(core::Context::Background());
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->has_value());
}

}  // namespace
