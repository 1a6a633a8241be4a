// The host directory and the host editor under Xvfb: the wide table (six
// columns), the narrow table (four columns, 819 px) and the compact host
// cards (600 px), and the new-host dialog, in dark and light. The PNGs stay
// under the build folder (screenshots/) for inspection.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/storage/store.h"
#include "internal/ui/theme/palette.h"
#include "tests/integration/gui_cli.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

// Everything here needs the desktop build (the program and its demo data).
#if defined(VELMORA_HAVE_WORKSPACE)
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/scenes/smoke.h"
#include "tests/integration/gui_shot.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace guicli;

// A profile in the given theme holding the same two demo hosts as the "hosts" scene.
void seedProfile(const fs::path& dir, bool dark) {
  auto store = storage::Store::Open(core::Context::Background(), (dir / "velmora.db").string());
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->SetPreference(core::Context::Background(), "ui_prefs",
                                      dark ? R"({"dark":true})" : R"({"dark":false})"));
  for (const auto& c : workspace::SmokeDemoHosts()) {
    ASSERT_TRUE((*store)->SaveConnection(core::Context::Background(), c));
  }
  ASSERT_TRUE((*store)->Close());
}

TEST(GuiHosts, HostListWideNarrowAndCompactInDarkAndLight) {
  RequireDesktop();
  TempDir light("velmora-gui-hosts-light");
  seedProfile(light.path(), false);
  for (bool dark : {true, false}) {
    const theme::Palette p = theme::WorkspacePalette(dark, "jade");
    for (int w : {1360, 819, 600}) {
      const int h = 840;
      std::string name = std::string("hosts-") + (dark ? "dark-" : "light-") + std::to_string(w);
      // The "hosts" scene seeds its own (dark) profile; light runs "default" over the seeded profile.
      Shot s = dark ? RunShot(name, "hosts", w, h) : RunShot(name, "default", w, h, light.path().string());
      ASSERT_EQ(s.rc, 0) << name << ": " << s.output;
      ASSERT_EQ(s.w, w) << name;
      ASSERT_EQ(s.h, h) << name;
      // Wide and narrow: the table header band (SubSheet) spans most of the
      // stage; compact: two bordered SubSheet cards, no header band.
      int bestRow = 0;
      for (int y = 60; y < 400; y++) bestRow = std::max(bestRow, s.CountNear(0, y, w, y + 1, p.SubSheet));
      if (w > 600) {
        EXPECT_GT(bestRow, w / 2) << name << ": no table header band";
      } else {
        EXPECT_GT(bestRow, w / 2) << name << ": no compact host card";
      }
      // The favourite star (Vermilion, a thin stroke) is the only red in the list.
      int red = 0;
      for (int y = 60; y < 400; y++) {
        for (int x = 0; x < w; x++) {
          theme::Color c = s.At(x, y);
          red += c.R > c.G + 50 && c.R > c.B + 50;
        }
      }
      EXPECT_GT(red, 4) << name << ": no favourite star";
    }
  }
}

TEST(GuiHosts, NewHostDialogInDarkAndLight) {
  RequireDesktop();
  TempDir light("velmora-gui-newhost-light");
  seedProfile(light.path(), false);
  for (bool dark : {true, false}) {
    const theme::Palette p = theme::WorkspacePalette(dark, "jade");
    for (int w : {1360, 600}) {
      const int h = 840;
      std::string name = std::string("new-host-") + (dark ? "dark-" : "light-") + std::to_string(w);
      Shot s = RunShot(name, "new-host", w, h, dark ? "" : light.path().string());
      ASSERT_EQ(s.rc, 0) << name << ": " << s.output;
      ASSERT_EQ(s.w, w);
      // The dialog panel (Island) sits in the middle; the window around it is dimmed.
      EXPECT_GT(s.CountNear(w / 2 - 100, h / 2 - 100, w / 2 + 100, h / 2 + 100, p.Island), 2000) << name;
      theme::Color corner = s.At(3, h - 3);
      EXPECT_LT(int(corner.R) + corner.G + corner.B, int(p.Chassis.R) + p.Chassis.G + p.Chassis.B) << name;
      // The primary "保存" button (InvertBg) is drawn in the footer.
      EXPECT_GT(s.CountNear(w / 2, h / 2, w, h, p.InvertBg), 200) << name << ": no primary save button";
    }
  }
}

