/*
 * Pins down how the preference records are written, decoded and normalised. The JSON checks
 * compare exact text, so a changed key order, number format or escape fails them. Other cases
 * decode small JSON snippets over default records and check the corrected values, that a failed
 * decode changes nothing, and that default backdrops share one record by pointer.
 */
#include "internal/ui/workspace/prefs.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

// Joined to the end of the expected text below, so its key order and number formats count as well.
const char* kDefaultBackdropJSON =
    R"({"mode":"solid","wallpaper_fit":"cover","wallpaper_blur":0,"wallpaper_dim":0,"wallpaper_opacity":1,)"
    R"("chassis_opacity":0.42,"island_opacity":0.84,"terminal_opacity":0.82,"glass_island":false})";

TEST(Prefs, DefaultBytesAreExact) {
  AppPreferences p = DefaultPreferences("/home/u");
  EXPECT_EQ(p.ToJSON(),
            std::string(R"({"dark":true,"color_scheme":"","font":"harmony","privacy_mask":false,)"
                        R"("term_dark_scheme":"workspace","term_light_scheme":"workspace","term_font_size":12.5,)"
                        R"("term_min_contrast":4.8,"local_default_dir":"/home/u","ui_zoom":1,"clipboard_clear_sec":30,)"
                        R"("minimize_to_tray":true,"confirm_multiline_paste":true,"keep_awake_on_transfer":true,)"
                        R"("restore_tabs_on_launch":false,"backdrop":)") +
                kDefaultBackdropJSON + "}");
  // Fills the empty colour scheme with "jade", which the next comparison expects.
  p.NormalizeAtStart();
  p.FollowSystemTheme = true;
  // 0x1E3A8A splits into the bytes 1E, 3A and 8A, so R is 30, G is 58 and B is 138; the alpha
  // comes out as 255.
  p.AccentColor = theme::RGB(0x1E3A8A);
  p.CustomFonts.MonoPath = "/f/<mono>.ttf";
  p.CustomFonts.UseMonoInTerm = true;
  p.LocalDefaultDir = "C:\\dir";
  std::string js = p.ToJSON();
  EXPECT_NE(js.find(R"("dark":true,"follow_system_theme":true,"color_scheme":"jade",)"
                    R"("accent_color":{"R":30,"G":58,"B":138,"A":255},"font":"harmony",)"
                    R"("custom_fonts":{"mono_path":"/f/\u003cmono\u003e.ttf","use_mono_in_term":true},)"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("local_default_dir":"C:\\dir")"), std::string::npos);
  // Round trip.
  AppPreferences back = DefaultPreferences("");
  // `back` starts with an empty directory, so the path in the second output can only come from the
  // decoded text.
  ASSERT_TRUE(back.UnmarshalJSON(js));
  EXPECT_EQ(back.ToJSON(), js);
}

TEST(Prefs, NormalisationAtStart) {
  // Each row gives the stored JSON and the values expected after decoding it over the defaults and
  // normalising. Most rows change one setting and expect the others at their defaults.
  struct Case {
    const char* json;
    const char* scheme;
    // The font rows cover both rules: 9 is reset to 12.5, while 10 and 40 are clamped to 10.5 and
    // 28.5. The zoom rows show that 0.8 and 1.5 are inside the range and 2 is not.
    float fontSize, zoom, contrast;
    std::int64_t clip;
    // The "iris" row keeps "Catppuccin Mocha" because a scheme is stored. The "ruby" row falls
    // back to "jade", respells "Tokyo Night" and fills the empty light scheme.
    const char* darkTerm;
    const char* lightTerm;
  } cases[] = {
      {R"({})", "jade", 12.5f, 1, 4.8f, 30, "workspace", "workspace"},
      {R"({"clipboard_clear_sec":0})", "jade", 12.5f, 1, 4.8f, 30, "workspace", "workspace"},
      {R"({"ui_zoom":2})", "jade", 12.5f, 1, 4.8f, 30, "workspace", "workspace"},
      {R"({"ui_zoom":0.8})", "jade", 12.5f, 0.8f, 4.8f, 30, "workspace", "workspace"},
      {R"({"ui_zoom":1.5})", "jade", 12.5f, 1.5f, 4.8f, 30, "workspace", "workspace"},
      {R"({"term_font_size":9})", "jade", 12.5f, 1, 4.8f, 30, "workspace", "workspace"},
      {R"({"term_font_size":10})", "jade", 10.5f, 1, 4.8f, 30, "workspace", "workspace"},
      {R"({"term_font_size":40})", "jade", 28.5f, 1, 4.8f, 30, "workspace", "workspace"},
      {R"({"term_min_contrast":0.5})", "jade", 12.5f, 1, 4.8f, 30, "workspace", "workspace"},
      {R"({"term_dark_scheme":"Catppuccin Mocha","term_light_scheme":"Catppuccin Latte"})", "jade", 12.5f, 1, 4.8f, 30,
       "workspace", "workspace"},
      {R"({"color_scheme":"iris","term_dark_scheme":"Catppuccin Mocha"})", "iris", 12.5f, 1, 4.8f, 30,
       "Catppuccin Mocha", "workspace"},
      {R"({"color_scheme":"ruby","term_dark_scheme":"Tokyo Night","term_light_scheme":""})", "jade", 12.5f, 1, 4.8f, 30,
       "TokyoNight", "workspace"},
  };
  for (const auto& c : cases) {
    AppPreferences p = DefaultPreferences("/d");
    ASSERT_TRUE(p.UnmarshalJSON(c.json)) << c.json;
    p.NormalizeAtStart();
    EXPECT_EQ(p.ColorScheme, c.scheme) << c.json;
    EXPECT_FLOAT_EQ(p.TermFontSize, c.fontSize) << c.json;
    EXPECT_FLOAT_EQ(p.UIZoom, c.zoom) << c.json;
    EXPECT_FLOAT_EQ(p.TermMinContrast, c.contrast) << c.json;
    EXPECT_EQ(p.ClipboardClearSec, c.clip) << c.json;
    EXPECT_EQ(p.TermDarkScheme, c.darkTerm) << c.json;
    EXPECT_EQ(p.TermLightScheme, c.lightTerm) << c.json;
  }
}

TEST(Prefs, DecodeErrorsLeaveTheRecordAlone) {
  AppPreferences p = DefaultPreferences("/d");
  // Differs from the default of true, so a decode that started again from defaults would show up
  // in the checks below.
  p.Dark = false;
  const std::string before = p.ToJSON();
  // The inputs fail at different depths: the syntax, the top-level type, a field's type, a
  // fraction for an integer, a channel above 255, and the nested backdrop.
  for (const char* bad :
       {"not json", "[1,2]", R"({"dark":"yes"})", R"({"clipboard_clear_sec":1.5})", R"({"accent_color":{"R":300}})",
        R"({"backdrop":{"mode":7}})", R"({"dark":false,"font":5})"}) {
    EXPECT_FALSE(p.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(p.ToJSON(), before) << bad;
  }
  // Absent keys keep their current values.
  ASSERT_TRUE(p.UnmarshalJSON(R"({"font":"code"})"));
  // Still false although the JSON named only the font: the decode began from the current record.
  EXPECT_FALSE(p.Dark);
  EXPECT_EQ(p.Font, "code");
}

TEST(Prefs, BackdropSharedDefault) {
  // A copy by value, so the last check can tell whether any decode modified the shared record in
  // place.
  const theme::BackdropConfig pristine = *SharedDefaultBackdrop();
  AppPreferences p = DefaultPreferences("/d");
  ASSERT_TRUE(p.UnmarshalJSON(R"({"backdrop":{"mode":"Mica","chassis_opacity":0}})"));
  EXPECT_EQ(p.Backdrop, SharedDefaultBackdrop());  // normalises to the default: the shared record itself
  ASSERT_TRUE(p.UnmarshalJSON(R"({"backdrop":{"mode":"wallpaper","host_wallpapers":{"conn_1":"/w.png"}}})"));
  ASSERT_NE(p.Backdrop, SharedDefaultBackdrop());
  EXPECT_EQ(p.Backdrop->Mode, "wallpaper");
  // The JSON names no chassis opacity, yet the result is 0.72 and not the default record's 0.42:
  // the value depends on the wallpaper mode.
  EXPECT_FLOAT_EQ(p.Backdrop->ChassisOpacity, 0.72f);
  EXPECT_EQ(p.Backdrop->HostWallpapers.at("conn_1"), "/w.png");
  // For other keys null keeps the current value; here it must drop the wallpaper record decoded
  // above.
  ASSERT_TRUE(p.UnmarshalJSON(R"({"backdrop":null})"));
  EXPECT_EQ(p.Backdrop, SharedDefaultBackdrop());
  ASSERT_TRUE(p.UnmarshalJSON(R"({"dark":true})"));
  EXPECT_EQ(p.Backdrop, SharedDefaultBackdrop());
  EXPECT_EQ(*SharedDefaultBackdrop(), pristine);
}

TEST(Prefs, WorkbenchLayout) {
  workbenchLayout l;
  EXPECT_EQ(l.ToJSON(), R"({"show_wing":false,"sftp_right_side":false})");
  ASSERT_TRUE(l.UnmarshalJSON(R"({"show_wing":true})"));
  EXPECT_TRUE(l.ShowWing);
  // The number 1 is not accepted as true, and the flag set by the earlier decode must survive the
  // error.
  EXPECT_FALSE(l.UnmarshalJSON(R"({"show_wing":1})"));
  EXPECT_TRUE(l.ShowWing);
}

}  // namespace
}  // namespace workspace
