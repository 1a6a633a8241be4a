// Picking and importing a wallpaper: the file chooser, then the import and a
// first decode in the background, so that a file that cannot be shown is
// refused now and the first frame finds the bitmap in the cache.
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/masking.h"

namespace workspace {

void chooseWallpaper(Controller& c) {
  DeskState& d = deskState(c);
  // One import runs at a time; the flag set below is cleared on failure, on cancel and when the
  // result is posted.
  if (d.wallpaperImporting || !c.Win || !d.Wallpapers) return;
  d.wallpaperImporting = true;
  const float blur = backdropConfig(c).WallpaperBlur;
  // The callbacks hold a weak pointer, so an open chooser or a running import does not keep the
  // controller alive.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto picked = [weak, blur](FileChooserResult chosen) {
    auto self = weak.lock();
    if (!self) return;
    DeskState& d = deskState(*self);
    if (!chosen) {
      d.wallpaperImporting = false;
      self->PushToast(ToastKind::Error, "打开图片选择器失败");
      return;
    }
    // An empty list is a cancelled choice and ends without a toast.
    if (chosen->empty()) {
      d.wallpaperImporting = false;
      return;
    }
    const std::string toast = self->PushToast(ToastKind::Loading, "正在导入壁纸…");
    theme::WallpaperManager* mgr = d.Wallpapers.get();
    self->Tasks.Go([weak, mgr, source = chosen->front(), blur, toast](const core::Context&) {
      core::Result<std::string> path = mgr->ImportFile(source);
      if (path) {
        // A file that imports but cannot be decoded becomes a failure here, so the configuration
        // is not pointed at it.
        if (auto bmp = mgr->BitmapFor(*path, blur); !bmp) path = core::Fail(bmp.error());
      }
      auto self = weak.lock();
      if (!self || self->Closed()) return;
      // The flag, the configuration and the toast are changed on the UI side, not from the task.
      self->PostUI([weak, path = std::move(path), toast] {
        auto s = weak.lock();
        if (!s) return;
        deskState(*s).wallpaperImporting = false;
        if (!path) {
          s->FinishToast(
              toast, ToastKind::Error,
              "导入壁纸失败：" + vault::RedactDisplay(vault::SanitizeLogText(path.error().Message()), s->PrivacyMask));
          return;
        }
        // Read again now, so settings changed during the import survive and just the path is
        // replaced.
        theme::BackdropConfig cfg = backdropConfig(*s);
        cfg.WallpaperPath = *path;
        SetBackdropConfig(*s, cfg);
        s->FinishToast(toast, ToastKind::Success, "已导入壁纸");
      });
    });
  };
  if (!c.Hooks.chooseFiles) {
    // Goes through the same callback as a failed chooser, which clears the flag and shows the
    // error toast.
    picked(core::Fail("此系统没有可用的文件选择器"));
    return;
  }
  FileChooserRequest req;
  req.Title = "选择壁纸";
  req.Filters = {{"图片", {"png", "jpg", "jpeg", "webp", "gif"}}};
  c.Hooks.chooseFiles(req, picked);
}

}  // namespace workspace
