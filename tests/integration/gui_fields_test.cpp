// Typed text reaches the field it was typed into, and every button acts on
// what its field shows: the real desktop under Xvfb, keys, text and clicks
// injected as SDL events into the window with the pointer moved on the
// display (the path a person takes), a real sshd for the session and the
// SFTP folder, and a fake model service for the copilot. At 1360 px the
// copilot's side panel takes the keyboard when it opens and when clicked,
// its toggles and skill buttons answer clicks, and nothing typed for it runs
// in the terminal; the host search filters while typing; quick connect,
// 新建文件夹, the accent colour and the chooser's typed path are acted on by
// their buttons, never only by Enter.
#include <gtest/gtest.h>

#if defined(VELMORA_HAVE_WORKSPACE) && __has_include(<imgui.h>)

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/ui/assistant/assistant.h"
#include "internal/ui/chooser/chooser.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/hub/hosts/host_forms.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/file_prompt.h"
#include "tests/integration/gui_input.h"
#include "tests/integration/gui_shot.h"
#include "tests/integration/sftp_support.h"
#include "tests/support/model_services.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using guiinput::click;
using guiinput::clickAt;
using guiinput::connectTab;
using guiinput::pressKey;
using guiinput::typeLine;
using guiinput::typeText;
using guiinput::waitForFile;
using guiinput::waitFrames;

// The names in `dir` that begin with "leak".
std::vector<std::string> leaks(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("leak")) out.push_back(e.path().filename().string());
  return out;
}

// The prompts the fake model service was sent (the bodies of its chat
// requests).
std::string chatBodies(const testsupport::ModelServiceFake& fake) {
  std::string all;
  for (const auto& r : fake.Requests())
    if (r.path.ends_with("/chat/completions")) all += r.body + "\n";
  return all;
}

