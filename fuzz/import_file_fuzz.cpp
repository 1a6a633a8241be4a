// Fuzzes the session import readers with arbitrary files of every kind. The
// first input byte chooses the kind and the file name (whose extension
// steers "auto"); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/importer/importer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kinds[] = {"auto",         "xshell",      "putty_reg", "finalshell",
                                               "termius_json", "termius_csv", "ssh_config"};
  static constexpr std::string_view paths[] = {
      "/in/export",     "/in/export.json",           "/in/export.csv",
      "/in/export.reg", "/in/Sessions/prod/web.xsh", "C:\\x\\hosts_connect_config.json"};
  std::string_view kind = kinds[data[0] % 7];
  std::string_view path = paths[(data[0] / 7) % 6];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  importer::ParsedFile parsed = importer::parseImportFile(bytes, path, kind, core::Context::Background());
  if (parsed.error && parsed.error->Message().empty()) std::abort();
  for (const auto& s : parsed.sessions) {
    if (s.Host.empty() || s.Port < 0 || s.Port > 65535 || s.Source == "auto" || s.Source.empty()) std::abort();
    if (s.SourceFile != path) std::abort();
    core::Connection c = s.ToConnection();
    if (c.Port < 1 || c.Port > 65535 || c.Username.empty() || c.KeepAliveSec <= 0) std::abort();
  }
  for (const auto& w : parsed.warnings) {
    if (!w.starts_with(path)) std::abort();
  }
  return 0;
}
