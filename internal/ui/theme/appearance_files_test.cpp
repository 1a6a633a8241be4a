// Custom font slots and wallpaper images on real files: fonts from Debian's
// font packages, images made by ImageMagick.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/quote.h"
#include "internal/ui/theme/customfonts.h"
#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/managedfile.h"
#include "internal/ui/theme/wallpaper.h"

namespace theme {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with its contents when the test ends. mkdtemp
// replaces the X's in place, so the template has to be a writable array.
struct Dir {
  fs::path path;
  Dir() {
    char tmpl[] = "/tmp/velmora-theme-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
  fs::path operator/(const std::string& n) const { return path / n; }
};

// Reads in binary, so hashes and comparisons see the exact bytes. A file that cannot be opened
// gives an empty string, not an error.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the whole content is on disk
// before the next line reads it.
void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Runs ImageMagick's convert with the arguments; the test fails without it.
void magick(const std::string& args) {
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but runs on. The
  // arguments pass through a shell, so the paths must not contain characters it treats specially.
  ASSERT_EQ(std::system(("convert " + args + " 2>/dev/null").c_str()), 0)
      << "convert " << args << " (imagemagick is needed)";
}

std::size_t filesIn(const fs::path& d) {
  // Hidden names are counted too, so a temporary file left behind shows up in the number.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) n++;
  return n;
}

const fs::path kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const fs::path kOTF = "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf";

// ---- custom fonts ----

TEST(CustomFonts, ManagedNamesAndFolderRule) {
  // A managed name is 64 characters taken from the content plus a four-character extension, 68 in
  // all. The extension follows the first four bytes, not the name of the source file.
  EXPECT_EQ(CustomFontManager::customFontFilename(std::string("OTTO") + "rest")->substr(64), ".otf");
  // The last tag contains zero bytes, so its length is given; without it the string would end at
  // the first zero and be empty.
  for (std::string head : {std::string("ttcf"), std::string("true"), std::string("\x00\x01\x00\x00", 4)}) {
    auto name = CustomFontManager::customFontFilename(head + "x");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 68u);
    EXPECT_EQ(name->substr(64), ".ttf");
  }
  // Too short for a tag, a web font tag, and nothing at all: all three get the same message.
  for (std::string bad : {std::string("OTT"), std::string("wOFFdata"), std::string()}) {
    auto name = CustomFontManager::customFontFilename(bad);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().Message(), "仅支持 .ttf / .otf 字体文件");
  }
  Dir d;
  CustomFontManager m(d.path.string());
  // The file does not exist, so the rule is about the path alone: it has to lie directly in the
  // managed folder.
  EXPECT_EQ(*m.managedPath((d / "a.ttf").string()), (d / "a.ttf").string());
  // A subfolder, a step up through "..", the folder itself, a path elsewhere and an empty one. The
  // "sub" case shows that lying somewhere below the folder is not enough.
  for (std::string bad : {(d.path / "sub" / "a.ttf").string(), (d.path / ".." / "a.ttf").string(), d.path.string(),
                          std::string("/etc/passwd"), std::string()}) {
    auto p = m.managedPath(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Message(), "请选择已导入的字体文件");
  }
}

