#include "internal/ui/theme/wallpaper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <stb_image.h>
#include <webp/decode.h>

#include "internal/ui/theme/backdrop.h"

namespace theme {

namespace {

// Area-averaging downscale to w x h.
WallpaperImage scaleDown(const WallpaperImage& src, int w, int h) {
  WallpaperImage out;
  out.Width = w;
  out.Height = h;
  out.Pixels.assign(std::size_t(w) * h * 4, 0);
  const double sx = double(src.Width) / w, sy = double(src.Height) / h;
  for (int y = 0; y < h; y++) {
    int y0 = int(y * sy), y1 = std::max(y0 + 1, std::min(src.Height, int((y + 1) * sy)));
    for (int x = 0; x < w; x++) {
      int x0 = int(x * sx), x1 = std::max(x0 + 1, std::min(src.Width, int((x + 1) * sx)));
      std::uint32_t acc[4] = {0, 0, 0, 0};
      for (int yy = y0; yy < y1; yy++) {
        const std::uint8_t* p = &src.Pixels[(std::size_t(yy) * src.Width + x0) * 4];
        for (int xx = x0; xx < x1; xx++, p += 4) {
          for (int k = 0; k < 4; k++) acc[k] += p[k];
        }
      }
      std::uint32_t n = std::uint32_t((y1 - y0) * (x1 - x0));
      std::uint8_t* d = &out.Pixels[(std::size_t(y) * w + x) * 4];
      for (int k = 0; k < 4; k++) d[k] = std::uint8_t((acc[k] + n / 2) / n);
    }
  }
  return out;
}

// One box pass along rows (vertical false) or columns.
void boxBlurAxis(std::vector<std::uint8_t>& dst, const std::vector<std::uint8_t>& src, int w, int h, int r,
                 bool vertical) {
  const int len = vertical ? h : w, lines = vertical ? w : h;
  const int win = 2 * r + 1;
  for (int line = 0; line < lines; line++) {
    auto at = [&](int i) -> std::size_t {
      i = std::clamp(i, 0, len - 1);
      return vertical ? (std::size_t(i) * w + line) * 4 : (std::size_t(line) * w + i) * 4;
    };
    std::uint32_t acc[4] = {0, 0, 0, 0};
    for (int i = -r; i <= r; i++) {
      for (int k = 0; k < 4; k++) acc[k] += src[at(i) + k];
    }
    for (int i = 0; i < len; i++) {
      std::size_t d = at(i);
      for (int k = 0; k < 4; k++) dst[d + k] = std::uint8_t((acc[k] + win / 2) / win);
      std::size_t add = at(i + r + 1), sub = at(i - r);
      for (int k = 0; k < 4; k++) acc[k] += src[add + k] - src[sub + k];
    }
  }
}

}  // namespace

std::string wallpaperImageExtension(const std::uint8_t* head, std::size_t n) {
  auto starts = [&](const char* sig, std::size_t len, std::size_t off = 0) {
    return n >= off + len && std::memcmp(head + off, sig, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return ".png";
  if (starts("\xff\xd8\xff", 3)) return ".jpg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ".gif";
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return ".webp";
  return {};
}

void blurWallpaper(WallpaperImage& img, int radius) {
  if (radius <= 0 || img.Width <= 0 || img.Height <= 0) return;
  std::vector<std::uint8_t> tmp(img.Pixels.size());
  // Three box passes each way approximate a Gaussian.
  for (int pass = 0; pass < 3; pass++) {
    boxBlurAxis(tmp, img.Pixels, img.Width, img.Height, radius, false);
    boxBlurAxis(img.Pixels, tmp, img.Width, img.Height, radius, true);
  }
}

core::Result<WallpaperImage> WallpaperManager::DecodeAndProcess(const std::string& path, int edgeLimit,
                                                                float blur) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return core::Fail("wallpaper \"" + path + "\" is not a regular file");
  if (std::uint64_t(st.st_size) > kMaxWallpaperFileBytes) return core::Fail("wallpaper file is larger than 25 MiB");
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Fail("open " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxWallpaperFileBytes) return core::Fail("wallpaper file is larger than 25 MiB");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::string ext = wallpaperImageExtension(data, bytes.size());
  if (ext.empty()) return core::Fail("unsupported wallpaper format; use PNG, JPEG, WebP or GIF");
  WallpaperImage img;
  if (ext == ".webp") {
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return core::Fail("decode wallpaper: invalid WebP data");
    if (w < 1 || h < 1 || std::uint64_t(w) * std::uint64_t(h) > kMaxWallpaperPixels) {
      return core::Fail("wallpaper image is too large");
    }
    img.Width = w;
    img.Height = h;
    img.Pixels.resize(std::size_t(w) * h * 4);
    if (WebPDecodeRGBAInto(data, bytes.size(), img.Pixels.data(), img.Pixels.size(), w * 4) == nullptr) {
      return core::Fail("decode wallpaper: invalid WebP data");
    }
  } else {
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(data, int(bytes.size()), &w, &h, &comp)) {
      return core::Fail(std::string("decode wallpaper: ") + stbi_failure_reason());
    }
    if (w < 1 || h < 1 || std::uint64_t(w) * std::uint64_t(h) > kMaxWallpaperPixels) {
      return core::Fail("wallpaper image is too large");
    }
    stbi_uc* px = stbi_load_from_memory(data, int(bytes.size()), &w, &h, &comp, 4);
    if (px == nullptr) return core::Fail(std::string("decode wallpaper: ") + stbi_failure_reason());
    img.Width = w;
    img.Height = h;
    img.Pixels.assign(px, px + std::size_t(w) * h * 4);
    stbi_image_free(px);
  }
  const int edge = edgeLimit > 0 ? edgeLimit : kWallpaperEdge;
  if (std::max(img.Width, img.Height) > edge) {
    double s = double(edge) / std::max(img.Width, img.Height);
    img = scaleDown(img, std::max(1, int(std::lround(img.Width * s))), std::max(1, int(std::lround(img.Height * s))));
  }
  blurWallpaper(img, int(std::lround(clampBackdropValue(blur, 0, 36))));
  return img;
}

core::Result<WallpaperBitmap> WallpaperManager::BitmapFor(const std::string& path, float blur) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail("stat " + path + ": " + std::strerror(errno));
  key k{path, int(std::lround(clampBackdropValue(blur, 0, 36))), (long long)st.st_mtime};
  std::lock_guard lock(cacheMu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == k) {
      cache_.splice(cache_.end(), cache_, it);
      return cache_.back().second;
    }
  }
  auto img = DecodeAndProcess(path, 0, float(k.blur));
  if (!img) return core::Fail(img.error());
  auto bmp = std::make_shared<const WallpaperImage>(std::move(*img));
  cache_.emplace_back(k, bmp);
  while (cache_.size() > 4) cache_.pop_front();
  return bmp;
}

}  // namespace theme
