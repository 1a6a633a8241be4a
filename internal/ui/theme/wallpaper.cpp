/*
 * Brings picked pictures into a managed folder, turns them into bitmaps to draw, and works out how
 * much chassis colour must cover a picture for text to stay readable. Import and drawing share the
 * same checks of file type, byte size and image header. A picture is then decoded, shrunk and
 * blurred while premultiplied, and BitmapFor converts it to straight alpha last, because averaging
 * straight colours would let transparent pixels tint their neighbours. Imports and the bitmap
 * cache have separate locks, so a slow decode does not hold up an import.
 */
#include "internal/ui/theme/wallpaper.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <filesystem>

#include "internal/core/quote.h"
#include "internal/ui/theme/backdrop.h"
#include "internal/ui/theme/managedfile.h"

namespace theme {

namespace {

// The file's metadata after checking that it is a regular file (links
// followed); the system's error is returned as it is.
core::Result<struct stat> wallpaperFileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(OSError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail("wallpaper " + core::Quote(path) + " is not a regular file");
  return st;
}

core::Error tooBig(const std::string& path) {
  return core::Error("wallpaper " + core::Quote(path) + " exceeds the 25 MiB limit");
}

// Reads a wallpaper file whole, refusing one over the byte limit (also
// when it grew while it was read).
core::Result<std::string> readWallpaper(const std::string& path, const struct stat& st) {
  if (std::uint64_t(st.st_size) > kMaxWallpaperFileBytes) return core::Fail(tooBig(path));
  // One byte more than the limit is requested, so a file that grew after the stat shows up as too
  // long instead of being cut to a length that passes.
  auto bytes = ReadUpTo(path, kMaxWallpaperFileBytes + 1);
  if (!bytes) return core::Fail(bytes.error());
  if (bytes->size() > kMaxWallpaperFileBytes) return core::Fail(tooBig(path));
  return bytes;
}

// Absent gives false; a regular file true; anything else an error.
core::Result<bool> managedWallpaperExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link at the destination is an error here and is
  // not followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return core::Fail(OSError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("wallpaper destination " + core::Quote(path) + " is not a regular file");
  return true;
}

core::Status saveWallpaper(const std::string& dest, std::string_view bytes) {
  auto st = SaveViaTemp(dest, bytes);
  if (st) return st;
  // Another import of the same image may have won the race: its copy holds
  // the same bytes, since the name is their digest.
  struct stat info {};
  if (::lstat(dest.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return core::Ok();
  return st;
}

// Per destination pixel, the first source pixel and the normalised weights
// of a tent kernel (support 1, weight 1 − distance), broadened by the
// shrink factor so that every source pixel contributes.
struct contrib {
  int start = 0;
  std::vector<float> w;
};

std::vector<contrib> tentWeights(int dst, int src) {
  // Shrinking 4 pixels to 2 gives scale 2 and a tent reaching 2 pixels each way. Output 0 has its
  // centre at 0.5, so pixels 0, 1 and 2 get 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
  // When enlarging, the tent keeps its reach of 1.
  const double scale = double(src) / dst;
  const double half = scale > 1 ? scale : 1, argScale = scale > 1 ? 1 / scale : 1;
  std::vector<contrib> out(static_cast<std::size_t>(dst));
  for (int x = 0; x < dst; x++) {
    const double center = (x + 0.5) * scale - 0.5;
    const int i = std::max(0, int(std::floor(center - half)));
    const int j = std::min(src, int(std::ceil(center + half)) + 1);
    contrib& c = out[std::size_t(x)];
    double sum = 0;
    std::vector<double> w;
    int first = -1;
    for (int k = i; k < j; k++) {
      const double d = 1 - std::abs((k - center) * argScale);
      if (d <= 0) {
        // A zero inside the run keeps w[k] aligned with source pixel start + k; zeros at the end
        // are trimmed below.
        if (first >= 0) w.push_back(0);
        continue;
      }
      if (first < 0) first = k;
      w.push_back(d);
      sum += d;
    }
    if (first < 0) {  // cannot happen for a centre inside the image; nearest pixel
      c.start = std::clamp(int(std::lround(center)), 0, src - 1);
      c.w = {1};
      continue;
    }
    while (!w.empty() && w.back() == 0) w.pop_back();
    c.start = first;
    // Dividing by the sum makes the weights add up to 1 even where the image edge cuts the tent
    // off, so borders do not darken.
    for (double v : w) c.w.push_back(float(v / sum));
  }
  return out;
}

}  // namespace

int wallpaperBlurRadius(float blur) {
  const float b = clampBackdropValue(blur, 0, kMaxWallpaperBlur);
  return b > 0.5f ? int(std::lround(b)) : 0;
}

core::Result<std::string> wallpaperImageExtension(std::string_view bytes) {
  // The extension follows the format found in the bytes, whatever the picked file was called.
  auto hdr = ReadImageHeader(bytes);
  if (!hdr) return core::Fail(core::Wrap(hdr.error(), "read wallpaper image header"));
  std::string ext;
  if (hdr->Format == "gif")
    ext = ".gif";
  else if (hdr->Format == "png")
    ext = ".png";
  else if (hdr->Format == "jpeg")
    ext = ".jpg";
  else if (hdr->Format == "webp")
    ext = ".webp";
  else
    return core::Fail("unsupported wallpaper image format " + core::Quote(hdr->Format));
  // Signs are tested first because a negative size would turn into a huge unsigned one. The 64-bit
  // product cannot overflow, and 8192 × 8192 is exactly at the limit and passes.
  if (hdr->Width <= 0 || hdr->Height <= 0 ||
      std::uint64_t(hdr->Width) * std::uint64_t(hdr->Height) > kMaxWallpaperPixels) {
    return core::Fail("wallpaper image dimensions " + std::to_string(hdr->Width) + "×" + std::to_string(hdr->Height) +
                      " exceed the supported range");
  }
  return ext;
}

// Works in two passes, rows first and then columns over the finished rows. Both target sides must
// be at least 1, which decodeWallpaper ensures.
WallpaperImage resampleBilinear(const WallpaperImage& src, int w, int h) {
  WallpaperImage out;
  out.Width = w;
  out.Height = h;
  out.Pixels.resize(std::size_t(w) * h * 4);
  const auto cx = tentWeights(w, src.Width), cy = tentWeights(h, src.Height);
  // Horizontally resampled source rows, kept only while output rows need them.
  std::deque<std::vector<float>> rows;
  int first = 0;
  // The row stays in floats, so values are rounded just once, when the output pixel is written.
  auto horizontal = [&](int sy) {
    std::vector<float> r(std::size_t(w) * 4, 0.0f);
    const std::uint8_t* line = &src.Pixels[std::size_t(sy) * src.Width * 4];
    for (int x = 0; x < w; x++) {
      const contrib& c = cx[std::size_t(x)];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < c.w.size(); k++) {
        const std::uint8_t* p = line + (std::size_t(c.start) + k) * 4;
        for (int ch = 0; ch < 4; ch++) acc[ch] += c.w[k] * p[ch];
      }
      for (int ch = 0; ch < 4; ch++) r[std::size_t(x) * 4 + ch] = acc[ch];
    }
    return r;
  };
  for (int y = 0; y < h; y++) {
    // rows[i] always holds source row first + i. Start never decreases from one output row to the
    // next, so dropped rows are not needed again. Shrinking 4 rows to 2, the first output uses
    // rows 0 to 2 and the second 1 to 3: row 0 goes, row 3 is added.
    const contrib& c = cy[std::size_t(y)];
    while (!rows.empty() && first < c.start) rows.pop_front(), first++;
    if (rows.empty()) first = c.start;
    while (first + int(rows.size()) < c.start + int(c.w.size())) rows.push_back(horizontal(first + int(rows.size())));
    std::uint8_t* o = &out.Pixels[std::size_t(y) * w * 4];
    for (std::size_t i = 0; i < std::size_t(w) * 4; i++) {
      float acc = 0;
      for (std::size_t k = 0; k < c.w.size(); k++) acc += c.w[k] * rows[std::size_t(c.start - first) + k][i];
      o[i] = std::uint8_t(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return out;
}

// dst must be a different image from src, already sized to match: output is written by index while
// the window still reads original pixels behind it. Beyond either end the edge pixel counts as
// repeated.
void boxBlurAxis(WallpaperImage& dst, const WallpaperImage& src, int radius, bool vertical) {
  const int w = src.Width, h = src.Height;
  const int len = vertical ? h : w, lines = vertical ? w : h;
  if (len == 1) {
    dst.Pixels = src.Pixels;
    return;
  }
  const int last = len - 1, n = std::min(last, radius);
  const std::uint32_t div = 2 * std::uint32_t(radius) + 1;
  for (int line = 0; line < lines; line++) {
    auto at = [&](int i) -> std::size_t {
      return vertical ? (std::size_t(i) * w + line) * 4 : (std::size_t(line) * w + i) * 4;
    };
    const std::size_t f = at(0), l = at(last);
    std::uint32_t sum[4];
    for (int k = 0; k < 4; k++) {
      // Starts with the window centred on pixel 0: the first pixel counts for itself and the
      // radius places before it, the last for places past the end. For values 10 and 20 with
      // radius 2 the sum becomes 3 × 10 + 2 × 20 = 70, giving 14 after division by 5.
      sum[k] = std::uint32_t(radius + 1) * src.Pixels[f + k] + std::uint32_t(radius - n) * src.Pixels[l + k];
    }
    for (int i = 1; i <= n; i++) {
      for (int k = 0; k < 4; k++) sum[k] += src.Pixels[at(i) + k];
    }
    for (int i = 0; i <= last; i++) {
      const std::size_t d = at(i);
      // Adding radius, half of the divisor rounded down, rounds the average to the nearest value.
      for (int k = 0; k < 4; k++) dst.Pixels[d + k] = std::uint8_t((sum[k] + std::uint32_t(radius)) / div);
      // Moves the window on by one pixel, so the cost per pixel does not depend on the radius.
      const std::size_t add = at(std::min(i + radius + 1, last)), sub = at(std::max(i - radius, 0));
      for (int k = 0; k < 4; k++) sum[k] = sum[k] + src.Pixels[add + k] - src.Pixels[sub + k];
    }
  }
}

void blurWallpaper(WallpaperImage& img, float sigma) {
  sigma = clampBackdropValue(sigma, 0, kMaxWallpaperBlur);
  if (sigma <= 0.5f || img.Width <= 0 || img.Height <= 0) return;
  const double s = sigma;
  // A box of radius r has variance r(r+1)/3, and variances of successive passes add up. r is the
  // smaller radius, and m of the three rounds use r + 1 to come near sigma squared. Sigma 2.2
  // gives r = 1 and m = 2, a variance of 4.67 against 4.84.
  const int r = (int(std::floor(std::sqrt(4 * s * s + 1))) - 1) / 2;
  long m = std::lround((s * s - double(r) * (r + 1)) / ((2.0 * r + 2) / 3));
  // Just above 0.5 both values can round to 0, which would leave the image unblurred; one round of
  // radius 1 is forced.
  if (r == 0 && m < 1) m = 1;
  WallpaperImage scratch;
  scratch.Width = img.Width;
  scratch.Height = img.Height;
  scratch.Pixels.resize(img.Pixels.size());
  for (int i = 0; i < 3; i++) {
    const int radius = i < m ? r + 1 : r;
    if (radius == 0) continue;
    // Rows go into scratch and columns come back, so each round ends with its result in img.
    boxBlurAxis(scratch, img, radius, false);
    boxBlurAxis(img, scratch, radius, true);
  }
}

void UnpremultiplyForDrawing(WallpaperImage& img) {
  for (std::size_t i = 0; i + 3 < img.Pixels.size(); i += 4) {
    const unsigned a = img.Pixels[i + 3];
    if (a == 255) continue;
    for (int ch = 0; ch < 3; ch++) {
      // Half of alpha is added to round to nearest: 64 at alpha 128 becomes 128. The cap covers a
      // colour above its alpha. Running this twice on an image would brighten its translucent
      // pixels again.
      img.Pixels[i + ch] = a == 0 ? 0 : std::uint8_t(std::min(255u, (img.Pixels[i + ch] * 255u + a / 2) / a));
    }
  }
}

WallpaperImage packWallpaperTiles(const WallpaperImage& img) {
  const int w = std::max(1, img.Width), h = std::max(1, img.Height);
  // Rounds 128 / side up: a width of 50 gives 3 copies and 150 px, while 128 or more gives one.
  // Whole copies keep the repeat seamless.
  const int cols = (w + 127) / w, rows = (h + 127) / h;
  WallpaperImage out;
  out.Width = cols * w;
  out.Height = rows * h;
  out.Pixels.resize(std::size_t(out.Width) * out.Height * 4);
  for (int y = 0; y < out.Height; y++) {
    const std::uint8_t* srow = &img.Pixels[std::size_t(y % h) * w * 4];
    std::uint8_t* drow = &out.Pixels[std::size_t(y) * out.Width * 4];
    for (int c = 0; c < cols; c++) std::copy(srow, srow + std::size_t(w) * 4, drow + std::size_t(c) * w * 4);
  }
  return out;
}

core::Result<WallpaperImage> decodeWallpaper(std::string_view bytes, int edgeLimit, float blur) {
  // The header check comes before decoding, so an oversized picture is refused before its pixels
  // are unpacked.
  if (auto ext = wallpaperImageExtension(bytes); !ext) return core::Fail(ext.error());
  auto img = DecodeImage(bytes, kMaxWallpaperPixels);
  if (!img) return core::Fail(core::Wrap(img.error(), "decode wallpaper"));
  const int limit = edgeLimit > 0 ? edgeLimit : kWallpaperEdge;
  const int longer = std::max(img->Width, img->Height);
  if (longer > limit) {
    const double scale = double(limit) / longer;
    // Without the minimum of 1, a 10000 × 1 picture scaled by 0.256 would lose its only row.
    const int w = std::max(1, int(std::lround(img->Width * scale)));
    const int h = std::max(1, int(std::lround(img->Height * scale)));
    *img = resampleBilinear(*img, w, h);
  }
  // Blurring follows the shrinking, so the blur is measured in pixels of the scaled image.
  if (clampBackdropValue(blur, 0, kMaxWallpaperBlur) > 0.5f) blurWallpaper(*img, blur);
  return img;
}

core::Result<std::string> WallpaperManager::ImportFile(const std::string& source) {
  auto st = wallpaperFileInfo(source);
  if (!st) return core::Fail(st.error());
  auto bytes = readWallpaper(source, *st);
  if (!bytes) return core::Fail(bytes.error());
  auto ext = wallpaperImageExtension(*bytes);
  if (!ext) return core::Fail(ext.error());
  const std::string dest = (std::filesystem::path(dir_) / (SHA256Hex(*bytes) + *ext)).string();
  // Reading and hashing are done before the lock is taken. Under it, two imports through this
  // manager cannot both find the destination missing; saveWallpaper covers a writer outside it.
  std::lock_guard lock(importMu_);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return core::Fail(OSError("mkdir", dir_, ec.value()));
  ::chmod(dir_.c_str(), 0700);
  auto exists = managedWallpaperExists(dest);
  if (!exists) return core::Fail(exists.error());
  if (!*exists) {
    if (auto saved = saveWallpaper(dest, *bytes); !saved) return core::Fail(saved.error());
  }
  return dest;
}

// Takes no lock, since it touches no shared state, and leaves the pixels premultiplied.
core::Result<WallpaperImage> WallpaperManager::DecodeAndProcess(const std::string& path, int edgeLimit,
                                                                float blur) const {
  auto st = wallpaperFileInfo(path);
  if (!st) return core::Fail(st.error());
  auto bytes = readWallpaper(path, *st);
  if (!bytes) return core::Fail(bytes.error());
  return decodeWallpaper(*bytes, edgeLimit, blur);
}

core::Result<WallpaperBitmap> WallpaperManager::BitmapFor(const std::string& path, float blur) {
  if (path.empty()) return core::Fail("wallpaper path is empty");
  std::error_code ec;
  // An absolute path lets relative and absolute spellings of a file share one cache entry.
  const std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) return core::Fail(OSError("abs", path, ec.value()));
  // Rounding before the lookup lets nearby settings such as 7.6 and 8.4 share a bitmap.
  const int radius = wallpaperBlurRadius(blur);
  // Held through the decode, so a second request for the same picture waits and then finds it
  // cached. Other bitmap requests wait as well.
  std::lock_guard lock(cacheMu_);
  auto st = wallpaperFileInfo(abs);
  if (!st) return core::Fail(st.error());
  // The modification time makes a rewritten file miss the cache; its old entry stays until it is
  // pushed out.
  const cacheKey k{abs, radius, ModTimeNs(*st)};
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == k) {
      // Moves the entry to the most recently used end without copying it.
      cache_.splice(cache_.end(), cache_, it);
      return cache_.back().second;
    }
  }
  auto bytes = readWallpaper(abs, *st);
  if (!bytes) return core::Fail(bytes.error());
  auto img = decodeWallpaper(*bytes, kWallpaperEdge, float(radius));
  if (!img) return core::Fail(img.error());
  UnpremultiplyForDrawing(*img);
  auto bmp = std::make_shared<const WallpaperImage>(std::move(*img));
  // Only the cache's reference is dropped; a bitmap still held by a caller lives on.
  if (cache_.size() >= 4) cache_.pop_front();
  cache_.emplace_back(k, bmp);
  return bmp;
}

double ContrastRatio(Color a, Color b) {
  double la = Luminance(a), lb = Luminance(b);
  if (la < lb) std::swap(la, lb);
  // The 0.05 keeps black from dividing by zero and sets the top ratio: white on black is 1.05 /
  // 0.05 = 21.
  return (la + 0.05) / (lb + 0.05);
}

float WallpaperScrim(const RGBAImage& img, const WallpaperComposition& comp, Color text) {
  if (img.Width <= 0 || img.Height <= 0 || img.Pixels.size() < std::size_t(img.Width) * img.Height * 4) return 0;
  auto over = [](Color below, Color above, float alpha) {
    Color c = Mix(below, above, std::clamp(alpha, 0.0f, 1.0f));
    c.A = 255;
    return c;
  };
  const Color dimColour = comp.dark ? RGB(0x000000) : RGB(0xFFFFFF);
  Color chassis = comp.surfaceChassis;
  const float chassisAlpha = float(chassis.A) / 255.0f;
  chassis.A = 255;
  Color opaque = comp.opaqueChassis;
  opaque.A = 255;
  // A grid of samples, their composed colours ordered by contrast with the
  // text; the worst 3 % are let go (a few pixels of a star or a highlight
  // must not blank the whole picture).
  constexpr int kGrid = 48;
  std::vector<std::pair<double, Color>> samples;
  samples.reserve(kGrid * kGrid);
  for (int gy = 0; gy < kGrid; gy++) {
    for (int gx = 0; gx < kGrid; gx++) {
      // Samples the middle of each grid cell; sides under 48 px have some pixels sampled more than
      // once.
      const int x = std::min(img.Width - 1, (2 * gx + 1) * img.Width / (2 * kGrid));
      const int y = std::min(img.Height - 1, (2 * gy + 1) * img.Height / (2 * kGrid));
      const std::uint8_t* px = &img.Pixels[(std::size_t(y) * img.Width + x) * 4];
      Color c = over(opaque, Color{px[0], px[1], px[2], 255}, comp.opacity * float(px[3]) / 255.0f);
      c = over(c, dimColour, comp.dim);
      c = over(c, chassis, chassisAlpha);
      samples.emplace_back(ContrastRatio(c, text), c);
    }
  }
  std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of the 2304 samples the 69 with the lowest contrast are skipped.
  const std::size_t skip = samples.size() * 3 / 100;
  for (float alpha = 0; alpha < 1.0f; alpha += 0.02f) {
    bool ok = true;
    for (std::size_t i = skip; i < samples.size() && ok; i++) {
      // The samples were ordered before any scrim, and mixing can change that order, so all the
      // remaining ones are tested at each step. The first step that passes is at most about 0.02
      // above the least opacity needed.
      ok = ContrastRatio(over(samples[i].second, opaque, alpha), text) >= 4.5;
    }
    if (ok) return alpha;
  }
  // At full opacity the picture is hidden and the text stands on the plain chassis colour.
  return 1;
}

}  // namespace theme
