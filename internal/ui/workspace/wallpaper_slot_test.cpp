// The wallpaper slot of a window (the newest request wins, the old blur
// stays meanwhile) and the wallpaper picker with its toasts, with the test
// as the UI thread.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/window_appearance.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

using testsupport::PostQueue;
using testsupport::PumpUntil;
using testsupport::TempDir;

// Records what the appearance code sends to a window, so the tests can compare the calls and their
// order. It reports itself as never destroyed, because forWorkspaceWindows and
// retitleSessionWindows skip destroyed windows.
class FakeWindow final : public Window {
 public:
  int invalidations = 0;
  std::vector<std::string> materials, colours;
  std::string title;
  void Invalidate() override { invalidations++; }
  void SetTitle(const std::string& t) override { title = t; }
  void SetMaterial(const std::string& m) override { materials.push_back(m); }
  void SetBackgroundColor(const std::string& c) override { colours.push_back(c); }
  void Show() override {}
  void Hide() override {}
  void Focus() override {}
  bool Visible() const override { return true; }
  bool Minimized() const override { return false; }
  bool Destroyed() const override { return false; }
  void Destroy() override {}
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
};

// Runs ImageMagick's convert through the shell. `spec` goes in unquoted so that it splits into
// several arguments, which means the path must hold no spaces or shell characters either. The
// extension of `name` picks the output format. If convert fails, the expectation is recorded and
// the path is still returned.
std::string makeImage(const TempDir& dir, const std::string& name, const std::string& spec) {
  const std::string path = (dir.path() / name).string();
  EXPECT_EQ(std::system(("convert " + spec + " " + path + " 2>/dev/null").c_str()), 0) << "imagemagick is needed";
  return path;
}

TEST(WallpaperSlot, NewestRequestWinsAndTheOldBlurStays) {
  TempDir dir;
  PostQueue q;
  auto c = testsupport::NewTestController(dir, &q);
  ASSERT_TRUE(c);
  const std::string path = makeImage(dir, "w.png", "-size 300x200 plasma:fractal");
  auto slot = std::make_shared<WallpaperSlot>();
  EXPECT_EQ(wallpaperFor(*c, slot, path, 4), nullptr);  // nothing is decoded on this thread
  // The load's result arrives through the loop, so the test has to pump it; each poll repeats the
  // same request until a bitmap comes back.
  ASSERT_TRUE(PumpUntil(*q.loop, [&] { return wallpaperFor(*c, slot, path, 4) != nullptr; }));
  const theme::WallpaperBitmap b4 = wallpaperFor(*c, slot, path, 4);

  // The slider moves through 8 to 12 while the blur-8 load runs.
  EXPECT_EQ(wallpaperFor(*c, slot, path, 8), b4);
  // Both newer requests still get the blur-4 bitmap rather than null, so the wallpaper does not
  // vanish while the slider moves.
  EXPECT_EQ(wallpaperFor(*c, slot, path, 12), b4);
  std::set<int> stored;
  // This predicate reads the slot and never calls wallpaperFor, so the blur-12 load has to come
  // from the request made above, not from polling.
  ASSERT_TRUE(PumpUntil(*q.loop, [&] {
    // Held for one poll only; `ready` and `loading` are read under the same lock so that they
    // belong together.
    std::lock_guard lock(slot->mu);
    // Collects the blur found at each poll: 4 while the old bitmap stays, 12 at the end. An 8 here
    // would mean that a superseded result had been stored.
    if (slot->ready) stored.insert(slot->ready->request.blur);
    return slot->ready && slot->ready->request.blur == 12 && !slot->loading;
  }));
  EXPECT_EQ(stored, (std::set<int>{4, 12}));  // the blur-8 result was dropped
  const theme::WallpaperBitmap b12 = wallpaperFor(*c, slot, path, 12);
  ASSERT_NE(b12, nullptr);
  EXPECT_NE(b12, b4);

  // A tiny tile comes packed into a sheet; an empty path clears the slot.
  const std::string tiny = makeImage(dir, "tiny.png", "-size 10x10 xc:teal");
  ASSERT_TRUE(PumpUntil(*q.loop, [&] { return wallpaperFor(*c, slot, tiny, 0, true) != nullptr; }));
  // 130 is 13 times the 10-pixel tile, a whole number of repeats.
  EXPECT_EQ(wallpaperFor(*c, slot, tiny, 0, true)->Width, 130);
  EXPECT_EQ(wallpaperFor(*c, slot, "", 0), nullptr);
  std::lock_guard lock(slot->mu);
  // Clearing drops the stored result as well; returning null alone would leave the last bitmap in
  // the slot.
  EXPECT_FALSE(slot->ready.has_value());
}

