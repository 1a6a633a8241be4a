/*
 * Builds the SVG documents of the icon set, turns SVG text into straight-alpha RGBA pixels through
 * librsvg, and keeps rasters in a per-user cache folder. The icons are filled in during static
 * initialisation by svg(), which needs no library. RasterizeIcon prepares an icon's document and
 * hands it to RasterizeSVG, which gets its function pointers from rsvg(), and the first call of
 * that loads the libraries. CachedRaster knows nothing of SVG: it looks for a file named by digest
 * and calls the given render function on a miss, so a hit never touches librsvg.
 */
#include "internal/ui/theme/icons.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <cairo.h>
#include <librsvg/rsvg.h>

#include "internal/core/atomicfile.h"

namespace theme {

namespace {

// librsvg and its cairo are loaded on first use, not at program start: they
// bring some thirty libraries (GLib, Pango, HarfBuzz, ...) whose loading is a
// large share of start-up, and a warm start draws icons from the cache.
struct rsvgAPI {
  // Becomes true when all four libraries have loaded and each pointer below is found. While it is
  // false some pointers may be null, so callers test it before using them.
  bool ok = false;
  std::string err;
  // decltype takes the exact function types from the headers without calling the functions, so
  // these uses create no link-time dependency. A direct call such as cairo_create(...) would bring
  // that dependency back.
  decltype(&rsvg_handle_new_from_data) newFromData = nullptr;
  decltype(&rsvg_handle_render_document) renderDocument = nullptr;
  decltype(&g_object_unref) objectUnref = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
  decltype(&cairo_image_surface_create) surfaceCreate = nullptr;
  decltype(&cairo_create) create = nullptr;
  decltype(&cairo_destroy) destroy = nullptr;
  decltype(&cairo_surface_destroy) surfaceDestroy = nullptr;
  decltype(&cairo_surface_flush) surfaceFlush = nullptr;
  decltype(&cairo_image_surface_get_data) surfaceData = nullptr;
  decltype(&cairo_image_surface_get_stride) surfaceStride = nullptr;
};

// Fills the table on the first call; call_once makes other threads wait until that is done. A
// failed load is remembered too: later calls return the same err and do not try again. The library
// handles are never closed, since the pointers must stay valid as long as the program runs.
const rsvgAPI& rsvg() {
  static rsvgAPI api;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW resolves the library's symbols here, so a broken installation shows up as a load
    // error and not in the middle of a render.
    void* lib = ::dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
    void* gobj = lib ? ::dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* glib = lib ? ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* cairo = lib ? ::dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!lib || !gobj || !glib || !cairo) {
      const char* e = ::dlerror();
      api.err = std::string("svg: librsvg is not available: ") + (e ? e : "not found");
      return;
    }
    // The cast type comes from the field passed as fn, so one helper serves every signature. The
    // result tells the chain below whether to go on.
    auto sym = [&](void* h, const char* name, auto& fn) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      return fn != nullptr;
    };
    // The chain stops at the first missing function and leaves the later pointers null, which is
    // why a partly filled table is reported as not ok.
    api.ok = sym(lib, "rsvg_handle_new_from_data", api.newFromData) &&
             sym(lib, "rsvg_handle_render_document", api.renderDocument) &&
             sym(gobj, "g_object_unref", api.objectUnref) && sym(glib, "g_error_free", api.errorFree) &&
             sym(cairo, "cairo_image_surface_create", api.surfaceCreate) && sym(cairo, "cairo_create", api.create) &&
             sym(cairo, "cairo_destroy", api.destroy) && sym(cairo, "cairo_surface_destroy", api.surfaceDestroy) &&
             sym(cairo, "cairo_surface_flush", api.surfaceFlush) &&
             sym(cairo, "cairo_image_surface_get_data", api.surfaceData) &&
             sym(cairo, "cairo_image_surface_get_stride", api.surfaceStride);
    if (!api.ok) api.err = "svg: librsvg lacks a needed function";
  });
  return api;
}

}  // namespace

// Each byte is mixed in by XOR before the multiplication, which wraps modulo 2^64. Passing an
// earlier result as h continues that digest: Fnv1a("b", Fnv1a("a")) equals Fnv1a("ab"). Empty
// input returns h unchanged. The loop reads unsigned chars so that bytes from 0x80 up are not
// sign-extended into the high bits.
std::uint64_t Fnv1a(std::string_view s, std::uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The switch variable counts when it is set at all, even to an empty value. XDG_CACHE_HOME is used
// only when it is an absolute path; a relative or empty one falls through to HOME, which has to be
// absolute as well. This only composes the path and creates nothing.
std::string RasterCacheDir() {
  if (std::getenv("VELMORA_NO_RASTER_CACHE")) return {};
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') return std::string(x) + "/velmora";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::string(home) + "/.cache/velmora";
  }
  return {};
}