TEST(GuiFields, TheCopilotsSidePanelTakesTheKeyboard) {
  testsupport::SshdPeer peer;
  sftptest::RemoteDir remote;
  testsupport::ModelServiceFake fake(testsupport::ModelProtocol::OpenAI);
  testsupport::TempDir data("velmora-gui-fields-wing");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    SessionTabPtr tab = connectTab(d, peer);
    ASSERT_TRUE(tab);
    d.OnUI([&](Controller& c) {
      provider::ProviderProfile profile;
      profile.ID = "fake";
      profile.Name = "fake";
      profile.Kind = std::string(provider::kKindOpenAICompatible);
      profile.BaseURL = fake.BaseURL();
      profile.Model = "m1";
      profile.Enabled = true;
      assistantState(c).activeProfile = [profile] { return std::optional(profile); };
      c.StageMode = 0;
    });
    waitFrames(d, 3);
    auto input = [&] {
      std::string s;
      d.OnUI([&](Controller& c) { s = copilotState(c).AICopilot.Input; });
      return s;
    };
    auto settled = [&](std::size_t requests) {
      return d.WaitUI([&](Controller& c) {
        return fake.RequestCount() >= requests && !copilotState(c).AICopilot.Streaming;
      });
    };

    // Opened by its shortcut, the panel's input has the keyboard; the send
    // button sends what it shows.
    pressKey(d, SDL_SCANCODE_A, KMOD_LCTRL | KMOD_LSHIFT);
    waitFrames(d, 3);
    ASSERT_TRUE(d.Element("ai-copilot-wing")) << "no side panel at 1360 px";
    const std::string first = "touch " + remote / "leak-opened";
    typeText(d, first);
    EXPECT_EQ(input(), first);
    ASSERT_TRUE(click(d, "ai-copilot-send"));
    ASSERT_TRUE(settled(1));
    EXPECT_NE(chatBodies(fake).find("leak-opened"), std::string::npos) << "the model service never got the prompt";

    // A click on the terminal gives it the keys; a click into the panel's
    // input takes them back, and Enter there sends.
    clickAt(d, 400, 500, SDL_BUTTON_LEFT);
    typeLine(d, "touch " + remote / "typed-between");
    ASSERT_TRUE(waitForFile(remote / "typed-between")) << "typing never reached the shell";
    ASSERT_TRUE(click(d, "ai-copilot-input"));
    const std::string second = "touch " + remote / "leak-clicked";
    typeText(d, second);
    EXPECT_EQ(input(), second);
    pressKey(d, SDL_SCANCODE_RETURN);
    ASSERT_TRUE(settled(2));
    EXPECT_NE(chatBodies(fake).find("leak-clicked"), std::string::npos);

    // The @终端 toggle answers a click.
    bool before = false, after = false;
    d.OnUI([&](Controller& c) { before = deskState(c).aiAttachTerminal; });
    ASSERT_TRUE(click(d, "ai-attach-terminal"));
    d.OnUI([&](Controller& c) { after = deskState(c).aiAttachTerminal; });
    EXPECT_NE(before, after) << "the @终端 toggle did not change";

    // A skill button answers a click (the skills fold away once there is a
    // conversation): its prompt goes to the model service.
    ASSERT_TRUE(click(d, "ai-skills-toggle"));
    ASSERT_TRUE(click(d, "ai-skill-disk-full"));
    EXPECT_TRUE(settled(3)) << "the skill button did not run its skill";

    // The shell runs what it gets in order: once this file is there, any
    // leaked line before it would have run too.
    clickAt(d, 400, 500, SDL_BUTTON_LEFT);
    typeLine(d, "touch " + remote / "typed-last");
    ASSERT_TRUE(waitForFile(remote / "typed-last")) << "typing after the panel never reached the shell";
    EXPECT_EQ(leaks(remote.path()), std::vector<std::string>{}) << "a prompt typed into the panel ran on the server";
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// Two saved hosts; the search box filters them letter by letter.
TEST(GuiFields, TheHostSearchFiltersWhileTyping) {
  testsupport::TempDir data("velmora-gui-fields-search");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    std::string alpha, beta;
    d.OnUI([&](Controller& c) {
      for (const char* name : {"alpha-db", "beta-web"}) {
        core::Connection conn;
        conn.Name = name;
        conn.Host = std::string(name) + ".example.test";
        conn.Port = 22;
        conn.Username = "ops";
        auto saved = c.Store->SaveConnection(core::Context::Background(), conn);
        ASSERT_TRUE(saved) << saved.error().Message();
        (std::string(name) == "alpha-db" ? alpha : beta) = saved->ID;
      }
      c.LoadCatalogNow(core::Context::Background());
      c.SwitchHubSection(0);
    });
    waitFrames(d, 3);
    ASSERT_TRUE(d.Element("conn-row-" + alpha));
    ASSERT_TRUE(d.Element("conn-row-" + beta));
    ASSERT_TRUE(click(d, "dir-quick-input"));
    typeText(d, "beta");
    waitFrames(d, 3);
    EXPECT_FALSE(d.Element("conn-row-" + alpha)) << "the list did not filter while typing";
    EXPECT_TRUE(d.Element("conn-row-" + beta));
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// The compact host page's quick connect: typed, then its button clicked.
TEST(GuiFields, QuickConnectsButtonDialsTheTypedAddress) {
  testsupport::TempDir data("velmora-gui-fields-quick");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 600, 840, [&](guishot::Driver& d) {
    d.OnUI([](Controller& c) { c.SwitchHubSection(0); });
    waitFrames(d, 3);
    ASSERT_TRUE(click(d, "dir-quick-input"));
    typeText(d, "ops@192.0.2.7 -p 2222");
    ASSERT_TRUE(click(d, "dir-quick-go"));
    bool dialled = d.WaitUI([](Controller& c) {
      return std::any_of(c.Sessions.begin(), c.Sessions.end(), [](const SessionTabPtr& t) {
        return t && t->ConnCfg.Host == "192.0.2.7" && t->ConnCfg.Port == 2222 && t->ConnCfg.Username == "ops";
      });
    });
    EXPECT_TRUE(dialled) << "the button did not dial the typed address";
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// 新建文件夹 over SFTP, the accent colour and the chooser's typed path: each
// typed, then its button clicked.
TEST(GuiFields, ButtonsActOnWhatTheirFieldShows) {
  testsupport::SshdPeer peer;
  sftptest::RemoteDir remote;
  testsupport::TempDir data("velmora-gui-fields-buttons");
  testsupport::TempDir local("velmora-gui-fields-chosen");
  fs::create_directories(local.path() / "typed-dir");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    SessionTabPtr tab = connectTab(d, peer);
    ASSERT_TRUE(tab);

    // 新建文件夹: the name typed, then 创建.
    d.OnUI([&](Controller& c) {
      auto st = std::make_shared<SFTPPromptState>();
      st->Open = true;
      st->Kind = "mkdir";
      st->Tab = tab;
      st->IsRemote = true;
      st->Dir = remote.path();
      c.SFTPPromptModal = st;
    });
    waitFrames(d, 3);
    typeText(d, "made-by-click");
    ASSERT_TRUE(click(d, "sftp-pr-ok"));
    EXPECT_TRUE(d.WaitUI([&](Controller&) { return fs::is_directory(remote / "made-by-click"); }, 60s))
        << "创建 did not make the typed folder";

    // The accent colour: typed, then 应用颜色.
    d.OnUI([](Controller& c) {
      c.SFTPPromptModal.reset();
      c.SettingsPage = SettingsPageKey::Appearance;
      c.OpenSettings();
    });
    waitFrames(d, 5);
    ASSERT_TRUE(click(d, "pref-accent-hex"));
    pressKey(d, SDL_SCANCODE_A, KMOD_LCTRL);
    typeText(d, "#3366CC");
    ASSERT_TRUE(click(d, "pref-accent-apply"));
    theme::Color accent;
    d.OnUI([&](Controller& c) { accent = c.Prefs.AccentColor; });
    EXPECT_EQ(accent, theme::RGB(0x3366CC)) << "应用颜色 did not apply the typed colour";

    // The chooser's typed path: typed, then 选择.
    std::optional<FileChooserResult> chosen;
    d.OnUI([&](Controller& c) {
      c.SettingsOpen = false;
      chooserState(c).portal = nullptr;
      FileChooserRequest req;
      req.Title = "选择文件夹";
      req.Directories = true;
      c.Hooks.chooseFiles(req, [&](FileChooserResult r) { chosen = std::move(r); });
    });
    waitFrames(d, 3);
    ASSERT_TRUE(click(d, "chooser-path"));
    pressKey(d, SDL_SCANCODE_A, KMOD_LCTRL);
    typeText(d, (local.path() / "typed-dir").string());
    ASSERT_TRUE(click(d, "chooser-open"));
    ASSERT_TRUE(d.WaitUI([&](Controller&) { return chosen.has_value(); })) << "选择 did not answer";
    ASSERT_TRUE(chosen->has_value()) << chosen->error().Message();
    EXPECT_EQ(**chosen, std::vector<std::string>{(local.path() / "typed-dir").string()});
  });
  ASSERT_TRUE(run.ok) << run.error;
}

}  // namespace
}  // namespace workspace

#else

TEST(GuiFields, NeedsTheDesktopBuild) {
  GTEST_SKIP() << "the desktop front end is not built (configure with -DVELMORA_BUILD_GUI=ON)";
}

#endif
