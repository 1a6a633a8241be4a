/*
 * Keeps managed copies of the user's fonts, named by content digest, and registers each under an
 * alias for its slot. An import reads and names the source, compares it with a copy already there,
 * checks it in FreeType, saves it if needed and registers it. Loading a stored path verifies the
 * copy instead and never writes. Both share the alias cache under one mutex, and an entry counts
 * only while the file's size and modification time match. The resulting aliases are then put in
 * front of the built-in font stacks.
 */
#include "internal/ui/theme/customfonts.h"

#include <sys/stat.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <filesystem>

#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/managedfile.h"

namespace theme {

namespace {

// "prefix：reason": a system error loses its path (the reason alone is
// kept), and the wrapped error stays comparable.
core::Error customFontIOError(const std::string& prefix, const core::Error& err) {
  const core::Error& inner = err.Cause() != nullptr ? *err.Cause() : err;
  return core::WrapText(inner, prefix + "：" + inner.Message());
}

// File information of a managed path without following a link; a missing
// file keeps the system's error (ENOENT) so callers can tell it apart.
core::Result<struct stat> managedCustomFontInfo(const std::string& path, int* errnum) {
  struct stat st {};
  *errnum = 0;
  if (::lstat(path.c_str(), &st) != 0) {
    *errnum = errno;
    return core::Fail(OSError("lstat", path, errno));
  }
  // To lstat a symbolic link is not a regular file, so it is refused here. `*errnum` stays 0,
  // which keeps ImportSlot from taking this case for a missing file it may create.
  if (!S_ISREG(st.st_mode)) return core::Fail("请选择一个字体文件");
  return st;
}

core::Result<std::string> readCustomFont(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return core::Fail("请选择一个字体文件");
  if (std::uint64_t(st.st_size) > kMaxFontBytes) return core::Fail("字体文件超过 32 MiB 上限");
  // Asking for one byte more than the limit reveals a file that grew after its size was taken:
  // 33554433 bytes returned means too large.
  auto bytes = ReadUpTo(path, kMaxFontBytes + 1);
  if (!bytes) return core::Fail(customFontIOError("读取字体文件失败", bytes.error()));
  if (bytes->size() > kMaxFontBytes) return core::Fail("字体文件超过 32 MiB 上限");
  return bytes;
}

std::string aliasFor(const std::string& title, const std::string& name) {
  // The digest part gives different contents different family names, for example "Velm Custom Mono
  // 1a2b3c4d". The alias must hold no comma, since SplitStack would cut it in two.
  return "Velm Custom " + title + " " + name.substr(0, 8);
}

// The font must open in FreeType before it is offered to the atlas.
core::Status checkCustomFont(std::string_view bytes) {
  if (!FontBytesLoad(bytes)) return core::Fail("字体文件无法加载");
  return core::Ok();
}

}  // namespace

bool FontBytesLoad(std::string_view bytes) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return false;
  FT_Face face = nullptr;
  // FreeType reads from the caller's memory without copying it, so `bytes` must outlive the face.
  // Index 0 means that only the first face of a collection is checked.
  bool ok =
      FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), FT_Long(bytes.size()), 0, &face) == 0;
  // A face without glyphs or outlines draws nothing; refuse it too.
  if (ok) ok = face->num_glyphs > 0 && FT_Load_Glyph(face, 0, FT_LOAD_NO_BITMAP) == 0;
  if (face != nullptr) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ok;
}

std::string SlotLabel(std::string_view slot) {
  if (slot == "sans") return "自定义无衬线";
  if (slot == "serif") return "自定义衬线";
  if (slot == "mono") return "自定义等宽";
  return {};
}

std::string SlotTitle(std::string_view slot) {
  if (slot == "sans") return "Sans";
  if (slot == "serif") return "Serif";
  if (slot == "mono") return "Mono";
  return {};
}

