// Well-known folders of the current user and of the running executable.
#pragma once

#include <string>

namespace platform {

// $HOME, else the password database entry; empty when neither is known.
std::string UserHomeDir();
// $XDG_CONFIG_HOME when absolute, else ~/.config; empty when no home.
std::string UserConfigDir();
// $XDG_DATA_HOME when absolute, else ~/.local/share; empty when no home.
std::string UserDataDir();
// $XDG_CACHE_HOME when absolute, else ~/.cache; empty when no home.
std::string UserCacheDir();
// The user's downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs in the
// configuration folder ("$HOME/..." or an absolute path), else ~/Downloads;
// empty when no home.
std::string UserDownloadsDir();
// $XDG_RUNTIME_DIR when absolute, else empty.
std::string UserRuntimeDir();
// The folder holding the running executable; empty when unknown.
std::string ExecutableDir();
// The running executable, or the program that started it where one handed
// itself over with SetExecutablePath.
std::string ExecutablePath();
// Names the program the user started, when it runs this one in its place
// (the command's small front runs the desktop's executable): the folders,
// the URL scheme and the MCP client settings then name that program.
void SetExecutablePath(std::string path);

// Velmora's data directory: `option` when given, else "data" beside the
// executable when a file "portable.flag" lies there, else "Velmora" under the
// user's configuration folder, else ".velmora" under the home folder.
std::string ResolveDataDir(const std::string& option);

}  // namespace platform