// Makes at most two levels, the parent and then the folder itself. The parent's result is ignored
// because it usually exists already; if it really could not be made, the second mkdir fails and
// gives the answer. The path must contain a slash, as those from RasterCacheDir do.
bool MakeRasterCacheDir(const std::string& dir) {
  if (dir.empty()) return false;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  ::mkdir(parent.c_str(), 0700);
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The digest covers the size and the source but not the code in render. When the drawing changes
// while the source text stays the same, old files still match, so name or source has to change
// with it. The name becomes part of a file name and must not contain a slash. Errors from render
// are passed on and never stored.
core::Result<std::vector<std::uint8_t>> CachedRaster(
    std::string_view name, std::string_view source, int width, int height,
    const std::function<core::Result<std::vector<std::uint8_t>>()>& render) {
  // Four bytes per pixel: a 16 x 16 raster is 1024 bytes, and a cached file must have just that
  // length.
  const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
  const std::string dir = RasterCacheDir();
  char key[32];
  // The size is digested first and seeds the digest of the source, so the same document at 16x16
  // and 32x32 gets two files. Sixteen hex digits and the terminator need 17 of the 32 chars.
  std::snprintf(
      key, sizeof key, "%016llx",
      static_cast<unsigned long long>(Fnv1a(source, Fnv1a(std::to_string(width) + "x" + std::to_string(height)))));
  const std::string file = dir.empty() ? std::string() : dir + "/" + std::string(name) + "-" + key + ".rgba";
  if (!file.empty()) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<std::uint8_t> px(bytes);
      std::size_t got = 0;
      // A read may return fewer bytes than asked for, hence the loop. End of file and errors both
      // leave got short, and the raster is then drawn afresh.
      while (got < bytes) {
        ssize_t n = ::read(fd, px.data() + got, bytes - got);
        if (n <= 0) break;
        got += std::size_t(n);
      }
      char extra;
      // One more read has to report end of file, so a file longer than expected is refused just as
      // a shorter one is.
      bool exact = got == bytes && ::read(fd, &extra, 1) == 0;
      ::close(fd);
      if (exact) return px;
    }
  }
  auto px = render();
  // A raster of the wrong length goes back to the caller as it is but is not stored, because the
  // length check above would refuse it on each start.
  if (!px || px->size() != bytes || file.empty()) return px;
  // Best effort: a cache that cannot be written only costs the next start.
  if (!MakeRasterCacheDir(dir)) return px;
  (void)core::WriteFileAtomic(file, std::string_view(reinterpret_cast<const char*>(px->data()), bytes));
  return px;
}

// The viewBox sets the 24-unit grid that the shapes use, while width and height only give a
// nominal size. A stroke of 1.6 units is 1.6 pixels wide at 24 pixels and 3.2 at 48. The shapes
// are inserted without escaping, so they must be well-formed SVG elements.
std::string svg(std::string_view shapes) {
  std::string s =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 24 24\" fill=\"none\" "
      "stroke=\"currentColor\" stroke-width=\"1.6\" stroke-linecap=\"round\" stroke-linejoin=\"round\">";
  s.append(shapes);
  s.append("</svg>");
  return s;
}