std::string ResolvedCustomFonts::UIFamily(std::string_view choice) const {
  const std::string* alias = choice == "code"           ? &MonoAlias
                             : choice == "custom-sans"  ? &SansAlias
                             : choice == "custom-serif" ? &SerifAlias
                                                        : nullptr;
  // Without an alias the choice falls through to Family, where "code" still has a stack of its own
  // and the two custom choices get the default UI stack.
  if (alias != nullptr && !alias->empty()) return *alias + ", " + std::string(kDefaultUIStack);
  return std::string(Family(choice));
}

std::string ResolvedCustomFonts::CodeFamily(std::string_view choice) const {
  // A custom monospace face wins over every choice, "system" included.
  if (!MonoAlias.empty()) return MonoAlias + ", " + std::string(kDefaultCodeStack);
  // The qualifier is needed: inside this member the plain name would find the member itself and
  // not the free function.
  return std::string(theme::CodeFamily(choice));
}

std::string ResolvedCustomFonts::TerminalFamily(bool useMonoInTerm) const {
  if (useMonoInTerm && !MonoAlias.empty()) return MonoAlias + ", " + std::string(kTerminalStack);
  return std::string(kTerminalStack);
}

core::Result<std::string> CustomFontManager::customFontFilename(std::string_view bytes) {
  std::string ext;
  if (bytes.size() >= 4) {
    std::string_view head = bytes.substr(0, 4);
    // The explicit length matters because the first tag starts with a zero byte; built from the
    // bare literal, the view would be empty. Collections ("ttcf") get the .ttf ending as well.
    if (head == std::string_view("\x00\x01\x00\x00", 4) || head == "true" || head == "ttcf")
      ext = ".ttf";
    else if (head == "OTTO")
      ext = ".otf";
  }
  if (ext.empty()) return core::Fail("仅支持 .ttf / .otf 字体文件");
  return SHA256Hex(bytes) + ext;
}

core::Result<std::string> CustomFontManager::managedPath(const std::string& stored) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(dir_, ec);
  if (ec) return core::Fail(customFontIOError("读取字体目录失败", core::Error(ec.message())));
  if (stored.empty()) return core::Fail("请选择已导入的字体文件");
  fs::path file = fs::absolute(stored, ec);
  if (ec) return core::Fail(customFontIOError("读取字体路径失败", core::Error(ec.message())));
  // Dot segments are resolved by text alone, then just a single name below the folder may remain.
  // For folder /d/fonts, "/d/fonts/a.ttf" gives "a.ttf", while "/d/fonts/sub/a.ttf" and "/d/a.ttf"
  // (as "../a.ttf") both have a parent path and are refused.
  fs::path rel = file.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty() || rel == "." || rel == ".." || rel.has_parent_path()) return core::Fail("请选择已导入的字体文件");
  return (dir / rel).string();
}