TEST(CustomFonts, ImportIntoSlotsOncePerContent) {
  ASSERT_TRUE(fs::exists(kSans) && fs::exists(kOTF)) << "fonts-dejavu-core and fonts-cantarell are needed";
  Dir d;
  // The folder does not exist yet; the first import creates it, with access for the owner only.
  const fs::path dir = d / "fonts";
  CustomFontManager m(dir.string());
  auto sans = m.ImportSlot("sans", kSans.string());
  ASSERT_TRUE(sans) << sans.error().Message();
  const std::string name = fs::path(sans->first).filename().string();
  EXPECT_EQ(sans->first, (dir / name).string());
  EXPECT_EQ(name, *CustomFontManager::customFontFilename(readAll(kSans)));
  // The alias joins the slot's name with the first 8 characters of the managed name, so other
  // content gives another alias and a stale face is not reused.
  EXPECT_EQ(sans->second, "Velm Custom Sans " + name.substr(0, 8));
  EXPECT_EQ(readAll(sans->first), readAll(kSans));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(FontRegistry::Shared().Resolve(sans->second), sans->first);

  struct stat before {};
  ::stat(sans->first.c_str(), &before);
  auto again = m.ImportSlot("sans", kSans.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sans);
  // The file is stored once per content while the alias is made per slot, so both slots share one
  // path under two family names.
  auto serif = m.ImportSlot("serif", kSans.string());  // the same file in another slot
  ASSERT_TRUE(serif);
  EXPECT_EQ(serif->first, sans->first);
  EXPECT_EQ(serif->second, "Velm Custom Serif " + name.substr(0, 8));
  struct stat after {};
  ::stat(sans->first.c_str(), &after);
  // The two checks cover different ways to write: the modification time would change when the file
  // is written in place, the inode when a new file is moved over it.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);  // nothing was written again
  EXPECT_EQ(after.st_ino, before.st_ino);

  auto otf = m.ImportSlot("mono", kOTF.string());
  ASSERT_TRUE(otf) << otf.error().Message();
  EXPECT_TRUE(otf->first.ends_with(".otf"));
  // Three slots but two files, since sans and serif share one.
  EXPECT_EQ(filesIn(dir), 2u);  // no ".import-" file is left behind
  EXPECT_EQ(m.ImportSlot("emoji", kSans.string()).error().Message(), "无效的自定义字体槽位");
}

TEST(CustomFonts, ImportRefusesWhatIsNoFont) {
  Dir d;
  CustomFontManager m((d / "fonts").string());
  // The tag alone is right, so this file passes the check of the first bytes and is refused when
  // it is loaded as a font.
  writeAll(d / "fake.ttf", std::string("\x00\x01\x00\x00", 4) + std::string(4096, 'x'));
  writeAll(d / "doc.ttf", "just some text");
  fs::create_directory(d / "folder.ttf");
  // 40 MiB, one byte over the limit and exactly the limit: the limit itself is still allowed.
  for (auto [size, refused] : {std::pair{40ull << 20, true}, {kMaxFontBytes + 1, true}, {kMaxFontBytes, false}}) {
    const fs::path big = d / ("big" + std::to_string(size) + ".ttf");
    { std::ofstream(big, std::ios::binary) << "OTTO"; }
    // The file grows to its size with zeros after the stream has been closed; the "OTTO" at its
    // start gets it past the tag check.
    fs::resize_file(big, size);
    auto r = m.ImportSlot("sans", big.string());
    ASSERT_FALSE(r);
    // A file at the limit passes the size check and is then refused by FreeType.
    EXPECT_EQ(r.error().Message(), refused ? "字体文件超过 32 MiB 上限" : "字体文件无法加载") << size;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"fake.ttf", "字体文件无法加载"},
      {"doc.ttf", "仅支持 .ttf / .otf 字体文件"},
      {"folder.ttf", "请选择一个字体文件"},
      {"missing.ttf", "读取字体文件失败：No such file or directory"},
  };
  for (const auto& [file, want] : cases) {
    auto r = m.ImportSlot("mono", (d / file).string());
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().Message(), want) << file;
  }
  // The folder is created only once a font has been accepted, so a refusal leaves no trace.
  EXPECT_FALSE(fs::exists(d / "fonts")) << "nothing is written for a refused file";
}

