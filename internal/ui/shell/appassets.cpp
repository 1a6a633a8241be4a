/*
 * Holds the logo drawing and turns it into raster icons on first use, keeping each result for the
 * life of the process. The PNG getters share one renderer with a stored string per size, while the
 * RGBA getter keeps its own result and hands a failure to its caller instead of exiting.
 */
#include "internal/ui/shell/appassets.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/png.h"
#include "internal/ui/shell/app.h"

namespace workspace {

const std::string& LogoSVG() {
  static const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\" viewBox=\"0 0 512 512\">"
      "<rect x=\"16\" y=\"16\" width=\"480\" height=\"480\" rx=\"112\" fill=\"#16181D\"/>"
      "<path d=\"M120 136h272a32 32 0 0 1 32 32v176a32 32 0 0 1-32 32H120a32 32 0 0 1-32-32V168a32 32 0 0 1 32-32z\" "
      "fill=\"#ECEFF4\"/>"
      "<path d=\"M156 206l62 50-62 50\" fill=\"none\" stroke=\"#16181D\" stroke-width=\"30\" stroke-linecap=\"round\" "
      "stroke-linejoin=\"round\"/>"
      "<rect x=\"252\" y=\"290\" width=\"104\" height=\"30\" rx=\"15\" fill=\"#10B981\"/>"
      "</svg>";
  return svg;
}

namespace {

// The lock is held while rendering, so a second caller waits and then finds the slot filled. Any
// size but 256 lands in the 32 slot, so callers must keep to these two sizes.
const std::string& renderIconPNG(int size) {
  static std::mutex mu;
  static std::string png256, png32;
  std::lock_guard lock(mu);
  std::string& slot = size == 256 ? png256 : png32;
  if (slot.empty()) {
    auto rgba = theme::RasterizeSVG(LogoSVG(), size, size);
    core::Result<std::string> png =
        rgba ? theme::EncodePNG(rgba->data(), size, size) : core::Result<std::string>(core::Fail(rgba.error()));
    if (!png) {
      std::fprintf(stderr, "encode Velmora logo: %s\n", png.error().what());
      std::exit(1);
    }
    slot = std::move(*png);
  }
  return slot;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> AppIconRGBA() {
  static std::once_flag once;
  static core::Result<std::vector<std::uint8_t>> cached = core::Fail("not rendered");
  // A failure is stored as well: later calls return the same error without another attempt.
  std::call_once(once, [] {
    cached = theme::CachedRaster("logo", LogoSVG(), 256, 256, [] { return theme::RasterizeSVG(LogoSVG(), 256, 256); });
  });
  return cached;
}

const std::string& AppIconPNG() { return renderIconPNG(256); }
const std::string& TrayIconPNG() { return renderIconPNG(32); }

}  // namespace workspace
