/*
 * Drives the settings dialog without a real window and checks what its controls leave behind in
 * live state, in stored preferences and in toasts. A test builds a Fixture, which owns a
 * controller with the settings module installed, opens a page, and draws it through dialog() in a
 * HeadlessUI whose registry finds and clicks controls by key. Background results (preference
 * writes, update checks, font jobs) come back through the controller's UI queue, so they are
 * pumped before being checked. Controls are recorded while a frame is drawn, so a state change
 * needs another frame before new rows can be found.
 */
#include "internal/ui/settings/settings.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "internal/ui/kit/primitives.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/window_appearance.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// A window with no behaviour that reports itself visible, not minimized and not destroyed, for
// code that needs a live window to attach to. CapturePNG drops its callback, so a test that waits
// for a capture would wait in vain.
struct FakeWindow : Window {
  void Invalidate() override {}
  void Show() override {}
  void Hide() override {}
  void Focus() override {}
  bool Visible() const override { return true; }
  bool Minimized() const override { return false; }
  bool Destroyed() const override { return false; }
  void Destroy() override {}
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
};

// Declaration order matters here: the controller is built on the directory and the post queue, so
// both stand before it and are destroyed after it. The destructor closes the controller while they
// still exist.
struct Fixture {
  testsupport::TempDir dir;
  testsupport::PostQueue posts;
  std::shared_ptr<Controller> c;
  Fixture() {
    c = testsupport::NewTestController(dir, &posts);
    InstallSettings(*c);
  }
  ~Fixture() {
    if (c) c->Close();
  }
  // The preferences as the writer stored them, once `done` holds of them.
  bool storedPrefsSatisfy(const std::function<bool(const AppPreferences&)>& done) {
    // An absent, empty or unparsable row counts as "not yet" and is polled again, because the
    // write is queued and may land after several pumps. Reading the store rather than c->Prefs
    // shows that the change was persisted and not merely applied in memory.
    return testsupport::PumpUntil(c->UI, [&] {
      auto text = c->Store->GetPreferenceText(core::Context::Background(), "ui_prefs");
      if (!text || !*text || (*text)->empty()) return false;
      AppPreferences stored;
      return stored.UnmarshalJSON(**text).has_value() && done(stored);
    });
  }
  // Keeps the order of the controller's list. The font tests read front() after a step and expect
  // the latest message there.
  std::vector<std::string> toastTexts() const {
    std::vector<std::string> out;
    for (const auto& t : c->Toasts) out.push_back(t.Text);
    return out;
  }
};

// Draws the open dialog (and what its closing does) like the modal layer.
testsupport::HeadlessUI::DrawFn dialog(Controller& c) {
  // The controller is captured by reference and must outlive the returned function. The palette is
  // worked out anew in each frame, so a theme change shows in the next one, and the modal layer
  // still runs when the dialog is closed.
  return [&c](Frame& f) {
    beginModalLayer();
    if (c.SettingsOpen) renderSettingsModal(c, f, c.workspacePalette(c.isDark()));
    endModalLayer();
  };
}

