// Registration of the program's URL scheme with the desktop: a .desktop entry
// that handles x-scheme-handler/<scheme> and the default-application line in
// mimeapps.list. A URL opened later starts the program with the URL as its
// argument; the single-instance hand-over delivers it to the running one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace platform {

struct URLSchemeTarget {
  std::string DataDir;    // $XDG_DATA_HOME (applications/ is created under it)
  std::string ConfigDir;  // $XDG_CONFIG_HOME (mimeapps.list lives there)
};

// The folders of the current user.
URLSchemeTarget DefaultURLSchemeTarget();

// Writes "<scheme>-url-handler.desktop" running `exePath` with the URL and
// makes it the default handler of the scheme. Files are replaced atomically.
core::Status RegisterURLScheme(const std::string& scheme, const std::string& exePath,
                               const URLSchemeTarget& target = DefaultURLSchemeTarget());

// The arguments that are URLs of `scheme` (compared without regard to case),
// in order: what a start or a hand-over carries for the URL handler.
std::vector<std::string> SchemeURLArgs(const std::vector<std::string>& args, std::string_view scheme);

// Quotes one argument of an Exec line (desktop entry rules).
core::Result<std::string> DesktopExecQuote(const std::string& arg);

}  // namespace platform
