// The appearance page's theme, palette and accent rows and its window
// material block (materials, opacity sliders, wallpaper, fit, blur, dim,
// glass). Every control edits a preference through an appearance setter,
// which re-applies the look and queues the preferences write.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/settings/settings.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

using theme::Color;
using theme::Palette;

namespace {

// Alpha is dropped, so an unset colour would read as "#000000"; callers that care check A first.
// {1, 2, 3, 255} gives "#010203".
std::string hexOf(Color c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.R, c.G, c.B);
  return buf;
}

// A colour with alpha 0 skips its part, so passing Color{} draws a box without fill or without
// border.
void box(ImDrawList* dl, ImVec2 a, ImVec2 b, float r, Color bg, Color border) {
  if (bg.A) dl->AddRectFilled(a, b, Col(bg), r);
  if (border.A) dl->AddRect(a, b, Col(border), r);
}

// The id goes into the stored preference and the button's key, while the label is just shown.
// Changing an id would leave stored preferences that match no button.
struct SchemeOption {
  const char* id;
  const char* label;
};
const SchemeOption kSchemes[] = {{"jade", "青玉"}, {"glacier", "冰川"}, {"iris", "鸢尾"}, {"amber", "琥珀"}};

// Left padding, swatch, gap, text, right padding. The drawing in paletteOptions uses the same
// numbers, so both must change together; a label 24 px wide gives 62.
float schemeButtonWidth(Frame& f, const char* label) { return 7 + 19 + 5 + f.Measure(label, 11.5f).x + 7; }

// The four palette buttons; measures when `pos` is NaN.
ImVec2 paletteOptions(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float maxWidth) {
  const bool small = compactWorkspace(f);
  const float h = controlSize(f, 31), gap = 6;
  float x = 0, y = 0, rowW = 0;
  for (const auto& s : kSchemes) {
    const float w = schemeButtonWidth(f, s.label);
    // Only the small layout wraps, and the first button of a row stays put even when it is too
    // wide. With buttons of 62 px, gaps of 6 and a limit of 200, the third ends at 198 and the
    // fourth starts a new row.
    if (small && x > 0 && x + w > maxWidth) {
      x = 0;
      y += h + gap;
    }
    // Measuring skips the drawing and input but runs the same placement, so the measured size
    // can't drift from the drawn one.
    if (!std::isnan(pos.x)) {
      const std::string key = std::string("pref-palette-") + s.id;
      ImVec2 a(pos.x + x, pos.y + y), b(a.x + w, a.y + h);
      auto hit = f.Button(key, a, b, s.label);
      const bool sel = c.Prefs.ColorScheme == s.id;
      Color bg = p.SubSheet, border = p.BorderSubtle;
      // Pressed wins over selected, and selected over hovered.
      if (hit.pressed) {
        bg = p.RowSelect;
        border = p.Accent;
      } else if (sel) {
        bg = p.AccentSoft;
        border = p.Accent;
      } else if (hit.hovered) {
        bg = p.Dock;
        border = p.BorderStrong;
      }
      pressBox(f, key, hit, a, b, 7, bg, border);
      // The swatch shows the palette this button would select, in the current light or dark
      // variant, and not the active palette.
      const Palette prev = theme::WorkspacePalette(p.Dark, s.id);
      ImVec2 sa(a.x + 7, (a.y + b.y) / 2 - 6.5f), sb(sa.x + 19, sa.y + 13);
      ImDrawList* dl = f.DL();
      dl->AddRectFilled(sa, sb, Col(prev.Island), 3);
      dl->AddRectFilled(sa, ImVec2(sa.x + 7, sb.y), Col(prev.Accent), 3, ImDrawFlags_RoundCornersLeft);
      dl->AddRect(sa, sb, Col(prev.BorderStrong), 3);
      f.Text(ImVec2(sb.x + 5, textTop(f, (a.y + b.y) / 2, 11.5f)), s.label, 11.5f, p.TextPrimary);
      // Choosing a palette drops the custom accent, so a click on the selected one is ignored to
      // keep it.
      if (hit.clicked && !sel) setWorkspaceScheme(c, s.id);
    }
    x += w + gap;
    // The gap after the last button doesn't count towards the width.
    rowW = std::max(rowW, x - gap);
  }
  return ImVec2(small ? maxWidth : rowW, y + h);
}