// States no screenshot scene makes: per-host session states, the proxy dialog
// opened from the editor's chooser (the editor steps aside and comes back with
// its draft), and the compact rows of a 600 px window with a selected host.
TEST(GuiHosts, HostStatesAndTheProxyDialogOverTheEditor) {
  TempDir dir("velmora-gui-hosts-inproc");
  seedProfile(dir.path(), true);
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  auto run = guishot::RunDesktop(dir.path().string(), 1360, 840, [&](guishot::Driver& d) {
    d.OnUI([](workspace::Controller& c) {
      // One connected and one connecting tab (state only: nothing dials).
      for (std::size_t i = 0; i < 2 && i < c.Connections.size(); ++i) {
        auto tab = std::make_shared<workspace::SessionTab>();
        tab->ID = "shot-" + std::to_string(i);
        tab->IsLocal = false;
        tab->ConnCfg = c.Connections[i];
        tab->Title = c.Connections[i].Name;
        tab->State = i == 0 ? workspace::SessionState::Connected : workspace::SessionState::Connecting;
        c.Sessions.push_back(tab);
      }
      c.SwitchActiveTab(0);
    });
    auto states = d.Capture("hosts-states-dark-1360");
    ASSERT_TRUE(states.ok) << states.error;
    // The state column (the last grid column before the new-window buttons)
    // holds a tinted pill on each row: "已连接" on the first, "连接中" on the second.
    auto tinted = [&](int y0, int y1) {
      int n = 0;
      for (int y = y0; y < y1; y++) {
        for (int x = 1150; x < 1250; x++) {
          theme::Color c = states.At(x, y);
          n += c.G > c.R + 25;
        }
      }
      return n;
    };
    // Rows below the title row, the input and the tag chips, 50 px apart.
    EXPECT_GT(tinted(270, 296), 100) << "no connected pill";
    EXPECT_GT(tinted(320, 346), 100) << "no connecting pill";
    (void)p;

    d.OnUI([](workspace::Controller& c) {
      c.Sessions.clear();
      workspace::OpenNewHostModal(c);
      auto& f = workspace::hostsState(c).HostForm;
      f.Name = "draft-kept";
      f.Tab = 1;
      workspace::cycleHostFormProxy(c);  // no proxy: the proxy dialog opens
    });
    auto proxy = d.Capture("host-editor-proxy-dialog-dark-1360");
    ASSERT_TRUE(proxy.ok) << proxy.error;
    EXPECT_GT(proxy.CountNear(1360 / 2 - 150, 840 / 2 - 60, 1360 / 2 + 150, 840 / 2 + 60, p.Island, 3), 3000);
    d.OnUI([](workspace::Controller& c) {
      EXPECT_TRUE(c.HostModalOpen);
      workspace::hostsState(c).ProxyModal.Open = false;
    });
    auto back = d.Capture("host-editor-jump-proxy-dark-1360");
    ASSERT_TRUE(back.ok) << back.error;
    d.OnUI([](workspace::Controller& c) {
      EXPECT_TRUE(c.HostModalOpen);
      EXPECT_EQ(workspace::hostsState(c).HostForm.Name, "draft-kept");
      EXPECT_TRUE(workspace::hostsState(c).ProxyModal.Password.empty());
      c.HostModalOpen = false;
    });
    auto closed = d.Capture("hosts-after-editor-dark-1360");
    ASSERT_TRUE(closed.ok) << closed.error;
    d.OnUI([](workspace::Controller& c) {
      EXPECT_TRUE(workspace::hostsState(c).HostForm.Name.empty()) << "the draft outlived the dialog";
    });
  });
  ASSERT_TRUE(run.ok) << run.error;
}

}  // namespace

#endif  // VELMORA_HAVE_WORKSPACE
