// Fuzzes wallpaper decoding with arbitrary image files: the header check,
// the decoders of every kind, the scaling and the blur. The first byte
// chooses the edge limit and the blur; the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ui/theme/wallpaper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int edge = 16 << (data[0] & 3);
  const float blur = float(data[0] >> 2) / 2;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto ext = theme::wallpaperImageExtension(bytes);
  if (!ext) {
    if (theme::decodeWallpaper(bytes, edge, blur)) std::abort();  // decoding never gets past a refused header
    return 0;
  }
  // Pictures of up to 64 Mi pixels are allowed and take a second or two to
  // decode and scale; the fuzzer keeps to smaller ones to stay fast.
  auto hdr = theme::ReadImageHeader(bytes);
  if (!hdr || std::uint64_t(hdr->Width) * std::uint64_t(hdr->Height) > (1u << 22)) return 0;
  auto img = theme::decodeWallpaper(bytes, edge, blur);
  if (!img) {
    if (img.error().Message().empty()) std::abort();
    return 0;
  }
  if (img->Width < 1 || img->Height < 1 || std::max(img->Width, img->Height) > edge) std::abort();
  if (img->Pixels.size() != std::size_t(img->Width) * img->Height * 4) std::abort();
  if (img->Width <= 128 && img->Height <= 128) {
    auto sheet = theme::packWallpaperTiles(*img);
    if (sheet.Width < 128 || sheet.Height < 128) std::abort();
  }
  return 0;
}