core::Result<std::pair<std::string, std::string>> CustomFontManager::ImportSlot(const FontSlot& slot,
                                                                                const std::string& source) {
  const std::string title = SlotTitle(slot);
  if (title.empty()) return core::Fail("无效的自定义字体槽位");
  struct stat src {};
  // Unlike the managed copy, the picked source may be a link, which stat follows.
  if (::stat(source.c_str(), &src) != 0) {
    return core::Fail(customFontIOError("读取字体文件失败", OSError("stat", source, errno)));
  }
  auto bytes = readCustomFont(source, src);
  if (!bytes) return core::Fail(bytes.error());
  auto name = customFontFilename(*bytes);
  if (!name) return core::Fail(name.error());
  const std::string managed = (std::filesystem::path(dir_) / *name).string();
  const std::string alias = aliasFor(title, *name);

  std::lock_guard lock(mu_);
  int errnum = 0;
  auto info = managedCustomFontInfo(managed, &errnum);
  // Only a missing file lets the import go on to create one; other failures, a link in its place
  // among them, stop it.
  if (!info && errnum != ENOENT) return core::Fail(customFontIOError("读取托管字体失败", info.error()));
  bool sameContent = false;
  if (info && std::uint64_t(info->st_size) == bytes->size()) {
    // An entry is stored only after the check and registration succeeded, so a match can skip
    // both, as well as reading the copy.
    if (auto it = aliases_.find({slot, managed});
        it != aliases_.end() && it->second.size == info->st_size && it->second.modTimeNs == ModTimeNs(*info)) {
      return std::make_pair(managed, it->second.alias);
    }
    auto existing = readCustomFont(managed, *info);
    if (!existing) return core::Fail(existing.error());
    sameContent = *existing == *bytes;
  }
  // The check comes before the save, so a font that FreeType refuses is never written to the
  // folder.
  if (auto ok = checkCustomFont(*bytes); !ok) return core::Fail(ok.error());
  // An identical copy is left alone, which keeps its modification time and so the cache entries of
  // other slots. Importing one font as sans and then as mono shares the file but registers two
  // aliases.
  if (!sameContent) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return core::Fail(customFontIOError("创建字体目录失败", core::Error(ec.message())));
    ::chmod(dir_.c_str(), 0700);
    if (auto saved = SaveViaTemp(managed, *bytes); !saved) {
      return core::Fail(customFontIOError("保存字体文件失败", saved.error()));
    }
    // The information is read again because the cache entry needs the new file's size and time;
    // for a first import `info` still holds the ENOENT error and must not be dereferenced.
    info = managedCustomFontInfo(managed, &errnum);
    if (!info) return core::Fail(customFontIOError("读取托管字体失败", info.error()));
  }
  // The atlas builder reads the managed file itself.
  FontRegistry::Shared().Register(alias, managed);
  aliases_[{slot, managed}] = entry{alias, info->st_size, ModTimeNs(*info)};
  return std::make_pair(managed, alias);
}

core::Result<std::string> CustomFontManager::EnsureLoaded(const FontSlot& slot, const std::string& storedPath) {
  const std::string title = SlotTitle(slot);
  if (title.empty()) return core::Fail("无效的自定义字体槽位");
  auto path = managedPath(storedPath);
  if (!path) return core::Fail(path.error());
  std::lock_guard lock(mu_);
  int errnum = 0;
  auto info = managedCustomFontInfo(*path, &errnum);
  if (!info) return core::Fail(customFontIOError("读取托管字体失败", info.error()));
  if (auto it = aliases_.find({slot, *path});
      it != aliases_.end() && it->second.size == info->st_size && it->second.modTimeNs == ModTimeNs(*info)) {
    return it->second.alias;
  }
  auto bytes = readCustomFont(*path, *info);
  if (!bytes) return core::Fail(bytes.error());
  auto name = customFontFilename(*bytes);
  if (!name) return core::Fail(name.error());
  // The name carries the digest, so changed content yields another name and the file is refused
  // before it is registered.
  if (std::filesystem::path(*path).filename().string() != *name) return core::Fail("托管字体文件已变更，请重新导入");
  if (auto ok = checkCustomFont(*bytes); !ok) return core::Fail(ok.error());
  const std::string alias = aliasFor(title, *name);
  FontRegistry::Shared().Register(alias, *path);
  aliases_[{slot, *path}] = entry{alias, info->st_size, ModTimeNs(*info)};
  return alias;
}

ResolvedCustomFonts CustomFontManager::EnsureAll(const std::string& sans, const std::string& serif,
                                                 const std::string& mono) {
  ResolvedCustomFonts out;
  struct Slot {
    const char* slot;
    const std::string& path;
    std::string* alias;
  } slots[] = {{"sans", sans, &out.SansAlias}, {"serif", serif, &out.SerifAlias}, {"mono", mono, &out.MonoAlias}};
  for (const auto& s : slots) {
    // An empty path means that no font is set for the slot: its alias stays empty and no error is
    // recorded.
    if (s.path.empty()) continue;
    // A slot that fails leaves its message and an empty alias, and the remaining slots are still
    // tried.
    auto alias = EnsureLoaded(s.slot, s.path);
    if (alias)
      *s.alias = *alias;
    else
      out.Errors[s.slot] = alias.error().Message();
  }
  return out;
}

}  // namespace theme
