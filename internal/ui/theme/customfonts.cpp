#include "internal/ui/theme/customfonts.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/ui/theme/fonts.h"

namespace theme {

namespace {

constexpr std::uint64_t kMaxFontBytes = 32ull << 20;

core::Error wrapText(const core::Error& err, const std::string& prefix) {
  return core::WrapText(err, prefix + ": " + err.Message());
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string SlotTitle(std::string_view slot) {
  if (slot == "sans") return "Sans";
  if (slot == "serif") return "Serif";
  if (slot == "mono") return "Mono";
  return {};
}

std::string ResolvedCustomFonts::TerminalFamily(bool useMonoInTerm, std::string_view terminalStack) const {
  if (useMonoInTerm && !MonoAlias.empty()) return MonoAlias + ", " + std::string(terminalStack);
  return std::string(terminalStack);
}

core::Result<std::string> CustomFontManager::customFontFilename(std::string_view bytes) {
  std::string ext;
  if (bytes.size() >= 4) {
    std::string_view head = bytes.substr(0, 4);
    if (head == std::string_view("\x00\x01\x00\x00", 4) || head == "true" || head == "ttcf")
      ext = ".ttf";
    else if (head == "OTTO")
      ext = ".otf";
  }
  if (ext.empty()) return core::Fail("仅支持 .ttf / .otf 字体文件");
  return sha256Hex(bytes) + ext;
}

core::Result<std::string> CustomFontManager::managedPath(const std::string& stored) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(dir_, ec);
  if (ec) return core::Fail("读取字体目录失败: " + ec.message());
  if (stored.empty()) return core::Fail("请选择已导入的字体文件");
  fs::path file = fs::absolute(stored, ec);
  if (ec) return core::Fail("读取字体路径失败: " + ec.message());
  fs::path rel = file.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty() || rel == "." || rel == ".." || rel.has_parent_path()) return core::Fail("请选择已导入的字体文件");
  return (dir / rel).string();
}

core::Result<std::string> CustomFontManager::EnsureLoaded(const FontSlot& slot, const std::string& storedPath) {
  const std::string title = SlotTitle(slot);
  if (title.empty()) return core::Fail("无效的自定义字体槽位");
  auto path = managedPath(storedPath);
  if (!path) return core::Fail(path.error());
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    return core::Fail(wrapText(core::Error(std::string(std::strerror(errno))), "读取托管字体失败"));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("请选择一个字体文件");
  if (auto it = aliases_.find({slot, *path});
      it != aliases_.end() && it->second.size == st.st_size && it->second.modTime == st.st_mtime) {
    return it->second.alias;
  }
  if (std::uint64_t(st.st_size) > kMaxFontBytes) return core::Fail("字体文件超过 32 MiB 上限");
  std::ifstream f(*path, std::ios::binary);
  if (!f) return core::Fail("读取字体文件失败: " + std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxFontBytes) return core::Fail("字体文件超过 32 MiB 上限");
  auto name = customFontFilename(bytes);
  if (!name) return core::Fail(name.error());
  if (std::filesystem::path(*path).filename().string() != *name) return core::Fail("托管字体文件已变更，请重新导入");
  std::string alias = "Velm Custom " + title + " " + name->substr(0, 8);
  // The atlas builder reads the managed file itself.
  FontRegistry::Shared().Register(alias, *path);
  aliases_[{slot, *path}] = entry{alias, st.st_size, st.st_mtime};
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
    if (s.path.empty()) continue;
    auto alias = EnsureLoaded(s.slot, s.path);
    if (alias)
      *s.alias = *alias;
    else
      out.Errors[s.slot] = alias.error().Message();
  }
  return out;
}

}  // namespace theme