TEST(CustomFonts, EnsureAllVerifiesManagedCopies) {
  ASSERT_TRUE(fs::exists(kMono) && fs::exists(kSans));
  Dir d;
  const std::string name = *CustomFontManager::customFontFilename(readAll(kMono));
  // The copies are put in place by hand under their managed names, so what is tested is loading at
  // start-up without an import before it.
  fs::copy_file(kMono, d / name);
  const std::string changed = *CustomFontManager::customFontFilename(readAll(kSans));
  fs::copy_file(kSans, d / changed);
  CustomFontManager m(d.path.string());
  // The empty path in the middle is the serif slot: a slot that is not set is skipped and adds no
  // error.
  auto r = m.EnsureAll((d / changed).string(), "", (d / name).string());
  EXPECT_EQ(r.MonoAlias, "Velm Custom Mono " + name.substr(0, 8));
  EXPECT_EQ(r.SansAlias, "Velm Custom Sans " + changed.substr(0, 8));
  EXPECT_TRUE(r.Errors.empty());

  // The file changed after import: replaced content no longer matches its name.
  writeAll(d / changed, readAll(kMono));
  auto again = m.EnsureAll((d / changed).string(), "", (d / name).string());
  EXPECT_TRUE(again.SansAlias.empty());
  EXPECT_EQ(again.Errors["sans"], "托管字体文件已变更，请重新导入");
  // A bad file in one slot leaves the other slots working.
  EXPECT_EQ(again.MonoAlias, r.MonoAlias);

  // Only touched: read, verified and registered again under the same alias.
  const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / name).c_str(), times, 0), 0);
  EXPECT_EQ(*m.EnsureLoaded("mono", (d / name).string()), r.MonoAlias);

  // The link lies in the managed folder and points to a good font, yet it is refused: the file
  // itself has to be a regular one.
  fs::create_symlink(d / name, d / "link.ttf");
  EXPECT_EQ(m.EnsureLoaded("mono", (d / "link.ttf").string()).error().Message(),
            "读取托管字体失败：请选择一个字体文件");
  EXPECT_EQ(m.EnsureLoaded("mono", (d / "gone.ttf").string()).error().Message(),
            "读取托管字体失败：No such file or directory");
  EXPECT_EQ(m.EnsureLoaded("emoji", (d / name).string()).error().Message(), "无效的自定义字体槽位");
}

TEST(CustomFonts, StacksPutTheCustomFaceFirst) {
  ResolvedCustomFonts none;
  EXPECT_EQ(none.UIFamily("code"), kCodeUIStack);
  // The choice "custom-sans" without a loaded face falls back to the default stack instead of
  // naming a family that does not exist.
  EXPECT_EQ(none.UIFamily("custom-sans"), kDefaultUIStack);
  EXPECT_EQ(none.CodeFamily("system"), kSystemUIStack);
  EXPECT_EQ(none.TerminalFamily(true), kTerminalStack);
  // The aliases are given in the order sans, serif, mono; the last member holds the errors.
  ResolvedCustomFonts r{"S", "F", "M", {}};
  const std::string ui(kDefaultUIStack);
  // With a mono face, "code" puts it in front of the default interface stack, not in front of
  // kCodeUIStack, which is used when there is none.
  EXPECT_EQ(r.UIFamily("code"), "M, " + ui);
  EXPECT_EQ(r.UIFamily("custom-sans"), "S, " + ui);
  EXPECT_EQ(r.UIFamily("custom-serif"), "F, " + ui);
  EXPECT_EQ(r.UIFamily("system"), kSystemUIStack);
  // A mono face wins over the "system" choice for code, although the interface font above keeps to
  // the system stack.
  EXPECT_EQ(r.CodeFamily("system"), "M, " + std::string(kDefaultCodeStack));
  EXPECT_EQ(r.TerminalFamily(true), "M, " + std::string(kTerminalStack));
  // The flag decides whether the terminal takes the custom face at all.
  EXPECT_EQ(r.TerminalFamily(false), kTerminalStack);
  EXPECT_EQ(SlotLabel("mono"), "自定义等宽");
  EXPECT_EQ(SlotLabel("emoji"), "");
}

// ---- wallpapers ----