TEST(WallpaperSlot, AFailedLoadIsKeptAndNotRetried) {
  TempDir dir;
  PostQueue q;
  auto c = testsupport::NewTestController(dir, &q);
  ASSERT_TRUE(c);
  auto slot = std::make_shared<WallpaperSlot>();
  const std::string missing = (dir.path() / "gone.png").string();
  // Every poll asks for the missing file again, which is what would set off a retry if the failure
  // were not remembered.
  ASSERT_TRUE(PumpUntil(*q.loop, [&] {
    (void)wallpaperFor(*c, slot, missing, 0);
    std::lock_guard lock(slot->mu);
    // `ready` is filled by a failed load too, with the error inside, so waiting for a bitmap here
    // would never end.
    return slot->ready.has_value();
  }));
  std::lock_guard lock(slot->mu);
  EXPECT_TRUE(slot->ready->err.has_value());
  // The last poll requested the file once more before looking at the slot, so a false `loading`
  // shows that the kept failure answered it.
  EXPECT_FALSE(slot->loading);
}

// A controller with a fake window and a scripted file chooser. The hook captures `this`, so a
// Picker must stay where it was built. `c` is declared after `dir` and `q` and is therefore
// released before them.
struct Picker {
  TempDir dir;
  PostQueue q;
  std::shared_ptr<Controller> c;
  FileChooserRequest seen;
  // An empty list stands for a cancelled dialog; a test replaces it before calling
  // chooseWallpaper.
  FileChooserResult answer = std::vector<std::string>{};
  Picker() {
    c = testsupport::NewTestController(dir, &q);
    c->Win = std::make_shared<FakeWindow>();
    // Calls `done` before returning, so no pumping is needed for the chooser itself, only for the
    // import that may follow.
    c->Hooks.chooseFiles = [this](const FileChooserRequest& r, FileChooserDone done) {
      seen = r;
      done(answer);
    };
  }
  // Waits until the import flag drops, then gives the newest toast's text, or an empty string when
  // there is none.
  std::string finished() {
    EXPECT_TRUE(PumpUntil(*q.loop, [&] { return !deskState(*c).wallpaperImporting; }));
    return c->Toasts.empty() ? "" : c->Toasts.front().Text;  // the newest first
  }
};

