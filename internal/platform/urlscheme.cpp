/*
 * Makes the program the desktop's handler for a URL scheme and picks such URLs out of a command
 * line. Registration checks its inputs, writes a desktop entry with the quoted executable path,
 * then edits one line of mimeapps.list to name that entry. Both files go through the same atomic
 * write, and the list is left alone when it already says the right thing.
 */
#include "internal/platform/urlscheme.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/core/atomicfile.h"
#include "internal/platform/folders.h"

namespace platform {

namespace {

// An existing folder is no error to create_directories, so only a real failure to make the parent
// stops the write.
core::Status writeAtomic(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::Fail("create " + path.parent_path().string() + ": " + ec.message());
  core::AtomicWriteOptions opts;
  opts.Mode = std::nullopt;  // as a plain create: 0666 less the umask
  if (auto written = core::WriteFileAtomic(path.string(), content, opts); !written) return core::Fail(written.error());
  return core::Ok();
}

// Sets `key=value` in `[section]` of an ini-style text, keeping every other line.
std::string setIniValue(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string header = "[" + section + "]";
  // Line indexes, -1 while not found; sectionEnd is the next header after the wanted section and
  // stays -1 when that section is the last.
  int sectionAt = -1, keyAt = -1, sectionEnd = -1;
  for (int i = 0; i < int(lines.size()); i++) {
    const std::string& l = lines[i];
    if (!l.empty() && l[0] == '[') {
      // Tested before sectionAt is set, so that the section's own header does not end it.
      if (sectionAt >= 0 && sectionEnd < 0) sectionEnd = i;
      if (l == header && sectionAt < 0) sectionAt = i;
      continue;
    }
    // The "=" is part of the match, so a longer key that starts with the same text is not taken
    // for this one.
    if (sectionAt >= 0 && sectionEnd < 0 && l.rfind(key + "=", 0) == 0) keyAt = i;
  }
  const std::string line = key + "=" + value;
  if (keyAt >= 0) {
    lines[keyAt] = line;
  } else if (sectionAt >= 0) {
    // The new line goes above the blank lines that close the section. With "[A]", "x=1", "", "[B]"
    // the end is 3 and steps back to 2, so the line lands below x=1 and the gap before [B] stays.
    int at = sectionEnd < 0 ? int(lines.size()) : sectionEnd;
    while (at > sectionAt + 1 && lines[at - 1].empty()) at--;
    lines.insert(lines.begin() + at, line);
  } else {
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(header);
    lines.push_back(line);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

URLSchemeTarget DefaultURLSchemeTarget() { return {UserDataDir(), UserConfigDir()}; }

// Puts the argument in double quotes, escapes what is special inside them and doubles each percent
// sign, which would otherwise start a field code such as %u. The path /opt/100% comes out as
// "/opt/100%%".
core::Result<std::string> DesktopExecQuote(const std::string& arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    // A newline would end the Exec line and start another key.
    if (c < 0x20 || c == 0x7F) return core::Fail("path holds a control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += char(c);
  }
  out += '"';
  return out;
}

core::Status RegisterURLScheme(const std::string& scheme, const std::string& exePath, const URLSchemeTarget& target) {
  // The scheme becomes part of a file name and of a MIME type. This set has no slash, space or
  // capital letter, so neither needs escaping.
  if (scheme.empty() || scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") != std::string::npos) {
    return core::Fail("invalid URL scheme " + scheme);
  }
  if (target.DataDir.empty() || target.ConfigDir.empty()) return core::Fail("no user data or configuration folder");
  if (exePath.empty() || exePath[0] != '/') return core::Fail("executable path unknown");
  auto exec = DesktopExecQuote(exePath);
  if (!exec) return core::Fail(core::Wrap(exec.error(), "executable path"));
  const std::string desktopName = scheme + "-url-handler.desktop";
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velmora\n"
      "Exec=" +
      *exec +
      " %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/" +
      scheme + ";\n";
  // Written before mimeapps.list refers to it, so the default never names an entry that could not
  // be written.
  auto st = writeAtomic(std::filesystem::path(target.DataDir) / "applications" / desktopName, entry);
  if (!st) return st;

  std::filesystem::path mimeapps = std::filesystem::path(target.ConfigDir) / "mimeapps.list";
  std::string old;
  {
    // A file that cannot be opened leaves the text empty, and setIniValue then builds the section
    // from nothing.
    std::ifstream f(mimeapps, std::ios::binary);
    if (f) old.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::string updated = setIniValue(old, "Default Applications", "x-scheme-handler/" + scheme, desktopName);
  if (updated == old) return core::Ok();
  return writeAtomic(mimeapps, updated);
}

std::vector<std::string> SchemeURLArgs(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // The colon must stand right after the scheme: for "velmora" that is index 7, so "Velmora:x"
    // goes on to the comparison and "velmorax:" is dropped here.
    if (a.size() <= scheme.size() || a[scheme.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(a[i])) == std::tolower(static_cast<unsigned char>(scheme[i]));
    if (same) out.push_back(a);
  }
  return out;
}

}  // namespace platform
