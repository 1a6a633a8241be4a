// The "导入 ~/.ssh/config" dialog on the real desktop under Xvfb, driven the
// way a person drives it: keys, typed text and clicks go into the window as
// SDL events. Opened from the command palette (Ctrl+K, the command typed,
// its row clicked) over a very large configuration, the dialog shows its
// loading line and closing it ends the read. Opened from the empty host
// page over 20,000 hosts, the window goes on drawing frames while the file
// is read in the background; then every host is listed, one is unticked,
// "导入所选" saves the rest and they appear on the host page. The
// multi-source dialog's read stops when that dialog is closed.
#include <gtest/gtest.h>

#if defined(VELMORA_HAVE_WORKSPACE) && __has_include(<imgui.h>)

#include <SDL.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "internal/ui/importer/imports.h"
#include "internal/ui/palette/palette.h"
#include "tests/integration/gui_input.h"
#include "tests/integration/gui_shot.h"
#include "tests/support/sshconfig_corpus.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using guiinput::click;
using guiinput::framesDrawn;
using guiinput::pressKey;
using guiinput::typeText;
using guiinput::waitElement;
using guiinput::waitFrames;

// Points HOME at a test folder for the test's lifetime.
struct HomeGuard {
  std::string saved;
  bool had;
  explicit HomeGuard(const fs::path& home) {
    const char* old = std::getenv("HOME");
    had = old != nullptr;
    saved = had ? old : "";
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() { had ? (void)::setenv("HOME", saved.c_str(), 1) : (void)::unsetenv("HOME"); }
};

TEST(GuiSSHConfig, ReadInTheBackgroundCancelledByClosingThenImported) {
  constexpr int kHosts = 20000;
  // Large enough (13 MB, under the reader's 16 MiB limit) that its read is
  // still running when the dialog is closed, however fast the machine.
  constexpr int kHugeHosts = 120000;
  testsupport::TempDir dir("velmora-gui-sshconfig");
  const fs::path home = dir / "home";
  const fs::path config = home / ".ssh" / "config";
  fs::create_directories(home / ".ssh");
  HomeGuard guard(home);

  fs::create_directories(dir / "data");
  auto run = guishot::RunDesktop((dir / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    auto state = [&](auto fn) {
      decltype(fn(importsState(d.Ctrl()))) out{};
      d.OnUI([&](Controller& c) { out = fn(importsState(c)); });
      return out;
    };
    ASSERT_TRUE(waitElement(d, "empty-imp")) << "the empty host page did not show its import button";

    // 1. From the command palette, over a huge file: closing the dialog
    // while it reads ends the read, and nothing is listed.
    testsupport::WriteFile(config, testsupport::LargeSSHConfig(kHugeHosts));
    pressKey(d, SDL_SCANCODE_K, KMOD_CTRL);
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return c.CmdPaletteOpen; })) << "Ctrl+K did not open the palette";
    ASSERT_TRUE(waitElement(d, "ws-cp-in"));
    typeText(d, "ssh/config");
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return paletteState(c).Query == "ssh/config"; }))
        << "the typed command did not reach the palette";
    ASSERT_TRUE(waitElement(d, "ws-cp-r-0"));
    waitFrames(d, 3);
    EXPECT_FALSE(d.Element("ws-cp-r-1")) << "the query names one command only";
    ASSERT_TRUE(click(d, "ws-cp-r-0"));
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return importsState(c).ImportModalOpen; }))
        << "clicking the command's row did not open the dialog";
    EXPECT_FALSE(d.Ctrl().CmdPaletteOpen);
    // Frames go on being drawn while it reads (the loading line's spinner).
    {
      int first = -1, frame = 0;
      bool scanning = true;
      const auto end = std::chrono::steady_clock::now() + 300s;
      while (std::chrono::steady_clock::now() < end) {
        d.OnUI([&](Controller& c) {
          scanning = importsState(c).sshConfigScanning;
          frame = ImGui::GetFrameCount();
        });
        if (!scanning) break;
        if (first < 0) first = frame;
        if (frame >= first + 3) break;
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(scanning) << "the dialog did not show its loading state while three frames were drawn";
      ASSERT_GE(frame, first + 3);
    }
    ASSERT_TRUE(waitElement(d, "ws-imp-c"));
    ASSERT_TRUE(click(d, "ws-imp-c"));
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return !importsState(c).ImportModalOpen; }));
    EXPECT_FALSE(state([](ImportsState& st) { return st.sshConfigScanning; }));
    // The read task ends (cancelled), and its rows never arrive.
    EXPECT_TRUE(d.WaitUI([](Controller& c) { return c.Tasks.Running() == 0; }, 120s));
    waitFrames(d, 3);
    EXPECT_TRUE(state([](ImportsState& st) { return st.ImportList.empty(); }));
    EXPECT_FALSE(state([](ImportsState& st) { return st.ImportModalOpen; }));

    // 2. From the empty host page, over 20,000 hosts: the dialog opens at
    // once with its loading line, and frames go on being drawn while the
    // file is read. Wildcard blocks without a literal beginning or end,
    // which every host is checked against, make the read last long enough
    // (seconds) that a slow frame on a busy machine cannot hide it.
    std::string text = testsupport::LargeSSHConfig(kHosts);
    for (int i = 0; i < 3000; ++i)
      text += "Host *pad-" + std::to_string(i) + "* *-pad" + std::to_string(i) + "-*\n  ServerAliveInterval 5\n";
    testsupport::WriteFile(config, text);
    const auto readStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitElement(d, "empty-imp"));
    ASSERT_TRUE(click(d, "empty-imp"));
    bool sawLoading = false;
    int firstLoadingFrame = -1, lastLoadingFrame = -1;
    std::size_t listed = 0;
    bool open = false, scanning = true;
    const auto end = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < end) {
      int frame = 0;
      d.OnUI([&](Controller& c) {
        auto& st = importsState(c);
        scanning = st.sshConfigScanning;
        open = st.ImportModalOpen;
        listed = st.ImportList.size();
        frame = ImGui::GetFrameCount();
      });
      if (scanning && open) {
        sawLoading = true;
        if (firstLoadingFrame < 0) firstLoadingFrame = frame;
        lastLoadingFrame = frame;
      }
      if (!scanning) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(scanning) << "the file was not read within five minutes";
    const auto readMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - readStart).count();
    EXPECT_TRUE(sawLoading) << "the dialog never showed its loading state";
    EXPECT_GT(lastLoadingFrame, firstLoadingFrame)
        << "no frame was drawn while the file was read (" << readMs << " ms)";
    ASSERT_TRUE(open);
    ASSERT_EQ(listed, std::size_t(kHosts));

    // 3. The rows show (only the visible ones are drawn); the first is
    // unticked with a click, the rest imported with "导入所选".
    ASSERT_TRUE(waitElement(d, "ws-imp-0"));
    EXPECT_FALSE(d.Element("ws-imp-100")) << "rows out of view were drawn";
    std::printf("read of %d hosts in the window: %lld ms\n", kHosts, static_cast<long long>(readMs));
    auto shot = d.Capture("sshconfig-import-20000");
    EXPECT_TRUE(shot.ok) << shot.error;
    ASSERT_TRUE(click(d, "ws-imp-0"));
    EXPECT_FALSE(state([](ImportsState& st) { return st.ImportList[0].Selected; }));
    EXPECT_TRUE(state([](ImportsState& st) { return st.ImportList[1].Selected; }));
    ASSERT_TRUE(click(d, "ws-imp-ok"));
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return !importsState(c).ImportModalOpen; }, 600s))
        << "the import did not end";
    std::string toast;
    d.OnUI([&](Controller& c) {
      for (const auto& t : c.Toasts) toast += t.Text + "\n";
    });
    EXPECT_NE(toast.find("导入完成：新增 " + std::to_string(kHosts - 1) + "，更新 0"), std::string::npos) << toast;

    // 4. The hosts appear on the host page (the catalogue reloads in the
    // background).
    EXPECT_TRUE(d.WaitUI([&](Controller& c) { return c.Connections.size() == std::size_t(kHosts - 1); }, 120s));
    std::set<std::string> names;
    d.OnUI([&](Controller& c) {
      for (const auto& conn : c.Connections) names.insert(conn.Name);
    });
    EXPECT_EQ(names.size(), std::size_t(kHosts - 1));
    EXPECT_EQ(names.count("host-0"), 0u);
    EXPECT_EQ(names.count("host-19999"), 1u);
    const std::string chip = std::to_string(kHosts - 1) + " 台";
    const auto chipEnd = std::chrono::steady_clock::now() + 60s;
    std::string shown;
    while (std::chrono::steady_clock::now() < chipEnd) {
      auto e = d.Element("dir-count");
      shown = e ? e->Text : "";
      if (shown == chip) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(shown, chip) << "the host page does not count the imported hosts";
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// The multi-source dialog ("多客户端主机导入"), opened from the command
// palette, scanning a very large ~/.ssh/config: closing it while it reads
// (取消, its close button, Escape) stops the read at once. The dialog is
// gone, the window goes on drawing, the read's task ends, no row of it
// arrives and nothing is imported; a later scan of a small file lists it.
TEST(GuiSSHConfig, TheMultiSourceReadStopsWhenItsDialogCloses) {
  constexpr int kHugeHosts = 120000;  // as above: still reading when closed
  testsupport::TempDir dir("velmora-gui-multiimport");
  const fs::path home = dir / "home";
  const fs::path config = home / ".ssh" / "config";
  fs::create_directories(home / ".ssh");
  HomeGuard guard(home);
  testsupport::WriteFile(config, testsupport::LargeSSHConfig(kHugeHosts));

  fs::create_directories(dir / "data");
  auto run = guishot::RunDesktop((dir / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    auto multi = [&](auto fn) {
      decltype(fn(importsState(d.Ctrl()).MultiImport)) out{};
      d.OnUI([&](Controller& c) { out = fn(importsState(c).MultiImport); });
      return out;
    };
    ASSERT_TRUE(waitElement(d, "empty-imp"));
    // Opens the dialog as a person does: Ctrl+K, the command typed, its row
    // clicked; then "扫描 ~/.ssh/config".
    auto openAndScan = [&] {
      pressKey(d, SDL_SCANCODE_K, KMOD_CTRL);
      ASSERT_TRUE(d.WaitUI([](Controller& c) { return c.CmdPaletteOpen; })) << "Ctrl+K did not open the palette";
      ASSERT_TRUE(waitElement(d, "ws-cp-in"));
      typeText(d, "Xshell");
      ASSERT_TRUE(d.WaitUI([](Controller& c) { return paletteState(c).Query == "Xshell"; }));
      ASSERT_TRUE(waitElement(d, "ws-cp-r-0"));
      waitFrames(d, 3);
      EXPECT_FALSE(d.Element("ws-cp-r-1")) << "the query names one command only";
      ASSERT_TRUE(click(d, "ws-cp-r-0"));
      ASSERT_TRUE(d.WaitUI([](Controller& c) { return importsState(c).MultiImport.Open; }))
          << "clicking the command's row did not open the dialog";
      ASSERT_TRUE(waitElement(d, "multi-import-ssh"));
      ASSERT_TRUE(click(d, "multi-import-ssh"));
    };

    const std::function<void()> closings[] = {
        [&] { ASSERT_TRUE(click(d, "multi-import-cancel")); },
        [&] { ASSERT_TRUE(click(d, "multi-import-close")); },
        [&] { pressKey(d, SDL_SCANCODE_ESCAPE); },
    };
    for (std::size_t i = 0; i < std::size(closings); ++i) {
      SCOPED_TRACE("closing " + std::to_string(i));
      openAndScan();
      if (HasFatalFailure()) return;
      // Frames go on being drawn while it reads.
      int first = -1, frame = 0;
      bool scanning = true;
      const auto end = std::chrono::steady_clock::now() + 300s;
      while (std::chrono::steady_clock::now() < end) {
        d.OnUI([&](Controller& c) {
          scanning = importsState(c).MultiImport.Scanning;
          frame = ImGui::GetFrameCount();
        });
        if (!scanning || (first >= 0 && frame >= first + 3)) break;
        if (first < 0) first = frame;
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(scanning) << "the dialog did not show its loading state while three frames were drawn";
      ASSERT_TRUE(waitElement(d, "multi-import-cancel")) << "取消 is not available while the dialog reads";
      closings[i]();
      ASSERT_TRUE(d.WaitUI([](Controller& c) { return !importsState(c).MultiImport.Open; }))
          << "the dialog did not close while it read";
      EXPECT_FALSE(multi([](MultiImportModalState& m) { return m.Scanning; }));
      // The window goes on drawing, the read ends (stopped), and its rows
      // never arrive.
      const int before = framesDrawn(d);
      waitFrames(d, 3);
      EXPECT_GE(framesDrawn(d), before + 3) << "the window stopped drawing";
      EXPECT_TRUE(d.WaitUI([](Controller& c) { return c.Tasks.Running() == 0; }, 120s));
      waitFrames(d, 3);
      EXPECT_TRUE(multi([](MultiImportModalState& m) { return m.Candidates.empty(); }));
      EXPECT_FALSE(multi([](MultiImportModalState& m) { return m.Open; }));
    }
    // Nothing was imported.
    std::size_t stored = 1;
    d.OnUI([&](Controller& c) {
      auto conns = c.Store->ListConnections(core::Context::Background());
      stored = conns ? conns->size() : 1;
    });
    EXPECT_EQ(stored, 0u);
    EXPECT_TRUE(d.Element("empty-imp")) << "the host page is no longer empty";

    // A small configuration is read to the end and listed.
    testsupport::WriteFile(config, "Host one\n  HostName 192.0.2.1\nHost two\n  HostName 192.0.2.2\n");
    openAndScan();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return !importsState(c).MultiImport.Scanning; }, 120s));
    EXPECT_EQ(multi([](MultiImportModalState& m) { return m.Candidates.size(); }), 2u);
    EXPECT_TRUE(waitElement(d, "multi-import-confirm")) << "the listed hosts cannot be imported";
  });
  ASSERT_TRUE(run.ok) << run.error;
}

}  // namespace
}  // namespace workspace

#else

TEST(GuiSSHConfig, NeedsTheDesktopBuild) {
  GTEST_SKIP() << "the desktop front end is not built (configure with -DVELMORA_BUILD_GUI=ON)";
}

#endif