// #var makes the icon's Name the same as its variable. A const object at namespace scope is
// normally private to its source file; the extern declaration in the header is what makes these
// visible elsewhere. Document is built at run time, so static initialisers in other source files
// must not rely on it being filled yet.
#define VELMORA_ICON(var, shapes) \
  const Icon var { #var, svg(shapes) }

// With no fill, a circle of radius 1.8 under the 1.6-wide stroke shows as a ring with a hole of
// radius 1.
VELMORA_ICON(
    IconImage,
    R"(<rect x="3" y="4" width="18" height="16" rx="3"/><circle cx="9" cy="9.5" r="1.8"/><path d="M21 16l-5-5-8 9"/>)");
VELMORA_ICON(IconLayers, R"(<path d="M12 3l9 5-9 5-9-5z"/><path d="M3 12.5l9 5 9-5"/><path d="M3 16.5l9 5 9-5"/>)");
// The same shapes as IconFocus, held as a separate copy: a change to one does not reach the other.
VELMORA_ICON(
    IconScan,
    R"(<path d="M4 8V5a1 1 0 0 1 1-1h3"/><path d="M16 4h3a1 1 0 0 1 1 1v3"/><path d="M20 16v3a1 1 0 0 1-1 1h-3"/><path d="M8 20H5a1 1 0 0 1-1-1v-3"/><circle cx="12" cy="12" r="2.5"/>)");
VELMORA_ICON(IconSignIn,
             R"(<path d="M14 4h4a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-4"/><path d="M3 12h11"/><path d="M10 8l4 4-4 4"/>)");
VELMORA_ICON(
    IconSparkles,
    R"(<path d="M11 3l1.8 5.2L18 10l-5.2 1.8L11 17l-1.8-5.2L4 10l5.2-1.8z"/><path d="M19 3v4M17 5h4"/><path d="M19 17v4M17 19h4"/>)");
VELMORA_ICON(
    IconGrid,
    R"(<rect x="4" y="4" width="7" height="7" rx="1.5"/><rect x="13" y="4" width="7" height="7" rx="1.5"/><rect x="4" y="13" width="7" height="7" rx="1.5"/><rect x="13" y="13" width="7" height="7" rx="1.5"/>)");
VELMORA_ICON(IconTerminal, R"(<polyline points="5 7 10 12 5 17"/><line x1="12" y1="17" x2="19" y2="17"/>)");
// The small circles have a radius of 0.8, half the stroke width, so the stroke closes the middle
// and they appear as solid dots.
VELMORA_ICON(
    IconServer,
    R"(<rect x="3" y="4" width="18" height="7" rx="2"/><rect x="3" y="13" width="18" height="7" rx="2"/><circle cx="7" cy="7.5" r="0.8"/><circle cx="7" cy="16.5" r="0.8"/>)");
VELMORA_ICON(IconFolder, R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>)");
// The first path repeats the outline of IconFolder, as IconFolderPlus does too; keep the three in
// step.
VELMORA_ICON(
    IconFolderUp,
    R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M12 16v-6"/><path d="M9 12.5l3-3 3 3"/>)");
VELMORA_ICON(
    IconFileCode,
    R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M10 12l-2 2 2 2"/><path d="M14 12l2 2-2 2"/>)");
VELMORA_ICON(IconFile,
             R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>)");
VELMORA_ICON(IconSearch, R"(<circle cx="11" cy="11" r="6.5"/><line x1="16" y1="16" x2="20.5" y2="20.5"/>)");
VELMORA_ICON(IconPlus, R"(<line x1="12" y1="5" x2="12" y2="19"/><line x1="5" y1="12" x2="19" y2="12"/>)");
VELMORA_ICON(IconClose, R"(<line x1="6" y1="6" x2="18" y2="18"/><line x1="18" y1="6" x2="6" y2="18"/>)");
// The bars are outlined, not filled: 3.5 units wide with a 1.6 stroke leaves a gap of 1.9 inside.
VELMORA_ICON(
    IconPause,
    R"(<rect x="6.5" y="5" width="3.5" height="14" rx="1.5"/><rect x="14" y="5" width="3.5" height="14" rx="1.5"/>)");
VELMORA_ICON(IconUpload,
             R"(<path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3"/><path d="M12 15V4"/><path d="M8 8l4-4 4 4"/>)");
VELMORA_ICON(IconDownload,
             R"(<path d="M4 15v3a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-3"/><path d="M12 4v11"/><path d="M8 11l4 4 4-4"/>)");
VELMORA_ICON(
    IconRefresh,
    R"(<path d="M20 11a8 8 0 0 0-14.3-4.3L4 8.5"/><path d="M4 4v4.5h4.5"/><path d="M4 13a8 8 0 0 0 14.3 4.3L20 15.5"/><path d="M20 20v-4.5h-4.5"/>)");
// The three panel icons share one frame and differ only in the dividing line.
VELMORA_ICON(IconPanelLeft,
             R"(<rect x="3" y="4" width="18" height="16" rx="3"/><line x1="8.5" y1="4" x2="8.5" y2="20"/>)");
VELMORA_ICON(IconPanelRight,
             R"(<rect x="3" y="4" width="18" height="16" rx="3"/><line x1="14" y1="4" x2="14" y2="20"/>)");
VELMORA_ICON(IconPanelBottom,
             R"(<rect x="3" y="4" width="18" height="16" rx="3"/><line x1="3" y1="14" x2="21" y2="14"/>)");
VELMORA_ICON(
    IconArrowUpDown,
    R"(<path d="M8 4v16"/><path d="M4.5 16.5L8 20l3.5-3.5"/><path d="M16 20V4"/><path d="M12.5 7.5L16 4l3.5 3.5"/>)");
// The shapes of IconEye with a diagonal line across them.
VELMORA_ICON(
    IconEyeOff,
    R"(<path d="M3 12s3.5-6 9-6 9 6 9 6-3.5 6-9 6-9-6-9-6z"/><circle cx="12" cy="12" r="2.5"/><line x1="4" y1="4" x2="20" y2="20"/>)");
VELMORA_ICON(IconEye, R"(<path d="M3 12s3.5-6 9-6 9 6 9 6-3.5 6-9 6-9-6-9-6z"/><circle cx="12" cy="12" r="2.5"/>)");
VELMORA_ICON(
    IconBroadcast,
    R"(<circle cx="12" cy="12" r="1.8"/><path d="M8.5 8.5a5 5 0 0 0 0 7"/><path d="M15.5 8.5a5 5 0 0 1 0 7"/><path d="M5.6 5.6a9 9 0 0 0 0 12.8"/><path d="M18.4 5.6a9 9 0 0 1 0 12.8"/>)");
VELMORA_ICON(IconKey,
             R"(<circle cx="8" cy="15" r="4"/><path d="M11 12l8-8"/><path d="M16 7l2.5 2.5"/><path d="M14 9l2 2"/>)");
VELMORA_ICON(
    IconSun,
    R"(<circle cx="12" cy="12" r="4"/><path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>)");
VELMORA_ICON(IconMoon, R"(<path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z"/>)");
VELMORA_ICON(IconZap, R"(<polygon points="13 2 4 14 11 14 10 22 20 10 13 10 13 2"/>)");
VELMORA_ICON(IconCheck, R"(<polyline points="5 12.5 10 17 19 7"/>)");
VELMORA_ICON(
    IconSliders,
    R"(<line x1="4" y1="6" x2="20" y2="6"/><line x1="4" y1="12" x2="20" y2="12"/><line x1="4" y1="18" x2="20" y2="18"/><circle cx="9" cy="6" r="2"/><circle cx="15" cy="12" r="2"/><circle cx="8" cy="18" r="2"/>)");
VELMORA_ICON(IconShield, R"(<path d="M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6z"/>)");
VELMORA_ICON(IconLock, R"(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>)");
// The shackle's arc ends at (15.7, 5.5) and has no line down to the body, unlike the one in
// IconLock.
VELMORA_ICON(IconUnlock, R"(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 7.7-1.5"/>)");
VELMORA_ICON(
    IconRoute,
    R"(<circle cx="6" cy="19" r="2.5"/><circle cx="18" cy="5" r="2.5"/><path d="M8.5 19H16a3.5 3.5 0 0 0 0-7H8a3.5 3.5 0 0 1 0-7h7.5"/>)");
VELMORA_ICON(IconCode, R"(<polyline points="9 7 4 12 9 17"/><polyline points="15 7 20 12 15 17"/>)");
VELMORA_ICON(IconActivity, R"(<polyline points="3 12 7 12 10 5 14 19 17 12 21 12"/>)");
VELMORA_ICON(
    IconCopy,
    R"(<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M15 9V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h3"/>)");
VELMORA_ICON(
    IconTrash,
    R"(<path d="M4 7h16"/><path d="M9 7V4.5h6V7"/><path d="M6 7l1 13h10l1-13"/><line x1="10" y1="11" x2="10" y2="16"/><line x1="14" y1="11" x2="14" y2="16"/>)");
VELMORA_ICON(IconPencil, R"(<path d="M16 4l4 4L8.5 19.5 4 20l.5-4.5z"/><path d="M14 6l4 4"/>)");
VELMORA_ICON(
    IconWarning,
    R"(<path d="M12 3.5L2.5 20h19z"/><line x1="12" y1="10" x2="12" y2="14"/><circle cx="12" cy="17" r="0.6"/>)");
VELMORA_ICON(
    IconCommand,
    R"(<path d="M9 9V6.5A2.5 2.5 0 1 0 6.5 9H17.5A2.5 2.5 0 1 0 15 6.5V17.5A2.5 2.5 0 1 0 17.5 15H6.5A2.5 2.5 0 1 0 9 17.5z"/>)");
VELMORA_ICON(IconPlay, R"(<polygon points="7 4 20 12 7 20 7 4"/>)");
VELMORA_ICON(
    IconStar,
    R"(<polygon points="12 3 14.8 8.8 21 9.6 16.5 14 17.6 20.2 12 17.2 6.4 20.2 7.5 14 3 9.6 9.2 8.8 12 3"/>)");
VELMORA_ICON(
    IconExternalLink,
    R"(<path d="M18 13v5a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h5"/><path d="M15 3h6v6"/><line x1="10" y1="14" x2="21" y2="3"/>)");
VELMORA_ICON(
    IconMaximize,
    R"(<polyline points="14 4 20 4 20 10"/><polyline points="10 20 4 20 4 14"/><line x1="20" y1="4" x2="13.5" y2="10.5"/><line x1="4" y1="20" x2="10.5" y2="13.5"/>)");
// Four corner brackets around a small circle.
VELMORA_ICON(
    IconFocus,
    R"(<path d="M4 8V5a1 1 0 0 1 1-1h3"/><path d="M16 4h3a1 1 0 0 1 1 1v3"/><path d="M20 16v3a1 1 0 0 1-1 1h-3"/><path d="M8 20H5a1 1 0 0 1-1-1v-3"/><circle cx="12" cy="12" r="2.5"/>)");
VELMORA_ICON(
    IconFolderPlus,
    R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><line x1="12" y1="10" x2="12" y2="16"/><line x1="9" y1="13" x2="15" y2="13"/>)");
VELMORA_ICON(
    IconArchive,
    R"(<rect x="3" y="4" width="18" height="5" rx="1.5"/><path d="M5 9v9a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V9"/><line x1="10" y1="13" x2="14" y2="13"/>)");
VELMORA_ICON(
    IconHelp,
    R"(<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7v.5"/><circle cx="12" cy="17" r="0.6"/>)");
VELMORA_ICON(
    IconInfo,
    R"(<circle cx="12" cy="12" r="9"/><line x1="12" y1="11" x2="12" y2="16.5"/><circle cx="12" cy="7.8" r="0.6"/>)");
// The pins run from 2 to 5 and from 19 to 22, so they meet the body's edges at 5 and 19.
VELMORA_ICON(
    IconCpu,
    R"(<rect x="5" y="5" width="14" height="14" rx="2"/><rect x="9" y="9" width="6" height="6" rx="1"/><path d="M9.5 2v3M14.5 2v3M9.5 19v3M14.5 19v3M2 9.5h3M2 14.5h3M19 9.5h3M19 14.5h3"/>)");
VELMORA_ICON(IconChevronRight, R"(<polyline points="9 6 15 12 9 18"/>)");
VELMORA_ICON(IconChevronDown, R"(<polyline points="6 9 12 15 18 9"/>)");

#undef VELMORA_ICON

// The list is kept by hand. A new icon needs its extern declaration, its definition and an entry
// here; without the entry ParseIconsOrAbort does not check it. Only addresses are stored, so the
// list itself copies no documents.
const std::vector<const Icon*>& AllIcons() {
  static const std::vector<const Icon*> all = {
      &IconImage,    &IconLayers,    &IconScan,       &IconSignIn,       &IconSparkles,     &IconGrid,
      &IconTerminal, &IconServer,    &IconFolder,     &IconFolderUp,     &IconFileCode,     &IconFile,
      &IconSearch,   &IconPlus,      &IconClose,      &IconPause,        &IconUpload,       &IconDownload,
      &IconRefresh,  &IconPanelLeft, &IconPanelRight, &IconPanelBottom,  &IconArrowUpDown,  &IconEyeOff,
      &IconEye,      &IconBroadcast, &IconKey,        &IconSun,          &IconMoon,         &IconZap,
      &IconCheck,    &IconSliders,   &IconShield,     &IconLock,         &IconUnlock,       &IconRoute,
      &IconCode,     &IconActivity,  &IconCopy,       &IconTrash,        &IconPencil,       &IconWarning,
      &IconCommand,  &IconPlay,      &IconStar,       &IconExternalLink, &IconMaximize,     &IconFolderPlus,
      &IconArchive,  &IconHelp,      &IconInfo,       &IconCpu,          &IconChevronRight, &IconChevronDown,
      &IconFocus,
  };
  return all;
}

// The size limit keeps the output at 64 MiB or less (4096 x 4096 x 4) and the int offsets below
// within range. The document is drawn as given, so a caller wanting a particular colour in place
// of currentColor has to substitute it first, as RasterizeIcon does.
core::Result<std::vector<std::uint8_t>> RasterizeSVG(std::string_view document, int width, int height) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return core::Fail("svg: invalid raster size");
  const rsvgAPI& api = rsvg();
  if (!api.ok) return core::Fail(api.err);
  GError* gerr = nullptr;
  RsvgHandle* h = api.newFromData(reinterpret_cast<const guint8*>(document.data()), document.size(), &gerr);
  if (h == nullptr) {
    // The message is copied into msg before errorFree releases the text it points to.
    std::string msg = "svg: ";
    msg += gerr != nullptr ? gerr->message : "parse failed";
    if (gerr != nullptr) api.errorFree(gerr);
    return core::Fail(msg);
  }
  cairo_surface_t* surf = api.surfaceCreate(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = api.create(surf);
  // The viewport, not the document's own width and height, decides the drawn size, so a 16-unit
  // icon fills a larger raster sharply.
  RsvgRectangle vp{0, 0, double(width), double(height)};
  gboolean ok = api.renderDocument(h, cr, &vp, &gerr);
  api.destroy(cr);
  // The drawing now lives in the surface, so the context and the handle can go before the outcome
  // is looked at, which serves both paths.
  api.objectUnref(h);
  if (!ok) {
    std::string msg = "svg: ";
    msg += gerr != nullptr ? gerr->message : "render failed";
    if (gerr != nullptr) api.errorFree(gerr);
    api.surfaceDestroy(surf);
    return core::Fail(msg);
  }
  // Cairo requires a flush before its pixel memory is read directly.
  api.surfaceFlush(surf);
  const unsigned char* data = api.surfaceData(surf);
  // Rows are stepped by cairo's stride, which it may pad, while the output is packed at width * 4.
  int stride = api.surfaceStride(surf);
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      // Cairo's ARGB32 is premultiplied, native-endian 32-bit words.
      std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      std::uint8_t a = px >> 24, r = px >> 16, g = px >> 8, b = px;
      std::uint8_t* o = &out[(std::size_t(y) * width + x) * 4];
      // Divides the alpha back out: a stored red of 64 at alpha 128 becomes 64 * 255 / 128 = 127.
      // Alpha 0 is skipped to avoid dividing by zero, and the clamp keeps a colour larger than its
      // alpha from wrapping in eight bits.
      if (a != 0) {
        r = std::uint8_t(std::min(255, r * 255 / a));
        g = std::uint8_t(std::min(255, g * 255 / a));
        b = std::uint8_t(std::min(255, b * 255 / a));
      }
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = a;
    }
  }
  api.surfaceDestroy(surf);
  return out;
}

