// Wallpaper images: decoded (PNG, JPEG, GIF through stb_image, WebP through
// libwebp), scaled to at most 2560 px on the longer edge, optionally blurred,
// and the four most recently used kept in memory.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace theme {

// Straight 8-bit RGBA, top row first.
struct WallpaperImage {
  int Width = 0, Height = 0;
  std::vector<std::uint8_t> Pixels;
};
using WallpaperBitmap = std::shared_ptr<const WallpaperImage>;

inline constexpr std::uint64_t kMaxWallpaperFileBytes = 26214400;
inline constexpr std::uint64_t kMaxWallpaperPixels = 67108864;
inline constexpr int kWallpaperEdge = 2560;

class WallpaperManager {
 public:
  explicit WallpaperManager(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // The decoded, scaled and blurred image, from the cache when it can.
  core::Result<WallpaperBitmap> BitmapFor(const std::string& path, float blur);
  // Decodes without the cache; an edge limit of 0 or less means 2560.
  core::Result<WallpaperImage> DecodeAndProcess(const std::string& path, int edgeLimit, float blur) const;

 private:
  struct key {
    std::string path;
    int blur = 0;
    long long modTime = 0;
    bool operator==(const key&) const = default;
  };
  std::string dir_;
  std::mutex cacheMu_;
  std::list<std::pair<key, WallpaperBitmap>> cache_;  // least recently used first
};

// The file's image type from its first bytes: ".png", ".jpg", ".gif", ".webp" or empty.
std::string wallpaperImageExtension(const std::uint8_t* head, std::size_t n);
// Box-blurs `img` in place with three passes of `radius` (0 leaves it).
void blurWallpaper(WallpaperImage& img, int radius);

}  // namespace theme