// The accent editor; measures when `pos` is NaN.
ImVec2 accentEditor(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float maxWidth) {
  SettingsState& s = settingsState(c);
  accentInput& in = s.accent;
  // Runs when measuring as well as drawing, so that both passes lay out the same state, including
  // the reset button and the error line.
  syncAccentInput(c, in, false);
  const float h = controlSize(f, 30), boxW = 109, gap = 6;
  // Taken once before any input is handled. An accent applied in this frame therefore brings up
  // the reset button in the next one and doesn't shift the row half-way.
  const bool hasCustom = in.saved.A != 0;
  const float applyW = assetActionWidth(f, "应用颜色", false);
  const float resetW = hasCustom ? assetActionWidth(f, "恢复强调色", false) : 0;
  float rowW = boxW + gap + applyW + (hasCustom ? gap + resetW : 0);
  const bool small = compactWorkspace(f);
  const bool wrap = small && rowW > maxWidth;
  const float errH = in.invalid ? 4 + f.Measure("请输入 6 位十六进制颜色", 11.5f).y : 0;
  ImVec2 size(small ? maxWidth : rowW, (wrap ? 2 * h + gap : h) + errH);
  // Nothing below may run while measuring, since it would draw at NaN positions and handle clicks.
  if (std::isnan(pos.x)) return size;
  ImDrawList* dl = f.DL();
  ImVec2 a = pos, b(pos.x + boxW, pos.y + h);
  box(dl, a, b, 7, p.SubSheet, in.invalid ? p.Vermilion : p.BorderStrong);
  ImVec2 sw(a.x + 7, (a.y + b.y) / 2 - 5.5f);
  dl->AddRectFilled(sw, ImVec2(sw.x + 11, sw.y + 11), Col(p.Accent), 3);
  // Gives the swatch an element with the colour as its label; a click on it does nothing.
  f.Button("pref-accent-swatch", sw, ImVec2(sw.x + 11, sw.y + 11), "当前强调色 " + hexOf(p.Accent));
  const float ix = sw.x + 11 + 5;
  // The current accent serves as the hint, and Enter commits just like the apply button.
  if (renderBareInput(f, "pref-accent-hex", hexOf(p.Accent), &in.text, true, 11.5f, ix, (a.y + b.y) / 2, b.x - 7 - ix,
                      p, ImGuiInputTextFlags_EnterReturnsTrue)) {
    commitAccent(c, in);
  }
  float x = b.x + gap, y = pos.y;
  if (wrap && x + applyW > pos.x + maxWidth) {
    x = pos.x;
    y += h + gap;
  }
  // Blank text disables the apply button and gives the reason. Other bad text may be submitted and
  // is answered by the error line.
  const bool blank = in.text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  auto apply = assetActionUnless(f, "pref-accent-apply", "应用颜色", false, false,
                                 blank ? "请先输入颜色值，例如 #2DD4BF" : "", p, ImVec2(x, y));
  if (apply.clicked) commitAccent(c, in);
  x = apply.max.x + gap;
  if (hasCustom) {
    if (wrap && x + resetW > pos.x + maxWidth) {
      x = pos.x;
      y += h + gap;
    }
    if (assetAction(f, "pref-accent-reset", "恢复强调色", false, false, false, p, ImVec2(x, y)).clicked)
      resetAccent(c, in);
  }
  if (in.invalid) {
    f.Text(ImVec2(pos.x, pos.y + size.y - errH + 4), "请输入 6 位十六进制颜色", 11.5f, p.Vermilion);
  }
  return size;
}

