// The settings dialog: its shell (opening, page switch, search, the wiping of
// typed secrets), the appearance, terminal, general, data and about pages,
// the update check and the custom font slots. The AI, MCP and sync pages are
// drawn by their own features through `FeatureHooks::settingsPages`.
//
// Everything here runs on the UI thread; the update check, the font picker
// and the font import run in background tasks that report through PostUI.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/shortcuts.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

// ---- pages ----

struct SettingsPageInfo {
  const char* title;
  const char* keywords;
  const theme::Icon* icon;
};
extern const SettingsPageInfo kSettingsPages[kSettingsPageCount];

// The table entry of a page.
const SettingsPageInfo& settingsPageInfo(SettingsPageKey page);
// Whether `page` answers the search text (trimmed and lower-cased here); an
// empty search shows only the selected page.
bool settingsPageMatches(SettingsPageKey page, std::string_view query, SettingsPageKey selected);
// The pages shown for the current search and page, in navigation order.
std::vector<SettingsPageKey> settingsShownPages(const Controller& c);
// The fixed height of the dialog's body for a window `winW` by `winH`.
float settingsBodyHeight(float winW, float winH, SettingsPageKey page);
// The inset of the content area around every page: 24 by 26, or 14 on all
// sides in the small layout. The scroll bar runs inside the right inset, so
// a page is as wide whether it scrolls or not.
struct SettingsInset {
  float v = 0, h = 0;
};
SettingsInset settingsContentInset(float winW);
inline constexpr float kSettingsScrollbar = 6;

// ---- the update check ----

struct UpdateInfo {
  std::string Version;
};
// The application's updater check: none when up to date, else the newer
// version. It ends when the context does.
using UpdateCheck = std::function<core::Result<std::optional<UpdateInfo>>(const core::Context&)>;
// The error an updater check returns when this build has no updater.
const core::Error& ErrUpdatesNotEnabled();
// This build's check: no updater is built in.
core::Result<std::optional<UpdateInfo>> builtinUpdateCheck(const core::Context& ctx);

// 0 none yet, 1 running, 2 not enabled, 3 up to date, 4 newer version, 5 failed.
using updateCheckPhase = std::uint8_t;
struct updateCheckResult {
  updateCheckPhase phase = 0;
  std::string message;
};
// The outcome of a finished check as the card shows it.
updateCheckResult mapUpdateOutcome(const core::Result<std::optional<UpdateInfo>>& r);

// The accent editor's local state.
struct accentInput {
  std::string text;
  theme::Color saved;
  std::string scheme;
  bool invalid = false;
};

struct SettingsState {
  updateCheckResult settingsUpdate;
  // The shell's updater check and its interactive updater (none here).
  UpdateCheck updater = builtinUpdateCheck;
  std::function<void()> openUpdater;
  std::chrono::milliseconds updateDeadline{20000};
  std::string AppVersion = "2.0.0";
  // Slots with a pick or an import under way.
  std::map<std::string, bool> customFontBusy;
  accentInput accent;
  bool accentFresh = true;  // the editor's state is new: fill it from the preferences
  bool materialHelp = false;
  bool fontsHelp = false;
  // Keeps the content scrolled to its end (screenshot scenes).
  bool scrollContentToEnd = false;
  // The appearance page's wallpaper preview.
  std::shared_ptr<WallpaperSlot> wallpaperPreview = std::make_shared<WallpaperSlot>();
};

SettingsState& settingsState(Controller& c);

// ---- shell ----

// Opens the dialog on `page`.
void openSettingsPage(Controller& c, SettingsPageKey page);
void OpenAISettingsPage(Controller& c);
void OpenMCPSettingsPage(Controller& c);
// The page switch: wipes the AI key unless going to the AI page and the sync
// secrets unless going to the sync page, selects the page and empties the
// search.
void selectSettingsPage(Controller& c, SettingsPageKey page);
// What closing the dialog does after the frame that closed it.
void settingsClosed(Controller& c);
// The dialog (the modal layer's first slot).
void renderSettingsModal(Controller& c, Frame& f, const theme::Palette& p);

// ---- shared rows ----

// A labelled row: the label left of the control (or above it in the small
// layout). `control` draws at the given position within `width` and returns
// its size. Returns the row height.
float settingChoiceRow(Frame& f, std::string_view label, const std::function<ImVec2(ImVec2 pos, float width)>& control,
                       const theme::Palette& p, ImVec2 pos, float width);
// Segmented pills as a row's control.
std::function<ImVec2(ImVec2, float)> settingChoice(Frame& f, std::string_view key, std::vector<std::string> labels,
                                                   int selected, std::function<void(int)> onChoose,
                                                   const theme::Palette& p);
// An action button; true in the frame it was clicked. `size` gets its size.
bool settingsAction(Frame& f, std::string_view key, std::string_view label, const theme::Icon* icon,
                    const theme::Palette& p, ImVec2 pos, ImVec2* size = nullptr);
float settingsActionWidth(Frame& f, std::string_view label, const theme::Icon* icon);

// ---- page setters (the controls call these) ----

void setUIZoom(Controller& c, float zoom);
void setTerminalScheme(Controller& c, bool dark, int index);
void toggleMinimizeToTray(Controller& c);
void toggleConfirmMultilinePaste(Controller& c);
// Gives a window shortcut's key to a focused terminal, or back to the window.
void toggleShortcutKeyToTerminal(Controller& c, WindowShortcut s);
void setKeepAwakeFromSettings(Controller& c, bool on);
void toggleRestoreTabs(Controller& c);
void openBackupDialog(Controller& c, bool restore);

// The terminal scheme lists: ids and pill labels.
const std::vector<std::string>& darkSchemeIDs();
const std::vector<std::string>& lightSchemeIDs();
// The zoom choices' values.
const std::vector<float>& zoomChoices();

// ---- appearance ----

void setWorkspaceAccent(Controller& c, theme::Color accent);
// The accent editor's commit of its text.
void commitAccent(Controller& c, accentInput& in);
// Re-synchronises the editor's state with the preferences when they moved.
void syncAccentInput(Controller& c, accentInput& in, bool fresh);
void resetAccent(Controller& c, accentInput& in);
// A backdrop control: a copy of the normalised backdrop with one field changed.
void updateBackdrop(Controller& c, const std::function<void(theme::BackdropConfig&)>& change);

// ---- custom fonts ----

std::string customFontErrorSummary(std::string_view text);
bool beginCustomFontJob(Controller& c, const std::string& slot);
void finishCustomFontJob(Controller& c, const std::string& slot, const std::function<void()>& then);
void PickCustomFont(Controller& c, const std::string& slot);
void ImportCustomFontAsync(Controller& c, const std::string& slot, const std::string& path);
void ClearCustomFont(Controller& c, const std::string& slot);
// The font choice pills: labels and ids, with the custom faces that exist.
std::vector<std::pair<std::string, std::string>> uiFontChoices(const Controller& c);

// ---- about ----

// Starts a check with `check` (nothing while one runs).
void checkForUpdates(Controller& c, UpdateCheck check);

// ---- page bodies (each returns its height) ----

float renderThemeSettings(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width);
float renderUIFontChoice(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width);
float renderCustomFontSettings(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width);
float renderBackdropSettings(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width);
float renderSettingsAbout(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width);
float renderSettingsPage(Controller& c, Frame& f, SettingsPageKey page, const theme::Palette& p, ImVec2 pos,
                         float width, bool cameIntoView);

// Fills the settings dialog's modal slot.
void InstallSettings(Controller& c);

}  // namespace workspace
