// The desktop's light/dark preference on Linux: the freedesktop appearance
// setting of the settings portal over the session bus when it answers, else
// the GTK theme (GTK_THEME, then the GTK 3/4 settings.ini files).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class ColorScheme { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

struct SystemAppearance {
  bool Dark = false;
  bool ReduceTransparency = false;
};

// The portal's "color-scheme" value (0 none, 1 dark, 2 light), or none when
// the portal is absent or does not answer within `timeoutMs`.
std::optional<ColorScheme> PortalColorScheme(int timeoutMs);
// Dark from a GTK theme name ("Adwaita:dark", "Yaru-dark", "Breeze-Dark").
bool GtkThemeNameIsDark(std::string_view name);
// Reads "gtk-application-prefer-dark-theme" / "gtk-theme-name" of a GTK
// settings.ini text; none when neither is set.
std::optional<bool> GtkSettingsDark(std::string_view ini);
// The GTK fallback: GTK_THEME, then $XDG_CONFIG_HOME/gtk-4.0 and gtk-3.0.
std::optional<bool> GtkPreferDark();

// "gtk-enable-animations" of a GTK settings.ini text; none when not set.
std::optional<bool> GtkSettingsEnableAnimations(std::string_view ini);
// Whether the desktop asks for less motion: "gtk-enable-animations" off in
// the GTK 4 or GTK 3 settings.ini file.
bool SystemReducesMotion();

// The system's appearance as far as it can be read; light when nothing says.
SystemAppearance ReadSystemAppearance(int portalTimeoutMs = 300);

// Watches the portal's SettingChanged signal for the appearance and calls
// `onChange` (on the watcher's own thread) with the new state. Without a
// session bus or portal it does nothing. Stops when destroyed.
class AppearanceWatcher {
 public:
  static std::unique_ptr<AppearanceWatcher> Start(std::function<void(SystemAppearance)> onChange);
  ~AppearanceWatcher();
  AppearanceWatcher(const AppearanceWatcher&) = delete;
  AppearanceWatcher& operator=(const AppearanceWatcher&) = delete;

 private:
  AppearanceWatcher() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