// A step slider over [lo, hi] × 100 in steps of 1; returns the new value
// ÷ 100 when it moved.
std::optional<float> stepSlider(Frame& f, std::string_view key, std::string_view label, ImVec2 pos, float width,
                                float value, float lo, float hi, const Palette& p) {
  const float h = 20;
  // Comparing whole percents keeps floating-point noise from looking like a move: a stored
  // 0.15000001 and a computed 0.15 are both 15.
  const float v100 = std::round(value * 100), lo100 = std::round(lo * 100), hi100 = std::round(hi * 100);
  ImGui::SetCursorScreenPos(pos);
  const std::string id = std::string(key);
  // The inner button has the same name in every slider, so the key is pushed to keep their ImGui
  // ids apart.
  ImGui::PushID(id.c_str());
  ImGui::InvisibleButton("slider", ImVec2(width, h));
  const bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  std::optional<float> out;
  // A stored value outside the range is drawn at the nearest end but not rewritten until the user
  // drags.
  float cur = std::clamp(v100, lo100, hi100);
  if (active && hi100 > lo100) {
    // The track is inset by the knob's radius of 7 at both ends. At a width of 138 it is 124 px
    // long, so a pointer at 69 px gives t = 0.5, which over 0 to 85 rounds from 42.5 to 43.
    const float t = std::clamp((ImGui::GetIO().MousePos.x - pos.x - 7) / std::max(1.0f, width - 14), 0.0f, 1.0f);
    const float nv = std::round(lo100 + t * (hi100 - lo100));
    // Holding the knob still reports nothing, so the setter isn't run again in each frame of a
    // drag.
    if (nv != v100) {
      out = nv / 100;
      cur = nv;
    }
  }
  // The control is a raw ImGui button, so it adds its own record for lookups by key when a
  // registry is attached.
  if (f.Registry) {
    ElementRecord r;
    r.Key = id;
    r.Min = pos;
    r.Max = ImVec2(pos.x + width, pos.y + h);
    r.Text = label;
    f.Registry->Elements.push_back(r);
  }
  // An empty range puts the knob at the left end instead of dividing by zero.
  const float t = hi100 > lo100 ? (cur - lo100) / (hi100 - lo100) : 0;
  const float mid = pos.y + h / 2, x0 = pos.x + 7, x1 = pos.x + width - 7;
  ImDrawList* dl = f.DL();
  dl->AddRectFilled(ImVec2(x0, mid - 2), ImVec2(x1, mid + 2), Col(p.BorderStrong), 2);
  const float kx = x0 + (x1 - x0) * t;
  dl->AddRectFilled(ImVec2(x0, mid - 2), ImVec2(kx, mid + 2), Col(p.Accent), 2);
  dl->AddCircleFilled(ImVec2(kx, mid), active || hovered ? 7.5f : 7, Col(p.Island));
  dl->AddCircle(ImVec2(kx, mid), active || hovered ? 7.5f : 7, Col(p.Accent), 0, 1.5f);
  return out;
}

// Wraps stepSlider in a labelled row with a percentage beside it. The setter gets the shown
// fraction, so a caller that shows a complement has to convert it back.
float backdropSlider(Frame& f, std::string_view key, std::string_view label, const std::function<void(float)>& setter,
                     float value, float lo, float hi, const Palette& p, ImVec2 pos, float width) {
  auto control = [&](ImVec2 at, float maxW) {
    const bool small = compactWorkspace(f);
    // 8 px of gap and 42 px for the percentage are set aside. In the small layout the slider takes
    // the rest, 250 of 300 px for instance, but at least 60.
    const float sw = small ? std::max(60.0f, maxW - 8 - 42) : 138;
    ImVec2 size(sw + 8 + 42, 24);
    if (std::isnan(at.x)) return size;
    auto moved = stepSlider(f, key, label, ImVec2(at.x, at.y + 2), sw, value, lo, hi, p);
    // Shows the value just dragged to, since the caller's value is still that of the frame's
    // start.
    const float shown = moved ? *moved : value;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f%%", std::round(shown * 100));
    const float tw = f.Measure(buf, 12, true).x;
    f.Text(ImVec2(at.x + sw + 8 + 42 - tw, textTop(f, at.y + 12, 12)), buf, 12, p.TextSecondary, true);
    if (moved) setter(*moved);
    return size;
  };
  return settingChoiceRow(f, label, control, p, pos, width);
}

