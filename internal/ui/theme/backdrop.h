// Window backdrop settings: the record stored under "backdrop" in the
// preferences, its normalisation, the modes offered on this system, the
// native-material probe and mapping, and per-host wallpaper lookup.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/core/error.h"
#include "internal/core/json.h"

namespace theme {

using BackdropMode = std::string;
using WallpaperFit = std::string;

struct BackdropOption {
  BackdropMode Mode;
  std::string Label;
  std::string Description;
};

struct BackdropConfig {
  BackdropMode Mode;
  std::string WallpaperPath;
  WallpaperFit WallpaperFit_;
  float WallpaperBlur = 0;
  float WallpaperDim = 0;
  float WallpaperOpacity = 0;
  float ChassisOpacity = 0;
  float IslandOpacity = 0;
  float TerminalOpacity = 0;
  bool GlassIsland = false;
  std::map<std::string, std::string> HostWallpapers;
  std::map<std::string, std::string> HostBannerColors;

  bool operator==(const BackdropConfig&) const = default;

  BackdropConfig Normalized() const;
  // Writes the record as a JSON object, keys in declared order.
  void WriteJSON(core::JsonWriter& w) const;
  std::string ToJSON() const;
  // Decodes over the current values; a member of the wrong type is an error
  // and leaves the record untouched.
  core::Status DecodeJSON(const nlohmann::json& j);
};

BackdropMode NormalizeBackdrop(std::string_view mode);
float clampBackdropValue(float v, float lo, float hi);
BackdropConfig DefaultBackdropConfig();

std::vector<BackdropOption> SupportedBackdropsForOS(std::string_view platform);

// Whether this Windows build has native window materials, from the version
// resource of ntdll.dll under %SystemRoot%; always false elsewhere.
bool probeWindowsBackdrops();
bool windowsResourceSupportsBackdrops(std::span<const std::uint8_t> rsrc);
// The materials flag, computed once.
bool MaterialsSupported();
// "windows" when native materials exist, else empty.
std::string backdropPlatform();

std::string ResolveVibrancy(std::string_view mode, std::string_view platform);
bool IsWindowBlur(std::string_view mode, std::string_view platform);

std::string ResolveHostWallpaper(const BackdropConfig& cfg, std::string_view connID, std::string_view group);

std::uint8_t surfaceAlpha(float fraction);

}  // namespace theme
