// The stroke icon set: 54 SVG documents on a 24-unit grid drawn in the
// current colour, built at start and rasterised for the toolkit on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace theme {

struct Icon {
  const char* Name;
  std::string Document;  // the complete SVG document
};

// The common header, the shapes and "</svg>".
std::string svg(std::string_view shapes);

extern const Icon IconImage, IconLayers, IconScan, IconSignIn, IconSparkles, IconGrid, IconTerminal, IconServer,
    IconFolder, IconFolderUp, IconFileCode, IconFile, IconSearch, IconPlus, IconClose, IconPause, IconUpload,
    IconDownload, IconRefresh, IconPanelLeft, IconPanelRight, IconPanelBottom, IconArrowUpDown, IconEyeOff, IconEye,
    IconBroadcast, IconKey, IconSun, IconMoon, IconZap, IconCheck, IconSliders, IconShield, IconLock, IconUnlock,
    IconRoute, IconCode, IconActivity, IconCopy, IconTrash, IconPencil, IconWarning, IconCommand, IconPlay, IconStar,
    IconExternalLink, IconMaximize, IconFolderPlus, IconArchive, IconHelp, IconInfo, IconCpu, IconChevronRight,
    IconChevronDown, IconFocus;

// Every icon, in the order they are built.
const std::vector<const Icon*>& AllIcons();

// Parses every document; the first one that does not parse stops the program.
void ParseIconsOrAbort();

// A square RGBA image (straight alpha, row-major) of the icon at `px` pixels,
// stroked in white so the caller can tint it.
core::Result<std::vector<std::uint8_t>> RasterizeSVG(std::string_view document, int width, int height);
core::Result<std::vector<std::uint8_t>> RasterizeIcon(const Icon& icon, int px);

// FNV-1a of `s` from `h`: the digest that names what the cache folder keeps.
std::uint64_t Fnv1a(std::string_view s, std::uint64_t h = 1469598103934665603ull);

// The user's cache folder for what is drawn once and kept (empty: none, or
// VELMORA_NO_RASTER_CACHE is set), and making it (mode 0700) when missing.
std::string RasterCacheDir();
bool MakeRasterCacheDir(const std::string& dir);

// A raster drawn once per user: `render`'s RGBA pixels (width x height) kept
// in the user's cache folder under `name` and a digest of `source` and the
// size. A cached file of exactly the right length is returned without
// rendering; a render is stored for the next start (best effort).
core::Result<std::vector<std::uint8_t>> CachedRaster(
    std::string_view name, std::string_view source, int width, int height,
    const std::function<core::Result<std::vector<std::uint8_t>>()>& render);

}  // namespace theme
