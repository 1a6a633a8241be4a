/*
 * Checks the theme-name and settings.ini readers on literal strings, then two paths that depend on
 * the process environment. Those last two tests change variables for the whole process: GTK_THEME
 * ends unset, while the bus address is put back as it was.
 */
#include "internal/platform/appearance.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The word dark counts after a colon, hyphen or underscore, in either case shown; "Darkly" merely
// begins with it and stays light.
TEST(Appearance, GtkThemeNames) {
  struct Case {
    const char* name;
    bool dark;
  } cases[] = {{"Adwaita:dark", true}, {"Yaru-dark", true}, {"Breeze-Dark", true}, {"Arc_Dark", true},
               {"Adwaita", false},     {"", false},         {"Darkly", false},     {"HighContrast", false}};
  for (const auto& c : cases) EXPECT_EQ(GtkThemeNameIsDark(c.name), c.dark) << c.name;
}

TEST(Appearance, GtkSettingsIni) {
  EXPECT_EQ(GtkSettingsDark("[Settings]\ngtk-application-prefer-dark-theme=1\n"), std::optional<bool>(true));
  // Spaces around the equals sign are accepted, and the explicit preference outweighs a light
  // theme name.
  EXPECT_EQ(GtkSettingsDark("[Settings]\ngtk-application-prefer-dark-theme = true\ngtk-theme-name=Adwaita\n"),
            std::optional<bool>(true));
  // The quotes are not part of the name, which would otherwise end in a quote instead of "-dark".
  EXPECT_EQ(GtkSettingsDark("[Settings]\ngtk-theme-name=\"Yaru-dark\"\n"), std::optional<bool>(true));
  EXPECT_EQ(GtkSettingsDark("[Settings]\ngtk-application-prefer-dark-theme=0\ngtk-theme-name=Adwaita\n"),
            std::optional<bool>(false));
  // A commented-out key is unset, which gives none rather than false.
  EXPECT_EQ(GtkSettingsDark("[Settings]\n# gtk-theme-name=Adwaita-dark\n"), std::nullopt);
}

TEST(Appearance, GtkEnableAnimations) {
  EXPECT_EQ(GtkSettingsEnableAnimations("[Settings]\ngtk-enable-animations=false\n"), std::optional<bool>(false));
  EXPECT_EQ(GtkSettingsEnableAnimations("[Settings]\ngtk-enable-animations = 0\n"), std::optional<bool>(false));
  EXPECT_EQ(GtkSettingsEnableAnimations("[Settings]\ngtk-enable-animations=true\n"), std::optional<bool>(true));
  EXPECT_EQ(GtkSettingsEnableAnimations("[Settings]\n# gtk-enable-animations=false\n"), std::nullopt);
}

TEST(Appearance, GtkThemeEnvWins) {
  ::setenv("GTK_THEME", "Adwaita:dark", 1);
  EXPECT_EQ(GtkPreferDark(), std::optional<bool>(true));
  ::setenv("GTK_THEME", "Adwaita", 1);
  // A light name is still an answer: false, not none.
  EXPECT_EQ(GtkPreferDark(), std::optional<bool>(false));
  ::unsetenv("GTK_THEME");
}

// Without a session bus the portal is simply absent and start-up goes on.
TEST(Appearance, NoSessionBusMeansNoPortal) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
  EXPECT_EQ(PortalColorScheme(100), std::nullopt);
  auto w = AppearanceWatcher::Start([](SystemAppearance) {});
  w.reset();  // stops at once
  // Only the null check uses the old pointer, telling an unset variable from an empty one.
  if (old)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace platform