TEST(WallpaperPicker, ImportsTheChosenImageAndSaysSo) {
  Picker p;
  ASSERT_TRUE(p.c);
  theme::BackdropConfig cfg = backdropConfig(*p.c);
  // Set to something other than "wallpaper" first, so that the check below can tell whether
  // importing switches the mode.
  cfg.Mode = "solid";
  SetBackdropConfig(*p.c, cfg);
  p.answer = std::vector<std::string>{makeImage(p.dir, "pick.jpg", "-size 64x48 gradient:navy-gold")};
  chooseWallpaper(*p.c);
  // The import finishes only through the loop, which has not been pumped since the click, so the
  // flag must still be set.
  EXPECT_TRUE(deskState(*p.c).wallpaperImporting);
  chooseWallpaper(*p.c);  // a second click meanwhile is ignored
  EXPECT_EQ(p.finished(), "已导入壁纸");
  EXPECT_EQ(p.seen.Title, "选择壁纸");
  ASSERT_EQ(p.seen.Filters.size(), 1u);
  EXPECT_EQ(p.seen.Filters[0].Name, "图片");
  EXPECT_EQ(p.seen.Filters[0].Extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp", "gif"}));
  EXPECT_FALSE(p.seen.Multiple);
  const theme::BackdropConfig now = backdropConfig(*p.c);
  EXPECT_EQ(now.Mode, "solid");  // the mode is left alone
  // The stored path lies in the data directory, so it names an imported copy and not the file the
  // user picked.
  EXPECT_TRUE(now.WallpaperPath.starts_with((p.dir.path() / "data" / "wallpapers").string())) << now.WallpaperPath;
  EXPECT_TRUE(now.WallpaperPath.ends_with(".jpg"));
  // A single toast also shows that the second click started no import of its own.
  EXPECT_EQ(p.c->Toasts.size(), 1u);
  EXPECT_EQ(p.c->Toasts.front().Kind, ToastKind::Success);
}

TEST(WallpaperPicker, CancelErrorsAndRefusedImages) {
  Picker p;
  ASSERT_TRUE(p.c);
  chooseWallpaper(*p.c);  // cancelled: no toast
  EXPECT_FALSE(deskState(*p.c).wallpaperImporting);
  EXPECT_TRUE(p.c->Toasts.empty());

  p.answer = core::Fail("portal broke");
  chooseWallpaper(*p.c);
  // A chooser error is reported at once, without pumping, since no import was started.
  ASSERT_EQ(p.c->Toasts.size(), 1u);
  EXPECT_EQ(p.c->Toasts.front().Text, "打开图片选择器失败");
  EXPECT_EQ(p.c->Toasts.front().Kind, ToastKind::Error);

  // convert picks the format by extension, so the file is made as .bmp and renamed afterwards. The
  // name then fits the picker's filter while the content does not, and the error names the real
  // format.
  const std::string bmp = makeImage(p.dir, "real.bmp", "-size 8x8 xc:red");
  const std::string named = (p.dir.path() / "photo.png").string();
  std::filesystem::rename(bmp, named);
  p.answer = std::vector<std::string>{named};
  chooseWallpaper(*p.c);
  EXPECT_EQ(p.finished(), "导入壁纸失败：unsupported wallpaper image format \"bmp\"");
  EXPECT_EQ(p.c->Toasts.front().Kind, ToastKind::Error);
  // A refused image must leave the configuration untouched.
  EXPECT_TRUE(backdropConfig(*p.c).WallpaperPath.empty());
}

TEST(WindowAppearance, MaterialColourSchemeAndTitles) {
  TempDir dir;
  auto c = testsupport::NewTestController(dir);
  ASSERT_TRUE(c);
  auto win = std::make_shared<FakeWindow>();
  c->Win = win;
  // Fixes the light theme, so that BackgroundColor uses the same palette as
  // workspacePalette(false) below, whatever the system reports.
  c->Prefs.FollowSystemTheme = false;
  c->Prefs.Dark = false;
  const theme::Color ch = c->workspacePalette(false).Chassis;
  char want[8];
  std::snprintf(want, sizeof want, "#%02x%02x%02x", ch.R, ch.G, ch.B);
  EXPECT_EQ(BackgroundColor(*c), want);  // no native materials here
  EXPECT_EQ(ResolvedVibrancy(*c), "");

  // Only a new mode re-sets material and colour; the blur only redraws.
  theme::BackdropConfig cfg = backdropConfig(*c);
  cfg.WallpaperBlur = 7;
  SetBackdropConfig(*c, cfg);
  EXPECT_TRUE(win->materials.empty());
  // Picks a mode that differs from the current one whatever the default is; an unchanged mode
  // would set nothing.
  cfg.Mode = cfg.Mode == "wallpaper" ? "solid" : "wallpaper";
  SetBackdropConfig(*c, cfg);
  EXPECT_EQ(win->materials, (std::vector<std::string>{""}));
  EXPECT_EQ(win->colours, (std::vector<std::string>{want}));
  // Keeps the darkness and flips only the transparency flag, which must set the colour a second
  // time.
  c->SetSystemAppearance(c->systemDark, !c->reduceTransparency);
  EXPECT_EQ(win->colours.size(), 2u);

  // A scheme drops a custom accent; the same scheme without one does nothing.
  c->Prefs.AccentColor = theme::RGB(0x123456);
  const std::string scheme = c->Prefs.ColorScheme;
  setWorkspaceScheme(*c, scheme);
  // Alpha 0 is how "no custom accent" is stored, and setWorkspaceScheme tests for it.
  EXPECT_EQ(c->Prefs.AccentColor.A, 0);
  const std::size_t n = win->colours.size();
  setWorkspaceScheme(*c, scheme);
  EXPECT_EQ(win->colours.size(), n);

  // The privacy mask retitles a popped-out session window.
  auto tab = std::make_shared<SessionTab>();
  // The title itself contains the address, so masking the host field alone would not hide it.
  tab->Title = "root@10.20.30.40";
  tab->ConnCfg.Host = "10.20.30.40";
  tab->ConnCfg.Username = "root";
  auto own = std::make_shared<FakeWindow>();
  tab->DetachedWin = own;
  c->Sessions.push_back(tab);
  // Set directly instead of through SetPrivacyMask, so the retitling has to be called by hand.
  c->PrivacyMask = true;
  retitleSessionWindows(*c);
  EXPECT_TRUE(own->title.starts_with("Velmora · ")) << own->title;
  EXPECT_EQ(own->title.find("20.30"), std::string::npos) << own->title;
  c->PrivacyMask = false;
  retitleSessionWindows(*c);
  EXPECT_EQ(own->title, "Velmora · root@10.20.30.40");
}

}  // namespace
}  // namespace workspace
