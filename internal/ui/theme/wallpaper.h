// Wallpaper images: imported into the data directory under the SHA-256 of
// their bytes, decoded (PNG, JPEG, GIF's first frame, WebP), scaled to at
// most 2560 px on the longer edge with a bilinear kernel, optionally blurred
// with three box passes approximating a Gaussian, and the four most
// recently used kept in memory.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/ui/theme/imagefile.h"
#include "internal/ui/theme/palette.h"

namespace theme {

// Decoded wallpaper pixels: premultiplied RGBA from DecodeAndProcess; a
// bitmap (what BitmapFor hands out for drawing) holds straight RGBA.
using WallpaperImage = RGBAImage;
using WallpaperBitmap = std::shared_ptr<const WallpaperImage>;

inline constexpr std::uint64_t kMaxWallpaperFileBytes = 26214400;
inline constexpr std::uint64_t kMaxWallpaperPixels = 67108864;
inline constexpr int kWallpaperEdge = 2560;
inline constexpr float kMaxWallpaperBlur = 36;

class WallpaperManager {
 public:
  explicit WallpaperManager(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Copies a picked image into the managed folder (once per content) and
  // returns the managed path.
  core::Result<std::string> ImportFile(const std::string& source);
  // The decoded, scaled and blurred bitmap, from the cache when it can.
  core::Result<WallpaperBitmap> BitmapFor(const std::string& path, float blur);
  // Decodes without the cache; an edge limit of 0 or less means 2560.
  core::Result<WallpaperImage> DecodeAndProcess(const std::string& path, int edgeLimit, float blur) const;

 private:
  struct cacheKey {
    std::string path;
    int blur = 0;
    std::int64_t modTimeNs = 0;
    bool operator==(const cacheKey&) const = default;
  };
  std::string dir_;
  std::mutex importMu_;
  std::mutex cacheMu_;
  std::list<std::pair<cacheKey, WallpaperBitmap>> cache_;  // least recently used first
};

// The managed extension for image bytes (".png", ".jpg", ".gif", ".webp")
// after checking the header and the pixel limit; nothing is decoded.
core::Result<std::string> wallpaperImageExtension(std::string_view bytes);
// Decodes image bytes, scales them to `edgeLimit` and blurs them by `blur`.
core::Result<WallpaperImage> decodeWallpaper(std::string_view bytes, int edgeLimit, float blur);
// Bilinear resampling of premultiplied RGBA to w × h.
WallpaperImage resampleBilinear(const WallpaperImage& src, int w, int h);
// Three box passes approximating a Gaussian of standard deviation `sigma`;
// 0.5 or less leaves the image as it is.
void blurWallpaper(WallpaperImage& img, float sigma);
// One running-sum box pass of `radius` along rows, or columns when vertical.
void boxBlurAxis(WallpaperImage& dst, const WallpaperImage& src, int radius, bool vertical);
// The whole-number blur radius of a blur setting: clamped to [0, 36],
// rounded half away from zero when above 0.5, else 0.
int wallpaperBlurRadius(float blur);
// Turns premultiplied pixels into the straight alpha a bitmap is drawn with.
void UnpremultiplyForDrawing(WallpaperImage& img);
// Copies of a small image side by side until each side reaches 128 px.
WallpaperImage packWallpaperTiles(const WallpaperImage& img);

// The wallpaper layer as it is composed under the window's text: the picture
// at `opacity` over the opaque chassis, the dim layer (black on a dark
// palette, white on a light one) at `dim`, then the chassis colour at its own
// alpha.
struct WallpaperComposition {
  float opacity = 1, dim = 0;
  bool dark = true;
  Color opaqueChassis, surfaceChassis;
};

// The contrast ratio of two colours (1 to 21), by their relative luminance.
double ContrastRatio(Color a, Color b);

// The least opacity of a scrim in the opaque chassis colour, laid over the
// composed wallpaper, that keeps `text` at least at 4.5:1 over all but the
// worst few percent of the picture (0 when it already is). Straight RGBA.
float WallpaperScrim(const RGBAImage& img, const WallpaperComposition& comp, Color text);

}  // namespace theme