struct Pixel {
  // Channels are plain ints, so differences and comparisons do not run in 8 bits.
  int r, g, b, a;
};
Pixel at(const WallpaperImage& img, int x, int y) {
  // Rows follow one another without padding, four bytes a pixel. The position is not checked and
  // has to lie inside the image.
  const std::uint8_t* p = &img.Pixels[(std::size_t(y) * img.Width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Wallpaper, DecodesEachKindAndImportsOncePerContent) {
  Dir d;
  // JPEG and WebP are lossy here and may be off by up to 12 a channel; PNG and GIF have to give
  // the exact colour.
  struct Case {
    std::string file, ext;
    int tolerance;
  } cases[] = {{"a.png", ".png", 0}, {"a.jpg", ".jpg", 12}, {"a.gif", ".gif", 0}, {"a.webp", ".webp", 12}};
  WallpaperManager m((d / "wallpapers").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Left half red, right half blue.
    magick("-size 20x30 xc:red -size 20x30 xc:blue +append -quality 95 " + (d / c.file).string());
    auto img = m.DecodeAndProcess((d / c.file).string(), 0, 0);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->Width, 40);
    EXPECT_EQ(img->Height, 30);
    // Both points lie well away from the colour change at x = 20, where lossy kinds blend red and
    // blue.
    Pixel left = at(*img, 5, 15), right = at(*img, 34, 15);
    EXPECT_NEAR(left.r, 255, c.tolerance);
    EXPECT_NEAR(left.b, 0, c.tolerance);
    EXPECT_NEAR(right.b, 255, c.tolerance);
    EXPECT_EQ(right.a, 255);

    auto first = m.ImportFile((d / c.file).string());
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(fs::path(*first).filename().string(), SHA256Hex(readAll(d / c.file)) + c.ext);
    // Another name with the same bytes has to give the same managed path.
    fs::copy_file(d / c.file, d / ("copy-" + c.file));
    EXPECT_EQ(*m.ImportFile((d / ("copy-" + c.file)).string()), *first);
  }
  // Eight imports, four files: one for each content.
  EXPECT_EQ(filesIn(d / "wallpapers"), 4u);
  EXPECT_EQ(fs::status(d / "wallpapers").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Wallpaper, AnimatedGIFGivesItsFirstFrame) {
  Dir d;
  magick("-delay 10 -size 16x8 xc:lime xc:blue -loop 0 " + (d / "anim.gif").string());
  WallpaperManager m(d.path.string());
  auto img = m.DecodeAndProcess((d / "anim.gif").string(), 0, 0);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width, 16);
  // The first frame is pure green and the second pure blue, so one pixel tells which of them was
  // decoded.
  Pixel p = at(*img, 3, 3);
  EXPECT_EQ(p.g, 255);
  EXPECT_EQ(p.b, 0);
}

TEST(Wallpaper, RefusesBadFilesWithTheirOwnTexts) {
  Dir d;
  magick("-size 12x12 xc:red " + (d / "real.bmp").string());
  // The content is BMP under a .png name, so the message shows that the kind is read from the
  // bytes.
  fs::copy_file(d / "real.bmp", d / "bmp.png");
  magick("-size 300x200 plasma:fractal " + (d / "full.png").string());
  std::string png = readAll(d / "full.png");
  // Half the file keeps a valid header, so this fault only appears when the pixels are decoded.
  writeAll(d / "cut.png", png.substr(0, png.size() / 2));
  writeAll(d / "text.png", "hello, this is no picture");
  fs::create_directory(d / "dir.png");
  { std::ofstream(d / "huge.png") << "x"; }
  fs::resize_file(d / "huge.png", kMaxWallpaperFileBytes + 1);
  { std::ofstream(d / "limit.png") << "x"; }
  fs::resize_file(d / "limit.png", kMaxWallpaperFileBytes);
  const auto q = [&](const std::string& f) { return core::Quote((d / f).string()); };
  const std::pair<std::string, std::string> cases[] = {
      {"bmp.png", "unsupported wallpaper image format \"bmp\""},
      {"text.png", "read wallpaper image header: image: unknown format"},
      {"dir.png", "wallpaper " + q("dir.png") + " is not a regular file"},
      {"huge.png", "wallpaper " + q("huge.png") + " exceeds the 25 MiB limit"},
      // Exactly 25 MiB passes the size check; its content is no image.
      {"limit.png", "read wallpaper image header: image: unknown format"},
      {"missing.png", "stat " + (d / "missing.png").string() + ": No such file or directory"},
  };
  WallpaperManager m((d / "managed").string());
  for (const auto& [file, want] : cases) {
    auto r = m.ImportFile((d / file).string());
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().Message(), want);
  }
  // A GIF whose frame ends early: giflib has no text for its error code.
  const unsigned char earlyGIF[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x05, 0x00, 0x03, 0x00, 0xf0, 0x00,
                                    0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x05,
                                    0x00, 0x3b, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0x2c,
                                    0x00, 0x00, 0x42, 0x00, 0x00, 0x42, 0x4d, 0x00, 0x3b};
  // The length is given because the bytes contain zeros, which would end a plain C string early.
  writeAll(d / "early.gif", std::string(reinterpret_cast<const char*>(earlyGIF), sizeof earlyGIF));
  auto early = m.DecodeAndProcess((d / "early.gif").string(), 0, 0);
  ASSERT_FALSE(early);
  // Only the beginning is compared, as the rest of the message comes from the decoder.
  EXPECT_TRUE(early.error().Message().starts_with("decode wallpaper: gif: ")) << early.error().Message();
  auto cut = m.DecodeAndProcess((d / "cut.png").string(), 0, 0);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("decode wallpaper: png: ")) << cut.error().Message();
  EXPECT_FALSE(fs::exists(d / "managed"));

  // A destination that is a folder.
  auto name = SHA256Hex(png) + ".png";
  fs::create_directories(d / "managed" / name);
  EXPECT_EQ(m.ImportFile((d / "full.png").string()).error().Message(),
            "wallpaper destination " + core::Quote((d / "managed" / name).string()) + " is not a regular file");
}