float renderWallpaperSetting(Controller& c, Frame& f, const Palette& p, const theme::BackdropConfig& cfg, ImVec2 pos,
                             float width) {
  SettingsState& s = settingsState(c);
  DeskState& d = deskState(c);
  // The bitmap is empty until the preview is ready; the status text, spinner and thumbnail below
  // all follow from it.
  theme::WallpaperBitmap img = wallpaperFor(c, s.wallpaperPreview, cfg.WallpaperPath, cfg.WallpaperBlur, false);
  bool loadErr = false;
  if (!cfg.WallpaperPath.empty() && !img) {
    // The result and the loading flag are shared with the preview's loader, so they are read under
    // its lock.
    std::lock_guard lock(s.wallpaperPreview->mu);
    const auto& r = s.wallpaperPreview->ready;
    // The failure must belong to the present path, or an error from a previously chosen file would
    // be shown for the new one. While another load runs, the old error isn't reported either.
    loadErr = r && r->request.path == cfg.WallpaperPath && r->err.has_value() && !s.wallpaperPreview->loading;
  }
  const char* status = "正在加载…";
  Color colour = p.TextSecondary;
  if (d.wallpaperImporting)
    status = "正在导入…";
  else if (cfg.WallpaperPath.empty())
    status = "未选择壁纸";
  else if (loadErr) {
    status = "壁纸加载失败";
    colour = p.Vermilion;
  } else if (img)
    status = "已选择壁纸";
  const float top = pos.y + 4;
  ImVec2 ta(pos.x, top), tb(pos.x + 52, top + 34);
  ImDrawList* dl = f.DL();
  box(dl, ta, tb, 6, p.SubSheet, Color{});
  // Without an image or a texture provider the frame shows the icon instead.
  ImTextureID tex = img && f.Assets && f.Assets->ImageTexture ? f.Assets->ImageTexture(img) : nullptr;
  if (tex) {
    const float iw = float(img->Width), ih = float(img->Height), W = 52, H = 34;
    // Scales the image to cover the 52 by 34 box and crops the rest evenly. For 1920 by 1080 the
    // height decides: about 1652 px of the width remain visible, so u runs from about 0.07 to
    // 0.93.
    const float u = std::max(W / iw, H / ih), sw = W / u, sh = H / u;
    ImVec2 uv0((iw - sw) / 2 / iw, (ih - sh) / 2 / ih), uv1(uv0.x + sw / iw, uv0.y + sh / ih);
    dl->AddImageRounded(tex, ta, tb, uv0, uv1, IM_COL32_WHITE, 6);
  } else {
    f.Icon(theme::IconImage, ImVec2((ta.x + tb.x) / 2, (ta.y + tb.y) / 2), 15, p.TextMuted);
  }
  dl->AddRect(ta, tb, Col(p.BorderSubtle), 6);
  float x = tb.x + 8;
  const float mid = (ta.y + tb.y) / 2;
  // Spins during an import, or while a chosen file has neither loaded nor failed.
  if (d.wallpaperImporting || (!cfg.WallpaperPath.empty() && !img && !loadErr)) {
    f.Spinner(ImVec2(x + 5.5f, mid), 11, p.Accent);
    x += 11 + 8;
  }
  f.Text(ImVec2(x, textTop(f, mid, 12)), status, 12, colour);
  const float statusEnd = x + f.Measure(status, 12).x;
  float h = 34 + 8;
  // Both buttons are left out during an import, so no other file can be picked or cleared until it
  // ends.
  if (!d.wallpaperImporting) {
    const float pickW = settingsActionWidth(f, "选择壁纸", &theme::IconImage);
    const float clearW = cfg.WallpaperPath.empty() ? 0 : 8 + settingsActionWidth(f, "清除壁纸", nullptr);
    const float bh = controlSize(f, 34);
    float bx = pos.x + width - pickW - clearW, by = mid - bh / 2;
    // The buttons stand at the right edge unless they would come within 8 px of the status text.
    // Then they get a row of their own, and with buttons 34 px high the block grows from 42 to 84.
    if (bx < statusEnd + 8) {
      bx = pos.x;
      by = top + 34 + 8;
      h = 34 + 8 + bh + 8;
    } else {
      h = std::max(34.0f, bh) + 8;
    }
    if (settingsAction(f, "pref-wallpaper-pick", "选择壁纸", &theme::IconImage, p, ImVec2(bx, by))) chooseWallpaper(c);
    if (!cfg.WallpaperPath.empty()) {
      if (settingsAction(f, "pref-wallpaper-clear", "清除壁纸", nullptr, p, ImVec2(bx + pickW + 8, by))) {
        // Just the path is emptied; the wallpaper mode and its other settings stay for the next
        // image.
        theme::BackdropConfig next = cfg;
        next.WallpaperPath.clear();
        SetBackdropConfig(c, next);
      }
    }
  }
  return h;
}

}  // namespace