// Scrolls the settings content to its end with the mouse wheel.
void scrollToEnd(testsupport::HeadlessUI& ui, const testsupport::HeadlessUI::DrawFn& draw) {
  // The navigation button must already be recorded, so the caller draws the dialog first. A failed
  // ASSERT here leaves this helper but not the calling test.
  const auto* nav = ui.registry.Find("settings-nav-0");  // the content lies right of it
  ASSERT_NE(nav, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(nav->Max.x + 120, nav->Min.y + 120);
  // One frame with the pointer in place lets ImGui work out which window is hovered before the
  // wheel moves; wheel input goes to the hovered window.
  ui.Frame(draw);
  // Far more than the content is long; ImGui clamps the scroll to the end.
  io.MouseWheel = -200;
  ui.Frame(draw);
  io.MouseWheel = 0;
  // The scroll takes effect in a later frame, and the registry needs a draw after that to hold the
  // rows at their new positions.
  ui.Frames(2, draw);
}

// The cases cover ignored letter case ("VELMORA"), trimmed blanks (" sftp "), a word that two
// pages share, and a query without a match, which gives an empty list instead of falling back to
// the current page.
TEST(SettingsShell, SearchShowsThePagesWhoseTitleOrKeywordsMatch) {
  struct Case {
    const char* query;
    std::vector<SettingsPageKey> pages;
  } cases[] = {
      {"ttf", {SettingsPageKey::Appearance}}, {"VELMORA", {SettingsPageKey::About}},
      {" sftp ", {SettingsPageKey::MCP}},     {"zzz", {}},
      {"", {SettingsPageKey::Data}},          {"恢复", {SettingsPageKey::General, SettingsPageKey::Data}},
  };
  Fixture fx;
  // The empty query yields the current page alone, so the page is set to the one which that case
  // expects.
  fx.c->SettingsPage = SettingsPageKey::Data;
  for (const auto& k : cases) {
    fx.c->SettingsQuery = k.query;
    EXPECT_EQ(settingsShownPages(*fx.c), k.pages) << k.query;
  }
}

// At 400 px of window height the wide layout gets 374 and the narrow one 386, which is 26 and 14
// px less than the window. At 1000 px the result is 700, so it doesn't simply stay a fixed margin
// below the window.
TEST(SettingsShell, BodyHeightFollowsTheWindowNotThePage) {
  EXPECT_EQ(settingsBodyHeight(1200, 400, SettingsPageKey::Appearance), 374);
  EXPECT_EQ(settingsBodyHeight(600, 400, SettingsPageKey::Appearance), 386);
  // The same frame for every page.
  for (auto page : {SettingsPageKey::Appearance, SettingsPageKey::Sync, SettingsPageKey::AI, SettingsPageKey::About})
    EXPECT_EQ(settingsBodyHeight(1200, 1000, page), 700);
  EXPECT_EQ(settingsBodyHeight(1360, 860, SettingsPageKey::Sync), settingsBodyHeight(1360, 860, SettingsPageKey::About));
}

// Simulates one session that ends on the About page with a search typed, then reopens without
// naming a page. The page survives the close while the query does not.
TEST(SettingsShell, OpeningKeepsThePageAndEmptiesTheSearch) {
  Fixture fx;
  auto& c = *fx.c;
  openSettingsPage(c, SettingsPageKey::About);
  c.SettingsQuery = "ttf";
  c.ShowTransfers = true;
  c.SettingsOpen = false;
  settingsClosed(c);
  // Set again after the close, so that the false expected below must come from OpenSettings.
  c.ShowTransfers = true;
  c.OpenSettings();
  EXPECT_TRUE(c.SettingsOpen);
  EXPECT_EQ(c.SettingsPage, SettingsPageKey::About);
  EXPECT_EQ(c.SettingsQuery, "");
  EXPECT_FALSE(c.ShowTransfers);
  c.SettingsQuery = "x";
  selectSettingsPage(c, SettingsPageKey::About);  // the same page still empties the search
  EXPECT_EQ(c.SettingsQuery, "");
}

// Secrets belong to the page they were typed on: leaving the AI page empties the key draft, and
// leaving the sync page calls the sync wipe hook. Closing the dialog has to do both, whatever page
// is showing.
TEST(SettingsShell, LeavingAPageWipesItsTypedSecrets) {
  Fixture fx;
  auto& c = *fx.c;
  int syncWipes = 0;
  c.Hooks.wipeSyncSecrets = [&] { syncWipes++; };
  auto& ai = deskState(c).AISettings;
  openSettingsPage(c, SettingsPageKey::AI);
  // Opening a page may itself run the hook, so counting restarts here.
  syncWipes = 0;
  ai.DraftAPIKeyInput = "sk-typed";
  const auto edit0 = ai.apiKeyEdit;
  selectSettingsPage(c, SettingsPageKey::Sync);  // to the sync page: the AI key goes, sync secrets stay
  EXPECT_EQ(ai.DraftAPIKeyInput, "");
  // The edit counter moves when a typed key is discarded. It gives code that remembers an earlier
  // value a way to notice that the draft is no longer the same.
  EXPECT_EQ(ai.apiKeyEdit, edit0 + 1);
  EXPECT_EQ(syncWipes, 0);
  selectSettingsPage(c, SettingsPageKey::General);
  EXPECT_EQ(syncWipes, 1);
  EXPECT_EQ(ai.apiKeyEdit, edit0 + 1);  // nothing typed: the counter stays

  selectSettingsPage(c, SettingsPageKey::AI);
  ai.DraftAPIKeyInput = "sk-again";
  testsupport::HeadlessUI ui;
  ui.Frames(2, dialog(c));
  ASSERT_TRUE(ui.Click("settings-close", dialog(c)));
  EXPECT_FALSE(c.SettingsOpen);
  EXPECT_EQ(ai.DraftAPIKeyInput, "");
  EXPECT_EQ(ai.apiKeyEdit, edit0 + 2);
  // A lower bound, since the steps from the General page to the close may wipe more than once;
  // what matters is that closing added to the count of 1.
  EXPECT_GE(syncWipes, 2);
  EXPECT_FALSE(c.mcpPageVisible);
}

TEST(SettingsShell, NavigationAndSearchDrawTheMatchingPages) {
  Fixture fx;
  auto& c = *fx.c;
  int mcpViews = 0;
  // Stands in for the MCP page and counts the frames that report it as newly visible. The returned
  // 10 is the height the page claims to have used.
  c.Hooks.settingsPages[SettingsPageKey::MCP] = [&](Frame&, const theme::Palette&, ImVec2, float, bool cameIntoView) {
    if (cameIntoView) mcpViews++;
    return 10.0f;
  };
  openSettingsPage(c, SettingsPageKey::Appearance);
  testsupport::HeadlessUI ui(1200, 800);
  ui.Frames(2, dialog(c));
  EXPECT_NE(ui.registry.Find("pref-ui-dark-0"), nullptr);
  ASSERT_NE(ui.registry.Find("settings-close"), nullptr);
  // The close button has the focus once the dialog has been drawn.
  EXPECT_TRUE(ui.registry.Find("settings-close")->Focused);
  ASSERT_TRUE(ui.Click("settings-nav-2", dialog(c)));
  EXPECT_EQ(c.SettingsPage, SettingsPageKey::General);
  ui.Frame(dialog(c));
  EXPECT_NE(ui.registry.Find("pref-tray-keep"), nullptr);
  EXPECT_EQ(ui.registry.Find("pref-ui-dark-0"), nullptr);
  // The search alone brings the MCP page into view, with no click in the navigation. Three frames
  // are drawn to show that the arrival is reported in one of them and not repeated.
  c.SettingsQuery = "sftp";
  ui.Frames(3, dialog(c));
  EXPECT_EQ(mcpViews, 1);  // once when the page comes into view
  EXPECT_TRUE(c.mcpPageVisible);
  EXPECT_EQ(ui.registry.Find("pref-tray-keep"), nullptr);
  c.SettingsQuery = "zzz";
  ui.Frame(dialog(c));
  // A search without results hides the page as well, so the visibility flag must fall although the
  // dialog is still open.
  EXPECT_FALSE(c.mcpPageVisible);
}

// Every page stands in the same content inset, 26 px at the sides (14 in the
// small layout), whether it is short or long enough to scroll.
TEST(SettingsShell, EveryPageHasTheSameInsetWhetherItScrollsOrNot) {
  for (float winW : {1200.0f, 420.0f}) {
    SCOPED_TRACE(winW);
    Fixture fx;
    auto& c = *fx.c;
    struct Drawn {
      float x = 0, width = 0;
    };
    std::map<SettingsPageKey, Drawn> drawn;
    // In a window 800 px high, a page of 10 px fits and one of 3000 px has to scroll.
    for (auto [page, height] : {std::pair{SettingsPageKey::MCP, 10.0f}, std::pair{SettingsPageKey::AI, 3000.0f}}) {
      // Page and height are copied into the hook because it runs long after this loop has moved
      // on; the map is shared so that the checks below can read what was drawn.
      c.Hooks.settingsPages[page] = [&drawn, page, height](Frame&, const theme::Palette&, ImVec2 pos, float width,
                                                           bool) {
        drawn[page] = {pos.x, width};
        return height;
      };
    }
    testsupport::HeadlessUI ui(winW, 800);
    for (SettingsPageKey page : {SettingsPageKey::MCP, SettingsPageKey::AI}) {
      openSettingsPage(c, page);
      ui.Frames(3, dialog(c));
      ImGuiWindow* panel = ImGui::GetTopMostPopupModal();
      ASSERT_NE(panel, nullptr);
      const bool small = winW <= kSmallWidth;
      // In the wide layout a navigation column of 158 px stands left of the content, so a page
      // starts at 158 + 26 = 184 px from the panel's edge. The small layout has no such column,
      // and its page starts at 14 px.
      const float left = panel->Pos.x + (small ? 0 : 158), right = panel->Pos.x + panel->Size.x;
      const float inset = small ? 14 : 26;
      EXPECT_FLOAT_EQ(drawn[page].x - left, inset) << int(page);
      // The right side is checked too: a scroll bar that took its room from the page would make
      // this inset larger on the long page.
      EXPECT_FLOAT_EQ(right - (drawn[page].x + drawn[page].width), inset) << int(page);
      // Closes the dialog and draws once more, so that the popup is gone before the next page
      // opens.
      c.SettingsOpen = false;
      ui.Frame(dialog(c));
    }
  }
}

// Clicks through three pages and compares the stored preferences after each. The switches are
// clicked once, so the expected values are the opposite of the starting ones: tray, paste
// confirmation and keep-awake go off, privacy and tab restoring go on.
TEST(SettingsPages, SwitchesAndPillsWriteTheirPreferences) {
  Fixture fx;
  auto& c = *fx.c;
  openSettingsPage(c, SettingsPageKey::General);
  testsupport::HeadlessUI ui(1200, 800);
  ui.Frames(2, dialog(c));
  for (const char* key : {"pref-tray-keep", "pref-ml-paste", "pref-privacy", "pref-keep-awake", "pref-restore-tabs"})
    ASSERT_TRUE(ui.Click(key, dialog(c))) << key;
  // The privacy switch must also reach the controller's live flag, apart from the stored
  // preference.
  EXPECT_TRUE(c.PrivacyMask);
  EXPECT_TRUE(fx.storedPrefsSatisfy([](const AppPreferences& p) {
    return !p.MinimizeToTray && !p.ConfirmMultilinePaste && p.PrivacyMask && !p.KeepAwakeOnTransfer &&
           p.RestoreTabsOnLaunch;
  }));

  selectSettingsPage(c, SettingsPageKey::Terminal);
  ui.Frames(2, dialog(c));
  ASSERT_TRUE(ui.Click("pref-scheme-dark-2", dialog(c)));
  ASSERT_TRUE(ui.Click("pref-scheme-light-2", dialog(c)));
  // One click moves the size by 1, to 13.5; the reset further down brings back 12.5.
  ASSERT_TRUE(ui.Click("pref-font-larger", dialog(c)));
  EXPECT_TRUE(fx.storedPrefsSatisfy([](const AppPreferences& p) {
    return p.TermDarkScheme == "TokyoNight" && p.TermLightScheme == "iTerm2 Solarized Light" && p.TermFontSize == 13.5f;
  }));
  // The reset button exists just while the size differs from the default, so it takes another
  // frame to appear, and one more after the click to vanish.
  ui.Frame(dialog(c));
  ASSERT_NE(ui.registry.Find("pref-font-reset"), nullptr);
  ASSERT_TRUE(ui.Click("pref-font-reset", dialog(c)));
  ui.Frame(dialog(c));
  EXPECT_EQ(c.Prefs.TermFontSize, 12.5f);
  EXPECT_EQ(ui.registry.Find("pref-font-reset"), nullptr);

  selectSettingsPage(c, SettingsPageKey::Appearance);
  ui.Frames(2, dialog(c));
  ASSERT_TRUE(ui.Click("pref-ui-zoom-3", dialog(c)));
  // Index 2 is the light theme. It must clear both Dark and FollowSystemTheme, or the system
  // setting would still decide.
  ASSERT_TRUE(ui.Click("pref-ui-dark-2", dialog(c)));
  ASSERT_TRUE(ui.Click("pref-palette-iris", dialog(c)));
  ASSERT_TRUE(ui.Click("pref-ui-font-2", dialog(c)));
  EXPECT_TRUE(fx.storedPrefsSatisfy([](const AppPreferences& p) {
    return p.UIZoom == 1.25f && !p.Dark && !p.FollowSystemTheme && p.ColorScheme == "iris" && p.Font == "code";
  }));
}

// At 10.5 the smaller button is disabled and at 28.5 the larger one is. The click's result is
// ignored on purpose: what counts is that the size stays where it was.
TEST(SettingsPages, FontSizeButtonsStopAtTheirBounds) {
  Fixture fx;
  auto& c = *fx.c;
  openSettingsPage(c, SettingsPageKey::Terminal);
  testsupport::HeadlessUI ui(1200, 800);
  for (float size : {10.5f, 28.5f}) {
    c.Prefs.TermFontSize = size;
    ui.Frames(2, dialog(c));
    const auto* smaller = ui.registry.Find("pref-font-smaller");
    const auto* larger = ui.registry.Find("pref-font-larger");
    ASSERT_TRUE(smaller && larger);
    EXPECT_EQ(smaller->Disabled, size == 10.5f);
    EXPECT_EQ(larger->Disabled, size == 28.5f);
    ui.Click(size == 10.5f ? "pref-font-smaller" : "pref-font-larger", dialog(c));
    EXPECT_EQ(c.Prefs.TermFontSize, size);
  }
  c.Prefs.UIZoom = 1.3f;  // not among the pills: none is selected, a click replaces it
  c.Prefs.TermDarkScheme = "Dracula";
  selectSettingsPage(c, SettingsPageKey::Terminal);
  ui.Frames(2, dialog(c));
  ASSERT_TRUE(ui.Click("pref-scheme-dark-1", dialog(c)));
  EXPECT_EQ(c.Prefs.TermDarkScheme, "Catppuccin Mocha");
}

TEST(SettingsPages, DataPageOpensAFreshBackupDialog) {
  Fixture fx;
  auto& c = *fx.c;
  // Leftovers from an earlier use. Opening the dialog from either button must start clean, above
  // all without the old passphrase.
  c.BackupModal.StatusMsg = "上次的状态";
  c.BackupModal.Passphrase = "secret";
  openSettingsPage(c, SettingsPageKey::Data);
  testsupport::HeadlessUI ui(1200, 800);
  ui.Frames(2, dialog(c));
  ASSERT_TRUE(ui.Click("pref-vlb-exp", dialog(c)));
  EXPECT_TRUE(c.BackupModal.Open);
  EXPECT_FALSE(c.BackupModal.IsImport);
  EXPECT_EQ(c.BackupModal.StatusMsg, "");
  EXPECT_EQ(c.BackupModal.Passphrase, "");
  c.BackupModal.Open = false;
  ASSERT_TRUE(ui.Click("pref-vlb-imp", dialog(c)));
  EXPECT_TRUE(c.BackupModal.Open);
  EXPECT_TRUE(c.BackupModal.IsImport);
}

// Works on the editor state directly, without drawing. Rejected input stays as typed with the
// error flag set and leaves the preference alone; an alpha of 0 there means that no custom accent
// is chosen.
TEST(SettingsAppearance, AccentEditorValidatesAndShowsUpperCase) {
  Fixture fx;
  auto& c = *fx.c;
  accentInput in;
  syncAccentInput(c, in, true);
  // A three-digit short form, a letter outside the hex range and a digit too many.
  for (const char* bad : {"#fff", "12345g", "#1234567"}) {
    in.text = bad;
    commitAccent(c, in);
    EXPECT_TRUE(in.invalid) << bad;
    EXPECT_EQ(in.text, bad);
    EXPECT_EQ(c.Prefs.AccentColor.A, 0);
  }
  // The hash sign is optional and blanks around the value are ignored. The second value is the
  // colour already set, yet its text must still be rewritten to the canonical form.
  for (const char* good : {"1a2b3c", "  #1A2B3C "}) {
    in.text = good;
    commitAccent(c, in);
    EXPECT_FALSE(in.invalid) << good;
    EXPECT_EQ(in.text, "#1A2B3C");
    EXPECT_EQ(c.Prefs.AccentColor, (theme::Color{0x1A, 0x2B, 0x3C, 255}));
  }
  EXPECT_TRUE(fx.storedPrefsSatisfy([](const AppPreferences& p) { return p.AccentColor.R == 0x1A; }));
  // Clicking the selected palette keeps the accent; another one clears it.
  const std::string scheme = c.Prefs.ColorScheme;
  setWorkspaceScheme(c, "amber");
  // Unforced, this reloads the editor because the accent and palette it remembers no longer match
  // the preferences.
  syncAccentInput(c, in, false);
  EXPECT_EQ(c.Prefs.AccentColor.A, 0);
  EXPECT_EQ(in.text, "");
  setWorkspaceAccent(c, theme::Color{1, 2, 3, 255});
  syncAccentInput(c, in, false);
  // Small components keep their leading zeros.
  EXPECT_EQ(in.text, "#010203");
  resetAccent(c, in);
  syncAccentInput(c, in, false);
  EXPECT_EQ(c.Prefs.AccentColor.A, 0);
  EXPECT_EQ(in.text, "");
  (void)scheme;
}

TEST(SettingsAppearance, AccentEditorThroughTheDialog) {
  Fixture fx;
  auto& c = *fx.c;
  openSettingsPage(c, SettingsPageKey::Appearance);
  testsupport::HeadlessUI ui(1200, 800);
  ui.Frames(2, dialog(c));
  const auto* apply = ui.registry.Find("pref-accent-apply");
  ASSERT_NE(apply, nullptr);
  EXPECT_TRUE(apply->Disabled);  // nothing typed
  EXPECT_EQ(ui.registry.Find("pref-accent-reset"), nullptr);
  // Writes the text behind the input field instead of typing it. The frame that follows is what
  // turns the apply button from disabled to clickable.
  settingsState(c).accent.text = "#ff8800";
  ui.Frame(dialog(c));
  ASSERT_TRUE(ui.Click("pref-accent-apply", dialog(c)));
  EXPECT_EQ(c.Prefs.AccentColor, (theme::Color{0xFF, 0x88, 0x00, 255}));
  EXPECT_EQ(settingsState(c).accent.text, "#FF8800");
  ui.Frame(dialog(c));
  ASSERT_TRUE(ui.Click("pref-accent-reset", dialog(c)));
  ui.Frame(dialog(c));
  EXPECT_EQ(c.Prefs.AccentColor.A, 0);
  EXPECT_EQ(settingsState(c).accent.text, "");
}

// Starts with a material that isn't offered, switches to wallpaper, edits its rows and returns to
// solid. The long block lies below the other rows, so the test scrolls before it looks for or
// clicks anything there.
TEST(SettingsAppearance, MaterialBlockShowsTheRowsOfItsMode) {
  Fixture fx;
  auto& c = *fx.c;
  openSettingsPage(c, SettingsPageKey::Appearance);
  testsupport::HeadlessUI ui(1200, 2000);
  // Sets the mode behind the dialog's back and redraws, leaving the other backdrop values as they
  // were.
  auto mode = [&](const char* m) {
    theme::BackdropConfig cfg = backdropConfig(c);
    cfg.Mode = m;
    SetBackdropConfig(c, cfg);
    ui.Frames(2, dialog(c));
  };
  mode("mica");  // no native materials here: shown as solid, no further rows
  scrollToEnd(ui, dialog(c));
  EXPECT_NE(ui.registry.Find("pref-backdrop-mode-1"), nullptr);
  EXPECT_EQ(ui.registry.Find("pref-backdrop-mode-2"), nullptr);
  EXPECT_EQ(ui.registry.Find("pref-chassis-alpha"), nullptr);
  ASSERT_TRUE(ui.Click("pref-backdrop-mode-1", dialog(c)));
  EXPECT_EQ(backdropConfig(c).Mode, "wallpaper");
  ui.Frame(dialog(c));
  scrollToEnd(ui, dialog(c));
  for (const char* key :
       {"pref-wallpaper-pick", "pref-chassis-alpha", "pref-island-alpha", "pref-terminal-alpha", "pref-wallpaper-fit-0",
        "pref-wallpaper-blur-0", "pref-wallpaper-dim-0", "pref-wallpaper-opacity", "pref-glass-island"})
    EXPECT_NE(ui.registry.Find(key), nullptr) << key;
  // The clear button depends on a stored path, and none has been chosen yet.
  EXPECT_EQ(ui.registry.Find("pref-wallpaper-clear"), nullptr);
  // Pills are addressed by index: blur 2 is 14 px, dim 4 is 0.8 and fit 2 is "tile".
  ASSERT_TRUE(ui.Click("pref-wallpaper-blur-2", dialog(c)));
  ASSERT_TRUE(ui.Click("pref-wallpaper-dim-4", dialog(c)));
  ASSERT_TRUE(ui.Click("pref-wallpaper-fit-2", dialog(c)));
  ASSERT_TRUE(ui.Click("pref-glass-island", dialog(c)));
  // A slider move stores the complement of what it shows.
  updateBackdrop(c, [](theme::BackdropConfig& b) { b.ChassisOpacity = 1 - 0.85f; });
  // The fractions are compared with a tolerance because 1 - 0.85f is not exactly 0.15f in floating
  // point.
  EXPECT_TRUE(fx.storedPrefsSatisfy([](const AppPreferences& p) {
    const auto& b = *p.Backdrop;
    return b.Mode == "wallpaper" && b.WallpaperBlur == 14 && std::abs(b.WallpaperDim - 0.8f) < 1e-4f &&
           b.WallpaperFit_ == "tile" && b.GlassIsland && std::abs(b.ChassisOpacity - 0.15f) < 1e-4f;
  }));
  // A wallpaper set and cleared: the mode stays.
  updateBackdrop(c, [](theme::BackdropConfig& b) { b.WallpaperPath = "/nonexistent/wall.png"; });
  ui.Frames(2, dialog(c));
  scrollToEnd(ui, dialog(c));
  // The button appears even though the file can't be loaded, as it goes by the path and not by the
  // image; a broken choice can thus be removed.
  ASSERT_TRUE(ui.Click("pref-wallpaper-clear", dialog(c)));
  EXPECT_EQ(backdropConfig(c).WallpaperPath, "");
  EXPECT_EQ(backdropConfig(c).Mode, "wallpaper");
  mode("solid");
  EXPECT_EQ(ui.registry.Find("pref-chassis-alpha"), nullptr);
}

// Phase 1 is a running check, 2 means updates aren't enabled, 3 up to date, 4 a new version and 5
// a failure.
TEST(SettingsAbout, UpdateCheckPhases) {
  Fixture fx;
  auto& c = *fx.c;
  struct Case {
    UpdateCheck check;
    updateCheckPhase phase;
    std::string message;
  } cases[] = {
      {builtinUpdateCheck, 2, "此版本未启用在线更新"},
      {[](const core::Context&) -> core::Result<std::optional<UpdateInfo>> { return std::nullopt; }, 3, "已是最新版本"},
      {[](const core::Context&) -> core::Result<std::optional<UpdateInfo>> { return UpdateInfo{"2.1.0"}; }, 4,
       "发现新版本 2.1.0"},
      {[](const core::Context&) -> core::Result<std::optional<UpdateInfo>> {
         // The cause ("dns") must not reach the message, which stays general.
         return core::Fail(core::Wrap(core::Error("dns"), "update feed"));
       },
       5, "检查失败，请稍后重试"},
      {[](const core::Context&) -> core::Result<std::optional<UpdateInfo>> {
         // The "not enabled" error is still recognized when wrapped, and gives phase 2 and not a
         // failure.
         return core::Fail(core::Wrap(ErrUpdatesNotEnabled(), "shell"));
       },
       2, "此版本未启用在线更新"},
  };
  for (auto& k : cases) {
    checkForUpdates(c, k.check);
    // The running state is set before checkForUpdates returns. The result waits in the UI queue,
    // so it can't overtake these two checks before the pump below.
    EXPECT_EQ(settingsState(c).settingsUpdate.phase, 1);
    EXPECT_EQ(settingsState(c).settingsUpdate.message, "正在检查更新…");
    ASSERT_TRUE(testsupport::PumpUntil(c.UI, [&] { return settingsState(c).settingsUpdate.phase != 1; }));
    EXPECT_EQ(settingsState(c).settingsUpdate.phase, k.phase);
    EXPECT_EQ(settingsState(c).settingsUpdate.message, k.message);
  }
}

TEST(SettingsAbout, UpdateCheckDeadlineAndOneAtATime) {
  Fixture fx;
  auto& c = *fx.c;
  EXPECT_EQ(settingsState(c).updateDeadline, std::chrono::seconds(20));
  // Shortened from 20 s so that the test can wait for the timeout.
  settingsState(c).updateDeadline = std::chrono::milliseconds(50);
  std::atomic<int> calls = 0;
  // Ends when its context does, so the 50 ms deadline is what finishes it. The counter is atomic
  // because the check may run on another thread.
  auto hang = [&](const core::Context& ctx) -> core::Result<std::optional<UpdateInfo>> {
    calls++;
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return core::Fail(ctx.Err());
  };
  checkForUpdates(c, hang);
  checkForUpdates(c, hang);  // refused while the first runs
  ASSERT_TRUE(testsupport::PumpUntil(c.UI, [&] { return settingsState(c).settingsUpdate.phase != 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(settingsState(c).settingsUpdate.phase, 5);
  // A deadline shares phase 5 with other failures but has its own message.
  EXPECT_EQ(settingsState(c).settingsUpdate.message, "连接更新服务超时，请重试");
  // The card: phase 4 turns the button into "查看更新".
  settingsState(c).settingsUpdate = {4, "发现新版本 2.1.0"};
  openSettingsPage(c, SettingsPageKey::About);
  testsupport::HeadlessUI ui(1200, 800);
  ui.Frames(2, dialog(c));
  EXPECT_NE(ui.registry.Find("pref-open-upd"), nullptr);
  EXPECT_EQ(ui.registry.Find("pref-chk-upd"), nullptr);
  // Puts the card into the running state without a check, to see the button return in disabled
  // form.
  settingsState(c).settingsUpdate = {1, "正在检查更新…"};
  ui.Frame(dialog(c));
  ASSERT_NE(ui.registry.Find("pref-chk-upd"), nullptr);
  EXPECT_TRUE(ui.registry.Find("pref-chk-upd")->Disabled);
}

const fs::path kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const fs::path kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

TEST(SettingsFonts, ImportAndClearSlots) {
  // The import needs real font files, so a machine without them at these paths skips the test.
  if (!fs::exists(kSerif) || !fs::exists(kMono)) GTEST_SKIP() << "DejaVu fonts are not installed";
  Fixture fx;
  auto& c = *fx.c;
  ImportCustomFontAsync(c, "serif", kSerif.string());
  // The busy flag is held per slot and is set at once, before the job has done anything.
  EXPECT_TRUE(settingsState(c).customFontBusy["serif"]);
  EXPECT_EQ(fx.toastTexts().front(), "正在导入自定义衬线…");
  // Had this clear gone through, the checks for the imported serif font below would fail.
  ClearCustomFont(c, "serif");  // refused while busy
  ASSERT_TRUE(testsupport::PumpUntil(c.UI, [&] { return !settingsState(c).customFontBusy["serif"]; }));
  EXPECT_EQ(fx.toastTexts().front(), "已导入自定义衬线");
  EXPECT_EQ(c.Prefs.Font, "custom-serif");
  EXPECT_FALSE(c.Prefs.CustomFonts.SerifPath.empty());
  EXPECT_FALSE(deskState(c).resolvedCustomFonts.SerifAlias.empty());
  auto choices = uiFontChoices(c);
  // Three built-in choices and the imported one, which comes last.
  ASSERT_EQ(choices.size(), 4u);
  EXPECT_EQ(choices.back().second, "custom-serif");
  EXPECT_TRUE(fx.storedPrefsSatisfy([](const AppPreferences& p) { return p.Font == "custom-serif"; }));

  c.Prefs.CustomFonts.UseMonoInTerm = true;
  ImportCustomFontAsync(c, "mono", kMono.string());
  ASSERT_TRUE(testsupport::PumpUntil(c.UI, [&] { return !settingsState(c).customFontBusy["mono"]; }));
  EXPECT_EQ(c.Prefs.Font, "custom-serif");  // the monospace slot leaves the choice alone
  EXPECT_FALSE(deskState(c).resolvedCustomFonts.MonoAlias.empty());
  ClearCustomFont(c, "mono");
  EXPECT_TRUE(deskState(c).resolvedCustomFonts.MonoAlias.empty());
  EXPECT_TRUE(c.Prefs.CustomFonts.UseMonoInTerm);  // kept for the next import

  ClearCustomFont(c, "serif");
  // Clearing the slot that is in use falls back to the "harmony" font, so the preference doesn't
  // name a font that is gone.
  EXPECT_EQ(c.Prefs.Font, "harmony");
  EXPECT_EQ(uiFontChoices(c).size(), 3u);
}

TEST(SettingsFonts, FailuresToastOnlyTheSummary) {
  Fixture fx;
  auto& c = *fx.c;
  const fs::path big = fx.dir.path() / "big.ttf";
  {
    // Writing one byte at the far end makes a file of 40 MiB, above the limit of 32 MiB, without
    // writing all of it. The enclosing block closes the stream before the import reads the file.
    std::ofstream out(big, std::ios::binary);
    out.seekp(40 * 1024 * 1024 - 1);
    out.put('\0');
  }
  const std::string before = c.Prefs.Font;
  ImportCustomFontAsync(c, "sans", big.string());
  ASSERT_TRUE(testsupport::PumpUntil(c.UI, [&] { return !settingsState(c).customFontBusy["sans"]; }));
  EXPECT_EQ(fx.toastTexts().front(), "导入自定义无衬线失败：字体文件超过 32 MiB 上限");
  EXPECT_EQ(c.Prefs.Font, before);
  EXPECT_TRUE(c.Prefs.CustomFonts.SansPath.empty());

  const fs::path missing = fx.dir.path() / "nope" / "x.ttf";
  ImportCustomFontAsync(c, "sans", missing.string());
  ASSERT_TRUE(testsupport::PumpUntil(c.UI, [&] { return !settingsState(c).customFontBusy["sans"]; }));
  EXPECT_EQ(fx.toastTexts().front().find(missing.string()), std::string::npos);  // no path in the toast

  // The summary ends at the full-width colon; text without one is kept whole.
  EXPECT_EQ(customFontErrorSummary("字体文件无法加载"), "字体文件无法加载");
  EXPECT_EQ(customFontErrorSummary("读取字体文件失败：open x"), "读取字体文件失败");
  // An unknown slot name is refused.
  EXPECT_FALSE(beginCustomFontJob(c, "bold"));
}

TEST(SettingsFonts, PickerOutcomes) {
  Fixture fx;
  auto& c = *fx.c;
  c.Win = std::make_shared<FakeWindow>();
  // An empty list stands for a cancelled picker. The hook reads this variable when it is called,
  // so changing it later changes the next answer.
  FileChooserResult answer = std::vector<std::string>{};
  int asked = 0;
  c.Hooks.chooseFiles = [&](const FileChooserRequest& req, FileChooserDone done) {
    asked++;
    EXPECT_EQ(req.Title, "导入自定义等宽");
    ASSERT_EQ(req.Filters.size(), 1u);
    EXPECT_EQ(req.Filters[0].Name, "字体文件");
    // The answer is copied and delivered through the UI queue, as a real picker would answer
    // later. Until the queue is drained the slot stays busy, which is why the second request
    // doesn't reach the hook.
    c.PostUI([done, answer] { done(answer); });
  };
  PickCustomFont(c, "mono");
  PickCustomFont(c, "mono");  // busy: one picker
  EXPECT_EQ(asked, 1);
  c.UI.Drain();
  EXPECT_FALSE(settingsState(c).customFontBusy["mono"]);
  EXPECT_TRUE(c.Toasts.empty());  // cancelled: no toast
  answer = core::Fail("portal gone");
  PickCustomFont(c, "mono");
  c.UI.Drain();
  ASSERT_FALSE(c.Toasts.empty());
  // The underlying error text ("portal gone") is left out of the toast.
  EXPECT_EQ(c.Toasts.front().Text, "打开字体选择器失败");
  c.Win.reset();
}

}  // namespace
}  // namespace workspace