TEST(Wallpaper, PixelLimitIsCheckedOnTheHeaderAlone) {
  Dir d;
  magick("-size 4x4 xc:white " + (d / "small.png").string());
  const std::string png = readAll(d / "small.png");
  // In a PNG file, 8 bytes of signature, 4 of length and 4 of chunk type come before the width, so
  // it starts at byte 16 and the height at byte 20.
  auto withSize = [&](std::uint32_t w, std::uint32_t h) {
    std::string s = png;
    for (int i = 0; i < 4; i++) {
      // Highest byte first: 8193 is 0x2001 and is written as 00 00 20 01.
      s[16 + i] = char(w >> (24 - 8 * i));
      s[20 + i] = char(h >> (24 - 8 * i));
    }
    return s;  // the header's checksum no longer matches: decoding it would fail
  };
  // 8192 × 8192 is 67108864 pixels and still allowed; one more column adds 8192 and is refused. A
  // side of 0 gets the same message.
  EXPECT_EQ(*wallpaperImageExtension(withSize(8192, 8192)), ".png");
  EXPECT_EQ(wallpaperImageExtension(withSize(8193, 8192)).error().Message(),
            "wallpaper image dimensions 8193×8192 exceed the supported range");
  EXPECT_EQ(wallpaperImageExtension(withSize(0, 5)).error().Message(),
            "wallpaper image dimensions 0×5 exceed the supported range");
  // Ten thousand million pixels, more than 32 bits can count, so the product must not wrap round
  // to a small number that would pass.
  writeAll(d / "big.png", withSize(100000, 100000));
  WallpaperManager m(d.path.string());
  EXPECT_EQ(m.ImportFile((d / "big.png").string()).error().Message(),
            "wallpaper image dimensions 100000×100000 exceed the supported range");
}