// An unchanged colour returns early, which spares the re-application. The preference is set first
// because the two refreshes work from the controller's state; a colour with alpha 0 removes the
// custom accent.
void setWorkspaceAccent(Controller& c, Color accent) {
  if (accent == c.Prefs.AccentColor) return;
  c.Prefs.AccentColor = accent;
  c.ApplyTerminalPreferences();
  updateWindowAppearance(c);
}

void syncAccentInput(Controller& c, accentInput& in, bool force) {
  // Called on each draw, so it must leave half-typed text alone as long as accent and palette are
  // the ones it remembers. Comparing the palette too discards old text and errors after a switch
  // that left the accent unset.
  if (!force && in.saved == c.Prefs.AccentColor && in.scheme == c.Prefs.ColorScheme) return;
  in = accentInput{};
  in.saved = c.Prefs.AccentColor;
  in.scheme = c.Prefs.ColorScheme;
  if (in.saved.A != 0) in.text = hexOf(in.saved);
}

// On bad input the text stays for correction and neither the remembered nor the applied colour
// changes.
void commitAccent(Controller& c, accentInput& in) {
  auto col = theme::ParseRGBHex(in.text);
  if (!col) {
    in.invalid = true;
    return;
  }
  // Remembered before the preference changes, so that the next sync finds a match and doesn't
  // reload the editor.
  in.saved = *col;
  in.text = hexOf(*col);
  in.invalid = false;
  setWorkspaceAccent(c, *col);
}

void resetAccent(Controller& c, accentInput& in) {
  in = accentInput{};
  // With no accent set there is nothing to re-apply; the line above has already dropped typed text
  // and the error flag.
  if (!c.Prefs.AccentColor.IsZero()) setWorkspaceAccent(c, Color{});
}

// Starts from the current config and not from the one a row was drawn with, so that a control
// alters its own field and keeps changes made since. The callback runs before this returns, so it
// may capture locals by reference.
void updateBackdrop(Controller& c, const std::function<void(theme::BackdropConfig&)>& change) {
  theme::BackdropConfig cfg = backdropConfig(c).Normalized();
  change(cfg);
  SetBackdropConfig(c, cfg);
}

float renderThemeSettings(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  float y = pos.y;
  // Following the system comes first and hides the stored Dark value. The click handler reverses
  // the mapping: 0 passes follow, 1 passes dark, and 2 passes neither, which is light.
  const int theme = c.Prefs.FollowSystemTheme ? 0 : c.Prefs.Dark ? 1 : 2;
  y += settingChoiceRow(
      f, "界面主题",
      settingChoice(
          f, "pref-ui-dark", {"跟随系统", "深色", "浅色"}, theme, [&c](int i) { SetDarkMode(c, i == 0, i == 1); }, p),
      p, ImVec2(pos.x, y), width);
  y += settingChoiceRow(
      f, "工作台配色", [&](ImVec2 at, float maxW) { return paletteOptions(c, f, p, at, maxW); }, p, ImVec2(pos.x, y),
      width);
  y += settingChoiceRow(
      f, "强调色", [&](ImVec2 at, float maxW) { return accentEditor(c, f, p, at, maxW); }, p, ImVec2(pos.x, y), width);
  return y - pos.y;
}

