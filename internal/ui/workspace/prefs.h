// The desktop preferences stored under "ui_prefs", the layout flags under
// "workbench_layout", and the rules that decode and normalise them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/ui/theme/backdrop.h"
#include "internal/ui/theme/palette.h"

namespace workspace {

struct CustomFontsConfig {
  std::string SansPath, SerifPath, MonoPath;
  bool UseMonoInTerm = false;
  bool operator==(const CustomFontsConfig&) const = default;
  bool HasAny() const { return !SansPath.empty() || !SerifPath.empty() || !MonoPath.empty(); }
  bool IsZero() const { return !HasAny() && !UseMonoInTerm; }
};

using BackdropRef = std::shared_ptr<const theme::BackdropConfig>;

// The one shared default backdrop record; never modified.
const BackdropRef& SharedDefaultBackdrop();
// The normalised record, or the shared default when it equals it.
BackdropRef preferenceBackdrop(const theme::BackdropConfig& cfg);

struct AppPreferences {
  bool Dark = true;
  bool FollowSystemTheme = false;
  std::string ColorScheme;
  theme::Color AccentColor;
  std::string Font = "harmony";
  CustomFontsConfig CustomFonts;
  bool PrivacyMask = false;
  std::string TermDarkScheme = "workspace";
  std::string TermLightScheme = "workspace";
  float TermFontSize = 12.5f;
  float TermMinContrast = 4.8f;
  std::string LocalDefaultDir;
  float UIZoom = 1;
  std::int64_t ClipboardClearSec = 30;
  bool MinimizeToTray = true;
  bool ConfirmMultilinePaste = true;
  bool KeepAwakeOnTransfer = true;
  bool RestoreTabsOnLaunch = false;
  // The window shortcuts whose keys a focused terminal gets instead
  // ("Ctrl+B Ctrl+F"; see shortcuts.h). None by default.
  std::string TermShortcutKeys;
  BackdropRef Backdrop = SharedDefaultBackdrop();

  // The stored JSON bytes, keys in declared order.
  std::string ToJSON() const;
  // Decodes `json` over the current values; on an error nothing changes.
  core::Status UnmarshalJSON(std::string_view json);
  // The start-up normalisation (colour scheme, terminal sizes, zoom, ...).
  void NormalizeAtStart();
};

// Defaults with the given local default directory.
AppPreferences DefaultPreferences(std::string localDefaultDir);

float clampTerminalFontSize(float size);

struct workbenchLayout {
  bool ShowWing = false;
  bool SftpRightSide = false;
  std::string ToJSON() const;
  core::Status UnmarshalJSON(std::string_view json);
};

}  // namespace workspace
