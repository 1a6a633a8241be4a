/*
 * Fills the sync state shown in the top bar, applies backdrop settings and supplies wallpaper
 * bitmaps without blocking the frame. wallpaperFor records the wanted request in a slot and
 * returns what is ready, while a background task decodes and posts its result to the UI queue.
 * There the result is stored if it is still wanted; otherwise a load of the newer request may
 * follow. The slot's mutex guards the request, the loading flag and the result, which both threads
 * touch.
 */
#include "internal/ui/workspace/deskstate.h"

#include <cmath>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/json.h"
#include "internal/storage/store.h"
#include "internal/storage/sync.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

namespace {

// A missing key and a value of another type both give an empty string, so callers need only one
// fallback.
std::string jstr(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ShortLocalTime(std::int64_t unixMs) {
  // Whole seconds only: 61999 ms counts as 61 s.
  std::time_t t = std::time_t(unixMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

void LoadSyncState(Controller& c, const core::Context& ctx) {
  auto& d = deskState(c);
  auto& s = d.SyncSettings;
  // Set first, so a missing preference, a failed read or text that doesn't parse all leave sync
  // off.
  s.Backend = "off";
  if (auto text = c.Store->GetPreferenceText(ctx, storage::PrefSyncConfig); text && text->has_value()) {
    if (auto j = core::ParseJSONObject(**text)) {
      std::string backend = jstr(*j, "backend");
      s.Backend = backend.empty() ? "off" : backend;
    }
  }
  auto state = c.Store->LoadSyncState(ctx);
  if (!state) {
    // Returns early, leaving the last sync time and the conflict count as they were.
    s.StatusIsError = true;
    return;
  }
  if (state->LastSyncAt > 0) s.LastSyncText = ShortLocalTime(state->LastSyncAt);
  if (!state->LastError.empty()) s.StatusIsError = true;
  if (auto conflicts = c.Store->ListSyncConflicts(ctx); conflicts) s.ConflictCount = int(conflicts->size());
}

void SetBackdropConfig(Controller& c, const theme::BackdropConfig& cfg) {
  // Read before the preference is overwritten. Both sides of the comparison go through
  // backdropConfig, so normalised modes are compared.
  const std::string oldMode = backdropConfig(c).Mode;
  c.Prefs.Backdrop = preferenceBackdrop(cfg);
  // Only a new mode changes material and colour; other settings redraw.
  if (backdropConfig(c).Mode != oldMode)
    updateWindowAppearance(c);
  else
    forWorkspaceWindows(c, [](Window& w) { w.Invalidate(); });
  c.SavePrefsAsync();
}

theme::BackdropConfig backdropConfig(const Controller& c) {
  return c.Prefs.Backdrop ? c.Prefs.Backdrop->Normalized() : *SharedDefaultBackdrop();
}

namespace {

void startWallpaperLoader(Controller& c, const std::shared_ptr<WallpaperSlot>& slot, WallpaperRequest req) {
  // Held weakly, so a queued load doesn't keep the controller alive. The slot is shared and
  // outlives either side.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  theme::WallpaperManager* mgr = deskState(c).Wallpapers.get();
  c.Tasks.Go([weak, slot, req, mgr](const core::Context&) {
    auto self = weak.lock();
    if (!self || self->Closed() || mgr == nullptr) {
      std::lock_guard lock(slot->mu);
      // Each early exit has to clear the flag; left set, it would keep wallpaperFor from ever
      // starting another loader for this slot.
      slot->loading = false;
      return;
    }
    auto bmp = mgr->BitmapFor(req.path, float(req.blur));
    // One short side is enough: a 64 x 300 tile is packed too.
    if (bmp && req.tile && ((*bmp)->Width < 128 || (*bmp)->Height < 128)) {
      // Tiny tiles are drawn from sheets of at least 128 px: fewer images.
      auto img = mgr->DecodeAndProcess(req.path, 0, float(req.blur));
      if (img) {
        theme::WallpaperImage sheet = theme::packWallpaperTiles(*img);
        theme::UnpremultiplyForDrawing(sheet);
        bmp = std::make_shared<const theme::WallpaperImage>(std::move(sheet));
      } else {
        bmp = core::Fail(img.error());
      }
    }
    if (self->Closed()) {
      std::lock_guard lock(slot->mu);
      slot->loading = false;
      return;
    }
    self->PostUI([weak, slot, req, bmp = std::move(bmp)] {
      auto s = weak.lock();
      std::unique_lock lock(slot->mu);
      slot->loading = false;
      // The request may have changed during decoding. A result nobody wants any more is discarded,
      // and the newest request is loaded instead, skipping those in between.
      if (slot->wanted == req) {
        WallpaperSlot::Ready r{req, nullptr, std::nullopt};
        if (bmp)
          r.bitmap = *bmp;
        else
          r.err = bmp.error();
        slot->ready = std::move(r);
      } else if (!slot->wanted.path.empty() && (!slot->ready || !(slot->ready->request == slot->wanted)) && s &&
                 !s->Closed()) {
        slot->loading = true;
        WallpaperRequest next = slot->wanted;
        // Released first, because the loader's task locks this same non-recursive mutex.
        lock.unlock();
        startWallpaperLoader(*s, slot, next);
      }
    });
  });
}

}  // namespace

theme::WallpaperBitmap wallpaperFor(Controller& c, const std::shared_ptr<WallpaperSlot>& slot, const std::string& path,
                                    float blur, bool tile) {
  if (!deskState(c).Wallpapers) return nullptr;
  WallpaperRequest req{path, theme::wallpaperBlurRadius(blur), tile};
  std::unique_lock lock(slot->mu);
  slot->wanted = req;
  if (path.empty()) {
    // Clearing the wallpaper also drops the old bitmap, and the empty wanted path stops a running
    // loader from starting a follow-up.
    slot->ready.reset();
    return nullptr;
  }
  // After a failed load this bitmap is null, so the same request isn't tried again on every frame.
  if (slot->ready && slot->ready->request == req) return slot->ready->bitmap;
  if (!slot->loading && !(slot->ready && slot->ready->request == req)) {
    slot->loading = true;
    lock.unlock();
    startWallpaperLoader(c, slot, req);
    // Taken again because the lines below read the slot's result.
    lock.lock();
  }
  // While another blur of the same file loads, the previous bitmap stays.
  if (slot->ready && slot->ready->request.path == path && slot->ready->request.tile == tile) {
    return slot->ready->bitmap;
  }
  return nullptr;
}

}  // namespace workspace
