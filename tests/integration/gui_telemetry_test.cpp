// The telemetry views on a real window under Xvfb: the performance dock of a
// connected tab (a local shell, sampled live) and the server information
// dialog, dark and light, wide and narrow; the dialog's copy reaches the X
// clipboard, read back by another client (xclip).
#include <gtest/gtest.h>

#if defined(VELMORA_HAVE_WORKSPACE)
#include <cstdio>
#include <filesystem>

#include "internal/ui/chrome/topbar.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/telemetry/telemetry.h"
#include "internal/ui/workspace/controller.h"
#include "tests/integration/gui_shot.h"
#include "tests/support/tempdir.h"

namespace {

using workspace::Controller;

// The CLIPBOARD selection as another X client reads it.
std::string readClipboard() {
  std::string out;
  FILE* p = ::popen("timeout 20 xclip -o -selection clipboard 2>/dev/null", "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool sampled(Controller& c) {
  auto s = c.ActiveSession();
  return s && s->Metrics.UpdatedAt != 0 && s->Metrics.CPUAvailable;
}

void shoot(int width, int height, bool copy) {
  testsupport::TempDir dir("velmora-gui-telemetry");
  const std::string w = std::to_string(width);
  auto run = guishot::RunDesktop(dir.path().string(), width, height, [&](guishot::Driver& d) {
    bool opened = false;
    d.OnUI([&](Controller& c) {
      opened = workspace::OpenLocalShellTab(c, "") != nullptr;
      c.StageMode = 0;
    });
    ASSERT_TRUE(opened) << "the local shell tab did not open";
    const bool wide = width >= workspace::kNarrowWidth;
    for (bool dark : {true, false}) {
      const std::string look = std::string(dark ? "dark-" : "light-") + w;
      d.OnUI([&](Controller& c) { workspace::SetDarkMode(c, false, dark); });
      if (wide) {
        // The side tray shows the dock, so the tab is sampled.
        ASSERT_TRUE(d.WaitUI(sampled)) << "no sample reached the tab";
        auto dock = d.Capture("telemetry-dock-" + look);
        ASSERT_TRUE(dock.ok) << dock.error;
      }
      d.OnUI([&](Controller& c) { workspace::openServerInfo(c); });
      ASSERT_TRUE(d.WaitUI(sampled)) << "no sample reached the tab";
      auto info = d.Capture("server-info-" + look);
      ASSERT_TRUE(info.ok) << info.error;
      EXPECT_EQ(info.w, width);
      d.OnUI([&](Controller& c) { c.ServerInfoModalOpen = false; });
    }
    if (!copy) return;
    std::string want;
    d.OnUI([&](Controller& c) {
      auto s = c.ActiveSession();
      want = workspace::formatServerSummaryText(c.PrivacyMask, s.get());
      workspace::CopyServerSummary(c, *s);
    });
    ASSERT_FALSE(want.empty());
    EXPECT_NE(want.find("连接端点: 本机 Shell"), std::string::npos) << want;
    EXPECT_EQ(readClipboard(), want);
  });
  ASSERT_TRUE(run.ok) << run.error;
}

TEST(GuiTelemetry, DockAndServerInfoWide) {
  if (!std::filesystem::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed; run scripts/setup";
  shoot(1360, 840, true);
}

TEST(GuiTelemetry, DockAtTheNarrowestWideLayout) { shoot(820, 760, false); }

TEST(GuiTelemetry, ServerInfoNarrow) { shoot(420, 760, false); }

}  // namespace

#else

TEST(GuiTelemetry, NeedsTheDesktop) { GTEST_SKIP() << "built without the desktop"; }

#endif
