// Custom font slots and wallpaper images: managed names, the folder rule,
// start-up verification, decoding limits, scaling, blur and the cache.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "internal/ui/theme/customfonts.h"
#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/wallpaper.h"

namespace theme {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    char tmpl[] = "/tmp/velmora-theme-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(CustomFonts, ManagedNamesAndFolderRule) {
  EXPECT_EQ(CustomFontManager::customFontFilename(std::string("OTTO") + "rest")->substr(64), ".otf");
  for (std::string head : {std::string("ttcf"), std::string("true"), std::string("\x00\x01\x00\x00", 4)}) {
    auto name = CustomFontManager::customFontFilename(head + "x");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 68u);
    EXPECT_EQ(name->substr(64), ".ttf");
  }
  for (std::string bad : {std::string("OTT"), std::string("wOFFdata"), std::string()}) {
    auto name = CustomFontManager::customFontFilename(bad);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().Message(), "仅支持 .ttf / .otf 字体文件");
  }
  Dir d;
  CustomFontManager m(d.path.string());
  EXPECT_EQ(*m.managedPath((d.path / "a.ttf").string()), (d.path / "a.ttf").string());
  for (std::string bad : {(d.path / "sub" / "a.ttf").string(), (d.path / ".." / "a.ttf").string(), d.path.string(),
                          std::string("/etc/passwd"), std::string()}) {
    auto p = m.managedPath(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Message(), "请选择已导入的字体文件");
  }
}

TEST(CustomFonts, EnsureAllRegistersVerifiedCopies) {
  const fs::path src = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  ASSERT_TRUE(fs::exists(src)) << "fonts-dejavu-core is needed for this test";
  Dir d;
  std::string bytes = readAll(src);
  auto name = CustomFontManager::customFontFilename(bytes);
  ASSERT_TRUE(name);
  fs::copy_file(src, d.path / *name);
  fs::copy_file(src, d.path / ("0000" + name->substr(4)));  // renamed behind the program's back
  CustomFontManager m(d.path.string());
  auto r = m.EnsureAll("", (d.path / ("0000" + name->substr(4))).string(), (d.path / *name).string());
  EXPECT_EQ(r.MonoAlias, "Velm Custom Mono " + name->substr(0, 8));
  EXPECT_TRUE(r.SansAlias.empty());
  EXPECT_TRUE(r.SerifAlias.empty());
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors["serif"], "托管字体文件已变更，请重新导入");
  EXPECT_EQ(FontRegistry::Shared().Resolve(r.MonoAlias), (d.path / *name).string());
  EXPECT_EQ(r.TerminalFamily(true, "JetBrains Mono, monospace"), r.MonoAlias + ", JetBrains Mono, monospace");
  EXPECT_EQ(r.TerminalFamily(false, "JetBrains Mono, monospace"), "JetBrains Mono, monospace");
  auto missing = m.EnsureLoaded("mono", (d.path / "gone.ttf").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("读取托管字体失败"));
  EXPECT_EQ(m.EnsureLoaded("emoji", (d.path / *name).string()).error().Message(), "无效的自定义字体槽位");
}

void writePNG(const fs::path& p, int w, int h, std::uint8_t seed) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = std::uint8_t((i / 4) % w * 7 + seed);
    px[i + 1] = std::uint8_t((i / 4) / w * 3);
    px[i + 2] = seed;
    px[i + 3] = 255;
  }
  ASSERT_NE(stbi_write_png(p.c_str(), w, h, 4, px.data(), w * 4), 0);
}

TEST(Wallpaper, DecodeScaleBlurAndCache) {
  Dir d;
  writePNG(d.path / "wide.png", 3000, 120, 10);
  WallpaperManager m(d.path.string());
  auto img = m.DecodeAndProcess((d.path / "wide.png").string(), 0, 0);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width, 2560);
  EXPECT_EQ(img->Height, 102);
  auto small = m.DecodeAndProcess((d.path / "wide.png").string(), 300, 0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Width, 300);
  auto blurred = m.DecodeAndProcess((d.path / "wide.png").string(), 300, 8);
  ASSERT_TRUE(blurred);
  EXPECT_NE(blurred->Pixels, small->Pixels);
  EXPECT_EQ(blurred->Pixels.size(), small->Pixels.size());

  auto a = m.BitmapFor((d.path / "wide.png").string(), 4.2f);
  auto b = m.BitmapFor((d.path / "wide.png").string(), 4.4f);  // the same whole-number blur
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  for (int i = 0; i < 5; i++) {
    writePNG(d.path / ("t" + std::to_string(i) + ".png"), 8, 8, std::uint8_t(i));
    ASSERT_TRUE(m.BitmapFor((d.path / ("t" + std::to_string(i) + ".png")).string(), 0));
  }
  auto again = m.BitmapFor((d.path / "wide.png").string(), 4);
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), a->get());  // evicted from the four kept, decoded anew
  EXPECT_EQ((*a)->Width, 2560);       // the old bitmap stays usable by its holder
}

TEST(Wallpaper, RefusesWhatItCannotDecode) {
  Dir d;
  std::ofstream(d.path / "fake.png", std::ios::binary) << "BM\x36\x00\x00\x00 not a png";
  std::ofstream(d.path / "broken.png", std::ios::binary) << "\x89PNG\r\n\x1a\n garbage";
  fs::create_directory(d.path / "dir.png");
  WallpaperManager m(d.path.string());
  EXPECT_EQ(m.DecodeAndProcess((d.path / "fake.png").string(), 0, 0).error().Message(),
            "unsupported wallpaper format; use PNG, JPEG, WebP or GIF");
  EXPECT_FALSE(m.DecodeAndProcess((d.path / "broken.png").string(), 0, 0));
  EXPECT_EQ(m.DecodeAndProcess((d.path / "dir.png").string(), 0, 0).error().Message(),
            "wallpaper \"" + (d.path / "dir.png").string() + "\" is not a regular file");
  EXPECT_FALSE(m.BitmapFor((d.path / "missing.png").string(), 0));
  const std::uint8_t webp[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_EQ(wallpaperImageExtension(webp, sizeof webp), ".webp");
  const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_EQ(wallpaperImageExtension(gif, sizeof gif), ".gif");
}

}  // namespace
}  // namespace theme
