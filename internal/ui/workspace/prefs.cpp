/*
 * Turns the preferences and the layout flags into JSON and back, and repairs preference values at
 * start-up. Both decoders fill a copy and assign it as the last step, so a failed decode leaves
 * the record untouched. Decoding checks types but accepts numbers outside the useful range;
 * NormalizeAtStart corrects those and is meant to run after it. A backdrop equal to the default is
 * replaced by one shared record, which lets callers compare pointers.
 */
#include "internal/ui/workspace/prefs.h"

#include <nlohmann/json.hpp>

#include "internal/core/json.h"

namespace workspace {

// The function-local static is built once, on first use, even with several threads. That also
// makes it usable from AppPreferences' default member initialiser, whatever order other static
// objects are built in.
const BackdropRef& SharedDefaultBackdrop() {
  static const BackdropRef shared = std::make_shared<const theme::BackdropConfig>(theme::DefaultBackdropConfig());
  return shared;
}

BackdropRef preferenceBackdrop(const theme::BackdropConfig& cfg) {
  theme::BackdropConfig n = cfg.Normalized();
  // Comparing after normalisation lets records that were written differently but mean the default
  // end up as the same pointer.
  if (n == *SharedDefaultBackdrop()) return SharedDefaultBackdrop();
  return std::make_shared<const theme::BackdropConfig>(std::move(n));
}

float clampTerminalFontSize(float size) {
  if (size < 10.5f) return 10.5f;
  if (size > 28.5f) return 28.5f;
  return size;
}

// ColorScheme stays empty here; NormalizeAtStart reads that as "none chosen" and fills it in.
AppPreferences DefaultPreferences(std::string localDefaultDir) {
  AppPreferences p;
  p.LocalDefaultDir = std::move(localDefaultDir);
  return p;
}

// Some fields are left out when false, empty or zero, and UnmarshalJSON keeps the current value
// for an absent key. To get the same record back, decode over DefaultPreferences, where those
// fields hold their empty values.
std::string AppPreferences::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject();
  w.Boolean("dark", Dark);
  w.BoolOmitEmpty("follow_system_theme", FollowSystemTheme);
  w.Str("color_scheme", ColorScheme);
  if (!AccentColor.IsZero()) {
    w.Key("accent_color").BeginObject();
    w.I64("R", AccentColor.R).I64("G", AccentColor.G).I64("B", AccentColor.B).I64("A", AccentColor.A);
    w.EndObject();
  }
  w.Str("font", Font);
  if (!CustomFonts.IsZero()) {
    w.Key("custom_fonts").BeginObject();
    w.StrOmitEmpty("sans_path", CustomFonts.SansPath);
    w.StrOmitEmpty("serif_path", CustomFonts.SerifPath);
    w.StrOmitEmpty("mono_path", CustomFonts.MonoPath);
    w.BoolOmitEmpty("use_mono_in_term", CustomFonts.UseMonoInTerm);
    w.EndObject();
  }
  w.Boolean("privacy_mask", PrivacyMask);
  w.Str("term_dark_scheme", TermDarkScheme);
  w.Str("term_light_scheme", TermLightScheme);
  w.Key("term_font_size").Float(TermFontSize);
  w.Key("term_min_contrast").Float(TermMinContrast);
  w.Str("local_default_dir", LocalDefaultDir);
  w.Key("ui_zoom").Float(UIZoom);
  w.I64("clipboard_clear_sec", ClipboardClearSec);
  w.Boolean("minimize_to_tray", MinimizeToTray);
  w.Boolean("confirm_multiline_paste", ConfirmMultilinePaste);
  w.Boolean("keep_awake_on_transfer", KeepAwakeOnTransfer);
  w.Boolean("restore_tabs_on_launch", RestoreTabsOnLaunch);
  w.StrOmitEmpty("term_shortcut_keys", TermShortcutKeys);
  w.Key("backdrop");
  // A missing backdrop is written as null, which decodes to the shared default.
  if (Backdrop) {
    Backdrop->WriteJSON(w);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

namespace {

core::Error typeError(std::string_view key, std::string_view want) {
  return core::Error("json: cannot decode " + std::string(key) + " as " + std::string(want));
}

// These readers treat null like an absent key: `dst` keeps its value and the result is Ok. A wrong
// type is an error and leaves `dst` unchanged.
core::Status readBool(const nlohmann::json& v, std::string_view key, bool& dst) {
  if (v.is_null()) return core::Ok();
  if (!v.is_boolean()) return core::Fail(typeError(key, "boolean"));
  dst = v.get<bool>();
  return core::Ok();
}
core::Status readString(const nlohmann::json& v, std::string_view key, std::string& dst) {
  if (v.is_null()) return core::Ok();
  if (!v.is_string()) return core::Fail(typeError(key, "string"));
  dst = v.get<std::string>();
  return core::Ok();
}
core::Status readFloat(const nlohmann::json& v, std::string_view key, float& dst) {
  if (v.is_null()) return core::Ok();
  // Integers pass as well, so a zoom of 2 needs no decimal point.
  if (!v.is_number()) return core::Fail(typeError(key, "number"));
  dst = v.get<float>();
  return core::Ok();
}
core::Status readInt(const nlohmann::json& v, std::string_view key, std::int64_t& dst) {
  if (v.is_null()) return core::Ok();
  // A number with a fraction is refused rather than rounded: 1.5 is an error.
  if (!v.is_number_integer()) return core::Fail(typeError(key, "integer"));
  dst = v.get<std::int64_t>();
  return core::Ok();
}
core::Status readByte(const nlohmann::json& v, std::string_view key, std::uint8_t& dst) {
  // Starting from the current value makes a null channel keep it. The wider type lets 300 or -1 be
  // seen and refused before the narrowing cast.
  std::int64_t n = dst;
  auto st = readInt(v, key, n);
  if (!st) return st;
  if (n < 0 || n > 255) return core::Fail(typeError(key, "byte"));
  dst = std::uint8_t(n);
  return core::Ok();
}

}  // namespace

// Works on a copy of the current record. Keys it doesn't know match no branch and are ignored, so
// JSON with additional keys still loads.
core::Status AppPreferences::UnmarshalJSON(std::string_view json) {
  auto parsed = core::ParseJSON(json);
  if (!parsed) return core::Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return core::Fail("json: ui_prefs is not an object");
  AppPreferences c = *this;
  // The backdrop is the exception to keeping current values: without a backdrop object in the
  // JSON, the record gets the shared default, not the one it had.
  c.Backdrop.reset();
  bool sawBackdrop = false;
  theme::BackdropConfig backdrop;
  for (const auto& [key, v] : j.items()) {
    core::Status st = core::Ok();
    if (key == "dark")
      st = readBool(v, key, c.Dark);
    else if (key == "follow_system_theme")
      st = readBool(v, key, c.FollowSystemTheme);
    else if (key == "color_scheme")
      st = readString(v, key, c.ColorScheme);
    else if (key == "accent_color") {
      if (!v.is_null()) {
        if (!v.is_object()) return core::Fail(typeError(key, "object"));
        // Channels missing from the object keep their current values.
        for (const auto& [ck, cv] : v.items()) {
          if (ck == "R")
            st = readByte(cv, "accent_color.R", c.AccentColor.R);
          else if (ck == "G")
            st = readByte(cv, "accent_color.G", c.AccentColor.G);
          else if (ck == "B")
            st = readByte(cv, "accent_color.B", c.AccentColor.B);
          else if (ck == "A")
            st = readByte(cv, "accent_color.A", c.AccentColor.A);
          // Checked inside the loop because the next channel would overwrite `st` and hide the
          // error.
          if (!st) return st;
        }
      }
    } else if (key == "font")
      st = readString(v, key, c.Font);
    else if (key == "custom_fonts") {
      if (!v.is_null()) {
        if (!v.is_object()) return core::Fail(typeError(key, "object"));
        for (const auto& [fk, fv] : v.items()) {
          if (fk == "sans_path")
            st = readString(fv, fk, c.CustomFonts.SansPath);
          else if (fk == "serif_path")
            st = readString(fv, fk, c.CustomFonts.SerifPath);
          else if (fk == "mono_path")
            st = readString(fv, fk, c.CustomFonts.MonoPath);
          else if (fk == "use_mono_in_term")
            st = readBool(fv, fk, c.CustomFonts.UseMonoInTerm);
          if (!st) return st;
        }
      }
    } else if (key == "privacy_mask")
      st = readBool(v, key, c.PrivacyMask);
    else if (key == "term_dark_scheme")
      st = readString(v, key, c.TermDarkScheme);
    else if (key == "term_light_scheme")
      st = readString(v, key, c.TermLightScheme);
    else if (key == "term_font_size")
      st = readFloat(v, key, c.TermFontSize);
    else if (key == "term_min_contrast")
      st = readFloat(v, key, c.TermMinContrast);
    else if (key == "local_default_dir")
      st = readString(v, key, c.LocalDefaultDir);
    else if (key == "ui_zoom")
      st = readFloat(v, key, c.UIZoom);
    else if (key == "clipboard_clear_sec")
      st = readInt(v, key, c.ClipboardClearSec);
    else if (key == "minimize_to_tray")
      st = readBool(v, key, c.MinimizeToTray);
    else if (key == "confirm_multiline_paste")
      st = readBool(v, key, c.ConfirmMultilinePaste);
    else if (key == "keep_awake_on_transfer")
      st = readBool(v, key, c.KeepAwakeOnTransfer);
    else if (key == "restore_tabs_on_launch")
      st = readBool(v, key, c.RestoreTabsOnLaunch);
    else if (key == "term_shortcut_keys")
      st = readString(v, key, c.TermShortcutKeys);
    else if (key == "backdrop") {
      if (!v.is_null()) {
        // Decodes over a fresh BackdropConfig, so nothing of the record's earlier backdrop is
        // carried over.
        st = backdrop.DecodeJSON(v);
        sawBackdrop = true;
      }
    }
    if (!st) return st;
  }
  c.Backdrop = sawBackdrop ? preferenceBackdrop(backdrop) : SharedDefaultBackdrop();
  *this = std::move(c);
  return core::Ok();
}

// The order matters in places: the empty-scheme case comes before the unknown-scheme test, and the
// font-size reset before the clamp.
void AppPreferences::NormalizeAtStart() {
  // The two Catppuccin names give way to "workspace" only when no scheme was stored. With "iris"
  // stored, a dark terminal scheme of "Catppuccin Mocha" is kept.
  if (ColorScheme.empty()) {
    ColorScheme = "jade";
    if (TermDarkScheme == "Catppuccin Mocha") TermDarkScheme = "workspace";
    if (TermLightScheme == "Catppuccin Latte") TermLightScheme = "workspace";
  }
  if (!theme::IsKnownColorScheme(ColorScheme)) ColorScheme = "jade";
  // Below 10 the size is reset, from 10 up it is clamped: 9 becomes 12.5, 10 becomes 10.5 and 40
  // becomes 28.5. Clamping first would turn 9 into 10.5 and the reset would never apply.
  if (TermFontSize < 10) TermFontSize = 12.5f;
  TermFontSize = clampTerminalFontSize(TermFontSize);
  if (TermMinContrast < 1) TermMinContrast = 4.8f;
  if (TermDarkScheme.empty())
    TermDarkScheme = "workspace";
  else if (TermDarkScheme == "Tokyo Night")
    TermDarkScheme = "TokyoNight";
  if (TermLightScheme.empty()) TermLightScheme = "workspace";
  // An out-of-range zoom goes back to 1 instead of the nearest limit: 2 becomes 1, while 0.8 and
  // 1.5 themselves are kept.
  if (UIZoom < 0.8f || UIZoom > 1.5f) UIZoom = 1;
  // Zero becomes 30 seconds too, so it can't serve as an "off" value.
  if (ClipboardClearSec < 1) ClipboardClearSec = 30;
  if (!Backdrop) Backdrop = SharedDefaultBackdrop();
}

std::string workbenchLayout::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Boolean("show_wing", ShowWing).Boolean("sftp_right_side", SftpRightSide).EndObject();
  return w.Take();
}

// A missing flag keeps its current value, as the copy starts from *this; a flag that isn't a
// boolean fails the whole decode.
core::Status workbenchLayout::UnmarshalJSON(std::string_view json) {
  auto parsed = core::ParseJSON(json);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object()) return core::Fail("json: workbench_layout is not an object");
  workbenchLayout c = *this;
  for (const auto& [key, v] : parsed->items()) {
    core::Status st = core::Ok();
    if (key == "show_wing")
      st = readBool(v, key, c.ShowWing);
    else if (key == "sftp_right_side")
      st = readBool(v, key, c.SftpRightSide);
    if (!st) return st;
  }
  *this = c;
  return core::Ok();
}

}  // namespace workspace