TEST(Wallpaper, DownscaleIsBilinearToTheEdgeLimit) {
  Dir d;
  magick("-size 5000x1000 xc:gray50 " + (d / "wide.png").string());
  magick("-size 4000x1 xc:gray50 " + (d / "line.png").string());
  WallpaperManager m(d.path.string());
  auto wide = m.DecodeAndProcess((d / "wide.png").string(), 0, 0);
  auto line = m.DecodeAndProcess((d / "line.png").string(), 0, 0);
  ASSERT_TRUE(wide && line);
  // The longer edge goes from 5000 to 2560, a factor of 0.512, and the height follows: 1000 ×
  // 0.512 = 512.
  EXPECT_EQ(std::pair(wide->Width, wide->Height), std::pair(2560, 512));
  // The factor is 0.64 here, which would leave less than one row; the height has to stay at 1.
  EXPECT_EQ(std::pair(line->Width, line->Height), std::pair(2560, 1));
  EXPECT_EQ(at(*wide, 1000, 200).r, at(*wide, 0, 0).r);  // a flat image stays flat

  // Reference pixels: a grey ramp of four halved by the tent kernel
  // (an area average would give 50 and 228).
  WallpaperImage ramp{4, 1, {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 255, 255, 255, 255}};
  // The first result pixel is centred between sources 0 and 1, so the tent weighs the first three
  // sources 0.75, 0.75 and 0.25: (0 + 75 + 50) / 1.75 = 71.4. The second mirrors it: (25 + 150 +
  // 191.25) / 1.75 = 209.3.
  auto half = resampleBilinear(ramp, 2, 1);
  EXPECT_EQ(at(half, 0, 0).r, 71);
  EXPECT_EQ(at(half, 1, 0).r, 209);
  EXPECT_EQ(at(half, 1, 0).a, 255);
}