float renderBackdropSettings(Controller& c, Frame& f, const Palette& p, ImVec2 pos, float width) {
  SettingsState& s = settingsState(c);
  // A snapshot for this frame, used for layout and for the selected pills; changes go through
  // updateBackdrop and appear in the next frame.
  const theme::BackdropConfig cfg = backdropConfig(c).Normalized();
  ImDrawList* dl = f.DL();
  float y = pos.y + 12;
  dl->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y), Col(p.BorderSubtle));
  y += 12;
  // Header.
  const float hh = 26;
  f.Icon(theme::IconLayers, ImVec2(pos.x + 7, y + hh / 2), 14, p.Accent);
  f.Text(ImVec2(pos.x + 14 + 6, textTop(f, y + hh / 2, 14)), "窗口材质与背景", 14, p.TextPrimary, false, 600);
  renderHelpPopoverBtn(f, "pref-backdrop-help", ImVec2(pos.x + width - 26, y), &s.materialHelp, "窗口材质",
                       {"Windows 11：Mica 与 Mica Alt 取色自桌面壁纸，Acrylic 虚化窗口后方的内容。",
                        "macOS：Vibrancy 提供多种半透明材质；液态玻璃在 macOS 26 起使用原生玻璃效果。",
                        "系统启用减少透明度时，工作台使用纯色。"},
                       p);
  y += hh + 7;
  // Materials.
  const auto options = theme::SupportedBackdropsForOS("windows");
  std::vector<std::string> labels;
  // A stored mode that isn't offered here keeps index 0. The block then shows the first option and
  // its rows, while the preference keeps the stored mode until a click.
  int sel = 0;
  for (std::size_t i = 0; i < options.size(); i++) {
    labels.push_back(options[i].Label);
    if (options[i].Mode == cfg.Mode) sel = int(i);
  }
  const std::string shownMode = options[std::size_t(sel)].Mode;
  y += renderSegmentedPills(
           f, "pref-backdrop-mode", labels, sel,
           [&c, options, stored = cfg.Mode](int i) {
             const std::string mode = options[std::size_t(i)].Mode;
             // Compares with the stored mode, not the shown one. If "mica" is stored but shown as
             // solid, a click on solid still replaces it.
             if (mode == stored) return;
             updateBackdrop(c, [&](theme::BackdropConfig& b) { b.Mode = mode; });
           },
           p, ImVec2(pos.x, y), width)
           .y +
       7;
  const bool wallpaper = shownMode == "wallpaper";
  // A mode that is neither wallpaper nor window blur has nothing to adjust. The 7 px gap after the
  // last row is taken off, as at the end of the method.
  if (!wallpaper && !theme::IsWindowBlur(shownMode, theme::backdropPlatform())) return y - 7 - pos.y;
  if (wallpaper) y += renderWallpaperSetting(c, f, p, cfg, ImVec2(pos.x, y), width) + 7;
  // For one slider, store must be the inverse of how shown was computed, or the knob would jump
  // after a drag.
  struct Slider {
    const char *key, *label;
    float shown, lo, hi;
    std::function<void(theme::BackdropConfig&, float)> store;
  };
  // These show transparency but store opacity: a chassis opacity of 0.15 appears as 85%. The upper
  // limits keep a drag from making a surface vanish, with the lowest opacities being 0.15, 0.45
  // and 0.4.
  std::vector<Slider> sliders = {
      {"pref-chassis-alpha", "外壳透明度", 1 - cfg.ChassisOpacity, 0, 0.85f,
       [](theme::BackdropConfig& b, float v) { b.ChassisOpacity = 1 - v; }},
      {"pref-island-alpha", "浮岛透明度", 1 - cfg.IslandOpacity, 0, 0.55f,
       [](theme::BackdropConfig& b, float v) { b.IslandOpacity = 1 - v; }},
      {"pref-terminal-alpha", "终端背景透明度", 1 - cfg.TerminalOpacity, 0, 0.6f,
       [](theme::BackdropConfig& b, float v) { b.TerminalOpacity = 1 - v; }},
  };
  auto slider = [&](const Slider& sl) {
    y += backdropSlider(
             f, sl.key, sl.label,
             [&c, store = sl.store](float v) { updateBackdrop(c, [&](theme::BackdropConfig& b) { store(b, v); }); },
             sl.shown, sl.lo, sl.hi, p, ImVec2(pos.x, y), width) +
         7;
  };
  for (const auto& sl : sliders) slider(sl);
  if (wallpaper) {
    // The tolerance absorbs rounding in stored fractions. A value that matches no pill gives -1,
    // so none is selected until the user picks one.
    auto indexOf = [](const std::vector<float>& vals, float v) {
      for (std::size_t i = 0; i < vals.size(); i++)
        if (std::fabs(vals[i] - v) < 1e-4f) return int(i);
      return -1;
    };
    // The order must match the labels below, because a click stores the entry at the pill's index.
    // The same holds for blurs and dims. Being static, the lists can be used in the handlers
    // without a capture.
    static const std::vector<std::string> fits = {"cover", "contain", "tile"};
    int fitSel = -1;
    for (std::size_t i = 0; i < fits.size(); i++)
      if (fits[i] == cfg.WallpaperFit_) fitSel = int(i);
    y += settingChoiceRow(f, "填充方式",
                          settingChoice(
                              f, "pref-wallpaper-fit", {"裁剪铺满", "完整适应", "平铺"}, fitSel,
                              [&c](int i) {
                                updateBackdrop(
                                    c, [&](theme::BackdropConfig& b) { b.WallpaperFit_ = fits[std::size_t(i)]; });
                              },
                              p),
                          p, ImVec2(pos.x, y), width) +
         7;
    static const std::vector<float> blurs = {0, 6, 14, 24, 36};
    y += settingChoiceRow(f, "壁纸模糊强度",
                          settingChoice(
                              f, "pref-wallpaper-blur", {"0 px", "6 px", "14 px", "24 px", "36 px"},
                              indexOf(blurs, cfg.WallpaperBlur),
                              [&c](int i) {
                                updateBackdrop(
                                    c, [&](theme::BackdropConfig& b) { b.WallpaperBlur = blurs[std::size_t(i)]; });
                              },
                              p),
                          p, ImVec2(pos.x, y), width) +
         7;
    static const std::vector<float> dims = {0, 0.2f, 0.4f, 0.6f, 0.8f};
    y += settingChoiceRow(
             f, "遮罩强度",
             settingChoice(
                 f, "pref-wallpaper-dim", {"0%", "20%", "40%", "60%", "80%"}, indexOf(dims, cfg.WallpaperDim),
                 [&c](int i) {
                   updateBackdrop(c, [&](theme::BackdropConfig& b) { b.WallpaperDim = dims[std::size_t(i)]; });
                 },
                 p),
             p, ImVec2(pos.x, y), width) +
         7;
    // Unlike the three above, this one shows the opacity itself, and its lower end of 0.1 keeps
    // the wallpaper from being dragged to invisible.
    slider({"pref-wallpaper-opacity", "壁纸不透明度", cfg.WallpaperOpacity, 0.1f, 1,
            [](theme::BackdropConfig& b, float v) { b.WallpaperOpacity = v; }});
    y += renderPrefSwitchCompact(
        f, "pref-glass-island", "浮岛液态玻璃质感", cfg.GlassIsland,
        [&c] { updateBackdrop(c, [](theme::BackdropConfig& b) { b.GlassIsland = !b.GlassIsland; }); }, p,
        ImVec2(pos.x, y), width);
    y += 7;
  }
  // Each row has added a gap of 7 after itself, so the last one is removed from the height.
  return y - 7 - pos.y;
}

}  // namespace workspace