// White gives the caller full colour channels to tint, with the shape held in the alpha. The
// icon's own document stays untouched because the replacement works on a copy.
core::Result<std::vector<std::uint8_t>> RasterizeIcon(const Icon& icon, int px) {
  std::string doc = icon.Document;
  for (size_t pos = doc.find("currentColor"); pos != std::string::npos; pos = doc.find("currentColor", pos)) {
    // 12 is the length of "currentColor". The search resumes at the same position, which cannot
    // loop because the replacement does not contain the word.
    doc.replace(pos, 12, "#FFFFFF");
  }
  return RasterizeSVG(doc, px, px);
}

// Only parsing is tested, nothing is drawn, so currentColor can stay in the documents. The call
// loads librsvg, with the start-up cost that rsvg() otherwise puts off, and a missing library
// aborts as well.
void ParseIconsOrAbort() {
  const rsvgAPI& api = rsvg();
  if (!api.ok) {
    std::fprintf(stderr, "parse icons: %s\n", api.err.c_str());
    std::abort();
  }
  for (const Icon* icon : AllIcons()) {
    GError* gerr = nullptr;
    RsvgHandle* h =
        api.newFromData(reinterpret_cast<const guint8*>(icon->Document.data()), icon->Document.size(), &gerr);
    if (h == nullptr) {
      std::fprintf(stderr, "parse icon %s: %s\n", icon->Name, gerr != nullptr ? gerr->message : "invalid SVG");
      std::abort();
    }
    api.objectUnref(h);
  }
}

}  // namespace theme