TEST(Wallpaper, BlurRadiiAndReferencePixels) {
  // 0.5 still means no blur, although 2.5 rounds up to 3. Large values stop at 36, and negative
  // values and NaN count as 0.
  EXPECT_EQ(wallpaperBlurRadius(0.5f), 0);
  EXPECT_EQ(wallpaperBlurRadius(0.6f), 1);
  EXPECT_EQ(wallpaperBlurRadius(2.5f), 3);
  EXPECT_EQ(wallpaperBlurRadius(40), 36);
  EXPECT_EQ(wallpaperBlurRadius(-3), 0);
  EXPECT_EQ(wallpaperBlurRadius(std::nanf("")), 0);

  // A bright dot in a row of five: σ = 1 is two passes of radius 1.
  auto row = [](std::vector<int> v) {
    // Builds an opaque grey image one pixel high, one value a pixel.
    WallpaperImage img{int(v.size()), 1, {}};
    for (int x : v) img.Pixels.insert(img.Pixels.end(), {std::uint8_t(x), std::uint8_t(x), std::uint8_t(x), 255});
    return img;
  };
  auto dot = row({0, 0, 255, 0, 0});
  blurWallpaper(dot, 1);
  std::vector<int> got;
  for (int x = 0; x < 5; x++) got.push_back(at(dot, x, 0).r);
  // The first pass spreads 255 over three pixels: 0, 85, 85, 85, 0. The second averages again: 170
  // / 3 = 56.7 gives 57. At the ends the divisor stays 3, so 85 / 3 gives 28.
  EXPECT_EQ(got, (std::vector<int>{28, 57, 85, 57, 28}));
  EXPECT_EQ(at(dot, 2, 0).a, 255);

  auto sharp = row({0, 0, 255, 0, 0});
  blurWallpaper(sharp, 0.5f);
  // Radius 0 has to leave the bytes exactly as they were.
  EXPECT_EQ(sharp.Pixels, row({0, 0, 255, 0, 0}).Pixels);

  // A column blurs like a row.
  WallpaperImage col{1, 5, row({0, 0, 255, 0, 0}).Pixels};
  blurWallpaper(col, 1);
  EXPECT_EQ(at(col, 0, 1).r, 57);

  // σ = 36: radii 36, 36, 35 over a line shorter than the box.
  auto wide = row({255, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  blurWallpaper(wide, 36);
  // A radius of 36 reaches past both ends of ten pixels. Light from the left end must arrive at
  // the right one, yet the line must not become flat.
  EXPECT_GT(at(wide, 9, 0).r, 0);
  EXPECT_LT(at(wide, 9, 0).r, at(wide, 0, 0).r);
}

TEST(Wallpaper, TileSheets) {
  auto sheet = [](int w, int h) {
    WallpaperImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
    // A mark in the first byte of the tile. Its next copy starts `w` pixels further on in the same
    // row, four bytes each, which is where the lambda reads.
    img.Pixels[0] = 9;
    auto s = packWallpaperTiles(img);
    return std::tuple(s.Width, s.Height, int(s.Pixels[std::size_t(w) * 4]));
  };
  // 13 copies of 10 make 130, the first multiple that reaches 128. A side already at 128 or more
  // is not repeated, and each side is treated by itself: 128 × 64 doubles in height only.
  EXPECT_EQ(sheet(10, 10), std::tuple(130, 130, 9));  // the second copy starts at x = 10
  EXPECT_EQ(std::get<0>(sheet(128, 64)), 128);
  EXPECT_EQ(std::get<1>(sheet(128, 64)), 128);
  EXPECT_EQ(std::get<0>(sheet(200, 300)), 200);
  EXPECT_EQ(std::get<1>(sheet(200, 300)), 300);
}

TEST(Wallpaper, CacheKeepsFourAndFollowsTheFile) {
  Dir d;
  for (int i = 0; i < 5; i++)
    magick("-size 8x8 xc:gray" + std::to_string(10 * i) + " " + (d / ("t" + std::to_string(i) + ".png")).string());
  WallpaperManager m(d.path.string());
  const std::string t0 = (d / "t0.png").string();
  // 4.2 and 4.4 both round to radius 4, and the radius is part of the key, so the two calls share
  // one bitmap. 5 makes an entry of its own.
  auto a = m.BitmapFor(t0, 4.2f);
  auto b = m.BitmapFor(t0, 4.4f);  // the same whole-number radius
  ASSERT_TRUE(a && b) << a.error().Message();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(m.BitmapFor(t0, 5)->get(), a->get());
  EXPECT_EQ(m.BitmapFor("", 0).error().Message(), "wallpaper path is empty");

  // Asking again moves t0@4 to the newest end: t0@5 is evicted first.
  EXPECT_EQ(m.BitmapFor(t0, 4)->get(), a->get());
  // Held so far, oldest first: t0 at 5, t0 at 4. t1 and t2 fill the four places, and t3 pushes out
  // t0 at 5.
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(m.BitmapFor((d / ("t" + std::to_string(i) + ".png")).string(), 0));
  EXPECT_EQ(m.BitmapFor(t0, 4)->get(), a->get());
  // The look-up just before made t0 at 4 the newest again, so t4 pushes out t1 and not it.
  ASSERT_TRUE(m.BitmapFor((d / "t4.png").string(), 0));
  EXPECT_EQ(m.BitmapFor(t0, 4)->get(), a->get());
  auto five = m.BitmapFor(t0, 5);
  ASSERT_TRUE(five);
  EXPECT_NE(five->get(), a->get());

  // A touched file (a new modification time, even within the second) is decoded again.
  struct stat st {};
  ::stat(t0.c_str(), &st);
  // The seconds stay the same and only the nanoseconds move by one, so a comparison in whole
  // seconds would miss the change. The remainder keeps the value below 1000000000, as utimensat
  // requires.
  const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t0.c_str(), times, 0), 0);
  auto fresh = m.BitmapFor(t0, 4);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), a->get());
  EXPECT_EQ((*a)->Width, 8);  // the old bitmap stays usable by its holder

  // The relative and the absolute path are one key.
  const fs::path cwd = fs::current_path();
  fs::current_path(d.path);
  EXPECT_EQ(m.BitmapFor("t0.png", 4)->get(), fresh->get());
  fs::current_path(cwd);
}

}  // namespace
}  // namespace theme
