/*
 * Decodes, normalises and writes the window backdrop settings, decides which native window
 * materials a platform can offer, and applies the chosen opacities to a palette. DecodeJSON and
 * WriteJSON carry values as they stand; Normalized is the step that replaces unknown modes and
 * brings numbers into range. Platform support rests on one shared value, the cached result of
 * MaterialsSupported, which reads the version stored in a system DLL and steers both
 * SupportedBackdropsForOS and backdropPlatform. ResolveVibrancy then maps a mode and platform to a
 * material name, where an empty string means no native material.
 */
#include "internal/ui/theme/backdrop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/ui/theme/palette.h"

namespace theme {

namespace {

// The modes NormalizeBackdrop accepts. A new mode needs an entry here or it turns into "solid",
// one in kModeTexts for its label, and a row in ResolveVibrancy if it uses a native material.
constexpr std::string_view kModes[] = {
    "solid",       "auto",    "mica",         "mica-alt",           "acrylic",  "mac-under-window",
    "mac-sidebar", "mac-hud", "liquid-glass", "liquid-glass-clear", "wallpaper"};

struct ModeText {
  std::string_view mode, label, description;
};
constexpr ModeText kModeTexts[] = {
    {"solid", "纯色", "不透明的工作台配色"},
    {"auto", "自动", "按平台选择窗口材质"},
    {"mica", "Mica", "淡染桌面壁纸色调"},
    {"mica-alt", "Mica Alt", "更明显的桌面壁纸色调"},
    {"acrylic", "Acrylic", "虚化窗口后方内容"},
    {"mac-under-window", "窗口底层", "柔化窗口后方内容"},
    {"mac-sidebar", "侧栏", "随明暗外观调整的半透明底色"},
    {"mac-hud", "HUD", "深色半透明底色"},
    {"liquid-glass", "液态玻璃", "磨砂底色与折射边缘"},
    {"liquid-glass-clear", "透明液态玻璃", "更多透出窗口后方内容"},
    {"wallpaper", "壁纸", "使用本机图片作为背景"},
};

// A mode without an entry in kModeTexts still yields an option, with empty label and description.
BackdropOption option(std::string_view mode) {
  for (const auto& t : kModeTexts) {
    if (t.mode == mode) return {std::string(t.mode), std::string(t.label), std::string(t.description)};
  }
  return {std::string(mode), "", ""};
}

// 0 or not a number → `dflt`; else clamped.
float opacityOr(float v, float dflt, float lo, float hi) {
  if (std::isnan(v) || v == 0) return dflt;
  return clampBackdropValue(v, lo, hi);
}

}  // namespace

// The match is exact and case-sensitive, so an empty string or "Mica" becomes "solid".
BackdropMode NormalizeBackdrop(std::string_view mode) {
  for (auto m : kModes) {
    if (m == mode) return std::string(m);
  }
  return "solid";
}

float clampBackdropValue(float v, float lo, float hi) {
  // NaN fails both comparisons below and would pass through, so it is settled first: 0 when the
  // range holds 0, otherwise the lower bound.
  if (std::isnan(v)) return lo <= 0 && hi >= 0 ? 0.0f : lo;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Builds a fresh record field by field, so a new field must be copied here or it falls back to its
// initial value. Normalising twice gives the same result as once.
BackdropConfig BackdropConfig::Normalized() const {
  BackdropConfig c;
  c.Mode = NormalizeBackdrop(Mode);
  c.WallpaperPath = WallpaperPath;
  c.WallpaperFit_ = (WallpaperFit_ == "cover" || WallpaperFit_ == "contain" || WallpaperFit_ == "tile")
                        ? WallpaperFit_
                        : std::string("cover");
  c.WallpaperBlur = std::isnan(WallpaperBlur) ? 0.0f : clampBackdropValue(WallpaperBlur, 0, 36);
  c.WallpaperDim = std::isnan(WallpaperDim) ? 0.0f : clampBackdropValue(WallpaperDim, 0, 0.9f);
  // For opacities 0 means "not set", not "invisible": 0 gives the default 1, while 0.05 is raised
  // to 0.1.
  c.WallpaperOpacity = opacityOr(WallpaperOpacity, 1, 0.1f, 1);
  // Tests the normalised mode, since the opacity defaults depend on it: an unset chassis opacity
  // becomes 0.72 over a wallpaper and 0.42 otherwise. Once filled in, the value no longer counts
  // as unset, so a later change of mode does not switch it to the other default.
  const bool wp = c.Mode == "wallpaper";
  c.ChassisOpacity = opacityOr(ChassisOpacity, wp ? 0.72f : 0.42f, 0.15f, 1);
  c.IslandOpacity = opacityOr(IslandOpacity, wp ? 0.80f : 0.84f, 0.45f, 1);
  c.TerminalOpacity = opacityOr(TerminalOpacity, 0.82f, 0.4f, 1);
  c.GlassIsland = GlassIsland;
  c.HostWallpapers = HostWallpapers;
  c.HostBannerColors = HostBannerColors;
  return c;
}

BackdropConfig DefaultBackdropConfig() { return BackdropConfig{}.Normalized(); }

void BackdropConfig::WriteJSON(core::JsonWriter& w) const {
  auto writeMap = [&](std::string_view key, const std::map<std::string, std::string>& m) {
    // An empty map writes no key at all, and DecodeJSON treats an absent key as "keep the current
    // value".
    if (m.empty()) return;
    w.Key(key).BeginObject();
    for (const auto& [k, v] : m) w.Str(k, v);
    w.EndObject();
  };
  w.BeginObject();
  w.Str("mode", Mode);
  w.StrOmitEmpty("wallpaper_path", WallpaperPath);
  w.Str("wallpaper_fit", WallpaperFit_);
  w.Key("wallpaper_blur").Float(WallpaperBlur);
  w.Key("wallpaper_dim").Float(WallpaperDim);
  w.Key("wallpaper_opacity").Float(WallpaperOpacity);
  w.Key("chassis_opacity").Float(ChassisOpacity);
  w.Key("island_opacity").Float(IslandOpacity);
  w.Key("terminal_opacity").Float(TerminalOpacity);
  w.Boolean("glass_island", GlassIsland);
  writeMap("host_wallpapers", HostWallpapers);
  writeMap("host_banner_colors", HostBannerColors);
  w.EndObject();
}

std::string BackdropConfig::ToJSON() const {
  core::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

core::Status BackdropConfig::DecodeJSON(const nlohmann::json& j) {
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return core::Fail("backdrop: not an object");
  // Decoding fills a copy that replaces the record only after the last member succeeds, so an
  // early return leaves no half-applied settings.
  BackdropConfig c = *this;
  for (const auto& [key, v] : j.items()) {
    // A null member counts as absent. Unknown keys are passed over too, because no branch below
    // changes the Ok status.
    if (v.is_null()) continue;
    auto str = [&](std::string& dst) -> core::Status {
      if (!v.is_string()) return core::Fail("backdrop: " + key + " is not a string");
      dst = v.get<std::string>();
      return core::Ok();
    };
    auto num = [&](float& dst) -> core::Status {
      if (!v.is_number()) return core::Fail("backdrop: " + key + " is not a number");
      dst = v.get<float>();
      return core::Ok();
    };
    auto strMap = [&](std::map<std::string, std::string>& dst) -> core::Status {
      if (!v.is_object()) return core::Fail("backdrop: " + key + " is not an object");
      // Collects into a new map, so the decoded object replaces the old entries instead of merging
      // with them.
      std::map<std::string, std::string> m;
      for (const auto& [mk, mv] : v.items()) {
        if (!mv.is_string()) return core::Fail("backdrop: " + key + " holds a non-string value");
        m[mk] = mv.get<std::string>();
      }
      dst = std::move(m);
      return core::Ok();
    };
    core::Status st = core::Ok();
    if (key == "mode")
      st = str(c.Mode);
    else if (key == "wallpaper_path")
      st = str(c.WallpaperPath);
    else if (key == "wallpaper_fit")
      st = str(c.WallpaperFit_);
    else if (key == "wallpaper_blur")
      st = num(c.WallpaperBlur);
    else if (key == "wallpaper_dim")
      st = num(c.WallpaperDim);
    else if (key == "wallpaper_opacity")
      st = num(c.WallpaperOpacity);
    else if (key == "chassis_opacity")
      st = num(c.ChassisOpacity);
    else if (key == "island_opacity")
      st = num(c.IslandOpacity);
    else if (key == "terminal_opacity")
      st = num(c.TerminalOpacity);
    else if (key == "glass_island") {
      if (!v.is_boolean()) return core::Fail("backdrop: glass_island is not a boolean");
      c.GlassIsland = v.get<bool>();
    } else if (key == "host_wallpapers")
      st = strMap(c.HostWallpapers);
    else if (key == "host_banner_colors")
      st = strMap(c.HostBannerColors);
    if (!st) return st;
  }
  *this = std::move(c);
  return core::Ok();
}

std::vector<BackdropOption> SupportedBackdropsForOS(std::string_view platform) {
  std::vector<BackdropOption> out{option("solid")};
  // Windows without native materials is handled like an unknown platform and gets just "solid" and
  // "wallpaper".
  if (platform == "windows" && !MaterialsSupported()) platform = "";
  if (platform == "windows" || platform == "darwin") out.push_back(option("auto"));
  if (platform == "darwin") {
    for (auto m : {"mac-under-window", "mac-sidebar", "mac-hud", "liquid-glass", "liquid-glass-clear"})
      out.push_back(option(m));
  } else if (platform == "windows") {
    for (auto m : {"mica", "mica-alt", "acrylic"}) out.push_back(option(m));
  }
  out.push_back(option("wallpaper"));
  return out;
}

namespace {

// Assembles the value byte by byte, so neither the alignment of p nor the byte order of the host
// matters. The caller must ensure four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// The raw data of the ".rsrc" section of a PE file; empty when there is none.
std::vector<std::uint8_t> readResourceSection(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return {};
  std::uint32_t peOff = le32(&file[0x3C]);
  if (std::size_t(peOff) + 24 > file.size() || std::memcmp(&file[peOff], "PE\0\0", 4) != 0) return {};
  std::uint16_t nSections = le16(&file[peOff + 6]);
  std::uint16_t optSize = le16(&file[peOff + 20]);
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header, whose size varies and is read from the file. Each entry takes 40 bytes.
  std::size_t sec = std::size_t(peOff) + 24 + optSize;
  for (int i = 0; i < nSections; i++, sec += 40) {
    if (sec + 40 > file.size()) return {};
    // A section name of full length fills all 8 bytes without a terminator; the ninth byte
    // supplies it.
    char name[9] = {};
    std::memcpy(name, &file[sec], 8);
    if (std::string_view(name) != ".rsrc") continue;
    std::uint32_t rawSize = le32(&file[sec + 16]);
    std::uint32_t rawPtr = le32(&file[sec + 20]);
    if (std::size_t(rawPtr) + rawSize > file.size()) return {};
    return std::vector<std::uint8_t>(file.begin() + rawPtr, file.begin() + rawPtr + rawSize);
  }
  return {};
}

}  // namespace

// Finds the version block by searching for its UTF-16 key rather than walking the resource tree,
// then reads the file version from the fixed info behind it.
bool windowsResourceSupportsBackdrops(std::span<const std::uint8_t> rsrc) {
  static const std::u16string_view key = u"VS_VERSION_INFO";
  std::uint8_t pattern[32];
  for (std::size_t i = 0; i < key.size(); i++) {
    pattern[2 * i] = std::uint8_t(key[i]);
    pattern[2 * i + 1] = std::uint8_t(key[i] >> 8);
  }
  // The key's 15 characters take 30 bytes; the last two are its UTF-16 terminator, making 32.
  pattern[30] = pattern[31] = 0;
  auto it = std::search(rsrc.begin(), rsrc.end(), std::begin(pattern), std::end(pattern));
  if (it == rsrc.end()) return false;
  std::size_t pos = std::size_t(it - rsrc.begin()) + 32;
  // The fixed info starts on a 4-byte boundary counted from the section start: a key at offset 6
  // ends at 38, and the data begins at 40.
  pos = (pos + 3) & ~std::size_t(3);
  if (pos + 16 > rsrc.size()) return false;
  const std::uint8_t* p = rsrc.data() + pos;
  if (le32(p) != 0xFEEF04BD) return false;
  // The high half of ms is the major version, and the high half of ls is the build.
  std::uint32_t ms = le32(p + 8);
  std::uint32_t ls = le32(p + 12);
  if (ms >= 0x000B0000) return true;
  // 0x585C is 22620, so major version 10 passes from build 22621 on: 10.0.22621.0 has ls
  // 0x585D0000, just above the limit.
  return (ms >> 16) == 10 && ls > 0x585CFFFF;
}

bool probeWindowsBackdrops() {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || root[0] == 0) return false;
  std::string r(root);
  // A drive letter needs a slash after it, as "C:" alone is relative to the current directory of
  // that drive.
  bool absolute = r[0] == '/' || r[0] == '\\' || (r.size() >= 3 && r[1] == ':' && (r[2] == '\\' || r[2] == '/'));
  if (!absolute) return false;
  char sep = r.find('\\') != std::string::npos ? '\\' : '/';
  if (r.back() != sep) r.push_back(sep);
  std::vector<std::uint8_t> rsrc = readResourceSection(r + "System32" + sep + "ntdll.dll");
  if (rsrc.empty()) return false;
  return windowsResourceSupportsBackdrops(rsrc);
}

bool MaterialsSupported() {
  // The probe reads a whole DLL, so it runs on the first call and later calls reuse the answer,
  // even if SystemRoot changes.
  static const bool supported = probeWindowsBackdrops();
  return supported;
}

std::string backdropPlatform() { return MaterialsSupported() ? "windows" : ""; }

// Liquid glass modes also map to "acrylic" on Windows, although SupportedBackdropsForOS does not
// list them there, so settings brought over from a Mac keep a blur. The platform is taken at its
// word; backdropPlatform is what accounts for missing materials.
std::string ResolveVibrancy(std::string_view mode, std::string_view platform) {
  struct Row {
    std::string_view mode, windows, darwin;
  };
  static constexpr Row rows[] = {
      {"auto", "tabbed", "under-window"},
      {"mica", "mica", ""},
      {"mica-alt", "tabbed", ""},
      {"acrylic", "acrylic", ""},
      {"mac-under-window", "", "under-window"},
      {"mac-sidebar", "", "sidebar"},
      {"mac-hud", "", "hud"},
      {"liquid-glass", "acrylic", "glass"},
      {"liquid-glass-clear", "acrylic", "glass-clear"},
  };
  for (const auto& r : rows) {
    if (r.mode != mode) continue;
    if (platform == "windows") return std::string(r.windows);
    if (platform == "darwin") return std::string(r.darwin);
    return "";
  }
  return "";
}

bool IsWindowBlur(std::string_view mode, std::string_view platform) { return !ResolveVibrancy(mode, platform).empty(); }

// The most specific entry wins: for connection "a1" in group "prod" it tries "a1", then
// "group:prod", then the general wallpaper. An entry with an empty path counts as missing and
// falls through.
std::string ResolveHostWallpaper(const BackdropConfig& cfg, std::string_view connID, std::string_view group) {
  if (!connID.empty()) {
    auto it = cfg.HostWallpapers.find(std::string(connID));
    if (it != cfg.HostWallpapers.end() && !it->second.empty()) return it->second;
  }
  if (!group.empty()) {
    auto it = cfg.HostWallpapers.find("group:" + std::string(group));
    if (it != cfg.HostWallpapers.end() && !it->second.empty()) return it->second;
  }
  return cfg.WallpaperPath;
}

std::uint8_t surfaceAlpha(float fraction) {
  // Adding 0.5 makes the truncating cast round to nearest: 0.72 gives 184.1 and so 184, and 1
  // gives 255.5 and so 255. The fraction must not be NaN, which clamp does not remove.
  float v = std::clamp(fraction, 0.0f, 1.0f) * 255.0f + 0.5f;
  return std::uint8_t(v);
}

Palette Palette::WithSurfaceOpacity(bool enabled, float chassisOpacity, float islandOpacity) const {
  if (!enabled) return *this;
  // NaN becomes fully opaque here, before surfaceAlpha sees it. Unlike in Normalized, 0 is raised
  // to the minimum instead of the default, so pass normalised values.
  float c = std::isnan(chassisOpacity) ? 1.0f : std::clamp(chassisOpacity, 0.15f, 1.0f);
  float i = std::isnan(islandOpacity) ? 1.0f : std::clamp(islandOpacity, 0.45f, 1.0f);
  Palette p = *this;
  p.Chassis.A = surfaceAlpha(c);
  p.Island.A = p.SubSheet.A = p.Dock.A = surfaceAlpha(i);
  // Borders gain opacity as the island loses it, keeping edges visible: at island opacity 0.84 the
  // addition is 0.18 * 0.16 = 0.0288, which lifts an alpha of 100 to 107.
  p.BorderIsland.A = surfaceAlpha(std::min(1.0f, BorderIsland.A / 255.0f + 0.18f * (1 - i)));
  p.BorderSubtle.A = surfaceAlpha(std::min(1.0f, BorderSubtle.A / 255.0f + 0.10f * (1 - i)));
  // Light surfaces that let a wallpaper through: the secondary and muted
  // texts darken so that they keep 4.5:1 over the mid-tones a wallpaper
  // brings (the tray's headings, the inactive tabs).
  if (!Dark && (c < 1 || i < 1)) {
    p.TextSecondary = RGB(0x3F3F46);
    p.TextMuted = RGB(0x45454D);
  }
  // The selected states too (a chosen tab, a selected pill) over the least
  // readable picture the scrim leaves.
  if (c < 1 || i < 1) p = ReadableOverWallpaper(*this, p);
  return p;
}

}  // namespace theme
